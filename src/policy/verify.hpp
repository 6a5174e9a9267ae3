// The signed update policy: the strict reader of its document and
// `verify_policy`, which turns the document bytes, the signature text and
// the key text into a `VerifiedPolicy` or one fixed message. Nothing of a
// document is parsed before its signature has been checked over the exact
// bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "policy/build_facts.hpp"
#include "policy/semver.hpp"

namespace vocarin::policy {

inline constexpr std::size_t kMaxPolicyBytes = 16384;

// The document as the server writes it, members checked for their type
// only.
struct PolicyWire {
  std::uint32_t schema_version = 0;
  std::uint64_t policy_id = 0;
  std::string published_at;
  std::string latest_version;
  std::string minimum_supported_version;
  std::string mandatory_after;
  std::string platform;
  std::string architecture;
  std::string artifact_url;
  std::string artifact_sha256;
};

// Exactly the ten members, each once and of its type; only JSON white space
// around the object. The error is the reader's own text.
std::expected<PolicyWire, std::string> read_policy_wire(std::string_view json);

// The address rules of the installer link: an absolute URL with scheme
// https (any case), a host, an empty user name and no password.
bool artifact_url_acceptable(std::string_view url);
// Whether the text parses as an absolute URL at all.
bool artifact_url_parses(std::string_view url);

struct VerifiedPolicy {
  std::string artifact_sha256;
  // The document exactly as received: what the signature covers.
  std::string policy_json;
  // The signature text without surrounding white space.
  std::string signature;
  SemVer latest_version;
  SemVer minimum_supported_version;
  std::uint64_t policy_id = 0;
  std::int64_t mandatory_after = 0;
};

std::expected<VerifiedPolicy, std::string> verify_policy(std::string_view policy, std::string_view signature_text,
                                                         std::string_view key_text, const BuildFacts& facts);

}  // namespace vocarin::policy

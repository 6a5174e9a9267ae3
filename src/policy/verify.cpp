/*
 * Decides whether an update policy may be used. verify_policy checks in a fixed order and stops at
 * the first failure: size, key, signature, UTF-8, JSON shape, field syntax, then the rules on the
 * field values. Because the signature comes before parsing, the JSON and URL readers it calls see
 * only bytes signed under the given key. One URL reader serves two questions, whether a text is an
 * absolute URL and whether the rules accept it, and verify_policy answers them with different
 * messages. No state is kept between calls.
 */
#include "policy/verify.hpp"

#include <array>
#include <optional>

#include "lib/base/wire/utf8.hpp"
#include "lib/base/wire/strict_reader.hpp"
#include "policy/signature.hpp"
#include "policy/time_text.hpp"
#include "text/unicode/unicode.hpp"

namespace vocarin::policy {

namespace {

// The parts of an absolute URL that the policy rules look at, read by the
// URL Standard's rules for this subset: leading and trailing C0 controls
// and spaces trimmed, tabs and line breaks dropped, the scheme lower-cased,
// a backslash read as a slash in special schemes, the user information
// split at the last "@". curl's URL API differs in these corners, so this
// small reader is our own; the address itself is dropped after the check.
struct UrlParts {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns none for text that is not an absolute URL. The result owns copies, because the views
// used along the way point into the local string s.
std::optional<UrlParts> parse_url(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string s;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 0;
  UrlParts out;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
    out.scheme += static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] - 'A' + 'a' : s[i]);
    ++i;
  }
  // "downloads/vocarin.exe" ends here: the scheme loop stops at the slash, where a colon is
  // required.
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  ++i;
  static constexpr std::array<std::string_view, 5> special{"http", "https", "ws", "wss", "ftp"};
  bool is_special = false;
  for (auto name : special) is_special = is_special || out.scheme == name;
  // Such a URL counts as parsed, with an empty host; artifact_url_acceptable refuses it for its
  // scheme.
  if (!is_special) return out;  // "file" and the rest: no authority rules here
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
  std::size_t end = i;
  while (end < s.size() && s[end] != '/' && s[end] != '\\' && s[end] != '?' && s[end] != '#') ++end;
  std::string_view authority = std::string_view(s).substr(i, end - i);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    // Without a colon, npos makes substr take the whole text as the user name. A bare ":" gives
    // two empty strings, which artifact_url_acceptable lets pass.
    out.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // Inside brackets colons belong to the address, so the port is looked for only after the closing
  // one: "[::1]:443" gives the host "[::1]" and leaves ":443" in authority.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    authority = rest;
  } else {
    const std::size_t colon = host.find(':');
    authority = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!authority.empty()) {  // ":port"
    std::string_view port = authority.substr(1);
    if (port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
    }
    if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (c == ' ' || c == '#' || c == '%' || c == '/' || c == '<' || c == '>' || c == '?' || c == '@' ||
        c == '\\' || c == '^' || c == '|' || static_cast<unsigned char>(c) < 0x20)
      return std::nullopt;
  }
  out.host = std::string(host);
  return out;
}

// Upper-case letters are refused, so a digest has just one accepted spelling.
bool lower_hex_64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

}  // namespace

std::expected<PolicyWire, std::string> read_policy_wire(std::string_view json) {
  // Each lambda writes its member straight into w, and the table below binds it to the JSON name.
  // A new member needs its lambda, its row and a larger array size.
  return wire::read_whole<PolicyWire>(json, [](wire::StrictReader& r, PolicyWire& w) {
    auto schema = [&] { return r.read_u32(w.schema_version); };
    auto id = [&] { return r.read_u64(w.policy_id); };
    auto published = [&] { return r.read_string(w.published_at); };
    auto latest = [&] { return r.read_string(w.latest_version); };
    auto minimum = [&] { return r.read_string(w.minimum_supported_version); };
    auto mandatory = [&] { return r.read_string(w.mandatory_after); };
    auto platform = [&] { return r.read_string(w.platform); };
    auto architecture = [&] { return r.read_string(w.architecture); };
    auto url = [&] { return r.read_string(w.artifact_url); };
    auto sha = [&] { return r.read_string(w.artifact_sha256); };
    std::array<wire::FieldSpec, 10> fields{{
        {"schema_version", true, schema},
        {"policy_id", true, id},
        {"published_at", true, published},
        {"latest_version", true, latest},
        {"minimum_supported_version", true, minimum},
        {"mandatory_after", true, mandatory},
        {"platform", true, platform},
        {"architecture", true, architecture},
        {"artifact_url", true, url},
        {"artifact_sha256", true, sha},
    }};
    return r.read_record("PolicyWire", fields, false, true);
  });
}

bool artifact_url_parses(std::string_view url) { return parse_url(url).has_value(); }

bool artifact_url_acceptable(std::string_view url) {
  auto parts = parse_url(url);
  return parts && parts->scheme == "https" && parts->username.empty() && parts->password.empty() &&
         !parts->host.empty();
}

std::expected<VerifiedPolicy, std::string> verify_policy(std::string_view policy, std::string_view signature_text,
                                                         std::string_view key_text, const BuildFacts& facts) {
  auto fail = [](std::string_view message) { return std::unexpected(std::string(message)); };
  // Runs before any decoding or signature work, so an oversized document costs nothing more.
  // Exactly kMaxPolicyBytes is accepted.
  if (policy.size() > kMaxPolicyBytes) return fail("policy is too large");
  auto key_text_decoded = decode_base64_text(key_text);
  // Decoding errors keep their own text, such as "bad base64"; text that decodes but holds no
  // readable key gives the fixed message below.
  if (!key_text_decoded) return std::unexpected(key_text_decoded.error());
  auto key = read_public_key(*key_text_decoded);
  if (!key) return fail("bad public key");
  auto sig_text_decoded = decode_base64_text(signature_text);
  if (!sig_text_decoded) return std::unexpected(sig_text_decoded.error());
  auto sig = read_signature(*sig_text_decoded);
  if (!sig) return fail("bad policy signature");
  // Covers the exact bytes received, so even added white space fails. The tests also expect a
  // signature made with prehash off to be refused at this step.
  if (!signature_matches(*key, *sig, policy, false)) return fail("policy signature does not match");
  if (!protocol::utf8_valid(policy)) return fail("policy is not UTF-8");
  auto wire = read_policy_wire(policy);
  if (!wire) return fail("policy has an invalid shape");
  auto published = parse_utc_timestamp(wire->published_at);
  if (!published) return fail("bad published_at");
  auto mandatory = parse_utc_timestamp(wire->mandatory_after);
  if (!mandatory) return fail("bad mandatory_after");
  auto latest = SemVer::parse(wire->latest_version);
  if (!latest) return fail("bad latest_version");
  auto minimum = SemVer::parse(wire->minimum_supported_version);
  if (!minimum) return fail("bad minimum version");
  if (!artifact_url_parses(wire->artifact_url)) return fail("bad artifact_url");
  // These rules share one message. A deadline equal to the publication time passes, as does a
  // minimum equal to the latest version. The versions are compared here, before they are moved
  // into the result.
  const bool acceptable = wire->schema_version == 1 && wire->policy_id != 0 && wire->platform == facts.platform &&
                          wire->architecture == facts.architecture && *mandatory >= *published &&
                          *minimum <= *latest && artifact_url_acceptable(wire->artifact_url) &&
                          lower_hex_64(wire->artifact_sha256);
  if (!acceptable) return fail("policy fields are not acceptable");
  VerifiedPolicy v;
  v.artifact_sha256 = wire->artifact_sha256;
  // Kept as received rather than written anew from the fields, because the signature covers these
  // bytes.
  v.policy_json = std::string(policy);
  v.signature = settings::trim_white_space(signature_text);
  v.latest_version = std::move(*latest);
  v.minimum_supported_version = std::move(*minimum);
  v.policy_id = wire->policy_id;
  v.mandatory_after = *mandatory;
  return v;
}

}  // namespace vocarin::policy

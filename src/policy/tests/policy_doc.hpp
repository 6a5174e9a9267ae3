// A policy document for tests: the ten members in the server's order, each
// replaceable by raw JSON text, and the build facts of both platforms.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "policy/build_facts.hpp"

namespace vocarin::testing {

// Builds policy JSON as an ordered list of names and raw values, so a test can make valid, altered
// or malformed documents. The edits change the list in place and return the same object, so they
// chain on a temporary and end in json().
inline const policy::BuildFacts kLinuxFacts{"linux", "x86_64", "1.0.0", "unknown"};
inline const policy::BuildFacts kWindowsFacts{"windows", "x86_64", "1.0.0", "nsis"};

struct PolicyDoc {
  std::vector<std::pair<std::string, std::string>> members{
      {"schema_version", "1"},
      {"policy_id", "7"},
      {"published_at", "\"2026-01-01T00:00:00Z\""},
      {"latest_version", "\"2.0.0\""},
      {"minimum_supported_version", "\"1.5.0\""},
      {"mandatory_after", "\"2026-02-01T00:00:00Z\""},
      {"platform", "\"linux\""},
      {"architecture", "\"x86_64\""},
      {"artifact_url", "\"https://downloads.example.test/vocarin-2.0.0.exe\""},
      {"artifact_sha256", "\"" + std::string(64, 'a') + "\""},
  };

  // The raw text is taken without quotes or escapes. A key not in the list is ignored, so a
  // misspelt key leaves the document unchanged.
  PolicyDoc& set(const std::string& key, std::string raw) {
    for (auto& [k, v] : members) {
      if (k == key) v = std::move(raw);
    }
    return *this;
  }
  PolicyDoc& text(const std::string& key, const std::string& value) { return set(key, "\"" + value + "\""); }
  PolicyDoc& drop(const std::string& key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  // Appends without looking for the key, so it can also produce a duplicate member.
  PolicyDoc& add(const std::string& key, std::string raw) {
    members.emplace_back(key, std::move(raw));
    return *this;
  }
  std::string json() const {
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ",";
      out += "\"" + members[i].first + "\":" + members[i].second;
    }
    return out + "}";
  }
};

}  // namespace vocarin::testing

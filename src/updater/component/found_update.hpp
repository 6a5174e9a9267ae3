// An update that a release manifest offers: what the check found and what
// the download needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vocarin::updater {

struct FoundUpdate {
  // Canonical semantic-version text.
  std::string version;
  std::optional<std::string> notes;
  // Publication in Unix seconds, when the manifest gave one.
  std::optional<std::int64_t> date;
  std::string url;
  std::string signature;
  // Header lines of the check, sent again with the download.
  std::vector<std::string> headers;
  // http allowed besides https ("dangerousInsecureTransportProtocol").
  bool insecure = false;
};

}  // namespace vocarin::updater

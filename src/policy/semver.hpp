// Semantic Versioning 2.0.0, read strictly (no leading "v", no leading
// zeros in numbers, no part missing, numbers within 64 bits) and ordered by
// its precedence, with build metadata compared identifier by identifier as
// the last tie-break so that only identical versions compare equal.
// Written by hand: no packaged C++ library reads and orders versions this
// way.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocarin::policy {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  static std::optional<SemVer> parse(std::string_view text);
  // The canonical text: "1.4.0", "1.4.0-beta.2", "1.4.0+b1".
  std::string text() const;

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace vocarin::policy

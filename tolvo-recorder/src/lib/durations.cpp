/*
 * Formats durations in the largest unit that keeps the value at least 1, rounded or exact;
 * negative input prints as 0ns.
 */
#include "lib/durations.hpp"

#include <format>

namespace tolvo_recorder {
namespace {

struct Unit {
  std::int64_t ns;
  const char* name;
  int digits;
};
// Largest first, because both loops take the first unit that fits.
constexpr Unit kUnits[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};

}  // namespace

std::string duration_short(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  for (const auto& u : kUnits)
    if (ns >= u.ns) return std::format("{:.1f}{}", double(ns) / double(u.ns), u.name);
  return std::format("{}ns", ns);
}

std::string duration_debug(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  for (const auto& u : kUnits) {
    if (ns < u.ns) continue;
    // The zero padding keeps place value: 1'050'000 ns leaves 050000, trimmed to 1.05ms, where an
    // unpadded 50000 would read as 1.5ms.
    std::string frac = std::format("{:0{}}", ns % u.ns, u.digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return std::format("{}{}{}{}", ns / u.ns, frac.empty() ? "" : ".", frac, u.name);
  }
  return std::format("{}ns", ns);
}

}  // namespace tolvo_recorder

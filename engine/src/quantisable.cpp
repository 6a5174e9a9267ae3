/*
 * Decides by name alone whether a tensor may be quantised. A name is compared with a table's own
 * patterns, then its shared ones, and the table is found by family name in a fixed list. A scope
 * object publishes one table through a thread-local pointer, so code on the same thread can read
 * it without being passed it.
 */
#include "quantisable.hpp"

#include <cctype>

namespace transcribe {

namespace {
thread_local const QuantisableTable* t_table = nullptr;

bool in(std::span<const char* const> patterns, std::string_view name) noexcept {
  for (const char* p : patterns)
    if (matches_tensor_pattern(p, name)) return true;
  return false;
}
}  // namespace

// Walks both strings once, without backtracking. "%d" takes the whole run of digits and needs at
// least one, so "a.%d.b" matches "a.12.b" but not "a..b", and a digit straight after "%d" in a
// pattern can never match.
bool matches_tensor_pattern(std::string_view pattern, std::string_view name) noexcept {
  size_t p = 0, n = 0;
  while (p < pattern.size()) {
    if (pattern.substr(p, 2) == "%d") {
      const size_t start = n;
      while (n < name.size() && std::isdigit(static_cast<unsigned char>(name[n])) != 0) ++n;
      if (n == start) return false;
      p += 2;
      continue;
    }
    if (n >= name.size() || name[n] != pattern[p]) return false;
    ++p;
    ++n;
  }
  // Leftover characters in the name are a mismatch, so a pattern is no mere prefix test.
  return n == name.size();
}

bool quantisable(const QuantisableTable& table, std::string_view name) noexcept {
  return in(table.own, name) || in(table.shared, name);
}

const QuantisableTable* quantisable_table(std::string_view family) noexcept {
  for (const QuantisableTable* t : {&whisper::kQuantisable, &parakeet::kQuantisable, &canary::kQuantisable,
                                    &qwen3_asr::kQuantisable, &gigaam::kQuantisable, &cohere::kQuantisable,
                                    &moonshine::kQuantisable, &voxtral::kQuantisable, &canary_qwen::kQuantisable,
                                    &moonshine_streaming::kQuantisable, &voxtral_realtime::kQuantisable,
                                    &medasr::kQuantisable, &granite5_ctc::kQuantisable, &sensevoice::kQuantisable,
                                    &funasr_nano::kQuantisable, &moss::kQuantisable, &granite_nar::kQuantisable,
                                    &granite::kQuantisable, &sortformer::kQuantisable, &ecapa_tdnn::kQuantisable,
                                    &silero_vad::kQuantisable})
    if (family == t->family) return t;
  return nullptr;
}

// Only the address is stored, so the table must outlive the scope.
QuantisableScope::QuantisableScope(const QuantisableTable& table) noexcept { t_table = &table; }
// Resets to null, not to an earlier table: an inner scope's end would also switch off the outer
// one.
QuantisableScope::~QuantisableScope() { t_table = nullptr; }

const QuantisableTable* active_quantisable_table() noexcept { return t_table; }

}  // namespace transcribe

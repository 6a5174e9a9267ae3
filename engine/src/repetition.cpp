/*
 * Finds a tail of identical token blocks in a decoder's output and cuts it down to one copy. Both
 * apply functions take the same path: check the switch, search with find_repetition, shorten the
 * vector through trim_to, then log. They differ in their parameter set and in what they return.
 */
#include "repetition.hpp"

#include "env.hpp"
#include "log.hpp"

#include <algorithm>

namespace transcribe {

namespace {

int trim_to(std::vector<int32_t>& tokens, int block) {
  const int kept = trim_repeated_tail(tokens.data(), static_cast<int>(tokens.size()), block);
  const int dropped = static_cast<int>(tokens.size()) - kept;
  tokens.resize(static_cast<size_t>(kept));
  return dropped;
}

}  // namespace

bool repetition_guard_enabled() {
  static const bool enabled = !env_flag("TRANSCRIBE_NO_REPETITION_GUARD");
  return enabled;
}

int find_repetition(const int32_t* t, int n, const RepetitionParams& p) noexcept {
  if (t == nullptr || n <= 0) return 0;
  for (int i = 1; i <= p.max_block; ++i) {
    // Under the stop check, block length 1 needs 64 tokens (64 copies), length 10 needs 80 (8
    // copies) and length 100 needs 400, because 4 copies outweigh the 192-token span.
    const int span = std::min(p.max_span, std::max(p.span_per_block * i, p.min_span));
    const int repeats = std::max(p.min_repeats, (span + i - 1) / i);
    const int64_t needed = static_cast<int64_t>(repeats) * i;
    // The search goes on here instead of ending, because the need does not grow steadily: length 7
    // needs 70 tokens, length 8 only 64.
    if (needed > n) continue;
    const int first = n - static_cast<int>(needed) + i;
    int j = n - 1;
    while (j >= first && t[j] == t[j - i]) --j;
    if (j < first) return i;
  }
  return 0;
}

int trim_repeated_tail(const int32_t* t, int n, int block) noexcept {
  if (block <= 0 || t == nullptr) return n;
  // One copy stays: 5 tokens followed by ten copies of a 7-token block, 75 in all, come down to
  // 12.
  int c = n;
  while (c >= 2 * block && std::equal(t + c - block, t + c, t + c - 2 * block)) c -= block;
  return c;
}

bool repetition_guard_apply(std::vector<int32_t>& tokens, const char* tag, int level) {
  if (!repetition_guard_enabled()) return false;
  const int block = find_repetition(tokens.data(), static_cast<int>(tokens.size()), kRepetitionStopCheck);
  if (block == 0) return false;
  trim_to(tokens, block);
  transcribe_log(level,
                 "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens "
                 "kept). The transcript may be incomplete.",
                 tag, block, static_cast<int>(tokens.size()));
  return true;
}

int repetition_budget_stop_apply(std::vector<int32_t>& tokens, const char* tag, int level) {
  if (!repetition_guard_enabled()) return 0;
  const int block = find_repetition(tokens.data(), static_cast<int>(tokens.size()), kRepetitionBudgetStop);
  if (block == 0) return 0;
  const int dropped = trim_to(tokens, block);
  transcribe_log(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", tag, dropped,
                 block);
  return dropped;
}

}  // namespace transcribe

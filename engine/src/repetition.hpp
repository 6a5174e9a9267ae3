// The repetition guard of the greedy decode loops: detects an output whose
// tail has become a run of identical token blocks and cuts the surplus
// copies.
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe {

struct RepetitionParams {
  int32_t max_block;       // block lengths 1..max_block are tried
  int32_t span_per_block;  // tokens of tail looked at per block token
  int32_t min_span;
  int32_t max_span;
  int32_t min_repeats;
};

// Run after every token appended to an output.
inline constexpr RepetitionParams kRepetitionStopCheck{128, 8, 64, 192, 4};
// Run once on an output that ended at its token budget or context limit.
inline constexpr RepetitionParams kRepetitionBudgetStop{256, 3, 32, 768, 3};

// False when TRANSCRIBE_NO_REPETITION_GUARD is set to a value that is not
// empty and does not begin with '0'; read once per process.
bool repetition_guard_enabled();

// The smallest block length whose copies fill the tail as the parameters
// require; 0 for none. Allocates nothing; does not look at the switch.
int find_repetition(const int32_t* tokens, int n, const RepetitionParams& params) noexcept;

// How many tokens to keep so that one copy of the trailing block of length
// `block` remains (n unchanged for block <= 0).
int trim_repeated_tail(const int32_t* tokens, int n, int block) noexcept;

// The stop check on a growing output: on a match the output is trimmed, a
// line naming `tag` is logged at `level`, and true is returned.
bool repetition_guard_apply(std::vector<int32_t>& tokens, const char* tag, int level);

// The budget-stop check on an output that ended at its budget: on a match
// the output is trimmed and a line naming `tag` is logged at `level`.
// Returns the number of tokens dropped.
int repetition_budget_stop_apply(std::vector<int32_t>& tokens, const char* tag, int level);

}  // namespace transcribe

/*
 * Continues a batch of prefilled rows greedily, one token per row and step, on a step graph the
 * caller has already allocated. Each step uploads tokens, positions and mask, computes, and reads
 * one id per row, which either ends the row or becomes its next input. Rows keep their own
 * positions, so prompts of different lengths can run together. Finished rows are still computed,
 * but their ids are ignored.
 */
#include "causal_lm/causal_lm.hpp"

#include "graph_helpers.hpp"
#include "log.hpp"
#include "repetition.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe {

namespace {

constexpr const char* kTag = "batched decode";

void upload(ggml_tensor* t, const void* data, size_t bytes) {
  if (t != nullptr) ggml_backend_tensor_set(t, data, 0, bytes);
}

}  // namespace

// The first tokens are fed but not appended here, and max_tokens is compared with the whole size
// of outputs[r], including what the caller put there. The stop test follows the compute, so at
// least one step runs.
transcribe_status causal_lm_batched_decode(SessionCore& session, ggml_backend_sched_t sched, const EncDecStepIO& io,
                                           int B, int n_kv, int end_of_text, int max_tokens,
                                           const BatchedDecodeStart& start,
                                           std::vector<std::vector<int32_t>>& outputs, BatchedDecodeStats* stats,
                                           std::vector<char>* stop_reasons) {
  const size_t rows = B > 0 ? static_cast<size_t>(B) : 0;
  if (B < 1 || n_kv < 1 || sched == nullptr || io.graph == nullptr || io.output == nullptr ||
      start.active.size() < rows || start.first_token.size() < rows || start.position.size() < rows ||
      outputs.size() < rows) {
    transcribe_log(kLogError, "batched decode: bad arguments (B=%d n_kv=%d)", B, n_kv);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  std::vector<int32_t> token(start.first_token.begin(), start.first_token.begin() + B);
  std::vector<int32_t> pos(start.position.begin(), start.position.begin() + B);
  std::vector<char> done(rows, 0), repeated(rows, 0);
  for (size_t r = 0; r < rows; ++r) done[r] = start.active[r] == 0 || token[r] == end_of_text ? 1 : 0;

  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(rows * static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
  // Opens the prompt and the slot of the first token: position 5 with n_kv 8 opens entries 0 to 5.
  // Inactive rows stay closed.
  for (size_t r = 0; r < rows; ++r)
    if (start.active[r] != 0 && pos[r] >= 0)
      std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r * n_kv), std::min(pos[r], n_kv - 1) + 1, zero);
  const int64_t t0 = graph::now_us();
  const bool guard = repetition_guard_enabled();

  std::vector<int32_t> in_tokens(rows), in_pos(rows), ids(rows);
  std::vector<int64_t> in_pos64(rows);
  int steps = 0;
  for (;;) {
    if (session.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    for (size_t r = 0; r < rows; ++r) {
      in_tokens[r] = token[r];
      // A row that ran into the mask's end keeps feeding its last row
      // inside the cache: the step graph never writes past n_kv.
      in_pos[r] = std::clamp(pos[r], 0, n_kv - 1);
      in_pos64[r] = in_pos[r];
    }
    // The caller allocated the graph once; allocating it again before each
    // step leaves a graph split over a GPU and the processor computing
    // zeros, so a step only writes the inputs and computes.
    upload(io.tokens, in_tokens.data(), rows * sizeof(int32_t));
    upload(io.positions, in_pos.data(), rows * sizeof(int32_t));
    upload(io.positions_i64, in_pos64.data(), rows * sizeof(int64_t));
    upload(io.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    // Leaving here skips the stats and stop reasons, while the outputs keep the tokens gathered so
    // far.
    if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    ggml_backend_tensor_get(io.output, ids.data(), 0, rows * sizeof(int32_t));
    ++steps;

    bool any_continues = false;
    for (size_t r = 0; r < rows; ++r) {
      if (done[r] != 0) continue;
      token[r] = ids[r];
      outputs[r].push_back(ids[r]);
      ++pos[r];
      // Opens the slot this token will take in the next step. The bound matters when the row has
      // just reached n_kv, which would be the next row's first entry.
      if (pos[r] >= 0 && pos[r] < n_kv) mask[r * static_cast<size_t>(n_kv) + static_cast<size_t>(pos[r])] = zero;
      // Checked first, so a row that ends by itself is not reported as a repetition.
      if (ids[r] == end_of_text) {
        done[r] = 1;
      } else if (guard && repetition_guard_apply(outputs[r], kTag, kLogWarn)) {
        done[r] = 1;
        repeated[r] = 1;
      } else if (static_cast<int>(outputs[r].size()) < max_tokens && pos[r] + 1 <= n_kv) {
        // The next token still needs a slot: with n_kv 8 a row at position 7 goes on, and one at 8
        // stops.
        any_continues = true;
      } else {
        done[r] = 1;
      }
    }
    if (!any_continues) break;
  }
  if (stats != nullptr) {
    stats->steps = steps;
    stats->elapsed_us = graph::now_us() - t0;
  }
  std::vector<char> reasons(rows, kStopEndOfText);
  for (size_t r = 0; r < rows; ++r) {
    if (start.active[r] == 0) continue;
    // token[r] holds the last id even for a stopped row, so this also covers a row whose first
    // token was already end-of-text.
    if (token[r] == end_of_text) continue;
    reasons[r] = repeated[r] != 0 ? kStopRepetition : kStopBudget;
    if (reasons[r] == kStopBudget && guard) repetition_budget_stop_apply(outputs[r], kTag, kLogWarn);
  }
  if (stop_reasons != nullptr) *stop_reasons = std::move(reasons);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe

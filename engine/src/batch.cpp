/*
 * Runs many utterances through one session, either one after another, with a record per item
 * appended to batch_results, or as rows of one shared step graph. The lock-step decoder keeps its
 * tokens, positions and mask on the host, uploads them before each compute and reads back one
 * token per row. The rest are a family's run-side helpers: padding masks, a token budget, and the
 * session's scheduler and graph context. A graph can be allocated only after the session has its
 * scheduler, because the allocation starts by resetting it.
 */
#include "batch.hpp"

#include "log.hpp"
#include "processor_accelerators.hpp"
#include "repetition.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

bool is_cut(transcribe_status s) {
  return s == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || s == TRANSCRIBE_ERR_OUTPUT_REPETITION;
}

}  // namespace

// An item that fails does not end the batch: its status goes into its own record and the loop
// moves on, so the call can return TRANSCRIBE_OK with failed items inside. Only an abort stops it
// early. For example, items ending OK, truncated, OK give three records, a return of TRANSCRIBE_OK
// and truncated set to 1.
transcribe_status transcribe_session::run_batch_serial(
    const float* const* pcm, const int32_t* n_samples, int32_t count,
    const std::function<transcribe_status(const float*, int)>& run_one) {
  if (count < 1) {
    truncated = 0;
    return TRANSCRIBE_OK;
  }
  // Each item resets the session's truncated field, so the batch-wide answer is gathered here and
  // written back on every way out of the loop.
  bool any_cut = false;
  for (int32_t i = 0; i < count; ++i) {
    // An abort seen here leaves no record for item i, while one reported by run_one is recorded
    // before the return. Records of earlier items stay in both cases.
    if (check_abort()) {
      truncated = any_cut ? 1 : 0;
      return TRANSCRIBE_ERR_ABORTED;
    }
    clear_result();
    mel_us = encode_us = decode_us = 0;
    truncated = repetition = 0;
    const float* samples = pcm != nullptr ? pcm[i] : nullptr;
    const int32_t n = n_samples != nullptr ? n_samples[i] : 0;
    const transcribe_status status =
        samples != nullptr && n > 0 ? run_one(samples, n) : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    any_cut = any_cut || is_cut(status);
    transcribe::UtteranceResult result;
    // A failed run may still have left a usable result, marked by valid; it is copied together
    // with the failing status. Without one, only the status is kept and the other fields stay at
    // their defaults.
    if (status == TRANSCRIBE_OK || valid != 0)
      transcribe::session_copy_result(*this, result, status);
    else
      result.status = status;
    batch_results.push_back(std::move(result));
    if (status == TRANSCRIBE_ERR_ABORTED) {
      truncated = any_cut ? 1 : 0;
      return TRANSCRIBE_ERR_ABORTED;
    }
  }
  truncated = any_cut ? 1 : 0;
  return TRANSCRIBE_OK;
}

// Item i reads its input at start + i * stride, with the stride counted in floats. Whatever status
// decode_one returns is stored in that item's record and the loop goes on; only check_abort ends
// it early.
transcribe_status transcribe_session::decode_batch_outputs(
    int count, const float* start, int64_t stride, int64_t encode_us_total, int64_t mel_us_total,
    const std::function<transcribe_status(int, const float*)>& decode_one) {
  if (count <= 0) return TRANSCRIBE_OK;
  // The batch was timed as a whole, so each item is given an equal share. The division drops the
  // remainder: 1000 us over 3 items gives 333 each.
  const int64_t encode_share = encode_us_total / std::max(1, count);
  const int64_t mel_share = mel_us_total / std::max(1, count);
  for (int i = 0; i < count; ++i) {
    if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
    clear_result();
    const transcribe_status status = decode_one(i, start + static_cast<int64_t>(i) * stride);
    transcribe::UtteranceResult result;
    transcribe::session_copy_result(*this, result, status);
    // Set after the copy, so the item carries its share whatever timings the copy stored.
    result.mel_us = mel_share;
    result.encode_us = encode_share;
    batch_results.push_back(std::move(result));
  }
  return TRANSCRIBE_OK;
}

namespace transcribe {

namespace {

constexpr const char* kBatchTag = "batched decode";

// The host side of a lock-step decode: per-row inputs and the mask.
struct DecodeState {
  int batch = 0;
  // Also the row length of the mask: the entry of row r at position p is at r * capacity + p.
  int capacity = 0;
  // tokens is what the next step feeds; last is the newest token of each unfinished row.
  std::vector<int32_t> tokens, last, pos32;
  std::vector<int64_t> pos64;
  std::vector<char> done, repeated;
  std::vector<ggml_fp16_t> mask;
  std::vector<int32_t> out;

  // Mask at the current capacity: positions 0..visible-1 open in every row.
  void rebuild_mask(int visible) {
    // Minus infinity added to an attention score removes that position, and zero leaves the score
    // unchanged.
    mask.assign(static_cast<size_t>(capacity) * static_cast<size_t>(batch), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    for (int r = 0; r < batch; ++r)
      std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r) * capacity, visible, zero);
  }
};

void upload(ggml_tensor* t, const void* data, size_t bytes) {
  if (t != nullptr) ggml_backend_tensor_set(t, data, 0, bytes);
}

}  // namespace

// All rows share one prompt and therefore one position, so a single counter serves the batch. With
// n_prompt 4 and max_generated 3, four steps feed the prompt, the last of them yields token one,
// and steps at positions 4 and 5 yield the other two: six steps in all. The end-of-text token is
// not added to the outputs.
transcribe_status encdec_batched_decode(SessionCore& session, ggml_backend_sched_t sched, const StepBuilder& build,
                                        const std::vector<int32_t>& prompt, int n_prompt, int initial_capacity,
                                        int max_generated, int max_capacity, int end_of_text, int batch,
                                        const std::vector<char>& active, std::vector<std::vector<int32_t>>& outputs,
                                        int* n_steps, std::vector<char>* stop_reasons) {
  // The growth below works by doubling, and a capacity of 0 would stay 0 and loop forever.
  if (initial_capacity < 1) {
    transcribe_log(kLogError, "batched decode: initial KV capacity %d is not positive", initial_capacity);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The prompt steps write mask entries up to position n_prompt - 1, which
  // the growth never takes beyond the position limit.
  if (n_prompt > max_capacity) {
    transcribe_log(kLogError, "batched decode: prompt of %d tokens exceeds the position limit %d", n_prompt,
                   max_capacity);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (n_prompt < 1 || static_cast<size_t>(n_prompt) > prompt.size() || batch < 1 ||
      active.size() < static_cast<size_t>(batch) || outputs.size() < static_cast<size_t>(batch) || !build)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  DecodeState st;
  st.batch = batch;
  st.capacity = initial_capacity;
  EncDecStepIO io;
  if (const transcribe_status s = build(st.capacity, io)) return s;
  const size_t B = static_cast<size_t>(batch);
  st.tokens.assign(B, 0);
  st.last.assign(B, 0);
  st.pos32.assign(B, 0);
  st.pos64.assign(B, 0);
  st.done.assign(B, 0);
  st.repeated.assign(B, 0);
  st.out.assign(B, 0);
  st.rebuild_mask(0);
  // Inactive rows count as finished from the start: they are computed with the others, but their
  // outputs are never touched.
  for (size_t r = 0; r < B; ++r) st.done[r] = active[r] == 0 ? 1 : 0;
  int steps = 0;

  // Makes room for position p by doubling up to max_capacity: from 256 with a limit of 448,
  // position 256 gives 512, cut to 448. Callers keep p below max_capacity, so the capped size
  // still holds it.
  auto grow = [&](int p) -> transcribe_status {
    if (st.capacity >= p + 1) return TRANSCRIBE_OK;
    int64_t next = st.capacity;
    while (next < max_capacity && next < p + 1) next *= 2;
    next = std::min<int64_t>(next, max_capacity);
    if (next == st.capacity) return TRANSCRIBE_OK;
    st.capacity = static_cast<int>(next);
    // A new capacity moves every row's offset, so the mask is laid out again with the p positions
    // already fed open. Those are not fed again, so the builder must keep their cached keys and
    // values across a rebuild.
    st.rebuild_mask(p);
    const transcribe_status s = build(st.capacity, io);
    if (s == TRANSCRIBE_ERR_OUT_OF_MEMORY)
      transcribe_log(kLogError,
                     "batched decode: step graph allocation failed — out of memory. Lower "
                     "transcribe_session_params.n_ctx or the batch size.");
    return s;
  };

  // One step at position p with the tokens already set.
  auto step = [&](int p) -> transcribe_status {
    for (size_t r = 0; r < B; ++r) {
      st.pos32[r] = p;
      st.pos64[r] = p;
      // Opens the position being written, in finished rows too. Earlier positions were opened by
      // earlier steps or by the rebuild, so 0..p are visible now.
      st.mask[r * static_cast<size_t>(st.capacity) + static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
    }
    // The builder allocated the graph: allocating it again on the scheduler
    // (reset, then alloc of a graph whose tensors already have their
    // places) leaves a multi-backend graph computing zeros, so every step
    // only uploads and computes.
    upload(io.tokens, st.tokens.data(), B * sizeof(int32_t));
    upload(io.positions, st.pos32.data(), B * sizeof(int32_t));
    upload(io.positions_i64, st.pos64.data(), B * sizeof(int64_t));
    upload(io.mask, st.mask.data(), st.mask.size() * sizeof(ggml_fp16_t));
    const int result = ggml_backend_sched_graph_compute(sched, io.graph);
    if (result != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "batched decode: step compute failed (%d)", result);
      return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_tensor_get(io.output, st.out.data(), 0, B * sizeof(int32_t));
    ++steps;
    return TRANSCRIBE_OK;
  };

  // The prompt goes in one token per step. The outputs are ignored until the last prompt token,
  // whose output is the first generated token.
  for (int p = 0; p < n_prompt; ++p) {
    if (session.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (const transcribe_status s = grow(p)) return s;
    std::fill(st.tokens.begin(), st.tokens.end(), prompt[static_cast<size_t>(p)]);
    if (const transcribe_status s = step(p)) return s;
  }
  for (size_t r = 0; r < B; ++r) {
    if (st.done[r] != 0) continue;
    st.last[r] = st.out[r];
    if (st.last[r] == end_of_text)
      st.done[r] = 1;
    else
      outputs[r].push_back(st.last[r]);
  }

  // The last prompt step has already produced one token per row, hence 1 and not 0.
  int generated = 1;
  int pos = n_prompt;
  while (max_generated > 1) {
    if (session.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // Tested before the growth, so a finished batch does not pay for another graph rebuild.
    if (std::all_of(st.done.begin(), st.done.end(), [](char d) { return d != 0; })) break;
    // Rows still open here are not marked done, which is how they are later reported as
    // kStopBudget.
    if (pos >= max_capacity) break;
    if (const transcribe_status s = grow(pos)) return s;
    // Done rows are fed end-of-text: the batch keeps its shape.
    for (size_t r = 0; r < B; ++r) st.tokens[r] = st.done[r] != 0 ? end_of_text : st.last[r];
    if (const transcribe_status s = step(pos)) return s;
    for (size_t r = 0; r < B; ++r) {
      if (st.done[r] != 0) continue;
      st.last[r] = st.out[r];
      if (st.last[r] == end_of_text) {
        st.done[r] = 1;
        continue;
      }
      outputs[r].push_back(st.last[r]);
      if (repetition_guard_apply(outputs[r], kBatchTag, kLogWarn)) {
        st.done[r] = 1;
        st.repeated[r] = 1;
      }
    }
    ++generated;
    ++pos;
    if (generated >= max_generated) break;
  }

  if (n_steps != nullptr) *n_steps = steps;
  std::vector<char> reasons(B, kStopEndOfText);
  for (size_t r = 0; r < B; ++r) {
    if (active[r] == 0) continue;
    // A repeated row is also marked done, so this test has to come first. A row that is done but
    // not repeated ended with end-of-text, the value already filled in.
    if (st.repeated[r] != 0)
      reasons[r] = kStopRepetition;
    else if (st.done[r] == 0)
      reasons[r] = kStopBudget;
    if (reasons[r] == kStopBudget) repetition_budget_stop_apply(outputs[r], kBatchTag, kLogWarn);
  }
  if (stop_reasons != nullptr) *stop_reasons = std::move(reasons);
  return TRANSCRIBE_OK;
}

namespace {

void upload_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int B, float valid, float invalid) {
  if (tensor == nullptr || T <= 0 || B <= 0) return;
  std::vector<float> mask(static_cast<size_t>(T) * static_cast<size_t>(B), invalid);
  // Lengths are clamped to 0..T, and rows without a length stay wholly invalid. With T = 4, B = 3
  // and lengths {2, 5}, row 0 has two valid entries, row 1 four and row 2 none.
  for (int b = 0; b < B && static_cast<size_t>(b) < lengths.size(); ++b)
    std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b) * T, std::clamp(lengths[static_cast<size_t>(b)], 0, T),
                valid);
  ggml_backend_tensor_set(tensor, mask.data(), 0, mask.size() * sizeof(float));
}

}  // namespace

void set_pad_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int B) {
  upload_mask(tensor, lengths, T, B, 0.0f, -1e30f);
}

void set_pad_mask_t(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int B) {
  upload_mask(tensor, lengths, T, B, 1.0f, 0.0f);
}

// For example, 500 frames of 80 ms are 40 s and give 480 tokens. The fraction is dropped, so a
// single such frame (0.96) gives 0.
int token_budget_for_audio(int n_frames, double ms_per_frame) noexcept {
  if (n_frames <= 0) return 0;
  // Written as a negation so that NaN also takes this branch.
  if (!(ms_per_frame > 0.0)) return n_frames;
  const double x = static_cast<double>(n_frames) * ms_per_frame / 1000.0 * 12.0;
  if (x <= 0.0) return 0;
  // Converting a double beyond the range of int is undefined, so large values are capped first.
  if (x >= 2147483647.0) return std::numeric_limits<int>::max();
  return static_cast<int>(x);
}

// The scheduler is made once and then kept, so a later call's spec has no effect; nodes must
// already cover the largest graph of the session.
transcribe_status ensure_session_sched(SessionCore& session, const SchedulerSpec& spec) {
  if (session.sched != nullptr) return TRANSCRIBE_OK;
  std::vector<ggml_backend_t> backends =
      scheduler_backends(spec.devices, quantized_weights(spec.weights), session.n_threads);
  session.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                         static_cast<size_t>(spec.nodes), false, true);
  if (session.sched == nullptr) {
    if (spec.failure != nullptr) transcribe_log(kLogError, "%s", spec.failure);
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (spec.set_threads) sched_set_n_threads(session.sched, session.n_threads);
  return TRANSCRIBE_OK;
}

transcribe_status alloc_session_graph(SessionCore& session, ggml_cgraph* graph, const AllocSite& site) {
  // The reset drops the placement of the graph allocated before, which must not be computed again
  // without a new allocation.
  ggml_backend_sched_reset(session.sched);
  if (!alloc_graph_logged(session.sched, graph, site.family, site.site, site.extent)) {
    if (site.failure != nullptr) transcribe_log(kLogError, "%s", site.failure);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

transcribe_status new_compute_ctx(SessionCore& session, const GraphBudget& budget, const char* message) {
  // Freeing the context invalidates every tensor and graph built in it, so callers must drop such
  // pointers first. The field is cleared at once so that it never holds a freed context if making
  // the new one fails.
  if (session.compute_ctx != nullptr) {
    ggml_free(session.compute_ctx);
    session.compute_ctx = nullptr;
  }
  session.compute_ctx = new_graph_context(budget, message);
  return session.compute_ctx != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace transcribe

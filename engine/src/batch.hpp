// Batch drivers shared by the families: the greedy lock-step decoder of the
// encoder-decoder families and the helpers for batched tensors. The serial
// and per-item drivers are members of transcribe_session (they write its
// result and batch results).
#pragma once

#include "devices.hpp"
#include "graph_helpers.hpp"
#include "session.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace transcribe {

// The tensors of one decoder step graph as its family built them; the
// driver writes the inputs, computes and reads the output. Valid until the
// next rebuild.
struct EncDecStepIO {
  ggml_tensor* tokens = nullptr;         // int32 [B]
  ggml_tensor* positions = nullptr;      // int32 [B]
  ggml_tensor* positions_i64 = nullptr;  // int64 [B], the same positions
  ggml_tensor* mask = nullptr;           // F16 [capacity x B], position fastest
  ggml_tensor* output = nullptr;         // int32 [B], arg-max token per row
  ggml_cgraph* graph = nullptr;
};

// Builds (or rebuilds) the step graph for a KV capacity and allocates it on
// the scheduler; the driver then only writes the inputs and computes.
using StepBuilder = std::function<transcribe_status(int capacity, EncDecStepIO& io)>;

// Why a row of a batched decode stopped.
enum : char {
  kStopEndOfText = 0,  // or the row was not active
  kStopBudget = 1,     // token budget or position limit
  kStopRepetition = 2,
};

// Greedy decode of every row in lock-step: the forced prompt at positions
// 0..n_prompt-1, then one generated token per step until every row ended,
// the position limit max_capacity or max_generated tokens per row. Outputs
// are appended to; the step count and stop reasons are written on success.
transcribe_status encdec_batched_decode(SessionCore& session, ggml_backend_sched_t sched, const StepBuilder& build,
                                        const std::vector<int32_t>& prompt, int n_prompt, int initial_capacity,
                                        int max_generated, int max_capacity, int end_of_text, int batch,
                                        const std::vector<char>& active, std::vector<std::vector<int32_t>>& outputs,
                                        int* n_steps = nullptr, std::vector<char>* stop_reasons = nullptr);

// Uploads a B x T additive mask: 0 where t < lengths[b], -1e30 elsewhere.
// A null tensor is left alone.
void set_pad_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int B);
// The same layout as a multiplicative mask: 1 where valid, 0 elsewhere.
void set_pad_mask_t(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int B);

// Packs per-utterance matrices (R rows of lengths[i] values each) into one
// zero-padded [utterances x R x S] batch.
template <class T>
void pack_rows(std::vector<T>& dst, const std::vector<std::vector<T>>& src, const std::vector<int>& lengths, int R,
               int S) {
  static_assert(sizeof(T) == 4, "batch inputs are 32-bit values");
  const size_t n = lengths.size();
  dst.assign(n * static_cast<size_t>(R) * static_cast<size_t>(S), T{});
  for (size_t i = 0; i < n; ++i) {
    const size_t len = static_cast<size_t>(std::max(lengths[i], 0));
    const size_t copied = std::min(len, static_cast<size_t>(S));
    for (int j = 0; j < R; ++j)
      std::memcpy(dst.data() + (i * static_cast<size_t>(R) + static_cast<size_t>(j)) * static_cast<size_t>(S),
                  src[i].data() + static_cast<size_t>(j) * len, copied * sizeof(T));
  }
}

// Tokens a decode may generate for n frames of ms_per_frame: 12 per second
// of audio (n itself when the frame length is unknown).
int token_budget_for_audio(int n_frames, double ms_per_frame) noexcept;

// The run-side steps of a family: its scheduler, its compute context, and
// the allocation of each graph on the scheduler.

// What a session's scheduler is made from: the backends the model's devices
// call for (scheduler_backends; quantized matrices in `weights` keep the
// processor's backend alone) at the session's thread count, with room for
// `nodes` graph nodes, the largest graph the scheduler will allocate.
struct SchedulerSpec {
  const ModelDevices& devices;
  const ggml_context* weights = nullptr;
  int64_t nodes = 0;
  const char* failure = nullptr;  // logged at level 3 when ggml refuses the scheduler
  bool set_threads = false;       // gives the new scheduler the session's thread count
};

// Makes the session's scheduler unless it has one; 3 (after the SchedulerSpec's
// failure message) when ggml refuses it.
transcribe_status ensure_session_sched(SessionCore& session, const SchedulerSpec& spec);

// Replaces the session's graph context with a fresh one for the budget
// (new_graph_context); 7 after `message` (when not null) when it cannot be
// made.
transcribe_status new_compute_ctx(SessionCore& session, const GraphBudget& budget, const char* message = nullptr);

// Where a graph is allocated, for the scheduler's buffer report
// (alloc_graph_logged): the family's log name, the site and the extent (a
// frame or token count, -1 for none), and the message logged at level 3
// when the allocation fails.
struct AllocSite {
  const char* family = nullptr;
  int site = 0;
  long long extent = -1;
  const char* failure = nullptr;
};

// Resets the session's scheduler and allocates `graph` on it; 7 after the
// site's failure message when it cannot.
transcribe_status alloc_session_graph(SessionCore& session, ggml_cgraph* graph, const AllocSite& site);

}  // namespace transcribe

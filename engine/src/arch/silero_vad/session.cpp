// The voice-activity session: framing, the batch graph, batches of frames,
// the dumps and the release of the compute state.
#include "silero_vad.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace transcribe::silero_vad {
namespace {

// The cast gives null both for a session without a model and for a model of another family, so
// callers need one null check before they touch hparams or weights.
const Model* model_of(const transcribe_vad_session* session) {
  return session != nullptr ? dynamic_cast<const Model*>(session->model) : nullptr;
}

// Sizes and zeroes the stream state.
void clear_state(Session& s, const SileroHParams& hp) {
  // The size of lstm_h doubles as the mark of an initialised session: process() calls this
  // function when that size differs from lstm_hidden. padded must be sized here too, because
  // frame_windows() copies into it by index and never grows it.
  s.lstm_h.assign(static_cast<size_t>(hp.lstm_hidden), 0.0f);
  s.lstm_c.assign(static_cast<size_t>(hp.lstm_hidden), 0.0f);
  s.context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
  s.padded.assign(static_cast<size_t>(hp.padded_window), 0.0f);
  s.gate_scratch.assign(4 * static_cast<size_t>(hp.lstm_hidden), 0.0f);
}

// Reads only the first n_frames columns of t, so the filler columns of a graph wider than its
// batch stay out of the dump. Columns lie back to back from offset 0, which lets one read cover
// them all.
void append_columns(std::vector<float>& acc, const ggml_tensor* t, int32_t n_frames) {
  const size_t column = static_cast<size_t>(t->ne[0]);
  const size_t old = acc.size();
  acc.resize(old + column * static_cast<size_t>(n_frames));
  ggml_backend_tensor_get(t, acc.data() + old, 0, column * static_cast<size_t>(n_frames) * sizeof(float));
}

}  // namespace

const transcribe_vad_ops kVadOps = {&frame_samples, &create_session, &reset_session, &process};

// These pointers refer to tensors inside compute_ctx, so they must not outlive it. Zeroing
// graph_frames forces compute_batch() to rebuild, since a real graph has at least kMinGraphFrames
// columns. The stream state is left alone, and a stream can go on after a release.
void Session::on_release() {
  graph = nullptr;
  fe_windows = nullptr;
  fe_stft_mag = nullptr;
  for (ggml_tensor*& t : enc_out) t = nullptr;
  dec_gates_in = nullptr;
  graph_frames = 0;
}

int32_t frame_samples(const transcribe_model* model) {
  const Model* m = dynamic_cast<const Model*>(model);
  return m != nullptr ? m->hparams.frame_samples : 0;
}

// Returns null when the allocation fails. The vectors start empty and get their sizes at the first
// reset or the first process() call, when the model is known.
transcribe_vad_session* create_session() { return new (std::nothrow) Session(); }

// The dumps are written before the state is cleared and cover everything processed since the
// previous reset. The graph and scheduler survive, so the next batch of the same width needs no
// rebuild.
void reset_session(transcribe_vad_session* session) {
  Session* s = dynamic_cast<Session*>(session);
  const Model* model = model_of(session);
  if (s == nullptr || model == nullptr) return;
  if (dump_active()) flush_dumps(*s, *model);
  clear_state(*s, model->hparams);
}

// Lays out each frame as carried context, new samples and reflected tail, then cuts it into
// overlapping windows. With the default sizes that is 64 + 512 + 64 = 640 samples, and a fourth
// window of 256 at hop 128 starts at 384 and ends exactly at 640. Needs s.padded sized by
// clear_state() and s.windows sized by process().
void frame_windows(Session& s, const Model& model, const float* pcm, int32_t n_frames) {
  const SileroHParams& hp = model.hparams;
  const size_t ctx = static_cast<size_t>(hp.context_samples);
  const size_t frame = static_cast<size_t>(hp.frame_samples);
  const size_t window = static_cast<size_t>(hp.window);
  const size_t n_fft = static_cast<size_t>(hp.n_fft);
  const size_t l0 = static_cast<size_t>(hp.stage_lengths[0]);
  for (int32_t f = 0; f < n_frames; ++f) {
    const float* samples = pcm + static_cast<size_t>(f) * frame;
    std::copy(s.context.begin(), s.context.end(), s.padded.begin());
    std::copy(samples, samples + frame, s.padded.begin() + static_cast<std::ptrdiff_t>(ctx));
    // Reflection without repeating the edge sample.
    for (size_t i = 0; i < static_cast<size_t>(hp.reflect_pad); ++i) s.padded[window + i] = s.padded[window - 2 - i];
    for (size_t step = 0; step < l0; ++step) {
      // The steps of one frame are stored next to each other, which build_graph() relies on when
      // it folds them into a single column per frame.
      std::memcpy(&s.windows[(static_cast<size_t>(f) * l0 + step) * n_fft],
                  &s.padded[step * static_cast<size_t>(hp.hop_length)], n_fft * sizeof(float));
    }
    // The next context is the end of the real samples, not of the reflected tail: with the
    // defaults, padded[512] to padded[575].
    std::copy(s.padded.begin() + static_cast<std::ptrdiff_t>(window - ctx),
              s.padded.begin() + static_cast<std::ptrdiff_t>(window), s.context.begin());
  }
}

// Builds a graph of fixed width G and allocates it on the scheduler. The old context is freed
// first and on_release() then drops the pointers into it, so an early return leaves no stale graph
// behind.
transcribe_status build_graph(Session& s, const Model& model, int32_t G) {
  const SileroHParams& hp = model.hparams;
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = nullptr;
  s.on_release();
  const GraphBudget budget = fixed_graph_budget(kGraphNodes);
  s.compute_ctx = new_graph_context(budget, nullptr);
  if (s.compute_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_context* ctx = s.compute_ctx;
  const bool dumping = dump_active();
  const int64_t l0 = hp.stage_lengths[0];
  const int64_t nfp = hp.n_freq_padded;

  s.fe_windows = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, G * l0), "fe.windows");
  ggml_set_input(s.fe_windows);
  // Each output value is the dot product of one basis row with one window. The real rows fill the
  // first nfp values of a column and the imaginary rows the next nfp, hence the byte offset of the
  // second view below.
  ggml_tensor* spectrum = ggml_mul_mat(ctx, model.basis_padded, s.fe_windows);  // [2 nfp, G L0]
  ggml_tensor* power = ggml_sqr(ctx, spectrum);
  ggml_tensor* re = ggml_view_2d(ctx, power, nfp, G * l0, power->nb[1], 0);
  ggml_tensor* im = ggml_view_2d(ctx, power, nfp, G * l0, power->nb[1], static_cast<size_t>(nfp) * sizeof(float));
  s.fe_stft_mag = name_tensor(ggml_sqrt(ctx, ggml_add(ctx, re, im)), "fe.stft_mag");
  if (dumping) dump_mark_output(s.fe_stft_mag);
  // One column per frame, time-major: the first dense matrix's input.
  ggml_tensor* x = ggml_reshape_2d(ctx, s.fe_stft_mag, l0 * nfp, G);
  char name[32];
  for (int k = 0; k < 4; ++k) {
    x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, model.enc_dense[k], x), model.enc_dense_bias[k]));
    std::snprintf(name, sizeof name, "enc.%d.out", k);
    s.enc_out[k] = name_tensor(x, name);
    if (dumping) dump_mark_output(x);
  }
  // lstm_bias already holds the sum of the input and recurrent biases, so the gates read back lack
  // only the recurrent product.
  s.dec_gates_in = name_tensor(ggml_add(ctx, ggml_mul_mat(ctx, model.weights.lstm_w_ih, x), model.lstm_bias),
                               "dec.gates_in");
  // Without the output flag the allocator could reuse this memory before compute_batch() reads it.
  ggml_set_output(s.dec_gates_in);
  s.graph = new_budget_graph(ctx, budget, nullptr);
  if (s.graph == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_build_forward_expand(s.graph, s.dec_gates_in);
  if (dumping) {
    ggml_build_forward_expand(s.graph, s.fe_stft_mag);
    for (ggml_tensor* t : s.enc_out) ggml_build_forward_expand(s.graph, t);
  }

  // The scheduler is created once and kept across rebuilds of the graph. s.n_threads must be set
  // by then, which process() does before its first batch.
  if (s.sched == nullptr) {
    std::vector<ggml_backend_t> backends =
        scheduler_backends(model.devices, quantized_weights(model.weights_ctx), s.n_threads);
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kGraphNodes, false,
                                     true);
    if (s.sched == nullptr) {
      s.on_release();
      transcribe_log(kLogError, "%s: scheduler allocation failed", kFamily);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  // Drops the allocation of the previous graph, whose tensors no longer exist, before the new one
  // is placed.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, s.graph, kFamily, 0, G)) {
    s.on_release();
    transcribe_log(kLogError, "%s: graph allocation failed (%d frames)", kFamily, G);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Set only after the allocation succeeded, so a failed build is never taken for a reusable
  // graph.
  s.graph_frames = G;
  return TRANSCRIBE_OK;
}

transcribe_status compute_batch(Session& s, const Model& model, int32_t G, int32_t B) {
  // The graph is reused while the width stays the same. For 600 frames the batches are 256, 256
  // and 88: the second reuses the graph of the first and the third rebuilds it.
  if (G != s.graph_frames || s.compute_ctx == nullptr || s.graph == nullptr) {
    if (auto st = build_graph(s, model, G)) return st;
  }
  sched_set_n_threads(s.sched, G < 16 ? 1 : s.n_threads);
  // s.windows must match the tensor's size exactly, filler columns included; process() sizes it
  // from the same G.
  ggml_backend_tensor_set(s.fe_windows, s.windows.data(), 0, s.windows.size() * sizeof(float));
  const ggml_status status = ggml_backend_sched_graph_compute(s.sched, s.graph);
  if (status != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "%s: graph compute failed (%d)", kFamily, static_cast<int>(status));
    return TRANSCRIBE_ERR_BACKEND;
  }
  const size_t G4 = 4 * static_cast<size_t>(model.hparams.lstm_hidden);
  // Only the B real columns are fetched. For a single frame G is 4, and the three filler columns
  // are computed but not read.
  ggml_backend_tensor_get(s.dec_gates_in, s.gates.data(), 0, static_cast<size_t>(B) * G4 * sizeof(float));
  if (dump_active()) {
    // The magnitude keeps only the real bins of each padded group.
    const SileroHParams& hp = model.hparams;
    const size_t nfp = static_cast<size_t>(hp.n_freq_padded);
    const size_t columns = static_cast<size_t>(B) * static_cast<size_t>(hp.stage_lengths[0]);
    std::vector<float> mag(nfp * columns);
    ggml_backend_tensor_get(s.fe_stft_mag, mag.data(), 0, mag.size() * sizeof(float));
    for (size_t c = 0; c < columns; ++c)
      s.dump_mag.insert(s.dump_mag.end(), mag.begin() + static_cast<std::ptrdiff_t>(c * nfp),
                        mag.begin() + static_cast<std::ptrdiff_t>(c * nfp + static_cast<size_t>(hp.n_freq)));
    for (int k = 0; k < 4; ++k) append_columns(s.dump_stage[k], s.enc_out[k], B);
  }
  return TRANSCRIBE_OK;
}

transcribe_status process(transcribe_vad_session* session, const float* pcm, int64_t n_frames, float* probabilities) {
  Session* s = dynamic_cast<Session*>(session);
  const Model* model = model_of(session);
  if (s == nullptr || model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Checked before the buffers, so a call with no frames succeeds even with null pointers.
  if (n_frames <= 0) return TRANSCRIBE_OK;
  if (pcm == nullptr || probabilities == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const SileroHParams& hp = model->hparams;
  // A session used before its first reset starts from zero state.
  if (s->lstm_h.size() != static_cast<size_t>(hp.lstm_hidden)) clear_state(*s, hp);
  dump_init();
  if (s->n_threads < 1) s->n_threads = std::min(8, resolve_n_threads(0));
  const size_t frame = static_cast<size_t>(hp.frame_samples);
  const size_t G4 = 4 * static_cast<size_t>(hp.lstm_hidden);
  while (n_frames > 0) {
    const int32_t B = static_cast<int32_t>(std::min<int64_t>(n_frames, kMaxBatch));
    // Polled once per batch before any of its work, so an abort leaves the probabilities and state
    // of the finished batches intact.
    if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    const int32_t G = std::max(B, kMinGraphFrames);
    const int64_t graph_start = graph::now_us();
    // Zeroes all G columns, since filler columns would otherwise hold windows from an earlier
    // batch.
    s->windows.assign(static_cast<size_t>(hp.n_fft) * static_cast<size_t>(hp.stage_lengths[0]) *
                          static_cast<size_t>(G),
                      0.0f);
    s->gates.resize(G4 * static_cast<size_t>(G));
    frame_windows(*s, *model, pcm, B);
    if (auto st = compute_batch(*s, *model, G, B)) return st;
    const int64_t decode_start = graph::now_us();
    // Must follow compute_batch(), which fills the gates, and must finish before the next batch,
    // which starts from the LSTM state left here.
    lstm_decode(*s, *model, B, probabilities);
    const int64_t decode_end = graph::now_us();
    // Encode time includes framing and any graph rebuild, not just the compute.
    s->encode_us += decode_start - graph_start;
    s->decode_us += decode_end - decode_start;
    if (dump_active()) s->dump_frames += B;
    pcm += static_cast<size_t>(B) * frame;
    probabilities += B;
    n_frames -= B;
  }
  return TRANSCRIBE_OK;
}

void flush_dumps(Session& s, const Model& model) {
  const int64_t N = s.dump_frames;
  if (N > 0) {
    const SileroHParams& hp = model.hparams;
    const int64_t mag_shape[3] = {N, hp.stage_lengths[0], hp.n_freq};
    dump_host_f32("fe.stft_mag", s.dump_mag.data(), static_cast<int64_t>(s.dump_mag.size()), mag_shape, 3, "encoder");
    char name[32];
    for (int k = 0; k < 4; ++k) {
      std::snprintf(name, sizeof name, "enc.%d.out", k);
      // Index 0 of both arrays describes the input of the first stage, so the output of stage k is
      // found at k + 1.
      const int64_t shape[3] = {N, hp.stage_lengths[k + 1], hp.encoder_channels[k + 1]};
      dump_host_f32(name, s.dump_stage[k].data(), static_cast<int64_t>(s.dump_stage[k].size()), shape, 3, "encoder");
    }
    const int64_t state_shape[2] = {N, hp.lstm_hidden};
    dump_host_f32("dec.lstm_h", s.dump_h.data(), static_cast<int64_t>(s.dump_h.size()), state_shape, 2, "decoder");
    dump_host_f32("dec.lstm_c", s.dump_c.data(), static_cast<int64_t>(s.dump_c.size()), state_shape, 2, "decoder");
    const int64_t prob_shape[1] = {N};
    dump_host_f32("vad.probs", s.dump_probs.data(), static_cast<int64_t>(s.dump_probs.size()), prob_shape, 1,
                  "decoder");
  }
  // Cleared even when nothing was written, so the next stream starts with empty copies.
  s.dump_mag.clear();
  for (auto& acc : s.dump_stage) acc.clear();
  s.dump_h.clear();
  s.dump_c.clear();
  s.dump_probs.clear();
  s.dump_frames = 0;
}

}  // namespace transcribe::silero_vad

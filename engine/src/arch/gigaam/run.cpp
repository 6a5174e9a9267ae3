// The GigaAM runs: one utterance (features, one encoder pass or windows,
// decoding), and a batch (features on worker threads, one padded graph when
// the longest fits one pass, else one run per utterance).
#include "arch/gigaam/gigaam.hpp"

#include "batch.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "threads.hpp"

#include <algorithm>
#include <atomic>

namespace transcribe::gigaam {
namespace {

// Callers pass the result of a dynamic_cast, so a null session is expected here. Null also comes
// back when the model is of another family or has no backend, and run and run_batch turn it into
// TRANSCRIBE_ERR_INVALID_ARGUMENT.
const GigaamModel* usable_model(const GigaamSession* s) {
  if (s == nullptr) return nullptr;
  const auto* m = dynamic_cast<const GigaamModel*>(s->model);
  return m != nullptr && !m->devices.backends.empty() ? m : nullptr;
}

// Two stride-2 convolutions, each giving (n - 1) / 2 + 1 frames from n, combine into one division
// by 4: T = 101 gives 51, then 26, and 100 / 4 + 1 is 26. T = 1 still yields one frame.
int32_t encoder_frames(int32_t T) { return (T - 1) / 4 + 1; }

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  auto* s = dynamic_cast<GigaamSession*>(session);
  const GigaamModel* m = usable_model(s);
  if (m == nullptr || pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  const int64_t mel_start = graph::now_us();
  int32_t T = 0, workers = 0;
  if (auto st = compute_mel(m->mel, pcm, n_samples, s->mel_buf, T, s->n_threads, &workers)) return st;
  s->mel_us = graph::now_us() - mel_start;
  if (s->trace != nullptr) s->trace->mel_workers = workers;
  const int32_t mels = m->mel.num_mels;
  if (dump_active()) {
    const int64_t shape[2] = {mels, T};
    dump_host_f32("frontend.mel.out", s->mel_buf.data(), int64_t{T} * mels, shape, 2, "frontend.mel");
  }
  const int32_t E = encoder_frames(T);
  const std::vector<int32_t> plan = plan_windows(E);
  int32_t frames = 0, width = 0;
  // A plan of at most two entries means one pass, where encode reports both frames and width. The
  // windowed path reports just the width, so frames is set to E below.
  if (plan.size() <= 2) {
    if (s->trace != nullptr) s->trace->windows = 1;
    if (auto st = encode(*s, *m, s->mel_buf.data(), T, true, s->enc_buf, frames, width)) return st;
    if (m->hparams.head == HeadKind::kRnnt && dump_active()) {
      const int64_t shape[2] = {frames, width};
      dump_host_f32("rnnt.encoded", s->enc_buf.data(), int64_t{frames} * width, shape, 2, "decoder.rnnt.encoded");
    }
  } else {
    if (auto st = encode_windowed(*s, *m, s->mel_buf.data(), T, plan, width)) return st;
    frames = E;
  }
  return decode(*s, *m, s->enc_buf.data(), frames, width, -1);
}

transcribe_status run_batch_body(GigaamSession& s, const GigaamModel& m, std::vector<std::vector<float>>& feats,
                                 const std::vector<int32_t>& frames, int32_t num_mels, int32_t t_max,
                                 int64_t mel_us) {
  const int32_t B = static_cast<int32_t>(feats.size());
  // Masks are needed once an item is shorter than t_max: lengths 100 and 100 have no padding,
  // while 100 and 60 leave 40 padded mel frames in the second item that must not affect its
  // output.
  const bool masks = std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f != t_max; });
  if (s.trace != nullptr) {
    s.trace->batched_graph = true;
    s.trace->masks = masks;
  }
  const std::vector<int> lengths(frames.begin(), frames.end());
  pack_rows(s.mel_buf, feats, lengths, num_mels, t_max);
  if (auto st = reset_compute_ctx(s)) return st;
  GigaamEncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, t_max, m.backend_name.c_str(), B,
                                             masks);
  if (g.mel_in == nullptr || g.encoded == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = alloc_encoder_graph(s, m, g.graph)) return st;
  // The tensor's size decides how much is copied, so mel_buf must hold the B * t_max * num_mels
  // floats that the graph was built for.
  ggml_backend_tensor_set(g.mel_in, s.mel_buf.data(), 0, ggml_nbytes(g.mel_in));
  const int32_t width = static_cast<int32_t>(g.encoded->ne[0]), Tp = static_cast<int32_t>(g.encoded->ne[1]);
  if (width < 1 || Tp < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<int> valid(static_cast<size_t>(B), Tp);
  // frames counts mel frames and valid counts encoder frames. With t_max 100, Tp is 25 and an item
  // of 60 mel frames keeps 59 / 4 + 1 = 15 rows. Without masks each item keeps Tp.
  if (masks) {
    for (int32_t i = 0; i < B; ++i)
      valid[static_cast<size_t>(i)] = std::min(Tp, encoder_frames(frames[static_cast<size_t>(i)]));
    set_pad_mask(g.attn_pad_mask, valid, Tp, B);
    set_pad_mask_t(g.conv_pad_mask, valid, Tp, B);
    set_pre_encode_masks(g.mask_s1, B, frames, 1);
    set_pre_encode_masks(g.mask_s2, B, frames, 2);
  }
  std::vector<int32_t> pos(static_cast<size_t>(Tp));
  for (int32_t i = 0; i < Tp; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  const int64_t start = graph::now_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "gigaam run_batch: graph_compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  s.encode_us = graph::now_us() - start;
  s.last_output = g.expanded_from;
  s.enc_buf.resize(static_cast<size_t>(B) * static_cast<size_t>(Tp) * static_cast<size_t>(width));
  ggml_backend_tensor_get(g.encoded, s.enc_buf.data(), 0, s.enc_buf.size() * sizeof(float));
  // The stride counts padded rows, so item i starts at i * Tp * width, although decode is given
  // just its valid rows.
  const int64_t stride = int64_t{Tp} * width;
  return s.decode_batch_outputs(B, s.enc_buf.data(), stride, s.encode_us, mel_us, [&](int i, const float* rows) {
    return decode(s, m, rows, valid[static_cast<size_t>(i)], width, i);
  });
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t count, const transcribe_run_params* params) {
  auto* s = dynamic_cast<GigaamSession*>(session);
  const GigaamModel* m = usable_model(s);
  if (m == nullptr || pcm == nullptr || n_samples == nullptr || count <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  const int32_t t = s->n_threads >= 1 ? s->n_threads : resolve_n_threads(8);
  // Threads are split between items first and within an item second: t = 8 and count = 3 give W =
  // 3 with 8 / 3 = 2 threads each, while count = 20 gives W = 8 with one each.
  const int32_t W = std::max(1, std::min(t, count));
  const int32_t per_item = std::max(1, t / W);
  if (s->trace != nullptr) {
    s->trace->batch_workers = W;
    s->trace->mel_threads.assign(static_cast<size_t>(count), 0);
    s->trace->batched_graph = false;
  }
  std::vector<std::vector<float>> feats(static_cast<size_t>(count));
  std::vector<int32_t> frames(static_cast<size_t>(count), 0);
  const int64_t mel_start = graph::now_us();
  // Each call writes just the slots of its own index, so the workers need no lock. One failing
  // item makes the batched graph impossible and sends the batch to the loop below, where each item
  // gets its own status.
  const bool all = parallel_for(count, W, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (pcm[k] == nullptr || n_samples[k] <= 0) return false;
    int32_t T = 0, used = 0;
    if (compute_mel(m->mel, pcm[k], n_samples[k], feats[k], T, per_item, &used) != TRANSCRIBE_OK || T <= 0)
      return false;
    if (s->trace != nullptr) s->trace->mel_threads[k] = per_item;
    frames[k] = T;
    return true;
  });
  const int64_t mel_us = graph::now_us() - mel_start;
  if (all) {
    const int32_t t_max = *std::max_element(frames.begin(), frames.end());
    if (plan_windows(encoder_frames(t_max)).size() <= 2)
      return run_batch_body(*s, *m, feats, frames, m->mel.num_mels, t_max, mel_us);
  }
  // run computes the features again from the samples, so these are released before the loop.
  feats.clear();
  for (int32_t i = 0; i < count; ++i) {
    if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    UtteranceResult r;
    const size_t k = static_cast<size_t>(i);
    if (pcm[k] == nullptr || n_samples[k] <= 0) {
      r.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    } else {
      // Removes the previous item's result, which could otherwise be copied into this item if run
      // fails early.
      s->clear_result();
      const transcribe_status st = run(s, pcm[k], n_samples[k], params);
      session_copy_result(*s, r, st);
    }
    // A failed item keeps its status in its own result and the batch still returns TRANSCRIBE_OK;
    // an abort is what ends the loop early.
    s->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam

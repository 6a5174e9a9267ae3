// Buffered streaming: one window of left context, centre and right context
// through the offline encoder with a chunked attention mask; only the
// centre's frames are decoded. Samples no later window can reach are
// dropped after each window, so a long stream holds about one window.
#include "arch/parakeet/parakeet.hpp"

#include "batch.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "status_texts.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace transcribe::parakeet {

namespace {

// Ties the dump prefix to a scope, so the many early returns of buffered_step each pop what was
// pushed. Copying is deleted because a second destructor would pop a prefix it never pushed. Index
// 3 gives "stream.chunk.3.", and the largest index still fits the buffer.
struct PrefixScope {
  explicit PrefixScope(uint32_t index) {
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "stream.chunk.%u.", index);
    dump_push_prefix(prefix);
  }
  ~PrefixScope() { dump_pop_prefix(); }
  PrefixScope(const PrefixScope&) = delete;
  PrefixScope& operator=(const PrefixScope&) = delete;
};

transcribe_status fail(transcribe_status st, const char* format, auto... args) {
  return log_error_status(st, format, args...);
}

// A null tensor is an input this graph does not have and is skipped. The copy stops at the shorter
// of the two sizes, so a short vector leaves the tensor's tail unwritten.
void set_f32(ggml_tensor* t, const std::vector<float>& v) {
  if (t == nullptr) return;
  const size_t n = std::min(v.size(), static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_set(t, v.data(), 0, n * sizeof(float));
}

}  // namespace

// Builds a Q by Q additive mask: 0 lets row i attend to column j, minus infinity blocks it. Frame
// i belongs to chunk i / C and sees L frames before that chunk and R after it, clipped to the V
// valid frames. With Q = 12, V = 10, L = 4, C = 4, R = 2, row 0 opens columns 0 to 5, row 5 opens
// 0 to 9 and row 9 opens 4 to 9. Rows 10 and 11 stay blocked, as does the whole mask when C < 1.
void fill_buffered_mask(std::vector<float>& out, int32_t Q, int32_t V, int32_t L, int32_t C, int32_t R) {
  out.assign(static_cast<size_t>(Q) * static_cast<size_t>(Q), -std::numeric_limits<float>::infinity());
  if (C < 1) return;
  const int32_t valid = std::min(V, Q);
  for (int32_t i = 0; i < valid; ++i) {
    const int64_t c = i / C;
    const int64_t lo = std::max<int64_t>(0, c * C - L);
    int64_t hi = (c + 1) * C + R - 1;
    if (hi >= Q - 1) hi = Q - 1;
    for (int64_t j = lo; j <= hi && j < valid; ++j) out[static_cast<size_t>(i) * Q + static_cast<size_t>(j)] = 0.0f;
  }
}

// Here n is the count of samples new since the last window, and E extends the centre past them.
// The window slides by turning the old centre into left context and the old right context plus n
// into the new centre and right.
transcribe_status buffered_step(ParakeetSession& s, const ParakeetModel& m, int64_t n, bool final, int64_t E) {
  ParakeetStream& st = s.stream;
  const ParakeetHParams& hp = m.hparams;
  // 1.
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  // 2.
  if (!m.frontend) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "parakeet buffered: model has no MelFrontend");
  const int64_t spf = int64_t{hp.hop_length} * hp.subsampling_factor;
  if (spf <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 3.
  const int64_t A = st.window_left, B = st.window_centre, Dr = st.window_right;
  // The final window has no right context, so what was held back for it joins the centre and gets
  // decoded too.
  const int64_t B1 = final ? Dr + n : st.centre_samples;
  const int64_t D1 = final ? 0 : Dr + n - st.centre_samples;
  const int64_t span = int64_t{st.left_samples} + st.centre_samples + st.right_samples;
  // The left side takes the old left and centre, less whatever would push the window beyond span.
  // With sizes 160000, 32000, 32000 and n = 32000 the sum is 256000 against a span of 224000, so
  // 32000 samples fall off and the left stays at 160000.
  const int64_t A1 = (A + B) - std::max<int64_t>(0, (A + B) + B1 + D1 - span);
  st.window_left = A1;
  st.window_centre = B1 + E;
  st.window_right = D1;
  const int64_t total = A1 + B1 + E + D1;
  // Whole encoder frames only: with 1280 samples per frame, 224000 samples give 175.
  const int64_t T = total / spf;
  const int64_t start = st.window_end + n + E - total;
  // 4. Positions are stream-wide; the held audio begins at pcm_base.
  std::vector<float> audio(static_cast<size_t>(std::max<int64_t>(total, 0)), 0.0f);
  const int64_t end = st.pcm_base + static_cast<int64_t>(st.pending_pcm.size());
  for (int64_t k = 0; k < total; ++k) {
    const int64_t pos = start + k;
    if (pos >= st.pcm_base && pos < end) audio[static_cast<size_t>(k)] = st.pending_pcm[static_cast<size_t>(pos - st.pcm_base)];
  }
  // 5.
  const PrefixScope prefix(st.window_index);
  if (dump_active()) {
    const int64_t shape[1] = {total};
    dump_host_f32("audio_in", audio.data(), total, shape, 1, "buffered_streaming.audio_in");
  }
  // 6.
  const auto t_mel = graph::now_us();
  int n_mels = 0, n_frames = 0;
  if (const transcribe_status ms = m.frontend->compute(audio.data(), audio.size(), s.features, &n_mels, &n_frames, 0))
    return fail(ms, "parakeet buffered: MelFrontend::compute failed (%s)", transcribe_status_str(ms));
  s.mel_us += graph::now_us() - t_mel;
  // 7.
  st.graph_cache.invalidate();
  s.last_enc_out = nullptr;
  if (new_compute_ctx(s, encoder_budget(m.hparams, 4)) != TRANSCRIBE_OK)
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet buffered: ggml_init for compute_ctx failed");
  // 8.
  BufferedWindow window;
  window.left = st.left_frames;
  window.chunk = st.centre_frames;
  window.right = st.right_frames;
  window.valid_frames = static_cast<int32_t>(T);
  EncoderGraphOptions opt;
  opt.attn_kv_type = attn_kv_type_of(s.kv_type);
  opt.backend_name = m.backend_name.c_str();
  opt.window = &window;
  opt.batch = 1;
  const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, opt);
  if (!g.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  // 9.
  if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_BACKEND;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, "parakeet", 4, g.output->ne[1])) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // 10.
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
  if (g.pos_emb_in != nullptr) {
    // Rows from +c down to -c around the centre row.
    const int64_t P = g.pos_emb_in->ne[1];
    // P is odd with the zero offset in the middle: P = 349 gives c = 174, so row 0 is +174 and row
    // 348 is -174.
    fill_relative_positions(s.pos_emb, s.inv_freq, hp.d_model, P, (P - 1) / 2);
    set_f32(g.pos_emb_in, s.pos_emb);
  }
  if (g.conv_pad_mask_in != nullptr) {
    const int64_t M = ggml_nelements(g.conv_pad_mask_in);
    std::vector<float> pad(static_cast<size_t>(M), 0.0f);
    // Ones mark frames with audio, zeros the rest: with M = 176 and T = 175 the last entry alone
    // stays 0.
    std::fill_n(pad.begin(), std::min<int64_t>(M, T), 1.0f);
    set_f32(g.conv_pad_mask_in, pad);
    if (dump_active()) dump_host_f32("enc.conv.pad_mask", pad.data(), M, &M, 1, "encoder.conv.pad_mask");
  }
  if (g.chunked_mask_in != nullptr) {
    const int32_t Q = static_cast<int32_t>(g.chunked_mask_in->ne[0]);
    std::vector<float> mask;
    fill_buffered_mask(mask, Q, static_cast<int32_t>(std::min<int64_t>(T, Q)), st.left_frames, st.centre_frames,
                       st.right_frames);
    set_f32(g.chunked_mask_in, mask);
  }
  if (g.prompt_one_hot_in != nullptr)  // windows carry no language prompt
    set_f32(g.prompt_one_hot_in, std::vector<float>(static_cast<size_t>(ggml_nelements(g.prompt_one_hot_in)), 0.0f));
  // 11.
  sched_set_n_threads(s.sched, s.n_threads);
  const auto t_enc = graph::now_us();
  const ggml_status cst = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cst != GGML_STATUS_SUCCESS)
    return fail(TRANSCRIBE_ERR_BACKEND, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cst));
  s.encode_us += graph::now_us() - t_enc;
  s.last_enc_out = g.output;
  dump_encoder_taps(g);
  // 12.
  const int32_t d = static_cast<int32_t>(g.output->ne[0]);
  const int32_t t_out = static_cast<int32_t>(g.output->ne[1]);
  if (t_out <= 0) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet buffered: encoder produced %d frames", t_out);
  s.enc_host.resize(static_cast<size_t>(d) * static_cast<size_t>(t_out));
  ggml_backend_tensor_get(g.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (dump_active()) {
    const int64_t shape[2] = {t_out, d};
    dump_host_f32("enc.final", s.enc_host.data(), int64_t{t_out} * d, shape, 2, "encoder.final");
  }
  // 13.
  const int32_t skip = static_cast<int32_t>(st.window_left / spf);
  const int32_t keep = static_cast<int32_t>(st.window_centre / spf);
  int32_t count = 0;
  const int64_t first_frame = st.decoder.frame_offset;
  if (t_out > skip) {
    const int32_t avail = t_out - skip;
    count = final ? avail : std::min(avail, keep);
  }
  if (count > 0) {
    const float* kept = s.enc_host.data() + static_cast<size_t>(skip) * static_cast<size_t>(d);
    if (dump_active()) {
      const int64_t shape[2] = {count, d};
      dump_host_f32("enc_out", kept, int64_t{count} * d, shape, 2, "buffered_streaming.enc_out");
    }
    const auto t_dec = graph::now_us();
    // The predictor state and last token carry over from the previous window, so the text
    // continues across the boundary. frame_offset turns local frames into stream-wide ones and
    // advances only once decoding has succeeded.
    if (const transcribe_status ds =
            decode_rnnt_stream(m.decoder, kept, count, d, st.decoder.lstm, st.decoder.last_token,
                               static_cast<int32_t>(st.decoder.frame_offset), s.n_threads, s.emitted))
      return ds;
    s.decode_us += graph::now_us() - t_dec;
    st.decoder.frame_offset += count;
  }
  if (st.on_window) {
    BufferedWindowTrace trace;
    trace.start = start;
    trace.total = total;
    // Borrowed from a local vector, so the pointer is good only while the callback runs.
    trace.audio = audio.data();
    trace.t_out = t_out;
    trace.skip = skip;
    trace.count = count;
    trace.frame_offset = first_frame;
    st.on_window(trace);
  }
  // 14.
  st.window_end += n;
  ++st.window_index;
  st.steady = true;
  // Later windows begin at or after this one: what lies before it goes.
  const int64_t drop_to = std::clamp<int64_t>(start, st.pcm_base, end);
  if (drop_to > st.pcm_base) {
    st.pending_pcm.erase(st.pending_pcm.begin(), st.pending_pcm.begin() + (drop_to - st.pcm_base));
    st.pcm_base = drop_to;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet

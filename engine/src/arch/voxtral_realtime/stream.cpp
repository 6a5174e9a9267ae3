// Streams: audio arrives in blocks; every step recomputes log-mel features
// over a short trailing window, runs the convolution stem over the new
// whole chunks of frames (with its two caches), the causal encoder and
// projector chunk by chunk against an encoder KV cache, and lets the
// delay-conditioned decoder emit one token per new audio position over a
// ring-buffered decoder cache. Tokens are never revised.
#include "arch/voxtral_realtime/voxtral_realtime.hpp"

#include "argmax.hpp"
#include "c_interface.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::voxtral_realtime {
namespace {

// The session and model after their downcasts. A non-null m implies a non-null s, so callers test
// m alone.
struct Hooked {
  Session* s = nullptr;
  const Model* m = nullptr;
};

// Turns a wrong session type, a wrong model type and a model without backends into the same null
// m, which the entry points report as an invalid argument.
Hooked hooked(transcribe_session* session) {
  Hooked h;
  h.s = dynamic_cast<Session*>(session);
  h.m = h.s != nullptr ? dynamic_cast<const Model*>(h.s->model) : nullptr;
  if (h.m != nullptr && h.m->devices.backends.empty()) h.m = nullptr;
  return h;
}

// Accepts -1 for the default, 1 to 15, and kMaxDelay; 0 and the values between 15 and kMaxDelay
// are refused.
bool delay_served(int32_t d) { return d == -1 || (d >= 1 && d <= 15) || d == kMaxDelay; }

// The extension's delay and step (-1 each when absent or asking for the
// defaults).
transcribe_status read_ext(const transcribe_stream_params* stream, int32_t& delay, int32_t& step) {
  // Set before the checks, so the outputs hold the defaults on early returns too.
  delay = step = -1;
  const void* ext = stream != nullptr ? stream->ext : nullptr;
  if (auto e = ext_struct_check(ext, kTagVrst, sizeof(transcribe_voxtral_realtime_stream_ext))) return e;
  if (ext == nullptr) return TRANSCRIBE_OK;
  // The bytes are copied into a local struct after the size check, which avoids relying on the
  // alignment of the caller's pointer.
  transcribe_voxtral_realtime_stream_ext x;
  std::memcpy(&x, ext, sizeof x);
  // A step of 0 is accepted and makes stream_feed process on each call.
  if (!delay_served(x.delay_tokens) || x.step_ms < -1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  delay = x.delay_tokens;
  step = x.step_ms;
  return TRANSCRIBE_OK;
}

// Clamped to at least 1 because callers divide by it.
int64_t rate(const Model& m) { return std::max<int64_t>(m.hparams.sample_rate, 1); }
// Samples received since the stream began: those already dropped from the front plus those still
// held. Trimming the buffer in stream_step moves samples from one term to the other and leaves the
// sum unchanged.
int64_t received(const Session& s) { return s.pcm_base + static_cast<int64_t>(s.stream_pcm.size()); }

transcribe_status aborted(Session& s) { return s.check_abort() ? TRANSCRIBE_ERR_ABORTED : TRANSCRIBE_OK; }

// Allocates, uploads and computes a graph the caller has just built. The upload is a callback
// because the input tensors have no memory until the scheduler has allocated them. compute_us, if
// given, is written even when the compute fails.
template <class Upload>
transcribe_status run_stream_graph(Session& s, const Model& m, ggml_cgraph* graph, Upload upload,
                                   int64_t* compute_us) {
  if (ensure_sched(s, m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, graph, kFamily, 600, -1)) {
    transcribe_log(kLogError, "voxtral_realtime: stream graph allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  upload();
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t start = graph::now_us();
  const ggml_status st = ggml_backend_sched_graph_compute(s.sched, graph);
  if (compute_us != nullptr) *compute_us = graph::now_us() - start;
  if (st != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "voxtral_realtime: stream graph compute failed (%d)", static_cast<int>(st));
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

// Resets the counters and buffers that describe stream progress. KV and convolution caches, timers
// and the session's text are left alone; stream_begin and stream_reset deal with the caches they
// need.
void clear_stream(Session& s) {
  s.stream_pcm.clear();
  s.step_mark = 0;
  // enc_kv_base is the absolute frame held in cache slot 0, so enc_kv_base + enc_kv_fill equals
  // enc_frames; compaction and chunk encoding both preserve this.
  s.enc_kv_base = s.enc_frames = s.enc_kv_fill = s.mel_done = 0;
  s.pcm_base = 0;
  // embeds_base is the audio position of the first row in stream_embeds, which therefore holds
  // n_audio_tokens - embeds_base rows.
  s.embeds_base = s.n_audio_tokens = 0;
  s.prefilled = false;
  s.dec_pos = s.last_token = 0;
  s.eos_seen = false;
  s.stream_embeds.clear();
  s.stream_tokens.clear();
  // -1 means the final length is not known yet; stream_step sets it on the final step.
  s.final_tokens = -1;
  s.dump_logits_raw.clear();
  s.dump_logits_gen8.clear();
}

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// Logs the stage shares and what the stream still holds. The encoder overhead is its total time
// minus compute time, so it takes in graph building, allocation, transfers and compaction.
void timing_report(const Session& s, const Model& m) {
  const double mel = ms(s.t_mel_us), conv = ms(s.t_conv_us), enc = ms(s.t_enc_us), dec = ms(s.t_dec_us);
  const double compute = ms(s.t_enc_compute_us);
  const double sum = mel + conv + enc + dec;
  // Avoids dividing by zero when no stage recorded time.
  auto share = [&](double v) { return sum > 0.0 ? v * 100.0 / sum : 0.0; };
  transcribe_log(kLogDebug,
                 "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
                 "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
                 mel, share(mel), conv, share(conv), enc, share(enc), compute, enc - compute, dec, share(dec), sum);
  const size_t rows = s.stream_embeds.size() / static_cast<size_t>(std::max(m.hparams.hidden_size, 1));
  transcribe_log(kLogDebug, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
                 s.stream_pcm.size(), static_cast<double>(s.stream_pcm.size()) / static_cast<double>(rate(m)), rows,
                 s.n_audio_tokens);
}

// The stem over n_mel new frames starting at offset W of the window's
// mel, then the encoder chunks over its output.
transcribe_status encode_chunk(Session& s, const Model& m, int W, int T, int n_mel, bool dump) {
  const HParams& hp = m.hparams;
  const int M = hp.enc_num_mel_bins;
  const int D = hp.enc_d_model;
  const size_t H = static_cast<size_t>(hp.hidden_size);
  if (auto st = aborted(s)) return st;
  const int64_t conv_start = graph::now_us();
  // Encoder frame count on entry. enc_frames moves during the loop below, and the difference
  // locates the next chunk inside this call's stem output.
  const int e0 = s.enc_frames;
  if (auto st = fresh_compute_ctx(s, conv_chunk_budget())) return st;
  ConvChunkGraph cg = build_conv_chunk_graph(s.compute_ctx, m.weights, hp, n_mel);
  if (cg.graph == nullptr || cg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<float> chunk(static_cast<size_t>(n_mel) * M);
  // Cuts the new frames out of the window's features and switches from bins as rows to frames as
  // rows. With T at 60 and W at 20, bin 2 of new frame 3 is read from 2 * 60 + 20 + 3 = 143.
  for (int t = 0; t < n_mel; ++t)
    for (int b = 0; b < M; ++b)
      chunk[static_cast<size_t>(t) * M + b] = s.mel[static_cast<size_t>(b) * T + W + t];
  if (auto st = run_stream_graph(s, m, cg.graph, [&] {
        ggml_backend_tensor_set(cg.mel_in, chunk.data(), 0, chunk.size() * sizeof(float));
        ggml_backend_tensor_set(cg.conv0_cache, s.conv0_cache.data(), 0, ggml_nbytes(cg.conv0_cache));
        ggml_backend_tensor_set(cg.conv1_cache, s.conv1_cache.data(), 0, ggml_nbytes(cg.conv1_cache));
      }, nullptr))
    return st;
  // The stem output goes to host memory now, because the encoder chunks reset the scheduler this
  // graph was allocated in.
  const std::vector<float> stem = [&] {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(cg.out)));
    ggml_backend_tensor_get(cg.out, v.data(), 0, ggml_nbytes(cg.out));
    return v;
  }();
  // Saves the last two mel frames as left context for the next call, so the convolution joins up
  // across calls. n_mel is a multiple of twice the downsample factor, so two frames exist.
  std::copy(chunk.end() - 2 * M, chunk.end(), s.conv0_cache.begin());
  // Must also be read before the scheduler is reset; it is the second convolution's context for
  // the next call.
  ggml_backend_tensor_get(cg.conv1_next, s.conv1_cache.data(), 0, ggml_nbytes(cg.conv1_next));
  s.mel_done += n_mel;
  s.t_conv_us += graph::now_us() - conv_start;

  const int64_t enc_start = graph::now_us();
  const int total = cg.n_out;
  const int max_chunk = enc_chunk_frames(hp);
  const int window = hp.enc_sliding_window;
  for (int done = 0; done < total;) {
    if (auto st = aborted(s)) return st;
    const int n_new = std::min(max_chunk, total - done);
    // Makes room when the chunk would overrun the cache. With 12 slots, a window of 8 and a chunk
    // of 4, a full cache keeps its newest 8 frames, the base rises by 4 and the chunk goes into
    // slots 8 to 11. The base moves before fill is overwritten, as it needs the old fill.
    if (s.enc_kv_fill + n_new > s.enc_kv.n_ctx) {
      const int keep = std::min(window, s.enc_kv_fill);
      enc_kv_compact(s, m, keep, s.enc_kv_fill);
      s.enc_kv_base += s.enc_kv_fill - keep;
      s.enc_kv_fill = keep;
    }
    const int write_slot = s.enc_kv_fill;
    // The first new frame sees itself and window - 1 earlier ones. With write_slot 10, a window of
    // 8 and 4 new frames, reading starts at slot 3 and covers 14 - 3 = 11 slots.
    const int read_start = std::max(write_slot - window + 1, 0);
    const int read_len = write_slot + n_new - read_start;
    if (auto st = fresh_compute_ctx(s, encoder_budget(static_cast<int64_t>(m.weights.enc_layers.size())))) return st;
    EncoderChunkGraph eg = build_encoder_chunk_graph(s.compute_ctx, m.weights, hp, s.enc_kv, n_new, write_slot,
                                                     read_start, read_len, s.flash_encoder);
    if (eg.graph == nullptr || eg.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<int32_t> positions(static_cast<size_t>(n_new));
    // Positions are absolute frame numbers, so they keep rising when compaction moves the slots.
    for (int i = 0; i < n_new; ++i) positions[static_cast<size_t>(i)] = s.enc_frames + i;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_new) * read_len, ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (int q = 0; q < n_new; ++q)
      for (int r = 0; r < read_len; ++r) {
        // Slots are turned into absolute frames before comparing. A query sees itself and the
        // window - 1 frames before it: with a window of 8, frame 13 sees 6 to 13, though the range
        // read starts earlier to serve the chunk's first query.
        const int64_t key = int64_t{s.enc_kv_base} + read_start + r;
        const int64_t query = int64_t{s.enc_frames} + q;
        if (key <= query && query - key < window) mask[static_cast<size_t>(q) * read_len + r] = open;
      }
    const float* in = stem.data() + static_cast<size_t>(s.enc_frames - e0) * static_cast<size_t>(D);
    int64_t compute_us = 0;
    if (auto st = run_stream_graph(s, m, eg.graph, [&] {
          ggml_backend_tensor_set(eg.embed_in, in, 0, ggml_nbytes(eg.embed_in));
          ggml_backend_tensor_set(eg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
          ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        }, &compute_us))
      return st;
    s.t_enc_compute_us += compute_us;
    // Once decoding has ended new rows are not needed (the final dump
    // still wants them all).
    const bool ended = s.eos_seen || s.dec_pos >= hp.dec_max_position;
    if (!ended || dump) {
      // Rows are appended at their position relative to embeds_base, which keeps the buffer
      // aligned after decoded rows have been removed from its front.
      const size_t at = static_cast<size_t>(s.n_audio_tokens - s.embeds_base) * H;
      s.stream_embeds.resize(at + static_cast<size_t>(eg.n_audio) * H);
      ggml_backend_tensor_get(eg.proj_out, s.stream_embeds.data() + at, 0, ggml_nbytes(eg.proj_out));
    }
    // The counters move after the chunk has been computed and its rows read, since the offsets
    // above depend on the old values.
    s.enc_kv_fill += n_new;
    s.enc_frames += n_new;
    s.n_audio_tokens += eg.n_audio;
    // Audio positions keep counting after decoding has ended, so the base jumps with them and the
    // empty buffer still matches the counters.
    if (ended && !dump) {
      s.stream_embeds.clear();
      s.embeds_base = s.n_audio_tokens;
    }
    done += n_new;
  }
  s.t_enc_us += graph::now_us() - enc_start;
  return TRANSCRIBE_OK;
}

// Starts the decoder on the first P audio rows and takes its first token. stream_step calls it
// once n_audio_tokens reaches P; until then nothing is trimmed from stream_embeds, so row 0 is
// audio position 0.
transcribe_status prefill(Session& s, const Model& m, bool dump) {
  const HParams& hp = m.hparams;
  const int P = 1 + m.n_left_pad_tokens + s.stream_delay;
  if (auto st = aborted(s)) return st;
  // The decoder cache can outlive a stream, so old rows are wiped before the prompt is written.
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_filled = 0;
  std::vector<int32_t> prompt(static_cast<size_t>(P), m.streaming_pad_id);
  prompt[0] = m.bos_id;
  if (auto st = fresh_compute_ctx(s, prefill_budget(static_cast<int64_t>(m.weights.dec_layers.size())))) return st;
  PrefillGraph g = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scales, P, s.flash_decoder, false);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<int32_t> positions(static_cast<size_t>(P));
  for (int i = 0; i < P; ++i) positions[static_cast<size_t>(i)] = i;
  const std::vector<ggml_fp16_t> mask = sliding_mask(P, P);
  if (auto st = run_stream_graph(s, m, g.graph, [&] {
        ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_in, s.stream_embeds.data(), 0, ggml_nbytes(g.audio_in));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      }, nullptr))
    return st;
  s.kv.n_past = s.kv.n_filled = P;
  // Full logits are fetched and the argmax taken on the host, which also gives the dump its copy.
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  if (dump) s.dump_logits_raw = logits;
  const int32_t first = argmax_f32(logits.data(), hp.vocab_size);
  s.stream_tokens.push_back(first);
  s.last_token = first;
  // Positions 0 to P - 1 are now used up, so the first decode step reads audio row P and writes
  // cache position P.
  s.dec_pos = P;
  s.prefilled = true;
  // An end token first ends the stream's decoding, as it ends the offline
  // run's.
  if (first == m.eos_id) s.eos_seen = true;
  return TRANSCRIBE_OK;
}

// Emits one token per audio position from dec_pos up to the stop point, keeping last_token and
// dec_pos in the session so the next call resumes there. The step graph is built once per call and
// its inputs are rewritten for each token.
transcribe_status decode_steps(Session& s, const Model& m, bool final, bool dump) {
  const HParams& hp = m.hparams;
  const int P = 1 + m.n_left_pad_tokens + s.stream_delay;
  const int n = s.kv.n_ctx;
  const int cap = hp.dec_max_position;
  // On the final step the count derived from the real frame total also bounds decoding: with 50
  // rows encoded and final_tokens at 47, it stops at 47.
  const int limit = final && s.final_tokens >= 0 ? std::min(s.final_tokens, s.n_audio_tokens) : s.n_audio_tokens;
  const int stop = std::min(cap, limit);
  // Skips building and allocating a graph when there is no position to decode.
  if (s.dec_pos < stop && !s.eos_seen) {
    if (auto st = fresh_compute_ctx(s, step_budget(static_cast<int64_t>(m.weights.dec_layers.size())))) return st;
    StepGraph g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scales, n, s.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (ensure_sched(s, m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_graph_logged(s.sched, g.graph, kFamily, 620, n)) {
      transcribe_log(kLogError, "voxtral_realtime: stream step graph allocation failed — out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    sched_set_n_threads(s.sched, s.n_threads);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
    const size_t H = static_cast<size_t>(hp.hidden_size);
    while (s.dec_pos < stop) {
      if (auto st = aborted(s)) return st;
      // The mask is rebuilt for each token because the open slots wrap round. With 8 slots, a
      // window of 4 and dec_pos 9, positions 6 to 9 open slots 6, 7, 0 and 1. The ring must hold
      // at least one full window, which stream_begin ensures, or two visible positions would share
      // a slot.
      std::fill(mask.begin(), mask.end(), closed);
      for (int j = std::max(s.dec_pos - hp.dec_sliding_window + 1, 0); j <= s.dec_pos; ++j)
        mask[static_cast<size_t>(j % n)] = open;
      // The model gets the absolute position while the cache row wraps; at position 9 in an 8-slot
      // ring the write goes to row 1, replacing position 1.
      const int32_t position = s.dec_pos;
      const int64_t row = s.dec_pos % n;
      ggml_backend_tensor_set(g.input_id, &s.last_token, 0, sizeof(int32_t));
      // stream_embeds has lost its decoded front rows, so the audio row is found relative to
      // embeds_base.
      ggml_backend_tensor_set(g.audio_in, s.stream_embeds.data() + static_cast<size_t>(s.dec_pos - s.embeds_base) * H,
                              0, ggml_nbytes(g.audio_in));
      ggml_backend_tensor_set(g.position, &position, 0, sizeof position);
      ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
      // The prefill gives token 0 and the step at P gives token 1, so the step at P + 7 gives
      // token 8, matching the dump's gen8 name.
      if (dump && s.dec_pos == P + 7) {
        s.dump_logits_gen8.resize(static_cast<size_t>(hp.vocab_size));
        ggml_backend_tensor_get(g.logits, s.dump_logits_gen8.data(), 0, ggml_nbytes(g.logits));
      }
      int32_t t = 0;
      ggml_backend_tensor_get(g.argmax, &t, 0, sizeof t);
      const int old = s.dec_pos;
      s.last_token = t;
      // Advanced before the end-token test, so the audio row that produced the end token counts as
      // used and can be trimmed.
      ++s.dec_pos;
      s.kv.n_filled = std::min(n, old + 2);
      // The next ring slot to write: after position 9 with 8 slots it is 2.
      s.kv.n_past = (old + 1) % n;
      if (t == m.eos_id) {
        s.eos_seen = true;
        break;
      }
      s.stream_tokens.push_back(t);
    }
  }
  // Reports once per stream that the position cap, not the audio or an end token, stopped
  // decoding.
  if (cap < limit && !s.eos_seen && s.dec_pos >= stop && !s.truncation_warned) {
    s.truncation_warned = true;
    transcribe_log(kLogWarn,
                   "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript "
                   "may be incomplete.",
                   cap);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Largest multiple of the downsample factor within kMaxEncChunk, and at least one group, so a full
// chunk projects to whole audio rows. A limit of 10 with a factor of 4 gives 8; a factor above the
// limit gives the factor itself.
int enc_chunk_frames(const HParams& hp) {
  const int ds = std::max(hp.downsample_factor, 1);
  return std::max(kMaxEncChunk / ds, 1) * ds;
}

// Room for a full attention window plus one full chunk, so after encode_chunk compacts to the
// window, the next chunk fits.
int enc_cache_slots(const HParams& hp) {
  return static_cast<int>(std::max<int64_t>(kEncCacheSlots, int64_t{hp.enc_sliding_window} + enc_chunk_frames(hp)));
}

// Accepts the stream extension tag for kind 1 and nothing else, whatever the model.
bool supports_ext(const transcribe_model* model, int32_t kind, uint32_t tag) {
  (void)model;
  return kind == 1 && tag == kTagVrst;
}

// Runs the same session and extension checks as stream_begin, without changing the session.
transcribe_status stream_check(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream) {
  (void)params;
  if (hooked(session).m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int32_t delay = -1;
  int32_t step = -1;
  return read_ext(stream, delay, step);
}

// Sets the session up for a new stream. Parameters are checked before clear_stream, so a refused
// call leaves the earlier stream's state in place; later failures happen after it has been
// cleared.
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream) {
  (void)params;
  const Hooked h = hooked(session);
  if (h.m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Session& s = *h.s;
  const Model& m = *h.m;
  const HParams& hp = m.hparams;
  int32_t delay = -1;
  int32_t step = -1;
  if (auto e = read_ext(stream, delay, step)) return e;
  clear_stream(s);
  // The delay fixes the prompt length and the decoder's conditioning, so it stays the same for the
  // whole stream.
  s.stream_delay = delay >= 0 ? delay : hp.default_num_delay_tokens;
  s.step_ms = step >= 0 ? step : kDefaultStepMs;
  s.t_mel_us = s.t_conv_us = s.t_enc_us = s.t_enc_compute_us = s.t_dec_us = 0;
  s.truncation_warned = false;
  // The first convolution needs two earlier mel frames and the second one earlier vector; at the
  // start of a stream zeros take their place.
  s.conv0_cache.assign(static_cast<size_t>(2) * hp.enc_num_mel_bins, 0.0f);
  s.conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
  // The encoder cache is rebuilt for each stream, in 32-bit floats because enc_kv_compact computes
  // its byte offsets from sizeof(float).
  kv_cache_free(s.enc_kv);
  if (!kv_cache_init(s.enc_kv, m.devices.primary, enc_cache_slots(hp), hp.enc_head_dim, hp.enc_n_heads,
                     hp.enc_n_layers, GGML_TYPE_F32)) {
    transcribe_log(kLogError, "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_clear(s.enc_kv.buffer, 0);
  // The decoder cache is kept between streams if it can hold the sliding window, which the ring in
  // decode_steps requires.
  if (s.kv.k == nullptr || s.kv.n_ctx < hp.dec_sliding_window) {
    kv_cache_free(s.kv);
    const int n = std::max(hp.dec_sliding_window, kInitialKv);
    if (!kv_cache_init(s.kv, m.devices.primary, n, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                       kv_element_type(s))) {
      transcribe_log(kLogError, "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_past = s.kv.n_filled = 0;
  // Recomputed for each stream, since the scales depend on the chosen delay.
  if (auto st = ada_scale(s, m, s.stream_delay)) return st;
  dump_init();
  return TRANSCRIBE_OK;
}

// Buffers the samples and runs a step once enough have gathered since the last one. A null or
// empty block adds nothing but still fills the update.
transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n_samples,
                              transcribe_stream_update* update) {
  const Hooked h = hooked(session);
  if (h.m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Session& s = *h.s;
  const Model& m = *h.m;
  if (auto st = aborted(s)) return st;
  if (pcm != nullptr && n_samples > 0) s.stream_pcm.insert(s.stream_pcm.end(), pcm, pcm + n_samples);
  // Threshold in samples: 16000 Hz and 480 ms give 7680.
  const int64_t step = rate(m) * s.step_ms / 1000;
  bool changed = false;
  if (static_cast<int64_t>(s.stream_pcm.size()) - s.step_mark >= step) {
    if (auto st = stream_step(s, m, false, changed)) return st;
    // stream_step may drop samples from the front, so the mark is taken from the buffer size
    // afterwards; taking it earlier would delay the next step.
    s.step_mark = static_cast<int64_t>(s.stream_pcm.size());
  }
  if (update != nullptr) {
    update->changed = changed ? 1 : 0;
    update->revision = s.revision;
    update->audio_ms = received(s) * 1000 / rate(m);
    update->decoded_ms = 0;
    update->pending_ms = 0;
  }
  return TRANSCRIBE_OK;
}

// Runs the last step whatever the threshold says, with the closing silence added, so audio left
// over from stream_feed is processed. The update reports a change even if the text stayed the
// same.
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  const Hooked h = hooked(session);
  if (h.m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Session& s = *h.s;
  const Model& m = *h.m;
  if (auto st = aborted(s)) return st;
  bool changed = false;
  if (auto st = stream_step(s, m, true, changed)) return st;
  if (update != nullptr) {
    update->changed = 1;
    update->revision = s.revision;
    update->audio_ms = received(s) * 1000 / rate(m);
    update->decoded_ms = update->audio_ms;
    update->pending_ms = 0;
  }
  return TRANSCRIBE_OK;
}

// Drops stream progress and encoder state but keeps the decoder cache for the next stream_begin.
// Sessions of another type are ignored.
void stream_reset(transcribe_session* session) {
  auto* s = dynamic_cast<Session*>(session);
  if (s == nullptr) return;
  clear_stream(*s);
  s->stream_delay = -1;
  kv_cache_free(s->enc_kv);
  s->conv0_cache.clear();
  s->conv1_cache.clear();
}

// Moves the newest keep slots of each layer to the front, for keys and values alike. The caller
// then adjusts enc_kv_base and enc_kv_fill. Nothing is done if there is nothing to shift.
void enc_kv_compact(Session& s, const Model& m, int keep, int fill) {
  if (keep <= 0 || fill <= keep || s.enc_kv.k == nullptr) return;
  const HParams& hp = m.hparams;
  const size_t slot = static_cast<size_t>(hp.enc_n_heads) * static_cast<size_t>(hp.enc_head_dim) * sizeof(float);
  // A host copy sits in between because the ranges can overlap: keeping 8 of 12 moves slots 4 to
  // 11 onto 0 to 7.
  std::vector<uint8_t> host(static_cast<size_t>(keep) * slot);
  for (int l = 0; l < hp.enc_n_layers; ++l) {
    // Layers lie one after another, each n_ctx slots long, so the stride uses the capacity, not
    // the fill.
    const size_t base = static_cast<size_t>(l) * static_cast<size_t>(s.enc_kv.n_ctx) * slot;
    for (ggml_tensor* t : {s.enc_kv.k, s.enc_kv.v}) {
      ggml_backend_tensor_get(t, host.data(), base + static_cast<size_t>(fill - keep) * slot, host.size());
      ggml_backend_tensor_set(t, host.data(), base, host.size());
    }
  }
}

// Replaces the whole result with one segment from 0 to t_ms, so repeated steps do not pile up
// segments.
void set_stream_result(Session& s, const std::string& text, int64_t t_ms) {
  s.text = text;
  s.timestamp_kind = 0;
  s.valid = 1;
  ResultSegment seg;
  seg.text = text;
  seg.t0_ms = 0;
  seg.t1_ms = t_ms;
  s.segments.assign(1, seg);
}

// One pass from samples to text, for stream_feed and stream_finalize. It works on a virtual
// timeline of leading silence, received audio and, on the final step, trailing silence. The stages
// run in order, each resuming from session counters, and an error returns at once without updating
// the text.
transcribe_status stream_step(Session& s, const Model& m, bool final, bool& changed) {
  changed = false;
  const bool dump = dump_active();
  // Kept to tell at the end whether the text changed.
  const std::string before = s.text;
  if (!m.mel_frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.stream_pcm.empty() && !final) return TRANSCRIBE_OK;
  const HParams& hp = m.hparams;
  const int64_t L = m.n_left_pad_tokens;
  const int64_t S = int64_t{hp.hop_length} * hp.audio_length_per_tok;
  const int64_t hop = hp.hop_length;
  const int64_t N = received(s);
  // Some finished frames are recomputed so the first new frame has real samples on its left
  // instead of the window's edge.
  const int64_t F0 = std::max(s.mel_done - kMelLookBack, 0);
  const int64_t start = F0 * hop;
  const int64_t lead = L * S;
  // The final end rounds the audio up to whole tokens, then adds the delay and extra padding: with
  // S at 1280, 3000 samples count as 3840. At the offline delay this gives the same padded length
  // as run_batch.
  const int64_t end = final ? lead + (N + S - 1) / S * S + (int64_t{s.stream_delay} + kRightPadExtra) * S : lead + N;
  if (end <= start) return TRANSCRIBE_OK;
  if (s.trace != nullptr) ++s.trace->stream_steps;

  // The window's samples: silence, the received audio, silence.
  std::vector<float> window(static_cast<size_t>(end - start), 0.0f);
  const int64_t from = std::max(start, lead);
  const int64_t to = std::min(lead + N, end);
  for (int64_t v = from; v < to; ++v) {
    // Maps a timeline sample to an index in the trimmed buffer.
    const int64_t r = v - lead - s.pcm_base;
    if (r >= 0 && r < static_cast<int64_t>(s.stream_pcm.size()))
      window[static_cast<size_t>(v - start)] = s.stream_pcm[static_cast<size_t>(r)];
  }
  // Frees samples before this window, after they have been copied. mel_done does not decrease, so
  // later windows start no earlier. With start 50000, lead 40960 and a base of 0, 9040 samples go.
  if (start > s.pcm_base + lead) {
    const int64_t drop = std::min<int64_t>(start - s.pcm_base - lead, static_cast<int64_t>(s.stream_pcm.size()));
    s.stream_pcm.erase(s.stream_pcm.begin(), s.stream_pcm.begin() + drop);
    s.pcm_base += drop;
  }

  int n_mels = 0;
  int T = 0;
  const int64_t mel_start = graph::now_us();
  if (auto st = m.mel_frontend->compute(window.data(), window.size(), s.mel, &n_mels, &T, s.n_threads, 0)) return st;
  s.t_mel_us += graph::now_us() - mel_start;
  if (n_mels != hp.enc_num_mel_bins) return TRANSCRIBE_ERR_GGUF_LOAD;

  // Frames that count as complete. Before the end, a frame counts when its whole analysis window
  // has arrived: with end 8000, win_length 400 and hop 160 that is 48, as frame 47 ends at 7920
  // and frame 48 would need 8080. The final step takes all of them.
  const int64_t d = final ? F0 + T
                          : std::min<int64_t>(std::max<int64_t>((end - hp.win_length) / hop + 1, 0), F0 + T);
  if (d <= 4) return TRANSCRIBE_OK;
  // Frames are halved by the stem and then grouped: 100 frames give 50, and with a factor of 4
  // give 12 tokens.
  if (final) s.final_tokens = static_cast<int32_t>(((d - 2) / 2 + 1) / hp.downsample_factor);
  // Mel frames per audio row. Partial groups wait: with a factor of 4, 100 new frames yield 96
  // now, and the other 4 are computed again in the next step.
  const int64_t per = 2 * int64_t{hp.downsample_factor};
  const int64_t n_mel = (d - s.mel_done) / per * per;
  if (n_mel > 0) {
    if (auto st = encode_chunk(s, m, static_cast<int>(s.mel_done - F0), T, static_cast<int>(n_mel), dump)) return st;
  }

  const int64_t dec_start = graph::now_us();
  const int P = 1 + m.n_left_pad_tokens + s.stream_delay;
  // Decoding waits until the audio covers the whole prompt; steps before that encode and leave the
  // text without tokens.
  if (!s.prefilled && s.n_audio_tokens >= P) {
    if (auto st = prefill(s, m, dump)) return st;
  }
  // Runs in the same step as the prefill if more rows than the prompt needs are already there.
  if (s.prefilled && !s.eos_seen && s.dec_pos < s.n_audio_tokens) {
    if (auto st = decode_steps(s, m, final, dump)) return st;
  }
  s.t_dec_us += graph::now_us() - dec_start;

  // Rows before dec_pos have been decoded and are not read again, so they go, which bounds memory
  // on long streams. Dumping keeps them because proj.out is written from the full buffer.
  if (!dump && s.embeds_base < s.dec_pos) {
    const size_t H = static_cast<size_t>(hp.hidden_size);
    const size_t drop = std::min(static_cast<size_t>(s.dec_pos - s.embeds_base) * H, s.stream_embeds.size());
    s.stream_embeds.erase(s.stream_embeds.begin(), s.stream_embeds.begin() + static_cast<ptrdiff_t>(drop));
    s.embeds_base = s.dec_pos;
  }
  if (s.trace != nullptr) s.trace->max_stream_embeds = std::max(s.trace->max_stream_embeds, s.stream_embeds.size());
  if (final && env_flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) timing_report(s, m);
  if (final && dump) {
    if (s.n_audio_tokens > 0) {
      const int64_t shape[2] = {hp.hidden_size, s.n_audio_tokens};
      dump_host_f32("proj.out", s.stream_embeds.data(), static_cast<int64_t>(s.stream_embeds.size()), shape, 2, "proj");
    }
    const int64_t vshape[1] = {hp.vocab_size};
    if (!s.dump_logits_raw.empty())
      dump_host_f32("stream.logits_raw", s.dump_logits_raw.data(), hp.vocab_size, vshape, 1, "stream");
    if (!s.dump_logits_gen8.empty())
      dump_host_f32("stream.logits_raw.gen8", s.dump_logits_gen8.data(), hp.vocab_size, vshape, 1, "stream");
  }
  // The text is rebuilt from the full token list, not appended to, and its time covers the
  // received audio without the padding.
  set_stream_result(s, tokens_to_text(m, s.stream_tokens), N * 1000 / rate(m));
  changed = final || s.text != before;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime

// Streaming sessions: the five stream hooks, the menus of both streaming
// modes, chunk assembly with the audio trim of cache-aware streaming, the
// commit after each feed and the rebuild of the session result.
#include "arch/parakeet/parakeet.hpp"

#include "c_interface.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "status_texts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace transcribe::parakeet {

namespace {

// Used for audio_in_us and for the buffered mode's audio_done_us. The cache-aware path divides by
// the model's own sample_rate instead, so the two clocks line up when that rate is 16000 as well.
constexpr int64_t kStreamRate = 16000;

// Callers test model alone: a null or foreign session leaves both pointers null, so a non-null
// model implies a non-null session.
struct Bound {
  ParakeetSession* session = nullptr;
  const ParakeetModel* model = nullptr;
};

// The session and its loaded model, or nulls.
Bound bind(transcribe_session* session) {
  // dynamic_cast of a null pointer gives null, so a null session or a session without a model
  // needs no separate test here.
  Bound b;
  b.session = dynamic_cast<ParakeetSession*>(session);
  if (b.session == nullptr) return b;
  b.model = dynamic_cast<const ParakeetModel*>(b.session->model);
  // A model without backends counts as not loaded, because the hooks would have no device to run a
  // graph on.
  if (b.model != nullptr && b.model->devices.backends.empty()) b.model = nullptr;
  return b;
}

// Null stands for "no extension given", which both config functions take as a request for the
// model defaults.
const void* ext_of(const transcribe_stream_params* stream) { return stream != nullptr ? stream->ext : nullptr; }

// Copies the bytes instead of casting, so the offset need not be aligned for int32_t. It checks no
// bounds: both callers run ext_struct_check first and then read at offset 16, or at 16, 20 and 24.
int32_t read_i32(const void* base, size_t offset) {
  int32_t v = 0;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
  return v;
}

// The maximum starts at 0, so an empty menu gives 0. As a default that value still has to pass
// listed(), which finds nothing in an empty menu, so a model without a menu is refused.
int32_t menu_max(const std::vector<int32_t>& list) {
  int32_t m = 0;
  for (int32_t v : list) m = std::max(m, v);
  return m;
}

bool listed(const std::vector<int32_t>& list, int32_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// The separator follows the last entry too: {1, 2} with "," gives "1,2,". It serves the error text
// alone.
std::string joined(const std::vector<int32_t>& list, const char* after) {
  std::string s;
  for (int32_t v : list) s += std::to_string(v) + after;
  return s;
}

// Makes the tokens decoded so far visible as a new revision. Tokens count as committed at once,
// while words and segments stay at 0 until stream_finalize sets them. Call it only when the
// emitted list changed, since each call raises the revision.
void commit(ParakeetSession& s, const ParakeetModel& m) {
  stream_rebuild_result(s, m);
  s.commit_tokens = static_cast<int32_t>(s.tokens.size());
  s.final_words = 0;
  s.final_segments = 0;
  s.revision += 1;
}

// Each figure is cut to whole milliseconds on its own, so pending_ms can differ by one from
// audio_ms - decoded_ms. With 1000500 us received and 400900 us done the fields read 1000, 400 and
// 599.
void fill_update(const ParakeetSession& s, transcribe_stream_update* u, bool changed) {
  if (u == nullptr) return;
  u->changed = changed ? 1 : 0;
  u->revision = s.revision;
  u->audio_ms = s.audio_in_us / 1000;
  u->decoded_ms = s.audio_done_us / 1000;
  u->pending_ms = (s.audio_in_us - s.audio_done_us) / 1000;
}

// The stream position one past the last received sample.
int64_t held_end(const ParakeetStream& st) { return st.pcm_base + static_cast<int64_t>(st.pending_pcm.size()); }

// new_frames and total count mel frames, and total - new_frames of them are repeated from before
// the chunk. drop counts frames after subsampling, which the encoder discards because they come
// from that repeated part.
struct ChunkShape {
  int32_t new_frames, total, drop;
};

// The first chunk has nothing before it, so its total equals its new frames and its drop is 0. The
// flag is cleared by run_chunk, not here, so asking twice gives the same shape.
ChunkShape next_chunk(const StreamCacheBlock& b) {
  if (b.first_chunk) return {b.first_chunk_frames, b.first_chunk_total, b.first_drop};
  return {b.chunk_frames, b.chunk_total, b.drop_extra};
}

// The chunk [n_mels][total]: `cache` frames before frames_consumed, then
// `fresh` new frames; absolute frame a is column a - base of the mel
// matrix, zero before the stream start.
void assemble_chunk(const ParakeetSession& s, int32_t n_mels, int32_t n_frames, int64_t base, int32_t cache,
                    int32_t fresh, std::vector<float>& chunk) {
  // The chunk holds the frames really passed in, which at the end of a stream may differ from the
  // planned shape.total.
  const int32_t total = cache + fresh;
  chunk.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(total), 0.0f);
  // Can be negative early in a stream. With 8 frames consumed and a cache of 9, first is -1:
  // column 0 stays zero, columns 1 to 8 repeat frames 0 to 7, and the fresh frames start at column
  // 9.
  const int64_t first = s.stream.block.frames_consumed - cache;
  for (int32_t row = 0; row < n_mels; ++row)
    for (int32_t col = 0; col < total; ++col) {
      const int64_t a = first + col;
      const int64_t k = a - base;
      // Frames before the stream, trimmed from the held audio or past the computed mel keep the
      // zero written by assign. The test also keeps the index into features in range.
      if (a < 0 || k < 0 || k >= n_frames) continue;
      chunk[static_cast<size_t>(row) * static_cast<size_t>(total) + static_cast<size_t>(col)] =
          s.features[static_cast<size_t>(row) * static_cast<size_t>(n_frames) + static_cast<size_t>(k)];
    }
}

// One chunk through the step, reported to the observer when it succeeded.
transcribe_status run_chunk(ParakeetSession& s, const ParakeetModel& m, int32_t n_mels, int32_t n_frames, int64_t base,
                            const ChunkShape& shape, int32_t fresh) {
  // Taken from the planned shape, not from fresh, so a final chunk of odd length still gets the
  // full run of cache frames the encoder expects to drop.
  const int32_t cache = shape.total - shape.new_frames;
  std::vector<float> chunk;
  assemble_chunk(s, n_mels, n_frames, base, cache, fresh, chunk);
  // Has to be read before the step, because stream_step advances frames_consumed when it succeeds.
  const int64_t first = s.stream.block.frames_consumed - cache;
  // The caller holds its own copy of the shape, so clearing the flag here does not alter the chunk
  // being run. It is cleared even if the step then fails.
  s.stream.block.first_chunk = false;
  const transcribe_status st =
      stream_step(s, m, chunk.data(), cache + fresh, shape.drop, fresh, nullptr, nullptr, 0);
  if (st == TRANSCRIBE_OK && s.stream.on_chunk) {
    // The trace borrows the local chunk and the session's encoder buffer. Its pointers hold during
    // the callback, and an observer that wants the data later must copy it.
    StreamChunkTrace t;
    t.mel = chunk.data();
    t.n_mels = n_mels;
    t.total = cache + fresh;
    t.new_frames = fresh;
    t.drop = shape.drop;
    t.first_frame = first;
    t.enc = s.enc_host.data();
    t.d = s.last_enc_out != nullptr ? static_cast<int32_t>(s.last_enc_out->ne[0]) : 0;
    // The frame count comes from the buffer size divided by the width, so a width of 0 has to be
    // caught first.
    t.enc_frames = t.d > 0 ? static_cast<int32_t>(s.enc_host.size() / static_cast<size_t>(t.d)) : 0;
    s.stream.on_chunk(t);
  }
  return st;
}

// Log-mel of the held audio into the session's mel buffer.
transcribe_status stream_mel(ParakeetSession& s, const ParakeetModel& m, int& n_mels, int& n_frames, bool timed) {
  // The mel is computed over the whole held buffer on each call, which is why feed_cache_aware
  // trims that buffer. The time is added to mel_us during feeds but not in stream_finalize.
  const auto t0 = graph::now_us();
  const transcribe_status st = m.frontend->compute(s.stream.pending_pcm.data(), s.stream.pending_pcm.size(),
                                                   s.features, &n_mels, &n_frames, s.n_threads);
  if (timed) s.mel_us += graph::now_us() - t0;
  return st;
}

// Turns the held audio into mel frames, runs as many full chunks as are complete, publishes new
// tokens, then trims audio that no later chunk needs. Absolute frame numbers tie the steps
// together: column k of the mel matrix is frame base + k of the stream.
transcribe_status feed_cache_aware(ParakeetSession& s, const ParakeetModel& m, size_t emitted_before,
                                   transcribe_stream_update* update) {
  ParakeetStream& st = s.stream;
  StreamCacheBlock& b = st.block;
  const ParakeetHParams& hp = m.hparams;
  // hop is a divisor below, so it is kept at 1 or more.
  const int32_t hop = std::max(1, hp.hop_length);
  // 1.
  int n_mels = 0, n_frames = 0;
  if (const transcribe_status ms = stream_mel(s, m, n_mels, n_frames, true)) {
    // An invalid-argument status from the frontend is taken as too little audio so far. The feed
    // then succeeds without change, and the samples stay held for the next one.
    if (ms != TRANSCRIBE_ERR_INVALID_ARGUMENT) return ms;
    fill_update(s, update, false);
    return TRANSCRIBE_OK;
  }
  // 2.
  const int64_t base = b.samples_dropped / hop;
  // This is n_fft / 2 divided by hop, rounded up: 256 / 160 gives 2. The windows of that many last
  // frames reach past the held audio, so their values would still change when more samples arrive.
  const int64_t lookahead = (hp.n_fft / 2 - 1 + hop) / hop;
  // 3.
  for (;;) {
    // Tested between chunks, so an abort leaves the finished chunks consumed and the caches
    // consistent with them.
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // Asked anew on each pass, since the first chunk may have a different shape from the ones
    // after it.
    const ChunkShape shape = next_chunk(b);
    // The left side is the number of mel frames not yet consumed. With 30 frames, chunks of 8 and
    // a lookahead of 2, the loop runs at 30, 22 and 14 left and stops at 6, with 24 frames
    // consumed.
    if (base + n_frames - b.frames_consumed < shape.new_frames + lookahead) break;
    const auto t0 = graph::now_us();
    const transcribe_status cs = run_chunk(s, m, n_mels, n_frames, base, shape, shape.new_frames);
    // The span covers the whole step, decoding included, and is added for a failed step too.
    s.encode_us += graph::now_us() - t0;
    if (cs != TRANSCRIBE_OK) return cs;
  }
  // 4.
  const bool changed = s.emitted.size() != emitted_before;
  // Chunks that gave no token leave the revision as it was, so a caller can compare revisions to
  // see whether the text moved.
  if (changed) commit(s, m);
  // 5. Keep what the next chunk's cache frames need, with half an FFT
  // window in front for the centred transform, in whole hops.
  const int64_t keep_from = (b.frames_consumed - (b.chunk_total - b.chunk_frames)) * hop - hp.n_fft / 2;
  // With 24 frames consumed, 9 cache frames, hop 160 and n_fft 512, keep_from is 15 * 160 - 256 =
  // 2144. Early in a stream it is negative and nothing is trimmed.
  if (keep_from > b.samples_dropped) {
    // Whole hops keep the frame grid aligned, so base stays exact. From 2144 samples, 13 hops or
    // 2080 samples go, and frame 15 is then column 2 of the next mel matrix.
    const int64_t d = (keep_from - b.samples_dropped) / hop * hop;
    if (d > 0 && d <= static_cast<int64_t>(st.pending_pcm.size())) {
      st.pending_pcm.erase(st.pending_pcm.begin(), st.pending_pcm.begin() + d);
      // This mode records the trimmed start here and leaves pcm_base at 0. The two must move
      // together with the erase, or the columns would be matched to the wrong frames.
      b.samples_dropped += d;
    }
  }
  // 6.
  s.audio_done_us = int64_t{hop} * b.frames_consumed * 1000000 / std::max(1, hp.sample_rate);
  // 7.
  fill_update(s, update, changed);
  return TRANSCRIBE_OK;
}

// Runs a window whenever enough audio lies past window_end, then publishes new tokens. The
// windowing itself is in buffered_step; this loop decides when one is due and how far it advances.
transcribe_status feed_buffered(ParakeetSession& s, const ParakeetModel& m, size_t emitted_before,
                                transcribe_stream_update* update) {
  ParakeetStream& st = s.stream;
  // 1.
  bool ran = false;
  for (;;) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // The first window has to wait for its right context as well. With a centre of 16000 samples
    // and a right part of 8000 it needs 24000 samples, and a steady stream needs 16000 more for
    // each further window.
    const int64_t need = st.steady ? st.centre_samples : int64_t{st.centre_samples} + st.right_samples;
    if (st.window_end + need > held_end(st)) break;
    if (const transcribe_status bs = buffered_step(s, m, need, false, 0)) return bs;
    // Without a window audio_done_us keeps its value. With one, the right context is taken off
    // again, since it was heard as context but is not yet decoded for good.
    ran = true;
  }
  // 2.
  const bool changed = s.emitted.size() != emitted_before;
  if (changed) commit(s, m);
  // 3.
  if (ran) s.audio_done_us = (st.window_end - st.window_right) * 1000000 / kStreamRate;
  // 4.
  fill_update(s, update, changed);
  return TRANSCRIBE_OK;
}

}  // namespace

// Picks the attention context for cache-aware streaming. The caller can choose the right context;
// the left one comes with the menu pair that holds it. Both stream_check and stream_begin go
// through here, so they accept the same requests.
transcribe_status stream_config_cache_aware(const ParakeetModel& m, const transcribe_stream_params* stream,
                                            int32_t& left, int32_t& right) {
  const ParakeetHParams& hp = m.hparams;
  const void* ext = ext_of(stream);
  // 1.
  if (const transcribe_status st = ext_struct_check(ext, TRANSCRIBE_PARAKEET_STREAM_EXT_TAG, 24)) return st;
  // 2.
  left = hp.att_context_left;
  // The model default is returned without a menu test. It is set before the request is read, so a
  // null extension or -1 can return straight away.
  right = hp.att_context_right;
  if (ext == nullptr) return TRANSCRIBE_OK;
  const int32_t want = read_i32(ext, 16);
  // 3.
  if (want < -1) {
    transcribe_log(kLogError,
                   "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry "
                   "from the model's training menu",
                   want);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // 4.
  if (want == -1) return TRANSCRIBE_OK;
  // 5.
  for (const auto& [l, r] : hp.att_context_size_choices)
    if (r == want) {
      // The first pair with this right context wins. If the menu lists the same right value with
      // several left ones, the later pairs are not reachable.
      left = l;
      right = want;
      return TRANSCRIBE_OK;
    }
  std::string avail;
  for (const auto& pair : hp.att_context_size_choices) avail += std::to_string(pair.second) + " ";
  transcribe_log(kLogError, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
                 want, avail.c_str());
  return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

// Turns a request in milliseconds into encoder frames. With hop 160, subsampling 8 and 16000 Hz a
// frame is 80 ms. L, C and R are written on success alone, and the three fields are checked
// separately, so any mix of listed values passes.
transcribe_status stream_config_buffered(const ParakeetModel& m, const transcribe_stream_params* stream, int32_t& L,
                                         int32_t& C, int32_t& R) {
  const ParakeetHParams& hp = m.hparams;
  // 1.
  const int32_t frame_ms =
      std::max(1, static_cast<int32_t>(int64_t{hp.hop_length} * hp.subsampling_factor * 1000 / std::max(hp.sample_rate, 1)));
  // 2.
  const int32_t defaults[3] = {menu_max(hp.att_chunk_left_choices), menu_max(hp.att_chunk_chunk_choices),
                               menu_max(hp.att_chunk_right_choices)};
  // 3.
  const void* ext = ext_of(stream);
  if (const transcribe_status st = ext_struct_check(ext, TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG, 32)) return st;
  // Starting from -1 makes a missing extension the same as one that asks for the defaults in all
  // three fields.
  int32_t ms[3] = {-1, -1, -1};
  if (ext != nullptr)
    for (int i = 0; i < 3; ++i) ms[i] = read_i32(ext, 16 + 4 * static_cast<size_t>(i));
  // 4.
  int32_t frames[3];
  for (int i = 0; i < 3; ++i) {
    if (ms[i] == -1) {
      frames[i] = defaults[i];
      continue;
    }
    // With 80 ms frames, 5600 becomes 70 frames, 100 is refused for its remainder of 20, and 0
    // passes as zero frames. Refusing instead of rounding keeps the caller from getting another
    // latency than it asked for.
    if (ms[i] < -1 || ms[i] % frame_ms != 0) {
      transcribe_log(kLogError,
                     "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                     "select the model default; otherwise the value must be 0 or a positive exact multiple of the %d "
                     "ms encoder frame.",
                     ms[0], ms[1], ms[2], frame_ms);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    frames[i] = ms[i] / frame_ms;
  }
  // 5.
  if (!listed(hp.att_chunk_left_choices, frames[0]) || !listed(hp.att_chunk_chunk_choices, frames[1]) ||
      !listed(hp.att_chunk_right_choices, frames[2])) {
    const std::string allowed = "L=" + joined(hp.att_chunk_left_choices, ",") + " C=" +
                                joined(hp.att_chunk_chunk_choices, ",") + " R=" + joined(hp.att_chunk_right_choices, ",");
    transcribe_log(kLogError,
                   "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
                   frames[0], frames[1], frames[2], allowed.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // 6.
  if (frames[1] < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 7.
  L = frames[0];
  C = frames[1];
  R = frames[2];
  return TRANSCRIBE_OK;
}

// A dry run of the choice stream_begin makes: it calls the same config functions with throwaway
// outputs and leaves the session's stream state alone. The run parameters play no part.
transcribe_status stream_check(transcribe_session* session, const transcribe_run_params*,
                               const transcribe_stream_params* stream) {
  const Bound b = bind(session);
  if (b.model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int32_t x = 0, y = 0, z = 0;
  switch (b.model->hparams.att_context_style) {
    case kStyleChunkedLimited: return stream_config_cache_aware(*b.model, stream, x, y);
    case kStyleChunkedLimitedRc: return stream_config_buffered(*b.model, stream, x, y, z);
    default: return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
}

// The decoder state spans chunks, so it is reset at stream start and not between them.
// frame_offset counts encoder frames since that start, which lets a token's frame number be turned
// into stream time.
void stream_decoder_reset(ParakeetSession& s, const ParakeetModel& m) {
  StreamDecoderState& d = s.stream.decoder;
  lstm_state_init(d.lstm, static_cast<int32_t>(m.decoder.predictor.layers.size()), m.decoder.predictor.hidden);
  d.last_token = -1;
  d.frame_offset = 0;
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream) {
  const Bound b = bind(session);
  // 1.
  if (b.model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ParakeetSession& s = *b.session;
  const ParakeetModel& m = *b.model;
  const ParakeetHParams& hp = m.hparams;
  dump_init();
  // Refused before any stream state is touched, so a running stream's audio and counters survive
  // the attempt.
  if (hp.att_context_style != kStyleChunkedLimited && hp.att_context_style != kStyleChunkedLimitedRc)
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  ParakeetStream& st = s.stream;
  transcribe_run_params defaults;
  transcribe_run_params_init(&defaults);
  const transcribe_run_params& p = params != nullptr ? *params : defaults;
  // 2.
  st.samples_fed = 0;
  s.audio_in_us = s.audio_done_us = 0;
  if (hp.att_context_style == kStyleChunkedLimitedRc) {
    // 3.
    int32_t L = 0, C = 0, R = 0;
    if (const transcribe_status cs = stream_config_buffered(m, stream, L, C, R)) return cs;
    // Samples per encoder frame: 160 * 8 = 1280, so a centre of 25 frames is 32000 samples, or 2 s
    // at 16000 Hz.
    const int32_t spf = hp.hop_length * hp.subsampling_factor;
    st.left_frames = L;
    st.centre_frames = C;
    st.right_frames = R;
    st.left_samples = spf * L;
    st.centre_samples = spf * C;
    st.right_samples = spf * R;
    st.window_end = st.window_left = st.window_centre = st.window_right = 0;
    st.pcm_base = 0;
    // Makes feed_buffered wait for centre plus right context before the first window.
    st.steady = false;
    st.window_index = 0;
    st.buffered = true;
    st.pending_pcm.clear();
    s.emitted.clear();
    // Kept because later calls read it: stream_step takes the language from here and
    // stream_rebuild_result the choice about control tokens.
    st.run_params = p;
    stream_decoder_reset(s, m);
    return TRANSCRIBE_OK;
  }
  // 4.
  st.buffered = false;
  int32_t left = 0, right = 0;
  if (const transcribe_status cs = stream_config_cache_aware(m, stream, left, right)) return cs;
  st.pending_pcm.clear();
  st.pcm_base = 0;
  s.emitted.clear();
  st.run_params = p;
  // A warning only: the stream still starts and passes null speaker masks to each step.
  if (p.diarize == 2 && m.diarizer_embedded)
    transcribe_log(kLogWarn,
                   "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
                   "single-speaker (use transcribe_run for multitalker)");
  if (const transcribe_status is = init_stream_caches(s, m)) return is;
  StreamCacheBlock& blk = st.block;
  // init_stream_caches returns early when the caches exist, so a second stream on the session
  // would otherwise start with the first one's contents.
  if (blk.caches.buffer != nullptr) ggml_backend_buffer_clear(blk.caches.buffer, 0);
  // Zero valid frames makes the attention mask close the whole cache until chunks have filled it.
  blk.caches.cached_frames = 0;
  blk.frames_consumed = 0;
  blk.samples_dropped = 0;
  stream_decoder_reset(s, m);
  const int32_t sub = hp.subsampling_factor;
  const int32_t pce = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : sub + 1;
  // Without a model value, subsampling 8 and 9 cache frames give (9 - 1) / 8 + 1 = 2 subsampled
  // frames to drop.
  blk.drop_extra = hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded : (pce - 1) / std::max(sub, 1) + 1;
  const int32_t sff = hp.sampling_frames_first > 0 ? hp.sampling_frames_first : sub;
  blk.first_chunk_frames = blk.first_chunk_total = sff + sub * right;
  // A chunk yields right + 1 encoder frames, the same group size the attention mask uses. With
  // subsampling 8 and right 6 that is 56 new mel frames, and 65 with 9 cache frames.
  blk.chunk_frames = sub * (right + 1);
  blk.chunk_total = blk.chunk_frames + pce;
  blk.first_drop = 0;
  blk.first_chunk = true;
  blk.chunk_index = 0;
  // The mask works with this chosen left context, while the caches are as deep as the model's
  // default one.
  blk.att_context_left = left;
  blk.att_context_right = right;
  return TRANSCRIBE_OK;
}

// Takes samples in, then runs whatever has become due. An abort seen at entry takes no audio, but
// one seen between chunks comes after the samples were stored, so feeding them again would
// duplicate them.
transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n_samples,
                              transcribe_stream_update* update) {
  auto* s = dynamic_cast<ParakeetSession*>(session);
  // A null pointer is fine with zero samples; such a feed still runs any chunk that is due.
  if (s == nullptr || (pcm == nullptr && n_samples > 0) || n_samples < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ParakeetStream& st = s->stream;
  // 1.
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  // 2.
  st.pending_pcm.insert(st.pending_pcm.end(), pcm, pcm + n_samples);
  st.samples_fed += n_samples;
  // Derived from the total instead of adding up per feed, so rounding does not pile up over many
  // small feeds.
  s->audio_in_us = st.samples_fed * 1000000 / kStreamRate;
  // 3.
  const size_t before = s->emitted.size();
  // 4.
  const Bound b = bind(session);
  if (b.model == nullptr || !b.model->frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 5, 6.
  return st.buffered ? feed_buffered(*s, *b.model, before, update) : feed_cache_aware(*s, *b.model, before, update);
}

// Flushes what the feeds held back, then marks the full result as final. Unlike commit, it also
// publishes the counts of words and segments.
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  const Bound b = bind(session);
  // 1.
  if (b.model == nullptr || !b.model->frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ParakeetSession& s = *b.session;
  const ParakeetModel& m = *b.model;
  ParakeetStream& st = s.stream;
  const size_t before = s.emitted.size();
  if (st.buffered) {
    // 2.
    if (st.window_end < held_end(st) || st.window_right > 0) {
      // The window below advances by all audio left, be it less than a full centre, or nothing
      // when only the right context of the last window remains to be decoded.
      if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
      if (const transcribe_status bs = buffered_step(s, m, held_end(st) - st.window_end, true, st.right_samples))
        return bs;
    }
  } else if (!st.pending_pcm.empty()) {
    // 3.
    int n_mels = 0, n_frames = 0;
    const transcribe_status ms = stream_mel(s, m, n_mels, n_frames, false);
    // Too little audio for a single mel frame is no error here: the tail is skipped and the stream
    // ends with what it has.
    if (ms != TRANSCRIBE_OK && ms != TRANSCRIBE_ERR_INVALID_ARGUMENT) return ms;
    if (ms == TRANSCRIBE_OK) {
      const int64_t base = st.block.samples_dropped / std::max(1, m.hparams.hop_length);
      // No lookahead is taken off now, because no more samples will come and the edge frames are
      // as good as they will get.
      const int64_t remaining = base + n_frames - st.block.frames_consumed;
      if (remaining > 0) {
        // The shape supplies the cache and the drop, while remaining replaces its new frames. It
        // can be shorter than a chunk or a little longer: with chunks of 8 and a lookahead of 2,
        // up to 9 frames can be left.
        const ChunkShape shape = next_chunk(st.block);
        if (const transcribe_status cs =
                run_chunk(s, m, n_mels, n_frames, base, shape, static_cast<int32_t>(remaining)))
          return cs;
      }
    }
  }
  // 4.
  if (s.emitted.size() != before || s.valid == 0) stream_rebuild_result(s, m);
  // 5.
  s.audio_done_us = s.audio_in_us;
  s.commit_tokens = static_cast<int32_t>(s.tokens.size());
  s.final_words = static_cast<int32_t>(s.words.size());
  s.final_segments = static_cast<int32_t>(s.segments.size());
  // A stream that produced nothing ends without a new revision, so its
  // final update reports no change.
  if (s.valid != 0) s.revision += 1;
  // 6.
  if (update != nullptr) {
    // Reports whether there is a result at all, not whether this call added tokens, so a stream
    // with earlier tokens ends with changed set.
    update->changed = s.valid;
    update->revision = s.revision;
    update->audio_ms = s.audio_in_us / 1000;
    update->decoded_ms = s.audio_done_us / 1000;
    update->pending_ms = 0;
  }
  return TRANSCRIBE_OK;
}

// Drops the held audio and the sample count and needs no loaded model. Decoder state, caches and
// the result stay; stream_begin resets the first two.
void stream_reset(transcribe_session* session) {
  auto* s = dynamic_cast<ParakeetSession*>(session);
  if (s == nullptr) return;
  s->stream.pending_pcm.clear();
  s->stream.samples_fed = 0;
}

// Builds the result from the full list of emitted tokens on each call, so it can be repeated
// without doubling anything. It makes neither words nor segments, and needs audio_in_us to be
// current for the clamp below.
void stream_rebuild_result(ParakeetSession& s, const ParakeetModel& m) {
  const ParakeetHParams& hp = m.hparams;
  const Tokenizer& tok = m.tokenizer_;
  // 1.
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  // 2.
  if (s.emitted.empty()) {
    s.valid = 0;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    return;
  }
  // 3.
  const double frame_ms = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / std::max(1, hp.sample_rate);
  const bool drop = s.stream.run_params.keep_special_tags == 0;
  const int64_t received_ms = s.audio_in_us / 1000;
  // 4.
  std::vector<int32_t> kept, all;
  for (const EmittedToken& e : s.emitted) {
    // Recorded before the filter, so raw_text keeps the control tokens that text and tokens leave
    // out.
    all.push_back(e.id);
    if (drop && is_control_token(tok, e.id)) continue;
    ResultToken t;
    t.id = e.id;
    t.text = tok.decode(&e.id, 1);
    t.p = e.p;
    // Start and end are each rounded from the frame number, so errors do not add up along the
    // stream. At 80 ms, frame 62 with a duration of 1 covers 4960 to 5040 ms.
    t.t0_ms = std::llround(e.frame * frame_ms);
    t.t1_ms = std::llround((static_cast<double>(e.frame) + e.duration) * frame_ms);
    t.seg_index = 0;
    t.word_index = -1;
    // 7. A buffered stream's last window decodes silence past the audio.
    if (s.stream.buffered) {
      // The end is clamped first and the start then to the end, which keeps t0 <= t1. With 5000 ms
      // received, 4960 to 5040 becomes 4960 to 5000, and 5040 to 5120 becomes 5000 to 5000.
      t.t1_ms = std::min(t.t1_ms, received_ms);
      t.t0_ms = std::min(t.t0_ms, t.t1_ms);
    }
    s.tokens.push_back(std::move(t));
    kept.push_back(e.id);
  }
  // 5, 6.
  s.text = tok.decode(kept.data(), static_cast<int>(kept.size()));
  normalize_spaces(s.text);
  // The ids are decoded together, not joined from the single token texts, so the tokenizer sees
  // the whole sequence. If every token was a control token, text may be empty although the result
  // is valid.
  s.raw_text = tok.decode(all.data(), static_cast<int>(all.size()));
  // 8.
  s.valid = 1;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

}  // namespace transcribe::parakeet

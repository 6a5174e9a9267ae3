// Per-speaker streaming recognition: the utterance's features are cut into
// cache-aware chunks, and every active speaker runs a stream of its own over
// the chunks where it is active. The speaker streams share the session: each
// step swaps the speaker's cache block, decoder state and emitted tokens
// into the session's stream and out again.
#include "arch/parakeet/multitalker.hpp"

#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace transcribe::parakeet {

namespace {

// The exchange is its own inverse: the first call puts the speaker into the session, the second
// takes it out and restores the session's own stream. Calls therefore have to come in pairs, after
// a failed step too.
void swap_stream(ParakeetSession& s, SpeakerStream& sp) {
  std::swap(s.stream.block, sp.cache_block);
  std::swap(s.stream.decoder, sp.decoder);
  std::swap(s.emitted, sp.emitted);
}

// The speaker's stream is in the session: its first-chunk set-up, the step
// and the timeline of the frames it decoded.
transcribe_status speaker_step(ParakeetSession& s, const ParakeetModel& m, SpeakerStream& sp, const float* chunk,
                               int32_t total, int32_t drop, int32_t fresh, const float* spk, const float* bg,
                               int32_t n_values, int32_t l, int32_t K) {
  // Refers to the speaker's block, because the caller has already swapped it in.
  StreamCacheBlock& blk = s.stream.block;
  // Runs at the first chunk the speaker takes part in, which may be well after chunk 0. The caller
  // sets the flag once the step is done.
  if (!sp.initialised) {
    if (auto st = init_stream_caches(s, m)) return st;
    // Fresh buffer memory has no defined content, and the first step must start from a history of
    // zeros.
    if (blk.caches.buffer != nullptr) ggml_backend_buffer_clear(blk.caches.buffer, 0);
    stream_decoder_reset(s, m);
    blk.att_context_left = m.hparams.att_context_left;
    blk.att_context_right = m.hparams.att_context_right;
    blk.caches.cached_frames = 0;
    blk.chunk_index = 0;
  }
  // The step advances this offset, so the difference around it is the number of frames decoded for
  // this chunk.
  const int64_t before = s.stream.decoder.frame_offset;
  if (auto st = stream_step(s, m, chunk, total, drop, fresh, spk, bg, n_values)) return st;
  const int64_t decoded = s.stream.decoder.frame_offset - before;
  // Chunk 3 with K = 7 and 7 decoded frames adds 21 to 27. Skipped chunks add nothing, so the map
  // holds the jumps that the decoder's own frame count does not show.
  for (int64_t j = 0; j < decoded; ++j) sp.frame_map.push_back(static_cast<int32_t>(int64_t{l} * K + j));
  return TRANSCRIBE_OK;
}

// Must run while the speaker is still swapped in. The trace borrows its pointers from the chunk
// and the session, and the chunk is refilled for the next speaker, so a callback has to copy what
// it wants to keep.
void report_chunk(ParakeetSession& s, const std::vector<float>& chunk, int32_t n_mels, int32_t total, int32_t fresh,
                  int32_t drop, int64_t first) {
  if (!s.stream.on_chunk) return;
  StreamChunkTrace t;
  t.mel = chunk.data();
  t.n_mels = n_mels;
  t.total = total;
  t.new_frames = fresh;
  t.drop = drop;
  t.first_frame = first;
  t.enc = s.enc_host.data();
  // Without an encoder output the width is 0, and the next line then avoids dividing by it.
  t.d = s.last_enc_out != nullptr ? static_cast<int32_t>(s.last_enc_out->ne[0]) : 0;
  t.enc_frames = t.d > 0 ? static_cast<int32_t>(s.enc_host.size() / static_cast<size_t>(t.d)) : 0;
  s.stream.on_chunk(t);
}

}  // namespace

bool compat_background_enabled() {
  static const bool on = std::getenv("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT") != nullptr;
  return on;
}

// With right = 6, sub = 8 and sampling_frames_first = 1 this gives K = 7, a first chunk of 49 mel
// frames and later ones of 56.
MultitalkerGeometry multitalker_geometry(const ParakeetHParams& hp) {
  MultitalkerGeometry g;
  g.right = hp.att_context_right;
  g.sub = hp.subsampling_factor;
  g.K = g.right + 1;
  g.first = g.right * g.sub + hp.sampling_frames_first;
  g.later = g.K * g.sub;
  g.pce = hp.pre_encode_cache_size;
  g.drop = hp.drop_extra_pre_encoded;
  return g;
}

// With first = 49, later = 56, pce = 9 and M = 120, chunk 0 is 0 to 49, chunk 1 has u = 40, o = 49
// and end = 105, and chunk 2 has u = 96, o = 105 and is cut at 120. Chunk 3 would start at 161 and
// returns false.
bool multitalker_chunk(const MultitalkerGeometry& g, int64_t M, int32_t l, MultitalkerChunk& c) {
  c.o = l == 0 ? 0 : g.first + int64_t{l - 1} * g.later;
  if (c.o >= M) return false;
  // Goes below 0 when the history is longer than the first chunk; gather_chunk_features leaves
  // those columns at 0.
  c.u = l == 0 ? 0 : c.o - g.pce;
  c.end = std::min(M, c.o + (l == 0 ? g.first : g.later));
  return c.end - c.u >= 1 && c.end - c.o >= 1;
}

void gather_chunk_features(const std::vector<float>& features, int32_t n_mels, int64_t M, int64_t u, int32_t total,
                           std::vector<float>& out) {
  // Filling with 0 first is what pads the columns skipped below. In a masked run these exact zeros
  // later become the fill value.
  out.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(total), 0.0f);
  for (int32_t r = 0; r < n_mels; ++r)
    for (int32_t c = 0; c < total; ++c) {
      const int64_t f = u + c;
      if (f < 0 || f >= M) continue;
      out[static_cast<size_t>(r) * static_cast<size_t>(total) + static_cast<size_t>(c)] =
          features[static_cast<size_t>(r) * static_cast<size_t>(M) + static_cast<size_t>(f)];
    }
}

void mask_chunk_features(std::vector<float>& chunk, int32_t n_mels, int32_t total, int32_t new_from, int32_t l,
                         int32_t K, int32_t sub, const std::vector<float>& target) {
  const int64_t F = static_cast<int64_t>(target.size());
  const int32_t step = std::max(sub, 1);
  for (int32_t c = 0; c < total; ++c) {
    bool active = false;
    if (c >= new_from) {
      // Maps a mel column to its diarizer frame: with new_from = 9, sub = 8, l = 2 and K = 7,
      // column 17 belongs to frame 1 + 14 = 15.
      const int64_t d = (c - new_from) / step + int64_t{l} * K;
      // Columns beyond the last diarizer frame count as inactive.
      active = d < F && target[static_cast<size_t>(d)] > kSpeakerThreshold;
    }
    for (int32_t r = 0; r < n_mels; ++r) {
      float& x = chunk[static_cast<size_t>(r) * static_cast<size_t>(total) + static_cast<size_t>(c)];
      // The zero test must come first and exclude the other branch, or values just silenced to 0
      // would be turned into the fill value as well.
      if (x == 0.0f) x = kMaskedZeroFill;
      else if (!active) x = 0.0f;
    }
  }
}

// The count A serves as a bound on column numbers, not as a list of speakers. With speakers 1 and
// 3 active in the window A is 2, so columns 0 and 1 are read and column 3 is not.
std::vector<float> compat_background(const float* probs, int32_t F, int32_t S, int32_t speaker,
                                     const std::vector<int32_t>& active, int32_t l, int32_t K) {
  const int64_t base = int64_t{l} * K;
  // Frames left for this chunk: F = 17, K = 7 and l = 2 leave 3. Past the end it is 0 and the
  // result is empty.
  const int64_t n = std::min<int64_t>(std::max<int64_t>(F - base, 0), K);
  std::vector<float> out(static_cast<size_t>(n), 0.0f);
  int32_t A = 0;
  for (int32_t a : active)
    if (speaker_window_max(probs, F, S, a, base - K, base + K) > kSpeakerThreshold) ++A;
  for (int64_t d = 0; d < n; ++d)
    for (int32_t i = 0; i < A && i < S; ++i)
      if (i != speaker && probs[(base + d) * S + i] > kSpeakerThreshold) out[static_cast<size_t>(d)] = 1.0f;
  return out;
}

// Chunks form the outer loop and speakers the inner one, so the streams advance side by side
// through the utterance. Tokens gather in each stream and become results after the last chunk.
transcribe_status run_multitalker_streaming(ParakeetSession& s, const ParakeetModel& m, const float* pcm,
                                            int32_t n_samples, const transcribe_run_params& params,
                                            const float* probs, int32_t F, int32_t S,
                                            const std::vector<int32_t>& active, bool inject,
                                            std::vector<SpeakerResult>& out, int64_t& mel_us, int64_t& encode_us,
                                            int64_t& decode_us) {
  // 1.
  const auto t_mel = graph::now_us();
  int n_mels = 0, M = 0;
  if (auto st = m.frontend->compute(pcm, static_cast<uint64_t>(n_samples), s.features, &n_mels, &M, 0)) return st;
  mel_us += graph::now_us() - t_mel;
  // 2.
  const MultitalkerGeometry g = multitalker_geometry(m.hparams);
  // With K below 1 later chunks would not move forward through the features.
  if (g.K < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 3.
  std::vector<SpeakerStream> streams(active.size());
  for (size_t i = 0; i < active.size(); ++i) {
    const SpeakerSupervision sup = speaker_supervision(probs, F, S, active[i], active, false, g.K);
    streams[i].target = sup.target;
    streams[i].others = sup.others;
  }
  // The session's own stream keeps its run parameters; a graph kept from
  // before was built over other caches.
  const transcribe_run_params saved_params = s.stream.run_params;
  s.stream.run_params = params;
  s.stream.graph_cache.invalidate();
  // Cleans up on each way out, errors included. It is declared after the streams, so it is
  // destroyed before them and can still reach their caches.
  struct Restore {
    ParakeetSession& s;
    std::vector<SpeakerStream>& streams;
    transcribe_run_params params;
    ~Restore() {
      // The kept graph refers to the speakers' caches, so it goes before they are released.
      s.stream.graph_cache.invalidate();
      for (SpeakerStream& sp : streams) release_stream_caches(sp.cache_block.caches);
      s.stream.run_params = params;
    }
  } restore{s, streams, saved_params};
  // 4.
  transcribe_status status = TRANSCRIBE_OK;
  // Decoding happens inside the steps, so its time is counted here; the decode time below covers
  // building the results.
  const auto t_enc = graph::now_us();
  std::vector<float> chunk;
  for (int32_t l = 0; status == TRANSCRIBE_OK; ++l) {
    MultitalkerChunk c;
    if (!multitalker_chunk(g, M, l, c)) break;
    const int32_t total = static_cast<int32_t>(c.end - c.u);
    const int32_t fresh = static_cast<int32_t>(c.end - c.o);
    // The first chunk has no history, so there are no encoder frames to drop.
    const int32_t drop = l == 0 ? 0 : g.drop;
    const int64_t base = int64_t{l} * g.K;
    for (size_t i = 0; i < streams.size() && status == TRANSCRIBE_OK; ++i) {
      SpeakerStream& sp = streams[i];
      // Looks at this chunk and the one before, so a stream runs one chunk beyond its speech. A
      // skipped chunk leaves the speaker's caches and decoder as they were.
      if (speaker_window_max(probs, F, S, active[i], base - g.K, base + g.K) <= kSpeakerThreshold) continue;
      // Gathered anew for each speaker, because masking changes the chunk in place.
      gather_chunk_features(s.features, n_mels, M, c.u, total, chunk);
      const float* spk = nullptr;
      const float* bg = nullptr;
      int32_t n_values = 0;
      // Declared outside the branches because bg may point into it until the step is done.
      std::vector<float> background;
      if (!inject) {
        mask_chunk_features(chunk, n_mels, total, static_cast<int32_t>(c.o - c.u), l, g.K, g.sub, sp.target);
      } else {
        // Near the end fewer than K diarizer frames may remain, or none. Then both pointers stay
        // null; otherwise base is below F and the offsets below are in range.
        n_values = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(F - base, 0), g.K));
        if (n_values > 0) {
          spk = sp.target.data() + base;
          if (compat_background_enabled()) {
            background = compat_background(probs, F, S, active[i], active, l, g.K);
            bg = background.data();
          } else {
            bg = sp.others.data() + base;
          }
        }
      }
      swap_stream(s, sp);
      status = speaker_step(s, m, sp, chunk.data(), total, drop, fresh, spk, bg, n_values, l, g.K);
      if (status == TRANSCRIBE_OK) report_chunk(s, chunk, n_mels, total, fresh, drop, c.u);
      // Reached after a failed step too, so the caches are back in the stream when Restore
      // releases them.
      swap_stream(s, sp);
      sp.initialised = true;
    }
  }
  // 5.
  encode_us += graph::now_us() - t_enc;
  // 6.
  const auto t_dec = graph::now_us();
  for (size_t i = 0; i < streams.size() && status == TRANSCRIBE_OK; ++i) {
    SpeakerStream& sp = streams[i];
    // A speaker without tokens gets no entry, so out can be shorter than active and each result
    // carries its own speaker index.
    if (sp.emitted.empty() || sp.frame_map.empty()) continue;
    const int32_t last = static_cast<int32_t>(sp.frame_map.size()) - 1;
    // Token frames count decoded frames only. If a stream ran chunks 2 and 4 with K = 7, entries 0
    // to 6 map to 14 to 20 and 7 to 13 to 28 to 34, so frame 8 becomes 29. The clamp keeps the
    // lookup inside the map.
    for (EmittedToken& e : sp.emitted) e.frame = sp.frame_map[static_cast<size_t>(std::clamp(e.frame, 0, last))];
    transcribe_run_params copy = params;
    // Segment times are needed for the merge; the caller's choice is applied to the merged result.
    copy.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    s.clear_result();
    // build_result works on the session, so the tokens are lent to it and taken back before the
    // status is looked at.
    std::swap(s.emitted, sp.emitted);
    status = build_result(s, m, copy);
    std::swap(s.emitted, sp.emitted);
    if (status != TRANSCRIBE_OK) break;
    SpeakerResult r;
    r.speaker = active[i];
    r.tokens = std::move(s.tokens);
    r.words = std::move(s.words);
    r.segments = std::move(s.segments);
    r.text = std::move(s.text);
    r.raw_text = std::move(s.raw_text);
    out.push_back(std::move(r));
  }
  // 7.
  decode_us += graph::now_us() - t_dec;
  return status;
}

}  // namespace transcribe::parakeet

// Multi-speaker recognition: the embedded diarizer's load step, the run
// that diarizes the utterance and transcribes every active speaker, the
// offline per-speaker passes and the merge into one transcript.
#include "arch/parakeet/multitalker.hpp"

#include "dump.hpp"
#include "family_loading.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace transcribe::parakeet {

namespace {

// Pops the dump prefix on every way out.
struct PrefixScope {
  explicit PrefixScope(const char* prefix) { dump_push_prefix(prefix); }
  ~PrefixScope() { dump_pop_prefix(); }
  // A copy would run the destructor a second time and pop a prefix it never pushed.
  PrefixScope(const PrefixScope&) = delete;
  PrefixScope& operator=(const PrefixScope&) = delete;
};

// Length of one frame in milliseconds, hop samples over sample rate: a hop of 1280 at 16000 Hz
// gives 80. A sample rate of 0 or less gives 0, which the load step then rejects.
double diarizer_frame_ms(const sortformer::SortformerHParams& hp) {
  return hp.sample_rate > 0 ? hp.frame_hop * 1000.0 / hp.sample_rate : 0.0;
}

}  // namespace

// The four assignments come after frontend_config, so they win over whatever it took from the
// hyper-parameters.
MelConfig diarizer_mel_config(const sortformer::SortformerHParams& hp) {
  MelConfig c = sortformer::frontend_config(hp);
  c.global_log_mel_max = 1.5f;
  c.log_clamp_min = 0.0f;
  c.top_db = 0.0f;
  c.ceil_frames = true;
  return c;
}

// Expects m.diarizer to be set already, since it is dereferenced at once. The feature bit comes
// last, so a model whose load step failed part way does not announce diarization.
transcribe_status finish_diarizer_load(ParakeetModel& m) {
  const sortformer::SortformerHParams& hp = m.diarizer->hparams;
  // A frame below 1 ms would truncate to 0 in the time mapping of the
  // injection passes.
  const double frame_ms = diarizer_frame_ms(hp);
  // Written as a negated comparison so that a NaN fails too. A hop of 8 at 16000 Hz gives 0.5 ms
  // and is refused.
  if (!(frame_ms >= 1.0)) {
    transcribe_log(kLogError, "parakeet: embedded diarizer frame of %g ms is shorter than 1 ms", frame_ms);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The fusion below takes the last backend, and back() on an empty vector is undefined.
  if (m.devices.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = sortformer::fuse_net_batch_norm(*m.diarizer, m.devices.backends.back(), &m.diar_bn_ctx,
                                                &m.diar_bn_buffer))
    return st;
  MelConfig diarizer = diarizer_mel_config(hp);
  if (auto st = check_mel_geometry("parakeet", diarizer)) return st;
  m.diarizer_frontend.reset();
  m.diarizer_frontend.emplace(std::move(diarizer));
  m.features |= feature_bit(kFeatureDiarization);
  return TRANSCRIBE_OK;
}

// ---- host logic ----

float speaker_window_max(const float* probs, int32_t F, int32_t S, int32_t s, int64_t begin, int64_t end) {
  float best = 0.0f;
  // Callers pass windows that reach before frame 0 or past F, such as the chunk before the first
  // one. Clamping makes these legal, and a window left empty returns 0, which counts as inactive.
  begin = std::max<int64_t>(0, begin);
  end = std::min<int64_t>(F, end);
  for (int64_t f = begin; f < end; ++f) best = std::max(best, probs[f * S + s]);
  return best;
}

// The comparison is strict, so a peak of exactly 0.5 is not activity. The ascending order carries
// on into the order of the passes and, for equal start times, of the merged segments.
std::vector<int32_t> active_speakers(const float* probs, int32_t F, int32_t S) {
  std::vector<int32_t> out;
  for (int32_t s = 0; s < S; ++s)
    if (speaker_window_max(probs, F, S, s, 0, F) > kSpeakerThreshold) out.push_back(s);
  return out;
}

// With F = 10, K = 4 and activity in frame 5 alone, chunk 0 is skipped, chunk 1 keeps 4 to 7, and
// chunk 2 keeps 8 and 9 because its window reaches back to frame 4. As the last chunk it also adds
// 10.
std::vector<int32_t> speaker_kept_frames(const float* probs, int32_t F, int32_t S, int32_t s, int32_t K) {
  std::vector<int32_t> kept;
  if (K < 1 || F < 1) return kept;
  // Rounds up, so a partial chunk at the end counts as a chunk of its own.
  const int32_t n_chunks = (F + K - 1) / K;
  for (int32_t j = 0; j < n_chunks; ++j) {
    const int64_t end = std::min<int64_t>(F, int64_t{j + 1} * K);
    // The window starts one chunk early, so the chunk that follows speech is still kept. For j = 0
    // the start is negative and gets clamped.
    if (speaker_window_max(probs, F, S, s, int64_t{j - 1} * K, end) <= kSpeakerThreshold) continue;
    for (int64_t f = int64_t{j} * K; f < end; ++f) kept.push_back(static_cast<int32_t>(f));
    // For the last chunk end equals F, so this entry lies one past the final row of probs. Code
    // that uses the list must not index the probability matrix with it unchecked.
    if (j == n_chunks - 1) kept.push_back(static_cast<int32_t>(end));
  }
  return kept;
}

// The target keeps the raw probability per frame, while the others are reduced to 0 or 1. The
// streaming path calls this with inject false because it needs just these two curves and picks its
// chunks itself.
SpeakerSupervision speaker_supervision(const float* probs, int32_t F, int32_t S, int32_t s,
                                       const std::vector<int32_t>& active, bool inject, int32_t K) {
  SpeakerSupervision sup;
  sup.inject = inject ? 1 : 0;
  sup.threshold = kSpeakerThreshold;
  sup.zero_fill = kMaskedZeroFill;
  sup.target.resize(static_cast<size_t>(F));
  sup.others.assign(static_cast<size_t>(F), 0.0f);
  for (int32_t f = 0; f < F; ++f) {
    sup.target[static_cast<size_t>(f)] = probs[int64_t{f} * S + s];
    // The speaker itself is in the active list and has to be left out, or its own speech would
    // count as background.
    for (int32_t o : active)
      if (o != s && probs[int64_t{f} * S + o] > kSpeakerThreshold) sup.others[static_cast<size_t>(f)] = 1.0f;
  }
  if (inject) sup.kept_frames = speaker_kept_frames(probs, F, S, s, K);
  return sup;
}

// A pass over kept frames has a timeline without the gaps, so time / fms is an index into kept.
// With kept = 4 to 10 and fms = 80, the span 160 to 320 covers entries 2 and 3, frames 6 and 7,
// and becomes 480 to 640.
void map_kept_times(SpeakerResult& r, const std::vector<int32_t>& kept, int64_t fms) {
  if (kept.empty() || fms < 1) return;
  const int64_t last = static_cast<int64_t>(kept.size()) - 1;
  // Negative times go to the first kept frame and times past the end to the last one, so the index
  // stays in range. This relies on the check above that kept is not empty.
  auto at = [&](int64_t t) { return int64_t{kept[static_cast<size_t>(std::min(std::max<int64_t>(t, 0) / fms, last))]}; };
  auto map = [&](int64_t& t0, int64_t& t1) {
    const int64_t a = at(t0) * fms;
    // The end is exclusive, so the frame is looked up for the last millisecond inside the span and
    // then closed with + 1. Looking up t1 itself would take the next kept frame, which may lie
    // beyond a gap.
    const int64_t b = (at(t1 - 1) + 1) * fms;
    t0 = a;
    t1 = b;
  };
  for (ResultToken& t : r.tokens) map(t.t0_ms, t.t1_ms);
  for (ResultWord& w : r.words) map(w.t0_ms, w.t1_ms);
  for (ResultSegment& g : r.segments) map(g.t0_ms, g.t1_ms);
}

// Sorts references to the segments, then copies each segment with its tokens and words into the
// session. Indices that counted within one speaker's result are rebased to the merged lists on the
// way.
void merge_speaker_results(transcribe_session& s, std::vector<SpeakerResult>& results) {
  s.clear_result();
  struct Pair {
    size_t result, segment;
  };
  std::vector<Pair> pairs;
  for (size_t r = 0; r < results.size(); ++r)
    for (size_t g = 0; g < results[r].segments.size(); ++g) pairs.push_back({r, g});
  // Stability matters for equal start times: the segments then stay in speaker order, and in their
  // own order within a speaker.
  std::stable_sort(pairs.begin(), pairs.end(), [&](const Pair& a, const Pair& b) {
    return results[a.result].segments[a.segment].t0_ms < results[b.result].segments[b.segment].t0_ms;
  });
  std::string text, raw;
  auto append = [](std::string& to, const std::string& piece) {
    if (!to.empty()) to += ' ';
    to += piece;
  };
  for (const Pair& p : pairs) {
    const SpeakerResult& r = results[p.result];
    const ResultSegment& seg = r.segments[p.segment];
    // The sizes before anything is appended are the positions where this segment's tokens and
    // words begin, so they must be read ahead of the loops.
    const int32_t nt = static_cast<int32_t>(s.tokens.size());
    const int32_t nw = static_cast<int32_t>(s.words.size());
    const int32_t ns = static_cast<int32_t>(s.segments.size());
    for (int32_t i = 0; i < seg.n_tokens; ++i) {
      const size_t k = static_cast<size_t>(seg.first_token + i);
      // Stops if the segment claims more tokens than the speaker's list holds.
      if (k >= r.tokens.size()) break;
      ResultToken t = r.tokens[k];
      t.seg_index = ns;
      // Turns the index into an offset within the segment and adds the new base: word 7 of a
      // segment starting at word 5, merged when 20 words exist, becomes 22.
      t.word_index = nw + (t.word_index - seg.first_word);
      s.tokens.push_back(std::move(t));
    }
    for (int32_t i = 0; i < seg.n_words; ++i) {
      const size_t k = static_cast<size_t>(seg.first_word + i);
      if (k >= r.words.size()) break;
      ResultWord w = r.words[k];
      w.seg_index = ns;
      w.first_token = nt + (w.first_token - seg.first_token);
      s.words.push_back(std::move(w));
    }
    ResultSegment out = seg;
    out.first_word = nw;
    out.first_token = nt;
    // Diarizer indices start at 0, the ids in the result at 1.
    out.speaker_id = r.speaker + 1;
    s.segments.push_back(std::move(out));
    if (!seg.text.empty()) append(text, seg.text);
    // The raw text belongs to the whole speaker, not to a segment, so it is added once, at the
    // speaker's first segment.
    if (p.segment == 0 && !r.raw_text.empty()) append(raw, r.raw_text);
  }
  s.text = std::move(text);
  s.raw_text = std::move(raw);
}

// ---- the offline path ----

transcribe_status run_multitalker_offline(ParakeetSession& s, const ParakeetModel& m, const float* pcm,
                                          int32_t n_samples, const transcribe_run_params& params,
                                          const float* probs, int32_t F, int32_t S,
                                          const std::vector<int32_t>& active, bool inject, double frame_ms,
                                          std::vector<SpeakerResult>& out, int64_t& mel_us, int64_t& encode_us,
                                          int64_t& decode_us) {
  // Chunk length in diarizer frames, the same value the diarizer was run with.
  const int32_t K = m.hparams.att_context_right + 1;
  // Drops the fraction. The load step refused frames shorter than 1 ms, so this is at least 1.
  const int64_t fms = static_cast<int64_t>(frame_ms);
  for (int32_t sp : active) {
    const SpeakerSupervision sup = speaker_supervision(probs, F, S, sp, active, inject, K);
    // With K and F at least 1 an active speaker keeps the chunk it is active in, so this guards
    // the call rather than a usual case.
    if (inject && sup.kept_frames.empty()) continue;
    transcribe_run_params copy = params;
    // The merge orders segments by their start times, so the passes do not use the caller's choice
    // of timestamps. run_multitalker trims the merged result to that choice afterwards.
    copy.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    s.clear_result();
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "mt.spk%d", sp);
    transcribe_status st = TRANSCRIBE_OK;
    {
      // The inner block ends the prefix right after the pass, before a failure returns and before
      // the next speaker pushes its own.
      const PrefixScope scope(prefix);
      st = run_single(s, m, pcm, n_samples, copy, &sup);
    }
    if (st != TRANSCRIBE_OK) return st;
    mel_us += s.mel_us;
    encode_us += s.encode_us;
    decode_us += s.decode_us;
    SpeakerResult r;
    r.speaker = sp;
    // Moved out of the session because the next speaker's pass writes its result to the same
    // members.
    r.tokens = std::move(s.tokens);
    r.words = std::move(s.words);
    r.segments = std::move(s.segments);
    r.text = std::move(s.text);
    r.raw_text = std::move(s.raw_text);
    // A masked pass has no kept frames, and its times are taken as they are.
    if (inject) map_kept_times(r, sup.kept_frames, fms);
    out.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

// ---- the run ----

transcribe_status run_multitalker(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n_samples,
                                  const transcribe_run_params& params) {
  const ParakeetHParams& hp = m.hparams;
  // 1.
  if (!m.diarizer || !m.diarizer_frontend || !m.frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const char* mode = std::getenv("TRANSCRIBE_MULTITALKER_MODE");
  // An unset variable or a value other than "masked" selects injection.
  const bool inject = mode == nullptr || std::strcmp(mode, "masked") != 0;
  // Without a right context the diarizer gets no chunk length and the
  // streams no chunk size.
  if (hp.att_context_right < 0) {
    transcribe_log(kLogError, "parakeet multitalker: att_context_right %d gives the diarizer no chunk length",
                   hp.att_context_right);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Injection without kernels would transcribe every speaker unconditioned.
  if (inject && m.weights.spk_kernels.empty()) {
    transcribe_log(kLogError, "parakeet run: speaker supervision requested but model has no spk kernel");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // 2.
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  // 3.
  dump_init();
  // Presence alone decides, so even an empty value selects the offline path.
  const bool offline = std::getenv("TRANSCRIBE_MULTITALKER_OFFLINE") != nullptr;
  const sortformer::SortformerNet& net = *m.diarizer;
  // 4.
  std::vector<float> feats;
  int n_mels = 0, M = 0;
  if (auto st = m.diarizer_frontend->compute(pcm, static_cast<uint64_t>(n_samples), feats, &n_mels, &M, 0)) return st;
  // 5.
  if (!ensure_scheduler(s, m)) {
    transcribe_log(kLogError, "parakeet multitalker: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // 6.
  sortformer::SortformerStreamParams sp;
  // Fills in the defaults first. The assignments below must follow it or they would be
  // overwritten.
  sortformer_resolve_stream_params(sp, net.hparams, 0);
  // The same number of frames as a recognizer chunk, so diarizer frames l * K onwards belong to
  // chunk l of the speaker streams.
  sp.chunk_len = hp.att_context_right + 1;
  sp.left_context = 0;
  sp.right_context = 0;
  sp.fifo_len = 188;
  sp.spkcache_len = 188;
  sp.update_period = 188;
  // This and the next two values match first, pce and drop of multitalker_geometry; a change here
  // has to be made there as well.
  sp.first_chunk_frames = hp.att_context_right * hp.subsampling_factor + hp.sampling_frames_first;
  sp.chunk_overlap_frames = hp.pre_encode_cache_size;
  sp.chunk_drop_frames = hp.drop_extra_pre_encoded;
  // 7. The chunk graph of a stream lives in the compute state the diarizer
  // and the passes replace.
  s.stream.graph_cache.invalidate();
  const auto t_diar = graph::now_us();
  transcribe_status ds = TRANSCRIBE_OK;
  {
    const PrefixScope scope("mt.diar");
    ds = sortformer::stream_forward(s.diar_state, net.hparams, net.encoder, net.weights, net.head,
                                    m.backend_name.c_str(), s.sched, s.n_threads, sp, feats.data(), n_mels, M, &s);
  }
  if (ds != TRANSCRIBE_OK) return ds;
  const int64_t diar_us = graph::now_us() - t_diar;
  // 8.
  const int32_t sub = net.hparams.enc_subsampling_factor > 0 ? net.hparams.enc_subsampling_factor : 8;
  const sortformer::SortformerCacheState& cache = s.diar_state.cache;
  const int32_t S = net.hparams.max_speakers;
  // Rounds the mel frames up to diarizer frames, 801 at a factor of 8 giving 101, and goes no
  // further than the diarizer's own output count.
  int32_t F = std::min((M + sub - 1) / sub, cache.out_frames);
  // With fewer stored values than F x S the matrix counts as empty, so the copy below cannot read
  // past the end.
  if (S < 1 || cache.out_probs.size() < static_cast<size_t>(std::max(F, 0)) * static_cast<size_t>(std::max(S, 0)))
    F = 0;
  F = std::max(F, 0);
  // The passes work on the session that holds the diarizer state, so they get a copy that stays
  // fixed while they run.
  const std::vector<float> probs(cache.out_probs.begin(),
                                 cache.out_probs.begin() + static_cast<ptrdiff_t>(F) * std::max(S, 0));
  if (dump_active()) {
    const int64_t shape[2] = {F, S};
    dump_host_f32("mt.diar.probs", probs.data(), int64_t{F} * S, shape, 2, "diarize");
  }
  const double frame_ms = diarizer_frame_ms(net.hparams);
  // 9.
  const std::vector<int32_t> active = F > 0 ? active_speakers(probs.data(), F, S) : std::vector<int32_t>{};
  // 10.
  if (active.empty()) {
    // Silence is a success, not an error: no pass runs, and the diarizer's time is reported as
    // encode time.
    s.mel_us = 0;
    s.decode_us = 0;
    s.encode_us = diar_us;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.valid = 1;
    return TRANSCRIBE_OK;
  }
  // 11.
  std::vector<SpeakerResult> results;
  int64_t mel_us = 0, encode_us = 0, decode_us = 0;
  const transcribe_status rs =
      offline ? run_multitalker_offline(s, m, pcm, n_samples, params, probs.data(), F, S, active, inject, frame_ms,
                                        results, mel_us, encode_us, decode_us)
              : run_multitalker_streaming(s, m, pcm, n_samples, params, probs.data(), F, S, active, inject, results,
                                          mel_us, encode_us, decode_us);
  // On failure the partial results are dropped before the merge, and the session is not marked
  // valid here.
  if (rs != TRANSCRIBE_OK) return rs;
  // 12.
  merge_speaker_results(s, results);
  // 13.
  diarization_probs_to_speaker_segments(probs.data(), F, S, frame_ms, s.speaker_segments);
  // 14.
  const int32_t k = params.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO ? m.caps.max_timestamp_kind : params.timestamps;
  trim_result(s, k);
  // 15.
  s.mel_us = mel_us;
  // Replaces the values of the last pass with the totals, the diarizer counted as encoding.
  s.encode_us = encode_us + diar_us;
  s.decode_us = decode_us;
  s.timestamp_kind = k;
  s.valid = 1;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet

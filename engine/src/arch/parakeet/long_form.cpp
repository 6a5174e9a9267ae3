// Long recordings: the voice-activity head scans the audio in blocks, the
// speech intervals choose cut points at pauses, and every segment is
// recognised on its own and merged with its times shifted.
#include "arch/parakeet/parakeet.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace transcribe::parakeet {

namespace {

// Goes through six significant digits to recover the decimal the float stood for: 0.1f widens to
// 0.10000000149, but comes back from here as 0.1. Comparisons and sample counts then use the
// intended value.
double via_text(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(v));
  return std::strtod(buf, nullptr);
}

// Under the default rounding mode ties go to the even number: 2.5 gives 2 and 3.5 gives 4.
int64_t round_samples(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// Tests for overlap with the span from 0 to limit. Touching an edge is not enough: with limit 10,
// speech from 10 to 12 does not count, while 9.9 to 12 does.
bool has_speech_before(const std::vector<TimeInterval>& iv, double limit) {
  for (const TimeInterval& t : iv)
    if (t.end > 0.0 && t.start < limit) return true;
  return false;
}

}  // namespace

LongFormConfig long_form_config(const ParakeetHParams& hp) {
  LongFormConfig c;
  c.sample_rate = hp.sample_rate;
  // Seconds per output frame after subsampling: hop 160 at 16000 Hz with factor 8 gives 0.08. A
  // rate of zero yields 0 instead of a division by zero.
  c.frame_seconds = hp.sample_rate > 0 ? static_cast<double>(hp.hop_length) / hp.sample_rate * hp.subsampling_factor : 0.0;
  c.speech_threshold = hp.speech_threshold;
  c.min_speech_seconds = via_text(hp.min_speech_seconds);
  c.min_gap_seconds = via_text(hp.min_gap_seconds);
  c.max_segment_seconds = via_text(hp.max_segment_seconds);
  c.min_segment_seconds = via_text(hp.min_segment_seconds);
  c.min_pause_seconds = via_text(hp.min_pause_seconds);
  c.scan_block_seconds = via_text(hp.scan_block_seconds);
  return c;
}

bool needs_long_form(const ParakeetModel& m, int64_t n_samples) {
  if (!m.hparams.has_vad_head) return false;
  const LongFormConfig c = long_form_config(m.hparams);
  // Strictly greater, so audio of exactly the maximum length takes the single pass: at 16000 Hz
  // and 30 s, 480000 samples stay whole and 480001 are split. long_form_segments uses the same
  // bound.
  return n_samples > round_samples(static_cast<double>(c.sample_rate) * c.max_segment_seconds);
}

// Splits n into blocks of at most B samples and shortens the block before the last, so that the
// last one does not fall below F where there is room. With B = 100, F = 30 and n = 210 the lengths
// are 100, 80, 30 rather than 100, 100, 10. The lengths always add up to n.
std::vector<int64_t> scan_block_lengths(int64_t n, const LongFormConfig& c) {
  const double sr = c.sample_rate;
  const int64_t B = std::max<int64_t>(1, round_samples(sr * c.scan_block_seconds));
  const int64_t F = std::max({int64_t{4}, round_samples(sr * c.last_block_floor_seconds),
                              round_samples(sr * c.last_block_min_seconds)});
  std::vector<int64_t> out;
  int64_t pos = 0;
  while (pos < n) {
    const int64_t r = n - pos;
    // The lower bound of 1 keeps the loop advancing even when F is as large as the remainder.
    const int64_t len = r > B ? std::max<int64_t>(1, std::min(r - F, B)) : r;
    out.push_back(len);
    pos += len;
  }
  return out;
}

// Sweeps the sorted speech and reports the uncovered stretches, including those at the start and
// the end. Speech 2-5, 3-4 and 8-9 in a total of 10, with a minimum pause of 1, gives 0-2, 5-8 and
// 9-10. The list is taken by value, so sorting does not disturb the caller's order.
std::vector<TimeInterval> find_pauses(std::vector<TimeInterval> speech, double total, const LongFormConfig& c) {
  std::sort(speech.begin(), speech.end(), [](const TimeInterval& a, const TimeInterval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<TimeInterval> pauses;
  double covered = 0.0;
  for (const TimeInterval& s : speech) {
    // The small slack admits a pause that should equal the minimum but lost a little to the
    // shifting and rebasing of times.
    if (s.start - covered >= c.min_pause_seconds - 1e-6) pauses.push_back({covered, s.start});
    // Taking the maximum keeps an interval nested in an earlier one from pulling the edge back and
    // opening a false pause.
    covered = std::max(covered, s.end);
  }
  if (total - covered >= c.min_pause_seconds - 1e-6) pauses.push_back({covered, total});
  return pauses;
}

// Scans block by block and cuts whenever more than M samples are waiting. Audio of at most M
// samples becomes one span with no scan at all. If a block fails, its status is returned and out
// may already hold some spans.
transcribe_status long_form_segments(int64_t n_samples, const LongFormConfig& c, const VadBlockFn& block,
                                     std::vector<AudioSpan>& out) {
  out.clear();
  const double sr = c.sample_rate;
  const int64_t M = round_samples(sr * c.max_segment_seconds);
  if (n_samples <= 0) return TRANSCRIBE_OK;
  if (n_samples <= M) {
    out.push_back({0, n_samples});
    return TRANSCRIBE_OK;
  }
  // The smallest cut that still shortens the pending audio.
  const int64_t hop = std::max<int64_t>(1, round_samples(sr * c.frame_seconds));
  // seg_start + pending equals offset after each block and each cut. The intervals in iv are in
  // seconds from seg_start, not from the start of the recording.
  int64_t seg_start = 0, pending = 0, offset = 0, cuts = 0;
  std::vector<TimeInterval> iv;
  for (int64_t len : scan_block_lengths(n_samples, c)) {
    std::vector<TimeInterval> got;
    if (auto st = block(offset, len, got)) return st;
    // Must be taken before pending grows: block reports times from its own start, and the old
    // pending is how far that lies past seg_start.
    const double shift = static_cast<double>(pending) / sr;
    for (const TimeInterval& t : got) iv.push_back({t.start + shift, t.end + shift});
    pending += len;
    offset += len;
    // A loop, since one block can bring in enough audio for several cuts.
    while (pending > M) {
      const std::vector<TimeInterval> pauses = find_pauses(iv, static_cast<double>(pending) / sr, c);
      double d = -1.0;
      // There is no break, so the last pause lying wholly within the limits wins and the segment
      // is as long as possible. With limits 10 and 30, pauses 12-13 and 27-29 give a cut at 28.
      for (const TimeInterval& p : pauses)
        if (p.start >= c.min_segment_seconds && p.end <= c.max_segment_seconds) d = (p.start + p.end) * 0.5;
      // Second choice: a pause that crosses a limit but whose middle is inside. With a maximum of
      // 30, the pause 28-31 gives 29.5.
      if (d < 0.0)
        for (const TimeInterval& p : pauses) {
          const double mid = (p.start + p.end) * 0.5;
          if (mid >= c.min_segment_seconds && mid <= c.max_segment_seconds) d = mid;
        }
      // No usable pause, so the cut falls at the maximum, even in the middle of speech.
      if (d < 0.0) d = c.max_segment_seconds;
      // At least one hop is removed each time, which guarantees that the loop ends. Taking the
      // smaller of hop and pending keeps the lower bound from exceeding the upper one, as clamp
      // requires.
      int64_t cut = std::clamp<int64_t>(round_samples(d * sr), std::min(hop, pending), pending);
      const double cs = static_cast<double>(cut) / sr;
      // A stretch without speech is not emitted, yet its samples are still consumed below, so
      // later spans keep their true positions.
      if (has_speech_before(iv, cs)) out.push_back({seg_start, cut});
      seg_start += cut;
      pending -= cut;
      ++cuts;
      std::vector<TimeInterval> rebased;
      // Moves the remaining speech to the new origin. Speech across the cut is clipped, not lost:
      // after a cut at 28, the interval 27-33 becomes 0-5.
      for (const TimeInterval& t : iv)
        if (t.end > cs) rebased.push_back({std::max(0.0, t.start - cs), t.end - cs});
      iv = std::move(rebased);
    }
  }
  // After a cut, the tail is kept only if it is long enough to score and contains speech.
  if (cuts == 0) out.push_back({seg_start, pending});
  else if (pending >= c.min_scored_samples && has_speech_before(iv, static_cast<double>(pending) / sr))
    out.push_back({seg_start, pending});
  return TRANSCRIBE_OK;
}

// Turns frame probabilities into intervals in three steps: runs at or above the threshold, joining
// over short gaps, then dropping short results. With 0.08 s frames, speech in frames 10 to 24
// becomes 0.8-2.0, because the end is the first frame after the run.
std::vector<TimeInterval> vad_speech_intervals(const float* p, int32_t count, const LongFormConfig& c) {
  const double fs = c.frame_seconds;
  std::vector<TimeInterval> runs;
  int32_t a = -1;
  // Goes one step past the last frame, without reading it, to close a run still open at the end.
  for (int32_t i = 0; i <= count; ++i) {
    const bool speech = i < count && p[i] >= c.speech_threshold;
    if (speech && a < 0) a = i;
    if (!speech && a >= 0) {
      const TimeInterval run{a * fs, i * fs};
      // A gap exactly equal to the minimum is kept as a gap.
      if (!runs.empty() && c.min_gap_seconds > run.start - runs.back().end) runs.back().end = run.end;
      else runs.push_back(run);
      a = -1;
    }
  }
  // Filtering after the joining matters: two bursts of 0.16 s joined over a 0.08 s gap count as
  // 0.4 s, though each alone might be too short.
  std::vector<TimeInterval> kept;
  for (const TimeInterval& t : runs)
    if (t.end - t.start >= c.min_speech_seconds) kept.push_back(t);
  return kept;
}

// The speech head's graph has no depth: the subsampling front and the
// head's own projections, whatever the encoder's block count.
GraphBudget vad_budget() noexcept { return fixed_graph_budget(1024, size_t{1} << 20); }

VadGraph build_vad_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp, int32_t n_frames,
                         const char* backend_name) {
  VadGraph g;
  // Every early exit returns a result without a graph, which vad_probs turns into an error.
  if (ctx == nullptr || n_frames <= 0 || !hp.has_vad_head || w.vad.proj_weight == nullptr) {
    transcribe_log(kLogError, "parakeet vad: invalid arg (no vad head or empty mel)");
    return g;
  }
  PreEncodeOptions conv = encoder_conv_options(hp, backend_name);
  // The head is run with non-causal convolutions, whatever the encoder's own options say, though
  // it shares the encoder's subsampling weights.
  conv.causal = false;
  g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_frames, hp.num_mels, 1, 1);
  ggml_set_name(g.mel_in, "vad.mel.in");
  ggml_set_input(g.mel_in);
  ggml_tensor* x = conformer_pre_encode(ctx, w.pre_encode, g.mel_in, conv, "vad.pre_encode", "parakeet vad",
                                        hp.use_length_masking ? &g.pre_encode_masks : nullptr);
  if (x == nullptr) return g;
  g.pre_encode_out = x;
  const int64_t D = hp.d_model, A = hp.vad_hidden, K = hp.vad_context_kernel, T = x->ne[1];
  x = ggml_reshape_2d(ctx, x, D, T);
  // ggml multiplies along the first dimension, so [D, A] by [D, T] gives [A, T].
  ggml_tensor* pw = ggml_reshape_2d(ctx, w.vad.proj_weight, D, A);
  ggml_tensor* proj = ggml_mul_mat(ctx, pw, x);
  proj = ggml_silu(ctx, ggml_add(ctx, proj, w.vad.proj_bias));
  ggml_set_name(proj, "vad.proj");
  g.proj = proj;
  // The convolution runs along the first dimension, so time has to come first. The copy makes the
  // transposed view contiguous, which the reshape needs.
  ggml_tensor* y = ggml_cont(ctx, ggml_transpose(ctx, proj));  // [T, A]
  // Padding by K / 2 keeps the frame count for an odd kernel: K = 5 pads 2 at each end, and T + 4
  // - 4 is T again.
  y = conv1d_im2col(ctx, w.vad.ctx_weight, ggml_reshape_3d(ctx, y, T, A, 1), 1, static_cast<int>(K / 2), 1);
  y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  // Shaped [1, A] so that each channel's bias spreads over all frames.
  y = ggml_silu(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, w.vad.ctx_bias, 1, A)));
  ggml_tensor* cx = ggml_cont(ctx, ggml_transpose(ctx, y));  // [A, T]
  ggml_set_name(cx, "vad.ctx");
  g.ctx = cx;
  ggml_tensor* ow = ggml_reshape_2d(ctx, w.vad.out_weight, A, 1);
  // The result is [1, T], which is why vad_probs takes the frame count from ne[1].
  g.prob = ggml_sigmoid(ctx, ggml_add(ctx, ggml_mul_mat(ctx, ow, cx), w.vad.out_bias));
  ggml_set_name(g.prob, "vad.prob");
  // Keeps the allocator from reusing this memory before the values are read back.
  ggml_set_output(g.prob);
  g.graph = new_budget_graph(ctx, vad_budget(), "parakeet vad: ggml_new_graph_custom failed");
  if (g.graph == nullptr) return g;
  ggml_build_forward_expand(g.graph, g.prob);
  // Marked before allocation because vad_probs dumps these intermediates after the compute.
  dump_mark_output(g.pre_encode_out);
  dump_mark_output(g.proj);
  dump_mark_output(g.ctx);
  return g;
}

// Computes the mel, builds a fresh graph for this block's length, runs it on the session's
// scheduler and copies the probabilities out. out is emptied first, so a failed call leaves it
// empty.
transcribe_status vad_probs(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int64_t n,
                            int32_t index, std::vector<float>& out) {
  out.clear();
  std::vector<float> mel;
  int n_mels = 0, n_frames = 0;
  if (auto st = m.frontend->compute(pcm, static_cast<uint64_t>(n), mel, &n_mels, &n_frames, s.n_threads)) return st;
  ggml_context* ctx = new_graph_context(vad_budget(), nullptr);
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Frees the graph context on every return below. The dumps still read its tensors, so it has to
  // last until the end of the function.
  struct Free {
    ggml_context* c;
    ~Free() { ggml_free(c); }
  } guard{ctx};
  const VadGraph g = build_vad_graph(ctx, m.weights, m.hparams, n_frames, m.backend_name.c_str());
  if (g.graph == nullptr || g.prob == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_BACKEND;
  // Drops the previous graph's allocation; the scheduler needs this before it takes a different
  // graph.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, "parakeet", 2, -1)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Inputs can be written only now, since their memory is assigned by the allocation above.
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
  const std::array<int32_t, 4> lengths = pre_encode_lengths(m.hparams, n, n_frames);
  upload_pre_encode_masks(g.pre_encode_masks, lengths);
  for (ggml_tensor* e : {g.pre_encode_masks.extent_s2, g.pre_encode_masks.extent_s3})
    if (e != nullptr) {
      const std::vector<float> ones(static_cast<size_t>(ggml_nelements(e)), 1.0f);
      ggml_backend_tensor_set(e, ones.data(), 0, ones.size() * sizeof(float));
    }
  sched_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  const int64_t T = g.prob->ne[1];
  std::vector<float> all(static_cast<size_t>(T));
  ggml_backend_tensor_get(g.prob, all.data(), 0, all.size() * sizeof(float));
  // Frames past the valid length come from padding and would shift later blocks' share of the
  // joined probabilities; with T = 126 and a length of 125, one is dropped.
  all.resize(static_cast<size_t>(std::min<int64_t>(T, lengths[3])));
  out = std::move(all);
  if (dump_active()) {
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "vad.b%d.", index);
    dump_push_prefix(prefix);
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("mel", mel.data(), int64_t{n_mels} * n_frames, shape, 2, "vad.mel");
    dump_tensor("pre_encode", g.pre_encode_out, "vad.pre_encode");
    dump_tensor("proj", g.proj, "vad.proj");
    dump_tensor("ctx", g.ctx, "vad.ctx");
    const int64_t np = static_cast<int64_t>(out.size());
    dump_host_f32("prob", out.data(), np, &np, 1, "vad.prob");
    dump_pop_prefix();
  }
  return TRANSCRIBE_OK;
}

void merge_segment_result(const transcribe_session& seg, int64_t start, int64_t length, int32_t sample_rate,
                          UtteranceResult& merged) {
  const double offset = static_cast<double>(start) * 1000.0 / sample_rate;
  const double end = static_cast<double>(start + length) * 1000.0 / sample_rate;
  // Adds the offset before rounding and stops at the span's end. For a span starting at 25000 ms
  // and ending at 30000, a time of 120 becomes 25120 and 5040 becomes 30000.
  auto shift = [&](int64_t t) { return std::llround(std::min(static_cast<double>(t) + offset, end)); };
  // Taken before anything is appended, since these sizes are the bases for the new indices: with
  // 12 words already merged, local word 3 becomes 15.
  const int32_t tn = static_cast<int32_t>(merged.tokens.size()), wn = static_cast<int32_t>(merged.words.size());
  const int32_t sn = static_cast<int32_t>(merged.segments.size());
  for (ResultToken t : seg.tokens) {
    t.t0_ms = shift(t.t0_ms);
    t.t1_ms = shift(t.t1_ms);
    // Set rather than added to, so every token of the span belongs to the first segment this call
    // appends.
    t.seg_index = sn;
    t.word_index += wn;
    merged.tokens.push_back(std::move(t));
  }
  for (ResultWord w : seg.words) {
    w.t0_ms = shift(w.t0_ms);
    w.t1_ms = shift(w.t1_ms);
    w.seg_index = sn;
    w.first_token += tn;
    merged.words.push_back(std::move(w));
  }
  for (ResultSegment s : seg.segments) {
    s.t0_ms = shift(s.t0_ms);
    s.t1_ms = shift(s.t1_ms);
    s.first_word += wn;
    s.first_token += tn;
    merged.segments.push_back(std::move(s));
  }
  // Puts one space between non-empty parts, so a segment without text leaves no double space.
  auto join = [](std::string& into, const std::string& part) {
    if (part.empty()) return;
    if (!into.empty()) into += ' ';
    into += part;
  };
  join(merged.text, seg.text);
  join(merged.raw_text, seg.raw_text);
}

transcribe_status run_long_form(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n_samples,
                                const transcribe_run_params& params) {
  dump_init();
  const LongFormConfig config = long_form_config(m.hparams);
  const auto t0 = graph::now_us();
  const double sr = config.sample_rate;
  int32_t counter = 0;
  std::vector<float> all_probs;
  const VadBlockFn block = [&](int64_t offset, int64_t length, std::vector<TimeInterval>& out) -> transcribe_status {
    out.clear();
    const double x = static_cast<double>(length) / sr;
    // Too short to score, so the whole block is reported as speech and its audio is not discarded.
    if (length < config.min_scored_samples) {
      out.push_back({0.0, x});
      return TRANSCRIBE_OK;
    }
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    const int32_t index = counter++;
    std::vector<float> probs;
    if (auto st = vad_probs(s, m, pcm + offset, length, index, probs)) return st;
    all_probs.insert(all_probs.end(), probs.begin(), probs.end());
    // The last frame can reach past the block's audio, so ends are clipped to its duration.
    for (const TimeInterval& t : vad_speech_intervals(probs.data(), static_cast<int32_t>(probs.size()), config))
      out.push_back({t.start, std::min(t.end, x)});
    return TRANSCRIBE_OK;
  };
  std::vector<AudioSpan> spans;
  if (auto st = long_form_segments(n_samples, config, block, spans)) return st;
  const int64_t vad_us = graph::now_us() - t0;
  if (dump_active() && !all_probs.empty()) {
    const int64_t n = static_cast<int64_t>(all_probs.size());
    dump_host_f32("vad.prob", all_probs.data(), n, &n, 1, "vad.prob");
  }
  transcribe_log(kLogDebug, "parakeet long-form: %d scan blocks, %zu segments", counter, spans.size());
  if (dump_active() && !spans.empty()) {
    std::vector<float> pairs;
    for (const AudioSpan& sp : spans) {
      pairs.push_back(static_cast<float>(sp.start));
      pairs.push_back(static_cast<float>(sp.length));
    }
    const int64_t shape[2] = {static_cast<int64_t>(spans.size()), 2};
    dump_host_f32("longform.segments", pairs.data(), static_cast<int64_t>(pairs.size()), shape, 2, "longform.segments");
  }
  transcribe_run_params seg_params = params;
  // Segments always run with token times, whatever the caller asked for; the caller's own choice
  // is applied once, by finish_result on the merged result.
  seg_params.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  UtteranceResult merged;
  int64_t mel_sum = 0, enc_sum = 0, dec_sum = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    s.clear_result();
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "seg.%zu.", i);
    dump_push_prefix(prefix);
    const transcribe_status st = run_single(s, m, pcm + spans[i].start, static_cast<int32_t>(spans[i].length),
                                            seg_params, nullptr);
    // Popped before the status is checked, so a failed segment does not leave its prefix behind.
    dump_pop_prefix();
    if (st != TRANSCRIBE_OK) return st;
    mel_sum += s.mel_us;
    enc_sum += s.encode_us;
    dec_sum += s.decode_us;
    merge_segment_result(s, spans[i].start, spans[i].length, config.sample_rate, merged);
  }
  // The session held the last segment's result until here; it is replaced by the merged one and
  // the summed timings.
  s.clear_result();
  s.tokens = std::move(merged.tokens);
  s.words = std::move(merged.words);
  s.segments = std::move(merged.segments);
  s.text = std::move(merged.text);
  s.raw_text = std::move(merged.raw_text);
  s.mel_us = mel_sum;
  // The scan's time is counted as encoding.
  s.encode_us = vad_us + enc_sum;
  s.decode_us = dec_sum;
  // With no speech found there are no segments, and the run succeeds with an empty result.
  if (!s.segments.empty()) finish_result(s, m, params.timestamps);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet

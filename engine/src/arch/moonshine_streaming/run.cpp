// The streaming Moonshine offline run and batch hook: the whole input
// encoded (in windows when long), adapted and projected into the cache in
// one pass, then one budgeted decode; a batch either repeats the run per
// utterance or, on GPU-type backends, decodes every utterance together in
// one batched step graph.
#include "arch/moonshine_streaming/moonshine_streaming.hpp"

#include "checked_math.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "repetition.hpp"
#include "teardown.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::moonshine_streaming {
namespace {

// Turns samples into text in stages that pass host vectors between them: padding, encoding, the
// adapter, the cross projection into the cache, then decoding. A single run stops at the first
// failed stage and afterwards turns the session's truncation and repetition flags into a status. A
// batch encodes its utterances one by one but shares the cross projection and every decoder step,
// with the shorter utterances hidden behind masks. The stages share the session's scheduler,
// compute context and cache, so each one must have read its outputs back before the next builds a
// graph.
constexpr const char* kBatchTag = "moonshine_streaming run_batch";
// The numbers carry on from the Site values 0 to 4 in session.cpp, so that no two graph kinds
// share a tag.
enum Site { kSiteCross = 5, kSiteBatchCross = 6, kSiteBatchStep = 7 };

// The reset drops the previous graph's allocation, so outputs of an earlier graph have to be
// copied out before this is called. The extent is the graph's varying size, in frames or window
// columns, and is only passed on.
bool alloc(MoonshineStreamingSession& s, ggml_cgraph* graph, int site, long long extent) {
  ggml_backend_sched_reset(s.sched);
  return alloc_graph_logged(s.sched, graph, kFamily, site, extent);
}

// Whether a batch decodes together: more than one utterance on a GPU-type
// primary (or as the test seam forces), never while dumping.
bool batched_choice(const MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int count) {
  // This test comes before the forced choice, so dumping or a lone utterance keeps the serial path
  // even when the trace asks for GPU choices.
  if (count <= 1 || dump_active()) return false;
  if (s.trace != nullptr && s.trace->force_gpu_choices) return true;
  const int32_t kind = m.devices.primary_kind;
  return kind != kKindUnknown && kind != kKindCpu && kind != kKindAccel;
}

// Fills the mask that lets each utterance see only its own encoder frames. The tensor is reused
// while T and B match and rebuilt otherwise, but its contents are sent on every call. The mask
// must hold exactly T times B entries, because the byte count comes from the vector and not from
// the tensor.
bool store_cross_mask(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                      const std::vector<ggml_fp16_t>& mask, int T, int B) {
  ggml_tensor* t = s.cross_mask;
  if (t == nullptr || t->ne[0] != T || t->ne[3] != B) {
    free_cross_mask(s);
    s.cross_mask_ctx = new_tensor_context(1, 0, true, nullptr);
    if (s.cross_mask_ctx == nullptr) return false;
    // The first dimension runs fastest in ggml, so the host mask lies utterance after utterance:
    // with T = 3 and B = 2, entries 0 to 2 belong to the first and 3 to 5 to the second.
    s.cross_mask = name_tensor(ggml_new_tensor_4d(s.cross_mask_ctx, GGML_TYPE_F16, T, 1, 1, B), "step.cross_mask");
    // A buffer of its own keeps the mask alive across scheduler resets, which happen each time the
    // step graph is rebuilt for a wider window.
    s.cross_mask_buffer = ggml_backend_alloc_ctx_tensors(s.cross_mask_ctx, m.devices.primary);
    if (s.cross_mask_buffer == nullptr) {
      // Dropping the tensor too keeps a later call from finding a matching shape that has no
      // memory behind it.
      free_cross_mask(s);
      return false;
    }
  }
  ggml_backend_tensor_set(s.cross_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  return true;
}

transcribe_status frames_too_long(int frames, const Hparams& hp) {
  transcribe_log(kLogError,
                 "moonshine_streaming run: input too long - %d encoder frames exceed the model's %d-frame limit (%.1f "
                 "s). Shorten the audio or stream it. See transcribe_capabilities.max_audio_ms.",
                 frames, hp.max_position_embeddings, static_cast<double>(max_audio_ms(hp)) / 1000.0);
  return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
}

// The lock-step decode of a batch over the batched cache.
struct BatchedDecode {
  MoonshineStreamingSession& s;
  const MoonshineStreamingModel& m;
  moonshine::DecoderSpec spec;
  // Rows in the batch, including utterances that failed to encode, so row b stays utterance b
  // throughout.
  int n = 0;
  // Length of the longest encoded utterance, to which the cross axis of all rows is padded.
  int T_max = 0;
  int N = 0;  // position cap
  // Stays 0 until build_step succeeds; afterwards it is also the row stride of self_mask.
  int W = 0;  // self-attention window
  BatchedStepGraph graph;
  // Host copy with n rows of W columns: 0 opens a cache row to attention and minus infinity closes
  // it.
  std::vector<ggml_fp16_t> self_mask;
  // One entry per utterance: the token to feed, its position, and the token read back after the
  // step.
  std::vector<int32_t> tokens, positions, predicted;
  std::vector<int64_t> rows;

  // Replaces the compute context and the step graph by ones for the given window. The caller sizes
  // self_mask to n times window beforehand, as nothing here touches it. The cache and the cross
  // mask live outside the compute context, so rows decoded so far outlast a rebuild. W changes
  // last, once the new graph has its memory.
  transcribe_status build_step(int window) {
    if (auto e = new_compute_ctx(s, moonshine::batched_step_budget(spec.layers.size(), 16),
            "moonshine_streaming run_batch: compute context allocation failed (step) — out of memory."))
      return e;
    graph = moonshine::build_step_graph_batched(s.compute_ctx, spec, s.cache, window, T_max, n, true, s.cross_mask);
    if (graph.graph == nullptr || graph.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!alloc(s, graph.graph, kSiteBatchStep, window))
      return graph::out_of_memory("moonshine_streaming run_batch: step graph allocation failed — out of memory.");
    W = window;
    return TRANSCRIBE_OK;
  }

  // Step R writes cache row R and so needs R + 1 columns. The window doubles until it is wide
  // enough, which keeps rebuilds rare: with W = 64, steps up to R = 63 change nothing and R = 64
  // rebuilds at 128.
  transcribe_status grow_kv_window(int R) {
    if (W >= R + 1) return TRANSCRIBE_OK;
    int64_t candidate = W;
    while (candidate < N && candidate < R + 1) candidate *= 2;
    // Doubling can overshoot a cap that is no power of two: with N = 100 the window goes from 64
    // to 100, not 128.
    const int next = static_cast<int>(std::min<int64_t>(N, candidate));
    if (next == W) return TRANSCRIBE_OK;
    // A wider window changes the row stride, so the mask is laid out anew instead of being
    // extended at its end.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * static_cast<size_t>(next), ggml_fp32_to_fp16(-INFINITY));
    // Columns 0 to R - 1 hold earlier steps and are opened for every utterance; column R is left
    // to run_step_batched.
    for (int b = 0; b < n; ++b)
      std::fill_n(mask.begin() + static_cast<ptrdiff_t>(b) * next, R, ggml_fp32_to_fp16(0.0f));
    self_mask = std::move(mask);
    return build_step(next);
  }

  // Feeds one token per utterance at the shared position R and reads back one prediction each. R
  // must be below W, hence the call to grow_kv_window first; otherwise the mask index would fall
  // into the next utterance's row. The caller fills tokens beforehand.
  transcribe_status run_step_batched(int R) {
    for (int b = 0; b < n; ++b) {
      positions[static_cast<size_t>(b)] = R;
      rows[static_cast<size_t>(b)] = R;
      // Opens only the current column, since those of earlier steps are still open. With W = 64, b
      // = 2 and R = 3 the index is 131.
      self_mask[static_cast<size_t>(b) * static_cast<size_t>(W) + static_cast<size_t>(R)] = ggml_fp32_to_fp16(0.0f);
    }
    ggml_backend_tensor_set(graph.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(graph.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(graph.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(graph.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(s.sched, graph.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    ggml_backend_tensor_get(graph.argmax, predicted.data(), 0, predicted.size() * sizeof(int32_t));
    return TRANSCRIBE_OK;
  }
};

// Failures that concern one utterance are kept in its status, while a failure of a shared graph or
// of the cache ends the whole call. Results are pushed only at the end, one per utterance in input
// order, so an early error return adds none.
transcribe_status run_batched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                              const float* const* pcm, const int32_t* n_samples, int32_t count,
                              const transcribe_run_params* params) {
  (void)params;
  dump_init();
  const Hparams& hp = m.hparams;
  const size_t n = static_cast<size_t>(count);
  const int P = hp.max_position_embeddings;
  // Utterances that are null, empty, oversized for an int or failed in the encoder or adapter keep
  // this default; only the frame limit writes a status of its own.
  std::vector<transcribe_status> status(n, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Rows left at 0 remain in the batch as idle rows, masked down and marked done from the start.
  std::vector<char> encoded(n, 0);
  std::vector<int> lengths(n, 0);
  std::vector<std::vector<float>> adapted(n);
  int T_max = 0;
  s.truncated = s.repetition = 0;
  const int64_t start = graph::now_us();
  for (size_t i = 0; i < n; ++i) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] <= 0) continue;
    const std::vector<float> padded = pad_to_frame(pcm[i], n_samples[i], hp.frame_len);
    const int F = encoder_frames(hp, static_cast<int64_t>(padded.size()));
    // Checked from the sample count alone, before any time is spent on encoding.
    if (F > P) {
      transcribe_log(kLogError,
                     "moonshine_streaming run_batch: utterance %d input too long - %d encoder frames exceed the "
                     "model's %d-frame limit. See transcribe_capabilities.max_audio_ms.",
                     static_cast<int>(i), F, P);
      status[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    if (padded.size() > static_cast<size_t>(INT32_MAX)) continue;
    std::vector<float> frames;
    int T = 0;
    if (encode_windowed(s, m, padded.data(), static_cast<int>(padded.size()), false, frames, T) != TRANSCRIBE_OK ||
        T < 1)
      continue;
    // Each utterance is numbered from adapter position 0, just as in a run of its own.
    if (run_adapter(s, m, frames, T, 0, false, adapted[i]) != TRANSCRIBE_OK) continue;
    encoded[i] = 1;
    lengths[i] = T;
    T_max = std::max(T_max, T);
  }
  const int64_t enc_us = graph::now_us() - start;
  const int n_encoded = static_cast<int>(std::count(encoded.begin(), encoded.end(), 1));
  // With nothing to decode, every result carries its own status and the call itself still
  // succeeds.
  if (T_max == 0) {
    for (size_t i = 0; i < n; ++i) {
      UtteranceResult r;
      r.status = status[i];
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }

  // The batch holds at most 2048 positions even if the model's table is longer, so P = 4096 gives
  // N = 2048.
  const int N = std::min(P, 2048);
  SelfCrossKvCache& cache = s.cache;
  // These sizes are fixed when the cache is allocated, so a mismatch in one of them forces a new
  // cache. One left by a single run has a batch size of 1 and is dropped here.
  if (cache.ctx != nullptr && (cache.n_batch != count || cache.cross_len != T_max || cache.n_ctx != N))
    moonshine_streaming::kv_cache_free(cache);
  if (cache.ctx != nullptr) {
    moonshine::kv_cache_reset(cache);
  } else {
    if (!kv_cache_init_batched(cache, m.devices.primary, N, T_max, hp.dec_d_model, hp.dec_n_layers, count,
                               cache_type(s)))
      return graph::out_of_memory("moonshine_streaming run_batch: batched KV cache allocation failed — out of memory.");
    if (s.trace != nullptr) ++s.trace->cache_builds;
  }

  const int64_t decode_start = graph::now_us();
  const moonshine::DecoderSpec spec = decoder_spec(m.weights, hp);
  if (auto e = ensure_sched(s, m)) return e;
  if (auto e = new_compute_ctx(s, moonshine::cross_kv_budget(spec.layers.size(), true, 8),
          "moonshine_streaming run_batch: compute context allocation failed (cross_kv) — out of memory."))
    return e;
  CrossKvGraph cg = build_cross_kv_graph_batched(s.compute_ctx, m.weights, hp, cache, T_max, count);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(s, cg.graph, kSiteBatchCross, T_max))
    return graph::out_of_memory("moonshine_streaming run_batch: cross_kv graph allocation failed — out of memory.");
  {
    const size_t d = static_cast<size_t>(hp.dec_d_model);
    const size_t block = static_cast<size_t>(T_max) * d;
    const auto total = checked_mul(static_cast<int64_t>(n), static_cast<int64_t>(block));
    if (!total) return graph::out_of_memory("moonshine_streaming run_batch: cross_kv graph allocation failed — out of memory.");
    // Zeros fill the tail of short utterances and the whole block of failed ones. With T_max = 5
    // and d = 4 a block is 20 floats, so the third utterance starts at 40, and 3 frames fill 12 of
    // its 20.
    std::vector<float> host(static_cast<size_t>(*total), 0.0f);
    for (size_t i = 0; i < n; ++i)
      if (encoded[i] != 0) std::copy(adapted[i].begin(), adapted[i].end(), host.begin() + static_cast<ptrdiff_t>(i * block));
    ggml_backend_tensor_set(cg.encoder_out, host.data(), 0, host.size() * sizeof(float));
  }
  if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  cache.cross_ready = true;

  // Everything starts closed, then each utterance's real frames are opened. A failed row still
  // gets one open column, because a softmax over nothing but minus infinity gives NaN. With T_max
  // = 4, a length of 2 opens columns 0 and 1, and a failed row opens column 0.
  std::vector<ggml_fp16_t> cross(n * static_cast<size_t>(T_max), ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < n; ++i)
    std::fill_n(cross.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(T_max)),
                std::min(T_max, encoded[i] != 0 ? lengths[i] : 1), ggml_fp32_to_fp16(0.0f));
  // Has to come before build_step, which hands the stored tensor to the graph.
  if (!store_cross_mask(s, m, cross, T_max, count))
    return graph::out_of_memory("moonshine_streaming run_batch: cross mask allocation failed — out of memory.");

  BatchedDecode bd{s, m, spec, count, T_max, N, 0, {}, {}, {}, {}, {}, {}};
  // Starts small so that short transcripts don't pay for the full cache width. Below a cap of 64
  // it is the largest power of two that fits, for example 32 for N = 50.
  int window = 64;
  if (N < 64) {
    window = 1;
    while (window * 2 <= N) window *= 2;
  }
  bd.self_mask.assign(n * static_cast<size_t>(window), ggml_fp32_to_fp16(-INFINITY));
  bd.tokens.assign(n, hp.decoder_start_token_id);
  bd.positions.assign(n, 0);
  bd.rows.assign(n, 0);
  bd.predicted.assign(n, 0);
  if (auto e = bd.build_step(window)) return e;

  std::vector<char> done(n, 0), repeated(n, 0);
  std::vector<int32_t> budget(n, 0);
  std::vector<std::vector<int32_t>> out(n);
  for (size_t i = 0; i < n; ++i) {
    done[i] = encoded[i] != 0 ? 0 : 1;
    budget[i] = encoded[i] != 0 ? generation_budget(hp, lengths[i]) : 0;
  }
  const int32_t eos = hp.eos_token_id;
  // Stores the newest prediction of each unfinished row. An end token finishes the row and is not
  // stored. The guard is off for the first token, as decode in session.cpp also adds its first
  // token unguarded.
  auto take = [&](bool guard) {
    for (size_t i = 0; i < n; ++i) {
      if (done[i] != 0) continue;
      const int32_t t = bd.predicted[i];
      if (t == eos) {
        done[i] = 1;
        continue;
      }
      out[i].push_back(t);
      if (guard && repetition_guard_apply(out[i], kBatchTag, kLogWarn)) {
        s.truncated = 1;
        done[i] = repeated[i] = 1;
      }
    }
  };
  if (bd.run_step_batched(0) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  take(false);
  // Rows stopped by their own generation budget, as their single runs stop.
  std::vector<char> cut(n, 0);
  // R equals the number of tokens already fed, the start token included, so it matches n_past in
  // the single decode and the budget cuts both at the same point.
  for (int R = 1; R < N; ++R) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    for (size_t i = 0; i < n; ++i)
      if (done[i] == 0 && R >= budget[i]) done[i] = cut[i] = 1;
    // Tested after the budget cut, so no step runs when the last open rows have just been cut.
    if (std::all_of(done.begin(), done.end(), [](char x) { return x != 0; })) break;
    if (auto e = bd.grow_kv_window(R)) return e;
    // Finished rows must still be fed something while others go on; they get the end token, and
    // take ignores what they predict.
    for (size_t i = 0; i < n; ++i) bd.tokens[i] = done[i] != 0 ? eos : bd.predicted[i];
    if (bd.run_step_batched(R) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
    take(true);
  }
  const int64_t dec_us = graph::now_us() - decode_start;

  int n_cut = 0;
  for (size_t i = 0; i < n; ++i) {
    if (encoded[i] == 0 || repeated[i] != 0) continue;
    // A row whose budget equals or exceeds N is not cut inside the loop. With N = 100 and a budget
    // of 100, the last step is R = 99 and the row is still open here.
    if (done[i] == 0) cut[i] = 1;
    if (cut[i] == 0) continue;
    repetition_budget_stop_apply(out[i], kBatchTag, kLogWarn);
    ++n_cut;
  }
  if (n_cut > 0) {
    s.truncated = 1;
    transcribe_log(kLogWarn,
                   "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                   "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
                   "See transcribe_capabilities.max_audio_ms.",
                   n_cut, count, N);
  }
  // The batch's times are shared out evenly over the encoded utterances: 900 microseconds over 3
  // gives 300 each.
  const int64_t k = std::max(1, n_encoded);
  for (size_t i = 0; i < n; ++i) {
    UtteranceResult r;
    if (encoded[i] == 0) {
      r.status = status[i];
      s.batch_results.push_back(std::move(r));
      continue;
    }
    if (!out[i].empty()) {
      r.raw_text = m.tokenizer_.decode(out[i].data(), static_cast<int>(out[i].size()));
      r.text = !r.raw_text.empty() && r.raw_text.front() == ' ' ? r.raw_text.substr(1) : r.raw_text;
    }
    // An encoded utterance gets a segment and is marked valid even if its text is empty, unlike
    // fill_result in session.cpp, which leaves the result alone when there are no tokens.
    ResultSegment seg;
    seg.text = r.text;
    r.segments.push_back(std::move(seg));
    r.timestamp_kind = 0;
    r.valid = 1;
    // Repetition wins over truncation, and in both cases the text decoded so far stays in the
    // result.
    r.status = repeated[i] != 0 ? TRANSCRIBE_ERR_OUTPUT_REPETITION
               : cut[i] != 0    ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                                : TRANSCRIBE_OK;
    r.encode_us = enc_us / k;
    r.decode_us = dec_us / k;
    s.batch_results.push_back(std::move(r));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    transcribe_log(kLogDebug,
                   "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms "
                   "(serial x%d)  decode=%.1fms (batched)",
                   count, T_max, bd.W, N, static_cast<double>(enc_us) / 1000.0, count,
                   static_cast<double>(dec_us) / 1000.0);
  return TRANSCRIBE_OK;
}

}  // namespace

// The tensor belongs to the context and goes with it. Clearing all three pointers makes
// store_cross_mask build afresh and keeps a second call from freeing twice.
void free_cross_mask(MoonshineStreamingSession& s) noexcept {
  safe_buffer_free(s.cross_mask_buffer);
  if (s.cross_mask_ctx != nullptr) ggml_free(s.cross_mask_ctx);
  s.cross_mask_buffer = nullptr;
  s.cross_mask_ctx = nullptr;
  s.cross_mask = nullptr;
}

// Rounds the length up to whole frames with zeros, since encode_window refuses anything else. With
// frame_len = 80, 170 samples become 240 and 160 stay as they are. Null or empty input gives an
// empty vector.
std::vector<float> pad_to_frame(const float* pcm, int64_t n, int frame_len) {
  if (pcm == nullptr || n <= 0) return {};
  std::vector<float> out(pcm, pcm + n);
  if (frame_len > 0 && n % frame_len != 0) out.resize(static_cast<size_t>((n / frame_len + 1) * frame_len), 0.0f);
  return out;
}

// Runs one utterance from samples to a filled result. Truncation and repetition are left as
// session flags with an OK status, which run then translates.
transcribe_status run_one(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* pcm,
                          int32_t n_samples, const transcribe_run_params* params) {
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  // The stages add to these counters, so they have to start at zero for each utterance.
  s.mel_us = s.encode_us = s.decode_us = 0;
  const Hparams& hp = m.hparams;
  const int P = hp.max_position_embeddings;
  const std::vector<float> padded = pad_to_frame(pcm, n_samples, hp.frame_len);
  const int F = encoder_frames(hp, static_cast<int64_t>(padded.size()));
  if (F > P) return frames_too_long(F, hp);
  // The encoder takes its sample count as an int, so a larger input is refused before the cast.
  if (padded.size() > static_cast<size_t>(INT32_MAX)) return frames_too_long(F, hp);
  std::vector<float> frames;
  int T = 0;
  if (auto e = encode_windowed(s, m, padded.data(), static_cast<int>(padded.size()), true, frames, T)) return e;
  if (T <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (T > P) {
    transcribe_log(kLogError, "moonshine_streaming adapter: frames [%d, %d) exceed the %d-entry position table", 0, T,
                   P);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  std::vector<float> adapted;
  if (auto e = run_adapter(s, m, frames, T, 0, dump_active(), adapted)) return e;
  // The cache's cross part is sized by T, which is known only after encoding. The call also clears
  // cross_ready until the projection below has run.
  if (auto e = ensure_kv_cache(s, m, T)) return e;
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  const int64_t start = graph::now_us();
  // The scheduler that alloc resets was already ensured by the encoder and adapter stages, so it
  // is not asked for again here.
  if (auto e = new_compute_ctx(s, moonshine::cross_kv_budget(m.weights.dec_layers.size(), false, 4),
          "moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory."))
    return e;
  CrossKvGraph cg = build_cross_kv_graph(s.compute_ctx, m.weights, hp, s.cache, T);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(s, cg.graph, kSiteCross, T))
    return graph::out_of_memory("moonshine_streaming decode: cross_kv graph allocation failed — out of memory.");
  ggml_backend_tensor_set(cg.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "moonshine_streaming decode: cross_kv compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // Set only once the projection has succeeded; decode refuses to start without it.
  s.cache.cross_ready = true;
  s.decode_us += graph::now_us() - start;
  return decode(s, m, T, params, true, false);
}

// Clears the old result, runs the utterance and maps the flags to a status. The transcript stays
// in the session when the status reports repetition or truncation.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const MoonshineStreamingModel*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (m->devices.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s->clear_result();
  if (s->trace != nullptr) s->trace->path = moonshine::DecodePath::kRebuilt;
  if (auto e = run_one(*s, *m, pcm, n_samples, params)) return e;
  // Tested first because decode sets the truncated flag along with the repetition flag.
  if (s->repetition != 0) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated != 0) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t count, const transcribe_run_params* params) {
  auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const MoonshineStreamingModel*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples == nullptr || count <= 0)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (m->devices.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Comes before batched_choice, whose answer depends on whether dumping is active.
  dump_init();
  const bool batched = batched_choice(*s, *m, count);
  if (s->trace != nullptr)
    s->trace->strategy = batched ? moonshine::BatchStrategy::kBatched : moonshine::BatchStrategy::kSerial;
  if (!batched) {
    // Going through run gives each utterance the same checks, clearing and status mapping as a
    // single call.
    const std::function<transcribe_status(const float*, int)> run_item = [s, params](const float* samples, int n) {
      return run(s, samples, n, params);
    };
    return s->run_batch_serial(pcm, n_samples, count, run_item);
  }
  return run_batched(*s, *m, pcm, n_samples, count, params);
}

}  // namespace transcribe::moonshine_streaming

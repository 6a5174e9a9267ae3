// The Canary batch hook: utterance by utterance through the serial driver
// on the processor (and whenever a transcript prefix must reach every
// decode), or encoded one by one and decoded together in one batched step
// graph on GPU-type backends.
#include "arch/canary/canary.hpp"

#include "batch.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::canary {
namespace {

// Runs a batch of utterances either one at a time through the session's serial driver or together
// on a GPU-type backend. In the batched path features are computed in parallel and each utterance
// is encoded on its own into host memory. The rows are then padded to the longest one, turned into
// cross-attention keys and values, and decoded in one step graph. Row i keeps its index in all the
// arrays, and a row that fails is only marked inactive, so results come out in input order. Both
// fallbacks to the serial driver come before anything is added to batch_results.
bool gpu_kind(const CanaryModel& m) {
  const int32_t k = m.devices.primary_kind;
  // An unknown kind counts as not GPU, so such a model takes the serial path.
  return k != kKindUnknown && k != kKindCpu && k != kKindAccel;
}

// Logs the message and yields the out-of-memory status, so a caller can write "return oom(...)" in
// one step.
transcribe_status oom(const char* fmt, auto... args) {
  return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, fmt, args...);
}

// The batched path has one prompt for every row and cannot carry the
// transcript prefix: a "canary2" batch with a prefix runs utterance by
// utterance so that each decode still sees it.
bool prefix_given(const CanaryModel& m, const transcribe_run_params* params) {
  // Null params, a null prefix and an empty string all count as no prefix; prefix[0] is read only
  // once both pointers are known to be set.
  return m.hparams.prompt_format == "canary2" && params != nullptr && params->prefix != nullptr &&
         params->prefix[0] != '\0';
}

}  // namespace

// Passes the family's single-utterance run to the driver as a callback, so every item gets the
// same params.
transcribe_status run_batch_serial(CanarySession& s, const float* const* pcm, const int32_t* n_samples, int32_t count,
                                   const transcribe_run_params* params) {
  if (s.trace != nullptr) s.trace->batched = false;
  const std::function<transcribe_status(const float*, int)> run_item = [&s, params](const float* samples, int n) {
    return run(&s, samples, n, params);
  };
  // This is the session's member function of the same name, not a recursive call.
  return s.run_batch_serial(pcm, n_samples, count, run_item);
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t count, const transcribe_run_params* params) {
  // 1.
  auto* s = dynamic_cast<CanarySession*>(session);
  // A null session and a session of another family both give a null cast result, so one test
  // covers them.
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || count < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const CanaryModel*>(s->model);
  if (m == nullptr || m->devices.backends.empty() || !m->frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 2.
  dump_init();
  // Each of these conditions alone forces the serial path; a batch of one, for instance, goes
  // there even on a GPU.
  if (count == 1 || !s->dec_flash || !gpu_kind(*m) || dump_active() || prefix_given(*m, params))
    return run_batch_serial(*s, pcm, n_samples, count, params);
  const CanaryHParams& hp = m->hparams;
  const size_t B = static_cast<size_t>(count);
  // 3.
  const LanguageChoice lang = choose_languages(params);
  const int32_t source_id = lang_token_id(hp, lang.source);
  const int32_t target_id = lang_token_id(hp, lang.target);
  // Languages are chosen once for the whole batch, so an unknown one fails the call and not just a
  // row. The pair is checked only when translating.
  if (source_id < 0 || target_id < 0 || (lang.translating && !pair_advertised(hp, lang.source, lang.target)))
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  // 4.
  const char* task = lang.translating ? "translate" : "asr";
  // The empty last argument is the transcript prefix: a "canary2" batch that has one was already
  // sent to the serial driver above.
  const std::vector<int32_t> prompt = hp.prompt_format == "canary2"
                                          ? build_prompt_canary2(*m, hp, source_id, target_id, task, lang.pnc, {})
                                          : build_prompt_canary(hp, source_id, target_id, task, lang.pnc);
  if (prompt.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int N = static_cast<int>(prompt.size());
  const int32_t L = context_limit(*s, *m);
  // The prompt alone would overflow the context. N equal to L passes and leaves L - N = 0 for the
  // output budget.
  if (N > L) return run_batch_serial(*s, pcm, n_samples, count, params);
  if (s->trace != nullptr) {
    s->trace->batched = true;
    s->trace->prompt_ids = prompt;
  }
  // 5, 6.
  std::vector<int32_t> statuses(B, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Elements are char and not bool because the workers below write them at the same time, and
  // neighbours in a vector<bool> may share a byte.
  std::vector<char> active(B, 0);
  std::vector<std::vector<float>> feats(B);
  std::vector<int> frames(B, 0);
  const int64_t mel_start = graph::now_us();
  // Each call writes only the slots of its own index, so no lock is needed. It returns true on
  // failure too; the row simply stays inactive.
  const std::function<bool(int)> features_item = [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (pcm[k] == nullptr || n_samples[k] < 1) return true;
    int n_mels = 0, n_frames = 0;
    if (m->frontend->compute(pcm[k], static_cast<uint64_t>(n_samples[k]), feats[k], &n_mels, &n_frames, 1, 0) ==
            TRANSCRIBE_OK &&
        n_frames > 0) {
      frames[k] = n_frames;
      active[k] = 1;
    }
    return true;
  };
  const int threads = s->n_threads >= 1 ? s->n_threads : std::min(8, resolve_n_threads(0));
  parallel_for(count, threads, features_item);
  const int64_t mel_total = graph::now_us() - mel_start;
  // 7.
  std::vector<std::vector<float>> enc(B);
  std::vector<int32_t> t_enc(B, 0);
  int64_t encode_total = 0;
  int T_max = 0;
  for (size_t i = 0; i < B; ++i) {
    // An abort ends the whole call before any result has been stored.
    if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (active[i] == 0) continue;
    const int32_t t_sub = subsampled_length(frames[i], hp.encoder.subsampling_factor);
    // A pos_emb_max_len of 0 means no limit. The check uses the predicted frame count, so an
    // overlong row is refused before the cost of encoding it.
    if (hp.encoder.pos_emb_max_len > 0 && t_sub > hp.encoder.pos_emb_max_len) {
      transcribe_log(kLogError,
                     "canary run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports "
                     "(~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                     static_cast<int>(i), t_sub, hp.encoder.pos_emb_max_len,
                     static_cast<double>(m->caps.max_audio_ms) / 1000.0);
      statuses[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      active[i] = 0;
      continue;
    }
    if (encode_one_to_host(*s, *m, feats[i].data(), frames[i], enc[i], t_enc[i], encode_total) != TRANSCRIBE_OK ||
        t_enc[i] < 1) {
      active[i] = 0;
      continue;
    }
    // Only rows that encoded well count here, so a refused long utterance does not widen the
    // batch.
    T_max = std::max(T_max, t_enc[i]);
  }
  // 8.
  const int n_active = static_cast<int>(std::count(active.begin(), active.end(), 1));
  // With no row left T_max is 0, so return before a cache or graph of that width is asked for. The
  // call succeeds and each row carries its own status.
  if (n_active == 0) {
    for (size_t i = 0; i < B; ++i) {
      UtteranceResult r;
      r.status = statuses[i];
      s->batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }
  // 9.
  const int budget = output_budget(*m, T_max, L - N);
  if (s->trace != nullptr) s->trace->budget = budget;
  int64_t w = 1024;
  while (w < static_cast<int64_t>(N) + budget) w *= 2;
  // The capacity doubles from 1024 until prompt and budget fit, then is capped at L. N = 10 with a
  // budget of 1500 gives 2048, or 1500 if L is 1500. Coarse sizes let later batches reuse the
  // cache.
  const int C = static_cast<int>(std::min<int64_t>(L, w));
  // 10.
  EncDecKvCache& kv = s->kv;
  // The cache is reused only if batch size, encoder width and capacity all match, since its
  // tensors are shaped by them.
  if (kv.ctx != nullptr && (kv.n_batch != count || kv.t_enc != T_max || kv.n_ctx != C)) cohere::kv_cache_free(kv);
  if (kv.ctx != nullptr) {
    // Wipes the previous batch's keys and values; cross_ready is cleared because the cross part is
    // filled again below.
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = kv.n_filled = 0;
    kv.cross_ready = false;
  } else {
    if (!cohere::kv_cache_init_batched(kv, m->devices.primary, C, T_max, hp.dec_d_model, hp.dec_n_layers, count,
                                       cache_kv_type(*s), cohere::kCanaryDecoder))
      return oom("canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x "
                 "%d batch) — out of memory.",
                 C, T_max, hp.dec_d_model, hp.dec_n_layers, count);
    if (s->trace != nullptr) ++s->trace->cache_builds;
  }
  // 11.
  const AedDecoder dec = decoder_view(*m);
  const int64_t decode_start = graph::now_us();
  // The encoder outputs are already in host memory, so the session's tensor pointer is dropped
  // before a new compute context is made.
  s->enc_out = nullptr;
  if (new_compute_ctx(*s, cohere::compute_budget(m->hparams.encoder, m->hparams.dec_n_layers, 8)) != TRANSCRIBE_OK)
    return oom("canary run_batch: cross-KV compute context allocation failed — out of memory.");
  cohere::CrossKvGraph cg = cohere::build_cross_kv_graph_batched(s->compute_ctx, dec, kv, T_max, count);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, cg.graph, kFamily, 5, T_max))
    return oom("canary run_batch: cross-KV graph allocation failed — out of memory.");
  {
    const size_t D = static_cast<size_t>(hp.dec_d_model), T = static_cast<size_t>(T_max);
    // Rows lie one after another, T x D floats each, with zeros as padding. With T = 100 and D =
    // 16, row 2 starts at 3200, and a row of 60 frames leaves its last 640 floats zero.
    std::vector<float> host(B * T * D, 0.0f);
    for (size_t i = 0; i < B; ++i)
      if (active[i] != 0) std::copy(enc[i].begin(), enc[i].end(), host.begin() + static_cast<ptrdiff_t>(i * T * D));
    ggml_backend_tensor_set(cg.encoder_out, host.data(), 0, host.size() * sizeof(float));
  }
  if (ggml_backend_sched_graph_compute(s->sched, cg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  // Set only after the compute succeeded, so a failure does not mark the cache as filled.
  kv.cross_ready = true;
  // 12.
  std::vector<ggml_fp16_t> cross_mask(B * static_cast<size_t>(T_max), ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < B; ++i) {
    // Zero opens a position and minus infinity hides it: 60 frames of 100 leave 40 hidden. An
    // inactive row keeps one open position, because a softmax over nothing but minus infinity
    // gives NaN.
    const int open = active[i] != 0 ? std::min(T_max, t_enc[i]) : 1;
    std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(T_max)), open,
                ggml_fp32_to_fp16(0.0f));
  }
  // 13.
  int W0 = 64;
  while (W0 > C) W0 /= 2;
  // W0 is now 64, or the first halving of it that fits C: C = 40 gives 32. It reaches 0 only when
  // C is 0.
  if (W0 == 0) W0 = C;
  // 14, 15.
  cohere::BatchedStepGraph slot;
  // Builds a step graph for a self-attention window of n_kv and hands its tensors to the decode
  // loop through io. The slot lives outside the lambda, while its tensors belong to the session's
  // compute context, which each call renews.
  const StepBuilder step_item = [&](int n_kv, EncDecStepIO& io) -> transcribe_status {
    if (new_compute_ctx(*s, cohere::compute_budget(m->hparams.encoder, m->hparams.dec_n_layers, 16)) !=
        TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    slot = cohere::build_step_graph_batched(s->compute_ctx, dec, kv, n_kv, T_max, count, s->dec_flash);
    if (slot.graph == nullptr || slot.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!alloc_graph_logged(s->sched, slot.graph, kFamily, 6, n_kv)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // Every new graph has its own mask tensor, so the mask is uploaded again after each
    // allocation.
    ggml_backend_tensor_set(slot.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io.tokens = slot.token_ids;
    io.positions = slot.pos_ids;
    io.positions_i64 = slot.kv_idx;
    io.mask = slot.self_mask;
    io.output = slot.argmax;
    io.graph = slot.graph;
    return TRANSCRIBE_OK;
  };
  std::vector<std::vector<int32_t>> outputs(B);
  std::vector<char> stops;
  // A nonzero status fails the whole batch, and no row result has been stored by then.
  if (auto e = encdec_batched_decode(*s, s->sched, step_item, prompt, N, W0, budget, C, hp.eos_id, count, active,
                                     outputs, nullptr, &stops))
    return e;
  const int64_t decode_total = graph::now_us() - decode_start;
  // 16.
  const bool keep_special = params != nullptr && params->keep_special_tags != 0;
  // Batch times are split evenly over the active rows: 90 ms of features over 3 rows is reported
  // as 30 ms each.
  const int64_t share = std::max(1, n_active);
  for (size_t i = 0; i < B; ++i) {
    UtteranceResult r;
    if (active[i] == 0) {
      r.status = statuses[i];
      s->batch_results.push_back(std::move(r));
      continue;
    }
    const std::vector<int32_t>& tokens = outputs[i];
    // A row that produced no tokens still ends with a status and timings, but gets no text or
    // segment and valid is not set.
    if (!tokens.empty()) {
      r.text = transcript_text(*m, tokens, keep_special);
      r.raw_text = m->tokenizer_.decode(tokens.data(), static_cast<int>(tokens.size()));
      ResultSegment seg;
      seg.text = r.text;
      r.segments.push_back(std::move(seg));
      r.valid = 1;
    }
    r.timestamp_kind = 0;
    const char stop = i < stops.size() ? stops[i] : static_cast<char>(kStopEndOfText);
    r.status = TRANSCRIBE_OK;
    // The text decoded so far stays in the result beside the error status. One such row is enough
    // to set the session's truncated flag, whether it stopped by repetition or by length.
    if (stop != kStopEndOfText) {
      r.status = stop == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
      s->truncated = 1;
    }
    r.mel_us = mel_total / share;
    r.encode_us = encode_total / share;
    r.decode_us = decode_total / share;
    s->batch_results.push_back(std::move(r));
  }
  // 17.
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    transcribe_log(kLogDebug,
                   "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                   "(serial x%d)  decode=%.1fms (batched)",
                   count, T_max, C, N, static_cast<double>(mel_total) / 1000.0,
                   static_cast<double>(encode_total) / 1000.0, count, static_cast<double>(decode_total) / 1000.0);
  // Success here speaks for the batch only; failed or cut-off rows show in their own status.
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary

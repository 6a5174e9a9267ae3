// The Cohere batch hook: utterance by utterance through the serial driver
// on the processor, or encoded one by one and decoded together in one
// batched step graph on GPU-type backends.
#include "arch/cohere/cohere.hpp"

#include "batch.hpp"
#include "checked_math.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::cohere {
namespace {

// Counts as a GPU each kind other than unknown, processor and accelerator, so a kind added later
// would take the batched route by default.
bool gpu_kind(const CohereModel& m) {
  const int32_t k = m.devices.primary_kind;
  return k != kKindUnknown && k != kKindCpu && k != kKindAccel;
}

// The text passes through "%s", so a percent sign in it is printed and not read as a format.
// Returning the status lets callers log and leave in one statement.
transcribe_status oom(const char* message) {
  transcribe_log(kLogError, "%s", message);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace

// On the batched route each input gets one entry in batch_results, in input order, and a failure
// of one utterance travels in its entry's status. A returned error stands for the batch as a whole
// and comes before any entry has been pushed.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t count, const transcribe_run_params* params) {
  // 1.
  auto* s = dynamic_cast<CohereSession*>(session);
  // The cast also yields null for a session of another family, so this one test covers that and a
  // null session.
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || count < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const CohereModel*>(s->model);
  if (m == nullptr || m->devices.backends.empty() || !m->frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  // 2.
  const bool batched = count != 1 && s->dec_flash && gpu_kind(*m) && !dump_active();
  if (s->trace != nullptr) s->trace->batched = batched;
  // A lone utterance gains nothing from batching, and the batched step graph can only be built
  // with flash attention. Active dumping also keeps the serial route.
  if (!batched) {
    const std::function<transcribe_status(const float*, int)> run_item = [s, params](const float* samples, int n) {
      return run(s, samples, n, params);
    };
    return s->run_batch_serial(pcm, n_samples, count, run_item);
  }
  const CohereHParams& hp = m->hparams;
  const size_t B = static_cast<size_t>(count);
  // 3.
  std::vector<int32_t> prompt;
  // One prompt serves the whole batch, since the language comes from the shared run parameters. A
  // nonzero return means no prompt could be made.
  if (prompt_ids(*m, params != nullptr ? params->language : nullptr, prompt, false)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t Q = kv_limit(*s, *m);
  // The window must hold at least the prompt. This also keeps Q - kPromptLength in the budget
  // below from going negative.
  if (Q < kPromptLength) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 4.
  std::vector<std::vector<float>> feats(B);
  std::vector<int> frames(B, 0);
  // Workers set flags of different utterances at the same time. One char per flag gives each its
  // own memory location, which the packed bits of vector<bool> would not.
  std::vector<char> active(B, 0);
  const int64_t mel_start = graph::now_us();
  const std::function<bool(int)> features_item = [&](int i) {
    const size_t k = static_cast<size_t>(i);
    // An unusable input still returns true and merely stays inactive, so it ends with the default
    // invalid-argument status while its neighbours go on.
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
  parallel_for(count, s->n_threads, features_item);
  const int64_t mel_total = graph::now_us() - mel_start;
  // 5.
  std::vector<int32_t> statuses(B, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  std::vector<std::vector<float>> enc(B);
  std::vector<int32_t> t_enc(B, 0);
  int64_t encode_total = 0;
  int T_max = 0;
  for (size_t i = 0; i < B; ++i) {
    // Checked between utterances, so an abort waits for at most the one being encoded and leaves
    // no partial results behind.
    if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (active[i] == 0) continue;
    const int32_t t_sub = subsampled_length(frames[i], hp.encoder.subsampling_factor);
    if (hp.encoder.pos_emb_max_len > 0 && t_sub > hp.encoder.pos_emb_max_len) {
      transcribe_log(kLogError,
                     "cohere run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports "
                     "(~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                     static_cast<int>(i), t_sub, hp.encoder.pos_emb_max_len,
                     static_cast<double>(m->caps.max_audio_ms) / 1000.0);
      statuses[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      active[i] = 0;
      continue;
    }
    // A failed or empty encoding drops only this utterance, which keeps the default status set
    // above.
    if (encode_one_to_host(*s, *m, feats[i].data(), frames[i], enc[i], t_enc[i], encode_total) != TRANSCRIBE_OK ||
        t_enc[i] < 1) {
      active[i] = 0;
      continue;
    }
    // Only utterances that encoded count, so a rejected long one does not widen the cache for the
    // others.
    T_max = std::max(T_max, t_enc[i]);
  }
  // 6.
  const int n_active = static_cast<int>(std::count(active.begin(), active.end(), 1));
  // Leaving here also avoids building a cache and graphs for zero encoder frames.
  if (n_active == 0) {
    for (size_t i = 0; i < B; ++i) {
      UtteranceResult r;
      r.status = statuses[i];
      s->batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }
  // 7.
  const int budget = std::max(
      0, std::min(Q - kPromptLength, std::max(512, token_budget_for_audio(T_max, m->budget.ms_per_audio_token))));
  // The window doubles until prompt and budget fit, then is capped at Q: a sum of 1500 gives 2048,
  // which a Q of 1800 cuts to 1800. The coarse steps let batches of similar length share one cache
  // shape.
  int64_t w = 1024;
  while (w < kPromptLength + budget) w *= 2;
  const int W = static_cast<int>(std::min<int64_t>(Q, w));
  // 8.
  EncDecKvCache& cache = s->cache;
  // The tensors are sized by all three values, so a cache is reused only when batch size, encoder
  // width and window match exactly.
  if (cache.ctx != nullptr && (cache.n_batch != count || cache.t_enc != T_max || cache.n_ctx != W))
    kv_cache_free(cache);
  if (cache.ctx != nullptr) {
    // Zeroes the keys and values of the previous batch. The counters restart with it, and
    // cross_ready stays false until the new cross projections have been computed.
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_past = cache.n_filled = 0;
    cache.cross_ready = false;
  } else {
    // The cache has a slot for each input, inactive ones included, so the slot number equals the
    // input index in the copies, masks and outputs below.
    if (!kv_cache_init_batched(cache, m->devices.primary, W, T_max, hp.dec_hidden, hp.dec_n_layers, count,
                               cache_kv_type(*s)))
      return oom("cohere run_batch: batched KV cache allocation failed — out of memory.");
    if (s->trace != nullptr) ++s->trace->cache_builds;
  }
  // 9.
  const AedDecoder dec = decoder_view(*m);
  // The clock starts before the cross projection, so the decode time includes that and the
  // building of step graphs.
  const int64_t decode_start = graph::now_us();
  // Dropped before the compute context is renewed, so the session keeps no pointer to a tensor of
  // an earlier graph.
  s->encoder_out = nullptr;
  if (new_compute_ctx(*s, compute_budget(m->hparams.encoder, m->hparams.dec_n_layers, 8)) != TRANSCRIBE_OK)
    return oom("cohere run_batch: ggml_init for cross_kv failed — out of memory.");
  CrossKvGraph cg = build_cross_kv_graph_batched(s->compute_ctx, dec, cache, T_max, count);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, cg.graph, kFamily, 5, T_max))
    return oom("cohere run_batch: cross_kv graph allocation failed — out of memory.");
  {
    const size_t D = static_cast<size_t>(hp.dec_hidden), T = static_cast<size_t>(T_max);
    // Each utterance owns T rows of D floats and starts at i * T * D; with T = 7 and D = 64,
    // utterance 2 starts at 896. Shorter ones keep zero rows at the end, which the cross mask
    // hides.
    std::vector<float> host(B * T * D, 0.0f);
    for (size_t i = 0; i < B; ++i)
      if (active[i] != 0) std::copy(enc[i].begin(), enc[i].end(), host.begin() + static_cast<ptrdiff_t>(i * T * D));
    ggml_backend_tensor_set(cg.encoder_out, host.data(), 0, host.size() * sizeof(float));
  }
  if (ggml_backend_sched_graph_compute(s->sched, cg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  cache.cross_ready = true;
  // 10.
  std::vector<ggml_fp16_t> cross_mask(B * static_cast<size_t>(T_max), ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < B; ++i) {
    // An inactive slot still runs through the graph and keeps one open frame, because a soft-max
    // over nothing but minus infinity gives NaN.
    const int open = active[i] != 0 ? std::min(T_max, t_enc[i]) : 1;
    std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(T_max)), open,
                ggml_fp32_to_fp16(0.0f));
  }
  // 11.
  int initial = 64;
  while (initial > W) initial /= 2;
  // The start size is 64 halved until it fits, so W = 40 gives 32; W itself stands in when halving
  // reaches zero.
  if (initial == 0) initial = W;
  // 12.
  BatchedStepGraph slot;
  // Builds a step graph for the window size the driver asks for and hands over its tensors. Each
  // call renews the compute context, so the pointers in io must be replaced together with the
  // graph.
  const StepBuilder step_item = [&](int n_kv, EncDecStepIO& io) -> transcribe_status {
    if (new_compute_ctx(*s, compute_budget(m->hparams.encoder, m->hparams.dec_n_layers, 16)) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    slot = build_step_graph_batched(s->compute_ctx, dec, cache, n_kv, T_max, count, s->dec_flash);
    if (slot.graph == nullptr || slot.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!alloc_graph_logged(s->sched, slot.graph, kFamily, 6, n_kv)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // The cross mask stays the same from step to step, so it is not part of io. A newly built
    // graph has a new, unfilled tensor and needs it uploaded again.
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
  if (auto e = encdec_batched_decode(*s, s->sched, step_item, prompt, kPromptLength, initial, budget, W, hp.eos_id,
                                     count, active, outputs, nullptr, &stops))
    return e;
  const int64_t decode_total = graph::now_us() - decode_start;
  // 13.
  const int64_t share = std::max(1, n_active);
  for (size_t i = 0; i < B; ++i) {
    UtteranceResult r;
    if (active[i] == 0) {
      r.status = statuses[i];
      s->batch_results.push_back(std::move(r));
      continue;
    }
    const std::vector<int32_t>& tokens = outputs[i];
    // An utterance without tokens gets no text and no segment but can still end with an OK status.
    if (!tokens.empty()) {
      r.raw_text = m->tokenizer_.decode(tokens.data(), static_cast<int>(tokens.size()));
      r.text = !r.raw_text.empty() && r.raw_text.front() == ' ' ? r.raw_text.substr(1) : r.raw_text;
      ResultSegment seg;
      seg.text = r.text;
      r.segments.push_back(std::move(seg));
      r.valid = 1;
    }
    r.timestamp_kind = 0;
    // A missing stop entry counts as a normal end of text.
    const char stop = i < stops.size() ? stops[i] : static_cast<char>(kStopEndOfText);
    r.status = TRANSCRIBE_OK;
    if (stop != kStopEndOfText) {
      r.status = stop == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
      // The text decoded so far stays in the result. One utterance cut short is enough to set the
      // flag for the session.
      s->truncated = 1;
    }
    // The batch times are split evenly over the active utterances: 90 ms of mel work for three
    // gives 30 ms each. Integer division drops the remainder.
    r.mel_us = mel_total / share;
    r.encode_us = encode_total / share;
    r.decode_us = decode_total / share;
    s->batch_results.push_back(std::move(r));
  }
  // 14.
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    transcribe_log(kLogDebug,
                   "cohere run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                   "(serial x%d)  decode=%.1fms (batched)",
                   count, T_max, W, kPromptLength, static_cast<double>(mel_total) / 1000.0,
                   static_cast<double>(encode_total) / 1000.0, count, static_cast<double>(decode_total) / 1000.0);
  // 15.
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere

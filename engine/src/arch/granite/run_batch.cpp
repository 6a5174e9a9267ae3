// Several Granite utterances in one call: one shared prompt, features in
// parallel, each utterance encoded on its own, then one batched prefill and
// one batched greedy loop against a batched cache. Without flash attention,
// while dumping, for one utterance, or when the shared prompt's keywords
// do not fit an utterance, the utterances run one after another.
#include "arch/granite/granite.hpp"

#include "batch.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "run_validation.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace transcribe::granite {
namespace {

// State one utterance carries from feature extraction to its result. It starts as failed with
// TRANSCRIBE_ERR_INVALID_ARGUMENT, so any early exit from the encode loop already leaves a
// reportable status. Only an utterance that encodes and fits the context sets ok, and later stages
// read ids and audio only behind that flag.
struct Item {
  bool ok = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Zero stands for missing input or failed feature extraction, and the encode loop skips such an
  // item.
  int32_t frames = 0;
  std::vector<float> features;
  std::vector<float> audio;
  int32_t n_audio = 0;
  int32_t T_prompt = 0;
  // Shared prefix, then n_audio placeholder zeros, then shared suffix; T_prompt is the length of
  // the whole.
  std::vector<int32_t> ids;
};

}  // namespace

// Fallback that hands each utterance to run() with the same params. run_batch uses it both before
// any work and in the middle of encoding.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                   int32_t count, const transcribe_run_params* params) {
  return session->run_batch_serial(pcm, n_samples, count, [session, params](const float* one, int n) {
    return run(session, one, n, params);
  });
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t count, const transcribe_run_params* params) {
  // A dynamic_cast of a null pointer yields null, so a null session gets through these two lines
  // and is refused just below.
  auto* s = dynamic_cast<GraniteSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const GraniteModel*>(s->model) : nullptr;
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || count < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (m == nullptr || m->devices.backends.empty() || !m->mel_frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = check_run_texts_decode(params)) return st;
  dump_init();
  // dump_init has to come before dump_active is asked.
  if (!s->decoder_flash || dump_active() || count == 1) return run_batch_serial(session, pcm, n_samples, count, params);

  const GraniteHparams& hp = m->hparams;
  const int32_t n_ctx =
      s->n_ctx > 0 ? std::min(s->n_ctx, hp.dec_max_position_embeddings) : hp.dec_max_position_embeddings;
  std::vector<int32_t> prefix_ids, suffix_ids;
  int64_t keyword_tokens = 0;
  // Audio lengths are not known yet, so the shared prompt is built against n_ctx - 320 alone. The
  // encode loop repeats the comparison per utterance with its audio tokens subtracted, which is
  // why keyword_tokens is kept.
  if (build_prompt(*m, params, n_ctx - 320, prefix_ids, suffix_ids, &keyword_tokens) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  const int B = count;
  std::vector<Item> items(static_cast<size_t>(B));
  const int64_t mel_start = graph::now_us();
  // Each worker touches only items[i], and the vector already has its final size, so no lock is
  // needed. A failure is recorded as frames = 0 while the lambda still returns true, so one bad
  // utterance does not decide the fate of the others.
  parallel_for(B, resolve_n_threads(s->n_threads), [&](int i) {
    Item& it = items[static_cast<size_t>(i)];
    if (pcm[i] != nullptr && n_samples[i] > 0 &&
        stack_features(*m->mel_frontend, pcm[i], n_samples[i], 1, it.features, &it.frames, kFamily) != TRANSCRIBE_OK)
      it.frames = 0;
    return true;
  });
  const int64_t mel_us = graph::now_us() - mel_start;

  int64_t encode_us = 0;
  for (int i = 0; i < B; ++i) {
    // An abort ends the whole call here, before anything has been appended to batch_results.
    if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    Item& it = items[static_cast<size_t>(i)];
    if (it.frames < 1) continue;
    const int64_t enc_start = graph::now_us();
    // On failure the item keeps its initial status and its time is left out of encode_us.
    if (encode_features(*s, *m, it.features, it.frames, it.audio, it.n_audio, "granite encode_one") != TRANSCRIBE_OK ||
        it.n_audio < 1)
      continue;
    encode_us += graph::now_us() - enc_start;
    // The shared prompt is only valid if its keywords also fit beside this utterance's audio. With
    // n_ctx = 4096 and n_audio = 500 the room is 3276 tokens, so 3500 keyword tokens send the
    // whole batch to the serial path. Encodings made so far are dropped, and no result has been
    // pushed yet, so none can appear twice.
    if (std::max(0, n_ctx - it.n_audio - 320) < keyword_tokens)
      return run_batch_serial(session, pcm, n_samples, count, params);
    it.ids = prefix_ids;
    it.ids.resize(it.ids.size() + static_cast<size_t>(it.n_audio), 0);
    it.ids.insert(it.ids.end(), suffix_ids.begin(), suffix_ids.end());
    it.T_prompt = static_cast<int32_t>(it.ids.size());
    // Being too long costs only this utterance its place; the others go on. The sum is widened to
    // 64 bits so it cannot overflow.
    if (int64_t{it.T_prompt} + kOutputReserve > n_ctx) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                     "output within the %d-token context (need %d). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it.",
                     i, it.n_audio, it.T_prompt - it.n_audio, n_ctx, it.T_prompt + kOutputReserve);
      it.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    it.ok = true;
    it.status = TRANSCRIBE_OK;
  }

  // T, the longest accepted prompt, becomes the common prefill width, and A, the longest audio,
  // drives the shared token budget. Failed items influence neither.
  int32_t T = 0, A = 0, n_ok = 0;
  for (const Item& it : items) {
    if (!it.ok) continue;
    T = std::max(T, it.T_prompt);
    A = std::max(A, it.n_audio);
    ++n_ok;
  }
  // With nothing to decode the call itself still succeeds, and each utterance reports its own
  // status in input order. Past this point n_ok is at least 1, which the divisions at the end rely
  // on.
  if (n_ok == 0) {
    for (const Item& it : items) {
      UtteranceResult r;
      r.status = it.status;
      s->batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }
  // One budget serves the whole batch, sized for the longest audio. Every accepted prompt left
  // kOutputReserve free, so the cap n_ctx - T does not push the budget below that reserve.
  int32_t budget = token_budget(*m, params, std::max(A, 1));
  budget = std::max(budget, kOutputReserve);
  budget = std::min(budget, n_ctx - T);
  budget = std::max(budget, 0);
  // Cache length doubles from 1024 until prompt and output fit, so batches of similar size get the
  // same length and can reuse the cache. T = 900 with a budget of 400 needs 1300 and gets 2048; an
  // n_ctx of 1500 would cut that to 1500, still enough because T + budget never exceeds n_ctx.
  int64_t L = 1024;
  while (L < int64_t{T} + budget) L *= 2;
  L = std::min<int64_t>(L, n_ctx);
  const int32_t len = static_cast<int32_t>(L);

  // The cache is reused only when both batch size and length match, and is zeroed so no state from
  // the previous batch remains.
  if (s->kv_batched.k != nullptr && s->kv_batched_n_seq == B && s->kv_batched_n_ctx == len) {
    ggml_backend_buffer_clear(s->kv_batched.buffer, 0);
  } else {
    kv_cache_free(s->kv_batched);
    // The recorded shape is cleared before allocation and set again only after success, so a
    // failed allocation cannot pass for a reusable cache.
    s->kv_batched_n_seq = s->kv_batched_n_ctx = 0;
    if (!kv_cache_init_batched(s->kv_batched, m->devices.primary, len, hp.dec_head_dim, hp.dec_n_kv_heads,
                               hp.dec_n_layers, B, s->kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.",
                     len, B);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s->kv_batched_n_seq = B;
    s->kv_batched_n_ctx = len;
  }

  // Batched prefill.
  const int64_t prefill_start = graph::now_us();
  if (new_compute_ctx(*s, prefill_budget(hp.dec_n_layers, size_t{64} << 20)) != TRANSCRIBE_OK)
    return graph::out_of_memory("granite run_batch: prefill compute context allocation failed — out of memory.");
  GraniteBatchedPrefillGraph pg =
      build_prefill_graph_batched(s->compute_ctx, m->weights.dec, hp, s->kv_batched, T, std::max(A, 1), B,
                                  s->decoder_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = ensure_sched(*s, *m)) return st;
  // The scheduler is reset before each new graph is allocated, and inputs are written only after
  // allocation, when the tensors have memory.
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, pg.graph, kFamily, 5, T))
    return graph::out_of_memory("granite run_batch: batched prefill graph allocation failed — out of memory.");
  const size_t D = static_cast<size_t>(hp.dec_hidden_size), Tz = static_cast<size_t>(T);
  {
    // Buffers are laid out utterance by utterance, each T columns wide, with shorter prompts
    // padded on the right by id 0.
    std::vector<int32_t> ids(Tz * B, 0), last(static_cast<size_t>(B), 0), positions(Tz * B);
    std::vector<float> audio(D * Tz * B, 0.0f), keep(Tz * B, 1.0f);
    std::vector<int64_t> rows(Tz * B);
    for (int b = 0; b < B; ++b) {
      const Item& it = items[static_cast<size_t>(b)];
      // Rows and positions are filled even for a failed utterance, because it still occupies a
      // slot in the graph and its indices must be valid.
      for (size_t t = 0; t < Tz; ++t) {
        rows[b * Tz + t] = static_cast<int64_t>(t);
        positions[b * Tz + t] = static_cast<int32_t>(t);
      }
      if (!it.ok) continue;
      std::copy(it.ids.begin(), it.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(b * Tz));
      // The first output token comes from the last real column, not from column T - 1. For prompts
      // of 50 and 70 tokens, T is 70 and the first utterance reads column 49.
      last[static_cast<size_t>(b)] = it.T_prompt - 1;
      for (int32_t j = 0; j < it.n_audio; ++j) {
        // With T = 70, a prefix of 10 tokens, b = 1 and j = 3, the column is 70 + 10 + 3 = 83.
        // Audio goes there, and keep drops to 0 in exactly the columns audio fills.
        const size_t col = b * Tz + prefix_ids.size() + static_cast<size_t>(j);
        std::copy_n(it.audio.begin() + static_cast<std::ptrdiff_t>(j * D), D,
                    audio.begin() + static_cast<std::ptrdiff_t>(col * D));
        keep[col] = 0.0f;
      }
    }
    // A plain causal mask, identical for every utterance. Padding needs no entry of its own: it
    // lies to the right of the last real token, which sees only columns up to itself.
    std::vector<ggml_fp16_t> mask(Tz * Tz * B);
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    for (int b = 0; b < B; ++b)
      for (size_t i = 0; i < Tz; ++i)
        for (size_t j = 0; j < Tz; ++j) mask[(b * Tz + i) * Tz + j] = j <= i ? zero : closed;
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last, last.data(), 0, last.size() * sizeof(int32_t));
  }
  sched_set_n_threads(s->sched, s->n_threads);
  if (ggml_backend_sched_graph_compute(s->sched, pg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  std::vector<int32_t> first(static_cast<size_t>(B), 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  BatchedDecodeStart start;
  // Failed utterances stay inactive. The others continue at their own T_prompt rather than at T,
  // and their outputs begin with the token the prefill chose.
  start.active.assign(static_cast<size_t>(B), 0);
  start.first_token.assign(static_cast<size_t>(B), 0);
  start.position.assign(static_cast<size_t>(B), 0);
  std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(B));
  for (int b = 0; b < B; ++b) {
    const Item& it = items[static_cast<size_t>(b)];
    if (!it.ok) continue;
    start.active[static_cast<size_t>(b)] = 1;
    start.first_token[static_cast<size_t>(b)] = first[static_cast<size_t>(b)];
    start.position[static_cast<size_t>(b)] = it.T_prompt;
    outputs[static_cast<size_t>(b)] = {first[static_cast<size_t>(b)]};
  }
  const int64_t prefill_us = graph::now_us() - prefill_start;

  // The prefill's argmax has already been copied out, so the compute context can now be renewed
  // for the step graph. The cache filled by the prefill is carried over.
  if (new_compute_ctx(*s, step_budget(hp.dec_n_layers, size_t{32} << 20)) != TRANSCRIBE_OK)
    return graph::out_of_memory("granite run_batch: step compute context allocation failed — out of memory.");
  GraniteBatchedStepGraph sg = build_step_graph_batched(s->compute_ctx, m->weights.dec, hp, s->kv_batched, len, B,
                                                        s->decoder_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, sg.graph, kFamily, 6, len))
    return graph::out_of_memory("granite run_batch: batched step graph allocation failed — out of memory.");
  EncDecStepIO io;
  io.tokens = sg.ids;
  io.positions = sg.positions;
  io.positions_i64 = sg.rows;
  io.mask = sg.mask;
  io.output = sg.argmax;
  io.graph = sg.graph;
  BatchedDecodeStats stats;
  std::vector<char> reasons;
  if (auto st = causal_lm_batched_decode(*s, s->sched, io, B, len, hp.eos_id, budget, start, outputs, &stats,
                                         &reasons))
    return st;

  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    // Length of the longest output, including the token that came from the prefill.
    size_t steps = 0;
    for (const auto& o : outputs) steps = std::max(steps, o.size());
    const double loop_ms = static_cast<double>(stats.elapsed_us) / 1000.0;
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                   "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                   B, len, static_cast<int>(steps), T, std::max(A, 1), static_cast<double>(mel_us) / 1000.0,
                   static_cast<double>(encode_us) / 1000.0, B, static_cast<double>(prefill_us) / 1000.0, loop_ms,
                   steps > 0 ? loop_ms / static_cast<double>(steps) : 0.0);
  }

  const Tokenizer& tok = m->tokenizer_;
  for (int b = 0; b < B; ++b) {
    const Item& it = items[static_cast<size_t>(b)];
    UtteranceResult r;
    r.status = it.status;
    if (it.ok) {
      std::vector<int32_t>& out = outputs[static_cast<size_t>(b)];
      // The end token is not part of the transcript.
      if (!out.empty() && out.back() == hp.eos_id) out.pop_back();
      std::string text = tok.decode(out.data(), static_cast<int>(out.size()));
      // A transcript prefix follows the single run's rules.
      const bool has_prefix = params != nullptr && params->prefix != nullptr;
      // If the text is empty or all spaces, find_first_not_of returns npos and min turns that into
      // the full length, so everything is erased.
      if (has_prefix) text.erase(0, std::min(text.size(), text.find_first_not_of(' ')));
      r.valid = 1;
      r.status = TRANSCRIBE_OK;
      // Duration in milliseconds. The product needs 64 bits: in 32 bits it would overflow beyond
      // 2,147,483 samples, about 134 seconds at 16 kHz.
      finish_result_batch(*m, params, text, int64_t{n_samples[b]} * 1000 / hp.sample_rate, r);
      // Set after finish_result_batch so this value stands; it decodes again because text has lost
      // its leading spaces.
      if (has_prefix) r.raw_text = std::string(params->prefix) + tok.decode(out.data(), static_cast<int>(out.size()));
      const char reason = reasons[static_cast<size_t>(b)];
      // Zero is a normal end, 2 is repetition, and any other value is truncation. The text is kept
      // in both cases, and the session's truncated flag is raised for either.
      if (reason != 0) {
        r.status = reason == 2 ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        s->truncated = 1;
      }
      // Batch-wide times are shared equally: 90 ms of feature work over three accepted utterances
      // reports 30 ms each.
      r.mel_us = mel_us / n_ok;
      r.encode_us = encode_us / n_ok;
      r.decode_us = stats.elapsed_us / n_ok;
    }
    // Pushed for failed utterances too, so result b belongs to input b.
    s->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite

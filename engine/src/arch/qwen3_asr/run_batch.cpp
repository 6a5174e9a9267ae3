// Several Qwen3-ASR utterances in one call: features in parallel, one
// encoder graph over the padded batch, one batched prefill and one greedy
// loop that advances every utterance together; per-utterance runs when the
// batched graphs cannot serve the call.
#include "arch/qwen3_asr/qwen3_asr.hpp"

#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "run_validation.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::qwen3_asr {
namespace {

// The per-utterance working state of one call.
struct BatchItems {
  // Sizes the vectors to n up front, so that parallel workers write to their own slots without any
  // resizing or locking. The default status is what an utterance reports if it is rejected without
  // a more specific reason.
  explicit BatchItems(int n)
      : valid(static_cast<size_t>(n), 0),
        status(static_cast<size_t>(n), TRANSCRIBE_ERR_INVALID_ARGUMENT),
        features(static_cast<size_t>(n)),
        frames(static_cast<size_t>(n), 0),
        plans(static_cast<size_t>(n)),
        T_enc(static_cast<size_t>(n), 0),
        enc(static_cast<size_t>(n)),
        prompt(static_cast<size_t>(n)),
        length(static_cast<size_t>(n), 0),
        tokens(static_cast<size_t>(n)) {}
  // Plain chars rather than vector<bool>, whose packed bits cannot be written from several threads
  // at once. An utterance may go from 1 to 0 at later checks; its slot in the batch stays.
  std::vector<char> valid;
  // Read only for utterances whose valid flag is 0; the outcome of the others comes from parsing
  // and the stop reason.
  std::vector<int32_t> status;
  std::vector<std::vector<float>> features;
  std::vector<int32_t> frames;
  std::vector<ChunkPlan> plans;
  // Number of audio tokens without padding; it stays 0 for utterances dropped before encoding.
  std::vector<int32_t> T_enc;
  std::vector<std::vector<float>> enc;
  std::vector<std::vector<int32_t>> prompt;
  // Prompt length in ids, audio placeholders included; also the position where the utterance's
  // decoding starts.
  std::vector<int32_t> length;
  std::vector<std::vector<int32_t>> tokens;
};

// Takes the batch from samples to per-utterance embeddings in it.enc. A bad utterance only loses
// its valid flag, while a failure of the shared graphs ends the call. Both timers are added to, so
// the caller must start them at zero.
transcribe_status run_batch_body(QwenAsrSession& s, const QwenAsrModel& m, const float* const* pcm,
                                 const int32_t* n_samples, int n, int audio_budget, BatchItems& it, int64_t& mel_us,
                                 int64_t& encode_us) {
  const QwenAsrHParams& hp = m.hparams;
  const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  int n_mels = hp.num_mels;
  const int64_t mel_start = graph::now_us();
  // Runs on worker threads and touches only slot i. Feature extraction gets one thread, since the
  // parallelism is already across utterances. A rejected input also returns true: it just keeps
  // valid at 0 and the default status.
  auto features_item = [&](int i) {
    const size_t u = static_cast<size_t>(i);
    if (pcm[i] == nullptr || n_samples[i] < 1) return true;
    int mels = 0;
    int frames = 0;
    if (m.mel_frontend->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), it.features[u], &mels, &frames, 1, 0) ==
            TRANSCRIBE_OK &&
        mels == n_mels) {
      it.frames[u] = frames;
      it.valid[u] = 1;
    }
    return true;
  };
  parallel_for(n, threads, features_item);
  mel_us += graph::now_us() - mel_start;

  int chunks_max = 0;
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (it.valid[u] == 0) continue;
    it.plans[u] = chunk_plan(it.frames[u], hp);
    if (it.plans[u].n_chunks < 1) {
      it.valid[u] = 0;
      continue;
    }
    // The budget is the limit less hint, template and output reserve, so this rejects the same
    // lengths as the first check of a single run, but for this utterance alone.
    if (it.plans[u].valid_tokens > audio_budget) {
      transcribe_log(kLogError,
                     "qwen3_asr run_batch: utterance %d input too long — %d audio tokens, at most %d fit the context "
                     "with the prompt and output. See transcribe_capabilities.max_audio_ms.",
                     i, it.plans[u].valid_tokens, audio_budget);
      it.valid[u] = 0;
      it.status[u] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    it.T_enc[u] = it.plans[u].valid_tokens;
    chunks_max = std::max(chunks_max, it.plans[u].n_chunks);
  }
  // Nothing is left to encode. The caller finds no valid utterance and reports the individual
  // statuses.
  if (chunks_max == 0) return TRANSCRIBE_OK;

  if (auto st = new_compute_ctx(s, compute_budget(m.weights, 16, true, false))) return st;
  if (auto st = ensure_sched(s, m, false)) return st;
  // Takes the first valid plan, which must exist because chunks_max is above 0. Its chunk_frames
  // stands for the whole batch, so the plans have to agree on that value.
  const ChunkPlan& any = it.plans[static_cast<size_t>(std::find(it.valid.begin(), it.valid.end(), 1) - it.valid.begin())];
  const size_t block = static_cast<size_t>(n_mels) * static_cast<size_t>(any.chunk_frames);
  std::vector<float> chunks(static_cast<size_t>(n) * static_cast<size_t>(chunks_max) * block, 0.0f);
  // Each utterance owns chunks_max consecutive chunks, starting at i * chunks_max. With n = 3 and
  // chunks_max = 4, utterance 2 starts at chunk 8; if it has two chunks, 10 and 11 stay zero. A
  // rejected utterance keeps an all-zero slot.
  for (int i = 0; i < n; ++i)
    if (it.valid[static_cast<size_t>(i)] != 0)
      copy_chunks(it.features[static_cast<size_t>(i)], n_mels, it.plans[static_cast<size_t>(i)], chunks,
                  static_cast<size_t>(i) * static_cast<size_t>(chunks_max));
  std::vector<float> conv;
  const int64_t sub_start = graph::now_us();
  if (auto st = subsample_chunks(s, m, chunks, n * chunks_max, conv)) return st;
  encode_us += graph::now_us() - sub_start;

  QwenAsrEncoderBatchGraph g =
      build_encoder_graph_batched(s.compute_ctx, m.weights, hp, chunks_max, n, s.encoder_use_flash);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, kFamily, 1366, n)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.subsample_in, conv.data(), 0, ggml_nbytes(g.subsample_in));
  const std::vector<float> pos = sinusoid_table(hp.enc_d_model, g.per_chunk_aftercnn, 10000.0);
  ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, ggml_nbytes(g.pos_emb_in));
  const size_t E = static_cast<size_t>(g.tokens_per_utterance);
  // Starts fully closed, with one E x E mask per utterance; the loop then opens the columns of
  // real tokens in each row. With E = 8 and 5 valid tokens, columns 0 to 4 are open and padding
  // columns 5 to 7 stay at minus infinity.
  std::vector<float> mask(E * E * static_cast<size_t>(n), -INFINITY);
  for (int i = 0; i < n; ++i) {
    // At least one column is opened even for a rejected utterance with no tokens: a softmax over a
    // row of nothing but minus infinity would give NaN.
    const size_t open = static_cast<size_t>(std::max(1, it.T_enc[static_cast<size_t>(i)]));
    for (size_t r = 0; r < E; ++r)
      std::fill_n(mask.begin() + static_cast<ptrdiff_t>((static_cast<size_t>(i) * E + r) * E), open, 0.0f);
  }
  // The element type of the mask input depends on the attention path, half floats for flash
  // attention and floats otherwise, and the upload must match it in size.
  if (s.encoder_use_flash) {
    std::vector<ggml_fp16_t> half(mask.size());
    for (size_t k = 0; k < mask.size(); ++k) half[k] = ggml_fp32_to_fp16(mask[k]);
    ggml_backend_tensor_set(g.attn_mask_in, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  } else {
    ggml_backend_tensor_set(g.attn_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t enc_start = graph::now_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  encode_us += graph::now_us() - enc_start;
  std::vector<float> out(static_cast<size_t>(ggml_nelements(g.out)));
  ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
  const size_t h = static_cast<size_t>(hp.dec_hidden);
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (it.valid[u] == 0) continue;
    // Utterances lie E rows apart in the output, of which only the first T_enc are kept. With E =
    // 8 and 5 valid tokens, utterance 1 takes rows 8 to 12 and its three padding rows are dropped.
    const float* base = out.data() + u * E * h;
    it.enc[u].assign(base, base + static_cast<size_t>(it.T_enc[u]) * h);
  }
  return TRANSCRIBE_OK;
}

// Runs the prompts through one graph padded to the longest prompt P and the longest audio A,
// filling kv_batched and returning one first token per slot. Rejected utterances keep their slot
// but do not influence P or A.
transcribe_status batch_prefill(QwenAsrSession& s, const QwenAsrModel& m, BatchItems& it, int prefix_len, int n,
                                std::vector<int32_t>& first_tokens) {
  const QwenAsrHParams& hp = m.hparams;
  int P = 0;
  int A = 0;
  for (int i = 0; i < n; ++i)
    if (it.valid[static_cast<size_t>(i)] != 0) {
      P = std::max(P, it.length[static_cast<size_t>(i)]);
      A = std::max(A, it.T_enc[static_cast<size_t>(i)]);
    }
  first_tokens.assign(static_cast<size_t>(n), 0);
  if (P == 0) return TRANSCRIBE_OK;
  if (auto st = new_compute_ctx(s, compute_budget(m.weights, 32, false, true))) return st;
  ChatPrefillBatchGraph g =
      build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, P, std::max(A, 1), n, s.decoder_use_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, kFamily, 1474, P)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<ChatBatchSequence> seqs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    // The entry points into the vectors of it, which must not change until the inputs are
    // uploaded. Slots of rejected utterances keep a default entry.
    if (it.valid[u] != 0) seqs[u] = {&it.prompt[u], it.enc[u].data(), it.T_enc[u], prefix_len};
  }
  chat_set_prefill_batch_inputs(g, hp.dec_hidden, seqs);
  sched_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  ggml_backend_tensor_get(g.argmax, first_tokens.data(), 0, first_tokens.size() * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

}  // namespace

// Runs the utterances one after another through run, with the same parameters, and leaves
// collecting the results to the session.
transcribe_status run_batch_serial_fallback(QwenAsrSession& session, const float* const* pcm,
                                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  auto run_item = [&](const float* samples, int count) { return run(&session, samples, count, params); };
  return session.run_batch_serial(pcm, n_samples, n, run_item);
}

// Adds one result per utterance to batch_results, in input order. The switches to serial runs and
// the error returns all come before the first result is added, so a call cannot leave a partial or
// doubled list. A bad utterance shows in its own status, not in the return value.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  auto* s = dynamic_cast<QwenAsrSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const QwenAsrModel*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples == nullptr || n < 1 || m->devices.backends.empty() ||
      !m->mel_frontend)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = check_run_texts_decode(params)) return st;
  if (!s->decoder_use_flash || dump_active() || n == 1) return run_batch_serial_fallback(*s, pcm, n_samples, n, params);
  dump_init();
  const QwenAsrHParams& hp = m->hparams;
  const int reserve = kTemplateIds + kOutputReserve;

  std::vector<int32_t> hint;
  const bool hinted = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  // The hint's own status, as the single run gives it.
  if (hinted) {
    if (auto st = language_hint(m->tokenizer_, params->language, hint)) return st;
  }
  const int H = static_cast<int>(hint.size());
  const int X = context_limit(*s, *m);
  std::vector<int32_t> context;
  // The context text is the same for the whole batch, so it is built once, against the room left
  // with no audio. If that fails, the serial runs produce the status for each utterance.
  if (build_prompt(m->tokenizer_, params, std::max(0, X - H - reserve), context) != TRANSCRIBE_OK)
    return run_batch_serial_fallback(*s, pcm, n_samples, n, params);
  const int C = static_cast<int>(context.size());

  BatchItems it(n);
  int64_t mel_us = 0;
  int64_t encode_us = 0;
  const int64_t body_start = graph::now_us();
  if (auto st = run_batch_body(*s, *m, pcm, n_samples, n, X - H - reserve, it, mel_us, encode_us)) return st;
  const int64_t body_us = graph::now_us() - body_start;

  int L_max = 0;
  int T_max = 0;
  int prefix_len = 0;
  std::vector<int64_t> audio_positions;
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (it.valid[u] == 0) continue;
    const int T = it.T_enc[u];
    // A single run would build the context against the smaller room left after its own audio. If
    // the shared text exceeds that room, the batch cannot stand in for the single runs and goes
    // serial as a whole: with 300 ids free, a context of 320 triggers this.
    if (C > std::max(0, X - H - T - reserve)) return run_batch_serial_fallback(*s, pcm, n_samples, n, params);
    assemble_prompt(hp, m->chat_ids, T, context, hinted ? &hint : nullptr, it.prompt[u], audio_positions);
    const int L = static_cast<int>(it.prompt[u].size());
    it.length[u] = L;
    // Overwritten on each pass, and batch_prefill gets just one value. This relies on the ids
    // before the audio being the same for each utterance, as they share context and hint.
    prefix_len = audio_positions.empty() ? 0 : static_cast<int>(audio_positions.front());
    if (int64_t{L} + kOutputReserve > X) {
      transcribe_log(kLogError,
                     "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                     "%d-token context. See transcribe_capabilities.max_audio_ms.",
                     i, T, L - T, X);
      it.valid[u] = 0;
      it.status[u] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    L_max = std::max(L_max, L);
    T_max = std::max(T_max, T);
  }
  // No utterance is left to decode. The call itself still succeeds, and each result carries the
  // reason for its rejection.
  if (L_max == 0) {
    for (int i = 0; i < n; ++i) {
      UtteranceResult r;
      r.status = it.status[static_cast<size_t>(i)];
      s->batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }

  // One budget serves the whole batch: the longest audio sets the estimate and the longest prompt
  // limits it. With X = 4096, L_max = 3600 and an estimate of 800, G is 496 for the shorter
  // utterances too.
  int G = token_budget_for_audio(T_max, m->budget.ms_per_audio_token);
  G = std::max(G, kOutputReserve);
  G = std::min(G, X - L_max);
  G = std::max(G, 0);
  const int K = kv_capacity(L_max + G, X);

  // Unlike the single-run cache, this one is reused only on an exact match, because the step graph
  // is built for exactly K cells and n sequences.
  if (s->kv_batched.k != nullptr && s->kv_batched_n_seq == n && s->kv_batched_n_ctx == K) {
    ggml_backend_buffer_clear(s->kv_batched.buffer, 0);
    s->kv_batched.n_past = s->kv_batched.n_filled = 0;
  } else {
    kv_cache_free(s->kv_batched);
    // The recorded sizes are cleared before the allocation, so a failure cannot leave them
    // describing a cache that is gone.
    s->kv_batched_n_seq = s->kv_batched_n_ctx = 0;
    if (!kv_cache_init_batched(s->kv_batched, m->devices.primary, K, hp.dec_head_dim, hp.dec_n_kv_heads,
                               hp.dec_n_layers, n, kv_element_type(*s))) {
      transcribe_log(kLogError,
                     "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                     "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                     K, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s->kv_batched_n_seq = n;
    s->kv_batched_n_ctx = K;
  }

  const int64_t prefill_start = graph::now_us();
  std::vector<int32_t> first;
  if (auto st = batch_prefill(*s, *m, it, prefix_len, n, first)) return st;
  BatchedDecodeStart start;
  // Rejected utterances start inactive, with token and position left at 0.
  start.active.assign(it.valid.begin(), it.valid.end());
  start.first_token.assign(static_cast<size_t>(n), 0);
  start.position.assign(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (it.valid[u] == 0) continue;
    start.first_token[u] = first[u];
    // Each utterance continues after its own prompt, not after the padded length. Prompts of 120
    // and 90 ids start decoding at positions 120 and 90.
    start.position[u] = it.length[u];
    // The prefill's token is the first output token, so it opens the list that the decode loop
    // extends.
    it.tokens[u] = {first[u]};
  }
  const int64_t prefill_us = graph::now_us() - prefill_start;

  // The step graph gets a context of its own; the first tokens were already copied out of the
  // prefill graph.
  if (auto st = new_compute_ctx(*s, compute_budget(m->weights, 16, false, true))) return st;
  ChatStepBatchGraph sg = build_step_graph_batched(s->compute_ctx, m->weights, hp, s->kv_batched, K, n,
                                                   s->decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, sg.graph, kFamily, 1805, K)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  BatchedDecodeStats stats;
  std::vector<char> reasons;
  if (auto st = causal_lm_batched_decode(*s, s->sched, chat_step_io(sg), n, K, hp.eos_token_id, G, start, it.tokens,
                                         &stats, &reasons))
    return st;

  int n_valid = 0;
  for (char v : it.valid) n_valid += v != 0 ? 1 : 0;
  // Batch times are split evenly over the valid utterances: 1200 us of mel work for three of them
  // is reported as 400 us each. The minimum of 1 rules out a division by zero.
  const int64_t V = std::max(1, n_valid);
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    // A rejected utterance still gets a result, which keeps the indices of the results in line
    // with the inputs.
    if (it.valid[u] == 0) {
      UtteranceResult r;
      r.status = it.status[u];
      s->batch_results.push_back(std::move(r));
      continue;
    }
    UtteranceResult r = parse_asr_text(*m, it.tokens[u], hinted ? &hint : nullptr, n_samples[i]);
    // A stop for any other reason than the end token puts an error status next to the text parsed
    // so far, and one such utterance is enough to mark the session as truncated.
    if (reasons[u] != kStopEndOfText) {
      r.status = reasons[u] == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
      s->truncated = 1;
    }
    r.mel_us = mel_us / V;
    r.encode_us = encode_us / V;
    r.decode_us = stats.elapsed_us / V;
    s->batch_results.push_back(std::move(r));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    transcribe_log(kLogDebug,
                   "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
                   "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 "
                   "batched graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
                   n, n_valid, K, stats.steps, static_cast<int>(V), body_us / 1000.0, mel_us / 1000.0,
                   encode_us / 1000.0, prefill_us / 1000.0, stats.elapsed_us / 1000.0,
                   stats.steps > 0 ? stats.elapsed_us / 1000.0 / stats.steps : 0.0);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr

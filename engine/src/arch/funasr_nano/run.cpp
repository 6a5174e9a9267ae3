// One FunASR-Nano recognition: LFR filter banks on the host, the encoder
// and adaptor, the chat prompt with the audio span, one prefill and greedy
// steps against the KV cache, and the detokenised transcript.
#include "arch/funasr_nano/funasr_nano.hpp"

#include "argmax.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "repetition.hpp"
#include "teardown.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::funasr_nano {
namespace {

// Turns one PCM buffer into one transcript, and holds the sizing rules that the batched run
// shares. The audio is encoded first, because its row count decides how much context is left for
// hotwords, prompt and output. The prefill then fills the cache and yields the first token, and
// each greedy step feeds the last token back at the next cache row. Encoder output, cache, compute
// context and scheduler live in the session and are reused, so a session can serve one run at a
// time. A transcript cut short is still stored, and the returned status tells the caller why it
// stopped.
constexpr const char* kRunTag = "funasr_nano run";


// Logs and returns the status in one expression, so a failing branch can simply return it.
transcribe_status oom(const char* message) {
  transcribe_log(kLogError, "%s", message);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Gives 0, 1, 2, 3 for n = 4. n must not be negative, as it is cast to an unsigned size.
std::vector<int32_t> iota(int n) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

// Reads tensors of the computed prefill graph, so it has to run before the scheduler is reset for
// the step graph.
void dump_prefill(const ChatPrefillGraph& pg) {
  dump_tensor("dec.token_emb", pg.token_emb, "dec.token_emb");
  dump_tensor("dec.inputs_embeds.with_audio", pg.audio_injected, "dec.audio_injected");
  dump_tensor("dec.block.0.out", pg.block_first_out, "dec.block.0");
  if (pg.block_last_out != nullptr) dump_tensor(ggml_get_name(pg.block_last_out), pg.block_last_out, "dec.block.last");
  dump_tensor("dec.out_before_head", pg.out_before_head, "dec.out_before_head");
  dump_tensor("dec.logits_raw.prefill", pg.logits_raw, "decoder.logits.prefill");
}

}  // namespace

// The session's n_ctx can only lower the model's limit. With a model limit of 8192, an n_ctx of
// 2048 gives 2048, while 0, a negative value or 10000 gives 8192.
int context_limit(const FunAsrNanoSession& s, const FunAsrNanoModel& m) {
  const int P = m.hparams.dec_max_position_embeddings;
  return s.n_ctx >= 1 && s.n_ctx < P ? s.n_ctx : P;
}

// Doubles from 1024 until n fits, then cuts to cap: n = 1500 gives 2048, and n = 3000 with cap
// 4000 gives 4000. The result is below n if cap is. Doubling in 64 bits keeps a very large n from
// overflowing.
int kv_capacity(int n, int cap) {
  int64_t K = 1024;
  while (K < n) K *= 2;
  return static_cast<int>(std::min<int64_t>(K, cap));
}

// G is the most tokens to generate, K the cache rows to hold prompt and output. The audio length
// suggests G, the reserve raises it and the room left in the context caps it. For L = 4096,
// T_prompt = 4000 and a suggestion of 300, G is 96 and K is 4096. Both callers first refuse
// prompts that leave less than kOutputReserve, so there G never falls below the reserve.
DecodeBudget decode_budget(int L, int T_prompt, int A, double ms_per_token) {
  DecodeBudget b;
  int G = token_budget_for_audio(A, ms_per_token);
  G = std::max(G, kOutputReserve);
  G = std::min(G, L - T_prompt);
  b.G = std::max(G, 0);
  b.K = kv_capacity(T_prompt + b.G, L);
  return b;
}

// Depends on the weights alone, not on the input length, so the size stays the same from one
// utterance to the next.
int64_t sched_size(const FunAsrNanoWeights& w) noexcept {
  // Every stack a graph may hold, the adaptor's too: their sum bounds the
  // nodes and leaves of the largest graph.
  const size_t layers = w.encoders.size() + w.tp_encoders.size() + w.adaptor_blocks.size() + w.dec_layers.size();
  return graph_node_budget(16384, static_cast<int64_t>(layers), 64, 256);
}

transcribe_status ensure_sched(FunAsrNanoSession& s, const FunAsrNanoModel& m, bool log) {
  return ensure_session_sched(s, {.devices = m.devices,
                                  .weights = m.weights_ctx,
                                  .nodes = sched_size(m.weights),
                                  .failure = log ? "funasr_nano run: ggml_backend_sched_new failed" : nullptr});
}

// Argument errors and an early abort return before the old result is cleared; later failures leave
// the session without a transcript.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = dynamic_cast<FunAsrNanoSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const FunAsrNanoModel*>(s->model) : nullptr;
  // The order matters: m is dereferenced only after both casts are known to have succeeded.
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples < 1 || m->devices.backends.empty() || !m->frontend)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  s->clear_result();
  const FunAsrNanoHParams& hp = m->hparams;
  const Tokenizer& tok = m->tokenizer_;

  // Front end.
  const int64_t mel_start = graph::now_us();
  // T is the number of stacked frames, each hp.d_input floats wide in s->features. Zero or less
  // means the audio was too short to fill one.
  const int T = kaldi_fbank_lfr(*m->frontend, pcm, n_samples, s->features);
  s->mel_us = graph::now_us() - mel_start;
  if (T <= 0) {
    transcribe_log(kLogError, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (dump_active()) {
    const int64_t shape[2] = {T, hp.d_input};
    dump_host_f32("frontend.fbank.lfr.cmvn.out", s->features.data(), static_cast<int64_t>(s->features.size()), shape,
                  2, "frontend.lfr.cmvn");
  }

  // Encoder and adaptor.
  int A = 0;
  // Sets A, the number of audio rows, which the prompt layout and the budgets below depend on.
  if (auto st = encode_single(*s, *m, T, A)) return st;

  // Prompt.
  const bool itn = itn_enabled(*m, params);
  const char* language = params != nullptr ? params->language : nullptr;
  if (auto st = check_language(tok, language)) return st;
  const int L = context_limit(*s, *m);
  PromptBudget block;
  // Hotwords may use what the audio and the reserve leave over. With L = 4096 and A = 500 that is
  // 3596 less the reserve.
  if (auto st = context_prompt(tok, params, L - A - kContextReserve, kRunTag, block)) return st;
  std::vector<int32_t> ids;
  int prefix_len = 0;
  if (auto st = build_prompt(tok, m->chat_ids, block.vocabulary_text, language, itn, A, ids, prefix_len)) return st;
  const int T_prompt = static_cast<int>(ids.size());
  // What follows the audio: 150 prompt ids with a prefix of 40 and 100 audio rows leave a suffix
  // of 10.
  const int suffix_len = T_prompt - prefix_len - A;
  // Widened to 64 bits so the sum cannot overflow. A prompt that leaves exactly the reserve is
  // accepted.
  if (L < int64_t{T_prompt} + kOutputReserve) {
    transcribe_log(kLogError,
                   "funasr_nano run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                   "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
                   "it into segments.",
                   A, T_prompt - A, L, T_prompt + kOutputReserve);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  const DecodeBudget budget = decode_budget(L, T_prompt, A, m->budget.ms_per_audio_token);
  const int G = budget.G;
  const int K = budget.K;

  // KV cache: only grows within a session.
  if (s->kv.k != nullptr && s->kv.n_ctx < K) kv_cache_free(s->kv);
  if (s->kv.k != nullptr) {
    // The earlier utterance's keys and values must not carry over, so both the contents and the
    // fill counters start from zero.
    ggml_backend_buffer_clear(s->kv.buffer, 0);
    s->kv.n_past = s->kv.n_filled = 0;
  } else if (!kv_cache_init(s->kv, m->devices.primary, K, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                            kv_element_type(*s))) {
    transcribe_log(kLogError,
                   "funasr_nano run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
                   "out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                   K, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }

  // Prefill. A failed context ends in the builder's own refusal.
  const int64_t decode_start = graph::now_us();
  const auto layers = static_cast<int64_t>(m->weights.dec_layers.size());
  new_compute_ctx(*s, chat_prefill_budget(layers, 16));
  const bool dumping = dump_active();
  ChatPrefillGraph pg = build_decoder_graph(s->compute_ctx, m->weights, hp, s->kv, T_prompt, A, prefix_len, suffix_len,
                                            s->decoder_use_flash, !dumping);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The scheduler still holds the allocation of the graph before this one and must be reset before
  // it can place another.
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, pg.graph, kFamily, 794, T_prompt)) {
    transcribe_log(kLogError,
                   "funasr_nano run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.",
                   T_prompt);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // The ids include the zeros of the audio span; the rows uploaded next take the place of their
  // embeddings.
  ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  if (A > 0)
    ggml_backend_tensor_set(pg.enc_out, s->audio_embd.data(), 0,
                            static_cast<size_t>(A) * static_cast<size_t>(hp.adaptor_llm_dim) * sizeof(float));
  const std::vector<int32_t> positions = iota(T_prompt);
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  const std::vector<ggml_fp16_t> mask = chat_causal_mask(T_prompt);
  ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  const ggml_status pst = ggml_backend_sched_graph_compute(s->sched, pg.graph);
  if (pst != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "funasr_nano run: prefill graph compute failed (%d)", static_cast<int>(pst));
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The prompt fills cache rows 0 to T_prompt - 1, so the first generated token goes to row
  // T_prompt.
  s->kv.n_past = s->kv.n_filled = T_prompt;
  if (dumping) dump_prefill(pg);
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
  // Without the last-row cut the logits tensor already holds only the last
  // position (the builder views it out).
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The prefill already yields one token, so the loop below adds at most G - 1 more.
  std::vector<int32_t> tokens{argmax_f32(logits.data(), hp.dec_vocab_size)};

  // Step graph, built once.
  const int N = kv_capacity(T_prompt + G, s->kv.n_ctx);
  // From here the step graph takes over the context and the scheduler, which is why the prefill
  // logits were copied to the host first.
  if (new_compute_ctx(*s, chat_step_budget(layers, 8)) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ChatStepGraph sg = build_step_graph(s->compute_ctx, m->weights, hp, s->kv, N, s->decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, sg.graph, kFamily, 905, N))
    return oom(
        "funasr_nano step: decode graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
        "shorten the audio.");
  // Minus infinity shuts a row out of attention. Rows are opened as they fill, so unwritten ones
  // never count.
  std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(N), ggml_fp32_to_fp16(-INFINITY));
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);

  // Greedy steps.
  const int32_t eos = hp.eos_token_id;
  const bool guard = repetition_guard_enabled();
  // End-of-stream straight from the prefill skips the loop and gives an empty transcript.
  bool ended = tokens.back() == eos;
  bool repeated = false;
  int step = 0;
  // p is both the position and the cache row of the token being fed. With T_prompt = 100 and G =
  // 50, p runs from 100 to 148: 49 steps, and 50 tokens with the prefill's. The last condition
  // keeps p inside the mask and the graph.
  for (int p = T_prompt; !ended && static_cast<int>(tokens.size()) < G && p + 1 <= N; ++p, ++step) {
    // An abort between steps ends the run like one before it.
    if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // The first step opens the prompt's rows and its own, 101 of them for T_prompt = 100. Later
    // steps add just their own row, as the mask persists between steps.
    if (p == T_prompt)
      std::fill(step_mask.begin(), step_mask.begin() + T_prompt + 1, open);
    else
      step_mask[static_cast<size_t>(p)] = open;
    const int32_t token = tokens.back();
    const int32_t position = p;
    // Same value as position, but the cache index tensor takes 64-bit integers and the upload size
    // must match.
    const int64_t row = p;
    ggml_backend_tensor_set(sg.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(sg.position, &position, 0, sizeof position);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
    const ggml_status st = ggml_backend_sched_graph_compute(s->sched, sg.graph);
    if (st != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "funasr_nano run: step graph compute failed (%d)", static_cast<int>(st));
      return TRANSCRIBE_ERR_BACKEND;
    }
    int32_t next = 0;
    // The graph picks the token itself, so one integer is read back and not a full row of logits.
    ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    tokens.push_back(next);
    // step counts from zero, so 7 is the eighth step.
    if (step == 7 && dumping) dump_tensor("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
    // The row just written belongs to the token that was fed; next has no row until the following
    // step.
    s->kv.n_past = s->kv.n_filled = p + 1;
    if (next == eos) {
      ended = true;
      break;
    }
    if (guard && repetition_guard_apply(tokens, kRunTag, kLogWarn)) {
      s->truncated = 1;
      s->repetition = 1;
      repeated = true;
      break;
    }
  }
  // The loop ran out of budget or rows without end-of-stream. The tokens so far are kept and
  // decoded below.
  if (!ended && !repeated) {
    s->truncated = 1;
    transcribe_log(kLogWarn,
                   "funasr_nano run: output truncated at %d tokens — decode reached the generation budget before "
                   "end-of-stream; the transcript may be incomplete.",
                   static_cast<int>(tokens.size()));
    if (guard) repetition_budget_stop_apply(tokens, kRunTag, kLogWarn);
  }

  // Text.
  if (!tokens.empty() && tokens.back() == eos) tokens.pop_back();
  const std::string text = tok.decode(tokens.data(), static_cast<int>(tokens.size()));
  s->raw_text = text;
  s->text = text;
  s->timestamp_kind = 0;
  s->valid = 1;
  ResultSegment seg;
  seg.text = text;
  seg.t0_ms = 0;
  // Multiplied in 64 bits, since 32 would overflow after about 134 seconds at 16 kHz. At that rate
  // 40000 samples give 2500 ms.
  seg.t1_ms = int64_t{n_samples} * 1000 / hp.sample_rate;
  s->segments.push_back(std::move(seg));
  s->decode_us = graph::now_us() - decode_start;
  // Repetition also sets truncated, so it has to be tested first to be reported as such. The
  // result is already stored at this point.
  if (s->repetition != 0) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated != 0) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano

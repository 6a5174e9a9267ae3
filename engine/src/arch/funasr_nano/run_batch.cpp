// Several FunASR-Nano utterances in one call: features in parallel, each
// utterance encoded on its own, one batched prefill over every prompt and
// one greedy loop that advances them together; per-utterance runs when the
// batched graphs cannot serve the call.
#include "arch/funasr_nano/funasr_nano.hpp"

#include "dump.hpp"
#include "log.hpp"
#include "run_validation.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>

namespace transcribe::funasr_nano {
namespace {

// Serves a whole batch with one prefill and one shared decode loop, while keeping a status for
// each utterance. Features and encodes fill per-utterance slots, and those with a fitting prompt
// are marked ok; the rest stay in the batch as inactive sequences, so indices match the input
// throughout. The longest prompt and audio among the ok ones size the cache and the token budget
// for all. Results are appended in input order at the end, which lets the call switch to
// per-utterance runs at an earlier stage without leaving duplicates. A failure of a shared graph
// or of the cache fails the whole call.
constexpr const char* kBatchTag = "funasr_nano run_batch";


// The per-utterance working state of one call.
struct BatchItems {
  // status starts as an argument error, so an utterance skipped for null or too short audio, a
  // refused language or a failed prompt reports that without further code. Encode failures and
  // overlong input overwrite it.
  explicit BatchItems(int n)
      : ok(static_cast<size_t>(n), 0),
        status(static_cast<size_t>(n), TRANSCRIBE_ERR_INVALID_ARGUMENT),
        features(static_cast<size_t>(n)),
        T_lfr(static_cast<size_t>(n), 0),
        audio(static_cast<size_t>(n)),
        A(static_cast<size_t>(n), 0),
        prompt(static_cast<size_t>(n)),
        T_prompt(static_cast<size_t>(n), 0),
        tokens(static_cast<size_t>(n)) {}
  // Set to 1 only after the prompt is built and fits the context; the stages from the prefill
  // onward skip entries that are 0.
  std::vector<char> ok;
  std::vector<int32_t> status;
  std::vector<std::vector<float>> features;
  // Frames per utterance; 0 means there are no features to encode.
  std::vector<int32_t> T_lfr;
  std::vector<std::vector<float>> audio;
  std::vector<int32_t> A;
  std::vector<std::vector<int32_t>> prompt;
  std::vector<int32_t> T_prompt;
  // Generated ids, starting with the prefill's token and extended by the shared decode loop.
  std::vector<std::vector<int32_t>> tokens;
};

// The batched prefill: every ok utterance's first token.
transcribe_status batch_prefill(FunAsrNanoSession& s, const FunAsrNanoModel& m, const BatchItems& it, int prefix_len,
                                int n, int Tp, int Ta, std::vector<int32_t>& first) {
  const FunAsrNanoHParams& hp = m.hparams;
  if (auto st = new_compute_ctx(s, chat_prefill_budget(static_cast<int64_t>(m.weights.dec_layers.size()), 32)))
    return st;
  // The audio input keeps at least one row even when no utterance in the batch has audio.
  ChatPrefillBatchGraph g = build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, Tp,
                                                        std::max(Ta, 1), n, s.decoder_use_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, kFamily, 1290, Tp)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Entries that are not ok keep their default values, which holds their place in the batch.
  std::vector<ChatBatchSequence> seqs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (it.ok[u] == 0) continue;
    // Holds pointers into the batch items, which must stay unchanged until the inputs are
    // uploaded. One prefix_len serves all, since the text before the audio is the same for each
    // utterance.
    seqs[u] = {&it.prompt[u], it.audio[u].data(), it.A[u], prefix_len};
  }
  chat_set_prefill_batch_inputs(g, hp.dec_hidden, seqs);
  sched_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  // One entry per sequence, inactive ones included; the caller reads only those of ok utterances.
  first.assign(static_cast<size_t>(n), 0);
  ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

}  // namespace

// Runs the utterances one by one through run on the same session, so each gets its own hotword fit
// and token budget.
transcribe_status run_serial(FunAsrNanoSession& session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                             const transcribe_run_params* params) {
  auto run_item = [&](const float* samples, int count) { return run(&session, samples, count, params); };
  return session.run_batch_serial(pcm, n_samples, n, run_item);
}

// The return value covers the call as a whole. A single utterance that fails is reported in its
// own result while the call still returns OK.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  auto* s = dynamic_cast<FunAsrNanoSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const FunAsrNanoModel*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples == nullptr || n < 1 || m->devices.backends.empty() ||
      !m->frontend)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Checked ahead of the fallback, so both paths refuse the same texts.
  if (auto st = check_run_texts_decode(params)) return st;
  // The batched path is used only with flash attention and at least two utterances. Dumps also go
  // through run, which is where the intermediate tensors are written.
  if (!s->decoder_use_flash || dump_active() || n == 1) return run_serial(*s, pcm, n_samples, n, params);

  dump_init();
  const FunAsrNanoHParams& hp = m->hparams;
  const Tokenizer& tok = m->tokenizer_;
  BatchItems it(n);
  const int L = context_limit(*s, *m);
  const char* language = params != nullptr ? params->language : nullptr;
  const bool itn = itn_enabled(*m, params);
  // A language holding a control token would fail every prompt.
  const bool language_ok = check_language(tok, language) == TRANSCRIBE_OK;

  // Fitted once for the whole batch, before the audio lengths are known, so its budget leaves the
  // audio out. The encode loop checks the block again against each utterance's real room.
  PromptBudget block;
  if (context_prompt(tok, params, L - kContextReserve, kBatchTag, block) != TRANSCRIBE_OK)
    return run_serial(*s, pcm, n_samples, n, params);
  const size_t block_tokens = block.vocabulary_tokens.size() + block.context_tokens.size();

  // Features, in parallel.
  const int threads = s->n_threads >= 1 ? s->n_threads : resolve_n_threads(8);
  const int64_t mel_start = graph::now_us();
  // Writes only to slot u of the batch items. Null or empty input leaves T_lfr at 0, and the
  // encode loop passes over it.
  auto features_item = [&](int i) {
    const size_t u = static_cast<size_t>(i);
    if (pcm[i] == nullptr || n_samples[i] < 1) return true;
    const int T = kaldi_fbank_lfr(*m->frontend, pcm[i], n_samples[i], it.features[u]);
    if (T >= 1) it.T_lfr[u] = T;
    return true;
  };
  parallel_for(n, threads, features_item);
  const int64_t mel_us = graph::now_us() - mel_start;

  // Encodes and prompts, one utterance after another.
  int64_t encode_us = 0;
  int prefix_len = 0;
  if (s->faults != nullptr) s->faults->encode_calls = 0;
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    // No results have been stored yet, so an abort here drops the whole batch.
    if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (it.T_lfr[u] < 1) continue;
    transcribe_status est = TRANSCRIBE_OK;
    // The index counts encode calls, not utterances. If utterance 0 has no audio, a
    // fail_encode_item of 0 hits utterance 1.
    if (s->faults != nullptr && s->faults->encode_calls++ == s->faults->fail_encode_item)
      est = s->faults->status;
    else
      est = encode_item(*s, *m, it.features[u], it.T_lfr[u], it.audio[u], it.A[u], encode_us);
    // The utterance keeps the status of its failed encode.
    if (est != TRANSCRIBE_OK) {
      it.status[u] = est;
      continue;
    }
    const int A = it.A[u];
    // The shared block may be too big for this utterance: with L - kContextReserve = 4000 and A =
    // 3750 there is room for 250 tokens, so a block of 300 sends the whole call to separate runs,
    // each with its own fit. The clamp to 0 keeps a negative room from becoming a huge unsigned
    // value.
    if (static_cast<size_t>(std::max(0, L - A - kContextReserve)) < block_tokens)
      return run_serial(*s, pcm, n_samples, n, params);
    // Skipped after the encode, so an encode error still takes precedence over the language error.
    if (!language_ok) continue;
    if (build_prompt(tok, m->chat_ids, block.vocabulary_text, language, itn, A, it.prompt[u], prefix_len) !=
        TRANSCRIBE_OK)
      continue;
    const int T_prompt = static_cast<int>(it.prompt[u].size());
    it.T_prompt[u] = T_prompt;
    if (L < int64_t{T_prompt} + kOutputReserve) {
      transcribe_log(kLogError,
                     "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                     "for output within the %d-token context (need %d). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it.",
                     i, A, T_prompt - A, L, T_prompt + kOutputReserve);
      it.status[u] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    it.ok[u] = 1;
  }

  // Only ok utterances count towards the maxima, so one that was refused as too long does not
  // inflate the cache.
  int Tp = 0;
  int Ta = 0;
  for (int i = 0; i < n; ++i)
    if (it.ok[static_cast<size_t>(i)] != 0) {
      Tp = std::max(Tp, it.T_prompt[static_cast<size_t>(i)]);
      Ta = std::max(Ta, it.A[static_cast<size_t>(i)]);
    }
  // Nothing is left to decode. Each utterance still gets a result with its own status.
  if (Tp == 0) {
    for (int i = 0; i < n; ++i) {
      UtteranceResult r;
      r.status = it.status[static_cast<size_t>(i)];
      s->batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }

  // One budget for all, taken from the longest prompt. With L = 4096 and prompts of 300 and 900
  // tokens, both may generate at most 3196.
  const DecodeBudget budget = decode_budget(L, Tp, Ta, m->budget.ms_per_audio_token);
  const int G = budget.G;
  const int K = budget.K;
  // Reused only on an exact match of batch size and capacity, unlike the single cache in run,
  // because the step graph below is built for exactly n sequences of K rows.
  if (s->kv_batched.k != nullptr && s->kv_batched_n_seq == n && s->kv_batched_n_ctx == K) {
    ggml_backend_buffer_clear(s->kv_batched.buffer, 0);
    s->kv_batched.n_past = s->kv_batched.n_filled = 0;
  } else {
    kv_cache_free(s->kv_batched);
    // Zeroed before the allocation, so that after a failure the next call does not take the freed
    // cache for a match.
    s->kv_batched_n_seq = s->kv_batched_n_ctx = 0;
    if (!kv_cache_init_batched(s->kv_batched, m->devices.primary, K, hp.dec_head_dim, hp.dec_n_kv_heads,
                               hp.dec_n_layers, n, kv_element_type(*s))) {
      transcribe_log(kLogError,
                     "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                     "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                     K, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s->kv_batched_n_seq = n;
    s->kv_batched_n_ctx = K;
  }

  std::vector<int32_t> first;
  if (auto st = batch_prefill(*s, *m, it, prefix_len, n, Tp, Ta, first)) return st;
  // Each sequence continues from the end of its own prompt, not from the padded length Tp, so
  // positions differ across the batch.
  BatchedDecodeStart start;
  start.active.assign(it.ok.begin(), it.ok.end());
  start.first_token.assign(static_cast<size_t>(n), 0);
  start.position.assign(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (it.ok[u] == 0) continue;
    start.first_token[u] = first[u];
    start.position[u] = it.T_prompt[u];
    // The prefill's token opens the list and counts as output, as it does in run.
    it.tokens[u] = {first[u]};
  }

  if (auto st = new_compute_ctx(*s, chat_step_budget(static_cast<int64_t>(m->weights.dec_layers.size()), 16)))
    return st;
  ChatStepBatchGraph sg =
      build_step_graph_batched(s->compute_ctx, m->weights, hp, s->kv_batched, K, n, s->decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, sg.graph, kFamily, 1374, K)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  BatchedDecodeStats stats;
  std::vector<char> reasons;
  // Extends it.tokens in place and records in reasons why each sequence stopped, which sets the
  // final statuses below.
  if (auto st = causal_lm_batched_decode(*s, s->sched, chat_step_io(sg), n, K, hp.eos_token_id, G, start, it.tokens,
                                         &stats, &reasons))
    return st;

  int n_ok = 0;
  for (char v : it.ok) n_ok += v != 0 ? 1 : 0;
  // The divisor for the timings shared out below; the lower bound of 1 rules out a division by
  // zero.
  const int64_t V = std::max(1, n_ok);
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    UtteranceResult r;
    // Failed utterances get an entry too, so result i belongs to input i.
    if (it.ok[u] == 0) {
      r.status = it.status[u];
      s->batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& tokens = it.tokens[u];
    if (!tokens.empty() && tokens.back() == hp.eos_token_id) tokens.pop_back();
    r.raw_text = tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    r.text = r.raw_text;
    r.timestamp_kind = 0;
    r.valid = 1;
    r.status = TRANSCRIBE_OK;
    ResultSegment seg;
    seg.text = r.text;
    seg.t0_ms = 0;
    seg.t1_ms = int64_t{n_samples[i]} * 1000 / hp.sample_rate;
    r.segments.push_back(std::move(seg));
    // Text and segment stay in the result when the decode stopped early; only the status changes.
    // One such utterance is enough to mark the session as truncated.
    if (reasons[u] != kStopEndOfText) {
      r.status = reasons[u] == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
      s->truncated = 1;
    }
    // The stages are timed for the batch as a whole, so each ok utterance is given an equal share:
    // 900 microseconds over 3 make 300 each.
    r.mel_us = mel_us / V;
    r.encode_us = encode_us / V;
    r.decode_us = stats.elapsed_us / V;
    s->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano

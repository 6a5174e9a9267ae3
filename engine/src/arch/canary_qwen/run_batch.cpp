// Several Canary-Qwen utterances in one call: features in parallel, each
// utterance encoded on its own, one batched prefill over every prompt and
// one greedy loop that advances them together; one run per utterance when
// the batched graphs cannot serve the call (no flash attention, dumping,
// a single utterance).
#include "arch/canary_qwen/canary_qwen.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>

namespace transcribe::canary_qwen {
namespace {

// Decodes a group of utterances through shared batched graphs while keeping one fixed slot per
// utterance. Features, encoding and prompts fill the slots of BatchItems, and a slot becomes valid
// only once all three have succeeded and the prompt fits. Longest prompt and longest audio among
// the valid slots size the prefill, the budget and the batched KV cache. Invalid slots keep their
// row in the graphs but stay inactive, so an index means the same utterance from input to result.
// Encoding must precede the prefill, since it creates the scheduler.
enum Site { kSiteBatchPrefill = 5, kSiteBatchStep = 6 };

// The per-utterance working state of one call.
struct BatchItems {
  // Every slot starts invalid with TRANSCRIBE_ERR_INVALID_ARGUMENT. That status stands for an
  // utterance with no samples, no features or a failed encode; only an overlong prompt replaces
  // it.
  explicit BatchItems(int n)
      : valid(static_cast<size_t>(n), 0),
        status(static_cast<size_t>(n), TRANSCRIBE_ERR_INVALID_ARGUMENT),
        features(static_cast<size_t>(n)),
        frames(static_cast<size_t>(n), 0),
        audio(static_cast<size_t>(n)),
        T_audio(static_cast<size_t>(n), 0),
        prompt(static_cast<size_t>(n)),
        tokens(static_cast<size_t>(n)) {}
  // Nonzero once audio, T_audio and prompt are filled and fit the context; later stages read those
  // fields only for such slots.
  std::vector<char> valid;
  std::vector<int32_t> status;
  std::vector<std::vector<float>> features;
  // Stays 0 when the features fail, which is how the encode loop knows to skip the slot.
  std::vector<int32_t> frames;
  std::vector<std::vector<float>> audio;
  std::vector<int32_t> T_audio;
  std::vector<std::vector<int32_t>> prompt;
  // Starts with the prefill's token and is extended by the decode loop.
  std::vector<std::vector<int32_t>> tokens;
};

// The per-utterance callback of the serial driver.
transcribe_status run_item(CanaryQwenSession& s, const float* pcm, int n_samples, const transcribe_run_params* params) {
  return run(&s, pcm, n_samples, params);
}

// Utterance i's features, single-threaded; 0 frames when it gives none.
bool features_item(const CanaryQwenModel& m, const float* const* pcm, const int32_t* n_samples, BatchItems& it,
                   int i) {
  const size_t u = static_cast<size_t>(i);
  // An empty utterance is not an error for the whole call: it returns true and leaves frames at 0.
  if (pcm[i] == nullptr || n_samples[i] < 1) return true;
  int n_mels = 0;
  int n_frames = 0;
  // One thread per call, because parallel_for already spreads the utterances over the threads.
  if (m.frontend->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), it.features[u], &n_mels, &n_frames, 1) ==
      TRANSCRIBE_OK)
    it.frames[u] = n_frames;
  return true;
}

}  // namespace

// Appends one result per utterance in input order, and does not clear batch_results itself on the
// batched path. A failure that concerns one utterance goes into its result; a failure of a shared
// stage returns a status before any result is appended.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  // 1.
  auto* s = dynamic_cast<CanaryQwenSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const CanaryQwenModel*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples == nullptr || n < 1 || m->devices.backends.empty() ||
      !m->frontend)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 2.
  if (!s->dec_flash || dump_active() || n == 1) {
    // The trace records which path served the call.
    if (s->trace != nullptr) s->trace->batched = false;
    return s->run_batch_serial(pcm, n_samples, n,
                               [&](const float* samples, int count) { return run_item(*s, samples, count, params); });
  }
  // 3.
  dump_init();
  if (s->trace != nullptr) s->trace->batched = true;
  const CanaryQwenHParams& hp = m->hparams;
  const int L = context_limit(*s, *m);
  BatchItems it(n);

  // 4.
  const int threads = s->n_threads >= 1 ? s->n_threads : std::min(8, resolve_n_threads(0));
  const int64_t mel_start = graph::now_us();
  // Workers write only to their own index, so the slots need no lock. Without an explicit
  // n_threads the count is capped at 8, so 12 resolved threads become 8.
  parallel_for(n, threads, [&](int i) { return features_item(*m, pcm, n_samples, it, i); });
  const int64_t mel_us = graph::now_us() - mel_start;

  // 5.
  int64_t encode_us = 0;
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    // Checked before each encode, so an abort takes effect between utterances and drops the whole
    // call.
    if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (it.frames[u] < 1) continue;
    // A failed encode leaves the slot invalid and the others go on.
    if (encode_one(*s, *m, it.features[u].data(), it.frames[u], it.audio[u], it.T_audio[u], encode_us) !=
        TRANSCRIBE_OK)
      continue;
    it.prompt[u] = build_prompt(*m, it.T_audio[u]);
    const int T_prompt = static_cast<int>(it.prompt[u].size());
    // The same room test as in a single run, but here it only drops this utterance. Since every
    // valid prompt passes it, the longest one does too.
    if (int64_t{T_prompt} + kOutputReserve > L) {
      transcribe_log(kLogError,
                     "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                     "for output within the %d-token context (need %d). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it.",
                     i, it.T_audio[u], T_prompt - it.T_audio[u], L, T_prompt + kOutputReserve);
      it.status[u] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    // Set last, after everything that later stages read from the slot is in place.
    it.valid[u] = 1;
  }

  // 6.
  int T = 0;
  // Starts at 1 so the batched graph gets an audio dimension of at least one frame even if the
  // valid utterances have none.
  int A = 1;
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (it.valid[u] == 0) continue;
    // Utterances share prefix and suffix, so the longest audio also gives the longest prompt. With
    // 20 fixed ids and audio of 50 and 120 frames, T is 140 and A is 120.
    T = std::max(T, static_cast<int>(it.prompt[u].size()));
    A = std::max(A, it.T_audio[u]);
  }
  // With no valid utterance there is nothing to decode, and the scheduler may never have been
  // created. The call itself succeeds, and each result carries its own status.
  if (T == 0) {
    for (int i = 0; i < n; ++i) {
      UtteranceResult r;
      r.status = it.status[static_cast<size_t>(i)];
      s->batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }

  // 7, 8.
  const int B = output_budget(L, T, A, m->budget.ms_per_audio_token);
  const int C = pow2_window(int64_t{T} + B, L);
  if (s->trace != nullptr) {
    s->trace->prompt_len = T;
    s->trace->budget = B;
    s->trace->window = C;
  }
  // Reuse needs the exact sequence count and window, unlike the single run, which also keeps a
  // larger cache.
  if (s->kv_batched.k != nullptr && s->kv_batched_n_seq == n && s->kv_batched_n_ctx == C) {
    ggml_backend_buffer_clear(s->kv_batched.buffer, 0);
    s->kv_batched.n_past = s->kv_batched.n_filled = 0;
  } else {
    kv_cache_free(s->kv_batched);
    // Cleared before the new allocation, so a failed one leaves no recorded size that a later call
    // could match.
    s->kv_batched_n_seq = s->kv_batched_n_ctx = 0;
    if (!kv_cache_init_batched(s->kv_batched, m->devices.primary, C, hp.head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                               n, kv_element_type(*s))) {
      transcribe_log(kLogError,
                     "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                     "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                     C, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s->kv_batched_n_seq = n;
    s->kv_batched_n_ctx = C;
  }

  // 9, 10.
  const int64_t decode_start = graph::now_us();
  if (new_compute_ctx(*s, compute_budget(m->hparams, 32)) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  CanaryQwenBatchedPrefillGraph pg =
      build_prefill_graph_batched(s->compute_ctx, m->weights, hp, s->kv_batched, T, A, n, s->dec_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, pg.graph, kFamily, kSiteBatchPrefill, T)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const int prefix_len = static_cast<int>(m->prefix_ids.size());
  // The sequences point into the slots' prompt and audio vectors, which must stay unchanged until
  // the inputs are set. Invalid slots keep a default entry.
  std::vector<ChatBatchSequence> seqs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (it.valid[u] != 0) seqs[u] = {&it.prompt[u], it.audio[u].data(), it.T_audio[u], prefix_len};
  }
  chat_set_prefill_batch_inputs(pg, hp.hidden_size, seqs);
  sched_set_n_threads(s->sched, s->n_threads);
  if (ggml_backend_sched_graph_compute(s->sched, pg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;

  // 11.
  std::vector<int32_t> first(static_cast<size_t>(n), 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  BatchedDecodeStart start;
  start.active.assign(it.valid.begin(), it.valid.end());
  start.first_token.assign(static_cast<size_t>(n), 0);
  start.position.assign(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (it.valid[u] == 0) continue;
    start.first_token[u] = first[u];
    // A row continues at its own prompt length, not at the longest one. A prompt of 90 ids in a
    // batch with T = 140 continues at position 90.
    start.position[u] = static_cast<int32_t>(it.prompt[u].size());
    it.tokens[u] = {first[u]};
  }

  // 12.
  if (new_compute_ctx(*s, compute_budget(m->hparams, 16)) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // The step graph spans the full window C, which is also the cache size because reuse demands
  // equality.
  CanaryQwenBatchedStepGraph sg =
      build_step_graph_batched(s->compute_ctx, m->weights, hp, s->kv_batched, C, n, s->dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, sg.graph, kFamily, kSiteBatchStep, C)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;

  // 13.
  BatchedDecodeStats stats;
  std::vector<char> reasons;
  // Advances the active rows together and fills tokens and one stop reason per row. An error here
  // ends the whole call.
  if (auto st = causal_lm_batched_decode(*s, s->sched, chat_step_io(sg), n, C, hp.eos_id, B, start, it.tokens, &stats,
                                         &reasons))
    return st;
  const int64_t decode_us = graph::now_us() - decode_start;

  // 14.
  int n_valid = 0;
  for (char v : it.valid) n_valid += v != 0 ? 1 : 0;
  // Divisor for the shared timings, held at 1 or more so the division is always defined.
  const int64_t V = std::max(1, n_valid);
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    UtteranceResult r;
    if (it.valid[u] == 0) {
      r.status = it.status[u];
      s->batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& tokens = it.tokens[u];
    // The end token is removed before decoding, so it never shows up in the text.
    if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
    r.raw_text = m->tokenizer_.decode(tokens.data(), static_cast<int>(tokens.size()));
    r.text = r.raw_text;
    r.timestamp_kind = 0;
    r.valid = 1;
    r.status = TRANSCRIBE_OK;
    ResultSegment seg;
    seg.text = r.text;
    seg.t0_ms = 0;
    // Uses this utterance's own sample count, so its segment does not stretch to the longest audio
    // in the batch.
    seg.t1_ms = int64_t{n_samples[i]} * 1000 / hp.sample_rate;
    r.segments.push_back(std::move(seg));
    // A row without a recorded reason counts as having ended normally.
    const int reason = u < reasons.size() ? reasons[u] : static_cast<int>(kStopEndOfText);
    // The text decoded so far is kept; only the status tells a repetition stop from the other
    // early stops. The session flag is set if at least one row stopped early.
    if (reason != kStopEndOfText) {
      r.status = reason == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
      s->truncated = 1;
    }
    // Stage times are measured for the whole batch and split evenly over the valid utterances.
    // With 3 valid ones and 900 ms of decoding, each reports 300 ms.
    r.mel_us = mel_us / V;
    r.encode_us = encode_us / V;
    r.decode_us = decode_us / V;
    s->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen

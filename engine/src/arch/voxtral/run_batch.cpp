// Several Voxtral utterances in one call: features in parallel, one encoder
// graph over every window of every utterance, one batched prefill of the
// right-padded prompts and one greedy loop that advances every utterance
// together; single runs when the batched graphs cannot serve the call.
#include "arch/voxtral/voxtral.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "run_validation.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cstring>

namespace transcribe::voxtral {
namespace {

// One utterance's state from features to decode. Its index in items is the caller's index, and a
// dropped utterance keeps its slot, so batch rows, cache rows and results line up without a
// mapping table. Zero windows means the features failed; too_long only picks which error is
// reported.
struct Item {
  std::vector<float> mel;
  int windows = 0;
  int frames = 0;
  bool active = false;
  bool too_long = false;
  std::vector<float> audio;
  std::vector<int32_t> prompt;
  int n_audio = 0;
  std::vector<int32_t> tokens;
};

}  // namespace

// Hands each utterance to the single-utterance run() with the same params; the session's own
// run_batch_serial does the looping.
transcribe_status run_batch_serial(VoxtralSession& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                   const transcribe_run_params* params) {
  auto run_item = [&](const float* samples, int count) { return run(&s, samples, count, params); };
  return s.run_batch_serial(pcm, n_samples, n, run_item);
}

// A return value other than TRANSCRIBE_OK concerns the call as a whole. Trouble with one utterance
// is instead written to its own entry in batch_results, and the others go on.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  auto* s = dynamic_cast<VoxtralSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const VoxtralModel*>(s->model) : nullptr;
  // Only the arrays themselves are checked here. A null or empty entry inside them is legal and
  // ends up as an error result for that utterance alone.
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples == nullptr || n < 1 ||
      m->devices.backends.empty() || !m->mel_frontend)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = check_run_texts_decode(params)) return st;
  dump_init();
  // The batched encoder and step builders return no graph without flash attention, so both flags
  // are required. A single utterance gains nothing from batching, and active dumps or the instruct
  // task also take the single path.
  if (!s->flash_decoder || !s->flash_encoder || dump_active() || n == 1 ||
      (params != nullptr && params->task == TRANSCRIBE_TASK_INSTRUCT))
    return run_batch_serial(*s, pcm, n_samples, n, params);
  const HParams& hp = m->hparams;
  const int64_t WS = window_samples(hp);
  const int FPW = static_cast<int>(frames_per_window(hp));
  const int TPW = tokens_per_window(hp);
  const int chunk = prefill_chunk_size();
  // This scan comes before any feature work, so falling back to serial wastes nothing. Unusable
  // entries are skipped because they add no prompt tokens.
  for (int i = 0; i < n; ++i) {
    if (pcm[i] == nullptr || n_samples[i] < 1 || WS < 1 || TPW < 1) continue;
    // Audio counts in whole windows, rounded up. If WS were 100 and TPW 4, then 101 samples would
    // give (101 + 99) / 100 = 2 windows and 8 tokens. The text around the audio is not counted, so
    // this is a lower bound.
    const long long tokens = (int64_t{n_samples[i]} + WS - 1) / WS * TPW;
    if (tokens > chunk) {
      transcribe_log(kLogDebug,
                     "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially "
                     "so prefill can chunk",
                     i, tokens, chunk);
      return run_batch_serial(*s, pcm, n_samples, n, params);
    }
  }
  std::string instruction;
  const bool instructed = translate_instruction(params, instruction);
  const char* language = params != nullptr ? params->language : nullptr;

  // Features, one front-end thread per utterance.
  std::vector<Item> items(static_cast<size_t>(n));
  const int threads = s->n_threads >= 1 ? s->n_threads : resolve_n_threads(8);
  const int64_t mel_start = graph::now_us();
  // Runs on several threads at once, and writes only to items[i], which is why items gets its full
  // size beforehand. Failure shows as windows staying 0, not through the return value.
  auto features_item = [&](int i) {
    Item& it = items[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n_samples[i] < 1) return true;
    const int64_t windows = std::max<int64_t>(1, (int64_t{n_samples[i]} + WS - 1) / WS);
    // Zeros fill the tail of the last window, since the encoder takes whole windows only.
    std::vector<float> padded(static_cast<size_t>(windows * WS), 0.0f);
    std::memcpy(padded.data(), pcm[i], static_cast<size_t>(n_samples[i]) * sizeof(float));
    int mels = 0;
    int frames = 0;
    // The front end may return more frames than the windows need, but not fewer. The real count is
    // kept in it.frames because it is the row stride of the mel when it is cut into windows.
    if (m->mel_frontend->compute(padded.data(), padded.size(), it.mel, &mels, &frames, 1, 0) == TRANSCRIBE_OK &&
        mels == hp.num_mel_bins && int64_t{frames} >= windows * FPW) {
      it.windows = static_cast<int>(windows);
      it.frames = frames;
    }
    return true;
  };
  parallel_for(n, threads, features_item);
  const int64_t mel_us = graph::now_us() - mel_start;

  int chunks = 0;
  for (Item& it : items) {
    it.active = it.windows > 0;
    chunks += it.windows;
  }
  // Pushes one failed result per utterance, so the caller still finds n entries in input order.
  // The call itself counts as successful.
  auto empty_results = [&]() {
    for (const Item& it : items) {
      UtteranceResult r;
      r.status = it.too_long ? TRANSCRIBE_ERR_AUDIO_TOO_LONG : TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s->batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  };
  if (chunks == 0) return empty_results();

  // One encoder graph over every window.
  if (ensure_sched(*s, *m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  const size_t M = static_cast<size_t>(hp.num_mel_bins);
  const size_t D = static_cast<size_t>(hp.hidden_size);
  std::vector<float> batch_mel(static_cast<size_t>(chunks) * static_cast<size_t>(FPW) * M);
  // k numbers the windows across the whole batch, skipping inactive items. The readback after the
  // encoder must walk the items in the same order to find its rows.
  size_t k = 0;
  for (Item& it : items) {
    if (!it.active) continue;
    it.audio.assign(static_cast<size_t>(it.windows) * TPW * D, 0.0f);
    // Turns the mel from bin-major to frame-major while cutting windows. With FPW = 16, M = 16 and
    // 40 frames, bin 2 of frame 5 in window 1 is read from 2 * 40 + 16 + 5 = 101 and, for k = 1,
    // lands at (16 + 5) * 16 + 2 = 338.
    for (int w = 0; w < it.windows; ++w, ++k)
      for (size_t f = 0; f < static_cast<size_t>(FPW); ++f)
        for (size_t b = 0; b < M; ++b)
          batch_mel[(k * FPW + f) * M + b] =
              it.mel[b * static_cast<size_t>(it.frames) + static_cast<size_t>(w) * FPW + f];
  }
  const auto enc_layers = static_cast<int64_t>(m->weights.enc_layers.size());
  const auto dec_layers = static_cast<int64_t>(m->weights.dec_layers.size());
  if (auto st = new_compute_ctx(*s, encoder_batched_budget(enc_layers),
                                "voxtral run_batch: ggml_init (encoder) failed — out of memory."))
    return st;
  EncoderBatchedGraph eg = build_encoder_graph_batched(s->compute_ctx, m->weights, hp, FPW, chunks, s->flash_encoder);
  if (eg.graph == nullptr || eg.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The scheduler still holds the previous graph's allocation, so it is reset before each new
  // graph. Inputs can be set only after allocation, when their tensors have memory.
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, eg.graph, kFamily, 700, chunks))
    return graph::out_of_memory("voxtral run_batch: encoder graph allocation failed — out of memory.");
  ggml_backend_tensor_set(eg.mel_in, batch_mel.data(), 0, batch_mel.size() * sizeof(float));
  sched_set_n_threads(s->sched, s->n_threads);
  const int64_t enc_start = graph::now_us();
  if (ggml_backend_sched_graph_compute(s->sched, eg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  const int64_t encode_us = graph::now_us() - enc_start;
  // Projector rows are copied to host memory now because the prefill graph takes over the
  // scheduler next. k restarts at 0 to repeat the order used when filling the batch.
  k = 0;
  const size_t per_window = static_cast<size_t>(TPW) * D;
  for (Item& it : items) {
    if (!it.active) continue;
    for (int w = 0; w < it.windows; ++w, ++k)
      ggml_backend_tensor_get(eg.proj_out, it.audio.data() + static_cast<size_t>(w) * per_window,
                              k * per_window * sizeof(float), per_window * sizeof(float));
  }

  // Prompts.
  const int C = context_limit(*s, *m);
  // T is the longest accepted prompt and A the largest audio count; they set the padded shape of
  // the prefill. Rejected items leave the loop before updating them, so they cannot widen the
  // batch.
  int T = 0;
  int A = 1;
  for (int i = 0; i < n; ++i) {
    Item& it = items[static_cast<size_t>(i)];
    if (!it.active) continue;
    it.n_audio = it.windows * TPW;
    int prefix = 0;
    int suffix = 0;
    const transcribe_status st =
        instructed ? encode_instruction(*m, instruction, it.n_audio, it.prompt, prefix, suffix)
                   : transcription_prompt(*m, language, it.n_audio, it.prompt, prefix, suffix);
    if (st != TRANSCRIBE_OK) {
      it.active = false;
      continue;
    }
    const int L = static_cast<int>(it.prompt.size());
    // Room for the generation reserve must remain after the prompt. If C were 4096 and the reserve
    // 256, a prompt of 3840 tokens would pass and one of 3841 would be rejected. The sum is 64-bit
    // so it cannot wrap.
    if (int64_t{L} + kGenerationReserve > C) {
      transcribe_log(kLogError,
                     "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the "
                     "%d-token context (need %d incl. generation reserve). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it into segments.",
                     i, it.n_audio, L - it.n_audio, C, L + kGenerationReserve);
      it.active = false;
      it.too_long = true;
      continue;
    }
    T = std::max(T, L);
    A = std::max(A, it.n_audio);
  }
  if (T == 0) return empty_results();
  // Token budget shared by the batch: as many tokens as the longest audio has, at least the
  // reserve, but no more than fits behind the longest prompt. With C = 4096, T = 3000 and A = 2900
  // it is min(2900, 1096) = 1096.
  const int B = std::max(0, std::min(std::max(A, kGenerationReserve), C - T));
  // The cache and the step graph are both built for P positions, so the two must use this same
  // value.
  const int P = static_cast<int>(std::min<int64_t>(C, step_span(int64_t{T} + B)));

  // The batched cache, reused while the shape stays.
  if (s->kv_batched.k != nullptr && s->kv_batched_n == n && s->kv_batched_positions == P) {
    ggml_backend_buffer_clear(s->kv_batched.buffer, 0);
  } else {
    kv_cache_free(s->kv_batched);
    // The recorded shape is zeroed before allocating, so a failed allocation cannot leave a shape
    // that a later call would take as a match.
    s->kv_batched_n = s->kv_batched_positions = 0;
    if (!kv_cache_init_batched(s->kv_batched, m->devices.primary, P, hp.dec_head_dim, hp.n_kv_heads,
                               hp.dec_n_layers, n, kv_element_type(*s))) {
      kv_cache_free(s->kv_batched);
      return graph::out_of_memory(
          "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
          "transcribe_session_params.n_ctx or shorten the audio.");
    }
    s->kv_batched_n = n;
    s->kv_batched_positions = P;
  }
  s->kv_batched.n_past = s->kv_batched.n_filled = 0;

  // Batched prefill.
  const int64_t decode_start = graph::now_us();
  if (auto st = new_compute_ctx(*s, prefill_budget(dec_layers),
                                "voxtral run_batch: ggml_init (prefill) failed — out of memory."))
    return st;
  PrefillBatchedGraph pg =
      build_prefill_graph_batched(s->compute_ctx, m->weights, hp, s->kv_batched, T, A, n, s->flash_decoder);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, pg.graph, kFamily, 800, T))
    return graph::out_of_memory("voxtral run_batch: prefill graph allocation failed — out of memory.");
  // Inactive slots stay default-constructed. The others point into items, which must not be
  // resized before the inputs have been set.
  std::vector<ChatBatchSequence> seqs(static_cast<size_t>(n));
  for (size_t u = 0; u < items.size(); ++u)
    if (items[u].active) seqs[u] = {&items[u].prompt, items[u].audio.data(), items[u].n_audio, kPromptPrefix};
  chat_set_prefill_batch_inputs(pg, hp.hidden_size, seqs);
  sched_set_n_threads(s->sched, s->n_threads);
  if (ggml_backend_sched_graph_compute(s->sched, pg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  std::vector<int32_t> first(static_cast<size_t>(n), 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  BatchedDecodeStart start;
  start.active.assign(static_cast<size_t>(n), 0);
  start.first_token.assign(static_cast<size_t>(n), 0);
  start.position.assign(static_cast<size_t>(n), 0);
  std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(n));
  for (size_t u = 0; u < items.size(); ++u) {
    if (!items[u].active) continue;
    start.active[u] = 1;
    start.first_token[u] = first[u];
    // Generation continues at the utterance's own prompt length, not at T. With prompts of 380 and
    // 755 tokens, the shorter one goes on at position 380, where the padding began.
    start.position[u] = static_cast<int32_t>(items[u].prompt.size());
    // The prefill already yields the first token, so it opens the output before the step loop
    // runs.
    outputs[u] = {first[u]};
  }
  const int64_t prefill_us = graph::now_us() - decode_start;

  // Batched steps.
  if (auto st = new_compute_ctx(*s, step_batched_budget(dec_layers),
                                "voxtral run_batch: ggml_init (step) failed — out of memory."))
    return st;
  // One graph serves the whole loop, as its shape depends on P and n and not on how far decoding
  // has come.
  StepBatchedGraph sg = build_step_graph_batched(s->compute_ctx, m->weights, hp, s->kv_batched, P, n, s->flash_decoder);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, sg.graph, kFamily, 900, P))
    return graph::out_of_memory("voxtral run_batch: step graph allocation failed — out of memory.");
  sched_set_n_threads(s->sched, s->n_threads);
  BatchedDecodeStats stats;
  std::vector<char> reasons;
  if (auto st = causal_lm_batched_decode(*s, s->sched, chat_step_io(sg), n, P, hp.eos_id, B, start, outputs, &stats,
                                         &reasons))
    return st;
  const int64_t decode_us = prefill_us + stats.elapsed_us;

  int active = 0;
  for (const Item& it : items) active += it.active ? 1 : 0;
  // The batch ran as one, so its stage times are split evenly: 900 us of encoding over 3 active
  // utterances gives 300 us each.
  const int64_t V = std::max(1, active);
  for (size_t u = 0; u < items.size(); ++u) {
    UtteranceResult r;
    if (!items[u].active) {
      r.status = items[u].too_long ? TRANSCRIBE_ERR_AUDIO_TOO_LONG : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    } else {
      r = make_result(*m, std::move(outputs[u]), n_samples[u]);
      const char reason = u < reasons.size() ? reasons[u] : static_cast<char>(kStopEndOfText);
      // A stop by repetition or by budget changes only the status; the result made from the tokens
      // so far is still returned. Either case also marks the session as truncated.
      if (reason != kStopEndOfText) {
        r.status = reason == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        s->truncated = 1;
      }
    }
    r.mel_us = mel_us / V;
    r.encode_us = encode_us / V;
    r.decode_us = decode_us / V;
    s->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral

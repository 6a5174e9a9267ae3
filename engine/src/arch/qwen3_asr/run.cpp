// One Qwen3-ASR recognition: log-mel features, the chunked encoder, the
// chat prompt with one placeholder per audio token, one prefill and greedy
// steps against the KV cache, and the parse into language and transcript.
#include "arch/qwen3_asr/qwen3_asr.hpp"

#include "argmax.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "repetition.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::qwen3_asr {
namespace {

// Passed to the repetition guard calls as the name of this run.
constexpr const char* kRunTag = "qwen3_asr run";

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

transcribe_status fresh_ctx(QwenAsrSession& s, const GraphBudget& budget, const char* message) {
  return new_compute_ctx(s, budget, message);
}

// Shared by both budget checks. The first call counts only the hint and the fixed template ids as
// prompt, because the context text is not tokenized yet; the second passes the real number of ids
// around the audio.
void too_long(int audio, int prompt, int X, int64_t need) {
  transcribe_log(kLogError,
                 "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                 "%d-token context (need %lld). Shorten the audio (see transcribe_capabilities.max_audio_ms) or "
                 "split it into segments.",
                 audio, prompt, X, static_cast<long long>(need));
}

// Durations of one run in microseconds; the mel and encode times live in the session instead.
// tensor_set, compute and tensor_get add up over the steps and, like graph_build, lie inside loop.
struct Times {
  int64_t enc_build = 0;
  int64_t enc_compute = 0;
  int64_t enc_d2h = 0;
  int64_t prefill_build = 0;
  int64_t prefill_compute = 0;
  int64_t prefill_logits = 0;
  int64_t loop = 0;
  int64_t graph_build = 0;
  int64_t tensor_set = 0;
  int64_t compute = 0;
  int64_t tensor_get = 0;
};

// Prints the timings in milliseconds. The ctx_reset and sched_alloc rows show a constant 0, since
// the context and the allocation are made once before the first step and are timed under
// graph_build. With no steps, per is 0, which avoids a division by zero.
void perf_report(const QwenAsrSession& s, const Times& t, size_t n_floats, int T_prompt, int vocab, int steps) {
  const double per = steps > 0 ? 1.0 / steps : 0.0;
  // Of the step timings only loop enters the sum: it already contains graph_build, tensor_set,
  // compute and tensor_get, so adding them would count that time twice.
  const double sum = ms(s.mel_us) + ms(s.encode_us) + ms(t.loop) + ms(t.prefill_logits) + ms(t.prefill_compute) +
                     ms(t.prefill_build) + ms(t.enc_d2h) + ms(t.enc_build);
  transcribe_log(kLogDebug,
                 "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + "
                 "sched + uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  "
                 "prefill_build    %8.2f ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f "
                 "ms  (T_prompt=%d)\n  prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        "
                 "%8.2f ms  (%d steps, %.2f ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  "
                 "%8.2f ms  (%.3f ms/step)\n    sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  "
                 "(%.3f ms/step)\n    compute      %8.2f ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f "
                 "ms/step)\n  ---\n  sum              %8.2f ms",
                 ms(s.mel_us), ms(t.enc_build), ms(s.encode_us), ms(t.enc_d2h), static_cast<int>(n_floats),
                 ms(t.prefill_build), ms(t.prefill_compute), T_prompt, ms(t.prefill_logits), vocab, ms(t.loop), steps,
                 ms(t.loop) * per, 0.0, 0.0, ms(t.graph_build), ms(t.graph_build) * per, 0.0, 0.0, ms(t.tensor_set),
                 ms(t.tensor_set) * per, ms(t.compute), ms(t.compute) * per, ms(t.tensor_get), ms(t.tensor_get) * per,
                 sum);
}

}  // namespace

// Gives the token limit for prompt plus output. The session's n_ctx can only lower the model's
// maximum, and zero or a negative value means no session limit. With a model maximum of 8192,
// n_ctx = 4096 gives 4096, while n_ctx = 16384 gives 8192.
int context_limit(const QwenAsrSession& s, const QwenAsrModel& m) {
  int X = m.hparams.dec_max_position_embeddings;
  if (s.n_ctx > 0 && s.n_ctx < X) X = s.n_ctx;
  return X;
}

// Rounds a cell count up to a power of two, at least 1024, then cuts it to cap. n = 1500 gives
// 2048; n = 3000 with cap = 3500 first reaches 4096 and returns 3500. The result covers n only if
// n <= cap, which callers ensure by limiting the generation budget first. The 64-bit counter keeps
// the doubling from overflowing for a large n.
int kv_capacity(int n, int cap) {
  int64_t K = 1024;
  while (K < n) K *= 2;
  return static_cast<int>(std::min<int64_t>(K, cap));
}

// Creates the session's scheduler on first use and keeps it for later calls. The log flag decides
// whether a failed creation is reported here or only through the status.
transcribe_status ensure_sched(QwenAsrSession& s, const QwenAsrModel& m, bool log) {
  if (s.sched != nullptr) return TRANSCRIBE_OK;
  std::vector<ggml_backend_t> backends = scheduler_backends(m.devices, quantized_weights(m.weights_ctx), s.n_threads);
  // Encoder and decoder layers both count, because the same scheduler later runs the encoder,
  // prefill and step graphs.
  const size_t layers = m.weights.enc_blocks.size() + m.weights.dec_layers.size();
  const auto nodes = static_cast<size_t>(graph_node_budget(16384, static_cast<int64_t>(layers), 64, 256));
  // The null argument selects each backend's default buffer type. ggml copies the backend handles,
  // so the local vector may go away after this call.
  s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), nodes, false, true);
  if (s.sched == nullptr) {
    if (log) transcribe_log(kLogError, "qwen3_asr run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

// Returns an error status for truncated or repetitive output too, but by then the transcript is
// already stored in the session. The truncated and repetition flags are only ever raised here, so
// they have to be zero on entry.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = dynamic_cast<QwenAsrSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const QwenAsrModel*>(s->model) : nullptr;
  // A dynamic_cast of a null pointer yields null, so this one test covers a missing session as
  // well as one of another model family.
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples < 1 || m->devices.backends.empty())
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  const QwenAsrHParams& hp = m->hparams;
  Times t;

  // Language hint.
  std::vector<int32_t> hint;
  const bool hinted = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  if (hinted) {
    // The pattern used for status checks here relies on TRANSCRIBE_OK being zero: the branch is
    // taken for an error only.
    if (auto st = language_hint(m->tokenizer_, params->language, hint)) return st;
  }
  const int H = static_cast<int>(hint.size());

  // Front end.
  dump_init();
  if (!m->mel_frontend) {
    transcribe_log(kLogError, "qwen3_asr run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  int n_mels = 0;
  int n_frames = 0;
  const int64_t mel_start = graph::now_us();
  if (auto st = m->mel_frontend->compute(pcm, static_cast<uint64_t>(n_samples), s->mel, &n_mels, &n_frames,
                                         s->n_threads, 0)) {
    transcribe_log(kLogError, "qwen3_asr run: MelFrontend::compute failed (%s)", transcribe_status_str(st));
    return st;
  }
  s->mel_us = graph::now_us() - mel_start;
  if (dump_active()) {
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2, "frontend.mel.norm");
  }

  // Chunk plan and the first budget check.
  const ChunkPlan plan = chunk_plan(n_frames, hp);
  if (plan.n_chunks < 1) {
    transcribe_log(kLogError, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int X = context_limit(*s, *m);
  // Checked before the encoder runs, so audio that is too long fails early. The context text is
  // still left out; the check after the prompt is assembled counts it. The sum is 64-bit so it
  // cannot overflow before the comparison.
  const int64_t need = int64_t{H} + plan.valid_tokens + kTemplateIds + kOutputReserve;
  if (need > X) {
    too_long(plan.valid_tokens, H + kTemplateIds, X, need);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }

  // Compute context and scheduler.
  const int64_t build_start = graph::now_us();
  // This context holds both the encoder graph and the prefill graph, hence the two true flags; the
  // batched path opens a context for each graph and sets one flag at a time. Do not renew it
  // between the two without checking the budget.
  if (auto st = fresh_ctx(*s, compute_budget(m->weights, 16, true, true),
                          "qwen3_asr run: ggml_init for compute_ctx failed"))
    return st;
  if (auto st = ensure_sched(*s, *m, true)) return st;

  // Chunks and the convolution stage.
  std::vector<float> chunks(static_cast<size_t>(plan.n_chunks) * static_cast<size_t>(n_mels) *
                                static_cast<size_t>(plan.chunk_frames),
                            0.0f);
  // The offset 0 puts the first chunk at the start of the buffer; the batched path passes a
  // different offset for each utterance. Frames that the copy does not write keep the zeros of the
  // allocation.
  copy_chunks(s->mel, n_mels, plan, chunks, 0);
  std::vector<float> conv;
  // The convolution time is measured separately because it falls inside the build interval: it is
  // subtracted from enc_build and added to encode_us.
  const int64_t sub_start = graph::now_us();
  if (auto st = subsample_chunks(*s, *m, chunks, plan.n_chunks, conv)) return st;
  const int64_t sub_us = graph::now_us() - sub_start;

  // Transformer.
  QwenAsrEncoderGraph eg = build_encoder_graph(s->compute_ctx, m->weights, hp, plan, s->encoder_use_flash);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The scheduler holds on to the allocation of its previous graph, so it must be reset before a
  // new one is allocated.
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, eg.graph, kFamily, 770, plan.valid_tokens))
    return graph::out_of_memory("qwen3_asr run: encoder graph allocation failed — out of memory.");
  // Inputs can be written only after allocation, as the tensors have no memory before it. The copy
  // takes its size from the tensor, so conv must hold at least that many bytes.
  ggml_backend_tensor_set(eg.subsample_in, conv.data(), 0, ggml_nbytes(eg.subsample_in));
  // The table covers the positions of a single chunk, not of the whole recording.
  const std::vector<float> pos = sinusoid_table(hp.enc_d_model, plan.per_chunk_aftercnn, 10000.0);
  ggml_backend_tensor_set(eg.pos_emb_in, pos.data(), 0, ggml_nbytes(eg.pos_emb_in));
  sched_set_n_threads(s->sched, s->n_threads);
  t.enc_build = graph::now_us() - build_start - sub_us;
  const int64_t enc_start = graph::now_us();
  const ggml_status est = ggml_backend_sched_graph_compute(s->sched, eg.graph);
  if (est != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(est));
    return TRANSCRIBE_ERR_BACKEND;
  }
  s->encode_us = sub_us + (graph::now_us() - enc_start);
  // Intermediate tensors have to be dumped now, because the next graph allocated on this scheduler
  // can take over their memory.
  if (dump_active()) {
    dump_tensor("enc.subsample.out", eg.subsample_in, "enc.subsample");
    dump_tensor("enc.pos_add.out", eg.pos_add_out, "enc.pos_add");
    dump_tensor("enc.block.0.out", eg.block_first_out, "enc.block.0");
    if (eg.block_last_out != nullptr) dump_tensor(ggml_get_name(eg.block_last_out), eg.block_last_out, "enc.block.last");
    dump_tensor("enc.ln_post.out", eg.ln_post_out, "enc.ln_post");
    dump_tensor("enc.proj.out", eg.out, "enc.proj");
  }
  // From here on the count comes from the encoder's real output rows rather than from the plan, so
  // the placeholders in the prompt match the embeddings that are injected.
  const int T_enc = static_cast<int>(eg.out->ne[1]);
  const int64_t d2h_start = graph::now_us();
  // The embeddings go to host memory because the reset before the prefill gives up the encoder's
  // buffers. They are uploaded again as the prefill's enc_out.
  s->audio_embd.resize(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, s->audio_embd.data(), 0, ggml_nbytes(eg.out));
  const int64_t decode_start = graph::now_us();
  t.enc_d2h = decode_start - d2h_start;

  // Prompt and the second budget check.
  std::vector<int32_t> context;
  // The context text may use what the hint, the audio, the template and the output reserve leave
  // of the limit.
  if (auto st = build_prompt(m->tokenizer_, params, X - H - T_enc - (kTemplateIds + kOutputReserve), context))
    return st;
  std::vector<int32_t> ids;
  std::vector<int64_t> audio_positions;
  assemble_prompt(hp, m->chat_ids, T_enc, context, hinted ? &hint : nullptr, ids, audio_positions);
  const int T_prompt = static_cast<int>(ids.size());
  // Splits the prompt around the audio, which must be one unbroken run of placeholders. With 5 ids
  // before, 100 audio tokens and 8 ids after, T_prompt is 113, prefix_len 5 and suffix_len 113 - 5
  // - 100 = 8.
  const int prefix_len = audio_positions.empty() ? 0 : static_cast<int>(audio_positions.front());
  const int suffix_len = T_prompt - prefix_len - T_enc;
  if (int64_t{T_prompt} + kOutputReserve > X) {
    too_long(T_enc, T_prompt - T_enc, X, int64_t{T_prompt} + kOutputReserve);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }

  // Generation budget; the token of the prefill counts.
  int G = token_budget_for_audio(T_enc, m->budget.ms_per_audio_token);
  // The order of the clamps matters: the reserve raises a small estimate, then the remaining room
  // has the last word so that prompt and output never exceed X. With X = 4096, T_prompt = 3500 and
  // an estimate of 900, G becomes 596.
  G = std::max(G, kOutputReserve);
  G = std::min(G, X - T_prompt);
  G = std::max(G, 0);

  // KV cache: only grows within a session.
  const int K = kv_capacity(T_prompt + G, X);
  // A larger cache from an earlier run is kept. Freeing a smaller one must leave kv.k null, since
  // the test below then leads to the allocation branch.
  if (s->kv.k != nullptr && s->kv.n_ctx < K) kv_cache_free(s->kv);
  if (s->kv.k != nullptr) {
    // A reused cache drops the previous utterance's keys and values, and its counters start again
    // at zero.
    ggml_backend_buffer_clear(s->kv.buffer, 0);
    s->kv.n_past = s->kv.n_filled = 0;
  } else if (!kv_cache_init(s->kv, m->devices.primary, K, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                            kv_element_type(*s))) {
    transcribe_log(kLogError,
                   "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
                   "of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                   K, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }

  // Prefill.
  const bool dumping = dump_active();
  // The dump state is read once, so the graph built here and the dump block after the compute
  // agree on it.
  ChatPrefillGraph pg = build_decoder_graph(s->compute_ctx, m->weights, hp, s->kv, T_prompt, T_enc, prefix_len,
                                            suffix_len, s->decoder_use_flash, !dumping, 0, 1);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, pg.graph, kFamily, 910, T_prompt)) {
    transcribe_log(kLogError,
                   "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.",
                   T_prompt);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.enc_out, s->audio_embd.data(), 0, ggml_nbytes(pg.enc_out));
  std::vector<int32_t> positions(static_cast<size_t>(T_prompt));
  // Prompt positions run from 0 to T_prompt - 1; the first step continues at T_prompt.
  for (int i = 0; i < T_prompt; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  const std::vector<ggml_fp16_t> mask = chat_causal_mask(T_prompt);
  ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  const int64_t prefill_start = graph::now_us();
  t.prefill_build = prefill_start - decode_start;
  const ggml_status pst = ggml_backend_sched_graph_compute(s->sched, pg.graph);
  if (pst != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "qwen3_asr run: prefill graph compute failed (%d)", static_cast<int>(pst));
    return TRANSCRIBE_ERR_BACKEND;
  }
  const int64_t logits_start = graph::now_us();
  t.prefill_compute = logits_start - prefill_start;
  // Set only after a successful compute: the prompt now fills cells 0 to T_prompt - 1.
  s->kv.n_past = s->kv.n_filled = T_prompt;
  if (dumping) {
    dump_tensor("dec.token_emb", pg.token_emb, "dec.token_emb");
    dump_tensor("dec.audio_injected", pg.audio_injected, "dec.audio_injected");
    dump_tensor("dec.block.0.out", pg.block_first_out, "dec.block.0");
    if (pg.block_last_out != nullptr)
      dump_tensor(ggml_get_name(pg.block_last_out), pg.block_last_out, "dec.block.last");
    dump_tensor("dec.out_before_head", pg.out_before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw", pg.logits_raw, "dec.logits_raw");
  }
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The prefill already yields the first output token, picked on the host from one row of
  // vocabulary scores. The step graph does its argmax itself and returns just the id.
  std::vector<int32_t> tokens{argmax_f32(logits.data(), hp.dec_vocab_size)};
  t.prefill_logits = graph::now_us() - logits_start;

  // Step graph, built once.
  const int64_t loop_start = graph::now_us();
  const int32_t eos = hp.eos_token_id;
  // The results of the encoder and prefill graphs must have been read by now, as their context is
  // replaced here. The cache is held by the session and carries over.
  if (auto st = fresh_ctx(*s, compute_budget(m->weights, 8, false, true),
                          "qwen3_asr step: compute context allocation failed — out of memory."))
    return st;
  // The steps attend over a window fitted to this run, not over the whole kept cache. If an
  // earlier run left 8192 cells and T_prompt + G is 1300, n_kv is 2048.
  const int n_kv = kv_capacity(T_prompt + G, s->kv.n_ctx);
  ChatStepGraph sg = build_step_graph(s->compute_ctx, m->weights, hp, s->kv, n_kv, s->decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, sg.graph, kFamily, 1030, n_kv))
    return graph::out_of_memory(
        "qwen3_asr step: decode graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
        "shorten the audio.");
  t.graph_build = graph::now_us() - loop_start;
  std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);

  // Greedy steps.
  const bool guard = repetition_guard_enabled();
  bool repeated = false;
  if (tokens.back() != eos) {
    // Cell p receives the token fed in this step, so p + 1 must stay within the window. Since the
    // prefill token counts, T_prompt = 100 and G = 3 allow two steps, at p = 100 and p = 101.
    for (int p = T_prompt; static_cast<int>(tokens.size()) < G && p + 1 <= n_kv; ++p) {
      if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
      const int64_t set_start = graph::now_us();
      // The first step opens the prompt cells and the cell of its own token; later steps add one
      // cell each. With T_prompt = 100 the first step opens cells 0 to 100 and the next adds cell
      // 101. Cells still closed hold no token of this run.
      if (p == T_prompt)
        std::fill(step_mask.begin(), step_mask.begin() + T_prompt + 1, open);
      else
        step_mask[static_cast<size_t>(p)] = open;
      const int32_t token = tokens.back();
      const int32_t position = p;
      const int64_t row = p;
      ggml_backend_tensor_set(sg.input_id, &token, 0, sizeof token);
      ggml_backend_tensor_set(sg.position, &position, 0, sizeof position);
      ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
      const int64_t compute_start = graph::now_us();
      t.tensor_set += compute_start - set_start;
      const ggml_status st = ggml_backend_sched_graph_compute(s->sched, sg.graph);
      if (st != GGML_STATUS_SUCCESS) {
        transcribe_log(kLogError, "qwen3_asr step: graph compute failed (%d)", static_cast<int>(st));
        return TRANSCRIBE_ERR_BACKEND;
      }
      const int64_t get_start = graph::now_us();
      t.compute += get_start - compute_start;
      int32_t next = 0;
      ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
      t.tensor_get += graph::now_us() - get_start;
      tokens.push_back(next);
      // The cache covers the token just fed, not the one just predicted; that one is written by
      // the next step.
      s->kv.n_past = s->kv.n_filled = p + 1;
      // The end token is appended before the loop stops, which lets the check below tell a normal
      // end from an exhausted budget.
      if (next == eos) break;
      // Raises both flags; the local one keeps the budget warning below from being logged as well.
      if (guard && repetition_guard_apply(tokens, kRunTag, kLogWarn)) {
        s->truncated = 1;
        s->repetition = 1;
        repeated = true;
        break;
      }
    }
  }
  if (!repeated && tokens.back() != eos) {
    s->truncated = 1;
    transcribe_log(kLogWarn,
                   "qwen3_asr run: output truncated at %d tokens — decode reached the generation budget before "
                   "end-of-stream; the transcript may be incomplete.",
                   static_cast<int>(tokens.size()));
    if (guard) repetition_budget_stop_apply(tokens, kRunTag, kLogWarn);
  }
  t.loop = graph::now_us() - loop_start;
  // The prefill's token took no step.
  const int steps = static_cast<int>(tokens.size()) - 1;

  // Text.
  UtteranceResult r = parse_asr_text(*m, tokens, hinted ? &hint : nullptr, n_samples);
  s->raw_text = std::move(r.raw_text);
  s->text = std::move(r.text);
  s->language = std::move(r.language);
  s->segments = std::move(r.segments);
  s->timestamp_kind = 0;
  // Marked valid even when the output was cut short, so the partial transcript is available along
  // with the error status returned below.
  s->valid = 1;
  s->decode_us = graph::now_us() - decode_start;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) perf_report(*s, t, s->audio_embd.size(), T_prompt, hp.dec_vocab_size, steps);
  // Tested first because a repetition stop also sets truncated, and the more specific status
  // should win.
  if (s->repetition != 0) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated != 0) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr

// One Granite recognition: stacked features, the conformer encoder, the
// Q-former projector, the chat prompt around the audio embeddings, one
// prefill and greedy steps against the KV cache, and the transcript.
#include "arch/granite/granite.hpp"

#include "argmax.hpp"
#include "batch.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "repetition.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace transcribe::granite {
namespace {

// Takes PCM samples to a finished transcript on one session. encode_audio produces stacked
// features, and encode_features runs the encoder and then the projector to get audio embeddings;
// run places these inside the prompt, prefills the KV cache and decodes greedily one token at a
// time. All the graphs share the session's scheduler, which encode_features creates on first use,
// so the scheduler is reset before each new graph is allocated and results needed later are first
// copied to host memory. The KV cache also stays on the session and is replaced only when too
// small.
constexpr const char* kRunTag = "granite run";

transcribe_status compute(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* tag, const char* what) {
  const ggml_status st = ggml_backend_sched_graph_compute(sched, graph);
  if (st == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s (%d)", tag, what, static_cast<int>(st));
  return TRANSCRIBE_ERR_BACKEND;
}

ggml_type kv_element_type(const GraniteSession& s) { return transcribe::kv_element_type(s.kv_type); }

}  // namespace

// One scheduler serves the whole run, so it is sized for the largest of the encoder, projector and
// prefill graphs, with kSchedGraphSize as the floor. A graph that grows beyond its estimate here
// would overrun the scheduler's capacity.
int64_t sched_graph_size(const GraniteHparams& hp) noexcept {
  return std::max({int64_t{kSchedGraphSize}, encoder_sched_size(hp.enc_n_layers), projector_sched_size(hp.prj_n_layers),
                   prefill_sched_size(hp.dec_n_layers)});
}

// Does nothing once the session has a scheduler, so the backends and the thread count they were
// given are fixed at the first call; later runs adjust threads through sched_set_n_threads.
transcribe_status ensure_sched(GraniteSession& s, const GraniteModel& m) {
  if (s.sched != nullptr) return TRANSCRIBE_OK;
  std::vector<ggml_backend_t> backends = scheduler_backends(m.devices, quantized_weights(m.weights_ctx), s.n_threads);
  s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                   static_cast<size_t>(sched_graph_size(m.hparams)), false, true);
  if (s.sched == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

GraniteSession::~GraniteSession() {
  kv_cache_free(kv);
  kv_cache_free(kv_batched);
}

// On success the caller owns the session handed back through out; on an error out is left
// untouched. The descriptor test comes before the cast, so a model of another architecture is
// refused.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr || model == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* m = dynamic_cast<GraniteModel*>(model);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<GraniteSession>();
  session->model = model;
  read_session_params(params, *session);
  // Set before flash_attn_env, which receives it by reference and can override this default.
  session->decoder_flash = true;
  bool encoder_flash = true;  // the encoder has no flash path; the switch pair is read together
  flash_attn_env(encoder_flash, session->decoder_flash);
  *out = session.release();
  return TRANSCRIBE_OK;
}

// Refuses option combinations without touching the audio. A missing model or params passes, since
// there is nothing to compare. Speaker attribution needs task 0 and timestamps of none or auto,
// and a transcript prefix goes with neither word timestamps nor speaker attribution.
transcribe_status check_run(transcribe_session* session, const transcribe_run_params* params) {
  const GraniteModel* m = session != nullptr ? dynamic_cast<const GraniteModel*>(session->model) : nullptr;
  if (m == nullptr || params == nullptr) return TRANSCRIBE_OK;
  const bool speakers = wants_speaker_attribution(m, params);
  if (params->prefix != nullptr && (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD || speakers)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "granite: a transcript prefix is supported in plain transcription only (not word timestamps or "
                   "speaker attribution)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (speakers) {
    if (params->task != 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (params->timestamps != TRANSCRIBE_TIMESTAMPS_NONE && params->timestamps != TRANSCRIBE_TIMESTAMPS_AUTO)
      return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  }
  return TRANSCRIBE_OK;
}

// Runs the encoder graph and then the projector graph over T feature rows, filling audio with the
// projected embeddings and n_audio with their count. Both outputs are set only after the projector
// succeeds, so a caller must not read them on an error. encode_us ends up as the sum of the two
// compute times, without graph building or uploads.
transcribe_status encode_features(GraniteSession& s, const GraniteModel& m, const std::vector<float>& features,
                                  int32_t T, std::vector<float>& audio, int32_t& n_audio, const char* tag) {
  const GraniteHparams& hp = m.hparams;
  if (T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  char message[160];
  // Formats into the local buffer, which lives until the function returns; a long tag is cut to
  // fit and not written past the end.
  auto fail_oom = [&](const char* what) {
    std::snprintf(message, sizeof message, "%s: %s — out of memory.", tag, what);
    return graph::out_of_memory(message);
  };
  if (new_compute_ctx(s, encoder_budget(hp.enc_n_layers, size_t{32} << 20)) != TRANSCRIBE_OK)
    return fail_oom("compute context allocation failed");
  GraniteEncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights.enc, hp, T);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Tensors must be marked before allocation, or the scheduler may reuse their memory for later
  // nodes and the dump would show overwritten values.
  if (dump_active())
    for (ggml_tensor* t : {eg.input_linear_out, eg.block0_out, eg.block_mid_out, eg.block_last_out})
      if (t != nullptr) dump_mark_output(t);
  if (auto st = ensure_sched(s, m)) return st;
  // The scheduler may still hold the previous graph's allocation, so it is reset first. Inputs can
  // be set only after allocation, because until then the tensors have no memory behind them.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, eg.graph, kFamily, 1, T)) return fail_oom("encoder graph allocation failed");
  ggml_backend_tensor_set(eg.mel_in, features.data(), 0, ggml_nbytes(eg.mel_in));
  const std::vector<int32_t> rows = position_rows(hp.enc_context_size, hp.enc_max_pos_emb);
  ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, ggml_nbytes(eg.pos_rows));
  const std::vector<float> mask = block_mask(hp.enc_context_size, eg.n_blocks, T, 1);
  ggml_backend_tensor_set(eg.last_block_mask, mask.data(), 0, ggml_nbytes(eg.last_block_mask));
  // The graph has this tensor only when it needs padding. Allocated memory is not cleared, so the
  // zeros must be uploaded explicitly; the projector's padding below is handled the same way.
  if (eg.zero_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(eg.zero_pad)), 0.0f);
    ggml_backend_tensor_set(eg.zero_pad, zeros.data(), 0, ggml_nbytes(eg.zero_pad));
  }
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t enc_start = graph::now_us();
  if (auto st = compute(s.sched, eg.graph, tag, "encoder graph compute failed")) return st;
  s.encode_us = graph::now_us() - enc_start;
  if (dump_active()) {
    for (ggml_tensor* t : {eg.input_linear_out, eg.block0_out, eg.block_mid_out, eg.block_last_out, eg.out})
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, "encoder");
  }
  const int32_t T_enc = static_cast<int32_t>(eg.out->ne[1]);
  // The encoder output goes through host memory because the reset and allocation for the projector
  // graph may reuse the buffer it lies in.
  std::vector<float> enc(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, enc.data(), 0, ggml_nbytes(eg.out));
  // An abort is noticed between the two graphs, not during a compute call.
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;

  // The projector gets its own context, freed on every return path by the smart pointer, while the
  // encoder's context stays on the session.
  std::unique_ptr<ggml_context, void (*)(ggml_context*)> pctx(
      new_graph_context(projector_budget(hp.prj_n_layers, size_t{16} << 20), nullptr), ggml_free);
  if (!pctx) return fail_oom("projector compute context allocation failed");
  GraniteProjectorGraph pg = build_projector_graph(pctx.get(), m.weights.proj, hp, T_enc);
  if (pg.graph == nullptr || pg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (dump_active()) dump_mark_output(pg.qformer_out);
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, pg.graph, kFamily, 2, T_enc)) return fail_oom("projector graph allocation failed");
  ggml_backend_tensor_set(pg.enc_in, enc.data(), 0, ggml_nbytes(pg.enc_in));
  if (pg.enc_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
    ggml_backend_tensor_set(pg.enc_pad, zeros.data(), 0, ggml_nbytes(pg.enc_pad));
  }
  const int64_t proj_start = graph::now_us();
  if (auto st = compute(s.sched, pg.graph, tag, "projector graph compute failed")) return st;
  s.encode_us += graph::now_us() - proj_start;
  if (dump_active()) {
    dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
    dump_tensor("proj.out", pg.out, "projector");
  }
  n_audio = pg.n_audio;
  audio.resize(static_cast<size_t>(ggml_nelements(pg.out)));
  ggml_backend_tensor_get(pg.out, audio.data(), 0, ggml_nbytes(pg.out));
  // Releases the projector's allocation while its context is still alive, so the scheduler is not
  // left tied to tensors that are about to be freed.
  ggml_backend_sched_reset(s.sched);
  return TRANSCRIBE_OK;
}

// Computes the features, keeps them in the caller's vector and hands them to encode_features.
// mel_us covers the feature step alone, and an abort requested during it stops the run before any
// graph is built.
transcribe_status encode_audio(GraniteSession& s, const GraniteModel& m, const float* pcm, int32_t n_samples,
                               std::vector<float>& features, std::vector<float>& audio, int32_t& n_audio) {
  const GraniteHparams& hp = m.hparams;
  int32_t T = 0;
  const int64_t mel_start = graph::now_us();
  if (auto st = stack_features(*m.mel_frontend, pcm, n_samples, s.n_threads, features, &T, kFamily)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite run: mel/stack failed (%s)", transcribe_status_str(st));
    return st;
  }
  s.mel_us = graph::now_us() - mel_start;
  if (dump_active()) {
    const int64_t shape[2] = {T, hp.enc_input_dim};
    dump_host_f32("enc.mel.in", features.data(), static_cast<int64_t>(features.size()), shape, 2, "encoder");
  }
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  return encode_features(s, m, features, T, audio, n_audio, "granite run");
}

// Runs the complete recognition. A run that stops early through repetition or the budget still
// fills the session's result before returning its error status, so partial text is available then;
// the other failures return before finish_result.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = dynamic_cast<GraniteSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const GraniteModel*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  if (!m->mel_frontend) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const GraniteHparams& hp = m->hparams;
  if (auto st = encode_audio(*s, *m, pcm, n_samples, s->features, s->audio_embd, s->n_audio)) return st;
  const int32_t n_audio = s->n_audio;

  // A session limit of zero or less means the model's maximum, and a larger one is cut down to it.
  // With a maximum of 8192, settings of 0 and 20000 both give 8192, while 2048 stays 2048.
  const int32_t n_ctx = s->n_ctx > 0 ? std::min(s->n_ctx, hp.dec_max_position_embeddings)
                                     : hp.dec_max_position_embeddings;
  std::vector<int32_t> prefix_ids, suffix_ids;
  // Vocabulary terms may use only what the audio and a fixed margin of 320 tokens leave free. With
  // a context of 4096 and 1000 audio tokens that is 2776; build_prompt treats a negative result as
  // 0.
  if (auto st = build_prompt(*m, params, n_ctx - n_audio - 320, prefix_ids, suffix_ids)) return st;
  // Summed in 64 bits so that a huge prompt cannot wrap round and slip past the context check
  // below.
  const int64_t T64 = static_cast<int64_t>(prefix_ids.size()) + n_audio + static_cast<int64_t>(suffix_ids.size());
  if (T64 + kOutputReserve > n_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "granite run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                   "%d-token context (need %lld). Shorten the audio (see transcribe_capabilities.max_audio_ms), split "
                   "it into segments, or shorten the transcript prefix.",
                   n_audio, static_cast<int>(prefix_ids.size() + suffix_ids.size()), n_ctx,
                   static_cast<long long>(T64 + kOutputReserve));
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  const int32_t T_prompt = static_cast<int32_t>(T64);
  std::vector<int32_t> ids(prefix_ids);
  // The audio positions hold id 0 merely to keep the sequence length right; the embeddings for
  // them are uploaded separately as audio_features. The decoder graph finds the span from the
  // prefix and suffix lengths, so the order must stay prefix, audio, suffix.
  ids.resize(ids.size() + static_cast<size_t>(n_audio), 0);
  ids.insert(ids.end(), suffix_ids.begin(), suffix_ids.end());

  int32_t budget = token_budget(*m, params, n_audio);
  // Short audio would earn a tiny budget, so it is raised to the reserve and then limited to the
  // room left. The length check above has already ensured that the room is at least the reserve.
  budget = std::max(budget, kOutputReserve);
  budget = std::min(budget, n_ctx - T_prompt);
  budget = std::max(budget, 0);

  const int64_t wanted = std::min<int64_t>(n_ctx, int64_t{T_prompt} + budget);
  // Rounded up to a multiple of 256 so that runs of similar length can reuse the cache: 1000
  // wanted slots become 1024. The result can exceed n_ctx, which is why max_new below is limited
  // by n_ctx as well as by the cache.
  const int32_t L = static_cast<int32_t>((wanted + 255) / 256 * 256);
  // A cache that is large enough is kept from the previous run, so its size can be greater than L;
  // the code below reads s->kv.n_ctx for that reason.
  if (s->kv.k != nullptr && s->kv.n_ctx < L) kv_cache_free(s->kv);
  if (s->kv.k == nullptr &&
      !kv_cache_init(s->kv, m->devices.primary, L, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                     kv_element_type(*s))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
                   "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                   L, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (s->kv.n_ctx < T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", T_prompt, s->kv.n_ctx);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;

  // Prefill.
  std::unique_ptr<ggml_context, void (*)(ggml_context*)> dctx(
      new_graph_context(prefill_budget(hp.dec_n_layers, size_t{64} << 20), nullptr), ggml_free);
  if (!dctx) return graph::out_of_memory("granite run: decoder compute context allocation failed — out of memory.");
  GranitePrefillGraph pg = build_decoder_graph(dctx.get(), m->weights.dec, hp, s->kv, T_prompt, n_audio,
                                               static_cast<int32_t>(prefix_ids.size()),
                                               static_cast<int32_t>(suffix_ids.size()), s->decoder_flash);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, pg.graph, kFamily, 3, T_prompt))
    return graph::out_of_memory("granite run: decoder prefill graph allocation failed — out of memory.");
  ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio_features, s->audio_embd.data(), 0, ggml_nbytes(pg.audio_features));
  std::vector<int32_t> positions(static_cast<size_t>(T_prompt));
  for (int32_t i = 0; i < T_prompt; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  {
    // Builds a causal mask in which row i may attend to positions 0 to i. For three tokens, row 1
    // is 0, 0, -inf. It takes T_prompt squared half-floats, so its host cost grows quickly with
    // the prompt.
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T_prompt) * static_cast<size_t>(T_prompt));
    for (int32_t i = 0; i < T_prompt; ++i)
      for (int32_t j = 0; j < T_prompt; ++j) mask[static_cast<size_t>(i) * T_prompt + j] = j <= i ? zero : closed;
    ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  }
  sched_set_n_threads(s->sched, s->n_threads);
  const int64_t prefill_start = graph::now_us();
  if (auto st = compute(s->sched, pg.graph, kRunTag, "decoder prefill compute failed")) return st;
  s->decode_us = graph::now_us() - prefill_start;
  // The prompt now fills slots 0 to T_prompt - 1, so the first generated token goes into slot
  // T_prompt.
  s->kv.n_past = s->kv.n_filled = T_prompt;
  if (dump_active()) {
    for (ggml_tensor* t : {pg.token_emb, pg.audio_injected, pg.block0_out, pg.block_mid_out, pg.block_last_out,
                           pg.out_before_head, pg.logits_raw})
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, "decoder");
  }
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The prefill already yields the first output token; the step loop starts by storing it, not by
  // computing one.
  int32_t current = argmax_f32(logits.data(), hp.vocab_size);
  // Frees the prefill graph's context, so no tensor in pg may be used from here on.
  dctx.reset();

  const int32_t max_new = std::min({budget, s->kv.n_ctx - T_prompt, n_ctx - T_prompt});
  const int32_t eos = hp.eos_id;
  std::vector<int32_t> tokens;
  bool repeated = false;
  const bool guard = repetition_guard_enabled();
  if (max_new > 0) {
    if (new_compute_ctx(*s, step_budget(hp.dec_n_layers, size_t{32} << 20)) != TRANSCRIBE_OK)
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // The step graph is built once for the full cache size and computed again for each token, with
    // only its four inputs changing. That is why the mask spans all n_ctx slots and not just the
    // filled ones.
    GraniteStepGraph sg = build_step_graph(s->compute_ctx, m->weights.dec, hp, s->kv, s->kv.n_ctx, s->decoder_flash);
    if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!alloc_graph_logged(s->sched, sg.graph, kFamily, 4, s->kv.n_ctx))
      return graph::out_of_memory("granite run: decode step graph allocation failed — out of memory.");
    // Starts with every slot closed, then opens the prompt's. Slots left over from an earlier run
    // in a reused cache stay hidden until this run writes them.
    std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(s->kv.n_ctx), ggml_fp32_to_fp16(-INFINITY));
    std::fill(step_mask.begin(), step_mask.begin() + T_prompt, ggml_fp32_to_fp16(0.0f));
    int32_t pos = T_prompt;
    // If the prefill chose end-of-stream, the loop body never runs and the transcript is empty
    // without being marked truncated.
    while (current != eos) {
      tokens.push_back(current);
      if (guard && repetition_guard_apply(tokens, kRunTag, TRANSCRIBE_LOG_WARN)) {
        s->truncated = 1;
        s->repetition = 1;
        repeated = true;
        break;
      }
      if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
      const int64_t row = pos;
      // The slot is opened in the same step that writes it, so the token can attend to itself as
      // well as to what came before.
      step_mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(sg.input_id, &current, 0, sizeof current);
      ggml_backend_tensor_set(sg.position, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
      if (auto st = compute(s->sched, sg.graph, kRunTag, "step compute failed")) return st;
      // The graph picks the best token itself, so one integer is read back per step instead of a
      // whole row of logits.
      ggml_backend_tensor_get(sg.argmax, &current, 0, sizeof current);
      s->kv.n_past = s->kv.n_filled = pos + 1;
      ++pos;
      // With max_new of 3, three tokens are stored and computed, and current then holds a fourth
      // that is not stored. If that fourth is end-of-stream the output is complete, and the test
      // after the loop does not report truncation.
      if (pos - T_prompt >= max_new) break;
    }
    ggml_free(s->compute_ctx);
    s->compute_ctx = nullptr;
  }
  if (!repeated && current != eos) {
    // The last chosen token was never appended: the budget ended first.
    s->truncated = 1;
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "granite run: output truncated at %d tokens — decode reached the generation budget before "
                   "end-of-stream; the transcript may be incomplete.",
                   static_cast<int>(tokens.size()));
    if (guard) repetition_budget_stop_apply(tokens, kRunTag, TRANSCRIBE_LOG_WARN);
  }

  const Tokenizer& tok = m->tokenizer_;
  std::string text = tok.decode(tokens.data(), static_cast<int>(tokens.size()));
  const bool has_prefix = params != nullptr && params->prefix != nullptr;
  // Removes leading spaces from the generated text when it continues a supplied prefix; text made
  // up only of spaces becomes empty.
  if (has_prefix) text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size() : text.find_first_not_of(' '));
  // Widened before multiplying, since samples times 1000 overflows 32 bits after about 2.1 million
  // samples. At 16000 Hz, 40000 samples give 2500 ms.
  const int64_t duration_ms = int64_t{n_samples} * 1000 / hp.sample_rate;
  s->valid = 1;
  finish_result(*m, params, text, duration_ms, *s);
  // Set after finish_result so that this value is the one that stays. The tokens are decoded again
  // because text has lost its leading spaces, which the raw text needs between the prefix and its
  // continuation.
  if (has_prefix) s->raw_text = std::string(params->prefix) + tok.decode(tokens.data(), static_cast<int>(tokens.size()));
  // Repetition is tested first because the guard sets truncated too, and the more specific status
  // would otherwise be hidden.
  if (s->repetition != 0) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated != 0) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite

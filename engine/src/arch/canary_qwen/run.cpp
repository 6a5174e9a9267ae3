// One Canary-Qwen recognition: log-mel features, the encoder with the
// perception projection, the chat prompt with one placeholder per audio
// frame, one prefill with the frames spliced in, then greedy steps against
// the KV cache until the end token, the budget, the window or the
// repetition guard stops them.
#include "arch/canary_qwen/canary_qwen.hpp"

#include "argmax.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "repetition.hpp"
#include "status_texts.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <limits>
#include <cmath>

namespace transcribe::canary_qwen {
namespace {

// Turns one PCM buffer into text held on the session. The encoder, prefill and step stages each
// build a graph in the session's compute context, reset the shared scheduler, allocate, upload
// inputs and compute. Whatever must outlast a stage is therefore copied to a host vector or lives
// in the KV cache. The encoder stage creates the scheduler on first use, so it has to run before
// the two decoder stages. The sizing helpers after the anonymous namespace derive prompt, token
// budget and cache window from one context limit, and the batch path shares them.
constexpr const char* kRunTag = "canary_qwen run";
// The scheduler's graph size of ordinary files.
constexpr int64_t kSchedNodes = 16384;

// Call sites of the logged allocations.
enum Site { kSiteEncoder = 1, kSitePrefill = 2, kSiteStep = 3, kSiteEncodeOne = 4 };

// Hands the status back after logging, so a failing step can log and return in one statement.
transcribe_status fail(transcribe_status st, const char* fmt, auto... args) {
  return log_error_status(st, fmt, args...);
}

std::vector<int32_t> iota(int n) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

// Per-step figures of one run, kept when TRANSCRIBE_PERF_DEBUG is set.
struct StepProfile {
  bool on = false;
  // Compute time alone; building, allocating and uploading the prefill are not in it.
  int64_t prefill_us = 0;
  int64_t input_set_us = 0;
  int64_t compute_us = 0;
  int64_t argmax_get_us = 0;
  // One entry per completed step, compute time only, in run order; log_profile sorts a copy for
  // the percentiles.
  std::vector<double> step_ms;
};

// Counts the step graph's nodes by operation and logs at most twelve kinds. They come out in enum
// order, not by frequency, so a common operation with a high enum value can be missing from the
// list.
void log_step_graph(ggml_cgraph* g) {
  const int n = ggml_graph_n_nodes(g);
  transcribe_log(kLogDebug, "[profile_decode] step graph: n_nodes=%d", n);
  constexpr int kOps = 101;
  int counts[kOps] = {};
  for (int i = 0; i < n; ++i) {
    const int op = static_cast<int>(ggml_graph_node(g, i)->op);
    // The range test keeps an operation value outside the array from writing past counts; such
    // nodes are left out of the tally.
    if (op >= 0 && op < kOps) counts[op] += 1;
  }
  int shown = 0;
  for (int op = 0; op < kOps && op < GGML_OP_COUNT && shown < 12; ++op) {
    if (counts[op] == 0) continue;
    transcribe_log(kLogDebug, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)), counts[op]);
    shown += 1;
  }
}

// Logs the totals first and the per-step statistics only when at least one step ran. n_kv is the
// step window the caller used, which may be smaller than the cache.
void log_profile(const StepProfile& p, int T_prompt, int n_kv, bool flash) {
  const int steps = static_cast<int>(p.step_ms.size());
  auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
  transcribe_log(kLogDebug, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt, n_kv, steps,
                 flash ? 1 : 0);
  transcribe_log(kLogDebug, "[profile_decode] prefill_compute=%.2f ms", ms(p.prefill_us));
  transcribe_log(kLogDebug, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
                 ms(p.input_set_us), ms(p.compute_us), ms(p.argmax_get_us));
  // The prefill alone can end the transcript; without this return the means would divide by zero
  // and front() would read an empty vector.
  if (steps == 0) return;
  std::vector<double> sorted = p.step_ms;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0.0;
  for (double v : sorted) sum += v;
  // Takes the sorted entry at floor((steps - 1) * q), without interpolation. With 11 steps, 0.5
  // gives index 5, while 0.9 and 0.99 both give index 9, so high percentiles coincide on short
  // runs.
  auto at = [&](double q) {
    const size_t i = static_cast<size_t>(std::floor(static_cast<double>(steps - 1) * q));
    return sorted[std::min(i, sorted.size() - 1)];
  };
  transcribe_log(kLogDebug,
                 "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
                 sum / steps, at(0.5), at(0.9), at(0.99), sorted.front(), sorted.back());
  transcribe_log(kLogDebug, "[profile_decode] per-step input_set ms: mean=%.3f", ms(p.input_set_us) / steps);
  transcribe_log(kLogDebug, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(p.argmax_get_us) / steps);
}

void dump_encoder(const cohere::EncoderGraph& g) {
  dump_tensor("enc.mel.in", g.mel_in, "frontend.mel.norm");
  dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
  dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
  // These outputs are optional and skipped when null, and each is dumped under the name its tensor
  // was given at graph build.
  for (ggml_tensor* t : {g.block0_out, g.mid_out, g.last_out, g.final_out, g.proj_out})
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, ggml_get_name(t));
}

void dump_prefill(const CanaryQwenPrefillGraph& g) {
  for (ggml_tensor* t :
       {g.audio_injected, g.block_first_out, g.block_mid_out, g.block_last_out, g.out_before_head, g.logits_raw})
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, ggml_get_name(t));
}

// Encoder and projection over `n_frames` feature frames: builds, allocates
// and computes, leaving the graph in the session's compute context.
// `messages` false: the batch's silent form.
transcribe_status encode(CanaryQwenSession& s, const CanaryQwenModel& m, const float* features, int32_t n_frames,
                         bool messages, int site, cohere::EncoderGraph& g, int64_t& encode_us) {
  if (new_compute_ctx(s, compute_budget(m.hparams, 32)) != TRANSCRIBE_OK) {
    if (messages) transcribe_log(kLogError, "canary_qwen run: ggml_init failed (encoder)");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  g = build_encoder_graph(s.compute_ctx, m, n_frames, s.enc_flash);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The scheduler is created once and kept on the session; later encodes, the prefill and the
  // steps reuse it.
  if (s.sched == nullptr) {
    if (ensure_sched(s, m) != TRANSCRIBE_OK) {
      if (messages) transcribe_log(kLogError, "canary_qwen run: ggml_backend_sched_new failed");
      return TRANSCRIBE_ERR_BACKEND;
    }
  }
  // The reset drops the previous graph's allocation; it has to come before a new graph is
  // allocated on the same scheduler.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, kFamily, site, n_frames)) {
    if (messages) transcribe_log(kLogError, "canary_qwen run: encoder graph allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Inputs can only be uploaded after allocation, because until then the input tensors have no
  // backend memory.
  cohere::upload_encoder_inputs(g, features, m.hparams.encoder.d_model, s.pos_table, s.inv_freq);
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t start = graph::now_us();
  const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
  // Adds to the total instead of replacing it, so the batch path can sum over utterances; a single
  // run sets it to zero first. Only the compute call is timed, and a failed one counts too.
  encode_us += graph::now_us() - start;
  if (st != GGML_STATUS_SUCCESS) {
    if (messages) transcribe_log(kLogError, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(st));
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

// Copies the projected frames to host memory, since the next scheduler reset gives up the encoder
// graph's buffers. The second dimension is the frame count, which sets the number of placeholders
// in the prompt.
void read_frames(const ggml_tensor* out, std::vector<float>& host, int32_t& T_audio) {
  T_audio = static_cast<int32_t>(out->ne[1]);
  host.resize(static_cast<size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, host.data(), 0, host.size() * sizeof(float));
}

}  // namespace

// The session's n_ctx can only narrow the model's limit. With 8192 positions, n_ctx 2048 gives
// 2048, while 0, a negative value or 10000 gives 8192.
int context_limit(const CanaryQwenSession& s, const CanaryQwenModel& m) {
  const int P = m.hparams.max_position_embeddings;
  return s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;
}

// Rounds n up to a power of two, starting at 1024, then applies the cap. n = 1500 gives 2048, or
// 1800 under a cap of 1800. The result covers n only when n is within the cap, which callers
// ensure by keeping prompt plus budget inside the context limit. The coarse sizes let calls of
// similar length share a cache.
int pow2_window(int64_t n, int cap) {
  int64_t w = 1024;
  while (w < n) w *= 2;
  return static_cast<int>(std::min<int64_t>(w, cap));
}

// Starts from the estimate for the audio length, raises it to kOutputReserve, then cuts it to the
// room left after the prompt. The cut comes last so that prompt plus budget never passes L. With L
// = 2048 and T_prompt = 1900 the result is at most 148. A prompt longer than L gives 0, but
// callers reject input that leaves less than the reserve.
int output_budget(int L, int T_prompt, int T_audio, double ms_per_frame) {
  int B = token_budget_for_audio(T_audio, ms_per_frame);
  B = std::max(B, kOutputReserve);
  B = std::min(B, L - T_prompt);
  return std::max(B, 0);
}

// Places one locator id per audio frame between the fixed prefix and suffix; a negative frame
// count is treated as 0. With 5 prefix ids, 3 frames and 4 suffix ids the prompt has 12 ids, and
// the locators sit at 5 to 7. The decoder graph is told the same prefix, audio and suffix lengths,
// so this layout and those arguments must change together.
std::vector<int32_t> build_prompt(const CanaryQwenModel& m, int T_audio) {
  std::vector<int32_t> ids = m.prefix_ids;
  ids.insert(ids.end(), static_cast<size_t>(std::max(T_audio, 0)), m.hparams.audio_locator_id);
  ids.insert(ids.end(), m.suffix_ids.begin(), m.suffix_ids.end());
  return ids;
}

// One scheduler serves the encoder and the decoder graphs in turn, so it is sized for the larger
// of the two, not for their sum.
int64_t sched_size(const CanaryQwenHParams& hp) noexcept {
  // A decoder layer builds about 39 nodes over 10 leaves.
  return std::max(fastconformer_sched_size(hp.encoder.n_layers, kSchedNodes),
                  graph_node_budget(kSchedNodes, hp.dec_n_layers, 96, 512));
}

// Takes the larger need of encoder and decoder, because the compute context holds one of these
// graphs at a time.
int compute_ctx_mib(const CanaryQwenHParams& hp, int floor_mib) noexcept {
  return std::max(fastconformer_context_mib(hp.encoder.n_layers, floor_mib),
                  graph_context_mib(chat_decoder_nodes(hp.dec_n_layers), floor_mib));
}

// Pairs a node count with a context size in bytes. The shift by 20 turns MiB into bytes, so 32
// becomes 33554432. An estimate of INT32_MAX is passed on as the largest size_t instead of being
// converted.
GraphBudget compute_budget(const CanaryQwenHParams& hp, int floor_mib) noexcept {
  const int mib = compute_ctx_mib(hp, floor_mib);
  constexpr int kNoFit = std::numeric_limits<int32_t>::max();
  return {std::max(cohere::encoder_graph_nodes(hp.encoder), chat_prefill_nodes(hp.dec_n_layers)),
          mib == kNoFit ? std::numeric_limits<size_t>::max() : static_cast<size_t>(mib) << 20};
}

transcribe_status ensure_sched(CanaryQwenSession& s, const CanaryQwenModel& m) {
  return ensure_session_sched(
      s, {.devices = m.devices, .weights = m.weights_ctx, .nodes = sched_size(m.hparams)});
}

// Encodes one utterance for the batch path without logging, and copies its frames to out so the
// next utterance can reuse the compute context and scheduler. Missing features or a frame count
// below 1 are refused before any graph is built; out and T_audio are written only on success.
transcribe_status encode_one(CanaryQwenSession& s, const CanaryQwenModel& m, const float* features, int32_t n_frames,
                             std::vector<float>& out, int32_t& T_audio, int64_t& encode_us) {
  if (n_frames <= 0 || features == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  cohere::EncoderGraph g;
  if (auto st = encode(s, m, features, n_frames, false, kSiteEncodeOne, g, encode_us)) return st;
  read_frames(g.output, out, T_audio);
  return TRANSCRIBE_OK;
}

// Returns early with an error status when a stage fails. A decode cut short by budget, window or
// repetition still stores its text and segment before the matching status is returned.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  // 1.
  auto* s = dynamic_cast<CanaryQwenSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const CanaryQwenModel*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples < 1 || m->devices.backends.empty() || !m->frontend)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 2.
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  s->clear_result();
  const CanaryQwenHParams& hp = m->hparams;
  const bool dumping = dump_active();

  // 3.
  const int64_t mel_start = graph::now_us();
  int n_mels = 0;
  int n_frames = 0;
  const transcribe_status fst =
      m->frontend->compute(pcm, static_cast<uint64_t>(n_samples), s->features, &n_mels, &n_frames, s->n_threads);
  s->mel_us = graph::now_us() - mel_start;
  if (fst != TRANSCRIBE_OK)
    return fail(fst, "canary_qwen run: MelFrontend::compute failed (%s)", status_text(fst));

  // 4.
  cohere::EncoderGraph eg;
  s->encode_us = 0;
  if (auto st = encode(*s, *m, s->features.data(), n_frames, true, kSiteEncoder, eg, s->encode_us)) return st;
  if (dumping) dump_encoder(eg);
  int32_t T_audio = 0;
  // From here on the audio lives in s->audio_embd, so the prefill may take over the scheduler.
  read_frames(eg.output, s->audio_embd, T_audio);

  // 5, 6.
  const std::vector<int32_t> ids = build_prompt(*m, T_audio);
  const int T_prompt = static_cast<int>(ids.size());
  const int prefix_len = static_cast<int>(m->prefix_ids.size());
  const int suffix_len = static_cast<int>(m->suffix_ids.size());
  const int L = context_limit(*s, *m);
  // The sum is widened to 64 bits before the comparison. Passing this test also guarantees that
  // output_budget returns at least kOutputReserve.
  if (int64_t{T_prompt} + kOutputReserve > L)
    return fail(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
                "into segments.",
                T_audio, T_prompt - T_audio, L, T_prompt + kOutputReserve);

  // 7, 8.
  const int B = output_budget(L, T_prompt, T_audio, m->budget.ms_per_audio_token);
  const int C = pow2_window(int64_t{T_prompt} + B, L);
  // A cache smaller than C is released and rebuilt, while an equal or larger one is kept. The
  // reused buffer is zeroed and its counters reset so that nothing of the previous utterance
  // remains.
  if (s->kv.k != nullptr && s->kv.n_ctx < C) kv_cache_free(s->kv);
  if (s->kv.k != nullptr) {
    ggml_backend_buffer_clear(s->kv.buffer, 0);
    s->kv.n_past = s->kv.n_filled = 0;
  } else if (!kv_cache_init(s->kv, m->devices.primary, C, hp.head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                            kv_element_type(*s))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
                "of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                C, hp.dec_n_kv_heads, hp.head_dim, hp.dec_n_layers);
  }

  // 9.
  StepProfile prof;
  prof.on = env_flag("TRANSCRIBE_PERF_DEBUG");
  // Decode time starts after the KV cache is ready and runs until the tokens have been turned into
  // text.
  const int64_t decode_start = graph::now_us();
  if (new_compute_ctx(*s, compute_budget(hp, 32)) != TRANSCRIBE_OK)
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary_qwen run: prefill compute context allocation failed — out of memory.");
  CanaryQwenPrefillGraph pg = build_decoder_graph(s->compute_ctx, m->weights, hp, s->kv, T_prompt, T_audio,
                                                  prefix_len, suffix_len, s->dec_flash, !dumping);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, pg.graph, kFamily, kSitePrefill, T_prompt))
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                T_prompt);

  // 10.
  ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  // With no audio frames there is nothing to splice in, so the upload is skipped.
  if (T_audio > 0) ggml_backend_tensor_set(pg.enc_out, s->audio_embd.data(), 0, ggml_nbytes(pg.enc_out));
  // Prompt positions run from 0 to T_prompt - 1, and the first step continues at T_prompt.
  const std::vector<int32_t> positions = iota(T_prompt);
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  const std::vector<ggml_fp16_t> mask = chat_causal_mask(T_prompt);
  ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  const int64_t prefill_start = graph::now_us();
  const ggml_status pst = ggml_backend_sched_graph_compute(s->sched, pg.graph);
  prof.prefill_us = graph::now_us() - prefill_start;
  if (pst != GGML_STATUS_SUCCESS)
    return fail(TRANSCRIBE_ERR_BACKEND, "canary_qwen run: prefill compute failed (%d)", static_cast<int>(pst));
  // Rows 0 to T_prompt - 1 now hold the prompt, so the next token is written at row T_prompt.
  s->kv.n_past = s->kv.n_filled = T_prompt;
  if (dumping) dump_prefill(pg);

  // 11.
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The prefill already yields the first output token, picked on the host from its logits. The
  // list is thus never empty when the loop starts, and this token counts towards the budget.
  std::vector<int32_t> tokens{argmax_f32(logits.data(), hp.vocab_size)};

  // 12.
  const int W = std::min(s->kv.n_ctx, pow2_window(int64_t{T_prompt} + B, INT32_MAX));
  if (s->trace != nullptr) *s->trace = CanaryQwenTrace{T_prompt, B, W, false};
  if (new_compute_ctx(*s, compute_budget(hp, 16)) != TRANSCRIBE_OK)
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary_qwen step: compute context allocation failed — out of memory.");
  CanaryQwenStepGraph sg = build_step_graph(s->compute_ctx, m->weights, hp, s->kv, W, s->dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, sg.graph, kFamily, kSiteStep, W))
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary_qwen step: decode graph allocation failed — out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.");
  if (prof.on) log_step_graph(sg.graph);
  // Every row starts closed with minus infinity; rows are opened as they fill, so attention never
  // reaches an unwritten one.
  std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(W), ggml_fp32_to_fp16(-INFINITY));
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);

  // 13.
  const int32_t eos = hp.eos_id;
  const bool guard = repetition_guard_enabled();
  bool ended = tokens.back() == eos;
  int p = T_prompt;
  int step = 0;
  while (!ended) {
    // tokens includes the one from the prefill. The test runs before a step, so an end token that
    // arrives as token number B still ends the run normally.
    if (static_cast<int>(tokens.size()) >= B || p + 1 > W) {
      s->truncated = 1;
      transcribe_log(kLogWarn,
                     "canary_qwen run: output truncated at %d tokens — decode reached the generation budget before "
                     "end-of-stream; the transcript may be incomplete.",
                     static_cast<int>(tokens.size()));
      // This may act on repetition in the cut-off output, but s->repetition stays unset, so the
      // run reports truncation.
      if (guard) repetition_budget_stop_apply(tokens, kRunTag, kLogWarn);
      break;
    }
    const int64_t set_start = graph::now_us();
    // The first step opens the whole prompt plus its own row; later steps add one row each. With
    // T_prompt = 300, rows 0 to 300 open first, then 301, then 302.
    if (p == T_prompt)
      std::fill(step_mask.begin(), step_mask.begin() + p + 1, open);
    else
      step_mask[static_cast<size_t>(p)] = open;
    const int32_t token = tokens.back();
    // The same p serves as the token's position and as its cache row, in the different integer
    // widths the two inputs take.
    const int32_t position = p;
    const int64_t row = p;
    ggml_backend_tensor_set(sg.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(sg.position, &position, 0, sizeof position);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
    const int64_t compute_start = graph::now_us();
    const ggml_status st = ggml_backend_sched_graph_compute(s->sched, sg.graph);
    const int64_t get_start = graph::now_us();
    if (st != GGML_STATUS_SUCCESS)
      return fail(TRANSCRIBE_ERR_BACKEND, "canary_qwen run: step compute failed (%d)", static_cast<int>(st));
    int32_t next = 0;
    ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    if (prof.on) {
      prof.input_set_us += compute_start - set_start;
      prof.compute_us += get_start - compute_start;
      prof.argmax_get_us += graph::now_us() - get_start;
      prof.step_ms.push_back(static_cast<double>(get_start - compute_start) / 1000.0);
    }
    // Step 7 is the eighth step. Its logits choose the ninth output token, because the prefill
    // supplied the first.
    if (step == 7 && dumping) dump_tensor("dec.logits_raw.gen8", sg.logits, "dec.logits_raw.gen8");
    tokens.push_back(next);
    p += 1;
    step += 1;
    // Updated only after the step succeeded, so the counters cover just the rows that were
    // written.
    s->kv.n_past = s->kv.n_filled = p;
    if (next == eos) {
      ended = true;
      break;
    }
    // Checked after the end token, so a finished transcript is not flagged here. Both flags are
    // set, and the repetition status wins at the end.
    if (guard && repetition_guard_apply(tokens, kRunTag, kLogWarn)) {
      s->truncated = 1;
      s->repetition = 1;
      break;
    }
  }
  if (prof.on) log_profile(prof, T_prompt, W, s->dec_flash);

  // 14.
  if (!tokens.empty() && tokens.back() == eos) tokens.pop_back();
  const std::string text = m->tokenizer_.decode(tokens.data(), static_cast<int>(tokens.size()));
  s->decode_us = graph::now_us() - decode_start;
  s->text = text;
  s->raw_text = text;
  s->timestamp_kind = 0;
  s->valid = 1;
  ResultSegment seg;
  seg.text = text;
  seg.t0_ms = 0;
  // Widened before multiplying, since a 32-bit product would overflow above 2147483 samples. At
  // 16000 Hz, 480000 samples give 30000 ms.
  seg.t1_ms = int64_t{n_samples} * 1000 / hp.sample_rate;
  s->segments.push_back(std::move(seg));
  // Repetition is tested first because a repetition stop also sets truncated.
  if (s->repetition != 0) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated != 0) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen

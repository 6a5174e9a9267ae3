// The Canary session and its run: log-mel features, the encoder, the
// prompt of languages, task and switches (and the transcript prefix), the
// cross keys and values, one prompt prefill, then greedy decoding until the
// end token, the budget, the cache or the repetition guard stops it.
#include "arch/canary/canary.hpp"

#include "argmax.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "repetition.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace transcribe::canary {
namespace {

using cohere::CrossKvGraph;
using cohere::DecoderGraph;
using cohere::EncoderGraph;
using cohere::StepGraph;

constexpr const char* kRunTag = "canary run";

// Call sites of the logged allocations.
enum Site { kSiteEncoder = 0, kSiteCross = 1, kSitePrompt = 2, kSiteStep = 3, kSiteStatic = 4, kSiteEncodeOne = 10 };

transcribe_status fail(transcribe_status st, const char* fmt, auto... args) {
  return log_error_status(st, fmt, args...);
}

// The reset drops the previous graph's allocation, so results of an earlier graph must be read out
// before the next call. Inputs can be uploaded only after this succeeds, because the tensors have
// no memory before it.
bool alloc(CanarySession& s, ggml_cgraph* graph, int site, long long extent) {
  ggml_backend_sched_reset(s.sched);
  return alloc_graph_logged(s.sched, graph, kFamily, site, extent);
}

// A fresh compute context of `mb` MiB, more for a deep file.
GraphBudget ctx_budget(const CanarySession& s, int mb) {
  // The fallback shifts MiB to bytes: 8 becomes 8388608.
  const auto* m = dynamic_cast<const CanaryModel*>(s.model);
  return m != nullptr ? cohere::compute_budget(m->hparams.encoder, m->hparams.dec_n_layers, mb)
                      : fixed_graph_budget(0, static_cast<size_t>(mb) << 20);
}

// enc_out points into the context that is about to be replaced, so it is cleared first. Tensors
// and graphs built in the old context must not be used after this call.
transcribe_status fresh_ctx(CanarySession& s, int mb) {
  s.enc_out = nullptr;
  return new_compute_ctx(s, ctx_budget(s, mb));
}

// Selects the decode loop in run: true leads to decode_per_token, false to decode_static_step. An
// unknown device is treated like a processor.
bool per_token_kind(const CanaryModel& m) {
  const int32_t k = m.devices.primary_kind;
  return k == kKindUnknown || k == kKindCpu || k == kKindAccel;
}

// What the encoder's callers say when it cannot be made.
struct EncoderMessages {
  const char* context;
  const char* sched;
  const char* alloc;
  // Used directly as the format string, with the ggml status as its one argument; the other
  // messages are plain text.
  const char* compute;  // one %d, or null for no message
};

// Builds, allocates and computes the encoder over one utterance's
// features; the graph stays in the session's compute context.
transcribe_status encode(CanarySession& s, const CanaryModel& m, const float* features, int32_t n_frames, int site,
                         const EncoderMessages& msg, EncoderGraph& g, int64_t& encode_us) {
  // The order matters: the context holds the graph, the scheduler must exist before alloc resets
  // it, and the inputs need allocated tensors. On success g.output stays readable until the next
  // fresh_ctx or alloc, so callers copy it out at once.
  const CanaryHParams& hp = m.hparams;
  if (fresh_ctx(s, 8) != TRANSCRIBE_OK) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", msg.context);
  g = cohere::build_fastconformer_encoder(s.compute_ctx, cohere::kCanaryEncoder, m.weights.encoder, hp.encoder,
                                          hp.num_mels, m.weights.enc_proj_w, m.weights.enc_proj_b, n_frames,
                                          cohere::attn_cast_code(s.kv_type), s.enc_flash, m.backend_name.c_str());
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto e = ensure_sched(s, m, msg.sched)) return e;
  if (!alloc(s, g.graph, site, n_frames)) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", msg.alloc);
  cohere::upload_encoder_inputs(g, features, hp.encoder.d_model, s.pos_table, s.inv_freq);
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t start = graph::now_us();
  const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
  // Adds to the caller's counter rather than setting it, so several encodes can share one total;
  // run zeroes it beforehand. The time of a failed compute is counted too.
  encode_us += graph::now_us() - start;
  if (st != GGML_STATUS_SUCCESS) {
    if (msg.compute != nullptr) transcribe_log(kLogError, msg.compute, static_cast<int>(st));
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

// Must run while the encoder graph is still allocated, before the cross step replaces the context.
// The later taps may be null and are then skipped.
void dump_encoder(const EncoderGraph& g) {
  dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
  dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
  for (ggml_tensor* t : {g.block0_out, g.mid_out, g.last_out, g.final_out, g.proj_out})
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, ggml_get_name(t));
}

void dump_decoder(const DecoderGraph& g) {
  for (ggml_tensor* t : g.taps) dump_tensor(ggml_get_name(t), t, ggml_get_name(t));
  dump_tensor("dec.logits", g.logits, "decoder.logits");
}

// What the decode loops share.
struct Decode {
  CanarySession& s;
  const CanaryModel& m;
  AedDecoder dec;
  int T_enc;
  // Number of filled cache positions, which is also the position of the next token to feed. The
  // token in last has been chosen but is not in the cache yet.
  int n_past;
  int budget;
  // Counts the end token as well, so it can be one more than the tokens appended.
  int produced;
  int eos;
  int32_t last;
  // This and the other references point at objects held by run, so a Decode must not outlive that
  // call.
  std::vector<int32_t>& tokens;
  const std::vector<int32_t>& prefix_ids;
  bool keep_special;
  int64_t decode_start;
};

// After a computed token: append it unless it ends the text, then the
// per-token guard; true when decoding ends.
bool take(Decode& d, int32_t next) {
  // Recorded before the end test, because run later compares last with eos to tell a finished text
  // from one stopped by the budget or the cache. The end token itself is never appended.
  d.last = next;
  d.produced += 1;
  if (next == d.eos) return true;
  d.tokens.push_back(next);
  if (repetition_guard_apply(d.tokens, kRunTag, kLogWarn)) {
    // Both flags are set: repetition tells run why decoding stopped, and truncated marks the text
    // as incomplete.
    d.s.truncated = 1;
    d.s.repetition = 1;
    return true;
  }
  return false;
}

bool advance(Decode& d, const ggml_tensor* argmax) {
  // The step just computed stored the fed token at the old n_past, so the count moves on before
  // the new token is taken. After a 10-token prompt the first step feeds position 10 and leaves
  // n_past at 11.
  d.n_past += 1;
  d.s.kv.n_past = d.s.kv.n_filled = d.n_past;
  int32_t next = 0;
  ggml_backend_tensor_get(argmax, &next, 0, sizeof next);
  return take(d, next);
}

// Keeps the tokens decoded so far as a transcript, so an abort or a failed step does not lose the
// text before it. The status passes through unchanged.
transcribe_status failed(Decode& d, transcribe_status st) {
  finish_transcript(d.s, d.m, d.prefix_ids, d.tokens, d.keep_special, d.decode_start);
  return st;
}

// The eos and abort tests that open every step; 0 go on, 1 stop, else a status.
int step_gate(Decode& d) {
  if (d.last == d.eos) return 1;
  // Polled once per step, so an abort takes effect between tokens and does not interrupt a running
  // compute.
  if (d.s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  return 0;
}

// Processor-like backends: a one-token graph per token over exactly the
// filled positions.
transcribe_status decode_per_token(Decode& d) {
  CanarySession& s = d.s;
  const int cap = s.kv.n_ctx;
  // Reserves scheduler memory for the longest step, one token after cap - 1 filled positions,
  // before the short ones run. This is only preparation: if it fails, the loop still allocates for
  // each step.
  if (new_compute_ctx(s, ctx_budget(s, 4)) == TRANSCRIBE_OK) {
    DecoderGraph big = cohere::build_decoder_graph_kv(s.compute_ctx, d.dec, s.kv, 1, cap - 1, d.T_enc, true, s.dec_flash);
    if (big.graph != nullptr) reserve_graph_logged(s.sched, big.graph, kFamily, kSiteStep);
  }
  while (d.produced < d.budget) {
    if (const int gate = step_gate(d)) {
      if (gate == 1) break;
      return failed(d, gate);
    }
    // With a cap of 1024, position 1023 is the last that can be written. The budget from run
    // normally ends the loop first: a 10-token prompt leaves at most 1014 tokens, the first comes
    // from the prefill, and the remaining 1013 steps end at position 1022.
    if (d.n_past + 1 > cap) {
      transcribe_log(kLogWarn, "canary run: KV cache full at n_past=%d", d.n_past);
      break;
    }
    // The graph's shape depends on n_past, so each token needs a new context, graph and
    // allocation.
    if (fresh_ctx(s, 4) != TRANSCRIBE_OK)
      return failed(d, fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary run: decoder step ggml_init failed"));
    DecoderGraph g = cohere::build_decoder_graph_kv(s.compute_ctx, d.dec, s.kv, 1, d.n_past, d.T_enc, true, s.dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr)
      return failed(d, fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary run: decoder step graph build failed"));
    if (!alloc(s, g.graph, kSiteStep, d.n_past))
      return failed(d, fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary run: step graph allocation failed — out of memory."));
    // The step feeds the token chosen last time at the first free position; its argmax is the
    // token after that.
    const int32_t token = d.last, pos = d.n_past;
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (st != GGML_STATUS_SUCCESS)
      return failed(d, fail(TRANSCRIBE_ERR_BACKEND, "canary run: decoder step compute failed (%d)", static_cast<int>(st)));
    if (advance(d, g.argmax)) break;
  }
  return TRANSCRIBE_OK;
}

// GPU backends: one fixed-shape step graph for the utterance.
transcribe_status decode_static_step(Decode& d, int n_prompt) {
  CanarySession& s = d.s;
  // The width doubles from 1024 until prompt and budget fit, and is then capped by the cache. A
  // prompt of 10 and a budget of 1500 need 1510, which gives 2048, or 1600 if the cache holds only
  // 1600 positions.
  int64_t w = 1024;
  while (w < static_cast<int64_t>(n_prompt) + d.budget) w *= 2;
  const int W = static_cast<int>(std::min<int64_t>(w, s.kv.n_ctx));
  if (fresh_ctx(s, 8) != TRANSCRIBE_OK)
    return failed(d, fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                          "canary run: step compute context allocation failed — out of memory."));
  // Built and allocated once, then computed again for each token with new inputs. Nothing in the
  // loop may call fresh_ctx or alloc, as that would invalidate g.
  StepGraph g = cohere::build_step_graph(s.compute_ctx, d.dec, s.kv, W, d.T_enc, s.dec_flash);
  if (g.graph == nullptr || g.argmax == nullptr)
    return failed(d, fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary run: build_step_graph failed"));
  if (!alloc(s, g.graph, kSiteStatic, W))
    return failed(d, fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary run: step graph allocation failed — out of memory."));
  // The mask covers all W positions: minus infinity hides one from attention and zero opens it. It
  // starts with just the prompt open, since the other cache rows hold nothing valid for this
  // utterance.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(W), ggml_fp32_to_fp16(-INFINITY));
  for (int p = 0; p < n_prompt && p < W; ++p) mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
  while (d.produced < d.budget) {
    if (const int gate = step_gate(d)) {
      if (gate == 1) break;
      return failed(d, gate);
    }
    // This also protects the mask write below, whose index must stay under W.
    if (d.n_past + 1 > W) {
      transcribe_log(kLogWarn, "canary run: hit max_n_kv=%d at n_past=%d", W, d.n_past);
      break;
    }
    const int32_t token = d.last, pos = d.n_past;
    const int64_t row = d.n_past;
    // Opened before the compute so that the token can attend to itself. Earlier positions stay
    // open, so the visible range grows by one each step while the shape stays fixed.
    mask[static_cast<size_t>(d.n_past)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    // The whole mask is sent at each step, two bytes per position, so 2048 bytes for a W of 1024.
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (st != GGML_STATUS_SUCCESS)
      return failed(d, fail(TRANSCRIBE_ERR_BACKEND, "canary run: decoder step compute failed (%d)", static_cast<int>(st)));
    if (advance(d, g.argmax)) break;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

CanarySession::~CanarySession() {
  // run leaves the cache in place for reuse, so the one from the latest utterance is still held
  // here and has to be released.
  cohere::kv_cache_free(kv);
  features = {};
  pos_table = {};
  inv_freq = {};
  enc_host = {};
}

int cache_kv_type(const CanarySession& s) noexcept { return s.kv_type == 1 ? 0 : 1; }

// Asks for at least 512 tokens, however short the audio, but never more than the room left. If the
// audio suggests 300, a room of 1014 gives 512 and a room of 200 gives 200. No room or a negative
// one gives 0.
int output_budget(const CanaryModel& m, int t_enc, int room) {
  const int wanted = std::max(512, token_budget_for_audio(t_enc, m.budget.ms_per_audio_token));
  return std::max(0, std::min(room, wanted));
}

// The node capacity is derived from the depth of both encoder and decoder, because one scheduler
// serves all the graphs of a run. encode makes this call, and the later steps in run rely on
// s.sched being there.
transcribe_status ensure_sched(CanarySession& s, const CanaryModel& m, const char* message) {
  return ensure_session_sched(s, {.devices = m.devices,
                                  .weights = m.weight_ctx,
                                  .nodes = cohere::sched_size(m.hparams.encoder, m.hparams.dec_n_layers),
                                  .failure = message,
                                  .set_threads = true});
}

// Encodes one utterance and copies the result out, without touching the session's enc_host or
// cache. The buffer holds ne[0] values for each of ne[1] frames, so 1024 by 125 gives 128000
// floats and an out_t_enc of 125. encode_us is added to, so the caller must initialise it.
transcribe_status encode_one_to_host(CanarySession& s, const CanaryModel& m, const float* features,
                                     int32_t n_mel_frames, std::vector<float>& out_host, int32_t& out_t_enc,
                                     int64_t& encode_us) {
  if (n_mel_frames < 1 || features == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The compute message is null, so a failed compute is reported by status alone and the caller
  // has to log it.
  static constexpr EncoderMessages kMessages{
      "canary encode_one_to_host: compute context allocation failed — out of memory.",
      "canary encode_one_to_host: ggml_backend_sched_new failed",
      "canary encode_one_to_host: encoder graph allocation failed — out of memory.", nullptr};
  EncoderGraph g;
  if (auto st = encode(s, m, features, n_mel_frames, kSiteEncodeOne, kMessages, g, encode_us)) return st;
  if (g.output->ne[0] < 1 || g.output->ne[1] < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  out_host.resize(static_cast<size_t>(g.output->ne[0] * g.output->ne[1]));
  ggml_backend_tensor_get(g.output, out_host.data(), 0, out_host.size() * sizeof(float));
  out_t_enc = static_cast<int32_t>(g.output->ne[1]);
  // Valid only until the next fresh_ctx, which clears it; out_host is the lasting copy.
  s.enc_out = g.output;
  return TRANSCRIBE_OK;
}

// Special tokens are removed by id before decoding, not by searching the text. One leading space
// is dropped, so " hello" becomes "hello", while a second space would stay.
std::string transcript_text(const CanaryModel& m, const std::vector<int32_t>& tokens, bool keep_special) {
  std::vector<int32_t> kept;
  for (int32_t t : tokens)
    if (keep_special || !m.tokenizer_.is_special(t)) kept.push_back(t);
  const std::string text = m.tokenizer_.decode(kept.data(), static_cast<int>(kept.size()));
  return !text.empty() && text.front() == ' ' ? text.substr(1) : text;
}

void finish_transcript(CanarySession& s, const CanaryModel& m, const std::vector<int32_t>& prefix_ids,
                       const std::vector<int32_t>& tokens, bool keep_special, int64_t decode_start_us) {
  s.decode_us = graph::now_us() - decode_start_us;
  // With no tokens only the decode time is stored; text, segments and valid stay as they were.
  if (tokens.empty()) return;
  s.text = transcript_text(m, tokens, keep_special);
  // The raw text joins the caller's prefix and the generated tokens, special ones included,
  // whereas s.text leaves the prefix out.
  std::vector<int32_t> raw(prefix_ids);
  raw.insert(raw.end(), tokens.begin(), tokens.end());
  s.raw_text = m.tokenizer_.decode(raw.data(), static_cast<int>(raw.size()));
  ResultSegment seg;
  seg.text = s.text;
  s.segments.clear();
  // The whole transcript becomes a single segment, and earlier segments are discarded so that
  // repeated calls do not add up.
  s.segments.push_back(std::move(seg));
  s.timestamp_kind = 0;
  s.valid = 1;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* m = dynamic_cast<CanaryModel*>(model);
  // The descriptor is compared by address, so the model must have been set up with this very
  // kDescriptor as well as having the right class.
  if (m == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto s = std::make_unique<CanarySession>();
  // The session keeps a plain pointer, so the model must outlive it.
  s->model = model;
  s->enc_flash = m->devices.primary_kind != kKindMetal;
  s->dec_flash = true;
  // Called after the defaults are set, so that it can change them.
  flash_attn_env(s->enc_flash, s->dec_flash);
  read_session_params(params, *s);
  *out = s.release();
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  // 1.
  auto* s = dynamic_cast<CanarySession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const CanaryModel*>(s->model);
  if (m == nullptr || m->devices.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  const CanaryHParams& hp = m->hparams;
  // Reset at the start so that a run that fails early does not show the previous run's strategy,
  // budget or prompt. cache_builds is left alone and keeps counting across runs.
  if (s->trace != nullptr) {
    s->trace->strategy = DecodeStrategy::kNone;
    s->trace->budget = -1;
    s->trace->prompt_ids.clear();
  }
  if (!m->frontend) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "canary run: model has no MelFrontend");
  // 2.
  int n_mels = 0, n_frames = 0;
  const int64_t mel_start = graph::now_us();
  const transcribe_status fst = m->frontend->compute(pcm, static_cast<uint64_t>(n_samples), s->features, &n_mels,
                                                     &n_frames, 0, 0);
  if (fst != TRANSCRIBE_OK) return fail(fst, "canary run: MelFrontend::compute failed (%s)", transcribe_status_str(fst));
  s->mel_us = graph::now_us() - mel_start;
  // 3.
  if (hp.encoder.pos_emb_max_len > 0 && n_frames > 0 && hp.encoder.subsampling_factor > 0) {
    const int32_t t_sub = subsampled_length(n_frames, hp.encoder.subsampling_factor);
    if (t_sub > hp.encoder.pos_emb_max_len)
      return fail(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                  "canary run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). "
                  "See transcribe_capabilities.max_audio_ms.",
                  t_sub, hp.encoder.pos_emb_max_len, static_cast<double>(m->caps.max_audio_ms) / 1000.0);
  }
  // 4.
  static constexpr EncoderMessages kMessages{"canary run: compute context allocation failed — out of memory.",
                                             "canary run: ggml_backend_sched_new failed",
                                             "canary run: encoder graph allocation failed — out of memory.",
                                             "canary run: encoder compute failed (%d)"};
  EncoderGraph eg;
  s->encode_us = 0;
  if (auto st = encode(*s, *m, s->features.data(), n_frames, kSiteEncoder, kMessages, eg, s->encode_us)) return st;
  // 5.
  if (eg.output->ne[0] < 1 || eg.output->ne[1] < 1)
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary run: encoder output has degenerate shape [%d, %d]",
                static_cast<int>(eg.output->ne[0]), static_cast<int>(eg.output->ne[1]));
  if (dump_active()) dump_encoder(eg);
  const int T_enc = static_cast<int>(eg.output->ne[1]);
  // The copy to host memory is needed because the cross step replaces the compute context and
  // resets the scheduler, which ends the life of eg.output. The cross graph is fed from this copy.
  s->enc_host.resize(static_cast<size_t>(eg.output->ne[0]) * static_cast<size_t>(T_enc));
  ggml_backend_tensor_get(eg.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
  s->enc_out = eg.output;
  // 6.
  const LanguageChoice lang = choose_languages(params);
  const int32_t source_id = lang_token_id(hp, lang.source);
  const int32_t target_id = lang_token_id(hp, lang.target);
  if (source_id < 0)
    return fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "canary run: source language '%s' has no token id (model supports %zu langs)",
                lang.source, hp.languages.size());
  if (target_id < 0)
    return fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "canary run: target language '%s' has no token id (model supports %zu langs)",
                lang.target, hp.languages.size());
  // Only a translation request is held to the advertised pairs. Task 1 without a target language
  // gives source and target the same code, and that pair is looked up like any other.
  if (lang.translating && !pair_advertised(hp, lang.source, lang.target))
    return fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "canary run: translation pair '%s>%s' is not advertised",
                lang.source, lang.target);
  // 7.
  const char* task = lang.translating ? "translate" : "asr";
  std::vector<int32_t> prefix_ids;
  std::vector<int32_t> prompt;
  if (hp.prompt_format == "canary2") {
    // The prefix is the start of the output text, so it is tokenized in the target language.
    if (auto st = encode_prefix(*m, params != nullptr ? params->prefix : nullptr, lang.target, prefix_ids)) return st;
    prompt = build_prompt_canary2(*m, hp, source_id, target_id, task, lang.pnc, prefix_ids);
  } else {
    prompt = build_prompt_canary(hp, source_id, target_id, task, lang.pnc);
  }
  if (prompt.empty())
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "canary run: failed to build prompt for format='%s'",
                hp.prompt_format.c_str());
  const int N = static_cast<int>(prompt.size());
  const int32_t L = context_limit(*s, *m);
  if (N > L)
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                "transcript prefix or raise transcribe_session_params.n_ctx",
                N, L);
  if (s->trace != nullptr) s->trace->prompt_ids = prompt;
  // 8.
  EncDecKvCache& kv = s->kv;
  // The cross part is shaped by T_enc, so a cache is reused only for the same encoder length and a
  // batch of one. Freeing must leave kv.ctx null, since the test below then decides to build a new
  // cache.
  if (kv.ctx != nullptr && (kv.t_enc != T_enc || kv.n_batch != 1)) cohere::kv_cache_free(kv);
  if (kv.ctx != nullptr) {
    kv.n_past = kv.n_filled = 0;
    // The stored cross keys and values still belong to the previous audio and must be recomputed.
    kv.cross_ready = false;
  } else {
    if (!cohere::kv_cache_init(kv, m->devices.primary, L, T_enc, hp.dec_d_model, hp.dec_n_layers, cache_kv_type(*s),
                               cohere::kCanaryDecoder))
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
                  "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                  L, T_enc, hp.dec_d_model, hp.dec_n_layers);
    if (s->trace != nullptr) ++s->trace->cache_builds;
  }
  // 9.
  const AedDecoder dec = decoder_view(*m);
  // The clock starts before the cross step, so decode_us covers the cross step and the prefill as
  // well as the token loop.
  const int64_t decode_start = graph::now_us();
  if (fresh_ctx(*s, 4) != TRANSCRIBE_OK)
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary run: cross-KV compute context allocation failed — out of memory.");
  CrossKvGraph cg = cohere::build_cross_kv_graph(s->compute_ctx, dec, kv, T_enc);
  if (cg.graph == nullptr) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary run: build_cross_kv_graph failed");
  if (!alloc(*s, cg.graph, kSiteCross, T_enc))
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary run: cross-KV graph allocation failed — out of memory.");
  ggml_backend_tensor_set(cg.encoder_out, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
  const ggml_status cst = ggml_backend_sched_graph_compute(s->sched, cg.graph);
  if (cst != GGML_STATUS_SUCCESS)
    return fail(TRANSCRIBE_ERR_BACKEND, "canary run: cross_kv compute failed (%d)", static_cast<int>(cst));
  kv.cross_ready = true;
  // 10.
  const bool dumping = dump_active();
  if (fresh_ctx(*s, 4) != TRANSCRIBE_OK)
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary run: decoder-prompt compute context allocation failed — out of memory.");
  // While dumping, the graph is built without requiring an argmax, and the first token is picked
  // on the host from the dumped logits.
  DecoderGraph pg = cohere::build_decoder_graph_kv(s->compute_ctx, dec, kv, N, 0, T_enc, !dumping, s->dec_flash);
  if (pg.graph == nullptr || pg.logits == nullptr || (!dumping && pg.argmax == nullptr))
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary run: build_decoder_graph_kv (prompt) failed");
  if (!alloc(*s, pg.graph, kSitePrompt, N))
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary run: decoder-prompt graph allocation failed — out of memory.");
  std::vector<int32_t> positions(static_cast<size_t>(N));
  for (int i = 0; i < N; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
  // Keeps each prompt token from attending to later ones. A single token has none after it and
  // needs no mask.
  if (N > 1) {
    const std::vector<float> cmask = cohere::causal_mask(0, N);
    ggml_tensor* mask_in = ggml_get_tensor(s->compute_ctx, "dec.causal_mask");
    if (mask_in != nullptr) ggml_backend_tensor_set(mask_in, cmask.data(), 0, cmask.size() * sizeof(float));
  }
  const ggml_status pst = ggml_backend_sched_graph_compute(s->sched, pg.graph);
  if (pst != GGML_STATUS_SUCCESS)
    return fail(TRANSCRIBE_ERR_BACKEND, "canary run: decoder prompt compute failed (%d)", static_cast<int>(pst));
  if (dumping) dump_decoder(pg);
  kv.n_past = kv.n_filled = N;
  // 11.
  s->clear_result();
  const int32_t eos = hp.eos_id;
  // The prompt already occupies N positions: a cache of 1024 and a prompt of 10 leave room for
  // 1014. A prompt that fills the cache gives a budget of 0.
  const int budget = output_budget(*m, T_enc, kv.n_ctx - N);
  if (s->trace != nullptr) s->trace->budget = budget;
  // 12.
  int32_t first = 0;
  if (dumping) {
    std::vector<float> row;
    // Only the last prompt row, N - 1, predicts the token that follows the prompt.
    first = argmax_row(pg.logits, N - 1, row);
  } else {
    ggml_backend_tensor_get(pg.argmax, &first, 0, sizeof first);
  }
  std::vector<int32_t> tokens;
  const bool keep_special = params != nullptr && params->keep_special_tags != 0;
  // Initialised by position, so the values must follow the field order of Decode: n_past starts at
  // N, produced at 0 and last at 0.
  Decode d{*s, *m, dec, T_enc, N, budget, 0, eos, 0, tokens, prefix_ids, keep_special, decode_start};
  // 13.
  const bool per_token = per_token_kind(*m);
  if (s->trace != nullptr) s->trace->strategy = per_token ? DecodeStrategy::kPerToken : DecodeStrategy::kStaticStep;
  // The prefill has already produced the first token, so it passes through take and counts against
  // the budget. The loops start only if it neither ends the text nor trips the guard.
  if (budget > 0 && !take(d, first)) {
    if (auto e = per_token ? decode_per_token(d) : decode_static_step(d, N)) return e;
  }
  // 14.
  if (s->repetition == 0 && d.last != eos) {
    s->truncated = 1;
    transcribe_log(kLogWarn,
                   "canary run: output truncated at %d tokens — decode reached the generation budget / decoder "
                   "context (%d) before end-of-stream; the transcript may be incomplete.",
                   static_cast<int>(tokens.size()), kv.n_ctx);
    // Runs before finish_transcript so that a change it makes to the tokens reaches the stored
    // text.
    if (repetition_guard_enabled()) repetition_budget_stop_apply(tokens, kRunTag, kLogWarn);
  }
  // 15.
  finish_transcript(*s, *m, prefix_ids, tokens, keep_special, decode_start);
  // Tested first because a guard stop sets both flags and would otherwise be reported as mere
  // truncation. With either status the transcript decoded so far is already stored in the session.
  if (s->repetition != 0) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated != 0) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary

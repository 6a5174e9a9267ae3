// The Cohere session and its run: log-mel features, the encoder, the cross
// keys and values, the ten-token prompt, then greedy decoding until the
// end token, the budget, the cache or the repetition guard stops it.
#include "arch/cohere/cohere.hpp"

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

namespace transcribe::cohere {
namespace {

// Runs one utterance from samples to text on a session that keeps its scheduler, cache and host
// vectors between runs. Each stage builds its graph in a fresh compute context, allocates it on
// the one scheduler, uploads inputs, computes and reads back the result. Starting a stage
// invalidates the graph before it, so what must survive goes through host memory or the key/value
// cache. `run` feeds the prompt, then one of two loops feeds each chosen token back, both sharing
// a `Decode` and ending through `advance`. The stop reason sets flags on the session, and these
// decide the returned status after the transcript is stored.
constexpr const char* kRunTag = "cohere run";

// Logs and hands the status back, so an error site can be a single return statement.
transcribe_status fail(transcribe_status st, const char* fmt, auto... args) {
  return log_error_status(st, fmt, args...);
}

// The reset drops the previous graph's allocation, so its tensors must have been read before this
// call. `site` tells the graphs apart in the log: 0 encoder, 1 cross keys and values, 2 prompt, 3
// per-token step, 4 static step. `extent` is the size that graph varies with, such as the frame
// count.
bool alloc(CohereSession& s, ggml_cgraph* graph, int site, long long extent) {
  ggml_backend_sched_reset(s.sched);
  return alloc_graph_logged(s.sched, graph, kFamily, site, extent);
}

// A fresh compute context of `mb` MiB, more for a deep file.
GraphBudget ctx_budget(const CohereSession& s, int mb) {
  // Without a Cohere model there are no layer counts to size from, so the fallback is just `mb`
  // MiB; 4 becomes 4 << 20 = 4194304 bytes, widened to size_t before the shift.
  const auto* m = dynamic_cast<const CohereModel*>(s.model);
  return m != nullptr ? compute_budget(m->hparams.encoder, m->hparams.dec_n_layers, mb)
                      : fixed_graph_budget(0, static_cast<size_t>(mb) << 20);
}

// `encoder_out` points into the old compute context, so it is cleared before that context is
// replaced; otherwise it would dangle.
transcribe_status fresh_ctx(CohereSession& s, int mb) {
  s.encoder_out = nullptr;
  return new_compute_ctx(s, ctx_budget(s, mb));
}

// Chooses the decoding loop: CPU, accelerator and unknown kinds rebuild a graph per token, and
// other kinds use the static step graph.
bool per_token_kind(const CohereModel& m) {
  const int32_t k = m.devices.primary_kind;
  return k == kKindUnknown || k == kKindCpu || k == kKindAccel;
}

// The smallest 1024 * 2^k that holds `needed`: 610 gives 1024, 1025 gives 2048, 3000 gives 4096.
// The doubling is done in 64 bits because the step past 2^30 no longer fits an int; the clamp
// brings the result back into range.
int step_width(int needed) {
  int64_t w = 1024;
  while (w < needed) w *= 2;
  return static_cast<int>(std::min<int64_t>(w, INT32_MAX));
}

void truncation_warning(const std::vector<int32_t>& tokens) {
  transcribe_log(kLogWarn,
                 "cohere run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
                 "transcript may be incomplete.",
                 static_cast<int>(tokens.size()));
}

// What the decode loops share.
struct Decode {
  CohereSession& s;
  const CohereModel& m;
  // Carries what the graph builders need of the model's decoder.
  AedDecoder dec;
  int T_enc;
  // Positions already in the cache, and therefore also the zero-based position of the next token
  // to feed.
  int n_past;
  // Caps `tokens.size()`, which includes the token chosen by the prompt pass.
  int budget;
  int eos;
  // The latest choice, not yet fed to the decoder.
  int32_t last;
  // Refers to the vector in `run`, which builds the transcript from it after the loop. The end
  // token is never appended.
  std::vector<int32_t>& tokens;
  // Taken before the cross keys and values are computed, so the decode time covers them too.
  int64_t decode_start;
};

// After a computed token: append it unless it ends the text and run the
// guard; true when decoding ends.
bool take(Decode& d, int32_t next) {
  // Stored before the end test, because `run` looks at `last` afterwards to tell a finished text
  // from one that was cut off.
  d.last = next;
  if (next == d.eos) return true;
  d.tokens.push_back(next);
  if (repetition_guard_apply(d.tokens, kRunTag, kLogWarn)) {
    // Both flags are set; `run` tests `repetition` first, so that becomes the status.
    d.s.truncated = 1;
    d.s.repetition = 1;
    return true;
  }
  return false;
}

// After a compute: one more position, then the graph's choice.
bool advance(Decode& d, const ggml_tensor* argmax) {
  // The compute has just filled the cache row at the old `n_past`, so the count moves whatever the
  // new token turns out to be.
  d.n_past += 1;
  d.s.cache.n_past = d.s.cache.n_filled = d.n_past;
  int32_t next = 0;
  // Must be read before the next allocation resets the scheduler.
  ggml_backend_tensor_get(argmax, &next, 0, sizeof next);
  return take(d, next);
}

// Keeps what was decoded before an abort or error: the partial text is stored on the session, then
// the status is passed through.
transcribe_status failed(Decode& d, transcribe_status st) {
  finish_transcript(d.s, d.m, d.tokens, d.decode_start);
  return st;
}

// Per-token path: a one-token prompt graph rebuilt per token.
transcribe_status decode_per_token(Decode& d) {
  CohereSession& s = d.s;
  // The number of rows in the self-attention cache, and so the hard limit on positions.
  const int cap = s.cache.n_ctx;
  // Reserve the scheduler once for the largest one-token graph.
  if (new_compute_ctx(s, ctx_budget(s, 4)) == TRANSCRIBE_OK) {
    // With `cap - 1` positions in the past this graph looks at the whole cache, which makes it the
    // largest the loop can ask for. Reserving for it up front spares the scheduler from growing
    // its buffers as the text gets longer. A failure here is not fatal, since the loop builds and
    // allocates its own graphs and reports their errors.
    DecoderGraph big = build_decoder_graph_kv(s.compute_ctx, d.dec, s.cache, 1, cap - 1, d.T_enc, true, s.dec_flash);
    if (big.graph != nullptr) reserve_graph_logged(s.sched, big.graph, kFamily, 3);
  }
  // `tokens` already holds the first choice, so a budget of 1 computes no step at all.
  while (static_cast<int>(d.tokens.size()) < d.budget && d.last != d.eos) {
    if (s.check_abort()) return failed(d, TRANSCRIBE_ERR_ABORTED);
    // Feeding a token takes one free row: with a cap of 1024, `n_past` 1023 still fits and 1024
    // does not. The budget was limited to the rows left after the prompt, so this is a second stop
    // behind it.
    if (d.n_past + 1 > cap) {
      s.truncated = 1;
      truncation_warning(d.tokens);
      break;
    }
    // The graph's shape depends on `n_past`, so every token needs a new context and graph.
    if (fresh_ctx(s, 4) != TRANSCRIBE_OK)
      return failed(d, fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: decoder step ggml_init failed"));
    DecoderGraph g = build_decoder_graph_kv(s.compute_ctx, d.dec, s.cache, 1, d.n_past, d.T_enc, true, s.dec_flash);
    if (g.graph == nullptr || g.argmax == nullptr)
      return failed(d, fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: decoder step graph build failed"));
    if (!alloc(s, g.graph, 3, d.n_past))
      return failed(d, fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: step graph allocation failed — out of memory."));
    // After a ten-token prompt the first generated token is fed at position 10.
    const int32_t token = d.last, pos = d.n_past;
    // Input tensors have storage only after the allocation above, so uploads cannot come earlier.
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (st != GGML_STATUS_SUCCESS)
      return failed(d, fail(TRANSCRIBE_ERR_BACKEND, "cohere run: decoder step compute failed (%d)", static_cast<int>(st)));
    if (advance(d, g.argmax)) break;
  }
  return TRANSCRIBE_OK;
}

// Static step path: one step graph per utterance, its inputs per token.
transcribe_status decode_static_step(Decode& d) {
  CohereSession& s = d.s;
  // A fixed width lets one graph serve the whole utterance. A prompt of 10 and a budget of 600
  // need 610 rows, which rounds up to 1024, or to `n_ctx` if the cache is shorter. The budget
  // never exceeds the free rows, so the smaller of the two still holds every step.
  const int max_n_kv = std::min(s.cache.n_ctx, step_width(d.n_past + d.budget));
  if (fresh_ctx(s, 8) != TRANSCRIBE_OK)
    return failed(d, fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: new_compute_ctx failed (step) — out of memory."));
  StepGraph g = build_step_graph(s.compute_ctx, d.dec, s.cache, max_n_kv, d.T_enc, s.dec_flash);
  if (g.graph == nullptr || g.argmax == nullptr)
    return failed(d, fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: build_step_graph failed"));
  if (!alloc(s, g.graph, 4, max_n_kv))
    return failed(d, fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: step graph allocation failed — out of memory."));
  // The mask is added to the attention scores: minus infinity gives a row zero weight after the
  // softmax, and zero leaves it visible. Rows not written yet must stay hidden, since the graph
  // always spans the full width.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  // Opens the rows the prompt has filled.
  for (int p = 0; p < d.n_past && p < max_n_kv; ++p) mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
  while (static_cast<int>(d.tokens.size()) < d.budget && d.last != d.eos) {
    if (s.check_abort()) return failed(d, TRANSCRIBE_ERR_ABORTED);
    // Must come before the mask write below, which would otherwise run past the end of the vector.
    if (d.n_past + 1 > max_n_kv) {
      s.truncated = 1;
      truncation_warning(d.tokens);
      break;
    }
    const int32_t token = d.last, pos = d.n_past;
    // The same number as `pos`, in 64 bits: one input gives the token's position, the other the
    // cache row that receives its key and value.
    const int64_t row = d.n_past;
    // Opens the row this step writes, so the token can attend to itself. Rows opened earlier stay
    // open, and the mask only ever grows.
    mask[static_cast<size_t>(d.n_past)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (st != GGML_STATUS_SUCCESS)
      return failed(d, fail(TRANSCRIBE_ERR_BACKEND, "cohere run: step compute failed (%d, n_past=%d)",
                            static_cast<int>(st), d.n_past));
    // Reads the choice while the graph is still allocated; the next pass overwrites the inputs and
    // computes the same graph again.
    if (advance(d, g.argmax)) break;
  }
  return TRANSCRIBE_OK;
}

void dump_prompt(const DecoderGraph& g) {
  dump_tensor("dec.token_emb", g.token_emb, "decoder.token_emb");
  dump_tensor("dec.pos_emb", g.pos_emb, "decoder.pos_emb");
  dump_tensor("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
  char name[48];
  for (size_t i = 0; i < g.layer_out.size(); ++i) {
    // Layers without a kept output are skipped, but `i` still counts them, so the dumped names
    // match the block numbers.
    if (g.layer_out[i] == nullptr) continue;
    std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
    dump_tensor(name, g.layer_out[i], name);
  }
  dump_tensor("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
  dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
  dump_tensor("dec.logits", g.logits, "decoder.logits");
}

void dump_encoder(const EncoderGraph& g) {
  if (!dump_active()) return;
  dump_tensor("mel.in", g.mel_in, "encoder.mel");
  dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
  dump_tensor("pos_emb.in", g.pos_emb_in, "encoder.pos_emb");
  // These points may be null, depending on what the builder set; each is dumped under the name it
  // has in the graph.
  for (ggml_tensor* t : {g.block0_out, g.mid_out, g.last_out, g.final_out, g.proj_out})
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, ggml_get_name(t));
}

}  // namespace

// The language fills slots 4 and 5, both with the same token. `prompt_ids` relies on those two
// indices, so moving an entry means changing its check as well.
std::array<std::string, kPromptLength> cohere_prompt(const std::string& language) {
  const std::string lang = "<|" + language + "|>";
  return {"\xE2\x96\x81",   "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
          "<|pnc|>",        "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
}

// A null or empty language means "en". Each piece must be a single token of the vocabulary. `out`
// is cleared first and may hold part of the prompt after a failure, so it counts only when the
// status is OK. `log` false gives the same answer without messages.
transcribe_status prompt_ids(const CohereModel& m, const char* language, std::vector<int32_t>& out, bool log) {
  const std::string lang = language != nullptr && language[0] != '\0' ? language : "en";
  out.clear();
  for (const std::string& text : cohere_prompt(lang)) {
    const int32_t id = m.tokenizer_.token_id(text);
    // A language the tokenizer has no token for ends here, since "<|" + code + "|>" finds no id.
    if (id < 0) {
      if (log) transcribe_log(kLogError, "cohere run: unknown prompt token '%s'", text.c_str());
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    out.push_back(id);
  }
  // A code such as "pnc" would make the language token one of the prompt's
  // switches: the prompt would then name no language at all.
  for (size_t i = 0; i < out.size(); ++i) {
    // The two language slots equal `out[4]` by construction, so only the other eight are compared.
    // With "pnc", slot 6 has the same id as slot 4 and the prompt is refused.
    if (i == 4 || i == 5) continue;
    if (out[i] == out[4]) {
      if (log) transcribe_log(kLogError, "cohere run: language '%s' names a control token of the prompt", lang.c_str());
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  return TRANSCRIBE_OK;
}

// The session can only lower the model's limit: with 1024 in the file, a request of 448 gives 448,
// while 0 or 4096 gives 1024.
int32_t kv_limit(const CohereSession& s, const CohereModel& m) {
  const int32_t P = m.hparams.dec_max_seq_len > 0 ? m.hparams.dec_max_seq_len : 1024;
  return s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;
}

// Session code 1 (F32) maps to 0 and every other code, automatic included, to 1; in ggml's
// numbering 0 is F32 and 1 is F16.
int cache_kv_type(const CohereSession& s) noexcept { return s.kv_type == 1 ? 0 : 1; }

// Creates the scheduler on first use and keeps it for the session's later runs. One scheduler
// serves every stage, so its graph size covers both the encoder and the decoder. The caller
// supplies the error text, which names the entry point that failed.
transcribe_status ensure_sched(CohereSession& s, const CohereModel& m, const char* message) {
  if (s.sched != nullptr) return TRANSCRIBE_OK;
  std::vector<ggml_backend_t> backends = scheduler_backends(m.devices, quantized_weights(m.weight_ctx), s.n_threads);
  s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                  static_cast<size_t>(sched_size(m.hparams.encoder, m.hparams.dec_n_layers)), false, true);
  if (s.sched == nullptr) return fail(TRANSCRIBE_ERR_BACKEND, "%s", message);
  sched_set_n_threads(s.sched, s.n_threads);
  return TRANSCRIBE_OK;
}

CohereSession::~CohereSession() {
  // The cache needs an explicit free, the same call `run` makes when it replaces one.
  kv_cache_free(cache);
  features = {};
  pos_table = {};
  inv_freq = {};
  enc_host = {};
}

// Shared by the normal end and by `failed`. The decode time is recorded even when there are no
// tokens; in that case nothing else changes and `valid` is not set.
void finish_transcript(CohereSession& s, const CohereModel& m, const std::vector<int32_t>& tokens,
                       int64_t decode_start_us) {
  s.decode_us = graph::now_us() - decode_start_us;
  if (tokens.empty()) return;
  const std::string text = m.tokenizer_.decode(tokens.data(), static_cast<int>(tokens.size()));
  s.raw_text = text;
  // Drops one leading space at most, so " Hello" becomes "Hello"; `raw_text` keeps the decoded
  // form.
  s.text = !text.empty() && text.front() == ' ' ? text.substr(1) : text;
  ResultSegment seg;
  seg.text = s.text;
  s.segments.clear();
  // The whole transcript is one segment, with `timestamp_kind` 0; the prompt asks for no
  // timestamps.
  s.segments.push_back(std::move(seg));
  s.timestamp_kind = 0;
  s.valid = 1;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* m = dynamic_cast<CohereModel*>(model);
  // Both tests must pass: the object has to be a CohereModel and has to carry this family's
  // descriptor.
  if (m == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto s = std::make_unique<CohereSession>();
  s->model = model;
  read_session_params(params, *s);
  // Flash attention defaults to off for the encoder on Metal and to on elsewhere; the decoder has
  // it on everywhere. `flash_attn_env` comes last because it takes these defaults and may change
  // them.
  s->enc_flash = m->devices.primary_kind != kKindMetal;
  s->dec_flash = true;
  flash_attn_env(s->enc_flash, s->dec_flash);
  *out = s.release();
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  // 1.
  auto* s = dynamic_cast<CohereSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const CohereModel*>(s->model);
  if (m == nullptr || m->devices.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  const CohereHParams& hp = m->hparams;
  // Resets the trace first, so a run that stops early does not show the previous run's values; -1
  // marks a budget that was never computed.
  if (s->trace != nullptr) {
    s->trace->strategy = DecodeStrategy::kNone;
    s->trace->budget = -1;
    s->trace->prompt_ids.clear();
  }
  // 2, 3.
  if (!m->frontend) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere run: model has no MelFrontend (load skipped?)");
  int n_mels = 0, n_frames = 0;
  const int64_t mel_start = graph::now_us();
  const transcribe_status fst = m->frontend->compute(pcm, static_cast<uint64_t>(n_samples), s->features, &n_mels,
                                                     &n_frames, 0, 0);
  if (fst != TRANSCRIBE_OK)
    return fail(fst, "cohere run: MelFrontend::compute failed (%s)", transcribe_status_str(fst));
  s->mel_us = graph::now_us() - mel_start;
  // 4.
  const int32_t t_sub = subsampled_length(n_frames, hp.encoder.subsampling_factor);
  // Checked before any graph is built, as soon as the frame count is known. A table length of zero
  // or less turns the limit off.
  if (hp.encoder.pos_emb_max_len > 0 && t_sub > hp.encoder.pos_emb_max_len)
    return fail(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                "cohere run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                "transcribe_capabilities.max_audio_ms.",
                t_sub, hp.encoder.pos_emb_max_len, static_cast<double>(m->caps.max_audio_ms) / 1000.0);
  // 5.
  if (fresh_ctx(*s, 8) != TRANSCRIBE_OK)
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: ggml_init for compute_ctx failed — out of memory.");
  EncoderGraph eg =
      build_encoder_graph(s->compute_ctx, *m, n_frames, attn_cast_code(s->kv_type), s->enc_flash, m->backend_name.c_str());
  if (eg.mel_in == nullptr || eg.output == nullptr || eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Needed before the first `alloc`, which resets and uses the scheduler.
  if (auto e = ensure_sched(*s, *m, "cohere run: ggml_backend_sched_new failed")) return e;
  if (!alloc(*s, eg.graph, 0, n_frames))
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: encoder graph allocation failed — out of memory.");
  // Has to follow the allocation, which gives the input tensors their storage.
  upload_encoder_inputs(eg, s->features.data(), hp.encoder.d_model, s->pos_table, s->inv_freq);
  // Repeated on every run because the scheduler outlives the run that created it.
  sched_set_n_threads(s->sched, s->n_threads);
  const int64_t enc_start = graph::now_us();
  const ggml_status est = ggml_backend_sched_graph_compute(s->sched, eg.graph);
  if (est != GGML_STATUS_SUCCESS)
    return fail(TRANSCRIBE_ERR_BACKEND, "cohere run: encoder graph compute failed (%d)", static_cast<int>(est));
  s->encode_us = graph::now_us() - enc_start;
  // Tested before the extents are used to size the host vector.
  if (eg.output->ne[0] < 1 || eg.output->ne[1] < 1)
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: encoder output has degenerate shape [%d, %d]",
                static_cast<int>(eg.output->ne[0]), static_cast<int>(eg.output->ne[1]));
  dump_encoder(eg);
  const int T_enc = static_cast<int>(eg.output->ne[1]);
  // The output is copied to the host because the cross stage starts a new context and resets the
  // scheduler, which would take the tensor away.
  s->enc_host.resize(static_cast<size_t>(eg.output->ne[0]) * static_cast<size_t>(T_enc));
  ggml_backend_tensor_get(eg.output, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
  // Stays set only until the next `fresh_ctx` clears it.
  s->encoder_out = eg.output;
  // 6.
  std::vector<int32_t> prompt;
  if (auto e = prompt_ids(*m, params != nullptr ? params->language : nullptr, prompt, true)) return e;
  if (s->trace != nullptr) s->trace->prompt_ids = prompt;
  // 7.
  EncDecKvCache& cache = s->cache;
  // The cross keys and values are sized by the encoder length, so a cache fits only the same
  // `t_enc` and a batch of one; 100 frames after a run of 120 means a new cache.
  if (cache.ctx != nullptr && (cache.t_enc != T_enc || cache.n_batch != 1)) kv_cache_free(cache);
  if (cache.ctx != nullptr) {
    // For a cache that fits, resetting the counts is enough: old rows lie beyond `n_past` and are
    // written again before they are used. The cross part belongs to the previous audio, so it is
    // marked as not ready.
    cache.n_past = cache.n_filled = 0;
    cache.cross_ready = false;
  } else {
    if (!kv_cache_init(cache, m->devices.primary, kv_limit(*s, *m), T_enc, hp.dec_hidden, hp.dec_n_layers,
                       cache_kv_type(*s)))
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "cohere run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
                  "shorten the audio.");
    if (s->trace != nullptr) ++s->trace->cache_builds;
  }
  // The prompt alone takes ten rows, so a session limit of 8, for example, ends here.
  if (cache.n_ctx < kPromptLength) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 8.
  const AedDecoder dec = decoder_view(*m);
  const int64_t decode_start = graph::now_us();
  if (fresh_ctx(*s, 4) != TRANSCRIBE_OK)
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: ggml_init for cross_kv failed — out of memory.");
  CrossKvGraph cg = build_cross_kv_graph(s->compute_ctx, dec, cache, T_enc);
  if (cg.graph == nullptr) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: build_cross_kv_graph failed");
  if (!alloc(*s, cg.graph, 1, T_enc))
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: cross_kv graph allocation failed — out of memory.");
  // The encoder output returns from the host copy as this graph's input.
  ggml_backend_tensor_set(cg.encoder_out, s->enc_host.data(), 0, s->enc_host.size() * sizeof(float));
  const ggml_status cst = ggml_backend_sched_graph_compute(s->sched, cg.graph);
  if (cst != GGML_STATUS_SUCCESS)
    return fail(TRANSCRIBE_ERR_BACKEND, "cohere run: cross_kv compute failed (%d)", static_cast<int>(cst));
  // Set only after a successful compute, so a failed run does not leave a cache that claims to
  // hold this audio's keys and values.
  cache.cross_ready = true;
  // 9.
  const bool dumping = dump_active();
  if (fresh_ctx(*s, 4) != TRANSCRIBE_OK)
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: ggml_init for decoder prompt failed — out of memory.");
  // While dumping, the graph is asked for full logits instead of its own argmax, and the check
  // below looks for whichever of the two was requested.
  DecoderGraph pg = build_decoder_graph_kv(s->compute_ctx, dec, cache, kPromptLength, 0, T_enc, !dumping, s->dec_flash);
  if (pg.graph == nullptr || (dumping ? pg.logits == nullptr : pg.argmax == nullptr))
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: build_decoder_graph_kv (prompt) failed");
  if (!alloc(*s, pg.graph, 2, kPromptLength))
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: decoder prompt graph allocation failed — out of memory.");
  std::vector<int32_t> positions(kPromptLength);
  for (int i = 0; i < kPromptLength; ++i) positions[static_cast<size_t>(i)] = i;
  // Keeps each prompt token from seeing the ones after it. Later steps feed a single token and
  // upload no such mask.
  const std::vector<float> cmask = causal_mask(0, kPromptLength);
  ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
  // Looked up by name, and uploaded only when the graph has such an input.
  ggml_tensor* mask_in = ggml_get_tensor(s->compute_ctx, "dec.causal_mask");
  if (mask_in != nullptr) ggml_backend_tensor_set(mask_in, cmask.data(), 0, cmask.size() * sizeof(float));
  const ggml_status pst = ggml_backend_sched_graph_compute(s->sched, pg.graph);
  if (pst != GGML_STATUS_SUCCESS)
    return fail(TRANSCRIBE_ERR_BACKEND, "cohere run: decoder prompt compute failed (%d)", static_cast<int>(pst));
  if (dumping) dump_prompt(pg);
  // 10.
  int n_past = kPromptLength;
  // Moved only now that the prompt's rows are computed. Both loops start from this count.
  cache.n_past = cache.n_filled = n_past;
  // Has to come before the guard and the loops, which set `truncated` and `repetition` for this
  // run.
  s->clear_result();
  const int32_t eos = hp.eos_id;
  // 11.
  const int budget = std::max(
      0, std::min(cache.n_ctx - n_past, std::max(512, token_budget_for_audio(T_enc, m->budget.ms_per_audio_token))));
  // The budget is at least 512 tokens, more if the audio's length calls for it, and never more
  // than the free rows: a cache of 1024 leaves 1014 after the prompt. A cache of exactly ten rows
  // gives 0.
  if (s->trace != nullptr) s->trace->budget = budget;
  // 12.
  int32_t first = 0;
  if (dumping) {
    std::vector<float> row;
    // The last prompt row, index 9, predicts the first token of the text, so only that row is
    // searched.
    first = argmax_row(pg.logits, kPromptLength - 1, row);
  } else {
    ggml_backend_tensor_get(pg.argmax, &first, 0, sizeof first);
  }
  std::vector<int32_t> tokens;
  // `tokens` is passed by reference, the numbers by value: after the loop `d.last` is current
  // while the local `n_past` still has the prompt's length.
  Decode d{*s, *m, dec, T_enc, n_past, budget, eos, first, tokens, decode_start};
  if (first != eos) tokens.push_back(first);
  // 13.
  const bool per_token = per_token_kind(*m);
  if (s->trace != nullptr) s->trace->strategy = per_token ? DecodeStrategy::kPerToken : DecodeStrategy::kStaticStep;
  // The assignment inside the condition is intended: it runs only when the guard fires on the
  // first token, sets both flags and, being non-zero, skips the loop.
  if (first != eos && !(repetition_guard_apply(tokens, kRunTag, kLogWarn) && (s->truncated = s->repetition = 1))) {
    // An error returns straight away because the loops have already stored the partial transcript
    // through `failed`.
    if (auto e = per_token ? decode_per_token(d) : decode_static_step(d)) return e;
  }
  // 14.
  if (s->truncated == 0 && s->repetition == 0 && d.last != eos) {
    s->truncated = 1;
    truncation_warning(tokens);
  }
  // Only for a stop on budget or cache; the guard has dealt with its own case. It must come before
  // the transcript is built from `tokens`.
  if (s->truncated != 0 && s->repetition == 0 && repetition_guard_enabled())
    repetition_budget_stop_apply(tokens, kRunTag, kLogWarn);
  // 15.
  finish_transcript(*s, *m, tokens, decode_start);
  // Repetition is tested first because the guard sets both flags. In either case the transcript is
  // already on the session, so the caller can read the text despite the error status.
  if (s->repetition != 0) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated != 0) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere

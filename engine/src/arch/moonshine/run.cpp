// The Moonshine session and its run: encode the samples, project the cross
// keys and values once, then decode greedily from the start token until
// end-of-stream, the position cap or a repetition.
#include "arch/moonshine/moonshine.hpp"

#include "argmax.hpp"
#include "checked_math.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "repetition.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <chrono>
#include <cmath>
#include <memory>

namespace transcribe::moonshine {
namespace {

// Turns samples into text through a chain of separate ggml graphs that share one scheduler.
// encode_frames copies the encoder output into host memory, run uploads it to fill the cross part
// of the session's cache, and the start token then goes through decode_tokens. What follows is
// either decode_rebuilt or decode_step_graph, picked by gpu_choices, both advancing the same
// DecodeState. encode_frames must come first, because it creates the scheduler that the later
// graphs use. init_context sets up the session, and encode offers the encoder pass alone for batch
// items.
constexpr const char* kRunTag = "moonshine run";

// The scheduler holds one graph's allocation at a time, so it is reset before each new graph is
// placed. After this call, tensors of the previous graph must not be read, so anything still
// needed has to be copied to the host or kept in the cache first. site tells the call sites apart:
// 0 encoder, 1 cross projection, 3 single token, 4 step graph.
bool alloc(MoonshineSession& s, ggml_cgraph* graph, int site, long long extent) {
  ggml_backend_sched_reset(s.sched);
  return alloc_graph_logged(s.sched, graph, kFamily, site, extent);
}

// Each block's output under the formats' names (one %zu: the block).
void dump_blocks(const std::vector<ggml_tensor*>& blocks, const char* name_format, const char* label_format) {
  // snprintf cuts a name that does not fit into 64 bytes instead of overrunning the buffer.
  char name[64];
  char label[64];
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::snprintf(name, sizeof name, name_format, i);
    std::snprintf(label, sizeof label, label_format, i);
    dump_tensor(name, blocks[i], label);
  }
}

// What the decode loop of one run works on.
struct DecodeState {
  MoonshineSession& s;
  const MoonshineModel& m;
  DecoderSpec spec;
  // Encoder frames of this utterance, which is the length of the cross keys and values.
  int T = 0;
  // The token picked last. It has not been fed to the decoder yet, so it has no row in the cache.
  int32_t next = 0;
  // Positions already held in the cache, which is also the position the next token will take.
  int n_past = 0;
};

// One token through the prompt graph at position n_past.
transcribe_status decode_tokens(DecodeState& st, int32_t token, int n_past, bool dump, const char* dump_name) {
  MoonshineSession& s = st.s;
  if (auto e = new_compute_ctx(s, decoder_budget(st.spec.layers.size(), 4),
                       "moonshine run: compute context allocation failed (step) — out of memory."))
    return e;
  // The flag !dump decides where the best token is picked: in the graph as argmax, or on the host
  // from the full logits. The check below asks for whichever tensor the chosen way needs.
  DecoderGraph g = build_decoder_graph_kv(s.compute_ctx, st.spec, s.cache, 1, n_past, st.T, !dump, s.flash_dec);
  if (g.graph == nullptr || (dump ? g.logits == nullptr : g.argmax == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The mark has to be set before allocation, since ggml's allocator may otherwise give an
  // intermediate tensor's memory to a later node.
  if (dump_name != nullptr) dump_mark_output(g.logits_raw);
  if (!alloc(s, g.graph, 3, n_past)) return graph::out_of_memory("moonshine run: step graph allocation failed — out of memory.");
  ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
  // The token's position equals the number of tokens before it, so the start token gets 0 and the
  // first generated token gets 1.
  const int32_t pos = n_past;
  ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "moonshine run: decoder compute failed (n_past=%d)", n_past);
    return TRANSCRIBE_ERR_BACKEND;
  }
  int32_t next = 0;
  // run passes dump=true for the start token, so the first token is picked on the host from the
  // logits even when no dump is active. Later tokens read back a single int32 instead of a whole
  // vocabulary row.
  if (dump) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    dump_blocks(g.block_outs, "dec.block.%zu.out", "decoder.block%zu.out");
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logits, "decoder.logits");
    std::vector<float> row;
    next = argmax_row(g.logits, 0, row);
  } else {
    if (dump_name != nullptr) dump_tensor(dump_name, g.logits_raw, "decoder.logits_raw.gen");
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
  }
  // State moves forward only after a successful compute. The cache counters are kept equal to
  // n_past, because the next graph is built from the cache and must see the row just written.
  st.next = next;
  st.n_past = n_past + 1;
  s.cache.n_past = s.cache.n_written = st.n_past;
  return TRANSCRIBE_OK;
}

// The stop check after every appended token.
bool repeated(MoonshineSession& s, std::vector<int32_t>& tokens) {
  // The guard gets the token list by mutable reference, so callers must not rely on its earlier
  // length afterwards. A repetition sets both flags, which is why run tests repetition before
  // truncated.
  if (!repetition_guard_apply(tokens, kRunTag, kLogWarn)) return false;
  s.truncated = 1;
  s.repetition = 1;
  return true;
}

// Every further token through the prompt graph, rebuilt per token.
transcribe_status decode_rebuilt(DecodeState& st, int eos, int cap, std::vector<int32_t>& tokens, bool& capped) {
  // On entry the first generated token is already in tokens and waits in st.next. Each round feeds
  // it, then appends its successor unless that is end-of-stream.
  while (st.next != eos) {
    // With cap 4, the start token leaves n_past at 1 with one token listed. Three more rounds
    // bring n_past to 4 with four tokens, and the next check stops the loop as capped.
    if (st.n_past >= cap) {
      capped = true;
      return TRANSCRIBE_OK;
    }
    if (st.s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // One fixed position gets its raw logits dumped, so a step that reads from a filled cache can
    // be compared too.
    const char* name = st.n_past == 20 ? "dec.logits_raw.gen20" : nullptr;
    if (auto e = decode_tokens(st, st.next, st.n_past, false, name)) return e;
    // Leaving here keeps the end-of-stream token out of the list that is turned into text.
    if (st.next == eos) break;
    tokens.push_back(st.next);
    if (repeated(st.s, tokens)) break;
  }
  return TRANSCRIBE_OK;
}

// Every further token through one reusable step graph.
transcribe_status decode_step_graph(DecodeState& st, int eos, int cap, std::vector<int32_t>& tokens, bool& capped) {
  MoonshineSession& s = st.s;
  // The graph has a fixed width, so it must not address more rows than the cache has.
  const int max_n_kv = std::min(step_window(cap), s.cache.n_ctx);
  if (auto e = new_compute_ctx(s, decoder_budget(st.spec.layers.size(), 8),
                       "moonshine run: compute context allocation failed (step) — out of memory."))
    return e;
  // Built and allocated once for the whole loop. Each step then changes nothing but the input
  // values, which saves the per-token build that decode_rebuilt pays for.
  StepGraph g = build_step_graph(s.compute_ctx, st.spec, s.cache, max_n_kv, st.T, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) {
    transcribe_log(kLogError, "moonshine run: build_step_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!alloc(s, g.graph, 4, max_n_kv)) return graph::out_of_memory("moonshine run: step graph allocation failed — out of memory.");
  // The mask is added to the attention scores: minus infinity hides a cache row and 0 lets it be
  // seen. Rows not written yet must stay hidden, because the graph spans all max_n_kv of them.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  // Opens the rows filled before this loop. After the start token n_past is 1, so row 0 is opened.
  for (int p = 0; p < st.n_past && p < max_n_kv; ++p) mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
  while (st.next != eos) {
    if (st.n_past >= cap) {
      capped = true;
      return TRANSCRIBE_OK;
    }
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // Stops when the window is full but the cap is not reached. With max_n_kv 4, a step at n_past
    // 3 still fits, while at n_past 4 the mask write below would land past the end of the vector.
    if (max_n_kv < st.n_past + 1) {
      transcribe_log(kLogInfo, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, st.n_past);
      capped = true;
      return TRANSCRIBE_OK;
    }
    const int32_t token = st.next;
    // The same number is sent twice: as an int32 position id and as the int64 cache row that
    // receives this token's keys and values.
    const int32_t pos = st.n_past;
    const int64_t row = st.n_past;
    // The token's own row is opened before the compute so that it can attend to itself. Rows
    // opened in earlier steps stay open, as the host mask lives through the loop.
    mask[static_cast<size_t>(st.n_past)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "moonshine run: step compute failed (n_past=%d)", st.n_past);
      return TRANSCRIBE_ERR_BACKEND;
    }
    // Done before the result is read, so an end-of-stream answer still leaves the counters
    // matching the rows written.
    st.n_past += 1;
    s.cache.n_past = s.cache.n_written = st.n_past;
    ggml_backend_tensor_get(g.argmax, &st.next, 0, sizeof st.next);
    if (st.next == eos) break;
    tokens.push_back(st.next);
    if (repeated(s, tokens)) break;
  }
  return TRANSCRIBE_OK;
}

// Without tokens the result stays as clear_result left it, and valid is not set here.
void fill_result(MoonshineSession& s, const MoonshineModel& m, const std::vector<int32_t>& tokens) {
  if (tokens.empty()) return;
  s.raw_text = m.tokenizer_.decode(tokens.data(), static_cast<int>(tokens.size()));
  // One leading space is dropped, so " Hello there" becomes "Hello there". raw_text keeps the
  // decoded form.
  s.text = !s.raw_text.empty() && s.raw_text.front() == ' ' ? s.raw_text.substr(1) : s.raw_text;
  ResultSegment seg;
  seg.text = s.text;
  // The whole utterance becomes a single segment, since no timestamps are produced.
  s.segments.push_back(std::move(seg));
  s.timestamp_kind = 0;
  s.valid = 1;
}

// Encoder pass of a run or batch item: samples -> host frames.
transcribe_status encode_frames(MoonshineSession& s, const MoonshineModel& m, const float* pcm, int n_samples,
                                std::vector<float>& frames, int& T, int64_t* compute_us, bool dump, const char* tag) {
  // frames and T are written only at the very end, so a failed pass leaves both as the caller
  // passed them.
  const Hparams& hp = m.hparams;
  char message[160];
  std::snprintf(message, sizeof message, "%s: compute context allocation failed%s — out of memory.", tag,
                dump ? " (encoder)" : "");
  if (auto e = new_compute_ctx(s, encoder_budget(m.weights.enc_layers.size(), 8), message)) return e;
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, n_samples, s.flash_enc);
  if (g.graph == nullptr || g.audio_in == nullptr || g.final_out == nullptr) {
    // An input shorter than one encoder frame is the caller's, not the model's.
    return encoder_frames(hp, n_samples) == 0 ? TRANSCRIBE_ERR_AUDIO_TOO_SHORT : TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (g.T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The scheduler is made sure of here, before the first allocation. The decoder and cross
  // projection graphs use s.sched without checking it, so they depend on this pass having run.
  if (auto e = ensure_sched(s, m, "moonshine run: ggml_backend_sched_new failed")) return e;
  if (!alloc(s, g.graph, 0, n_samples)) {
    std::snprintf(message, sizeof message, "%s: encoder graph allocation failed — out of memory.", tag);
    return graph::out_of_memory(message);
  }
  ggml_backend_tensor_set(g.audio_in, pcm, 0, static_cast<size_t>(n_samples) * sizeof(float));
  // Position ids count up from 0 to T - 1, one per encoder frame.
  std::vector<int32_t> positions(static_cast<size_t>(g.T));
  for (int32_t i = 0; i < g.T; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t start = graph::now_us();
  const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph);
  // Adds to the counter instead of setting it, so a batch can sum over its items. It covers the
  // compute alone, and a failed compute is counted too.
  if (compute_us != nullptr) *compute_us += graph::now_us() - start;
  if (status != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "%s: encoder compute failed", tag);
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (dump && dump_active()) {
    dump_tensor("enc.audio.in", g.audio_in, "encoder.audio.in");
    dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
    dump_tensor("enc.groupnorm.out", g.groupnorm_out, "encoder.groupnorm");
    dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
    dump_tensor("enc.conv3.out", g.conv3_out, "encoder.conv3");
    dump_blocks(g.block_outs, "enc.block.%zu.out", "encoder.block%zu.out");
    dump_tensor("enc.final", g.final_out, "encoder.final");
  }
  // The product is checked before it becomes a size. For example, 100 frames of width 288 need
  // 28800 floats.
  const auto count = checked_mul(int64_t{g.T}, int64_t{hp.enc_d_model});
  if (!count) {
    std::snprintf(message, sizeof message, "%s: encoder output does not fit — out of memory.", tag);
    return graph::out_of_memory(message);
  }
  frames.resize(static_cast<size_t>(*count));
  // The frames go to host memory because the next alloc resets the scheduler, after which
  // final_out can no longer be read.
  ggml_backend_tensor_get(g.final_out, frames.data(), 0, frames.size() * sizeof(float));
  T = g.T;
  return TRANSCRIBE_OK;
}

}  // namespace

// A derived destructor's body runs before the base class is torn down, so the cache and mask
// buffers are released while the rest of the session still exists.
MoonshineSession::~MoonshineSession() {
  kv_cache_free(cache);
  free_cross_mask(*this);
  enc_frames.clear();
  enc_frames.shrink_to_fit();
}

// Shared by run and run_batch, so both allocate their caches with the same element type.
ggml_type cache_type(const MoonshineSession& session) { return kv_element_type(session.kv_type, GGML_TYPE_F32); }

// Chooses the reusable step graph over the rebuilt one in run, and joint over serial decoding in
// run_batch. The order matters: an active dump wins even over a trace that forces GPU choices,
// which keeps the dump points of the rebuilt path in use. Otherwise a primary device of unknown,
// CPU or accelerator kind answers false, and a Metal one, for example, answers true.
bool gpu_choices(const MoonshineSession& session, const MoonshineModel& model) {
  if (dump_active()) return false;
  if (session.trace != nullptr && session.trace->force_gpu_choices) return true;
  const int32_t kind = model.devices.primary_kind;
  return kind != kKindUnknown && kind != kKindCpu && kind != kKindAccel;
}

// One scheduler serves the encoder and decoder graphs, so its node count is sized from the layers
// of both: 6 and 6 blocks give sched_size(12).
transcribe_status ensure_sched(MoonshineSession& session, const MoonshineModel& model, const char* message) {
  const size_t layers = model.weights.enc_layers.size() + model.weights.dec_layers.size();
  return ensure_session_sched(session, {.devices = model.devices,
                                        .weights = model.weights_ctx,
                                        .nodes = sched_size(layers),
                                        .failure = message,
                                        .set_threads = true});
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // A null model casts to null and is turned away in the next check before model->arch is read.
  auto* m = dynamic_cast<MoonshineModel*>(model);
  if (m == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The unique_ptr owns the session until release, so *out is written only once setup is complete
  // and an exception before that leaks nothing.
  auto session = std::make_unique<MoonshineSession>();
  session->model = model;
  read_session_params(params, *session, ContextLength::kLeaveZero);
  session->cache = SelfCrossKvCache{};
  session->flash_enc = true;
  // Flash attention starts enabled for the encoder, but for the decoder only when the primary
  // device is not Metal. flash_attn_env comes after these defaults because it takes both flags by
  // reference and could not otherwise change them.
  session->flash_dec = m->devices.primary_kind != kKindMetal;
  flash_attn_env(session->flash_enc, session->flash_dec);
  *out = session.release();
  return TRANSCRIBE_OK;
}

// Encoder pass for one batch item, without dumps. encode_us is added to, so the caller must start
// it at zero, and T is 0 whenever the pass fails.
transcribe_status encode(MoonshineSession& session, const MoonshineModel& model, const float* pcm, int n_samples,
                         std::vector<float>& frames, int& T, int64_t& encode_us) {
  T = 0;
  if (pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return encode_frames(session, model, pcm, n_samples, frames, T, &encode_us, false, "moonshine encode");
}

// Also serves as the per-item call of a serial batch. A repetition or truncation status is
// returned after the text has been stored, so the partial transcript can be read despite the error
// code.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  (void)params;  // no language, task, prompt or timestamp control
  auto* s = dynamic_cast<MoonshineSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const MoonshineModel*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (m->devices.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  // Old results go before any work starts, so a failure further down cannot leave the previous
  // utterance's text in place.
  s->clear_result();
  s->mel_us = s->encode_us = s->decode_us = 0;
  if (s->trace != nullptr) s->trace->path = DecodePath::kNone;
  // encode_us is measured from here to the end of the cross projection, so it includes graph
  // building and cache setup as well as the encoder.
  const int64_t start = graph::now_us();
  const Hparams& hp = m->hparams;

  // Encoder.
  int T = 0;
  if (auto e = encode_frames(*s, *m, pcm, n_samples, s->enc_frames, T, nullptr, true, kRunTag)) return e;
  s->T = T;

  // Cache: reused while the encoder length stays.
  if (s->cache.ctx != nullptr && s->cache.cross_len != T) kv_cache_free(s->cache);
  if (s->cache.ctx != nullptr) {
    // The rows themselves need no clearing, because they are overwritten as n_past grows from 0.
    // The cross part belongs to the previous utterance and is marked not ready until it has been
    // projected again.
    s->cache.n_past = s->cache.n_written = 0;
    s->cache.cross_ready = false;
  } else {
    // Falls back to 512 rows when the model gives no positive position count.
    const int n_ctx = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : 512;
    if (!kv_cache_init(s->cache, m->devices.primary, n_ctx, T, hp.dec_d_model, hp.dec_n_layers, cache_type(*s)))
      return graph::out_of_memory("moonshine run: KV cache allocation failed — out of memory.");
    if (s->trace != nullptr) ++s->trace->cache_builds;
  }

  // Cross keys and values, once per utterance.
  const DecoderSpec spec = decoder_spec(m->weights, hp);
  if (auto e = new_compute_ctx(*s, cross_kv_budget(spec.layers.size(), false, 4),
                       "moonshine run: compute context allocation failed (cross_kv) — out of memory."))
    return e;
  CrossKvGraph cg = build_cross_kv_graph(s->compute_ctx, spec, s->cache, T);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!alloc(*s, cg.graph, 1, T)) return graph::out_of_memory("moonshine run: cross_kv graph allocation failed — out of memory.");
  // Uploaded from the host copy, since the encoder graph's memory was given up by the reset in
  // alloc.
  ggml_backend_tensor_set(cg.encoder_out, s->enc_frames.data(), 0, s->enc_frames.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(s->sched, cg.graph) != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "moonshine run: cross_kv compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // Set only after the compute succeeded, so a failed projection leaves the cache marked as not
  // ready.
  s->cache.cross_ready = true;
  s->encode_us = graph::now_us() - start;

  // Decode.
  const int64_t decode_start = graph::now_us();
  const int32_t eos = hp.eos_token_id;
  const int cap = hp.max_position_embeddings;
  DecodeState st{*s, *m, spec, T, 0, 0};
  std::vector<int32_t> tokens;
  if (auto e = decode_tokens(st, hp.decoder_start_token_id, 0, true, nullptr)) return e;
  // If the very first pick is end-of-stream, tokens stays empty, both loops are skipped and the
  // run ends with an empty result.
  if (st.next != eos) tokens.push_back(st.next);
  bool capped = false;
  const bool step_path = gpu_choices(*s, *m);
  if (s->trace != nullptr) s->trace->path = step_path ? DecodePath::kStepGraph : DecodePath::kRebuilt;
  // The guard runs on the first token here because the loops check only the tokens they append
  // themselves.
  if (st.next != eos && !repeated(*s, tokens)) {
    const transcribe_status e =
        step_path ? decode_step_graph(st, eos, cap, tokens, capped) : decode_rebuilt(st, eos, cap, tokens, capped);
    if (e != TRANSCRIBE_OK) return e;
  }
  // The loops report the position cap through capped and return OK, so the tokens gathered so far
  // are kept.
  if (capped) {
    s->truncated = 1;
    transcribe_log(kLogWarn,
                   "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
                   "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. "
                   "See transcribe_capabilities.max_audio_ms.",
                   static_cast<int>(tokens.size()), cap);
    // Called after the warning, as it takes the list by mutable reference and the logged count is
    // the one reached at the cap.
    repetition_budget_stop_apply(tokens, kRunTag, kLogWarn);
  }
  s->decode_us = graph::now_us() - decode_start;
  fill_result(*s, *m, tokens);
  // A repetition also sets truncated, so testing it second would report it as plain truncation.
  if (s->repetition != 0) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated != 0) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine

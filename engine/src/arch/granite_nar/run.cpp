// One non-autoregressive Granite recognition: stacked features, the
// encoder with its BPE proposal, the projector, one decoder pass over the
// audio embeddings and the proposal interleaved with placeholder slots, and
// the collapse of the slot predictions into the transcript.
#include "arch/granite_nar/granite_nar.hpp"

#include "arch/granite/granite.hpp"
#include "argmax.hpp"
#include "batch.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <memory>

namespace transcribe::granite_nar {
namespace {

// Runs the allocated graph and waits until it is done, so a caller may read output tensors as soon
// as TRANSCRIBE_OK comes back. The callers' `if (auto st = ...) return st` form relies on
// TRANSCRIBE_OK being zero.
transcribe_status compute(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* what) {
  const ggml_status st = ggml_backend_sched_graph_compute(sched, graph);
  if (st == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar run: %s compute failed (%d)", what, static_cast<int>(st));
  return TRANSCRIBE_ERR_BACKEND;
}

// Accepts null because a graph has no padding tensor when its input already fills whole blocks.
// The tensor must be F32: the buffer is sized in floats while the copy length is taken from the
// tensor.
void upload_zeros(ggml_tensor* t) {
  if (t == nullptr) return;
  const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  ggml_backend_tensor_set(t, zeros.data(), 0, ggml_nbytes(t));
}

// T must have the same size as the tensor's element type, since the vector is sized by element
// count and filled by byte count.
template <class T>
std::vector<T> read_all(const ggml_tensor* t) {
  std::vector<T> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
  return v;
}

using ContextPtr = std::unique_ptr<ggml_context, void (*)(ggml_context*)>;

ContextPtr new_context(const GraphBudget& budget) { return ContextPtr(new_graph_context(budget, nullptr), ggml_free); }

// Only encode calls this. project and decode use s.sched as it stands, so the encoder pass has to
// come first in a run.
transcribe_status ensure_sched(GraniteNarSession& s, const GraniteNarModel& m) {
  return ensure_session_sched(s, {.devices = m.devices,
                                  .weights = m.weights_ctx,
                                  .nodes = sched_graph_size(m.hparams),
                                  .failure = "granite_nar run: sched_new failed"});
}

// The empty transcript with one segment over the audio.
void finish(transcribe_session& s, const std::string& text, int64_t duration_ms) {
  // The old result goes first because the segment below is appended, not assigned.
  s.clear_result();
  s.text = text;
  s.raw_text = text;
  s.timestamp_kind = 0;
  s.valid = 1;
  ResultSegment seg;
  seg.text = text;
  seg.t0_ms = 0;
  seg.t1_ms = duration_ms;
  s.segments.push_back(std::move(seg));
}

// Encoder pass: the concatenated captures into the session, the first
// tokens into `first`.
transcribe_status encode(GraniteNarSession& s, const GraniteNarModel& m, std::vector<int32_t>& first) {
  const GraniteNarHparams& hp = m.hparams;
  if (new_compute_ctx(s, encoder_budget(hp, size_t{32} << 20)) != TRANSCRIBE_OK)
    return graph::out_of_memory("granite_nar run: compute context allocation failed — out of memory.");
  GraniteNarEncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights.enc, hp, s.T);
  // The builder gives back a null graph when, for instance, a configured layer index has no
  // capture. That is a fault of the model's data, hence the load error.
  if (eg.graph == nullptr || eg.cat_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const bool dumping = dump_active();
  // Marking has to precede allocation: the allocator may otherwise hand a tap's memory to a later
  // node, and the dump would read that node's values.
  if (dumping) {
    for (ggml_tensor* t : eg.taps()) dump_mark_output(t);
  }
  if (auto st = ensure_sched(s, m)) return st;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, eg.graph, kFamily, 1, s.T))
    return graph::out_of_memory("granite_nar run: encoder graph allocation failed — out of memory.");
  // Inputs can be written only from here on, since allocation is what gives their tensors memory.
  ggml_backend_tensor_set(eg.mel_in, s.features.data(), 0, ggml_nbytes(eg.mel_in));
  const std::vector<int32_t> rows = granite::position_rows(hp.enc_context_size, hp.enc_max_pos_emb);
  ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, ggml_nbytes(eg.pos_rows));
  const int32_t c = hp.enc_context_size;
  // The mask holds c by c values for each block, and full blocks keep their zeros. With c = 4 and
  // 3 blocks it has 48 floats, and the last block's part starts at 32.
  std::vector<float> mask(static_cast<size_t>(c) * c * eg.n_blocks, 0.0f);
  // A last block that is exactly full has no padded frames to hide, so its zeros stay too.
  if (eg.last_block > 0 && eg.last_block < c) {
    const std::vector<float> last = granite::last_block_mask(c, eg.last_block);
    std::copy(last.begin(), last.end(), mask.begin() + static_cast<ptrdiff_t>(c) * c * (eg.n_blocks - 1));
  }
  ggml_backend_tensor_set(eg.last_block_mask, mask.data(), 0, ggml_nbytes(eg.last_block_mask));
  upload_zeros(eg.zero_pad);
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t start = graph::now_us();
  if (auto st = compute(s.sched, eg.graph, "encoder")) return st;
  // Covers the encoder's compute alone; uploads, read-back and the projector pass are not counted.
  s.encode_us = graph::now_us() - start;
  if (dumping) {
    for (ggml_tensor* t : eg.taps()) dump_tensor(ggml_get_name(t), t, "encoder");
    if (eg.ctc_logits != nullptr) dump_tensor("enc.ctc_logits", eg.ctc_logits, "encoder");
  }
  // The captures travel to the projector through host memory, because the scheduler reset in
  // project gives this graph's memory up for reuse.
  s.enc_out = read_all<float>(eg.cat_out);

  first.clear();
  // A model without the BPE head, or an input without windows, leaves `first` empty, which run
  // turns into an empty transcript.
  if (eg.window_mass != nullptr && eg.n_windows > 0) {
    const std::vector<float> masses = read_all<float>(eg.window_mass);
    std::vector<int32_t> ids;
    // The head emits its ids in chunks of windows; joining them in order makes id i belong to mass
    // i.
    for (ggml_tensor* t : eg.window_ids) {
      const std::vector<int32_t> part = read_all<int32_t>(t);
      ids.insert(ids.end(), part.begin(), part.end());
    }
    if (!collapse_windows(ids, masses, hp.bpe_blank_id, first)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar run: BPE head emitted %zu window ids but %zu window masses",
                     ids.size(), masses.size());
      return TRANSCRIBE_ERR_BACKEND;
    }
  }
  return TRANSCRIBE_OK;
}

// Projector pass: the audio embeddings into the session.
transcribe_status project(GraniteNarSession& s, const GraniteNarModel& m) {
  const GraniteNarHparams& hp = m.hparams;
  // This pass has a context of its own, so the tensors live only until the function returns and
  // the session's encoder context is left alone.
  ContextPtr pctx = new_context(projector_budget(hp, size_t{16} << 20));
  if (!pctx)
    return graph::out_of_memory("granite_nar run: projector compute context allocation failed — out of memory.");
  GraniteNarProjectorGraph pg = build_projector_graph(pctx.get(), m.weights.proj, hp, s.T);
  if (pg.graph == nullptr || pg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const bool dumping = dump_active();
  if (dumping) dump_mark_output(pg.qformer_out);
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, pg.graph, kFamily, 2, s.T))
    return graph::out_of_memory("granite_nar run: projector graph allocation failed — out of memory.");
  ggml_backend_tensor_set(pg.enc_in, s.enc_out.data(), 0, ggml_nbytes(pg.enc_in));
  upload_zeros(pg.t_pad_zero);
  if (auto st = compute(s.sched, pg.graph, "projector")) return st;
  if (dumping) {
    dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
    dump_tensor("proj.out", pg.out, "projector");
  }
  // The graph pads its input to whole blocks and counts the padded groups as well. With blocks of
  // 15 and a downsample rate of 5, 40 frames become 45 and give 9 columns, but 40 / 5 = 8 are
  // kept. A trailing group that is only partly filled is dropped by the same division.
  s.n_audio = std::min(pg.n_audio, s.T / hp.prj_downsample_rate);
  const size_t n = static_cast<size_t>(s.n_audio) * static_cast<size_t>(hp.prj_llm_dim);
  s.audio_embd.assign(n, 0.0f);
  // Columns lie one after another in memory, so the first n floats are exactly the kept
  // embeddings.
  if (n > 0) ggml_backend_tensor_get(pg.out, s.audio_embd.data(), 0, n * sizeof(float));
  // Lets the scheduler forget this graph before pctx frees the tensors it refers to.
  ggml_backend_sched_reset(s.sched);
  return TRANSCRIBE_OK;
}

// Decoder pass: the final tokens.
transcribe_status decode(GraniteNarSession& s, const GraniteNarModel& m, const std::vector<int32_t>& slots,
                         std::vector<int32_t>& final_tokens) {
  const GraniteNarHparams& hp = m.hparams;
  ContextPtr dctx = new_context(decoder_budget(hp, size_t{128} << 20));
  if (!dctx)
    return graph::out_of_memory("granite_nar run: decoder compute context allocation failed — out of memory.");
  const bool dumping = dump_active();
  const int32_t n_text = static_cast<int32_t>(slots.size());
  // The last argument asks for full logits, which are needed only for dumps. Without it the graph
  // returns chunked argmax ids, which saves reading back a whole vocabulary row for each slot.
  GraniteNarDecoderGraph dg =
      build_decoder_graph(dctx.get(), m.weights.dec, hp, s.n_audio, n_text, s.flash, dumping);
  if (dg.graph == nullptr || (dg.text_logits == nullptr && dg.argmax.empty())) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (dumping) dump_mark_output(dg.flat_embeds);
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, dg.graph, kFamily, 3, dg.N))
    return graph::out_of_memory("granite_nar run: decoder graph allocation failed — out of memory.");
  ggml_backend_tensor_set(dg.audio_in, s.audio_embd.data(), 0, ggml_nbytes(dg.audio_in));
  ggml_backend_tensor_set(dg.text_ids, slots.data(), 0, ggml_nbytes(dg.text_ids));
  // Positions run on from the audio columns into the text slots: with 8 audio columns the first
  // slot is at position 8.
  std::vector<int32_t> positions(static_cast<size_t>(dg.N));
  for (int32_t i = 0; i < dg.N; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(dg.positions, positions.data(), 0, ggml_nbytes(dg.positions));
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t start = graph::now_us();
  if (auto st = compute(s.sched, dg.graph, "decoder")) return st;
  s.decode_us = graph::now_us() - start;
  if (dumping) {
    dump_tensor("dec.flat_embeds", dg.flat_embeds, "decoder");
    dump_tensor("dec.text_logits", dg.text_logits, "decoder");
  }
  // Both branches end in collapse_ids, so dumping changes how the ids are obtained but not the
  // collapse rule. Here ne[0] is the vocabulary width and ne[1] the number of slots.
  if (dg.text_logits != nullptr) {
    const std::vector<float> logits = read_all<float>(dg.text_logits);
    collapse_logits(logits.data(), dg.text_logits->ne[0], dg.text_logits->ne[1], hp.eos_id, final_tokens);
  } else {
    std::vector<int32_t> ids;
    for (ggml_tensor* t : dg.argmax) {
      const std::vector<int32_t> part = read_all<int32_t>(t);
      ids.insert(ids.end(), part.begin(), part.end());
    }
    collapse_ids(ids, hp.eos_id, final_tokens);
  }
  ggml_backend_sched_reset(s.sched);
  return TRANSCRIBE_OK;
}

}  // namespace

// Merges runs of equal ids and drops blanks. With blank 0 and full masses, ids 5 5 0 5 give 4 4:
// the second 5 repeats the first, while the blank lets the last one through. Returns false with
// `out` empty when the two lists differ in length.
bool collapse_windows(const std::vector<int32_t>& ids, const std::vector<float>& masses, int32_t blank_id,
                      std::vector<int32_t>& out) {
  out.clear();
  if (ids.size() != masses.size()) return false;
  // Token ids are not negative, so the first window can't be taken for a repeat.
  int32_t prev = -1;
  for (size_t w = 0; w < ids.size(); ++w) {
    // The pooled frame is a mean weighted by non-blank mass. With practically no mass that mean
    // says nothing, so the window counts as blank whatever id the head gave.
    const int32_t c = masses[w] <= 1e-9f ? blank_id : ids[w];
    // With the blank at 0 the head's classes are the token ids shifted by one.
    if (c != blank_id && c != prev) out.push_back(blank_id == 0 ? c - 1 : c);
    // Blanks are remembered as well; that is what separates two genuine occurrences of the same
    // token.
    prev = c;
  }
  return true;
}

// Puts token i at slot 2i + 1 and eos_id everywhere else, leaving a free slot before, between and
// after the tokens. Two tokens 40 and 200 need 5 slots but get the minimum of 8: eos 40 eos 200
// eos eos eos eos. Four tokens get 9.
void text_slots(const std::vector<int32_t>& tokens, int32_t eos_id, std::vector<int32_t>& out) {
  const size_t k = tokens.size();
  out.assign(std::max<size_t>(8, 2 * k + 1), eos_id);
  for (size_t i = 0; i < k; ++i) out[2 * i + 1] = tokens[i];
}

// Merges before dropping: 7 7 drop 7 9 becomes 7 7 9, since the dropped id still ends a run. `out`
// is cleared first and so must not be the same vector as `ids`.
void collapse_ids(const std::vector<int32_t>& ids, int32_t drop, std::vector<int32_t>& out) {
  out.clear();
  int32_t prev = -1;
  for (int32_t id : ids) {
    if (id != drop && id != prev) out.push_back(id);
    prev = id;
  }
}

// Takes the best id of each row and hands the list to collapse_ids. A zero row width or no rows
// gives an empty result, and argmax_f32 never sees an empty span.
void collapse_logits(const float* logits, int64_t row_width, int64_t n_rows, int32_t drop, std::vector<int32_t>& out) {
  std::vector<int32_t> ids;
  ids.reserve(static_cast<size_t>(std::max<int64_t>(n_rows, 0)));
  for (int64_t r = 0; r < n_rows && row_width > 0; ++r) {
    const float* row = logits + r * row_width;
    ids.push_back(argmax_f32(std::span<const float>(row, static_cast<size_t>(row_width))));
  }
  collapse_ids(ids, drop, out);
}

transcribe_status stack_features(const MelFrontend& frontend, const float* pcm, int64_t n_samples, int n_threads,
                                 std::vector<float>& out, int32_t* T) {
  return granite::stack_features(frontend, pcm, n_samples, n_threads, out, T, kFamily);
}

GraniteNarSession::~GraniteNarSession() = default;

// Writes *out only on success, and the caller then owns the session. The model is kept as a plain
// pointer and has to outlive it.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr || model == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (dynamic_cast<GraniteNarModel*>(model) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<GraniteNarSession>();
  session->model = model;
  read_session_params(params, *session);
  // The defaults are set before flash_attn_env, so that an environment setting can override them.
  session->flash_first = false;
  session->flash = true;
  flash_attn_env(session->flash_first, session->flash);
  *out = session.release();
  return TRANSCRIBE_OK;
}

// Runs features, encoder, projector and decoder in turn, each stage leaving its output in the
// session for the next. A valid input without speech tokens ends in finish with an empty text and
// TRANSCRIBE_OK, not in an error.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  auto* s = dynamic_cast<GraniteNarSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const GraniteNarModel*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!m->mel_frontend) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  dump_init();
  const GraniteNarHparams& hp = m->hparams;
  // Widening comes before the multiplication, because in 32 bits anything above 2,147,483 samples
  // would overflow. At 16 kHz, 48000 samples give 3000 ms.
  const int64_t duration_ms = int64_t{n_samples} * 1000 / hp.sample_rate;

  const int64_t mel_start = graph::now_us();
  if (auto st = stack_features(*m->mel_frontend, pcm, n_samples, s->n_threads, s->features, &s->T)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", transcribe_status_str(st));
    return st;
  }
  s->mel_us = graph::now_us() - mel_start;
  if (dump_active()) {
    const int64_t shape[2] = {s->T, hp.enc_input_dim};
    dump_host_f32("enc.mel.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2, "encoder");
  }

  // An abort request is polled before each of the three graph passes.
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  std::vector<int32_t> first;
  if (auto st = encode(*s, *m, first)) return st;
  // Cleared here so that the early exits below don't leave the count of a previous run behind.
  s->n_audio = 0;
  // Without proposed tokens the transcript is empty, and the two remaining passes are spared.
  if (first.empty()) {
    finish(*s, std::string(), duration_ms);
    return TRANSCRIBE_OK;
  }
  // Fewer stacked frames than one query's group: no audio embedding at all.
  if (s->T < hp.prj_downsample_rate) {
    // Going on would leave T / downsample = 0 audio columns, a count build_decoder_graph refuses.
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "granite_nar run: %d stacked frames are too few for the projector (downsample %d); empty transcript",
                   s->T, hp.prj_downsample_rate);
    finish(*s, std::string(), duration_ms);
    return TRANSCRIBE_OK;
  }

  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (auto st = project(*s, *m)) return st;

  std::vector<int32_t> slots;
  text_slots(first, hp.eos_id, slots);
  // A session limit can only lower the model's own; zero or less means no session limit.
  const int32_t limit = s->n_ctx > 0 ? std::min(s->n_ctx, hp.dec_max_position_embeddings)
                                     : hp.dec_max_position_embeddings;
  // Audio columns and slots share one context: 8 columns and 9 slots need 17 positions, so a limit
  // of 16 refuses them.
  if (int64_t{s->n_audio} + static_cast<int64_t>(slots.size()) > limit) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten "
                   "audio or see transcribe_capabilities.max_audio_ms.",
                   s->n_audio, static_cast<int>(slots.size()), limit);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  // The decoder scales all its inputs; the audio embeddings enter unscaled.
  if (hp.embedding_multiplier > 0.0f)
    for (float& v : s->audio_embd) v /= hp.embedding_multiplier;

  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  std::vector<int32_t> final_tokens;
  if (auto st = decode(*s, *m, slots, final_tokens)) return st;
  const std::string text =
      m->tokenizer_.decode(final_tokens.data(), static_cast<int>(final_tokens.size()));
  finish(*s, text, duration_ms);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_nar

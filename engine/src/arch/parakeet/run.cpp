// Single-utterance recognition: features, the encoder pass, the head and
// the result with its tokens, words, segment and texts.
#include "arch/parakeet/parakeet.hpp"

#include "batch.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "status_texts.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace transcribe::parakeet {

namespace {

// Turns the PCM of one utterance into tokens, words, a single segment and texts, all kept in the
// session. run_single computes the mel features, builds the encoder graph in the session's compute
// context, allocates it on the shared scheduler, uploads the inputs, computes, and copies the
// encoder output to enc_host. decode runs the greedy decoder of the model's head over those host
// frames and fills s.emitted, from which build_result derives the result before finish_result
// trims it to the wanted timestamp kind. The session's buffers are reused, so a later run
// overwrites what an earlier one left. Intermediate tensors are written out along the way when
// dumping is on.
void dump_graph_tensor(const char* name, const ggml_tensor* t, const char* tag) {
  if (t != nullptr) dump_tensor(name, t, tag);
}

}  // namespace

// Needs a graph that has been computed and not yet reset, since it reads tensor contents. Taps the
// graph does not have are null and are skipped by dump_graph_tensor.
void dump_encoder_taps(const EncoderGraph& g) {
  if (!dump_active()) return;
  dump_graph_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
  static const char* const kNames[5] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv",
                                        "enc.block.0.ff2", "enc.block.0.out"};
  static const char* const kTags[5] = {"encoder.block0.ff1", "encoder.block0.attn", "encoder.block0.conv",
                                       "encoder.block0.ff2", "encoder.block0.out"};
  // kNames, kTags and block0_taps are parallel: entry i of each must mean the same tap, so a new
  // tap has to be added to all three at the same position.
  for (int i = 0; i < 5; ++i) dump_graph_tensor(kNames[i], g.block0_taps[static_cast<size_t>(i)], kTags[i]);
  char name[64];
  // The block number is part of the dump name, so a tap without a valid index is left out; index
  // 11 gives "enc.block.11.out".
  if (g.mid_out != nullptr && g.mid_index >= 0) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
    dump_graph_tensor(name, g.mid_out, "encoder.block.mid.out");
  }
  if (g.last_out != nullptr && g.last_index >= 0) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
    dump_graph_tensor(name, g.last_out, "encoder.block.last.out");
  }
  for (const auto& [n, t] : g.named_taps) dump_graph_tensor(n.c_str(), t, "encoder.block.subblock");
}

namespace {

transcribe_status run_fail(transcribe_status st, const char* format, auto... args) {
  return log_error_status(st, format, args...);
}

}  // namespace

// Values other than 1 and 2 do not fail; they leave the choice to kKvCastAuto.
int32_t attn_kv_type_of(int32_t kv_type) { return kv_type == 2 ? 1 : kv_type == 1 ? 0 : kKvCastAuto; }

// The scheduler is created once and kept, so the backend list and the graph size are fixed by the
// first call. The size comes from session_sched_size and not from the graph at hand, because the
// same scheduler must later take the model's larger graphs too.
bool ensure_scheduler(ParakeetSession& s, const ParakeetModel& m) {
  if (s.sched != nullptr) return true;
  std::vector<ggml_backend_t> backends = scheduler_backends(m.devices, quantized_weights(m.tensor_ctx), s.n_threads);
  if (backends.empty()) return false;
  s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                   static_cast<size_t>(session_sched_size(m)), false, true);
  return s.sched != nullptr;
}

// The order of the steps matters: the graph is built before it is allocated, inputs are uploaded
// only once allocation has given them memory, and the output is read before the scheduler is reset
// again. A null `sup` means a plain run; with `inject` set the speaker values enter the graph as
// masks, otherwise they alter the mel features.
transcribe_status run_single(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n_samples,
                             const transcribe_run_params& params, const SpeakerSupervision* sup) {
  const ParakeetHParams& hp = m.hparams;
  const int32_t L = hp.att_context_left, R = hp.att_context_right;
  // A factor below 1 is replaced by 8, which also keeps the division j / sub below defined.
  const int32_t sub = hp.subsampling_factor < 1 ? 8 : hp.subsampling_factor;
  // 1-3.
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  if (!m.frontend) return run_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "parakeet run: model has no MelFrontend (load skipped?)");
  // 4.
  const auto t_mel = graph::now_us();
  int n_mels = 0, n_frames = 0;
  // A non-zero status is an error. On success s.features holds n_mels rows of n_frames values, the
  // layout the indexing and the upload below rely on.
  if (auto st = m.frontend->compute(pcm, static_cast<uint64_t>(n_samples), s.features, &n_mels, &n_frames, s.n_threads))
    return run_fail(st, "parakeet run: MelFrontend::compute failed (%s)", transcribe_status_str(st));
  s.mel_us = graph::now_us() - t_mel;
  const bool inject = sup != nullptr && sup->inject != 0;
  // 5.
  if (sup != nullptr && !inject) {
    // Supervision without injection silences the mel frames in which the target speaker is not
    // active. Each encoder frame covers `sub` mel frames: with a factor of 8, mel frames 16 to 23
    // all look at target[2]. Frames past the end of `target` count as inactive.
    for (int mb = 0; mb < n_mels; ++mb)
      for (int j = 0; j < n_frames; ++j) {
        float& x = s.features[static_cast<size_t>(mb) * static_cast<size_t>(n_frames) + static_cast<size_t>(j)];
        const size_t k = static_cast<size_t>(j / sub);
        const bool active = k < sup->target.size() && sup->target[k] > sup->threshold;
        // The zero test comes first, so a value that was already exactly zero becomes zero_fill
        // even in an inactive frame; only non-zero values of inactive frames are set to 0.
        if (x == 0.0f) x = sup->zero_fill;
        else if (!active) x = 0.0f;
      }
  }
  // 6. The chunk graph of a stream lives in the context replaced here.
  s.last_enc_out = nullptr;
  // This has to happen before new_compute_ctx: both the cached graph and last_enc_out point into
  // the context being replaced and would dangle afterwards.
  s.stream.graph_cache.invalidate();
  if (new_compute_ctx(s, encoder_budget(hp, 4)) != TRANSCRIBE_OK)
    return run_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet run: ggml_init for compute_ctx failed");
  // 8.
  std::vector<int32_t> kept;
  if (inject && !sup->kept_frames.empty()) {
    const int32_t tk = pre_encode_lengths(hp, n_frames, n_frames)[3];
    // Works on a copy, as the limit wanted here is the frame count without length masking while
    // `hp` must keep its setting for the graph built below.
    ParakeetHParams plain = hp;
    plain.use_length_masking = false;
    const int32_t t_k = pre_encode_lengths(plain, n_frames, n_frames)[3];
    (void)tk;
    // Indices outside [0, t_k) are dropped because the list is later uploaded as frame indices.
    // Order and duplicates are preserved. With t_k = 50, the list 3, 49, 50 becomes 3, 49.
    for (int32_t k : sup->kept_frames)
      if (k >= 0 && k < t_k) kept.push_back(k);
  }
  // 9.
  EncoderGraphOptions opt;
  opt.attn_kv_type = attn_kv_type_of(s.kv_type);
  opt.backend_name = m.backend_name.c_str();
  opt.batch = 1;
  opt.pad_masks = hp.use_length_masking;
  opt.speaker_masks = inject;
  // Zero when nothing is kept, so an empty list and a run without injection look the same to the
  // graph builder. The count must equal the number of indices uploaded to mt_keep_in.
  opt.keep_frames = static_cast<int32_t>(kept.size());
  const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, n_frames, opt);
  if (!g.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  // 10.
  if (inject && (g.spk_mask_in == nullptr || g.bg_mask_in == nullptr))
    return run_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "parakeet run: speaker supervision requested but model has no spk kernel");
  // 11.
  if (!ensure_scheduler(s, m)) return run_fail(TRANSCRIBE_ERR_BACKEND, "parakeet run: ggml_backend_sched_new failed");
  // The scheduler outlives the run, so the assignments and allocation of the previous graph must
  // be cleared before a new graph is allocated.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, "parakeet", 1, g.output->ne[1]))
    return run_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet run: ggml_backend_sched_alloc_graph failed");
  // 12.
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
  if (dump_active()) {
    const int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", s.features.data(), int64_t{n_mels} * n_frames, shape, 2, "encoder.mel");
  }
  // 13.
  const int32_t t_out = static_cast<int32_t>(g.output->ne[1]);
  int32_t valid = t_out;
  if (hp.use_length_masking) {
    // One length per stage of the pre-encoder, derived from the sample count; entry 3 is the
    // number of encoder frames backed by audio.
    const std::array<int32_t, 4> lengths = pre_encode_lengths(hp, n_samples, n_frames);
    // The cap at t_out keeps the later reads of `valid` rows inside the encoder output.
    valid = std::min(t_out, lengths[3]);
    const std::vector<int> v{valid};
    if (g.attn_pad_mask_in != nullptr) set_pad_mask(g.attn_pad_mask_in, v, t_out, 1);
    if (g.conv_pad_mask_in != nullptr) set_pad_mask_t(g.conv_pad_mask_in, v, t_out, 1);
    // The mask helpers take a batch, so the single utterance is passed as a batch of one.
    const std::vector<std::array<int32_t, 4>> recs{lengths};
    upload_stage_valid_mask(g.pre_encode_masks.valid_s1, recs, 1);
    upload_stage_valid_mask(g.pre_encode_masks.valid_s2, recs, 2);
    upload_stage_valid_mask(g.pre_encode_masks.valid_s3, recs, 3);
    upload_extent_mask(g.pre_encode_masks.extent_s2, {n_frames}, 2);
    upload_extent_mask(g.pre_encode_masks.extent_s3, {n_frames}, 3);
  }
  // 14.
  if (inject) {
    const int64_t before = g.pre_encode_out->ne[1];
    (void)before;
    // Both masks and mt_keep_in are filled from the same filtered list, so mask values and kept
    // encoder frames stay aligned.
    upload_speaker_mask(g.spk_mask_in, kept, sup->target, 1.0f);
    upload_speaker_mask(g.bg_mask_in, kept, sup->others, 0.0f);
    if (g.mt_keep_in != nullptr) ggml_backend_tensor_set(g.mt_keep_in, kept.data(), 0, kept.size() * sizeof(int32_t));
  }
  // 15.
  if (g.prompt_one_hot_in != nullptr) {
    const int32_t P = static_cast<int32_t>(g.prompt_one_hot_in->ne[0]);
    const int32_t Q = static_cast<int32_t>(g.prompt_one_hot_in->ne[1]);
    const int32_t id = prompt_id_for_language(hp, params.language);
    // A negative id means the caller's language is unknown to the model. An id at or beyond P,
    // checked next, is instead reported as a model error, since the index comes from the model's
    // own tables.
    if (id < 0) {
      const bool has = params.language != nullptr;
      return run_fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "parakeet run: language %s%s%s not in prompt dictionary",
                      has ? "\"" : "", has ? params.language : "<null>", has ? "\"" : "");
    }
    if (id >= P) return run_fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet run: prompt_id %d out of range [0, %d)", id, P);
    std::vector<float> one_hot;
    fill_prompt_one_hot(one_hot, P, Q, 1, {id});
    ggml_backend_tensor_set(g.prompt_one_hot_in, one_hot.data(), 0, one_hot.size() * sizeof(float));
  }
  // 16, 17.
  fill_pos_emb(g, hp, s.pos_emb, s.inv_freq);
  if (dump_active() && g.pos_emb_in != nullptr) {
    const int64_t shape[2] = {g.pos_emb_in->ne[1], hp.d_model};
    dump_host_f32("enc.pos_emb", s.pos_emb.data(), static_cast<int64_t>(s.pos_emb.size()), shape, 2, "encoder.pos_emb");
  }
  if (g.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    // The mask spans all t_out frames but is told how many are valid, so padding can be told from
    // audio.
    fill_chunked_mask(g, hp, t_out, {valid}, mask);
    if (dump_active()) {
      const int64_t n = static_cast<int64_t>(mask.size());
      dump_host_f32("enc.attn.chunked_mask", mask.data(), n, &n, 1, "encoder.attn.chunked_mask");
    }
  }
  (void)L;
  (void)R;
  // 18.
  sched_set_n_threads(s.sched, s.n_threads);
  const auto t_enc = graph::now_us();
  const ggml_status cst = ggml_backend_sched_graph_compute(s.sched, g.graph);
  // Timings are stored before the status is checked, and decode_us is cleared, so a failed pass
  // does not show the decode time of an earlier run.
  s.encode_us = graph::now_us() - t_enc;
  s.decode_us = 0;
  if (cst != GGML_STATUS_SUCCESS)
    return run_fail(TRANSCRIBE_ERR_BACKEND, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cst));
  // 19, 20.
  dump_encoder_taps(g);
  s.last_enc_out = g.output;
  const int32_t d_out = static_cast<int32_t>(g.output->ne[0]);
  if (d_out < 1 || t_out < 1)
    return run_fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet run: encoder output has degenerate shape [%d, %d]", d_out, t_out);
  // The decoders read host memory, frame after frame: with d_out = 512, frame 3 starts at float
  // 1536.
  s.enc_host.resize(static_cast<size_t>(d_out) * static_cast<size_t>(t_out));
  ggml_backend_tensor_get(g.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (dump_active()) {
    if (hp.use_length_masking) {
      // Under length masking only the valid rows are dumped, the same rows that are handed to the
      // decoder.
      const int64_t shape[2] = {valid, d_out};
      dump_host_f32("enc.final", s.enc_host.data(), int64_t{valid} * d_out, shape, 2, "encoder.final");
    } else {
      dump_graph_tensor("enc.final", g.blocks_out, "encoder.final");
    }
    dump_graph_tensor("enc.prompted", g.prompted, "encoder.prompted");
    if (g.prompted != nullptr && !hp.use_length_masking) dump_graph_tensor("dec.enc_out", g.blocks_out, "decoder.enc_out");
  }
  // 21.
  const char* name = hp.num_prompts > 0 ? "dec.enc_out_prompted" : nullptr;
  // Passing `valid` as the frame count is what keeps padding out of the transcript: the padded
  // rows lie at the end and are not decoded. Item -1 marks a run outside a batch.
  return decode(s, m, params, s.enc_host.data(), hp.use_length_masking ? valid : t_out, d_out, -1, name);
}

transcribe_status decode(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& params,
                         const float* frames, int32_t t, int32_t d, int32_t item, const char* dump_name) {
  // The name serves the dump only. Item 2 of a batch with no name given is written as
  // "dec.enc_out.b2", so the items do not overwrite each other.
  std::string name = dump_name != nullptr && dump_name[0] != '\0' ? dump_name : "dec.enc_out";
  if (item >= 0) name += ".b" + std::to_string(item);
  if (dump_active()) {
    const int64_t shape[2] = {t, d};
    dump_host_f32(name.c_str(), frames, int64_t{t} * d, shape, 2,
                  dump_name != nullptr && dump_name[0] != '\0' ? "decoder.enc_out_prompted" : "decoder.enc_out");
  }
  s.emitted.clear();
  const auto t0 = graph::now_us();
  transcribe_status st = TRANSCRIBE_OK;
  switch (m.decoder.head_kind) {
    case kHeadTdt: st = decode_tdt(m.decoder, frames, t, d, s.n_threads, s.emitted); break;
    case kHeadRnnt: st = decode_rnnt(m.decoder, frames, t, d, s.n_threads, s.emitted); break;
    case kHeadCtc: st = decode_ctc(m.decoder, frames, t, d, s.n_threads, s.emitted); break;
    default: break;
  }
  if (st != TRANSCRIBE_OK) return st;
  // Covers the head alone; building the result is not counted, and a failed decode leaves
  // decode_us as it was.
  s.decode_us = graph::now_us() - t0;
  return build_result(s, m, params);
}

// Besides the tokenizer's special tokens this catches language tags by their shape: '<', two or
// three lower-case ASCII letters, '-', two to four letters, '>'. "<en-US>" has the minimum length
// of 7 and "<zh-Hans>" passes too, while "<en-419>" fails on its digits.
bool is_control_token(const Tokenizer& tok, int32_t id) {
  if (tok.is_special(id)) return true;
  const std::string& p = tok.piece(id);
  const size_t n = p.size();
  if (n < 7 || p[0] != '<' || p[n - 1] != '>') return false;
  size_t i = 1, lower = 0;
  while (i < n && p[i] >= 'a' && p[i] <= 'z') ++i, ++lower;
  if (lower < 2 || lower > 3 || i >= n || p[i] != '-') return false;
  ++i;
  size_t letters = 0;
  while (i < n - 1 && std::isalpha(static_cast<unsigned char>(p[i])) != 0) ++i, ++letters;
  // Reaching n - 1 proves that nothing but letters stood between the hyphen and the closing
  // bracket.
  return i == n - 1 && letters >= 2 && letters <= 4;
}

// Drops leading spaces, reduces runs to one and removes the trailing one, so "  a  b " becomes "a
// b". Only the space character counts; tabs and line breaks pass through.
void normalize_spaces(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  text = std::move(out);
}

// Returns -1 when no prompt fits. A given language must match a locale exactly, case included, and
// has no fallback; null or empty takes the automatic prompt if the model has one, else the first
// index in the table.
int32_t prompt_id_for_language(const ParakeetHParams& hp, const char* language) {
  if (hp.num_prompts <= 0) return -1;
  if (language != nullptr && language[0] != '\0') {
    // The two tables are parallel; stopping at the shorter one keeps the index valid in both.
    for (size_t i = 0; i < hp.prompt_locales.size() && i < hp.prompt_indices.size(); ++i)
      if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
    return -1;
  }
  if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
  return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
}

void finish_result(transcribe_session& s, const transcribe_model& m, int32_t timestamps) {
  // timestamp_kind stores the resolved kind, so a reader of the result does not meet Auto there
  // unless the model itself states it.
  const int32_t k = timestamps == TRANSCRIBE_TIMESTAMPS_AUTO ? m.caps.max_timestamp_kind : timestamps;
  trim_result(s, k);
  s.timestamp_kind = k;
  s.valid = 1;
}

// Whenever a list is cleared, the ranges that pointed into it are zeroed as well, so no segment or
// word refers to entries that are gone. Texts are untouched, and a kind not handled here keeps
// everything.
void trim_result(transcribe_session& s, int32_t k) {
  if (k == TRANSCRIBE_TIMESTAMPS_NONE) {
    s.tokens.clear();
    s.words.clear();
    for (ResultSegment& seg : s.segments) {
      seg.t0_ms = seg.t1_ms = 0;
      seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
    }
  } else if (k == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
    s.tokens.clear();
    s.words.clear();
    for (ResultSegment& seg : s.segments) seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
  } else if (k == TRANSCRIBE_TIMESTAMPS_WORD) {
    s.tokens.clear();
    for (ResultWord& w : s.words) w.first_token = w.n_tokens = 0;
    for (ResultSegment& seg : s.segments) seg.first_token = seg.n_tokens = 0;
  }
}

transcribe_status build_result(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& params) {
  const ParakeetHParams& hp = m.hparams;
  const Tokenizer& tok = m.tokenizer_;
  // Milliseconds per encoder frame. A factor of 8 with a hop of 160 samples at 16000 Hz gives 80
  // ms, so a token at frame 5 with duration 2 spans 400 to 560 ms. Times are rounded from the
  // absolute frame index, so rounding errors do not add up.
  const double ms = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
  const bool drop = params.keep_special_tags == 0;
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  std::vector<int32_t> ids;
  for (const EmittedToken& e : s.emitted) {
    if (drop && is_control_token(tok, e.id)) continue;
    ResultToken t;
    t.id = e.id;
    t.p = e.p;
    t.text = tok.decode(&e.id, 1);
    t.t0_ms = std::llround(e.frame * ms);
    t.t1_ms = std::llround((static_cast<double>(e.frame) + e.duration) * ms);
    t.seg_index = 0;
    s.tokens.push_back(std::move(t));
    // `ids` and s.tokens grow together, skipping the same control tokens; the word ranges below
    // index both.
    ids.push_back(e.id);
  }
  // With no tokens left the function ends before finish_result, so the texts, timestamp_kind and
  // valid keep the values they had on entry.
  if (s.tokens.empty()) return TRANSCRIBE_OK;
  // Words open at token 0 and at every piece with the word mark.
  for (size_t i = 0; i < s.tokens.size(); ++i) {
    const std::string& piece = tok.piece(s.tokens[i].id);
    // These are the UTF-8 bytes of U+2581, which SentencePiece puts at the start of a word. The
    // casts are needed because a signed char would compare as negative.
    const bool mark = piece.size() >= 3 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
                      static_cast<unsigned char>(piece[1]) == 0x96 && static_cast<unsigned char>(piece[2]) == 0x81;
    // Token 0 opens a word even without the mark, which guarantees that s.words is not empty when
    // the last word is closed after the loop.
    if (i == 0 || mark) {
      if (!s.words.empty()) {
        ResultWord& open = s.words.back();
        open.t1_ms = s.tokens[i - 1].t1_ms;
        // A word is closed when the next one opens. With marks at tokens 0 and 3 of five, the
        // first word gets 3 tokens here and the last gets its 2 after the loop.
        open.n_tokens = static_cast<int32_t>(i) - open.first_token;
      }
      ResultWord w;
      w.t0_ms = s.tokens[i].t0_ms;
      w.first_token = static_cast<int32_t>(i);
      s.words.push_back(w);
    }
    s.tokens[i].word_index = static_cast<int32_t>(s.words.size()) - 1;
  }
  s.words.back().t1_ms = s.tokens.back().t1_ms;
  s.words.back().n_tokens = static_cast<int32_t>(s.tokens.size()) - s.words.back().first_token;
  for (ResultWord& w : s.words) {
    // The word is decoded as a whole from its id range; the space its word mark may decode to is
    // then removed.
    w.text = tok.decode(ids.data() + w.first_token, w.n_tokens);
    if (!w.text.empty() && w.text[0] == ' ') w.text.erase(0, 1);
  }
  std::string text = tok.decode(ids.data(), static_cast<int>(ids.size()));
  // Leaving out control tokens can bring two spaces together, which this step removes.
  normalize_spaces(text);
  ResultSegment seg;
  seg.text = text;
  seg.t0_ms = s.tokens.front().t0_ms;
  seg.t1_ms = s.tokens.back().t1_ms;
  seg.first_word = 0;
  seg.n_words = static_cast<int32_t>(s.words.size());
  seg.first_token = 0;
  seg.n_tokens = static_cast<int32_t>(s.tokens.size());
  s.segments.push_back(seg);
  std::vector<int32_t> all;
  // raw_text is decoded from everything the head emitted, control tokens included, and its spaces
  // are not normalised.
  for (const EmittedToken& e : s.emitted) all.push_back(e.id);
  s.raw_text = tok.decode(all.data(), static_cast<int>(all.size()));
  s.text = text;
  // Must come last: trimming may clear the tokens and words that the steps above still read.
  finish_result(s, m, params.timestamps);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet

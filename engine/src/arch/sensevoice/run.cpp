// The SenseVoice runs: host filter banks, one encoder graph, the greedy
// CTC decode and its rendering; the batch hook computes all utterances'
// features at once and runs them through one padded graph.
#include "arch/sensevoice/sensevoice.hpp"

#include "argmax.hpp"
#include "batch.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::sensevoice {
namespace {

constexpr const char* kOutOfMemoryContext =
    "sensevoice run: compute context allocation failed — out of memory. Split long audio into shorter segments (see "
    "transcribe_capabilities.max_audio_ms).";
constexpr const char* kOutOfMemoryGraph =
    "sensevoice run: encoder graph allocation failed — out of memory. Split long audio into shorter segments (see "
    "transcribe_capabilities.max_audio_ms).";

// Accepts null so that callers can pass the result of a failed cast straight in. The runs
// dereference the front end and build a scheduler from the backends, so both must be present.
bool model_ready(const SenseVoiceModel* m) {
  return m != nullptr && !m->devices.backends.empty() && m->frontend != nullptr;
}

// A fresh metadata-only context for one encoder graph; 7 when it cannot be
// made.
transcribe_status fresh_context(SenseVoiceSession& s, const SenseVoiceModel& m) {
  return new_compute_ctx(s, encoder_budget(m.hparams), kOutOfMemoryContext);
}

// Creates the scheduler on the session's first graph, then resets it and
// allocates the graph.
transcribe_status allocate(SenseVoiceSession& s, const SenseVoiceModel& m, ggml_cgraph* graph, int site) {
  // The scheduler is kept for the session's later runs, so the backend list reflects the thread
  // count and weight types at the first one. Its size comes from the model's hyperparameters and
  // not from the audio length, which lets graphs of different lengths share it.
  if (s.sched == nullptr) {
    std::vector<ggml_backend_t> backends = scheduler_backends(m.devices, quantized_weights(m.weights_ctx), s.n_threads);
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                     encoder_sched_size(m.hparams), false, true);
    if (s.sched == nullptr) {
      transcribe_log(kLogError, "sensevoice run: ggml_backend_sched_new failed");
      return TRANSCRIBE_ERR_BACKEND;
    }
  }
  // Drops the previous graph's assignments and allocations, which belong to a context that has
  // since been replaced. Input tensors have memory only after the allocation below, so callers
  // must upload their data afterwards.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, graph, kFamily, site, -1)) {
    transcribe_log(kLogError, "%s", kOutOfMemoryGraph);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// The language, event/emotion and normalisation rows of a run.
void upload_prefix(const SenseVoiceEncoderGraph& g, const SenseVoiceHParams& hp, const transcribe_run_params* params) {
  const int32_t lid = language_index(hp, params != nullptr ? params->language : nullptr);
  // Fixed rows of the prefix table, the same for each run; only the language and normalisation
  // rows depend on the parameters.
  const int32_t event_emo[2] = {1, 2};
  const int32_t textnorm = params != nullptr && params->itn == 1 ? hp.woitn : hp.withitn;
  // The set calls copy the bytes before returning, so passing addresses of locals is fine. One set
  // of indices serves the whole graph, so utterances in a batch share language and normalisation.
  ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
  ggml_backend_tensor_set(g.event_emo_idx, event_emo, 0, sizeof event_emo);
  ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof textnorm);
}

// Only logs; the run goes on whatever the length. A negative utterance number selects the wording
// for a single run. At 16000 Hz, 496000 samples give 31000 ms, and audio of exactly the window
// length stays silent.
void window_warning(int64_t n_samples, int32_t sample_rate, int utterance) {
  if (sample_rate <= 0) return;
  const int64_t ms = n_samples * 1000 / sample_rate;
  if (ms <= int64_t{kWindowSeconds} * 1000) return;
  const double seconds = static_cast<double>(ms) / 1000.0;
  if (utterance < 0)
    transcribe_log(kLogWarn,
                   "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may "
                   "degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with "
                   "VAD). See transcribe_capabilities.max_audio_ms.",
                   seconds, kWindowSeconds, kWindowSeconds);
  else
    transcribe_log(kLogWarn,
                   "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained "
                   "on; accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s "
                   "segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms.",
                   utterance, seconds, kWindowSeconds, kWindowSeconds);
}

// Tensors the graph did not build are skipped.
void dump_if_built(const char* name, const ggml_tensor* t, const char* label) {
  // A null name falls back on the tensor's own, used for the middle and last blocks, whose names
  // are not fixed here.
  if (t != nullptr) dump_tensor(name != nullptr ? name : ggml_get_name(t), t, label);
}

// Called after a successful compute, since before it the intermediate tensors hold no results.
void dump_graph(const SenseVoiceEncoderGraph& g) {
  if (!dump_active()) return;
  dump_if_built("frontend.fbank.lfr.cmvn.out", g.frontend_out, "frontend.lfr.cmvn");
  dump_if_built("enc.prefix.lid_emb", g.lid_emb, "encoder.prefix.lid");
  dump_if_built("enc.prefix.event_emo_emb", g.event_emo_emb, "encoder.prefix.event_emo");
  dump_if_built("enc.prefix.textnorm_emb", g.textnorm_emb, "encoder.prefix.textnorm");
  dump_if_built("enc.input.with_prefix", g.with_prefix, "encoder.input.with_prefix");
  dump_if_built("enc.embed.out", g.embed_out, "encoder.embed.pos_added");
  dump_if_built("enc.encoders0.0.out", g.encoders0_out, "encoder.encoders0.0");
  dump_if_built("enc.encoders.0.out", g.encoders_first, "encoder.encoders.0");
  dump_if_built(nullptr, g.encoders_mid, "encoder.encoders.mid");
  dump_if_built(nullptr, g.encoders_last, "encoder.encoders.last");
  dump_if_built("enc.after_norm.out", g.after_norm, "encoder.after_norm");
  dump_if_built("enc.tp_encoders.0.out", g.tp_first, "encoder.tp_encoders.0");
  dump_if_built(nullptr, g.tp_mid, "encoder.tp_encoders.mid");
  dump_if_built(nullptr, g.tp_last, "encoder.tp_encoders.last");
  dump_if_built("enc.tp_norm.out", g.tp_norm, "encoder.tp_norm");
  dump_if_built("ctc.logits.raw", g.logits_raw, "ctc.logits.raw");
  dump_if_built("ctc.log_probs", g.log_probs, "ctc.log_probs");
}

// Removes one space at most, so text that starts with two keeps the second.
std::string without_leading_space(std::string text) {
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

}  // namespace

// Gives a row of the prefix table, not a token id. The comparison is exact and case-sensitive, so
// "EN" ends up at the automatic row just as an unknown code does.
int32_t language_index(const SenseVoiceHParams& hp, const char* language) {
  if (language == nullptr) return hp.lang_auto;
  const std::string l = language;
  if (l == "zh") return hp.lang_zh;
  if (l == "en") return hp.lang_en;
  if (l == "yue") return hp.lang_yue;
  if (l == "ja") return hp.lang_ja;
  if (l == "ko") return hp.lang_ko;
  if (l == "nospeech") return hp.lang_nospeech;
  return hp.lang_auto;  // "", "auto" and every other language
}

// Shared by the single and batch runs. `log_probs` holds n_frames rows of `vocab` values for one
// utterance, and the frames include the prefix rows, which is why the first decoded ids can be
// tags. Fills the session's result fields; `n_samples` is used only for the segment's end time.
transcribe_status render_transcript(SenseVoiceSession& s, const SenseVoiceModel& m, const transcribe_run_params* params,
                                    const float* log_probs, int n_frames, int vocab, const char* language,
                                    int64_t n_samples) {
  const int64_t start = graph::now_us();
  s.ctc_ids.clear();
  s.ctc_ids.reserve(static_cast<size_t>(std::max(n_frames, 0)));
  // No id is negative, so the first frame can never count as a repeat.
  int32_t previous = -1;
  for (int t = 0; t < n_frames && vocab > 0; ++t) {
    const float* row = log_probs + static_cast<size_t>(t) * static_cast<size_t>(vocab);
    const int32_t best = argmax_f32(row, vocab);
    // Greedy CTC: repeats collapse and id 0 is the blank. `previous` is updated on blanks too, so
    // a blank between equal ids keeps both: best ids 0 7 7 0 7 3 become 7 7 3.
    if (best != previous && best != 0) s.ctc_ids.push_back(best);
    previous = best;
  }
  // Nothing but blanks is a success, not an error. The text, segments and valid flag are not
  // written on this path, so they stay as the caller left them; run has cleared them beforehand.
  if (s.ctc_ids.empty()) {
    s.decode_us = graph::now_us() - start;
    return TRANSCRIBE_OK;
  }
  const Tokenizer& tok = m.tokenizer_;
  const std::vector<int32_t>& ids = s.ctc_ids;

  s.language.clear();
  // The language is reported only when the caller left the choice to the model; a language given
  // explicitly is not echoed here.
  const bool detect = language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0;
  if (detect && tok.is_control(ids.front())) {
    const std::string piece = without_leading_space(tok.decode(&ids.front(), 1));
    // The minimum of five characters leaves at least one between the markers. Without it "<|>"
    // would pass both comparisons, because they overlap, and size - 4 would wrap. For "<|en|>" the
    // size is 6, so two characters from position 2 give "en".
    if (piece.size() >= 5 && piece.compare(0, 2, "<|") == 0 && piece.compare(piece.size() - 2, 2, "|>") == 0) {
      const std::string candidate = piece.substr(2, piece.size() - 4);
      // Other tags, such as one for no speech, leave the language empty.
      if (candidate == "zh" || candidate == "en" || candidate == "yue" || candidate == "ja" || candidate == "ko")
        s.language = candidate;
    }
  }

  s.tokens.clear();
  // Each id is decoded on its own and control tokens are kept, so this list can be longer than
  // what the text shows. A word index of -1 means the token is tied to no word.
  for (int32_t id : ids) {
    ResultToken token;
    token.id = id;
    token.text = tok.decode(&id, 1);
    token.word_index = -1;
    s.tokens.push_back(std::move(token));
  }
  const bool keep_tags = params != nullptr && params->keep_special_tags != 0;
  std::vector<int32_t> shown;
  for (int32_t id : ids)
    if (keep_tags || !tok.is_control(id)) shown.push_back(id);
  // The shown ids are decoded in one call and not by joining the token texts above. The raw text
  // keeps both the tags and any leading space.
  s.text = without_leading_space(tok.decode(shown.data(), static_cast<int>(shown.size())));
  s.raw_text = tok.decode(ids.data(), static_cast<int>(ids.size()));

  ResultSegment segment;
  segment.text = s.text;
  segment.t0_ms = 0;
  const int32_t rate = m.hparams.sample_rate;
  // One segment spans the whole audio, timed from the sample count and not from the frames: 24000
  // samples at 16000 Hz end at 1500 ms.
  segment.t1_ms = rate > 0 ? std::llround(static_cast<double>(n_samples) * 1000.0 / rate) : 0;
  segment.n_tokens = static_cast<int32_t>(s.tokens.size());
  s.segments.clear();
  s.segments.push_back(std::move(segment));
  s.timestamp_kind = 0;
  s.valid = 1;
  s.decode_us = graph::now_us() - start;
  return TRANSCRIBE_OK;
}

// One utterance from samples to text: features on the host, a graph built for exactly that length,
// inputs uploaded, compute, then the log probabilities copied back for decoding. Each stage
// depends on the one before, and a failure returns at once with no new result in the session.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = dynamic_cast<SenseVoiceSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const SenseVoiceModel*>(s->model) : nullptr;
  if (s == nullptr || pcm == nullptr || n_samples <= 0 || !model_ready(m)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Tested once before the work starts; nothing later in this function polls it.
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  // Cleared before the features are computed, so a later failure cannot leave the previous
  // utterance's text behind.
  s->clear_result();
  s->mel_us = s->encode_us = s->decode_us = 0;
  const SenseVoiceHParams& hp = m->hparams;
  window_warning(n_samples, hp.sample_rate, -1);

  const int64_t mel_start = graph::now_us();
  // Writes into a buffer owned by the session, which is reused across runs and resized to T rows
  // of d_input values.
  const int32_t T = kaldi_fbank_lfr(*m->frontend, pcm, n_samples, s->features);
  s->mel_us = graph::now_us() - mel_start;
  if (T < 1) {
    transcribe_log(kLogError, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n_samples);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The encoder sees the prefix rows as well as the audio rows, so positions, output size and
  // decoding all use this longer count.
  const int Tp = T + kPrefixLength;
  // The graph's shape depends on T, so it is rebuilt for each run. The context holds descriptions
  // only; memory comes from allocate.
  if (auto st = fresh_context(*s, *m)) return st;
  // A batch of one has no padding, hence no masks.
  const SenseVoiceEncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, hp, T, 1, false);
  if (g.graph == nullptr || g.log_probs == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = allocate(*s, *m, g.graph, 460)) return st;

  ggml_backend_tensor_set(g.frontend_in, s->features.data(), 0, s->features.size() * sizeof(float));
  upload_prefix(g, hp, params);
  // Covers the prefix rows too, and uses the input width because it is meant for the rows entering
  // the first block.
  sanm_position_encoding(s->positions, hp.d_input, Tp);
  ggml_tensor* pe = ggml_graph_get_tensor(g.graph, "pe.in");
  if (pe == nullptr) {
    transcribe_log(kLogError, "sensevoice run: pe.in not found in graph");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_set(pe, s->positions.data(), 0, s->positions.size() * sizeof(float));
  // Dumped before the compute, while the uploaded values are certain to be in place; the allocator
  // may reuse an input's memory once the graph has consumed it.
  dump_tensor("frontend.in", g.frontend_in, "frontend.in");
  // Set on each run because the scheduler outlives the run and the session's thread count may have
  // changed since.
  sched_set_n_threads(s->sched, s->n_threads);

  const int64_t encode_start = graph::now_us();
  const ggml_status status = ggml_backend_sched_graph_compute(s->sched, g.graph);
  s->encode_us = graph::now_us() - encode_start;
  if (status != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "sensevoice run: graph compute failed (%d)", static_cast<int>(status));
    return TRANSCRIBE_ERR_BACKEND;
  }
  dump_graph(g);
  // Copied to host memory so that decoding does not depend on where the graph ran. The layout is
  // one row of vocab_size values per encoder frame, prefix rows included.
  s->log_probs.resize(static_cast<size_t>(hp.vocab_size) * static_cast<size_t>(Tp));
  ggml_backend_tensor_get(g.log_probs, s->log_probs.data(), 0, s->log_probs.size() * sizeof(float));
  return render_transcript(*s, *m, params, s->log_probs.data(), Tp, hp.vocab_size,
                           params != nullptr ? params->language : nullptr, n_samples);
}

// Runs on several threads at once. Each call writes only the elements of its own index, and the
// front end is read-only, so no lock is needed. False means the utterance has no rows, which sends
// the whole batch down the one-by-one path.
bool features_item(BatchItems& items, int i) {
  const float* pcm = items.pcm[i];
  const int32_t n = items.n_samples[i];
  if (pcm == nullptr || n <= 0) return false;
  const int32_t T = kaldi_fbank_lfr(*items.model.frontend, pcm, n, items.features[static_cast<size_t>(i)]);
  if (T <= 0) return false;
  items.lengths[static_cast<size_t>(i)] = T;
  return true;
}

// `slice` begins at this utterance's share of the batch output. Only its own padded[i] rows are
// read, so the frames added to match the longest utterance never reach the decoder.
transcribe_status decode_item(BatchItems& items, int i, const float* slice) {
  const int frames = items.padded[static_cast<size_t>(i)];
  const int vocab = items.model.hparams.vocab_size;
  if (dump_active()) {
    const std::string name = "ctc.log_probs.b" + std::to_string(i);
    const int64_t shape[2] = {frames, vocab};
    dump_host_f32(name.c_str(), slice, int64_t{frames} * vocab, shape, 2, "ctc.log_probs");
  }
  return render_transcript(items.session, items.model, items.params, slice, frames, vocab,
                           items.params != nullptr ? items.params->language : nullptr, items.n_samples[i]);
}

// Requires a batch in which each utterance has at least one row, which run_batch establishes; the
// maximum below would not be valid on an empty list. Shorter utterances are padded to the longest,
// so one graph serves all of them.
transcribe_status run_batch_body(BatchItems& items, int64_t features_us) {
  SenseVoiceSession& s = items.session;
  const SenseVoiceModel& m = items.model;
  const SenseVoiceHParams& hp = m.hparams;
  const int B = items.count;
  const int T_max = *std::max_element(items.lengths.begin(), items.lengths.end());
  const int Tp = T_max + kPrefixLength;
  // Masks are built only when lengths differ. Lengths 50, 80, 80 need them; 80, 80, 80 do not and
  // take the same unmasked form as a single run.
  const bool masks = std::any_of(items.lengths.begin(), items.lengths.end(), [&](int t) { return t != T_max; });
  for (int i = 0; i < B; ++i) window_warning(items.n_samples[i], hp.sample_rate, i);

  const size_t D = static_cast<size_t>(hp.d_input);
  // Starts as zeros, so the tail of each shorter utterance is already padded. With T_max 80 and D
  // 560, utterance 1 starts at float 44800.
  std::vector<float> packed(static_cast<size_t>(B) * static_cast<size_t>(T_max) * D, 0.0f);
  for (int i = 0; i < B; ++i) {
    const auto& f = items.features[static_cast<size_t>(i)];
    // The source holds lengths[i] x D floats, never more than the T_max x D reserved for it.
    std::memcpy(packed.data() + static_cast<size_t>(i) * static_cast<size_t>(T_max) * D, f.data(),
                f.size() * sizeof(float));
  }
  if (auto st = fresh_context(s, m)) return st;
  const SenseVoiceEncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, T_max, B, masks);
  if (g.graph == nullptr || g.log_probs == nullptr || g.frontend_in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = allocate(s, m, g.graph, 696)) return st;

  ggml_backend_tensor_set(g.frontend_in, packed.data(), 0, packed.size() * sizeof(float));
  upload_prefix(g, hp, items.params);
  // One table of Tp rows for all utterances, since each starts at the same position.
  sanm_position_encoding(s.positions, hp.d_input, Tp);
  ggml_tensor* pe = ggml_graph_get_tensor(g.graph, "pe.in");
  if (pe == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(pe, s.positions.data(), 0, s.positions.size() * sizeof(float));
  items.padded.assign(static_cast<size_t>(B), 0);
  // Counts the real rows of each utterance, prefix included. The masks and decode_item both rely
  // on this figure, so they agree on where the padding starts.
  for (int i = 0; i < B; ++i) items.padded[static_cast<size_t>(i)] = items.lengths[static_cast<size_t>(i)] + kPrefixLength;
  // Without padding the graph is built with no masks, so there is nothing to upload.
  if (masks) {
    set_pad_mask(g.attn_pad_mask, items.padded, Tp, B);
    set_pad_mask_t(g.conv_pad_mask, items.padded, Tp, B);
  }
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t encode_start = graph::now_us();
  const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph);
  const int64_t encode_us = graph::now_us() - encode_start;
  if (status != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "sensevoice run_batch: graph compute failed (%d)", static_cast<int>(status));
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The distance between utterances follows the padded length Tp, not an utterance's own length.
  const int64_t stride = int64_t{hp.vocab_size} * Tp;
  s.log_probs.resize(static_cast<size_t>(stride) * static_cast<size_t>(B));
  ggml_backend_tensor_get(g.log_probs, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
  return s.decode_batch_outputs(B, s.log_probs.data(), stride, encode_us, features_us,
                                [&items](int i, const float* slice) { return decode_item(items, i, slice); });
}

// Computes all features first, then either runs one shared graph or, if any utterance has no rows,
// falls back on separate runs. In the fallback a bad utterance only marks its own result, and the
// call still succeeds.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t count, const transcribe_run_params* params) {
  auto* s = dynamic_cast<SenseVoiceSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const SenseVoiceModel*>(s->model) : nullptr;
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || count <= 0 || !model_ready(m))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  BatchItems items{*s, *m, params, pcm, n_samples, count, {}, {}, {}};
  // Both lists get their full size before the threads start, so no element moves while others are
  // being written.
  items.features.resize(static_cast<size_t>(count));
  items.lengths.assign(static_cast<size_t>(count), 0);
  const int64_t start = graph::now_us();
  const bool all = parallel_for(count, s->n_threads, [&items](int i) { return features_item(items, i); });
  const int64_t features_us = graph::now_us() - start;
  if (all) return run_batch_body(items, features_us);

  // Some utterance has no rows: one run each, in order.
  for (int32_t i = 0; i < count; ++i) {
    // Stopping here keeps the results already collected for earlier utterances.
    if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    UtteranceResult result;
    if (pcm[i] != nullptr && n_samples[i] > 0) {
      // A failure is recorded with this utterance and does not end the loop. The result must be
      // copied out before the next iteration, because run clears the session's fields.
      const transcribe_status st = run(s, pcm[i], n_samples[i], params);
      session_copy_result(*s, result, st);
    } else {
      result.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    s->batch_results.push_back(std::move(result));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sensevoice

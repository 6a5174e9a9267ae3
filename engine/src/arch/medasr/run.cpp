// The MedASR runs: log-mel features, one encoder graph, the greedy CTC
// decode on the host; the batch hook computes every utterance's features
// in parallel and encodes them in one padded graph.
#include "arch/medasr/medasr.hpp"

#include "argmax.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"
#include "batch.hpp"
#include "processor_accelerators.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace transcribe::medasr {
namespace {

// Handed to new_compute_ctx by fresh_context, so it covers the context that holds the graph's
// tensors; kOutOfMemoryGraph covers the later step, when that graph gets its buffers.
constexpr const char* kOutOfMemoryContext =
    "medasr run: compute context allocation failed — out of memory. Split long audio into shorter segments (see "
    "transcribe_capabilities.max_audio_ms).";
constexpr const char* kOutOfMemoryGraph =
    "medasr run: encoder graph allocation failed — out of memory. Split long audio into shorter segments (see "
    "transcribe_capabilities.max_audio_ms).";

// Accepts null because the callers pass the result of a dynamic_cast straight in. The frontend
// test matters most: features() dereferences it without looking again.
bool model_ready(const MedAsrModel* m) { return m != nullptr && !m->devices.backends.empty() && m->frontend; }

// Band-major front-end output to F rows of num_mels values.
void frame_major(const std::vector<float>& bands, int n_mels, int F, std::vector<float>& out) {
  // Every slot is written below, so nothing left in a reused vector survives. With 2 mels and 3
  // frames, bands a0 a1 a2 b0 b1 b2 become a0 b0 a1 b1 a2 b2, the order in which upload_inputs
  // copies them into mel_in.
  out.resize(static_cast<size_t>(n_mels) * static_cast<size_t>(F));
  for (int m = 0; m < n_mels; ++m)
    for (int t = 0; t < F; ++t)
      out[static_cast<size_t>(t) * n_mels + m] = bands[static_cast<size_t>(m) * F + t];
}

// Fills out with F rows of mel values. A success with F at 0 leaves out as it was, possibly with
// an earlier run's values, so callers must test F before they read it.
transcribe_status features(const MedAsrModel& m, const float* pcm, int32_t n, int threads, std::vector<float>& out,
                           int& F) {
  std::vector<float> bands;
  int n_mels = 0;
  F = 0;
  // A non-zero status is passed on unchanged; bands stays local because only the transposed copy
  // is needed afterwards.
  if (auto st = m.frontend->compute(pcm, static_cast<uint64_t>(n), bands, &n_mels, &F, threads, 0)) return st;
  if (F > 0) frame_major(bands, n_mels, F, out);
  return TRANSCRIBE_OK;
}

// Only warns; the run goes on. T counts encoder frames, not feature frames, and a length of
// exactly max_pos_emb is still within range. A negative utterance selects the wording for a single
// run, otherwise it is the index in the batch.
void range_warning(const MedAsrHParams& hp, int T, int utterance) {
  if (T <= hp.max_pos_emb) return;
  // The length is worked back from encoder frames, so it is the duration the encoder covers and
  // not the exact sample count.
  const double seconds = static_cast<double>(T) * static_cast<double>(encoder_frame_ms(hp)) / 1000.0;
  if (utterance < 0)
    transcribe_log(kLogWarn,
                   "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
                   "trained on; transcription may be degraded past this point. See "
                   "transcribe_capabilities.max_audio_ms.",
                   seconds, T, hp.max_pos_emb);
  else
    transcribe_log(kLogWarn,
                   "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range "
                   "this model was trained on; transcription may be degraded past this point. See "
                   "transcribe_capabilities.max_audio_ms.",
                   utterance, seconds, T, hp.max_pos_emb);
}

// Must come before build_encoder_graph, which creates its tensors in s.compute_ctx. The stored
// encoder output is a tensor of the previous graph, so it is cleared before that graph's context
// is replaced.
transcribe_status fresh_context(MedAsrSession& s, const MedAsrModel& m) {
  s.clear_encoder_output();
  return new_compute_ctx(s, encoder_budget(m.hparams), kOutOfMemoryContext);
}

// The scheduler on the first graph, sized for the largest encoder graph;
// then each graph's allocation.
transcribe_status allocate(MedAsrSession& s, const MedAsrModel& m, ggml_cgraph* graph, int site) {
  // The node count comes from the hyperparameters and not from this graph, so a short first clip
  // does not fix a size too small for a longer one.
  if (auto st = ensure_session_sched(s, {.devices = m.devices,
                                         .weights = m.weight_ctx,
                                         .nodes = encoder_sched_size(m.hparams),
                                         .failure = "medasr run: ggml_backend_sched_new failed"}))
    return st;
  return alloc_session_graph(s, graph, {.family = kFamily, .site = site, .failure = kOutOfMemoryGraph});
}

// Features, positions and the folded BatchNorm pairs.
void upload_inputs(const MedAsrEncoderGraph& g, const MedAsrModel& m, const std::vector<float>& features) {
  ggml_backend_tensor_set(g.mel_in, features.data(), 0, features.size() * sizeof(float));
  // Positions are simply 0 to T-1. In a batch T is the padded length and the one row serves all
  // utterances.
  const int64_t T = g.positions->ne[0];
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int64_t t = 0; t < T; ++t) pos[static_cast<size_t>(t)] = static_cast<int32_t>(t);
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  // Each block has one scale and one shift per hidden channel, so all the copies have the same
  // size. They are inputs of the graph and have to be sent again for each new graph.
  const size_t bytes = static_cast<size_t>(m.hparams.hidden) * sizeof(float);
  for (size_t l = 0; l < g.bn_scale.size(); ++l) {
    ggml_backend_tensor_set(g.bn_scale[l], m.weights.bn_scale[l].data(), 0, bytes);
    ggml_backend_tensor_set(g.bn_shift[l], m.weights.bn_shift[l].data(), 0, bytes);
  }
}

// The current result of the emitted ids and their frames.
void store_result(MedAsrSession& s, const MedAsrModel& m, const std::vector<int32_t>& ids,
                  const std::vector<int32_t>& frames) {
  const Tokenizer& tok = m.tokenizer_;
  s.raw_text = tok.decode(ids.data(), static_cast<int>(ids.size()));
  // Removes one leading space at most; raw_text keeps it. A raw text of " hello" gives "hello",
  // and an empty one stays empty because front() is not reached.
  s.text = !s.raw_text.empty() && s.raw_text.front() == ' ' ? s.raw_text.substr(1) : s.raw_text;
  s.valid = 1;
  s.timestamp_kind = 4;
  s.tokens.clear();
  for (size_t i = 0; i < ids.size(); ++i) {
    ResultToken token;
    token.id = ids[i];
    token.text = tok.piece(ids[i]);
    token.p = 0.0f;
    // A token starts at its frame and lasts exactly one frame, however long the symbol was
    // repeated. One emitted at frame 12 runs from 12 to 13 times kTokenFrameMs.
    token.t0_ms = kTokenFrameMs * frames[i];
    token.t1_ms = token.t0_ms + kTokenFrameMs;
    token.seg_index = 0;
    // Tokens are not grouped into words here, so the index is -1; all of them belong to segment 0.
    token.word_index = -1;
    s.tokens.push_back(std::move(token));
  }
}

}  // namespace

// Takes the best id of each frame, merges repeats and drops blanks. With blank 0, the best ids 5 5
// 0 5 7 2 7 give ids 5 5 7 7 at frames 0 3 4 6: the blank lets 5 appear twice, and so does the
// dropped 2 for 7. Both outputs are emptied first, so bad arguments give an empty result.
void greedy_ctc(const float* logits, int vocab_size, int T, int blank_id, std::vector<int32_t>& ids,
                std::vector<int32_t>& frames) {
  ids.clear();
  frames.clear();
  if (logits == nullptr || vocab_size < 1) return;
  // -1 is no column of a row, so the first frame is never taken for a repeat.
  int32_t prev = -1;
  for (int t = 0; t < T; ++t) {
    const float* row = logits + static_cast<size_t>(t) * static_cast<size_t>(vocab_size);
    const int32_t k = argmax_f32(row, vocab_size);
    // Tested before the repeat check so that a blank ends the current symbol and the same id after
    // it counts as new.
    if (k == blank_id) {
      prev = -1;
      continue;
    }
    if (k == prev) continue;
    prev = k;
    // Ids 1 to 3 are not emitted, but the skip comes after prev is set, so they still separate two
    // equal ids around them.
    if (k >= 1 && k <= 3) continue;
    ids.push_back(k);
    frames.push_back(t);
  }
}

// Shared by the single run and the batch. T is the number of rows to read and may be smaller than
// the buffer holds, which is how a batch leaves out padding. decode_us covers the greedy pass
// alone, not the building of text and tokens.
transcribe_status decode_output(MedAsrSession& s, const MedAsrModel& m, const float* logits, int T, int vocab_size) {
  const int64_t start = graph::now_us();
  std::vector<int32_t> ids, frames;
  greedy_ctc(logits, vocab_size, T, m.hparams.blank_id, ids, frames);
  s.decode_us = graph::now_us() - start;
  store_result(s, m, ids, frames);
  return TRANSCRIBE_OK;
}

// The steps depend on each other: features give F, F fixes the graph's size, the graph is
// allocated, then filled, then computed. Features, logits and timings stay in the session after
// the return.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* /*params: no option changes a run*/) {
  auto* s = dynamic_cast<MedAsrSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const MedAsrModel*>(s->model) : nullptr;
  // The casts yield null for a session or model of another family, so these end here as invalid
  // arguments too.
  if (s == nullptr || pcm == nullptr || n_samples <= 0 || !model_ready(m)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Checked once, before any work starts.
  if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  const MedAsrHParams& hp = m->hparams;

  const int64_t mel_start = graph::now_us();
  int F = 0;
  if (auto st = features(*m, pcm, n_samples, s->n_threads, s->features, F)) return st;
  s->mel_us = graph::now_us() - mel_start;
  if (F <= 0) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Subsampling shortens the clip, so a few feature frames can leave nothing to decode. With the
  // tests' fixture, 100 frames give 24 encoder frames, 7 give 1 and 6 give none.
  const int T = encoder_length(hp, F);
  if (T < 1) {
    transcribe_log(kLogError, "medasr run: input too short — %d feature frames give no encoder frame", F);
    return TRANSCRIBE_ERR_AUDIO_TOO_SHORT;
  }
  range_warning(hp, T, -1);

  if (auto st = fresh_context(*s, *m)) return st;
  const MedAsrEncoderGraph g =
      build_encoder_graph(s->compute_ctx, m->weights, hp, F, m->backend_name.c_str(), 1, false);
  // The builder reports failure through null members, not a status, for example when it is given
  // no frames.
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = allocate(*s, *m, g.graph, 477)) return st;
  // Has to follow allocate() and precede the compute call.
  upload_inputs(g, *m, s->features);
  dump_tensor("mel.in", g.mel_in, "encoder.mel");
  // The scheduler is new for every started run, so the session's count is
  // applied each time.
  sched_set_n_threads(s->sched, s->n_threads);

  const int64_t encode_start = graph::now_us();
  const ggml_status status = ggml_backend_sched_graph_compute(s->sched, g.graph);
  s->encode_us = graph::now_us() - encode_start;
  // The encode time is already stored at this point, even for a failed compute.
  if (status != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "medasr: graph_compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  dump_taps(g.taps);
  // The normalised encoder output is copied back to the host only for a dump, since a normal run
  // needs just the logits.
  if (dump_active()) {
    s->encoder_host.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
    ggml_backend_tensor_get(g.out_norm, s->encoder_host.data(), 0, s->encoder_host.size() * sizeof(float));
    // Outermost dimension first, the reverse of ggml's ne order: T rows of hidden values.
    const int64_t shape[2] = {T, hp.hidden};
    dump_host_f32("dec.enc_out", s->encoder_host.data(), static_cast<int64_t>(s->encoder_host.size()), shape, 2,
                  "decoder.enc_out");
  }
  // Points into compute_ctx and is therefore good only until the next fresh_context(), which
  // clears it.
  s->encoder_output = g.output;

  // greedy_ctc steps through the buffer by vocab_size, so the real row width must match it before
  // anything is copied.
  const int64_t vocab = g.output->ne[0], frames = g.output->ne[1];
  if (vocab != hp.vocab_size || frames < 1) {
    transcribe_log(kLogError, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", static_cast<int>(vocab),
                   static_cast<int>(frames));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s->logits.resize(static_cast<size_t>(vocab * frames));
  ggml_backend_tensor_get(g.output, s->logits.data(), 0, s->logits.size() * sizeof(float));
  return decode_output(*s, *m, s->logits.data(), static_cast<int>(frames), hp.vocab_size);
}

// Called from several threads at once. Each call writes only slot i of vectors sized beforehand,
// so no lock is needed. One false result sends the whole batch to the serial path.
bool features_item(MedAsrBatch& batch, int i) {
  const float* pcm = batch.pcm[i];
  const int32_t n = batch.n_samples[i];
  if (pcm == nullptr || n <= 0) return false;
  int F = 0;
  // One thread per utterance, as parallel_for already spreads the utterances over the session's
  // threads.
  if (features(batch.model, pcm, n, 1, batch.features[static_cast<size_t>(i)], F) != TRANSCRIBE_OK || F <= 0)
    return false;
  // An utterance with no encoder frame cannot join the padded graph.
  if (encoder_length(batch.model.hparams, F) < 1) return false;
  batch.frames[static_cast<size_t>(i)] = F;
  return true;
}

// Decodes only the utterance's own encoder frames. If clips of 100 and 7 feature frames share a
// batch of the tests' fixture, both slices have 24 rows, but the second is read for 1 row and its
// padding yields no tokens.
transcribe_status decode_item(MedAsrBatch& batch, int i, const float* slice) {
  return decode_output(batch.session, batch.model, slice, batch.enc_frames[static_cast<size_t>(i)],
                       batch.model.hparams.vocab_size);
}

// Expects features_item to have succeeded for every utterance, with largest the maximum of
// batch.frames.
transcribe_status encode_batch(MedAsrBatch& batch, int num_mels, int largest, int64_t features_us) {
  MedAsrSession& s = batch.session;
  const MedAsrModel& m = batch.model;
  const MedAsrHParams& hp = m.hparams;
  const int B = batch.count;
  // Lengths are compared in feature frames. When all are equal there is no padding and the graph
  // is built without masks.
  const bool masks = std::any_of(batch.frames.begin(), batch.frames.end(), [&](int f) { return f != largest; });
  // Floats per utterance in the padded input: 98 frames of 8 mels make slots of 784, so utterance
  // 2 starts at float 1568.
  const size_t slot = static_cast<size_t>(largest) * static_cast<size_t>(num_mels);
  // The zeros are the padding after shorter utterances, and they also wipe what an earlier run
  // left.
  s.features.assign(slot * static_cast<size_t>(B), 0.0f);
  for (int b = 0; b < B; ++b) {
    const std::vector<float>& f = batch.features[static_cast<size_t>(b)];
    const size_t n = static_cast<size_t>(batch.frames[static_cast<size_t>(b)]) * static_cast<size_t>(num_mels);
    if (f.size() >= n) std::memcpy(s.features.data() + slot * static_cast<size_t>(b), f.data(), n * sizeof(float));
  }
  if (auto st = fresh_context(s, m)) return st;
  const MedAsrEncoderGraph g =
      build_encoder_graph(s.compute_ctx, m.weights, hp, largest, m.backend_name.c_str(), B, masks);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = allocate(s, m, g.graph, 747)) return st;
  upload_inputs(g, m, s.features);

  // Filled before the masks are set and before decoding, since both read the lengths from here.
  batch.enc_frames.assign(static_cast<size_t>(B), 0);
  for (int b = 0; b < B; ++b) {
    const int T_b = encoder_length(hp, batch.frames[static_cast<size_t>(b)]);
    batch.enc_frames[static_cast<size_t>(b)] = T_b;
    range_warning(hp, T_b, b);
  }
  // The mask tensors exist only in a graph built with masks, so they are touched under the same
  // condition.
  if (masks) {
    const int M = *std::max_element(batch.enc_frames.begin(), batch.enc_frames.end());
    set_pad_mask(g.attn_pad_mask, batch.enc_frames, M, B);
    set_pad_mask_t(g.conv_pad_mask, batch.enc_frames, M, B);
  }
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t encode_start = graph::now_us();
  const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph);
  const int64_t encode_us = graph::now_us() - encode_start;
  if (status != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "medasr run_batch: graph_compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  const int64_t T = g.output->ne[1];
  if (dump_active() && g.out_norm != nullptr) {
    s.encoder_host.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
    ggml_backend_tensor_get(g.out_norm, s.encoder_host.data(), 0, s.encoder_host.size() * sizeof(float));
    // Every utterance is dumped at the padded length T, not at its own.
    const int64_t per = T * hp.hidden;
    const int64_t shape[2] = {T, hp.hidden};
    for (int b = 0; b < B; ++b) {
      const std::string name = "dec.enc_out.b" + std::to_string(b);
      dump_host_f32(name.c_str(), s.encoder_host.data() + per * b, per, shape, 2, "decoder.enc_out");
    }
  }
  if (g.output->ne[0] != hp.vocab_size || T < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Distance in floats between two utterances' logits. It uses the padded T, so each slice starts
  // at a fixed place whatever the real lengths are.
  const int64_t stride = T * hp.vocab_size;
  s.logits.resize(static_cast<size_t>(stride * B));
  ggml_backend_tensor_get(g.output, s.logits.data(), 0, s.logits.size() * sizeof(float));
  // The callback gets an utterance's index and its slice of s.logits. It holds batch by reference,
  // which is alive because run_batch owns it until this call returns.
  return s.decode_batch_outputs(B, s.logits.data(), stride, encode_us, features_us,
                                [&batch](int i, const float* slice) { return decode_item(batch, i, slice); });
}

// Only the arrays and the count are checked here. A null or empty utterance makes features_item
// fail, and the serial path then hands it to run(), which rejects it.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t count, const transcribe_run_params* params) {
  auto* s = dynamic_cast<MedAsrSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const MedAsrModel*>(s->model) : nullptr;
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || count <= 0 || !model_ready(m))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  MedAsrBatch batch{*s, *m, pcm, n_samples, count, {}, {}, {}};
  // Both vectors get their full size before the threads start; growing them later would move slots
  // others are writing.
  batch.features.resize(static_cast<size_t>(count));
  batch.frames.assign(static_cast<size_t>(count), 0);
  const int64_t start = graph::now_us();
  const bool all = parallel_for(count, s->n_threads, [&batch](int i) { return features_item(batch, i); });
  const int64_t features_us = graph::now_us() - start;
  if (all) {
    // count is above zero, so there is a maximum to dereference.
    const int largest = *std::max_element(batch.frames.begin(), batch.frames.end());
    return encode_batch(batch, m->hparams.num_mels, largest, features_us);
  }
  // Some utterance has no features: one run each, in order.
  return s->run_batch_serial(pcm, n_samples, count, [s, params](const float* samples, int n) {
    return run(s, samples, n, params);
  });
}

}  // namespace transcribe::medasr

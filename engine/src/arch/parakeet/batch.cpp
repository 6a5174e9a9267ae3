// Batched recognition: one padded encoder pass for every utterance, each
// decoded from its own slice; long or unusable items send the whole batch
// through the serial paths.
#include "arch/parakeet/parakeet.hpp"

#include "batch.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>

namespace transcribe::parakeet {

namespace {

// Works in input order and appends one entry per utterance, so with an empty batch_results at the
// start, result j belongs to pcm[j]. A null, empty or failing utterance gets its error in its own
// entry and the loop goes on, which is why the call as a whole still returns OK. An abort is
// checked before each utterance; entries pushed until then stay.
transcribe_status run_serial(ParakeetSession& s, const ParakeetModel& m, const float* const* pcm,
                             const int32_t* n_samples, int32_t count, const transcribe_run_params& p, bool long_form) {
  for (int32_t j = 0; j < count; ++j) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    UtteranceResult r;
    if (pcm[j] != nullptr && n_samples[j] > 0) {
      // Wipes what the previous utterance left in the session, so that the copy below does not mix
      // two transcripts.
      s.clear_result();
      const transcribe_status st = long_form && needs_long_form(m, n_samples[j])
                                       ? run_long_form(s, m, pcm[j], n_samples[j], p)
                                       : run_single(s, m, pcm[j], n_samples[j], p, nullptr);
      session_copy_result(s, r, st);
    } else {
      r.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// A null or empty item is not an argument error here: the feature pass reports it as failed, and
// the serial path then records a status for that item while the others are still decoded. Null
// params fall back to initialised defaults.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t count, const transcribe_run_params* params) {
  auto* s = dynamic_cast<ParakeetSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const ParakeetModel*>(s->model) : nullptr;
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || count <= 0 || m == nullptr ||
      m->devices.backends.empty() || !m->frontend)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  transcribe_run_params defaults;
  transcribe_run_params_init(&defaults);
  const transcribe_run_params& p = params != nullptr ? *params : defaults;
  if (p.diarize == 2 && m->diarizer_embedded)
    transcribe_log(kLogWarn,
                   "parakeet: diarize=ON is not yet supported in transcribe_run_batch; utterances are decoded "
                   "single-speaker (use transcribe_run for multitalker)");
  // One long utterance is enough to leave the padded path. Testing for it first avoids computing
  // features that the serial path, which starts again from pcm, would not use.
  for (int32_t i = 0; i < count; ++i)
    if (pcm[i] != nullptr && n_samples[i] >= 1 && needs_long_form(*m, n_samples[i]))
      return run_serial(*s, *m, pcm, n_samples, count, p, true);
  const size_t B = static_cast<size_t>(count);
  std::vector<std::vector<float>> features(B);
  std::vector<int32_t> frames(B, 0), mels(B, 0);
  const auto t0 = graph::now_us();
  // The workers need no lock: the three vectors already have their final size and worker i writes
  // slot i alone. Resizing or appending inside the lambda would break that.
  const bool all = parallel_for(count, s->n_threads, [&](int i) {
    if (pcm[i] == nullptr || n_samples[i] <= 0) return false;
    int nm = 0, nf = 0;
    if (m->frontend->compute(pcm[i], static_cast<uint64_t>(n_samples[i]), features[static_cast<size_t>(i)], &nm, &nf,
                             0) != TRANSCRIBE_OK ||
        nf <= 0)
      return false;
    frames[static_cast<size_t>(i)] = nf;
    mels[static_cast<size_t>(i)] = nm;
    return true;
  });
  const int64_t feature_us = graph::now_us() - t0;
  // long_form is false because the loop above has already shown that no usable utterance needs it.
  if (!all) return run_serial(*s, *m, pcm, n_samples, count, p, false);
  const int32_t n_mels = *std::max_element(mels.begin(), mels.end());
  const int32_t t_max = *std::max_element(frames.begin(), frames.end());
  const std::vector<int32_t> samples(n_samples, n_samples + count);
  return run_batch_encode(*s, *m, features, frames, samples, n_mels, t_max, feature_us, p);
}

transcribe_status run_batch_encode(ParakeetSession& s, const ParakeetModel& m,
                                   const std::vector<std::vector<float>>& features,
                                   const std::vector<int32_t>& frames, const std::vector<int32_t>& samples,
                                   int32_t n_mels, int32_t t_max, int64_t feature_us,
                                   const transcribe_run_params& p) {
  const ParakeetHParams& hp = m.hparams;
  const int32_t B = static_cast<int32_t>(features.size());
  // 1, 2.
  bool masks = hp.use_length_masking;
  // One utterance shorter than the longest turns masking on for the whole batch. Frames {300, 240}
  // give t_max 300, and 240 < 300 sets masks; {300, 300} leaves the choice to the model's
  // use_length_masking.
  for (int32_t f : frames) masks = masks || f < t_max;
  const std::vector<int> lens(frames.begin(), frames.end());
  pack_rows(s.features, features, lens, n_mels, t_max);
  // 3, 4.
  s.last_enc_out = nullptr;
  s.stream.graph_cache.invalidate();
  if (new_compute_ctx(s, encoder_budget(m.hparams, 4)) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  EncoderGraphOptions opt;
  opt.attn_kv_type = attn_kv_type_of(s.kv_type);
  opt.backend_name = m.backend_name.c_str();
  opt.batch = B;
  opt.pad_masks = masks;
  const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, t_max, opt);
  if (!g.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  // 5, 6.
  if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_BACKEND;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, "parakeet", 3, g.output->ne[1])) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Must follow the allocation, since mel_in has no memory behind it before that. The byte count
  // comes from the tensor, so the packed features have to be at least that large.
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
  // 7, 8.
  const int32_t d = static_cast<int32_t>(g.output->ne[0]), t_enc = static_cast<int32_t>(g.output->ne[1]);
  if (d < 1 || t_enc < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Without masks no utterance is padded, and each one counts as t_enc frames. These lengths later
  // limit how much of its slice an utterance decodes.
  std::vector<int32_t> enc_len(static_cast<size_t>(B), t_enc);
  if (masks) {
    std::vector<std::array<int32_t, 4>> lengths(static_cast<size_t>(B));
    for (int32_t i = 0; i < B; ++i)
      lengths[static_cast<size_t>(i)] = pre_encode_lengths(hp, samples[static_cast<size_t>(i)], frames[static_cast<size_t>(i)]);
    g.upload_batch_masks(lengths, frames, t_enc, enc_len);
  }
  // 9.
  fill_pos_emb(g, hp, s.pos_emb, s.inv_freq);
  // 10.
  if (g.prompt_one_hot_in != nullptr) {
    const int32_t P = static_cast<int32_t>(g.prompt_one_hot_in->ne[0]);
    const int32_t rows = static_cast<int32_t>(g.prompt_one_hot_in->ne[1]);
    // The batch has one language: this id is repeated B times below, one per utterance. A language
    // without an id refuses the whole batch before anything is computed.
    const int32_t id = prompt_id_for_language(hp, p.language);
    if (id < 0) {
      const bool has = p.language != nullptr;
      transcribe_log(kLogError, "parakeet run_batch: language %s%s%s not in prompt dictionary", has ? "\"" : "",
                     has ? p.language : "<null>", has ? "\"" : "");
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> one_hot;
    if (!fill_prompt_one_hot(one_hot, P, rows, B, std::vector<int32_t>(static_cast<size_t>(B), id))) {
      transcribe_log(kLogError, "parakeet run_batch: prompt_id %d out of range [0, %d)", id, P);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.prompt_one_hot_in, one_hot.data(), 0, one_hot.size() * sizeof(float));
  }
  // 11.
  if (g.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    fill_chunked_mask(g, hp, t_enc, enc_len, mask);
  }
  // 12.
  sched_set_n_threads(s.sched, s.n_threads);
  const auto tc = graph::now_us();
  const ggml_status cst = ggml_backend_sched_graph_compute(s.sched, g.graph);
  const int64_t encode_us = graph::now_us() - tc;
  s.encode_us = encode_us;
  if (cst != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cst));
    return TRANSCRIBE_ERR_BACKEND;
  }
  // 13.
  s.last_enc_out = g.output;
  // Laid out as utterance, frame, feature. With B = 2, t_enc = 50 and d = 512 this is 51200
  // floats, and utterance 1 starts at 50 * 512 = 25600.
  s.enc_host.resize(static_cast<size_t>(B) * static_cast<size_t>(t_enc) * static_cast<size_t>(d));
  ggml_backend_tensor_get(g.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  // 14.
  const bool prompted = hp.has_prompt && g.blocks_out != nullptr;
  if (prompted && dump_active()) {
    std::vector<float> raw(s.enc_host.size());
    ggml_backend_tensor_get(g.blocks_out, raw.data(), 0, raw.size() * sizeof(float));
    for (int32_t i = 0; i < B; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "dec.enc_out.b%d", i);
      // The shape uses the utterance's own length while the offset below uses t_enc, so padding
      // frames stay out of the dump but still count when finding the slice.
      const int64_t shape[2] = {enc_len[static_cast<size_t>(i)], d};
      dump_host_f32(name, raw.data() + static_cast<size_t>(i) * static_cast<size_t>(t_enc) * static_cast<size_t>(d),
                    shape[0] * d, shape, 2, "decoder.enc_out");
    }
  }
  // 15.
  const char* name = prompted ? "dec.enc_out_prompted" : nullptr;
  // The stride between utterances is the padded t_enc * d, yet decode gets enc_len[i] as its frame
  // count, so padding after a short utterance yields no tokens. The lambda holds references to
  // locals and must not outlive this call.
  return s.decode_batch_outputs(B, s.enc_host.data(), int64_t{t_enc} * d, encode_us, feature_us,
                                [&](int i, const float* frames_i) {
                                  return decode(s, m, p, frames_i, enc_len[static_cast<size_t>(i)], d, i, name);
                                });
}

}  // namespace transcribe::parakeet

// The Moonshine batch hook: utterance by utterance on the processor, or
// encoded one by one and decoded together in one batched step graph on
// GPU-type backends.
#include "arch/moonshine/moonshine.hpp"

#include "batch.hpp"
#include "checked_math.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace transcribe::moonshine {
namespace {

// The session's cross mask tensor, made (or remade) for [T, 1, 1, B] on the
// primary backend and filled with the host mask.
bool store_cross_mask(MoonshineSession& s, const MoonshineModel& m, const std::vector<ggml_fp16_t>& mask, int T, int B) {
  // Only the first and last dimensions are compared because the two between are fixed at 1.
  ggml_tensor* t = s.cross_mask;
  if (t == nullptr || t->ne[0] != T || t->ne[3] != B) {
    free_cross_mask(s);
    s.cross_mask_ctx = new_tensor_context(1, 0, true, nullptr);
    if (s.cross_mask_ctx == nullptr) return false;
    s.cross_mask = name_tensor(ggml_new_tensor_4d(s.cross_mask_ctx, GGML_TYPE_F16, T, 1, 1, B), "step.cross_mask");
    s.cross_mask_buffer = ggml_backend_alloc_ctx_tensors(s.cross_mask_ctx, m.devices.primary);
    // On failure everything is released and nulled again, so the next call starts from scratch
    // instead of finding a tensor without memory.
    if (s.cross_mask_buffer == nullptr) {
      free_cross_mask(s);
      return false;
    }
  }
  // The upload also happens when the tensor is reused, since two batches can share T and B and
  // still differ in their lengths. The mask must hold T * B entries.
  ggml_backend_tensor_set(s.cross_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  return true;
}

}  // namespace

// Used by the destructor and by store_cross_mask. The tensor lives in the context, so its pointer
// is cleared together with it, and a later store_cross_mask sees null and builds a new one.
void free_cross_mask(MoonshineSession& s) noexcept {
  safe_buffer_free(s.cross_mask_buffer);
  if (s.cross_mask_ctx != nullptr) ggml_free(s.cross_mask_ctx);
  s.cross_mask_buffer = nullptr;
  s.cross_mask_ctx = nullptr;
  s.cross_mask = nullptr;
}

// Failures of single utterances end up in their own batch_results entry, in input order. The
// return value speaks for the batch as a whole, so OK does not mean that each item succeeded.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t count, const transcribe_run_params* params) {
  auto* s = dynamic_cast<MoonshineSession*>(session);
  const auto* m = s != nullptr ? dynamic_cast<const MoonshineModel*>(s->model) : nullptr;
  if (s == nullptr || m == nullptr || pcm == nullptr || n_samples == nullptr || count < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (m->devices.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  // A single utterance gains nothing from a joint graph. As gpu_choices is false during a dump,
  // dumping also leads to the serial path, where run writes its dump points.
  const bool batched = count > 1 && gpu_choices(*s, *m);
  if (s->trace != nullptr) s->trace->strategy = batched ? BatchStrategy::kBatched : BatchStrategy::kSerial;
  if (!batched) {
    const std::function<transcribe_status(const float*, int)> run_item = [s, params](const float* samples, int n) {
      return run(s, samples, n, params);
    };
    return s->run_batch_serial(pcm, n_samples, count, run_item);
  }

  const Hparams& hp = m->hparams;
  const int d = hp.dec_d_model;
  const size_t B = static_cast<size_t>(count);
  s->truncated = s->repetition = 0;

  // Encode one by one; a failure leaves that utterance out.
  std::vector<std::vector<float>> frames(B);
  std::vector<int> lengths(B, 0);
  std::vector<char> encoded(B, 0);
  // Starts out as an invalid argument, which is the answer an utterance with null or empty samples
  // keeps when the loop skips it.
  std::vector<transcribe_status> failures(B, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  int64_t encode_total = 0;
  int n_encoded = 0;
  int T_max = 0;
  for (size_t i = 0; i < B; ++i) {
    // An abort ends the whole batch at once, without pushing results for the items already
    // encoded.
    if (s->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] < 1) continue;
    int T = 0;
    const transcribe_status e = encode(*s, *m, pcm[i], n_samples[i], frames[i], T, encode_total);
    if (e == TRANSCRIBE_OK && T >= 1) {
      encoded[i] = 1;
      lengths[i] = T;
      ++n_encoded;
      // The longest utterance sets the frame count for the whole batch, and shorter ones are
      // padded up to it.
      T_max = std::max(T_max, T);
    } else {
      // Too short an input answers 21, as its single run would.
      failures[i] = e == TRANSCRIBE_ERR_AUDIO_TOO_SHORT ? e : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  // With no encoded item T_max is 0 and there is nothing to size a cache by, so the failures are
  // handed back and the batch itself counts as done.
  if (n_encoded == 0) {
    for (size_t i = 0; i < B; ++i) {
      UtteranceResult r;
      r.status = failures[i];
      s->batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }

  const int max_n_kv = step_window(hp.max_position_embeddings);
  SelfCrossKvCache& cache = s->cache;
  // The cache can be reused only if batch size, encoder length and window all match, because its
  // tensors are shaped by these three.
  if (cache.ctx != nullptr &&
      (cache.n_batch != count || cache.cross_len != T_max || cache.n_ctx != max_n_kv))
    kv_cache_free(cache);
  if (cache.ctx != nullptr) {
    kv_cache_reset(cache);
  } else {
    if (!kv_cache_init_batched(cache, m->devices.primary, max_n_kv, T_max, d, hp.dec_n_layers, count, cache_type(*s)))
      return graph::out_of_memory("moonshine run_batch: batched KV cache allocation failed — out of memory.");
    if (s->trace != nullptr) ++s->trace->cache_builds;
  }

  // Decode time starts before the cross projection here, whereas run counts that projection as
  // encode time.
  const int64_t decode_start = graph::now_us();
  const DecoderSpec spec = decoder_spec(m->weights, hp);
  if (auto e = new_compute_ctx(*s, cross_kv_budget(spec.layers.size(), true, 8),
                         "moonshine run_batch: compute context allocation failed (cross_kv) — out of memory."))
    return e;
  CrossKvGraph cg = build_cross_kv_graph_batched(s->compute_ctx, spec, cache, T_max, count);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The scheduler exists at this point because at least one encode succeeded, and that pass
  // created it. The reset drops the encoder graph's allocation.
  ggml_backend_sched_reset(s->sched);
  if (!alloc_graph_logged(s->sched, cg.graph, kFamily, 5, T_max))
    return graph::out_of_memory("moonshine run_batch: cross_kv graph allocation failed — out of memory.");
  {
    const auto block = checked_mul(int64_t{count}, int64_t{T_max});
    const auto total = block ? checked_mul(*block, int64_t{d}) : std::nullopt;
    if (!total) return graph::out_of_memory("moonshine run_batch: cross_kv graph allocation failed — out of memory.");
    // Every utterance gets a block of T_max * d floats. With T_max 100 and d 288, utterance 2
    // starts at 2 * 100 * 288 = 57600. Padding frames and the blocks of items that failed stay
    // zero.
    std::vector<float> host(static_cast<size_t>(*total), 0.0f);
    for (size_t i = 0; i < B; ++i)
      if (encoded[i] != 0)
        std::copy(frames[i].begin(), frames[i].end(),
                  host.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(T_max) * static_cast<size_t>(d)));
    ggml_backend_tensor_set(cg.encoder_out, host.data(), 0, host.size() * sizeof(float));
  }
  if (ggml_backend_sched_graph_compute(s->sched, cg.graph) != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "moonshine run_batch: cross_kv compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  cache.cross_ready = true;

  // Each utterance sees only its own frames (one entry for one not encoded).
  std::vector<ggml_fp16_t> cross_mask(B * static_cast<size_t>(T_max), ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < B; ++i) {
    // With T_max 100, an utterance of 60 frames gets entries 0 to 59 open and 60 to 99 hidden. An
    // item that failed keeps one entry open, because a softmax over nothing but minus infinity
    // yields NaN.
    const int open = encoded[i] != 0 ? std::min(T_max, lengths[i]) : 1;
    std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(T_max)), open,
                ggml_fp32_to_fp16(0.0f));
  }

  // Must come before the step graph is built, since the builder takes s->cross_mask as an input.
  // The tensor has its own buffer outside the scheduler, so it survives the resets and one upload
  // serves all steps.
  if (!store_cross_mask(*s, *m, cross_mask, T_max, count))
    return graph::out_of_memory("moonshine run_batch: cross mask allocation failed — out of memory.");

  // The builder allocates the graph once; the driver only uploads and
  // computes until the next build.
  BatchedStepGraph slot;
  // slot is captured by reference and filled on each build, so it has to outlive the decode call
  // below. The driver chooses n_kv.
  const StepBuilder step_item = [s, &slot, &spec, &cache, T_max, count](int n_kv, EncDecStepIO& io) -> transcribe_status {
    if (auto e = new_compute_ctx(*s, batched_step_budget(spec.layers.size(), 16),
                           "moonshine run_batch: compute context allocation failed (step) — out of memory."))
      return e;
    slot = build_step_graph_batched(s->compute_ctx, spec, cache, n_kv, T_max, count, true, s->cross_mask);
    if (slot.graph == nullptr || slot.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s->sched);
    if (!alloc_graph_logged(s->sched, slot.graph, kFamily, 6, n_kv))
      return graph::out_of_memory("moonshine run_batch: step graph allocation failed — out of memory.");
    // Hands the driver the tensors it fills and reads at each step. They belong to the graph just
    // allocated, so a further build makes them stale and sets them again.
    io.tokens = slot.token_ids;
    io.positions = slot.pos_ids;
    io.positions_i64 = slot.kv_idx;
    io.mask = slot.self_mask;
    io.output = slot.argmax;
    io.graph = slot.graph;
    return TRANSCRIBE_OK;
  };

  std::vector<std::vector<int32_t>> outputs(B);
  std::vector<char> stops;
  const std::vector<int32_t> prompt{hp.decoder_start_token_id};
  // encoded tells the driver which rows hold a real utterance. The prompt is the start token
  // alone, the same for each row.
  if (auto e = encdec_batched_decode(*s, s->sched, step_item, prompt, 1, max_n_kv, hp.max_position_embeddings,
                                     max_n_kv, hp.eos_token_id, count, encoded, outputs, nullptr, &stops))
    return e;

  int n_cut = 0;
  // Counts encoded utterances that ended for a reason other than end-of-text. An index beyond
  // stops is taken as a normal end, as in the result loop below.
  for (size_t i = 0; i < B; ++i)
    if (encoded[i] != 0 && i < stops.size() && stops[i] != kStopEndOfText) ++n_cut;
  if (n_cut > 0) {
    s->truncated = 1;
    transcribe_log(kLogWarn,
                   "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) or "
                   "began repeating before end-of-stream; those transcripts may be incomplete. This model is "
                   "intended for short utterances. See transcribe_capabilities.max_audio_ms.",
                   n_cut, count, hp.max_position_embeddings);
  }
  const int64_t decode_total = graph::now_us() - decode_start;
  // The times are measured for the batch as a whole and split evenly over the encoded items: 90000
  // us over 3 items gives 30000 us each.
  const int64_t share = std::max(1, n_encoded);
  for (size_t i = 0; i < B; ++i) {
    UtteranceResult r;
    // An item that was not encoded gets its status and no text or times, but it still takes its
    // place so that results line up with the inputs.
    if (encoded[i] == 0) {
      r.status = failures[i];
      s->batch_results.push_back(std::move(r));
      continue;
    }
    const std::vector<int32_t>& tokens = outputs[i];
    // Follows the same rules as fill_result: one segment, one leading space dropped, and valid set
    // only when there are tokens.
    if (!tokens.empty()) {
      r.raw_text = m->tokenizer_.decode(tokens.data(), static_cast<int>(tokens.size()));
      r.text = !r.raw_text.empty() && r.raw_text.front() == ' ' ? r.raw_text.substr(1) : r.raw_text;
      ResultSegment seg;
      seg.text = r.text;
      r.segments.push_back(std::move(seg));
      r.valid = 1;
    }
    r.timestamp_kind = 0;
    const char stop = i < stops.size() ? stops[i] : static_cast<char>(kStopEndOfText);
    // The text is kept whatever the status, so a repeated or cut-off utterance still delivers what
    // was decoded.
    r.status = TRANSCRIBE_OK;
    if (stop == kStopRepetition) r.status = TRANSCRIBE_ERR_OUTPUT_REPETITION;
    if (stop == kStopBudget) r.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    r.mel_us = 0;
    r.encode_us = encode_total / share;
    r.decode_us = decode_total / share;
    s->batch_results.push_back(std::move(r));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    transcribe_log(kLogDebug, "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                   count, T_max, max_n_kv, static_cast<double>(encode_total) / 1000.0, n_encoded,
                   static_cast<double>(decode_total) / 1000.0);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine

// The encoder pass into the session's encoder output, the graph-building
// context, the attention caches and the timing report.
#include "whisper.hpp"

#include "checked_math.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "processor_accelerators.hpp"
#include "threads.hpp"

#include <climits>
#include <cstdio>
#include <cstring>

namespace transcribe {
namespace whisper {
namespace {

// Runs one window of mel features through the encoder graph and keeps the result in a tensor the
// session owns, so later graphs can read it after the scheduler has moved on. encode asks
// ensure_compute_ctx for a context, builds the graph in it, appends a copy into enc_out, then
// allocates, uploads, computes and dumps, in that order. The context and the scheduler stay in the
// session between calls. Each stage adds its time to a numbered slot, and whisper_perf_report
// turns those slots into log lines. The key and value caches are made and freed here too, with a
// layout the decoder graphs rely on.
constexpr size_t kMiB = size_t{1} << 20;

uint64_t clock_us() { return static_cast<uint64_t>(graph::now_us()); }

// Adds the time since start to one slot. count is separate from the time, so a stage measured in
// several pieces can add each piece and still count as one run in the averages.
void add_time(TimingSlots& slots, int slot, uint64_t start, bool count) {
  slots[static_cast<size_t>(slot)].total_us += clock_us() - start;
  if (count) ++slots[static_cast<size_t>(slot)].count;
}

// Releases the buffer and the context, then clears the pointers and the sizes, so encode's shape
// test sees no output and makes a new one.
void free_enc_out(WhisperSession& s) {
  safe_buffer_free(s.enc_out_buffer);
  s.enc_out_buffer = nullptr;
  if (s.enc_out_ctx != nullptr) ggml_free(s.enc_out_ctx);
  s.enc_out_ctx = nullptr;
  s.enc_out = nullptr;
  s.enc_out_ne0 = s.enc_out_ne1 = 0;
}

// Replaces the session's encoder output with an F32 tensor of ne0 by ne1 in a backend buffer of
// its own. The old output is freed first, so a failure leaves the session with none, and views of
// the old tensor are invalid after this call.
bool make_enc_out(WhisperSession& s, ggml_backend_t backend, int64_t ne0, int64_t ne1) {
  free_enc_out(s);
  s.enc_out_ctx = new_tensor_context(1, 0, true, "whisper enc_out: ggml_init failed");
  if (s.enc_out_ctx == nullptr) return false;
  s.enc_out = ggml_new_tensor_2d(s.enc_out_ctx, GGML_TYPE_F32, ne0, ne1);
  ggml_set_name(s.enc_out, "enc_out");
  s.enc_out_buffer = ggml_backend_alloc_ctx_tensors(s.enc_out_ctx, backend);
  // The context was made but has no memory behind it. Undoing it here returns the session to the
  // empty state free_enc_out left, with both sizes at 0.
  if (s.enc_out_buffer == nullptr) {
    transcribe_log(kLogError, "whisper enc_out: buffer alloc failed");
    ggml_free(s.enc_out_ctx);
    s.enc_out_ctx = nullptr;
    s.enc_out = nullptr;
    return false;
  }
  s.enc_out_ne0 = static_cast<int32_t>(ne0);
  s.enc_out_ne1 = static_cast<int32_t>(ne1);
  return true;
}

}  // namespace

// Both formats receive a size_t, so they must use %zu: block 3 with "enc.block.%zu.out" gives
// "enc.block.3.out". Names are cut at 63 characters.
void dump_block_taps(std::span<ggml_tensor* const> blocks, const char* name_format, const char* stage_format) {
  char name[64];
  char stage[64];
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::snprintf(name, sizeof name, name_format, i);
    std::snprintf(stage, sizeof stage, stage_format, i);
    dump_tensor(name, blocks[i], stage);
  }
}

namespace {

// Samples a few matrices of each block rather than reading every weight. One quantized hit settles
// the answer for the whole model, and a tensor that is absent counts as not quantized.
bool quantized_matrices(const WhisperWeights& w) {
  auto quantized = [](const ggml_tensor* t) { return t != nullptr && ggml_is_quantized(t->type); };
  for (const WhisperEncoderBlock& b : w.enc_blocks)
    if (quantized(b.attn_q_w) || quantized(b.ffn_fc1_w) || quantized(b.ffn_fc2_w)) return true;
  for (const WhisperDecoderBlock& b : w.dec_blocks)
    if (quantized(b.self_attn_q_w) || quantized(b.cross_attn_q_w) || quantized(b.ffn_fc1_w)) return true;
  return false;
}

}  // namespace

// The engine's rule for the processor's accelerators: quantized matrices
// stay with the CPU's quantized kernels (with BLAS the encoder's output
// would move by about 1e-3), and above half the processors the CPU alone is
// faster on a busy machine.
bool cpu_accelerated(const WhisperSession& session, const WhisperModel& model) {
  return cpu_accelerators_used(model.devices, quantized_matrices(model.weights), session.n_threads);
}

std::vector<ggml_backend_t> scheduler_backends(const WhisperSession& session, const WhisperModel& model) {
  // The qualified name is needed: plain lookup inside this namespace would stop at the function
  // being defined, which has the same name.
  return transcribe::scheduler_backends(model.devices, quantized_matrices(model.weights), session.n_threads);
}

bool encoder_flash(const WhisperSession& session, const WhisperModel& model) {
  // The session's setting comes first, so the environment flag below can't turn the fused form on
  // for a session that has it off.
  if (!session.flash_attn_enc) return false;
  if (env_flag("TRANSCRIBE_FORCE_FLASH")) return true;
  // On the processor ggml's fused kernel walks the keys one query row at a
  // time; an accelerator beside the CPU (BLAS) runs the two attention
  // products of the soft-max form several times faster, and the engine's
  // own blocked attention faster still. The result is the same attention
  // within rounding.
  return !cpu_accelerated(session, model) || processor_kernel_on();
}

// Gives the session an empty graph context of at least the budgeted size. A context that is large
// enough is reset and used again, which discards every tensor and graph made in it before, so
// pointers from an earlier pass must not be kept across this call.
bool ensure_compute_ctx(WhisperSession& session, size_t bytes) {
  // A deep file's graphs need more than the ordinary size.
  const auto* m = dynamic_cast<const WhisperModel*>(session.model);
  // The cast gives null when the session has no model or one of another kind; the budget then
  // rests on the requested bytes alone.
  const GraphBudget budget = m != nullptr ? compute_ctx_budget(m->hparams, bytes) : fixed_graph_budget(0, bytes);
  if (session.compute_ctx != nullptr && session.compute_ctx_size >= budget.context_bytes) {
    ggml_reset(session.compute_ctx);
    return true;
  }
  if (session.compute_ctx != nullptr) ggml_free(session.compute_ctx);
  session.compute_ctx = new_graph_context(budget, nullptr);
  // After a failed allocation the size goes back to 0 along with the null pointer, so the next
  // call tries again from scratch.
  session.compute_ctx_size = session.compute_ctx != nullptr ? budget.context_bytes : 0;
  return session.compute_ctx != nullptr;
}

transcribe_status encode(WhisperSession& session, const WhisperModel& model, const float* features, int n_mels,
                         int n_frames, bool first_window, int* T_enc) {
  TimingSlots& slots = session.timing_slots;
  const uint64_t start = clock_us();
  if (!ensure_compute_ctx(session, 8 * kMiB)) {
    transcribe_log(kLogError, "whisper run: ensure_compute_ctx (encoder) failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  WhisperEncoderGraph g =
      build_encoder(session.compute_ctx, model.weights, model.hparams, n_frames, encoder_flash(session, model));
  // build_encoder reports a rejected frame count or a failed graph through null members, so they
  // are tested before anything reads the output's shape.
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The upload further down copies n_mels * n_frames floats into a tensor shaped by the model's
  // own bin count. A different n_mels would make the byte count disagree with that tensor.
  if (n_mels != model.hparams.num_mel_bins || features == nullptr) {
    transcribe_log(kLogError, "whisper run: encoder input has %d mel bins, the model takes %d", n_mels,
                   model.hparams.num_mel_bins);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The output is [d_model, n_frames / 2], so 3000 mel frames give 1500 positions.
  const int64_t ne0 = g.output->ne[0];
  const int64_t ne1 = g.output->ne[1];
  // Windows of equal length share one buffer; a change in either size replaces it.
  if (session.enc_out == nullptr || session.enc_out_ne0 != ne0 || session.enc_out_ne1 != ne1) {
    if (!make_enc_out(session, model.devices.primary, ne0, ne1)) {
      transcribe_log(kLogError, "whisper run: enc_out_init failed");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  // enc_out already has memory of its own, so the scheduler writes into it instead of placing the
  // result in its reusable compute memory, where the next graph would overwrite it. The copy must
  // join the graph before allocation.
  ggml_tensor* dst = ggml_view_2d(session.compute_ctx, session.enc_out, ne0, ne1, session.enc_out->nb[1], 0);
  ggml_build_forward_expand(g.graph, ggml_cpy(session.compute_ctx, g.output, dst));
  // Made once per session and sized from the model's deeper stack rather than from this graph. The
  // backend list is therefore fixed by the state of the session at its first pass.
  if (session.sched == nullptr) {
    std::vector<ggml_backend_t> backends = scheduler_backends(session, model);
    session.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                           sched_size(model.hparams), false, true);
    if (session.sched == nullptr) {
      transcribe_log(kLogError, "whisper run: ggml_backend_sched_new failed");
      return TRANSCRIBE_ERR_BACKEND;
    }
  }
  // Every pass: the BLAS library keeps its thread count per calling thread,
  // and a session may run from another thread than the one that made it.
  sched_set_n_threads(session.sched, session.n_threads);
  // Slot 0 takes in everything up to here, including the first pass's scheduler and output buffer.
  // Passes that returned earlier leave no time behind.
  add_time(slots, 0, start, true);
  const uint64_t alloc_start = clock_us();
  // Drops the previous graph's placement, which has to happen before a new graph can be allocated.
  ggml_backend_sched_reset(session.sched);
  if (!alloc_graph_logged(session.sched, g.graph, "whisper", 0, n_frames)) {
    transcribe_log(kLogError, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // The input tensor has memory only after the allocation above. With 80 bins and 3000 frames this
  // copies 80 * 3000 * 4 = 960000 bytes.
  ggml_backend_tensor_set(g.mel_in, features, 0, static_cast<size_t>(n_mels) * static_cast<size_t>(n_frames) * sizeof(float));
  add_time(slots, 1, alloc_start, true);
  const uint64_t compute_start = clock_us();
  const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
  // Recorded before the status is looked at, so a failed compute is timed and counted as well.
  add_time(slots, 2, compute_start, true);
  if (status != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "whisper run: encoder graph compute failed (%d)", static_cast<int>(status));
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (first_window && dump_active()) {
    dump_tensor("enc.mel.in", g.mel, "encoder.mel");
    dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
    dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
    dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    dump_tensor("enc.embed.out", g.embed_out, "encoder.embed");
    dump_block_taps(g.block_outs, "enc.block.%zu.out", "encoder.block%zu.out");
    dump_tensor("enc.final", g.final_out, "encoder.final");
  }
  // Counts encoder positions, not mel frames: 1500 for a window of 3000.
  session.enc_n_frames = static_cast<int32_t>(ne1);
  if (T_enc != nullptr) *T_enc = static_cast<int>(ne1);
  return TRANSCRIBE_OK;
}

// Makes self and cross key/value tensors for n_layers layers, each stored as one flat run with the
// layers back to back. Bad arguments are refused before the old cache is touched; once it has been
// freed, a failure leaves the cache empty.
bool kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   ggml_type type) {
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    transcribe_log(kLogError, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", static_cast<int>(type));
    return false;
  }
  if (backend == nullptr || n_ctx <= 0 || n_cross <= 0 || d_model <= 0 || n_layers <= 0) {
    transcribe_log(kLogError, "whisper kv_cache: invalid sizes (n_ctx %d, n_cross %d, d_model %d, n_layers %d)", n_ctx,
                   n_cross, d_model, n_layers);
    return false;
  }
  // Rounds up to a multiple of 256: 1500 becomes 1755 / 256 * 256 = 1536. The sum is done in 64
  // bits because n_cross near the int limit would overflow, and the result is compared with
  // INT32_MAX below since it is stored as int32_t.
  const int64_t padded = (static_cast<int64_t>(n_cross) + 255) / 256 * 256;
  // An overflow here carries through as nullopt into both counts, so one test covers all three
  // products. With d_model 384, 4 layers, n_ctx 448 and 1536 cross positions the counts are 688128
  // and 2359296 elements.
  const auto width = checked_mul(int64_t{d_model}, int64_t{n_layers});
  const auto self_count = width ? checked_mul(*width, int64_t{n_ctx}) : std::nullopt;
  const auto cross_count = width ? checked_mul(*width, padded) : std::nullopt;
  if (!self_count || !cross_count || padded > INT32_MAX) {
    transcribe_log(kLogError, "whisper kv_cache: sizes overflow (n_ctx %d, n_cross %d, d_model %d, n_layers %d)", n_ctx,
                   n_cross, d_model, n_layers);
    return false;
  }
  const int64_t self_n = *self_count;
  const int64_t cross_n = *cross_count;
  // A cache made over a live one (the batched form's one-row case) frees it
  // first instead of dropping its buffer.
  kv_cache_free(cache);
  cache.ctx = new_tensor_context(4, 0, true, "whisper kv_cache: ggml_init failed");
  if (cache.ctx == nullptr) return false;
  cache.kv_self_k = ggml_new_tensor_1d(cache.ctx, type, self_n);
  cache.kv_self_v = ggml_new_tensor_1d(cache.ctx, type, self_n);
  cache.kv_cross_k = ggml_new_tensor_1d(cache.ctx, type, cross_n);
  cache.kv_cross_v = ggml_new_tensor_1d(cache.ctx, type, cross_n);
  ggml_set_name(cache.kv_self_k, "kv_self_k");
  ggml_set_name(cache.kv_self_v, "kv_self_v");
  ggml_set_name(cache.kv_cross_k, "kv_cross_k");
  ggml_set_name(cache.kv_cross_v, "kv_cross_v");
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
  if (cache.buffer == nullptr) {
    transcribe_log(kLogError, "whisper kv_cache: buffer alloc failed");
    ggml_free(cache.ctx);
    cache.ctx = nullptr;
    cache.kv_self_k = cache.kv_self_v = cache.kv_cross_k = cache.kv_cross_v = nullptr;
    return false;
  }
  // The decoder's views can span positions no pass has written, such as the padding after the
  // encoder's real length, so they start from defined values.
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_ctx = n_ctx;
  cache.n_seq = 1;
  cache.n_past = 0;
  cache.n_filled = 0;
  // Both lengths are kept: the padded one sets the distance between layers in the cross tensors,
  // the real one tells where the encoder's positions end.
  cache.n_cross = n_cross;
  cache.n_cross_padded = static_cast<int32_t>(padded);
  cache.cross_filled = false;
  return true;
}

// The final assignment resets the counters with the pointers, so the struct can go straight back
// to kv_cache_init.
void kv_cache_free(WhisperKvCache& cache) noexcept {
  safe_buffer_free(cache.buffer);
  if (cache.ctx != nullptr) ggml_free(cache.ctx);
  cache = WhisperKvCache{};
}

}  // namespace whisper

// Logs the gathered times when the environment flag is set. Slots are read by fixed number: 0 to 3
// encoder, 4 to 6 cross projection, 7 to 11 prompt, 12 to 16 step, 17 to 24 the finer processor
// split. Any change of numbering has to be made here and where add_time is called.
void whisper_perf_report(const whisper::TimingSlots& slots, int n_windows) {
  const char* value = env_str("TRANSCRIBE_PERF_DEBUG");
  if (!env_flag("TRANSCRIBE_PERF_DEBUG")) return;
  auto ms = [&](int i) { return static_cast<double>(slots[static_cast<size_t>(i)].total_us) / 1000.0; };
  // Average in microseconds, while ms gives milliseconds. A stage that has not run yields 0
  // instead of a division by zero.
  auto avg = [&](int i) {
    const auto& s = slots[static_cast<size_t>(i)];
    return s.count > 0 ? static_cast<double>(s.total_us) / s.count : 0.0;
  };
  auto n = [&](int i) { return slots[static_cast<size_t>(i)].count; };
  // Both ends are included: sum(4, 6) adds three slots.
  auto sum = [&](int a, int b) {
    double t = 0;
    for (int i = a; i <= b; ++i) t += ms(i);
    return t;
  };
  // The counts come from the compute slot of each pass, so they say how often a graph was run, not
  // how often one was built.
  transcribe_log(kLogDebug, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", n_windows, n(2),
                 n(6), n(9), n(14));
  transcribe_log(kLogDebug, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
                 sum(0, 3), ms(0), ms(1), ms(2), ms(3));
  transcribe_log(kLogDebug, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f", sum(4, 6),
                 ms(4), ms(5), ms(6));
  transcribe_log(kLogDebug,
                 "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                 sum(7, 11), ms(7), ms(8), ms(9), ms(10), ms(11));
  transcribe_log(kLogDebug,
                 "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                 sum(12, 16), ms(12), ms(13), ms(14), ms(15), ms(16));
  transcribe_log(kLogDebug, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
                 avg(12), avg(13), avg(14), avg(15), avg(16));
  // The finer split appears when the variable's text contains "cpu" or "all" anywhere. The null
  // test keeps strstr from reading a null pointer.
  if (value == nullptr || (std::strstr(value, "cpu") == nullptr && std::strstr(value, "all") == nullptr)) return;
  // These four slots are printed on their own and are not added to the prompt total above, which
  // stops at slot 11.
  transcribe_log(kLogDebug, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                 ms(17), ms(18), ms(19), ms(20));
  transcribe_log(kLogDebug, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                 ms(21), ms(22), ms(23), ms(24));
  transcribe_log(kLogDebug, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f", avg(21),
                 avg(22), avg(23), avg(24));
}

}  // namespace transcribe

// Chunked streaming of the diarizer: the settings, the chunk loop with its
// two chunkings, the pre-encode and network graphs of one chunk, and the
// relative-position table.
#include "arch/sortformer/sortformer.hpp"

#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace transcribe {
namespace sortformer {
namespace {

// Runs a mel recording through the diarizer chunk by chunk. stream_forward cuts a window,
// pre-encodes it, joins the result behind the cached and FIFO embeddings, and runs encoder and
// head over the joined rows. The probabilities go to the speaker-cache update, whose result the
// next chunk reads, so chunks must run in order. Both graphs of a chunk share one ggml context
// held by the stream state, and one scheduler that is reset before each graph. The settings are
// resolved separately, from model keys, then presets, then the environment.
constexpr size_t kChunkCtxBytes = size_t{32} << 20;
// A transformer layer builds 34 nodes over 16 leaves.
constexpr int64_t kNodesPerTransformerLayer = 96;
// Leaves count in sched_size alone; graph_nodes and transformer_nodes budget nodes only. Raise
// both constants if transformer_layer grows past them.
constexpr int64_t kLeavesPerTransformerLayer = 32;

// Pops the dump prefix on every way out of a chunk.
struct PrefixGuard {
  // True between push and pop, so an explicit pop followed by the destructor takes the prefix off
  // once.
  bool pushed = false;
  void push() {
    dump_push_prefix("stream.chunk");
    pushed = true;
  }
  void pop() {
    if (pushed) dump_pop_prefix();
    pushed = false;
  }
  ~PrefixGuard() { pop(); }
};

}  // namespace

// stream_forward leaves the last chunk's context in place when it returns, so the final one is
// released here.
SortformerStreamState::~SortformerStreamState() {
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
}

// Fills n rows of width d, starting at position (n - 1) / 2 and counting down: n = 5 gives 2, 1,
// 0, -1, -2. A zero or negative n makes the start (0 - 1) / 2, which truncates to 0.
// stream_forward passes the same two vectors for every chunk.
void rel_pos_table(std::vector<float>& table, std::vector<float>& scratch, int32_t n, int32_t d) {
  fill_rel_pos_table(n, d, (std::max(0, n) - 1) / 2, PosPrecision::kSingle, table, scratch);
}

// One post-norm layer over x of shape [D, T]: self-attention, add and norm, then feed-forward, add
// and norm. No mask is given, so every frame attends to all T frames, cached ones included.
ggml_tensor* transformer_layer(ggml_context* ctx, const SortformerLayerWeights& w, ggml_tensor* x, int32_t D,
                               int32_t heads, int32_t T, bool flash) {
  // The division must be exact: the reshape in split needs hd * H * T to equal D * T.
  const int64_t H = heads, hd = D / heads;
  // The usual 1 / sqrt(hd) is split evenly over q and k, so both attention paths use a scale of 1.
  // With hd = 16 each side is multiplied by 0.5, and their product by 0.25 = 1 / sqrt(16).
  const float qk_scale = 1.0f / std::sqrt(std::sqrt(static_cast<float>(hd)));
  auto split = [&](ggml_tensor* weight, ggml_tensor* bias) {
    ggml_tensor* t = ggml_reshape_3d(ctx, graph::linear(ctx, x, weight, bias), hd, H, T);
    return ggml_permute(ctx, t, 0, 2, 1, 3);  // [hd, T, H]
  };
  // ggml_permute changes only the strides, so ggml_cont writes the heads out contiguously before
  // the scaling.
  ggml_tensor* q = ggml_scale(ctx, ggml_cont(ctx, split(w.q_weight, w.q_bias)), qk_scale);
  ggml_tensor* k = ggml_scale(ctx, ggml_cont(ctx, split(w.k_weight, w.k_bias)), qk_scale);
  ggml_tensor* v = ggml_cont(ctx, split(w.v_weight, w.v_bias));
  ggml_tensor* att = nullptr;
  if (flash) {
    // F16 keys and values unless the weights are F32.
    if (w.k_weight->type != GGML_TYPE_F32) {
      k = ggml_cast(ctx, k, GGML_TYPE_F16);
      v = ggml_cast(ctx, v, GGML_TYPE_F16);
    }
    att = accumulate_f32(ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f, 0.0f, 0.0f));  // [hd, H, T]
    // The flash result already has the heads of one frame side by side, so they join without the
    // permute that the other path needs.
    att = ggml_reshape_2d(ctx, att, D, T);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);                                   // [T_k, T_q, H]
    // The softmax runs over the first dimension, the keys, so the weights of one query sum to 1.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f, 0.0f);
    // ggml_mul_mat contracts the first dimension of both operands, so the values are turned to put
    // time first, matching the keys in probs.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                // [T, hd, H]
    ggml_tensor* o = ggml_mul_mat(ctx, vt, probs);                                     // [hd, T, H]
    att = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), D, T);
  }
  att = graph::linear(ctx, att, w.out_weight, w.out_bias);
  // The residual is added before the norm, and the normed sum y feeds both the feed-forward and
  // its own residual.
  ggml_tensor* y = layer_norm(ctx, ggml_add(ctx, x, att), w.norm_1_weight, w.norm_1_bias);
  ggml_tensor* f =
      graph::linear(ctx, ggml_relu(ctx, graph::linear(ctx, y, w.ff_in_weight, w.ff_in_bias)), w.ff_out_weight,
                    w.ff_out_bias);
  return layer_norm(ctx, ggml_add(ctx, y, f), w.norm_2_weight, w.norm_2_bias);
}

// Projects the encoder output to the transformer width, runs the layers and ends in a sigmoid per
// speaker. The speakers are scored independently, unlike with a softmax, so several can be active
// in one frame. Non-null proj_out and transformer_out receive the intermediate tensors.
ggml_tensor* build_head(ggml_context* ctx, const SortformerHParams& hp, const SortformerHeadWeights& head,
                        ggml_tensor* x, int32_t T, ggml_tensor** proj_out, ggml_tensor** transformer_out) {
  bool flash = true, unused = true;
  flash_attn_env(flash, unused);
  ggml_tensor* h =
      graph::linear(ctx, ggml_reshape_2d(ctx, x, x->ne[0], T), head.encoder_proj_weight, head.encoder_proj_bias);
  if (proj_out != nullptr) *proj_out = h;
  for (const SortformerLayerWeights& lw : head.layers)
    h = transformer_layer(ctx, lw, h, hp.tf_d_model, hp.tf_n_heads, T, flash);
  if (transformer_out != nullptr) *transformer_out = h;
  h = ggml_relu(ctx, h);
  h = ggml_relu(ctx, graph::linear(ctx, h, head.fc1_weight, head.fc1_bias));
  return ggml_sigmoid(ctx, graph::linear(ctx, h, head.single_spk_head_weight, head.single_spk_head_bias));
}

// Budget of the transformer layers alone, without the encoder share that graph_nodes adds.
int64_t transformer_nodes(const SortformerHParams& hp) noexcept {
  return graph_node_budget(0, hp.tf_n_layers, kNodesPerTransformerLayer, 0);
}

// The encoder's size plus the transformer layers' (checked sums).
int64_t graph_nodes(const SortformerHParams& hp) noexcept {
  return graph_node_budget(0, hp.tf_n_layers, kNodesPerTransformerLayer,
                           fastconformer_graph_nodes(hp.enc_n_layers, kGraphNodes));
}

// The scheduler has to track leaves as well as nodes, so a layer counts 96 + 32 = 128 here against
// 96 in graph_nodes.
int64_t sched_size(const SortformerHParams& hp) noexcept {
  return graph_node_budget(0, hp.tf_n_layers, kNodesPerTransformerLayer + kLeavesPerTransformerLayer,
                           fastconformer_sched_size(hp.enc_n_layers, kGraphNodes));
}

// The floor does not touch the node count, so the graph made with floor 0 in build_chunk_graph
// asks for the same nodes that chunk_context_budget counted.
GraphBudget chunk_graph_budget(const SortformerHParams& hp, size_t floor_bytes) noexcept {
  return fixed_graph_budget(graph_nodes(hp), floor_bytes);
}

// Covers the pre-encode graph and the network graph together, because stream_forward builds both
// in one context before it is freed. A third graph in that context would need its own entry.
GraphBudget chunk_context_budget(const SortformerHParams& hp) noexcept {
  return shared_context_budget({fixed_graph_budget(kGraphNodes), chunk_graph_budget(hp, kChunkCtxBytes)});
}

// Builds encoder blocks and head for T joined rows and returns the tensors the caller must fill
// and read. Failures come back as a record without a graph, which the caller detects through ok().
// The inputs have no data until the scheduler has allocated the graph.
SortformerChunkGraph build_chunk_graph(ggml_context* ctx, const SortformerHParams& hp,
                                       const parakeet::ParakeetHParams& enc_hp,
                                       const parakeet::ParakeetEncoderWeights& enc_w,
                                       const SortformerHeadWeights& head, const char* backend_name, int32_t T) {
  SortformerChunkGraph g;
  if (ctx == nullptr || T < 1) return g;
  const int32_t d = enc_hp.d_model;
  ggml_tensor* in = graph::graph_input(ctx, GGML_TYPE_F32, {d, T}, "stream.concat.in");
  // One row for each distance between two frames, from T - 1 down to -(T - 1): T = 3 needs 5 rows.
  ggml_tensor* pos = graph::graph_input(ctx, GGML_TYPE_F32, {d, 2 * int64_t{T} - 1}, "stream.pos_emb.in");
  if (in == nullptr || pos == nullptr) return g;
  // The scaling by sqrt(d) belongs to the graph and not to the buffers, so a cached frame that is
  // run again in later chunks is scaled once per run instead of repeatedly.
  ggml_tensor* x = ggml_scale(ctx, ggml_reshape_3d(ctx, in, d, T, 1), std::sqrt(static_cast<float>(d)));
  const PreEncodeOptions conv = parakeet::encoder_conv_options(enc_hp, backend_name);
  ConformerBlockParams p;
  p.d_model = d;
  p.n_head = enc_hp.n_heads;
  p.conv_kernel = enc_hp.conv_kernel;
  p.kv_cast_type = kKvCastAuto;
  bool flash = true, unused = true;
  // build_head reads the same switch, so encoder blocks and transformer layers agree on the
  // attention path.
  flash_attn_env(flash, unused);
  p.use_flash = flash;
  p.pw_as_matmul = conv.direct_pw;
  p.direct_conv0 = conv.direct_conv0;
  p.dw_direct = conv.direct_dw;
  p.direct_dw_pre_encode = conv.direct_dw_pre_encode;
  p.conv_norm_kind = 0;
  for (const FastConformerBlockWeights& b : enc_w.blocks) {
    x = conformer_block(ctx, x, pos, conformer_block_view(b, ctx), p);
    if (x == nullptr) return g;
  }
  ggml_tensor* probs = build_head(ctx, hp, head, x, T);
  ggml_set_name(probs, "stream.probs");
  // Marking the tensor as output keeps the allocator from reusing its memory before stream_forward
  // reads it.
  ggml_set_output(probs);
  ggml_cgraph* graph = new_budget_graph(ctx, chunk_graph_budget(hp, 0), nullptr);
  if (graph == nullptr) return g;
  ggml_build_forward_expand(graph, probs);
  // Assigned after the last step that can fail, so the early returns above hand back an unfilled
  // record.
  g.graph = graph;
  g.input = in;
  g.pos_emb = pos;
  g.probs = probs;
  return g;
}

// Processes the whole recording and leaves the result in state.cache. features holds n_mels rows
// of n_frames values. A failing chunk returns before its cache update, so the cache keeps what the
// earlier chunks left. A null session just means no abort checks.
transcribe_status stream_forward(SortformerStreamState& state, const SortformerHParams& hp,
                                 const parakeet::ParakeetHParams& enc_hp,
                                 const parakeet::ParakeetEncoderWeights& enc_w, const SortformerHeadWeights& head,
                                 const char* backend_name, ggml_backend_sched_t sched, int32_t n_threads,
                                 const SortformerStreamParams& params, const float* features, int32_t n_mels,
                                 int32_t n_frames, SessionCore* session) {
  const int64_t sub = hp.enc_subsampling_factor;
  const int32_t d = enc_hp.d_model, S = hp.max_speakers;
  // 1.
  if (sub <= 0 || params.chunk_len <= 0 || sched == nullptr || features == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The window and buffer sizes need these non-negative; callers fill the
  // record themselves.
  if (params.left_context < 0 || params.right_context < 0 || params.spkcache_len < 0)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 2.
  state.cache.reset(d);
  // 3.
  const bool aligned = params.first_chunk_frames > 0;
  // The aligned chunking gets its left context from overlap and drop and leaves lc and rc at 0, so
  // it has no use for context settings.
  if (aligned && (params.left_context != 0 || params.right_context != 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 4.
  const int64_t n = n_frames;
  // Placed after the reset, so an empty recording succeeds and still gets a reset cache.
  if (n <= 0) return TRANSCRIBE_OK;
  // A positive n_threads is used as given, even above 8; the cap holds for the automatic count.
  const int threads = n_threads > 0 ? n_threads : std::min(8, resolve_n_threads(0));
  // 5.
  int64_t m = 0;
  // m is the first mel frame not yet owned by a chunk. Chunk lengths are positive, so m grows on
  // each pass until end reaches n, where the loop returns.
  for (int32_t c = 0;; ++c) {
    if (session != nullptr && session->check_abort()) return TRANSCRIBE_ERR_ABORTED;
    int64_t begin = 0, end = 0, window_end = 0;
    int32_t lc = 0, rc = 0, drop = 0;
    if (!aligned) {
      // With sub = 8, chunk_len = 124 and both contexts 1, the second chunk has m = 992, end =
      // 1984 and the window 984 to 1992. The first chunk has nothing to its left, so left_mel is
      // 0.
      const int64_t left_mel = std::min(m, sub * params.left_context);
      end = std::min(n, m + sub * params.chunk_len);
      const int64_t right_mel = std::min(n - end, sub * params.right_context);
      begin = m - left_mel;
      window_end = end + right_mel;
      lc = static_cast<int32_t>((left_mel + sub / 2) / sub);
      // Rounds up, so a partial frame at the end of the recording counts as context: 3 mel frames
      // with sub = 8 give (3 + 7) / 8 = 1. left_mel is a multiple of sub, so lc is exact.
      rc = static_cast<int32_t>((right_mel + sub - 1) / sub);
    } else if (c == 0) {
      end = window_end = std::min<int64_t>(n, params.first_chunk_frames);
    } else {
      end = window_end = std::min(n, m + sub * params.chunk_len);
      // The overlap counts mel frames, while drop counts pre-encoded ones. With m = 100 and an
      // overlap of 16 the window starts at 84, and the drop later removes leading rows from its
      // encoding.
      begin = std::max<int64_t>(0, m - params.chunk_overlap_frames);
      drop = params.chunk_drop_frames;
    }
    const int64_t t = window_end - begin;
    const int64_t chunk_start = graph::now_us();
    auto elapsed = [&] { return graph::now_us() - chunk_start; };
    // Pushed when the chunk is finished or skipped; a chunk that ends in an error leaves no
    // record.
    SortformerChunkTrace trace;
    trace.window_begin = static_cast<int32_t>(begin);
    trace.window_end = static_cast<int32_t>(window_end);
    trace.left_frames = lc;
    trace.right_frames = rc;

    // T changes from chunk to chunk, so the graphs are rebuilt, and the old context goes first to
    // keep one alive at a time. If the new one fails, ctx is null and the destructor has nothing
    // to free.
    if (state.ctx != nullptr) ggml_free(state.ctx);
    state.ctx = new_graph_context(chunk_context_budget(hp), nullptr);
    if (state.ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    PrefixGuard prefix;
    prefix.push();

    // Pre-encode of the window.
    ggml_tensor* mel = graph::graph_input(state.ctx, GGML_TYPE_F32, {t, n_mels, 1, 1}, "chunk.mel.in");
    const PreEncodeOptions conv = parakeet::encoder_conv_options(enc_hp, backend_name);
    ggml_tensor* pre =
        mel != nullptr ? conformer_pre_encode(state.ctx, enc_w.pre_encode, mel, conv, "chunk.pre_encode", kFamily,
                                              nullptr)
                       : nullptr;
    ggml_cgraph* pre_graph = pre != nullptr ? new_budget_graph(state.ctx, fixed_graph_budget(kGraphNodes), nullptr) : nullptr;
    // One check is enough for input, pre-encode and graph, as each is null when the one before it
    // is.
    if (pre_graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_set_output(pre);
    ggml_build_forward_expand(pre_graph, pre);
    state.mel_buf.resize(static_cast<size_t>(t) * static_cast<size_t>(n_mels));
    // Each mel row is contiguous in time, so the window is cut from every row separately. With n =
    // 1000, t = 200 and begin = 300, row 2 is copied from offset 2300 to offset 400.
    for (int64_t r = 0; r < n_mels; ++r)
      std::memcpy(state.mel_buf.data() + r * t, features + r * n + begin, static_cast<size_t>(t) * sizeof(float));
    // Drops the allocations of the previous graph. The order reset, allocate, set data, compute
    // matters, because the input has no memory before the allocation.
    ggml_backend_sched_reset(sched);
    if (!alloc_graph_logged(sched, pre_graph, kFamily, 1, t)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(mel, state.mel_buf.data(), 0, state.mel_buf.size() * sizeof(float));
    sched_set_n_threads(sched, threads);
    if (ggml_backend_sched_graph_compute(sched, pre_graph) != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "sortformer streaming: pre_encode compute failed");
      return TRANSCRIBE_ERR_BACKEND;
    }
    int64_t n_pre = pre->ne[1];
    // The rows move to host memory now, since the scheduler is reset for the network graph before
    // they are used.
    state.pre_buf.resize(static_cast<size_t>(n_pre) * static_cast<size_t>(d));
    ggml_backend_tensor_get(pre, state.pre_buf.data(), 0, state.pre_buf.size() * sizeof(float));
    trace.pre_frames = static_cast<int32_t>(n_pre);
    const float* chunk = state.pre_buf.data();
    if (aligned && c > 0 && drop > 0) {
      // The whole window was overlap. The chunk adds no output and leaves the cache alone, but m
      // must still advance or the loop would repeat it. With drop = 2, n_pre = 2 ends here, while
      // n_pre = 5 goes on with 3 rows.
      if (n_pre <= drop) {
        trace.dropped_frames = static_cast<int32_t>(n_pre);
        trace.elapsed_us = elapsed();
        if (state.trace != nullptr) state.trace->push_back(trace);
        prefix.pop();
        m = end;
        if (end >= n) return TRANSCRIBE_OK;
        continue;
      }
      chunk += static_cast<size_t>(drop) * static_cast<size_t>(d);
      n_pre -= drop;
      trace.dropped_frames = drop;
    }

    // The network over cache, FIFO and chunk.
    SortformerCacheState& cache = state.cache;
    // Rows are ordered cache, FIFO, chunk: 188 + 124 + 126 frames give T = 438. The cache update
    // reads the probabilities by the same order, so the copies below must keep it.
    const int64_t T = int64_t{cache.spkcache_frames} + cache.fifo_frames + n_pre;
    trace.T = static_cast<int32_t>(T);
    state.input_buf.resize(static_cast<size_t>(T) * static_cast<size_t>(d));
    float* dst = state.input_buf.data();
    const size_t cache_values = static_cast<size_t>(cache.spkcache_frames) * static_cast<size_t>(d);
    const size_t fifo_values = static_cast<size_t>(cache.fifo_frames) * static_cast<size_t>(d);
    std::copy_n(cache.spkcache.data(), cache_values, dst);
    std::copy_n(cache.fifo.data(), fifo_values, dst + cache_values);
    std::copy_n(chunk, static_cast<size_t>(n_pre) * static_cast<size_t>(d), dst + cache_values + fifo_values);

    const SortformerChunkGraph g =
        build_chunk_graph(state.ctx, hp, enc_hp, enc_w, head, backend_name, static_cast<int32_t>(T));
    if (!g.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
    rel_pos_table(state.pos_table, state.inv_freq, static_cast<int32_t>(2 * T - 1), d);
    ggml_backend_sched_reset(sched);
    if (!alloc_graph_logged(sched, g.graph, kFamily, 2, T)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.input, state.input_buf.data(), 0, state.input_buf.size() * sizeof(float));
    ggml_backend_tensor_set(g.pos_emb, state.pos_table.data(), 0, state.pos_table.size() * sizeof(float));
    sched_set_n_threads(sched, threads);
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "sortformer streaming: infer compute failed");
      return TRANSCRIBE_ERR_BACKEND;
    }
    state.output_buf.resize(static_cast<size_t>(T) * static_cast<size_t>(S));
    ggml_backend_tensor_get(g.probs, state.output_buf.data(), 0, state.output_buf.size() * sizeof(float));
    // Popped before the cache update, so a dump made in there does not carry the chunk prefix.
    prefix.pop();
    // chunk and n_pre are already past the dropped rows, and chunk points into pre_buf, which must
    // stay unchanged until this call returns.
    sortformer_update_speaker_cache(cache, params, S, d, chunk, static_cast<int32_t>(n_pre), state.output_buf.data(),
                                    static_cast<int32_t>(T), lc, rc);
    trace.elapsed_us = elapsed();
    if (state.trace != nullptr) state.trace->push_back(trace);
    // Continues at end and not at window_end: the right context is read again as the next chunk's
    // own frames.
    m = end;
    if (end >= n) return TRANSCRIBE_OK;
  }
}

}  // namespace sortformer

namespace {

// The variable's leading base-10 integer; false when unset, empty or not
// starting with one.
bool env_int(const char* name, int32_t& out) {
  const char* text = env_str(name);
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (end == text) return false;
  // strtol saturates on overflow and long may be wider than 32 bits, so 99999999999 becomes
  // 2147483647. out stays untouched whenever the function returns false.
  out = static_cast<int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
  return true;
}

// A row has no left context, so that setting survives a preset.
void apply_preset(sortformer::SortformerStreamParams& p, const sortformer::SortformerPreset& row) {
  p.chunk_len = row.chunk_len;
  p.right_context = row.right_context;
  p.fifo_len = row.fifo_len;
  p.update_period = row.update_period;
  p.spkcache_len = row.spkcache_len;
}

}  // namespace

// Later sources win: built-in values, model keys, the preset argument, the preset named in the
// environment, then the single-field variables. Whatever out held before is discarded.
sortformer::SortformerStreamParams& sortformer_resolve_stream_params(sortformer::SortformerStreamParams& out,
                                                                     const sortformer::SortformerHParams& hp,
                                                                     int32_t preset) {
  using sortformer::kPresets;
  out = sortformer::SortformerStreamParams{};
  out.chunk_len = hp.stream_chunk_len > 0 ? hp.stream_chunk_len : 188;
  out.spkcache_len = hp.stream_spkcache_len > 0 ? hp.stream_spkcache_len : 188;
  out.update_period = hp.stream_update_period > 0 ? hp.stream_update_period : 188;
  // Taken without the positive check of its neighbours, so a zero or negative key is passed on.
  out.fifo_len = hp.stream_fifo_len;
  // Numbers 1 to 3 pick rows 0 to 2; another number keeps the model's settings.
  if (preset >= 1 && preset <= 3) apply_preset(out, kPresets[preset - 1]);
  // A name that matches no row changes nothing and logs nothing.
  if (const char* name = env_str("TRANSCRIBE_SORTFORMER_STREAM_PRESET"); name != nullptr)
    for (const sortformer::SortformerPreset& row : kPresets)
      if (std::strcmp(row.name, name) == 0) apply_preset(out, row);
  struct Override {
    const char* name;
    int32_t sortformer::SortformerStreamParams::*field;
    int32_t minimum;  // values below it are out of range
  };
  // The minimums 1 and 0 mirror the argument checks at the top of stream_forward. INT32_MIN admits
  // every value, since env_int clamps to it.
  static constexpr Override kOverrides[] = {
      {"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", &sortformer::SortformerStreamParams::chunk_len, 1},
      {"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", &sortformer::SortformerStreamParams::fifo_len, INT32_MIN},
      {"TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", &sortformer::SortformerStreamParams::spkcache_len, 0},
      {"TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", &sortformer::SortformerStreamParams::update_period, INT32_MIN},
      {"TRANSCRIBE_SORTFORMER_STREAM_RC", &sortformer::SortformerStreamParams::right_context, 0},
      {"TRANSCRIBE_SORTFORMER_STREAM_LC", &sortformer::SortformerStreamParams::left_context, 0},
  };
  for (const Override& o : kOverrides) {
    int32_t v = 0;
    if (!env_int(o.name, v)) continue;
    // The value resolved so far stays: preset 2 with a chunk length variable of 0 keeps 124.
    if (v < o.minimum) {
      transcribe_log(kLogWarn, "sortformer streaming: %s=%s out of range; ignored", o.name, env_str(o.name));
      continue;
    }
    out.*(o.field) = v;
  }
  return out;
}

}  // namespace transcribe

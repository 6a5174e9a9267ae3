// Cache-aware streaming: the per-layer caches, the positional projection
// memo, the graph of one chunk and the step that encodes a chunk with the
// caches, rolls them and decodes the new encoder frames.
#include "arch/parakeet/parakeet.hpp"

#include "batch.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "status_texts.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace transcribe::parakeet {

namespace {

// The mask is added to the attention scores, so minus infinity gives a weight of zero after the
// softmax and 0 leaves a score as it is.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Marked as an output so that the graph allocator does not reuse its memory for a later node;
// stream_step reads these tensors after the graph has run.
ggml_tensor* output_tensor(ggml_context* ctx, int64_t ne0, int64_t ne1, const char* format, int layer) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  if (t == nullptr) return nullptr;
  char name[64];
  std::snprintf(name, sizeof name, format, layer);
  ggml_set_name(t, name);
  ggml_set_output(t);
  return t;
}

// A negative left context means fully causal, so a kernel of 9 needs 8 past frames. The cache
// tensors and the padding in the graph builder both use this value and must agree.
int32_t conv_cache_frames(const ParakeetHParams& hp) {
  return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

// The row count of -1 matches no real table, so the next graph takes the embedding as an input
// again. A cached graph may point at these tensors; fill_pos_proj_cache invalidates it before
// coming here.
void free_memo(ParakeetStreamCaches& c) noexcept {
  safe_buffer_free(c.pos_proj_buffer);
  c.pos_proj_buffer = nullptr;
  if (c.pos_proj_ctx != nullptr) ggml_free(c.pos_proj_ctx);
  c.pos_proj_ctx = nullptr;
  c.pos_proj.clear();
  c.pos_proj_rows = -1;
}

// A negative layer leaves out the layer suffix. A null tensor is skipped, which happens for the
// channel output when a layer has none.
void dump_chunk(const char* what, int32_t chunk, int32_t layer, const ggml_tensor* t, const char* stage) {
  char name[96];
  if (layer >= 0) std::snprintf(name, sizeof name, "stream.chunk.%d.%s_%d", chunk, what, layer);
  else std::snprintf(name, sizeof name, "stream.chunk.%d.%s", chunk, what);
  if (t != nullptr) dump_tensor(name, t, stage);
}

transcribe_status fail(transcribe_status st, const char* format, auto... args) {
  return log_error_status(st, format, args...);
}

}  // namespace

// Forgets the graph but frees nothing: the tensors belong to the session's compute context. Code
// that rebuilds that context or resets the scheduler has to call this first, since a reused graph
// is run without a new allocation.
void StreamGraphCache::invalidate() noexcept {
  graph = nullptr;
  mel_in = pos_emb_in = chunked_mask_in = prompt_one_hot_in = spk_mask_in = bg_mask_in = output = nullptr;
  channel_out.clear();
  time_out.clear();
  k_out.clear();
  v_out.clear();
  n_mel_frames = drop_extra = pos_proj_rows = attn_kv_type = -1;
  speaker_masks = false;
  cache_buffer = nullptr;
  valid = false;
}

// Also clears up after a half-finished init_stream_caches. With ready false, stream_step refuses
// to run until the caches have been built again.
void release_stream_caches(ParakeetStreamCaches& c) noexcept {
  safe_buffer_free(c.buffer);
  c.buffer = nullptr;
  if (c.ctx != nullptr) ggml_free(c.ctx);
  c.ctx = nullptr;
  free_memo(c);
  c.last_channel.clear();
  c.last_time.clear();
  c.last_k.clear();
  c.last_v.clear();
  c.cached_frames = 0;
  c.ready = false;
}

// Allocates the caches once per session and returns early afterwards, without clearing old
// contents; stream_begin does that. Any failure leaves ready false, so a later call tries again.
transcribe_status init_stream_caches(ParakeetSession& s, const ParakeetModel& m) {
  ParakeetStreamCaches& c = s.stream.block.caches;
  // 1.
  if (c.ready) return TRANSCRIBE_OK;
  // 2.
  const ParakeetHParams& hp = m.hparams;
  const int32_t n = static_cast<int32_t>(m.weights.blocks.size());
  const int32_t D = hp.d_model, Ct = hp.att_context_left, Kc = conv_cache_frames(hp);
  // A cache of zero width or depth could not be built, so a model without left attention context
  // or without past convolution frames is refused here.
  if (n < 1 || D < 1 || Ct < 1 || Kc < 1)
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n, D, Ct,
                Kc);
  // 3.
  c.ctx = new_tensor_context(static_cast<size_t>(4 * n + 8), 0, true, nullptr);
  if (c.ctx == nullptr) return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream init_caches: ggml_init failed");
  // 4.
  c.last_channel.assign(static_cast<size_t>(n), nullptr);
  c.last_time.assign(static_cast<size_t>(n), nullptr);
  c.last_k.assign(static_cast<size_t>(n), nullptr);
  c.last_v.assign(static_cast<size_t>(n), nullptr);
  // Creates the tensor's description alone; the context holds no data. The memory for all layers
  // comes in one piece from the backend allocation below.
  auto make = [&](int64_t a, int64_t b, const char* format, int i) {
    ggml_tensor* t = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, a, b);
    if (t == nullptr) return t;
    char name[64];
    std::snprintf(name, sizeof name, format, i);
    ggml_set_name(t, name);
    return t;
  };
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    c.last_channel[k] = make(D, Ct, "stream.cache.last_channel.%d", i);
    // The time cache has time as its first dimension, unlike the other three, which store one
    // D-wide row per frame.
    c.last_time[k] = make(Kc, D, "stream.cache.last_time.%d", i);
    // Keys and values are kept next to the raw channel cache because a step uses one form or the
    // other: the key and value pair normally, the channel cache while dumping.
    c.last_k[k] = make(D, Ct, "stream.cache.last_k.%d", i);
    c.last_v[k] = make(D, Ct, "stream.cache.last_v.%d", i);
    if (c.last_channel[k] == nullptr || c.last_time[k] == nullptr || c.last_k[k] == nullptr ||
        c.last_v[k] == nullptr) {
      release_stream_caches(c);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  // 5.
  c.buffer = ggml_backend_alloc_ctx_tensors(c.ctx, m.devices.primary);
  if (c.buffer == nullptr) {
    release_stream_caches(c);
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream init_caches: backend buffer alloc failed");
  }
  // 6.
  c.cached_frames = 0;
  // Fresh caches hold nothing of a stream, so its position goes back to the start with them.
  s.stream.block.frames_consumed = 0;
  // Set last, so ready implies that the tensors exist and have a buffer.
  c.ready = true;
  return TRANSCRIBE_OK;
}

// Builds the graph for one chunk size: mel in, encoder frames and updated caches out. It reads the
// caches through io and fills io's output lists, but does not write back to the caches;
// stream_step does that after the run. An empty EncoderGraph means failure, so callers test output
// and graph.
EncoderGraph build_streaming_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                           int32_t n_mel_frames, int32_t drop_extra, StreamCacheIO& io,
                                           int32_t attn_kv_type, const char* backend_name, bool speaker_masks) {
  EncoderGraph g;
  const size_t n = w.blocks.size();
  // 1.
  if (ctx == nullptr || n_mel_frames < 1) {
    transcribe_log(kLogError, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
    return {};
  }
  if (hp.subsampling_factor != 8) {
    transcribe_log(kLogError, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   hp.subsampling_factor);
    return {};
  }
  if (hp.att_context_style != kStyleChunkedLimited) {
    transcribe_log(kLogError, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return {};
  }
  // The vectors are indexed per layer below, so their sizes must match the model before anything
  // is built.
  if (io.channel_in.size() != n || io.time_in.size() != n) {
    transcribe_log(kLogError,
                   "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                   "time=%zu)",
                   static_cast<int>(n), io.channel_in.size(), io.time_in.size());
    return {};
  }
  // The code below reads layer 0 to learn the cache sizes, so a model without layers has to leave
  // here.
  if (n == 0) return {};
  // 2. Streaming always subsamples causally and without length masks.
  PreEncodeOptions conv = encoder_conv_options(hp, backend_name);
  // A causal convolution sees no future frames, so a frame's result does not depend on where the
  // stream was cut into chunks.
  conv.causal = true;
  conv.separate_masks = false;
  // 3.
  g.mel_in = graph::graph_input(ctx, GGML_TYPE_F32, {n_mel_frames, hp.num_mels}, "stream.mel.in");
  if (g.mel_in == nullptr) return {};
  ggml_tensor* x =
      conformer_pre_encode(ctx, w.pre_encode, g.mel_in, conv, "stream.enc.pre_encode", "parakeet stream", nullptr);
  if (x == nullptr) return {};
  g.pre_encode_out = x;
  // 4.
  if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
  // 5.
  const int64_t T0 = x->ne[1];
  if (drop_extra > 0) {
    // At least one frame must remain, or the attention would have no query at all.
    if (drop_extra >= T0) {
      transcribe_log(kLogError, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                     static_cast<long long>(T0));
      return {};
    }
    // Skips the leading rows by starting the view drop_extra rows in: with T0 = 3 and drop_extra =
    // 2 only row 2 stays. ggml_cont then copies it into tensors of its own, so later operations
    // get contiguous data.
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], T0 - drop_extra, x->nb[1],
                                    static_cast<size_t>(drop_extra) * x->nb[1]));
  }
  const int64_t T = x->ne[1];
  // 6.
  if (hp.has_spk_kernel) {
    // Without masks both inputs stay null and are passed on as null, so the kernels are still
    // injected but there is nothing to upload.
    if (speaker_masks) {
      g.spk_mask_in = graph::graph_input(ctx, GGML_TYPE_F32, {1, T}, "stream.spk_mask.in");
      g.bg_mask_in = graph::graph_input(ctx, GGML_TYPE_F32, {1, T}, "stream.bg_mask.in");
    }
    x = inject_speaker_kernels(ctx, x, w, hp, g.spk_mask_in, g.bg_mask_in);
  }
  // 7.
  const int64_t Ct = io.channel_in[0]->ne[1];
  // Key and value caches spare projecting the cached frames again. Dumping turns them off, because
  // the dump writes the channel caches, which would otherwise not be updated.
  const bool kv_mode = !dump_active() && io.k_in.size() == n && io.v_in.size() == n;
  // 8.
  const int64_t P = Ct + 2 * T - 1;
  // The memo fits one table length only. P counts the relative offsets from T + Ct - 1, the newest
  // frame looking at the oldest cache slot, to -(T - 1): with Ct = 70 and T = 7 that is 83.
  bool memo = io.pos_proj_rows == P && io.pos_proj.size() == n;
  // A single missing layer rejects the memo as a whole, since the blocks share one choice between
  // table and memo.
  for (size_t i = 0; memo && i < n; ++i) memo = io.pos_proj[i] != nullptr;
  if (!memo) {
    g.pos_emb_in = graph::graph_input(ctx, GGML_TYPE_F32, {hp.d_model, P}, "stream.pos_emb.in");
    if (g.pos_emb_in == nullptr) return {};
  }
  // 9.
  g.chunked_mask_in = graph::graph_input(ctx, GGML_TYPE_F32, {T + Ct, T, 1, 1}, "stream.attn.chunked_mask.in");
  // Each of the T queries can look at Ct cached frames followed by the T frames of the chunk,
  // hence T + Ct columns.
  if (g.chunked_mask_in == nullptr) return {};
  // 10.
  g.graph = new_budget_graph(ctx, encoder_budget(hp, 0), nullptr);
  if (g.graph == nullptr) return {};
  // 11.
  ConformerBlockParams p;
  p.d_model = hp.d_model;
  p.n_head = hp.n_heads;
  p.conv_kernel = hp.conv_kernel;
  p.kv_cast_type = attn_kv_type;
  bool flash = true, unused = true;
  flash_attn_env(flash, unused);
  p.use_flash = flash;
  p.pw_as_matmul = conv.direct_pw;
  p.direct_conv0 = conv.direct_conv0;
  p.dw_direct = conv.direct_dw;
  p.direct_dw_pre_encode = conv.direct_dw_pre_encode;
  p.mask_mode = 1;
  p.att_mask = g.chunked_mask_in;
  // The convolution is causal: its left context comes from the time cache.
  p.conv_pad_left = conv_cache_frames(hp);
  // Right padding applies when both convolution contexts are given explicitly; otherwise the
  // convolution looks at past frames alone.
  p.conv_pad_right = hp.conv_context_left >= 0 && hp.conv_context_right >= 0 ? hp.conv_context_right : 0;
  p.conv_norm_kind = hp.conv_norm_type == kLayerNorm ? 1 : 0;
  p.chunk_frames = static_cast<int32_t>(T);
  // The cache outputs do not feed the encoder output, so expanding the graph from that output
  // would miss them. The blocks get the graph itself so that they can add those copies.
  p.graph = g.graph;
  // 12.
  const int64_t Kc = io.time_in[0]->ne[0];
  io.channel_out.assign(n, nullptr);
  io.time_out.assign(n, nullptr);
  // Left empty outside key and value mode. stream_step tells the mode from the length of this
  // list, so it must be either 0 or n.
  io.k_out.assign(kv_mode ? n : 0, nullptr);
  io.v_out.assign(kv_mode ? n : 0, nullptr);
  for (size_t i = 0; i < n; ++i) {
    const int li = static_cast<int>(i);
    ggml_tensor* tm = output_tensor(ctx, Kc, hp.d_model, "stream.cache_tm_out.%d", li);
    if (tm == nullptr) return {};
    io.time_out[i] = tm;
    // A copy per layer, so the cache pointers of one layer do not carry over into the next.
    ConformerBlockParams bp = p;
    bp.att_cache_in = io.channel_in[i];
    bp.conv_cache_in = io.time_in[i];
    bp.conv_cache_out = tm;
    if (kv_mode) {
      ggml_tensor* ko = output_tensor(ctx, hp.d_model, Ct, "stream.cache_k_out.%d", li);
      ggml_tensor* vo = output_tensor(ctx, hp.d_model, Ct, "stream.cache_v_out.%d", li);
      if (ko == nullptr || vo == nullptr) return {};
      io.k_out[i] = ko;
      io.v_out[i] = vo;
      bp.k_cache_in = io.k_in[i];
      bp.v_cache_in = io.v_in[i];
      bp.k_cache_out = ko;
      bp.v_cache_out = vo;
    } else {
      ggml_tensor* co = output_tensor(ctx, hp.d_model, Ct, "stream.cache_ch_out.%d", li);
      if (co == nullptr) return {};
      // Stands in for the key and value outputs in this mode; a layer has one form or the other,
      // not both.
      io.channel_out[i] = co;
      bp.att_cache_out = co;
    }
    bp.pos_proj = memo ? io.pos_proj[i] : nullptr;
    x = conformer_block(ctx, x, g.pos_emb_in, block_view(w.blocks[i], ctx), bp, nullptr);
    if (x == nullptr) return {};
    g.layer_outputs.push_back(x);
  }
  // 13.
  ggml_set_name(x, "enc.final");
  g.blocks_out = x;
  ggml_tensor* out = x;
  if (hp.has_prompt) {
    // With a prompt the block output is an inner node. Marking it keeps its data readable after
    // the run, next to the prompted output.
    ggml_set_output(x);
    g.prompt_one_hot_in = graph::graph_input(ctx, GGML_TYPE_F32, {hp.num_prompts, T, 1, 1}, "prompt.one_hot.in");
    if (g.prompt_one_hot_in == nullptr) {
      transcribe_log(kLogError, "parakeet streaming encoder: failed to allocate prompt.one_hot.in tensor");
      return {};
    }
    // Joins along the feature dimension, so each frame becomes d_model + num_prompts wide before
    // the two-layer projection.
    ggml_tensor* y = ggml_concat(ctx, x, ggml_reshape_3d(ctx, g.prompt_one_hot_in, hp.num_prompts, T, 1), 0);
    y = ggml_relu(ctx, graph::linear(ctx, y, w.prompt_mlp.w0, w.prompt_mlp.b0));
    y = graph::linear(ctx, y, w.prompt_mlp.w2, w.prompt_mlp.b2);
    ggml_set_name(y, "enc.prompted");
    out = g.prompted = y;
  }
  ggml_set_output(out);
  ggml_build_forward_expand(g.graph, out);
  if (hp.has_prompt) ggml_build_forward_expand(g.graph, g.blocks_out);
  g.output = out;
  return g;
}

// Opens, for each of the T new frames, the columns it may attend to. With left 4, right 1, t_cache
// 4, T 2 and K 6, groups are 2 wide and 2 back are visible: both rows open columns 0 to 5 with a
// full cache, but 2 to 5 when only 2 frames are cached.
void fill_stream_chunk_mask(std::vector<float>& mask, int32_t K, int32_t T, int32_t t_cache, int32_t cached,
                            int32_t left, int32_t right) {
  mask.assign(static_cast<size_t>(K) * static_cast<size_t>(std::max(T, 0)), kNegInf);
  // Frames are handled in groups of right + 1, and a frame sees its whole group. That is how it
  // gets its right context without waiting past the chunk.
  const int64_t f = int64_t{std::max(right, 0)} + 1;
  // The left context is cut to whole groups: left 5 with groups of 2 looks back 2 groups.
  const int64_t cl = std::max(left, 0) / f;
  // The cache fills from the right, so columns below this one hold no real frame yet and must stay
  // closed.
  const int64_t first_real = int64_t{t_cache} - cached;
  for (int64_t r = 0; r < T; ++r) {
    // Queries sit at the end of the key axis. Groups are counted from column 0, so the rows of a
    // chunk share one group when t_cache is a multiple of f and T equals f.
    const int64_t i = K - T + r;
    const int64_t g = i / f;
    const int64_t h = std::max<int64_t>(0, g - cl) * f;
    const int64_t hi = f * (g + 1);
    float* row = mask.data() + static_cast<size_t>(r) * static_cast<size_t>(K);
    // The upper bound is cut at K, since a group may reach past the frames of a short chunk.
    for (int64_t j = std::max(h, first_real); j < std::min<int64_t>(hi, K); ++j) row[j] = 0.0f;
  }
}

// freqs is handed in by the caller next to the table, so the session keeps both between steps
// instead of allocating them for each chunk.
void fill_relative_positions(std::vector<float>& table, std::vector<float>& freqs, int32_t D, int64_t rows,
                             int64_t first) {
  fill_rel_pos_table(rows, D, first, PosPrecision::kSingle, table, freqs);
}

// Frames beyond n get fill_value, and values beyond the tensor's length are ignored. Three values
// for five frames with a fill of 1 end in two ones; null values give the fill throughout.
void upload_frame_values(ggml_tensor* t, const float* values, int32_t n, float fill_value) {
  if (t == nullptr) return;
  const int64_t T = ggml_nelements(t);
  std::vector<float> v(static_cast<size_t>(T), fill_value);
  if (values != nullptr)
    for (int64_t i = 0; i < std::min<int64_t>(T, n); ++i) v[static_cast<size_t>(i)] = values[i];
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// First, middle and last layer, without repeats: 24 layers give 0, 12 and 23, two give 0 and 1,
// one gives 0, and none gives an empty list.
std::vector<int32_t> stream_dump_layers(int32_t n) {
  std::vector<int32_t> out;
  for (int32_t l : {0, n / 2, n - 1})
    if (l >= 0 && l < n) out.push_back(l);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

GraphBudget pos_proj_budget(int64_t blocks) noexcept { return graph_budget(512, blocks, 4, 64, size_t{4} << 20); }

// Projects the position table once per layer into lasting device memory, so later chunks with the
// same P skip both the upload and the projection. It needs s.pos_emb to hold the P rows of the
// step just run. It also resets the shared scheduler, so the chunk's outputs must have been read
// before the call.
transcribe_status fill_pos_proj_cache(ParakeetSession& s, const ParakeetModel& m, int32_t P) {
  ParakeetStreamCaches& c = s.stream.block.caches;
  const ParakeetHParams& hp = m.hparams;
  const int32_t D = hp.d_model;
  const size_t n = m.weights.blocks.size();
  // 1.
  if (P < 1 || s.pos_emb.size() < static_cast<size_t>(P) * static_cast<size_t>(D))
    return fail(TRANSCRIBE_ERR_BACKEND, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                s.pos_emb.size(), P, D);
  // 2.
  s.stream.graph_cache.invalidate();
  // The old memo goes before the new one is built, so a failure below leaves no memo, and steps
  // fall back to uploading the table.
  free_memo(c);
  // 3.
  c.pos_proj_ctx = new_tensor_context(n + 2, 0, true, nullptr);
  if (c.pos_proj_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Kept local until the projection has succeeded. The caches thus never advertise tensors whose
  // contents were not computed.
  std::vector<ggml_tensor*> memo(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    memo[i] = ggml_new_tensor_2d(c.pos_proj_ctx, GGML_TYPE_F32, D, P);
    if (memo[i] == nullptr) {
      free_memo(c);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    char name[64];
    std::snprintf(name, sizeof name, "stream.pos_proj.%d", static_cast<int>(i));
    ggml_set_name(memo[i], name);
  }
  // A buffer of its own, apart from the scheduler's memory, so the values outlive scheduler resets
  // and rebuilt compute contexts.
  c.pos_proj_buffer = ggml_backend_alloc_ctx_tensors(c.pos_proj_ctx, m.devices.primary);
  if (c.pos_proj_buffer == nullptr) {
    free_memo(c);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // 4. The same projection the block would compute, into the memo.
  const GraphBudget budget = pos_proj_budget(static_cast<int64_t>(n));
  ggml_context* tmp = new_graph_context(budget, nullptr);
  if (tmp == nullptr) {
    free_memo(c);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Frees the temporary context on each of the returns below. The memo tensors live in another
  // context and are not affected.
  struct Free {
    ggml_context* ctx;
    ~Free() { ggml_free(ctx); }
  } guard{tmp};
  ggml_tensor* pos = graph::graph_input(tmp, GGML_TYPE_F32, {D, P}, "pos_proj.pos_emb.in");
  ggml_cgraph* graph = new_budget_graph(tmp, budget, nullptr);
  if (pos == nullptr || graph == nullptr) {
    free_memo(c);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  for (size_t i = 0; i < n; ++i) {
    ggml_tensor* proj = graph::linear(tmp, pos, m.weights.blocks[i].attn_linear_pos_weight, nullptr);
    // Copying into the memo tensor makes the persistent memory the end of the graph, so the result
    // needs no trip through the host.
    ggml_build_forward_expand(graph, ggml_cpy(tmp, proj, memo[i]));
  }
  // 5.
  if (!ensure_scheduler(s, m)) {
    free_memo(c);
    return fail(TRANSCRIBE_ERR_BACKEND, "parakeet stream: sched_new failed");
  }
  // Releases the chunk graph's allocation, which is why the cached graph was invalidated at the
  // start of this function.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, graph, "parakeet", 3, P)) {
    free_memo(c);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(pos, s.pos_emb.data(), 0, static_cast<size_t>(P) * static_cast<size_t>(D) * sizeof(float));
  sched_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) {
    ggml_backend_sched_reset(s.sched);
    free_memo(c);
    return TRANSCRIBE_ERR_BACKEND;
  }
  // Leaves the scheduler free for the next chunk, whose graph is built and allocated anew because
  // the graph cache is empty now.
  ggml_backend_sched_reset(s.sched);
  c.pos_proj = std::move(memo);
  // Set together with the tensor list; the graph builder checks both before it uses the memo.
  c.pos_proj_rows = P;
  return TRANSCRIBE_OK;
}

// Encodes one chunk and decodes it. The order matters: upload inputs, compute, copy the output to
// the host, roll the caches, refresh the memo, then decode. mel holds cache frames plus new ones,
// while consumed counts the new ones alone. New tokens are appended to s.emitted.
transcribe_status stream_step(ParakeetSession& s, const ParakeetModel& m, const float* mel, int32_t n_mel_frames,
                              int32_t drop_extra, int32_t consumed, const float* spk_values, const float* bg_values,
                              int32_t n_values) {
  ParakeetStream& st = s.stream;
  StreamCacheBlock& blk = st.block;
  ParakeetStreamCaches& c = blk.caches;
  StreamGraphCache& gc = st.graph_cache;
  const ParakeetHParams& hp = m.hparams;
  const int32_t n_layers = static_cast<int32_t>(m.weights.blocks.size());
  const int32_t n_mels = hp.num_mels;
  // init_stream_caches must have succeeded first; stream_begin takes care of that.
  if (!c.ready || mel == nullptr || n_mel_frames < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 1.
  const int32_t kv_type = attn_kv_type_of(s.kv_type);
  const bool dumping = dump_active();
  const std::vector<int32_t> dump_layers = stream_dump_layers(n_layers);
  if (dumping) {
    char name[64];
    std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", blk.chunk_index);
    const int64_t shape[2] = {n_mels, n_mel_frames};
    dump_host_f32(name, mel, int64_t{n_mels} * n_mel_frames, shape, 2, "streaming.mel_in");
    // Written before the run, so the dump shows the caches as this chunk sees them. The matching
    // outputs are dumped after it.
    for (int32_t l : dump_layers) {
      dump_chunk("cache_lc_in", blk.chunk_index, l, c.last_channel[static_cast<size_t>(l)], "streaming.cache_in");
      dump_chunk("cache_lt_in", blk.chunk_index, l, c.last_time[static_cast<size_t>(l)], "streaming.cache_in");
    }
  }
  // 2.
  StreamCacheIO io;
  io.channel_in = c.last_channel;
  io.time_in = c.last_time;
  io.k_in = c.last_k;
  io.v_in = c.last_v;
  io.pos_proj = c.pos_proj;
  io.pos_proj_rows = c.pos_proj_rows;
  // Both tracks are needed; one alone counts as no speaker masks.
  const bool masks = spk_values != nullptr && bg_values != nullptr;
  // 3.
  EncoderGraph g;
  // Whatever shapes the graph is part of this key, the cache buffer included, because the graph
  // points straight into it. Dumping forces a rebuild. A steady stream reuses the graph once the
  // memo for its chunk size exists.
  const bool reuse = !dumping && gc.valid && s.compute_ctx != nullptr && s.sched != nullptr &&
                     gc.n_mel_frames == n_mel_frames && gc.drop_extra == drop_extra &&
                     gc.pos_proj_rows == c.pos_proj_rows && gc.attn_kv_type == kv_type && gc.speaker_masks == masks &&
                     gc.cache_buffer == c.buffer;
  if (reuse) {
    g.graph = gc.graph;
    g.mel_in = gc.mel_in;
    g.pos_emb_in = gc.pos_emb_in;
    g.chunked_mask_in = gc.chunked_mask_in;
    g.prompt_one_hot_in = gc.prompt_one_hot_in;
    g.spk_mask_in = gc.spk_mask_in;
    g.bg_mask_in = gc.bg_mask_in;
    g.output = gc.output;
    io.channel_out = gc.channel_out;
    io.time_out = gc.time_out;
    io.k_out = gc.k_out;
    io.v_out = gc.v_out;
  } else {
    // 4.
    gc.invalidate();
    // The tensor lives in the compute context that is about to be replaced, so the pointer must
    // not outlast it.
    s.last_enc_out = nullptr;
    if (new_compute_ctx(s, encoder_budget(hp, 16)) != TRANSCRIBE_OK)
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream: ggml_init compute_ctx failed");
    g = build_streaming_encoder_graph(s.compute_ctx, m.weights, hp, n_mel_frames, drop_extra, io, kv_type,
                                      m.backend_name.c_str(), masks);
    if (g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // 5.
    if (!ensure_scheduler(s, m)) return fail(TRANSCRIBE_ERR_BACKEND, "parakeet stream: sched_new failed");
    // Frees the previous graph's allocation before the new graph is placed.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_graph_logged(s.sched, g.graph, "parakeet", 2, g.output->ne[1]))
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream: alloc_graph failed");
    // A graph that still takes the position table as input is not kept: the memo filled after this
    // step resets the scheduler and makes that graph obsolete. So a first chunk fills the memo, a
    // second of the same size builds the lasting graph, and the third reuses it.
    if (!dumping && g.pos_emb_in == nullptr) {
      gc.graph = g.graph;
      gc.mel_in = g.mel_in;
      gc.pos_emb_in = nullptr;
      gc.chunked_mask_in = g.chunked_mask_in;
      gc.prompt_one_hot_in = g.prompt_one_hot_in;
      gc.spk_mask_in = g.spk_mask_in;
      gc.bg_mask_in = g.bg_mask_in;
      gc.output = g.output;
      gc.channel_out = io.channel_out;
      gc.time_out = io.time_out;
      gc.k_out = io.k_out;
      gc.v_out = io.v_out;
      gc.n_mel_frames = n_mel_frames;
      gc.drop_extra = drop_extra;
      gc.pos_proj_rows = c.pos_proj_rows;
      gc.attn_kv_type = kv_type;
      gc.speaker_masks = masks;
      gc.cache_buffer = c.buffer;
      gc.valid = true;
    }
  }
  // Encoder frames after the drop, taken from the graph itself, so the sizes below hold for a
  // reused graph as well.
  const int32_t T = static_cast<int32_t>(g.output->ne[1]);
  const int32_t D = static_cast<int32_t>(g.output->ne[0]);
  const int32_t Ct = static_cast<int32_t>(c.last_channel[0]->ne[1]);
  const int32_t P = Ct + 2 * T - 1;
  // 6.
  ggml_backend_tensor_set(g.mel_in, mel, 0, static_cast<size_t>(n_mels) * static_cast<size_t>(n_mel_frames) * sizeof(float));
  if (masks && g.spk_mask_in != nullptr) {
    // Frames without a value count as the speaker's, with 1 here and 0 in the background mask.
    upload_frame_values(g.spk_mask_in, spk_values, n_values, 1.0f);
    upload_frame_values(g.bg_mask_in, bg_values, n_values, 0.0f);
  }
  if (g.pos_emb_in != nullptr) {
    // The session keeps these rows: the memo is projected from them.
    fill_relative_positions(s.pos_emb, s.inv_freq, hp.d_model, P, T + Ct - 1);
    ggml_backend_tensor_set(g.pos_emb_in, s.pos_emb.data(), 0, s.pos_emb.size() * sizeof(float));
  }
  std::vector<float> mask;
  // Uses the fill level before this chunk. It then grows by T up to Ct: with T = 7 and Ct = 70 the
  // cache is full after ten chunks, and the mask hides no empty slots from then on.
  fill_stream_chunk_mask(mask, T + Ct, T, Ct, c.cached_frames, blk.att_context_left, blk.att_context_right);
  ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  if (g.prompt_one_hot_in != nullptr) {
    const char* language = st.run_params.language;
    const int32_t N = static_cast<int32_t>(g.prompt_one_hot_in->ne[0]);
    const int32_t id = prompt_id_for_language(hp, language);
    // Checked before the compute, so an unknown language leaves caches and stream position as they
    // were.
    if (id < 0) {
      const bool has = language != nullptr;
      return fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "parakeet stream: language %s%s%s not in prompt dictionary",
                  has ? "\"" : "", has ? language : "<null>", has ? "\"" : "");
    }
    // The id becomes an index into the one-hot vector, so it must lie below that vector's length.
    if (id >= N) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet stream: prompt_id %d out of range [0, %d)", id, N);
    std::vector<float> one_hot;
    fill_prompt_one_hot(one_hot, N, T, 1, {id});
    ggml_backend_tensor_set(g.prompt_one_hot_in, one_hot.data(), 0, one_hot.size() * sizeof(float));
  }
  // 7.
  sched_set_n_threads(s.sched, s.n_threads);
  const ggml_status cst = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (cst != GGML_STATUS_SUCCESS) {
    // After a failed run the scheduler's state is in doubt, so the next step builds and allocates
    // its graph again.
    gc.invalidate();
    return fail(TRANSCRIBE_ERR_BACKEND, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cst));
  }
  s.last_enc_out = g.output;
  // 8.
  s.enc_host.resize(static_cast<size_t>(D) * static_cast<size_t>(T));
  // The decoder works on this host copy. It must be taken here, as the memo fill further down
  // releases the memory behind g.output.
  ggml_backend_tensor_get(g.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (dumping) {
    char name[64];
    std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", blk.chunk_index);
    const int64_t shape[2] = {T, D};
    // A single frame is dumped as a plain vector of D values, so shape + 1 skips the time
    // dimension.
    if (T > 1) dump_host_f32(name, s.enc_host.data(), int64_t{T} * D, shape, 2, "streaming.enc_out");
    else dump_host_f32(name, s.enc_host.data(), D, shape + 1, 1, "streaming.enc_out");
    for (int32_t l : dump_layers) {
      const size_t k = static_cast<size_t>(l);
      dump_chunk("cache_lc_out", blk.chunk_index, l, k < io.channel_out.size() ? io.channel_out[k] : nullptr,
                 "streaming.cache_out");
      dump_chunk("cache_lt_out", blk.chunk_index, l, io.time_out[k], "streaming.cache_out");
    }
  }
  // 9.
  const bool kv_mode = io.k_out.size() == static_cast<size_t>(n_layers);
  // The graph wrote the new caches to separate outputs, and this copies them over the old ones
  // once the run has succeeded. Only the form in use is rolled, key and value or channel, plus the
  // time cache.
  for (int32_t i = 0; i < n_layers; ++i) {
    const size_t k = static_cast<size_t>(i);
    auto roll = [&](ggml_tensor* from, ggml_tensor* to) {
      // An output that no graph node reached has no buffer. Copying from it would be invalid, so
      // the step stops with an error instead.
      if (from == nullptr || from->buffer == nullptr || to == nullptr) return false;
      ggml_backend_tensor_copy(from, to);
      return true;
    };
    const bool ok = (kv_mode ? roll(io.k_out[k], c.last_k[k]) && roll(io.v_out[k], c.last_v[k])
                             : k < io.channel_out.size() && roll(io.channel_out[k], c.last_channel[k])) &&
                    roll(io.time_out[k], c.last_time[k]);
    if (!ok)
      return fail(TRANSCRIBE_ERR_BACKEND,
                  "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) \xE2\x80\x94 builder bug", i,
                  blk.att_context_right);
  }
  // 10.
  c.cached_frames = std::min(c.cached_frames + T, Ct);
  // 11.
  if (g.pos_emb_in != nullptr && P != c.pos_proj_rows) {
    // A failed fill is logged and no more: the memo is then empty and the next chunk uploads the
    // table as this one did. It runs when the table was uploaded, so not on steps that already use
    // the memo.
    if (const transcribe_status ps = fill_pos_proj_cache(s, m, P))
      transcribe_log(kLogError, "parakeet stream: pos_proj cache fill failed (%s) \xE2\x80\x94 continuing without memoization",
                     transcribe_status_str(ps));
  }
  // 12.
  if (dumping) {
    char name[64];
    std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", blk.chunk_index);
    const float len = static_cast<float>(c.cached_frames);
    const int64_t one = 1;
    dump_host_f32(name, &len, 1, &one, 1, "streaming.channel_len");
  }
  // 13.
  ++blk.chunk_index;
  // 14.
  const transcribe_status ds = decode_rnnt_stream(m.decoder, s.enc_host.data(), T, D, st.decoder.lstm,
                                                  st.decoder.last_token, static_cast<int32_t>(st.decoder.frame_offset),
                                                  s.n_threads, s.emitted);
  if (ds != TRANSCRIBE_OK) return ds;
  // Counts encoder frames, while frames_consumed below counts mel frames without the repeated
  // ones: a chunk of 17 mel frames with 9 from the cache adds 8 there. Both move after decoding
  // has succeeded, so the decoder still gets the offset of this chunk's first frame.
  st.decoder.frame_offset += T;
  blk.frames_consumed += consumed;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet

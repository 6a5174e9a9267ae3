// The streaming Moonshine graphs: the causal embedder and sliding-window
// encoder, the adapter, the cross-attention projection and commit graphs,
// and the decoder entry points into Moonshine's builders.
#include "arch/moonshine_streaming/moonshine_streaming.hpp"

#include "dump.hpp"
#include "family_loading.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace transcribe::moonshine_streaming {
namespace {

// The products keep the accumulator the backend chooses for the weight's type.
constexpr auto kProductPrecision = graph::MatmulPrecision::kWeightType;

// Builds the graphs that carry audio samples through the encoder and the adapter into the
// decoder's cross-attention cache. The encoder's final frames are the adapter's input, the
// adapter's output is the projection's input, and the projected keys and values go back in through
// the commit graph, which copies them into the cache. The decoder graphs come from Moonshine's
// builders, given a spec made of this family's weights and sizes. The builders written out here
// only describe work: the caller allocates, fills the inputs and computes, and a null graph in the
// result means failure.
size_t elem(const ggml_tensor* t) { return ggml_element_size(t); }

// A causal kernel-5 stride-2 convolution over frames [C_in, L]: four zero
// frames before the first, none after; [C_out, (L + 1) / 2].
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* frames, ggml_tensor* kernel, ggml_tensor* bias) {
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, frames));  // [L, C_in]
  // Four zeros in front and a kernel of 5 mean that output i reads input frames up to 2i and none
  // after it. With 5 frames the padded length is 9 and the output (9 - 5) / 2 + 1 = 3; with 4
  // frames it is 2.
  x = ggml_pad_ext(ctx, x, 4, 0, 0, 0, 0, 0, 0, 0);               // [L + 4, C_in]
  x = conv1d_im2col(ctx, kernel, x, 2, 0, 1);                     // [L', C_out]
  // The bias becomes [1, C_out] so that it spreads over time. The result leaves here with time
  // first, and both callers transpose it back.
  x = ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
  return x;
}

}  // namespace

GraphBudget encoder_budget(size_t enc_layers, size_t floor_mib) {
  return moonshine::layer_budget(8192, enc_layers, moonshine::kEncoderNodesPerLayer, floor_mib);
}

// The adapter has no layers, so its node count is fixed. The floor is shifted from MiB to bytes
// here, while the layered budgets hand it on in MiB.
GraphBudget adapter_budget(size_t floor_mib) { return fixed_graph_budget(4096, floor_mib << 20); }

GraphBudget cross_proj_budget(size_t dec_layers, size_t floor_mib) {
  return moonshine::layer_budget(4096, dec_layers, moonshine::kCrossKvNodesPerLayer, floor_mib);
}

// The decoder's depth is measured by the batched step graph's node budget and the encoder's by its
// own, each from the layer count in the hyperparameters.
transcribe_status check_graph_sizes(const Hparams& hp) {
  return check_graph_depths(kFamily, {{hp.enc_n_layers, encoder_budget(static_cast<size_t>(hp.enc_n_layers)).nodes},
                                      {hp.dec_n_layers, moonshine::batched_step_budget(
                                                            static_cast<size_t>(hp.dec_n_layers)).nodes}});
}

// Counts whole frames of frame_len samples, then halves twice, rounding up, as the two
// convolutions do. With a frame_len of 80, 1600 samples give 20 frames, then 10, then 5. A result
// of 0 covers every refusal: no samples, less than one frame, a bad frame_len.
int32_t encoder_frames(const Hparams& hp, int64_t n) {
  if (n <= 0 || hp.frame_len <= 0) return 0;
  const int64_t F = n / hp.frame_len;
  if (F == 0) return 0;
  const int64_t F1 = (F + 1) / 2;
  if (F1 <= 0) return 0;
  const int64_t T = (F1 + 1) / 2;
  // A count beyond 32 bits also becomes 0, so callers see it as a refusal and not as a wrapped
  // number.
  return T > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(T);
}

// Writes T x T values, one row for each attending frame: 0 leaves a score as it is, minus infinity
// removes it in the softmax. The buffer must hold T * T floats; with no frames or no buffer
// nothing is written.
void fill_window_mask(int T, int left, int right, float* out) {
  if (T <= 0 || out == nullptr) return;
  const float inf = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < T; ++i)
    for (int c = 0; c < T; ++c) {
      const int back = i - c;
      // The left width counts the frame itself, and the right bound is exclusive. With left 3 and
      // right 2, frame 5 sees frames 3, 4, 5 and 6; a right of 0 or 1 gives no look-ahead at all.
      const bool open = (back >= 0 && back < left) || (back < 0 && -back < right);
      // The index is computed in size_t because T * T can pass the range of int for long audio.
      out[static_cast<size_t>(i) * static_cast<size_t>(T) + static_cast<size_t>(c)] = open ? 0.0f : inf;
    }
}

// Up to 8 blocks are all dumped; deeper stacks keep the first, the last and three in between. For
// n = 11 the quarter points 2.5, 5 and 7.5 become 2, 5 and 8, since nearbyint rounds halves to
// even in the default mode.
bool dump_block_selected(int i, int n) {
  if (n <= 8 || i == 0 || i == n - 1) return true;
  const double last = n - 1;
  for (double q : {0.25, 0.5, 0.75})
    if (i == static_cast<int>(std::nearbyint(last * q))) return true;
  return false;
}

ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, ggml_tensor* q, ggml_tensor* k,
                               ggml_tensor* v, ggml_tensor* out, const Hparams& hp, int h, int hd, bool flash) {
  const int64_t T = x->ne[1];
  auto heads = [&](ggml_tensor* w) {
    // The product is split into h heads of hd values, then frames and heads change places so that
    // attention runs over the frames inside each head.
    return ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, w, x), hd, h, T), 0, 2, 1, 3);  // [hd, T, h]
  };
  // The mask comes in as 32-bit floats, which are easy to fill, and is cast because ggml's flash
  // attention takes a 16-bit mask. Zero and minus infinity both survive the cast unchanged.
  ggml_tensor* m = ggml_cast(ctx, mask, GGML_TYPE_F16);
  return moonshine::attention_core(ctx, heads(q), heads(k), heads(v), m, out, hd, hp.pad_head_dim_to_multiple_of,
                                   hd * h, flash);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_samples, bool flash) {
  EncoderGraph r;
  if (ctx == nullptr || n_samples <= 0) {
    transcribe_log(kLogError, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                   static_cast<void*>(ctx), n_samples);
    return r;
  }
  const int32_t T = encoder_frames(hp, n_samples);
  // frame_len is tested before the division, which also protects the remainder taken below from a
  // zero divisor.
  if (hp.frame_len < 1 || n_samples / hp.frame_len == 0 || T == 0) {
    transcribe_log(kLogError, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", n_samples);
    return r;
  }
  // The samples are reshaped into [N, F], which needs an exact fit. With a frame_len of 80, 1610
  // samples are refused, and the caller has to pad them to 1680, or 21 frames.
  if (n_samples % hp.frame_len != 0) {
    transcribe_log(kLogError,
                   "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                   "before calling)",
                   n_samples, hp.frame_len);
    return r;
  }
  r.T = T;
  const int N = hp.frame_len;
  const int F = n_samples / N;
  r.audio_in = graph::graph_input(ctx, GGML_TYPE_F32, {n_samples}, "enc.audio.in");
  ggml_tensor* x = ggml_reshape_2d(ctx, r.audio_in, N, F);
  // ggml_norm works along the first dimension, so each frame is normalised from its own samples
  // alone and its values do not depend on how much audio follows.
  r.cmvn_out = name_tensor(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
  // asinh(k x) = log(y + sqrt(y^2 + 1)) with y = k x.
  ggml_tensor* y = ggml_mul(ctx, r.cmvn_out, ggml_exp(ctx, w.comp_log_k));
  ggml_tensor* root = ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, y), 1.0f, 1.0f));
  r.comp_out = name_tensor(ggml_log(ctx, ggml_add(ctx, y, root)), "enc.embedder.comp.out");
  r.linear_out = name_tensor(ggml_silu(ctx, ggml_mul_mat(ctx, w.linear_w, r.comp_out)), "enc.embedder.linear.out");
  ggml_tensor* c1 = ggml_silu(ctx, causal_conv(ctx, r.linear_out, w.conv1_w, w.conv1_b));
  r.conv1_out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, c1)), "enc.embedder.conv1.out");
  // The second convolution is passed on without an activation, unlike the first.
  ggml_tensor* c2 = causal_conv(ctx, r.conv1_out, w.conv2_w, w.conv2_b);
  r.conv2_out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, c2)), "enc.embedder.conv2.out");

  char name[64];
  const int n_layers = static_cast<int>(w.enc_layers.size());
  for (int l = 0; l < n_layers; ++l) {
    std::snprintf(name, sizeof name, "enc.swa_mask.%d", l);
    // Each layer has a mask input of its own, so window widths can differ from layer to layer. All
    // of them have to be filled before the graph is computed, in the layout fill_window_mask
    // writes.
    r.masks.push_back(graph::graph_input(ctx, GGML_TYPE_F32, {T, T}, name));
  }
  x = r.conv2_out;
  for (int l = 0; l < n_layers; ++l) {
    const EncoderLayer& e = w.enc_layers[static_cast<size_t>(l)];
    // The norm is applied to the input of the attention and of the feed-forward part, while the
    // residual sums carry the values without it; hence the extra norm after the last layer.
    ggml_tensor* x1 = ggml_add(ctx, x,
                               encoder_attention(ctx, layer_norm(ctx, x, e.norm_attn, nullptr),
                                                 r.masks[static_cast<size_t>(l)], e.attn_q, e.attn_k, e.attn_v,
                                                 e.attn_out, hp, hp.enc_n_heads, hp.enc_head_dim, flash));
    ggml_tensor* f = layer_norm(ctx, x1, e.norm_ffn, nullptr);
    f = graph::linear(ctx, ggml_gelu_erf(ctx, graph::linear(ctx, f, e.fc1_w, e.fc1_b, kProductPrecision)), e.fc2_w,
                      e.fc2_b, kProductPrecision);
    x = ggml_add(ctx, x1, f);
    if (dump_block_selected(l, n_layers)) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", l);
      r.block_outs.push_back(name_tensor(x, name));
      // Deep stacks skip blocks, so the position in block_outs is not the layer number;
      // block_index records it.
      r.block_index.push_back(l);
      dump_mark_output(x);
    }
  }
  r.final_out = name_tensor(layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
  // Marking the tensor as an output keeps the allocator from reusing its memory for later nodes
  // before the caller has read it.
  ggml_set_output(r.final_out);
  for (ggml_tensor* t : {r.audio_in, r.cmvn_out, r.comp_out, r.linear_out, r.conv1_out, r.conv2_out})
    dump_mark_output(t);
  r.graph = graph::new_named_graph(ctx, encoder_budget(w.enc_layers.size()), kFamily, nullptr);
  if (r.graph == nullptr) {
    transcribe_log(kLogError, "moonshine_streaming encoder: ggml_new_graph_custom failed");
    return r;
  }
  ggml_build_forward_expand(r.graph, r.final_out);
  return r;
}

AdapterGraph build_adapter_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int T) {
  AdapterGraph r;
  if (ctx == nullptr || T <= 0) {
    transcribe_log(kLogError, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx),
                   T);
    return r;
  }
  // Without a projection the sum leaves the adapter as wide as the encoder made it, so the two
  // widths must already agree.
  if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model) {
    transcribe_log(kLogError, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                   hp.enc_d_model, hp.dec_d_model);
    return r;
  }
  r.encoder_in = graph::graph_input(ctx, GGML_TYPE_F32, {hp.enc_d_model, T}, "adapter.encoder_in");
  // Positions are an input and not fixed to 0..T-1, so a caller can number a later stretch of
  // frames onward from an earlier one. Each id must be a valid row of the position table.
  r.pos_ids = graph::graph_input(ctx, GGML_TYPE_I32, {T}, "adapter.pos_ids");
  r.pos_emb = name_tensor(ggml_get_rows(ctx, w.pos_emb, r.pos_ids), "adapter.pos_emb");
  ggml_tensor* s = ggml_add(ctx, r.encoder_in, r.pos_emb);
  // Positions are added at the encoder's width, before the projection changes it to the decoder's.
  if (hp.adapter_has_proj) s = ggml_mul_mat(ctx, w.adapter_proj, s);
  r.out = name_tensor(s, "adapter.out");
  ggml_set_output(r.out);
  dump_mark_output(r.pos_emb);
  r.graph = graph::new_named_graph(ctx, adapter_budget(), kFamily, nullptr);
  if (r.graph == nullptr) {
    transcribe_log(kLogError, "moonshine_streaming adapter: ggml_new_graph_custom failed");
    // A fresh result is returned so that the caller does not receive tensors that belong to no
    // graph.
    return AdapterGraph{};
  }
  ggml_build_forward_expand(r.graph, r.pos_emb);
  ggml_build_forward_expand(r.graph, r.out);
  return r;
}

// Projects only the frames it is given and does not touch the cache, so newly finished frames can
// be projected without repeating older ones. The caller reads the keys and values back and joins
// them before a commit.
CrossKvProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_frames) {
  CrossKvProjGraph r;
  if (ctx == nullptr || n_frames <= 0) {
    transcribe_log(kLogError, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
                   static_cast<void*>(ctx), n_frames);
    return r;
  }
  r.input = graph::graph_input(ctx, GGML_TYPE_F32, {hp.dec_d_model, n_frames}, "dec.encoder_in_adapted.proj");
  r.graph = graph::new_named_graph(ctx, cross_proj_budget(w.dec_layers.size()), kFamily, nullptr);
  if (r.graph == nullptr) {
    transcribe_log(kLogError, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    return CrossKvProjGraph{};
  }
  char name[64];
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    ggml_tensor* k = ggml_mul_mat(ctx, w.dec_layers[l].cross_k, r.input);
    ggml_tensor* v = ggml_mul_mat(ctx, w.dec_layers[l].cross_v, r.input);
    std::snprintf(name, sizeof name, "xkv.proj.k.%zu", l);
    name_tensor(k, name);
    std::snprintf(name, sizeof name, "xkv.proj.v.%zu", l);
    name_tensor(v, name);
    // The keys and values of all layers are read after the compute, so none of their buffers may
    // be reused while later layers run.
    ggml_set_output(k);
    ggml_set_output(v);
    r.keys.push_back(k);
    r.values.push_back(v);
    ggml_build_forward_expand(r.graph, k);
    ggml_build_forward_expand(r.graph, v);
  }
  return r;
}

// Takes the projected keys and values of every layer as inputs and copies them into the cache. The
// cache must have been initialised first, and its tensors must outlive the graph, which writes
// through views of them.
CrossKvCommitGraph build_cross_kv_commit_graph(ggml_context* ctx, const Hparams& hp, const SelfCrossKvCache& cache,
                                               int T) {
  CrossKvCommitGraph r;
  const bool cache_ok = cache.cross_k != nullptr && cache.cross_v != nullptr;
  if (ctx == nullptr || T <= 0 || !cache_ok) {
    transcribe_log(kLogError, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
                   static_cast<void*>(ctx), T, cache_ok ? "ok" : "null");
    return r;
  }
  const int64_t d = hp.dec_d_model;
  const int64_t count = d * T;
  // The room is counted over the whole batch dimension: a cross_len of 100 with n_batch 4 admits
  // up to 400 frames. The product is taken in 64 bits so that it cannot wrap.
  if (int64_t{T} > int64_t{cache.cross_len} * cache.n_batch) {
    transcribe_log(kLogError, "moonshine_streaming cross_kv_commit: T_enc=%d exceeds the cross cache (%d)", T,
                   cache.cross_len);
    return r;
  }
  r.graph = graph::new_named_graph(ctx, cross_proj_budget(static_cast<size_t>(hp.dec_n_layers)), kFamily, nullptr);
  if (r.graph == nullptr) {
    transcribe_log(kLogError, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
    return r;
  }
  char name[64];
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    std::snprintf(name, sizeof name, "xkv.commit.k_in.%d", l);
    ggml_tensor* k = graph::graph_input(ctx, GGML_TYPE_F32, {d, T}, name);
    std::snprintf(name, sizeof name, "xkv.commit.v_in.%d", l);
    ggml_tensor* v = graph::graph_input(ctx, GGML_TYPE_F32, {d, T}, name);
    r.keys.push_back(k);
    r.values.push_back(v);
    // Layers are packed by the T being committed, not by the cache's capacity. With d = 64 and T =
    // 10, layer 2 starts at element 1280, so a reader has to use the same T, and a commit with
    // another T moves every layer after the first.
    const size_t offset = static_cast<size_t>(l) * static_cast<size_t>(count);
    // The copy converts the 32-bit input to the cache's type, which is why strides and offsets use
    // the cache's element size. Nothing consumes the copy's result, so it must be added to the
    // graph explicitly or it would not run.
    ggml_build_forward_expand(
        r.graph, ggml_cpy(ctx, k, ggml_view_2d(ctx, cache.cross_k, d, T, d * elem(cache.cross_k),
                                               offset * elem(cache.cross_k))));
    ggml_build_forward_expand(
        r.graph, ggml_cpy(ctx, v, ggml_view_2d(ctx, cache.cross_v, d, T, d * elem(cache.cross_v),
                                               offset * elem(cache.cross_v))));
  }
  return r;
}

// Gathers what Moonshine's builders need from this family's weights and sizes. The spec refers to
// tensors of the loaded model, so the model must outlive any graph built from it.
moonshine::DecoderSpec decoder_spec(const Weights& w, const Hparams& hp) {
  moonshine::DecoderSpec s;
  s.layers = w.dec_layers;
  s.token_embd = w.token_embd;
  s.final_norm = w.dec_final_norm;
  s.head = w.lm_head;
  s.d = hp.dec_d_model;
  s.h = hp.dec_n_heads;
  s.head_size = hp.dec_head_dim;
  s.ffn_dim = hp.dec_ffn_dim;
  s.partial_rotary_factor = hp.partial_rotary_factor;
  s.rope_theta = hp.rope_theta;
  s.pad_multiple = hp.pad_head_dim_to_multiple_of;
  s.family = kFamily;
  // Decoder blocks are thinned out for dumps by the same rule as the encoder's.
  s.dump_block = &dump_block_selected;
  return s;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const SelfCrossKvCache& cache, int T) {
  CrossKvGraph r = moonshine::build_cross_kv_graph(ctx, decoder_spec(w, hp), cache, T);
  // The input here is the adapter's output and no longer the encoder's, so it gets its own name.
  // It is null when the builder failed, hence the test.
  if (r.encoder_out != nullptr) name_tensor(r.encoder_out, "dec.encoder_in_adapted");
  return r;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const SelfCrossKvCache& cache, int T, int B) {
  return moonshine::build_cross_kv_graph_batched(ctx, decoder_spec(w, hp), cache, T, B);
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                    const SelfCrossKvCache& cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash) {
  return moonshine::build_decoder_graph_kv(ctx, decoder_spec(w, hp), cache, n_tokens, n_past, T_enc, argmax, flash);
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const SelfCrossKvCache& cache, int max_n_kv, int T_enc, int B, bool flash,
                                          ggml_tensor* cross_mask) {
  return moonshine::build_step_graph_batched(ctx, decoder_spec(w, hp), cache, max_n_kv, T_enc, B, flash, cross_mask);
}

// The type is ggml's own number, 0 for F32 and 1 for F16. A session's kv_type is numbered
// differently, as Moonshine's cache test shows with 2 for F16, so it has to be translated before
// it is passed in.
bool kv_cache_init(SelfCrossKvCache& cache, ggml_backend_t backend, int n_ctx, int cross_len, int d, int n_layers,
                   int type) {
  if (type != 0 && type != 1) {
    transcribe_log(kLogError, "moonshine_streaming kv_cache: unsupported kv_type=%d (only F16/F32)", type);
    return false;
  }
  return moonshine::kv_cache_init(cache, backend, n_ctx, cross_len, d, n_layers,
                                  type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32, kFamily);
}

bool kv_cache_init_batched(SelfCrossKvCache& cache, ggml_backend_t backend, int n_ctx, int cross_len, int d,
                           int n_layers, int n_batch, int type) {
  // A batch of one, or a count below one, gets the plain cache, which applies the same check of
  // the type.
  if (n_batch <= 1) return kv_cache_init(cache, backend, n_ctx, cross_len, d, n_layers, type);
  if (type != 0 && type != 1) {
    transcribe_log(kLogError, "moonshine_streaming kv_cache(batched): unsupported kv_type");
    return false;
  }
  return moonshine::kv_cache_init_batched(cache, backend, n_ctx, cross_len, d, n_layers, n_batch,
                                          type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32, kFamily);
}

void kv_cache_free(SelfCrossKvCache& cache) noexcept { moonshine::kv_cache_free(cache); }

}  // namespace transcribe::moonshine_streaming

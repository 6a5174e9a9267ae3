// The Whisper compute graphs: encoder, cross-attention projection, full
// decoder, prompt pass with cache, and the single-token step.
#include "whisper.hpp"


#include "dump.hpp"
#include "family_loading.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace transcribe {
namespace whisper {
namespace {

// Builds ggml graphs without running them: each builder checks its arguments, creates named inputs
// the caller fills after allocation, chains the blocks and returns the tensors in a struct whose
// graph is null on failure. build_cross_kv projects the encoder output into the cross cache, and
// build_decoder_kv and build_step read it from there through kv_attention, so it must run first.
// Those two also write the self cache, and their copies must enter the graph ahead of the reads.
// build_decoder uses no cache and recomputes keys and values from its inputs. The attention
// variants meet in attend, except the encoder's soft-max form, which goes head by head. Cache
// offsets follow one layout: layer, then position, then d_model values.
constexpr int64_t kLeavesPerLayer = 64;
// Room for what stands outside the layers, such as inputs, embeddings, final norm and head.
constexpr int64_t kFixedNodes = 256;

// One number covers both stacks, so the same budget fits encoder and decoder graphs: 32 encoder
// layers with 4 decoder layers give 32.
int64_t deepest(const WhisperHParams& hp) { return std::max<int64_t>(hp.enc_n_layers, hp.dec_n_layers); }

// The fused attention wants an F16 mask and the soft-max form accepts one too, so a single
// conversion serves both. No mask stays no mask, and a mask already in F16 costs no extra node.
ggml_tensor* as_f16_mask(ggml_context* ctx, ggml_tensor* mask) {
  if (mask == nullptr || mask->type == GGML_TYPE_F16) return mask;
  return ggml_cast(ctx, mask, GGML_TYPE_F16);
}

// q [hd, tokens, H], k and v [hd, keys, H] -> [d_model, tokens] before the
// output projection.
// `witness` is a weight of the layer: on the processor the fused form and
// the products of the soft-max form take its blocked kernel.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    int head_dim, int d_model, bool flash, const ggml_tensor* witness) {
  const float scale = graph::attention_scale(head_dim);
  const int64_t tokens = q->ne[1];
  // The processor's own kernel below takes the mask as it came. In that case the cast is left
  // unused and doesn't enter the graph, because a graph collects just the nodes its outputs depend
  // on.
  ggml_tensor* m = as_f16_mask(ctx, mask);
  ggml_tensor* out = nullptr;
  // The weight and token count decide whether the kernel is wanted, the shapes of the operands
  // whether it can run. If either says no, the fused ggml form takes over.
  if (flash && processor_attention_applies(witness, tokens) && processor_attention_fits(q, k, v, mask)) {
    out = processor_attention(ctx, q, k, v, mask, scale);  // [hd, H, tokens]
  } else if (flash) {
    out = ggml_flash_attn_ext(ctx, q, k, v, m, scale, 0.0f, 0.0f);  // [hd, H, tokens]
  } else {
    ggml_tensor* scores = activation_mul_mat(ctx, k, q, witness);  // [keys, tokens, H]
    // The mask is added to the scaled scores before the soft-max, so a position holding minus
    // infinity ends with probability 0.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, m, scale, 0.0f);
    // ggml_mul_mat sums along the first dimension, so the keys must come first in the values as
    // they do in probs. The copy is needed because a transposed view can't be its first operand.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [keys, hd, H]
    ggml_tensor* r = activation_mul_mat(ctx, vt, probs, witness);         // [hd, tokens, H]
    out = ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));               // [hd, H, tokens]
  }
  // Heads already lie next to each other for each token, so the reshape simply joins them: 6 heads
  // of 64 become 384. It needs contiguous data, hence the copy.
  return ggml_reshape_2d(ctx, ggml_cont(ctx, out), d_model, tokens);
}

// attend's soft-max form for q and k [hd, tokens, H] and v [hd, tokens, H]
// (a view), one head at a time: the same products and soft-max, but only
// one head's score matrix ([tokens, tokens], 9 MB at 1500 frames) is alive
// at once instead of every head's, so a pass touches far less fresh memory.
ggml_tensor* attend_by_head(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int head_dim,
                            int d_model, const ggml_tensor* witness) {
  const float scale = graph::attention_scale(head_dim);
  const int64_t tokens = q->ne[1];
  // Transposed and copied once for all heads; the loop then takes slices of it without further
  // copies.
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [tokens, hd, H]
  ggml_tensor* r = nullptr;                                            // [hd, tokens, heads so far]
  for (int64_t h = 0; h < q->ne[2]; ++h) {
    // Head h starts h * nb[2] bytes into the tensor, so these views share the data of q, k and vt.
    ggml_tensor* qh = ggml_view_2d(ctx, q, q->ne[0], q->ne[1], q->nb[1], static_cast<size_t>(h) * q->nb[2]);
    ggml_tensor* kh = ggml_view_2d(ctx, k, k->ne[0], k->ne[1], k->nb[1], static_cast<size_t>(h) * k->nb[2]);
    ggml_tensor* vh = ggml_view_2d(ctx, vt, vt->ne[0], vt->ne[1], vt->nb[1], static_cast<size_t>(h) * vt->nb[2]);
    // The null mask is fixed here, so this form suits attention where every position may see every
    // other, as in the encoder.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, activation_mul_mat(ctx, kh, qh, witness), nullptr, scale, 0.0f);
    ggml_tensor* rh = activation_mul_mat(ctx, vh, probs, witness);  // [hd, tokens]
    // The first head's result is used as it is, since there is nothing yet to join it to. Later
    // ones are appended along the third dimension, in head order.
    r = r == nullptr ? rh : ggml_concat(ctx, r, rh, 2);
  }
  // The permuted result is copied to contiguous memory here, so the reshape below needs no copy of
  // its own.
  ggml_tensor* out = ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));  // [hd, H, tokens]
  return ggml_reshape_2d(ctx, out, d_model, tokens);
}

// [d, n] -> [hd, n, H]
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int head_dim, int n_heads) {
  // The split is made inside each row first, [hd, H, n], and the permute then swaps heads and
  // positions. Reshaping straight to [hd, n, H] would mix values of different positions. The
  // result is a view with strides, so a caller that needs contiguous data copies it.
  ggml_tensor* r = ggml_reshape_3d(ctx, x, head_dim, n_heads, x->ne[1]);
  return ggml_permute(ctx, r, 0, 2, 1, 3);
}

// Layer l's positions 0 .. n-1 of a one-dimensional cache as [hd, n, H].
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* cache, int head_dim, int n, int n_heads, int d_model,
                        int64_t first_element) {
  // The cache stores whole rows of d_model values, so a step in position moves d_model elements
  // and a step in head moves hd. With d_model 384 and hd 64, head 2 at position 3 starts 3 * 384 +
  // 2 * 64 = 1280 elements after first_element. Nothing is copied: the graph reads whatever the
  // cache holds when the view is used.
  return ggml_view_3d(ctx, cache, head_dim, n, n_heads, static_cast<size_t>(d_model) * elem(cache),
                      static_cast<size_t>(head_dim) * elem(cache), static_cast<size_t>(first_element) * elem(cache));
}

// The pattern gets an int and so needs %d, unlike the dump formats, which get a size_t.
ggml_tensor* block_name(ggml_tensor* t, const char* pattern, int i) {
  char name[64];
  std::snprintf(name, sizeof name, pattern, i);
  return name_tensor(t, name);
}

}  // namespace

// residual + the block's self-attention over x (its layer norm), the sum
// made with the output projection.
ggml_tensor* encoder_self_attention(ggml_context* ctx, ggml_tensor* x, const WhisperEncoderBlock& b, int n_heads,
                                    int d_model, bool flash, ggml_tensor* residual) {
  // n_heads must divide d_model exactly, since the heads are joined back to d_model values at the
  // end: 384 / 6 = 64.
  const int hd = d_model / n_heads;
  ggml_tensor* q = ggml_cont(ctx, heads(ctx, graph::linear(ctx, x, b.attn_q_w, b.attn_q_b, kProductPrecision), hd,
                                        n_heads));
  // The key projection has no bias, here and in the decoder's attentions, which is why null is
  // passed.
  ggml_tensor* k = ggml_cont(ctx, heads(ctx, graph::linear(ctx, x, b.attn_k_w, nullptr, kProductPrecision), hd,
                                        n_heads));
  // Left as a view for now: attend_by_head makes its own transposed copy, so copying here would be
  // wasted on that path.
  ggml_tensor* v = heads(ctx, graph::linear(ctx, x, b.attn_v_w, b.attn_v_b, kProductPrecision), hd, n_heads);
  // The residual goes into the output projection in both branches, so the caller must not add x
  // again.
  if (!flash)
    return graph::linear_residual(ctx, attend_by_head(ctx, q, k, v, hd, d_model, b.attn_q_w), b.attn_out_w,
                                  b.attn_out_b, residual, 1.0f, kProductPrecision);
  // The fused path uses the values in their present order and gets them contiguous.
  v = ggml_cont(ctx, v);
  return graph::linear_residual(ctx, attend(ctx, q, k, v, nullptr, hd, d_model, true, b.attn_q_w), b.attn_out_w,
                                b.attn_out_b, residual, 1.0f, kProductPrecision);
}

// Attention without a cache, used twice per block by build_decoder. Unlike encoder_self_attention
// it returns the projection alone, and the caller adds the residual.
ggml_tensor* full_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* source, ggml_tensor* mask,
                            ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* k_w, ggml_tensor* v_w, ggml_tensor* v_b,
                            ggml_tensor* out_w, ggml_tensor* out_b, int n_heads, int d_model, bool flash) {
  const int hd = d_model / n_heads;
  // A null source means self-attention: keys and values come from x itself. Otherwise they come
  // from source, and the number of keys may differ from the number of queries.
  ggml_tensor* src = source != nullptr ? source : x;
  ggml_tensor* q = ggml_cont(ctx, heads(ctx, graph::linear(ctx, x, q_w, q_b, kProductPrecision), hd, n_heads));
  ggml_tensor* k = ggml_cont(ctx, heads(ctx, graph::linear(ctx, src, k_w, nullptr, kProductPrecision), hd, n_heads));
  ggml_tensor* v = heads(ctx, graph::linear(ctx, src, v_w, v_b, kProductPrecision), hd, n_heads);
  // The soft-max form in attend copies the values while transposing them, so a copy here is made
  // for the fused form alone.
  if (flash) v = ggml_cont(ctx, v);
  return graph::linear(ctx, attend(ctx, q, k, v, mask, hd, d_model, flash, q_w), out_w, out_b, kProductPrecision);
}

// Self-attention for a run of n_tokens new tokens that follow n_past cached ones. It writes the
// new keys and values into the layer's part of the cache, then attends over the cache from
// position 0, so earlier tokens take part without being computed again.
ggml_tensor* self_attention_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const WhisperKvCache& kv,
                                    ggml_tensor* mask, const WhisperDecoderBlock& b, int n_heads, int d_model,
                                    int layer, int n_past, int n_tokens, int n_kv_pad, bool flash) {
  const int hd = d_model / n_heads;
  ggml_tensor* q = heads(ctx, graph::linear(ctx, x, b.self_attn_q_w, b.self_attn_q_b, kProductPrecision), hd, n_heads);
  // Keys and values stay as plain rows of d_model, the form the cache stores; the split into heads
  // happens when they are read back.
  ggml_tensor* k = graph::linear(ctx, x, b.self_attn_k_w, nullptr, kProductPrecision);
  ggml_tensor* v = graph::linear(ctx, x, b.self_attn_v_w, b.self_attn_v_b, kProductPrecision);
  // Counted in elements: with d_model 384, n_ctx 448, layer 2 and n_past 4 it is 384 * (2 * 448 +
  // 4) = 345600. Three tokens then fill 1152 elements from there. n_past + n_tokens must not pass
  // n_ctx, or the copy would run into the next layer; build_decoder_kv checks this.
  const int64_t offset = static_cast<int64_t>(d_model) * (static_cast<int64_t>(layer) * kv.n_ctx + n_past);
  const int64_t count = static_cast<int64_t>(d_model) * n_tokens;
  ggml_tensor* k_dst = ggml_view_1d(ctx, kv.kv_self_k, count, static_cast<size_t>(offset) * elem(kv.kv_self_k));
  ggml_tensor* v_dst = ggml_view_1d(ctx, kv.kv_self_v, count, static_cast<size_t>(offset) * elem(kv.kv_self_v));
  // These copies have to be added before the attention is. The views below are taken from the
  // cache tensor and not from the copies, so ggml sees no dependency between them, and the order
  // in the graph is what makes the write come first.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, k, k_dst));
  ggml_build_forward_expand(graph, ggml_cpy(ctx, v, v_dst));
  const int64_t first = static_cast<int64_t>(layer) * kv.n_ctx * d_model;
  // Spans n_kv_pad positions from the layer's start: the past tokens, the new ones and any
  // padding. The padding holds no valid keys, so the mask has to hide it.
  ggml_tensor* kk = cache_view(ctx, kv.kv_self_k, hd, n_kv_pad, n_heads, d_model, first);
  ggml_tensor* vv = cache_view(ctx, kv.kv_self_v, hd, n_kv_pad, n_heads, d_model, first);
  if (!flash) q = ggml_cont(ctx, q);
  return graph::linear(ctx, attend(ctx, q, kk, vv, mask, hd, d_model, flash, b.self_attn_q_w), b.self_attn_out_w,
                       b.self_attn_out_b, kProductPrecision);
}

// Self-attention for a single token with fixed shapes. The cache row to write is an input, kv_idx,
// instead of an offset built into the graph, so the same graph can serve successive positions by
// changing its inputs.
ggml_tensor* self_attention_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const WhisperKvCache& kv,
                                 ggml_tensor* mask, ggml_tensor* kv_idx, const WhisperDecoderBlock& b, int n_heads,
                                 int d_model, int layer, int max_n_kv, bool flash) {
  const int hd = d_model / n_heads;
  ggml_tensor* q = heads(ctx, graph::linear(ctx, x, b.self_attn_q_w, b.self_attn_q_b, kProductPrecision), hd, n_heads);
  // One row of d_model values, matching the single index in kv_idx that ggml_set_rows pairs it
  // with.
  ggml_tensor* k = ggml_reshape_2d(ctx, graph::linear(ctx, x, b.self_attn_k_w, nullptr, kProductPrecision), d_model, 1);
  ggml_tensor* v = ggml_reshape_2d(ctx, graph::linear(ctx, x, b.self_attn_v_w, b.self_attn_v_b, kProductPrecision),
                                   d_model, 1);
  const size_t layer_bytes_k = static_cast<size_t>(layer) * kv.n_ctx * d_model * elem(kv.kv_self_k);
  const size_t layer_bytes_v = static_cast<size_t>(layer) * kv.n_ctx * d_model * elem(kv.kv_self_v);
  // Shows the layer as n_ctx rows, so kv_idx counts positions inside this layer and must stay
  // below n_ctx.
  ggml_tensor* k_layer = ggml_view_2d(ctx, kv.kv_self_k, d_model, kv.n_ctx, d_model * elem(kv.kv_self_k), layer_bytes_k);
  ggml_tensor* v_layer = ggml_view_2d(ctx, kv.kv_self_v, d_model, kv.n_ctx, d_model * elem(kv.kv_self_v), layer_bytes_v);
  // As in the prefill, the writes are put into the graph ahead of the attention, because the views
  // read below carry no dependency on them.
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, k_layer, k, kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, v_layer, v, kv_idx));
  const int64_t first = static_cast<int64_t>(layer) * kv.n_ctx * d_model;
  // The view always covers max_n_kv positions, however many are filled. The row in kv_idx must be
  // below max_n_kv for the token to see itself, and the mask must hide the rows after it.
  ggml_tensor* kk = cache_view(ctx, kv.kv_self_k, hd, max_n_kv, n_heads, d_model, first);
  ggml_tensor* vv = cache_view(ctx, kv.kv_self_v, hd, max_n_kv, n_heads, d_model, first);
  if (!flash) q = ggml_cont(ctx, q);
  return graph::linear(ctx, attend(ctx, q, kk, vv, mask, hd, d_model, flash, b.self_attn_q_w), b.self_attn_out_w,
                       b.self_attn_out_b, kProductPrecision);
}

// Here floor is a number of graph nodes, passed on with the per-layer and fixed allowances. The
// graph builders below take their node limit from this budget, so a deep model gets a larger graph
// than the floor alone would give.
GraphBudget layer_budget(const WhisperHParams& hp, size_t floor) noexcept {
  return graph_budget(static_cast<int64_t>(floor), deepest(hp), kNodesPerLayer, kFixedNodes);
}

size_t graph_nodes(const WhisperHParams& hp, size_t floor) noexcept {
  return static_cast<size_t>(layer_budget(hp, floor).nodes);
}

// The scheduler tracks leaves such as weights and inputs as well as nodes, so the per-layer
// allowance includes both and the fixed part is doubled to 512.
size_t sched_size(const WhisperHParams& hp) noexcept {
  return static_cast<size_t>(graph_node_budget(16384, deepest(hp), kNodesPerLayer + kLeavesPerLayer, 2 * kFixedNodes));
}

// In contrast to layer_budget, floor here is a number of bytes for the context and the node floor
// is 0. ensure_compute_ctx uses it to decide whether a kept context is large enough.
GraphBudget compute_ctx_budget(const WhisperHParams& hp, size_t floor) noexcept {
  return graph_budget(0, deepest(hp), kNodesPerLayer, kFixedNodes, floor);
}

size_t compute_ctx_bytes(const WhisperHParams& hp, size_t floor) noexcept {
  return compute_ctx_budget(hp, floor).context_bytes;
}

// Pairs the deeper stack's layer count with the node budget it leads to and has that judged. It
// works from the hyperparameters alone, without a context or a graph.
transcribe_status check_graph_sizes(const WhisperHParams& hp, const char* tag) noexcept {
  return check_graph_depths(tag, {{deepest(hp), layer_budget(hp, 16384).nodes}});
}

// Builds the encoder for n_mel_frames frames, which may be fewer than the model's full window. On
// a refused argument it returns the struct as constructed, which encode recognizes by its null
// members.
WhisperEncoderGraph build_encoder(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  int n_mel_frames, bool flash) {
  WhisperEncoderGraph r;
  if (ctx == nullptr || n_mel_frames <= 0) {
    transcribe_log(kLogError, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                   n_mel_frames);
    return r;
  }
  if (n_mel_frames % 2 != 0) {
    transcribe_log(kLogError,
                   "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                   n_mel_frames);
    return r;
  }
  const int T = n_mel_frames / 2;
  // The positional table has one row per output position, so a longer window would read past it.
  // With 1500 rows the longest window is 3000 mel frames.
  if (T > hp.max_source_positions) {
    transcribe_log(kLogError, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T, hp.max_source_positions);
    return r;
  }
  const int d = hp.enc_d_model;
  r.mel_in = graph::graph_input(ctx, GGML_TYPE_F32, {hp.num_mel_bins, n_mel_frames}, "enc.mel.in");
  r.mel = r.mel_in;
  // The features arrive with the bins of one frame together, while the convolution runs along the
  // first dimension, so frames have to come first.
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, r.mel_in));  // [frames, mels]
  x = conv1d_im2col(ctx, w.conv0_w, x, 1, 1, 1);                     // [frames, d]
  // The bias has one value per channel. As [1, d] it is repeated over the frames of a [frames, d]
  // tensor.
  x = gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv0_b, 1, d)), w.conv0_b);
  // The named tap is laid out as [d, frames], like the other encoder outputs, so the next line
  // turns it back for the second convolution.
  r.conv1_out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv1.out");
  x = ggml_cont(ctx, ggml_transpose(ctx, r.conv1_out));
  // Stride 2 halves the length, giving the T computed above; this is why an odd frame count is
  // refused.
  x = conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1);  // [T, d]
  x = gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv1_b, 1, d)), w.conv1_b);
  r.conv2_out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv2.out");
  // A full window uses the weight itself and a shorter one a view of its first T rows. The choice
  // matters again below, where marking for dumps must leave the shared weight alone.
  r.pos_emb = T == hp.max_source_positions
                  ? w.enc_pos_emb
                  : name_tensor(ggml_view_2d(ctx, w.enc_pos_emb, d, T, w.enc_pos_emb->nb[1], 0), "enc.pos_emb");
  r.embed_out = name_tensor(ggml_add(ctx, r.conv2_out, r.pos_emb), "enc.embed.out");
  x = r.embed_out;
  for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
    const WhisperEncoderBlock& b = w.enc_blocks[i];
    // x is passed as the residual, so h is already the input plus the attention. The feed-forward
    // call gets h in the same way, and no separate addition follows in this loop.
    ggml_tensor* h = encoder_self_attention(ctx, layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b), b,
                                            hp.enc_n_heads, d, flash, x);
    x = ffn(ctx, layer_norm(ctx, h, b.norm_ffn_w, b.norm_ffn_b), b.ffn_fc1_w, b.ffn_fc1_b, b.ffn_fc2_w, b.ffn_fc2_b,
            h);
    block_name(x, "enc.block.%d.out", static_cast<int>(i));
    r.block_outs.push_back(x);
  }
  // front and back are undefined on an empty vector, so a model without encoder blocks leaves both
  // members unset.
  if (!r.block_outs.empty()) {
    r.first_block_out = r.block_outs.front();
    r.last_block_out = r.block_outs.back();
  }
  r.final_out = name_tensor(layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final");
  r.output = r.final_out;
  // Marks the tensor so the allocator doesn't give its memory to another node before the result
  // has been read or copied.
  ggml_set_output(r.output);
  // The positional table itself is a weight; only a view of it is a tap.
  for (ggml_tensor* t : {r.mel, r.conv1_out, r.conv2_out, r.embed_out, r.final_out}) dump_mark_output(t);
  if (r.pos_emb != w.enc_pos_emb) dump_mark_output(r.pos_emb);
  for (ggml_tensor* t : r.block_outs) dump_mark_output(t);
  r.graph = new_budget_graph(ctx, layer_budget(hp, 8192), "whisper encoder: ggml_new_graph_custom failed");
  if (r.graph != nullptr) ggml_build_forward_expand(r.graph, r.output);
  return r;
}

// Projects the encoder output once per decoder layer into the cross cache, so decoding passes
// reuse the keys and values instead of computing them for each token.
WhisperDecoderGraph build_cross_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                   const WhisperKvCache& kv, ggml_tensor* encoder_out, int T_enc) {
  WhisperDecoderGraph r;
  if (ctx == nullptr || encoder_out == nullptr || T_enc <= 0) {
    transcribe_log(kLogError, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                   static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
    return r;
  }
  const int d = hp.dec_d_model;
  // Takes the first T_enc rows, so encoder_out may be longer than the part in use.
  r.encoder_out = name_tensor(ggml_view_2d(ctx, encoder_out, d, T_enc, encoder_out->nb[1], 0), "dec.encoder_out");
  r.graph = new_budget_graph(ctx, layer_budget(hp, 4096), "whisper cross_kv: ggml_new_graph_custom failed");
  if (r.graph == nullptr) return r;
  // The distance between layers is the padded length when the cache has one. kv_attention makes
  // the same choice; if the two differed, layers after the first would be read from the wrong
  // place.
  const int64_t n_cross = kv.n_cross_padded > 0 ? kv.n_cross_padded : T_enc;
  for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
    const WhisperDecoderBlock& b = w.dec_blocks[l];
    ggml_tensor* k = graph::linear(ctx, r.encoder_out, b.cross_attn_k_w, nullptr, kProductPrecision);
    ggml_tensor* v = graph::linear(ctx, r.encoder_out, b.cross_attn_v_w, b.cross_attn_v_b, kProductPrecision);
    // With d 384 and 1536 padded positions, layer 2 starts at 2 * 384 * 1536 = 1179648. For T_enc
    // 1500 it gets 576000 elements, and its last 36 positions stay unwritten, to be hidden by the
    // cross mask.
    const int64_t offset = static_cast<int64_t>(l) * d * n_cross;
    const int64_t count = static_cast<int64_t>(d) * T_enc;
    ggml_tensor* k_dst = ggml_view_1d(ctx, kv.kv_cross_k, count, static_cast<size_t>(offset) * elem(kv.kv_cross_k));
    ggml_tensor* v_dst = ggml_view_1d(ctx, kv.kv_cross_v, count, static_cast<size_t>(offset) * elem(kv.kv_cross_v));
    // The copies are themselves the ends of this graph. It has no output tensor; its result is the
    // changed cache.
    ggml_build_forward_expand(r.graph, ggml_cpy(ctx, k, k_dst));
    ggml_build_forward_expand(r.graph, ggml_cpy(ctx, v, v_dst));
  }
  return r;
}

namespace {

// Shared tail of the decoders: final norm, tied head, optional log soft-max.
void decoder_head(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x, bool log_softmax,
                  WhisperDecoderGraph& r) {
  r.out_before_head = name_tensor(layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head");
  // The token embedding table doubles as the output matrix: [d, vocabulary] times [d, tokens]
  // gives one score per vocabulary entry for each token.
  r.logits_raw = name_tensor(ggml_mul_mat(ctx, w.dec_token_embd, r.out_before_head), "dec.logits_raw");
  // Without log_softmax the logits member stays unset and output points to the raw scores, so
  // callers should read output.
  if (log_softmax) r.logits = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits");
  r.output = log_softmax ? r.logits : r.logits_raw;
  ggml_set_output(r.output);
}

// `weight_table` is a model weight used as a tap in place of a view; weights
// are shared by all sessions and never marked.
void mark_decoder_taps(WhisperDecoderGraph& r, const ggml_tensor* weight_table) {
  // The comparison also does a second job: when weight_table is null it skips taps that were not
  // built, such as logits in a raw pass.
  for (ggml_tensor* t : {r.token_emb, r.pos_emb, r.embed_sum, r.out_before_head, r.logits_raw, r.logits})
    if (t != weight_table) dump_mark_output(t);
  for (ggml_tensor* t : r.block_outs) dump_mark_output(t);
}

}  // namespace

// Runs a whole sequence through the decoder with the encoder output as a graph input. Each call
// recomputes everything, since no cache is read or written.
WhisperDecoderGraph build_decoder(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp, int seq_len,
                                  int T_enc, bool flash) {
  WhisperDecoderGraph r;
  if (ctx == nullptr || seq_len <= 0 || T_enc <= 0) {
    transcribe_log(kLogError, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", static_cast<void*>(ctx),
                   seq_len, T_enc);
    return r;
  }
  if (seq_len > hp.max_target_positions) {
    transcribe_log(kLogError, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                   hp.max_target_positions);
    return r;
  }
  const int d = hp.dec_d_model;
  r.token_ids = graph::graph_input(ctx, GGML_TYPE_I32, {seq_len}, "dec.token_ids");
  r.encoder_out = graph::graph_input(ctx, GGML_TYPE_F32, {d, T_enc}, "dec.encoder_out");
  // A single token has no later token to hide, so no mask is made and callers must not try to fill
  // one.
  if (seq_len > 1) r.causal_mask = graph::graph_input(ctx, GGML_TYPE_F32, {seq_len, seq_len}, "dec.causal_mask");
  r.token_emb = name_tensor(ggml_get_rows(ctx, w.dec_token_embd, r.token_ids), "dec.token_emb");
  // As in the encoder, the full length uses the weight directly. It is passed to mark_decoder_taps
  // below so that it stays unmarked.
  r.pos_emb = seq_len == hp.max_target_positions
                  ? w.dec_pos_emb
                  : name_tensor(ggml_view_2d(ctx, w.dec_pos_emb, d, seq_len, w.dec_pos_emb->nb[1], 0), "dec.pos_emb");
  r.embed_sum = name_tensor(ggml_add(ctx, r.token_emb, r.pos_emb), "dec.embed_sum");
  ggml_tensor* x = r.embed_sum;
  for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
    const WhisperDecoderBlock& b = w.dec_blocks[i];
    ggml_tensor* x1 = ggml_add(
        ctx, x,
        full_attention(ctx, layer_norm(ctx, x, b.norm_self_w, b.norm_self_b), nullptr, r.causal_mask, b.self_attn_q_w,
                       b.self_attn_q_b, b.self_attn_k_w, b.self_attn_v_w, b.self_attn_v_b, b.self_attn_out_w,
                       b.self_attn_out_b, hp.dec_n_heads, d, flash));
    // Cross-attention needs no mask here because encoder_out has exactly T_enc positions, with no
    // padding.
    ggml_tensor* x2 = ggml_add(
        ctx, x1,
        full_attention(ctx, layer_norm(ctx, x1, b.norm_cross_w, b.norm_cross_b), r.encoder_out, nullptr,
                       b.cross_attn_q_w, b.cross_attn_q_b, b.cross_attn_k_w, b.cross_attn_v_w, b.cross_attn_v_b,
                       b.cross_attn_out_w, b.cross_attn_out_b, hp.dec_n_heads, d, flash));
    // Called without a residual argument, so the addition is made here, unlike in the encoder's
    // loop.
    x = ggml_add(ctx, x2, ffn(ctx, layer_norm(ctx, x2, b.norm_ffn_w, b.norm_ffn_b), b.ffn_fc1_w, b.ffn_fc1_b,
                              b.ffn_fc2_w, b.ffn_fc2_b));
    r.block_outs.push_back(block_name(x, "dec.block.%d.out", static_cast<int>(i)));
  }
  decoder_head(ctx, w, x, true, r);
  mark_decoder_taps(r, w.dec_pos_emb);
  r.graph = new_budget_graph(ctx, layer_budget(hp, 8192), "whisper decoder: ggml_new_graph_custom failed");
  if (r.graph != nullptr) ggml_build_forward_expand(r.graph, r.output);
  return r;
}

// Decodes n_tokens tokens after n_past cached ones, writing their keys and values to the self
// cache. The cross cache must hold the projected encoder output for the same T_enc. With n_past 0
// this is the start of a prompt.
WhisperDecoderGraph build_decoder_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                     const WhisperKvCache& kv, int n_tokens, int n_past, int T_enc, int pad,
                                     bool raw_only, bool flash) {
  WhisperDecoderGraph r;
  if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || n_past < 0) {
    transcribe_log(kLogError, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void*>(ctx), n_tokens, T_enc);
    return r;
  }
  const int n_kv = n_past + n_tokens;
  // Refuses a run that would not fit in a layer's n_ctx positions, and a cache that has no
  // tensors.
  if (n_kv > kv.n_ctx || kv.kv_self_k == nullptr) {
    transcribe_log(kLogError, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
    return r;
  }
  int n_kv_pad = n_kv;
  if (pad >= 2) {
    // Rounds the visible length up to a multiple of pad, so runs of nearby lengths share one
    // shape: 5 tokens with pad 32 give 36 / 32 * 32 = 32. A pad below 2 leaves the length as it
    // is.
    n_kv_pad = (n_kv + pad - 1) / pad * pad;
    if (n_kv_pad < pad) n_kv_pad = pad;
    // Rounding may pass the end of the cache: 300 with pad 256 gives 512, which n_ctx 448 cuts to
    // 448. Without this the views would reach into the next layer.
    if (n_kv_pad > kv.n_ctx) n_kv_pad = kv.n_ctx;
  }
  const int d = hp.dec_d_model;
  r.token_ids = graph::graph_input(ctx, GGML_TYPE_I32, {n_tokens}, "dec.token_ids");
  r.pos_ids = graph::graph_input(ctx, GGML_TYPE_I32, {n_tokens}, "dec.pos_ids");
  // One token without padding may see each position in the view, so it needs no mask. With several
  // tokens, or with padding, the mask has a row per token over n_kv_pad positions.
  if (n_tokens > 1 || n_kv < n_kv_pad)
    r.causal_mask = graph::graph_input(ctx, GGML_TYPE_F32, {n_kv_pad, n_tokens}, "dec.causal_mask");
  // Needed when the cache is longer than the encoder's real output; the extra positions must not
  // receive attention.
  if (kv.n_cross_padded > 0 && T_enc < kv.n_cross_padded)
    r.cross_mask = graph::graph_input(ctx, GGML_TYPE_F32, {kv.n_cross_padded, n_tokens}, "dec.cross_mask");
  r.token_emb = name_tensor(ggml_get_rows(ctx, w.dec_token_embd, r.token_ids), "dec.token_emb");
  r.pos_emb = name_tensor(ggml_get_rows(ctx, w.dec_pos_emb, r.pos_ids), "dec.pos_emb");
  r.embed_sum = name_tensor(ggml_add(ctx, r.token_emb, r.pos_emb), "dec.embed_sum");
  // Created before the blocks, because self_attention_prefill adds its cache copies to the graph
  // while the blocks are being built.
  r.graph = new_budget_graph(ctx, layer_budget(hp, 8192), "whisper decoder_kv: ggml_new_graph_custom failed");
  if (r.graph == nullptr) return r;
  ggml_tensor* x = r.embed_sum;
  for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
    const WhisperDecoderBlock& b = w.dec_blocks[i];
    const int l = static_cast<int>(i);
    ggml_tensor* x1 = ggml_add(ctx, x,
                               self_attention_prefill(ctx, r.graph, layer_norm(ctx, x, b.norm_self_w, b.norm_self_b),
                                                      kv, r.causal_mask, b, hp.dec_n_heads, d, l, n_past, n_tokens,
                                                      n_kv_pad, flash));
    ggml_tensor* x2 =
        ggml_add(ctx, x1,
                 kv_attention(ctx, layer_norm(ctx, x1, b.norm_cross_w, b.norm_cross_b), kv, r.cross_mask,
                              b.cross_attn_q_w, b.cross_attn_q_b, b.cross_attn_out_w, b.cross_attn_out_b,
                              hp.dec_n_heads, d, l, T_enc, flash));
    x = ggml_add(ctx, x2, ffn(ctx, layer_norm(ctx, x2, b.norm_ffn_w, b.norm_ffn_b), b.ffn_fc1_w, b.ffn_fc1_b,
                              b.ffn_fc2_w, b.ffn_fc2_b));
    r.block_outs.push_back(block_name(x, "dec.block.%d.out", l));
  }
  decoder_head(ctx, w, x, !raw_only, r);
  // Taps are marked for a pass that starts at position 0, not for continuations. Both embeddings
  // are rows fetched into new tensors, so there is no shared weight to exclude and null is passed.
  if (n_past == 0) mark_decoder_taps(r, nullptr);
  // Comes last, after the cache writes of each layer, and brings in the nodes the output still
  // lacks.
  ggml_build_forward_expand(r.graph, r.output);
  return r;
}

// Builds the graph that decodes one token. Its shapes depend on max_n_kv and T_enc, not on the
// current position, which enters through pos_id, kv_idx and mask.
WhisperStepGraph build_step(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                            const WhisperKvCache& kv, int max_n_kv, int T_enc, bool flash) {
  WhisperStepGraph r;
  // Set before the checks, so even a refused result tells which length was asked for; the graph
  // member shows whether it can be used.
  r.n_kv = max_n_kv;
  if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0) {
    transcribe_log(kLogError, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return r;
  }
  if (max_n_kv > kv.n_ctx || kv.kv_self_k == nullptr) {
    transcribe_log(kLogError, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return r;
  }
  const int d = hp.dec_d_model;
  r.token_id = graph::graph_input(ctx, GGML_TYPE_I32, {1}, "step.token_id");
  r.pos_id = graph::graph_input(ctx, GGML_TYPE_I32, {1}, "step.pos_id");
  r.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  // The mask is always present, since the view covers max_n_kv positions even while few are
  // filled. Being F16 already, it spares every layer the cast in as_f16_mask.
  r.mask = graph::graph_input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
  const int n_cross = kv.n_cross_padded > 0 ? kv.n_cross_padded : T_enc;
  if (T_enc < n_cross) r.cross_mask = graph::graph_input(ctx, GGML_TYPE_F32, {n_cross, 1}, "step.cross_mask");
  // Like the prompt pass, this needs the graph early, for the cache writes each block adds.
  r.graph = new_budget_graph(ctx, layer_budget(hp, 8192), "whisper step: ggml_new_graph_custom failed");
  if (r.graph == nullptr) return r;
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_embd, r.token_id),
                            ggml_get_rows(ctx, w.dec_pos_emb, r.pos_id));
  for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
    const WhisperDecoderBlock& b = w.dec_blocks[i];
    const int l = static_cast<int>(i);
    ggml_tensor* x1 =
        ggml_add(ctx, x,
                 self_attention_step(ctx, r.graph, layer_norm(ctx, x, b.norm_self_w, b.norm_self_b), kv, r.mask,
                                     r.kv_idx, b, hp.dec_n_heads, d, l, max_n_kv, flash));
    ggml_tensor* x2 =
        ggml_add(ctx, x1,
                 kv_attention(ctx, layer_norm(ctx, x1, b.norm_cross_w, b.norm_cross_b), kv, r.cross_mask,
                              b.cross_attn_q_w, b.cross_attn_q_b, b.cross_attn_out_w, b.cross_attn_out_b,
                              hp.dec_n_heads, d, l, T_enc, flash));
    x = ggml_add(ctx, x2, ffn(ctx, layer_norm(ctx, x2, b.norm_ffn_w, b.norm_ffn_b), b.ffn_fc1_w, b.ffn_fc1_b,
                              b.ffn_fc2_w, b.ffn_fc2_b));
  }
  // Raw scores without soft-max; whoever samples from them has to normalize if probabilities are
  // needed.
  r.logits = name_tensor(
      ggml_mul_mat(ctx, w.dec_token_embd, layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b)),
      "step.logits_raw");
  ggml_set_output(r.logits);
  ggml_build_forward_expand(r.graph, r.logits);
  return r;
}

}  // namespace whisper

// Cross-attention that computes queries from x alone and takes keys and values from the cross
// cache. It adds nothing to the graph itself and returns the projection without the residual.
// build_cross_kv must have been run on this cache before the graph is computed.
ggml_tensor* kv_attention(ggml_context* ctx, ggml_tensor* x, const whisper::WhisperKvCache& kv, ggml_tensor* mask,
                          ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w, ggml_tensor* out_b, int n_heads,
                          int d_model, int layer, int T_enc, bool flash) {
  using namespace whisper;
  const int hd = d_model / n_heads;
  // T_enc matters here just for a cache without a padded length; otherwise the view covers the
  // padding as well and mask has to hide the positions from T_enc on.
  const int n_cross = kv.n_cross_padded > 0 ? kv.n_cross_padded : T_enc;
  ggml_tensor* q = heads(ctx, graph::linear(ctx, x, q_w, q_b, kProductPrecision), hd, n_heads);
  // The same layer offset that build_cross_kv writes to, in elements; the cast comes first so the
  // product is formed in 64 bits.
  const int64_t first = static_cast<int64_t>(n_cross) * layer * d_model;
  ggml_tensor* k = cache_view(ctx, kv.kv_cross_k, hd, n_cross, n_heads, d_model, first);
  ggml_tensor* v = cache_view(ctx, kv.kv_cross_v, hd, n_cross, n_heads, d_model, first);
  if (!flash) q = ggml_cont(ctx, q);
  return graph::linear(ctx, attend(ctx, q, k, v, mask, hd, d_model, flash, q_w), out_w, out_b, kProductPrecision);
}

}  // namespace transcribe

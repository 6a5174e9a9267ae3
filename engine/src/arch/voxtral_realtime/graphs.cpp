// The encoder graph of a whole clip, the delay conditioning and the
// decoder graphs (prefill, step, verify) on the shared causal blocks.
#include "arch/voxtral_realtime/voxtral_realtime.hpp"

#include "checked_math.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace transcribe::voxtral_realtime {
namespace {

// The depths come from the loaded layer vectors, the same ones the graph builders loop over, so a
// node budget follows the layers that are really built.
int64_t enc_depth(const Weights& w) { return static_cast<int64_t>(w.enc_layers.size()); }
int64_t dec_depth(const Weights& w) { return static_cast<int64_t>(w.dec_layers.size()); }

// Normalization with a learned scale and no bias. The weight has one value per feature and
// broadcasts over the frames and any batch extent.
ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// The bias of a time-major convolution output (T, C) broadcast over time.
ggml_tensor* conv_bias(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b) {
  // The reshape to (1, C) lines the bias up with the channel axis. Left one-dimensional, its
  // length C would be matched against time, the first axis of y.
  return ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
}

// Row l of the delay scales, or the layer's own norm.
CausalLayerWeights causal_layer(const DecoderLayer& l, ggml_context* ctx, ggml_tensor* ada, int index) {
  // Packs one layer's tensors for the shared causal blocks. No weight is copied: the fields are
  // the model's tensors or, for ffn_norm, possibly a view into the session's delay scales.
  CausalLayerWeights c;
  c.attn_norm = l.norm_attn;
  // Row index starts index * nb[1] bytes into ada. The row can stand in for the norm because
  // ada_scale has already multiplied the layer's norm into it, so the block needs no extra
  // operation for the delay.
  c.ffn_norm = ada != nullptr ? ggml_view_1d(ctx, ada, ada->ne[0], ada->nb[1] * static_cast<size_t>(index))
                              : l.norm_ffn;
  c.wq = l.q;
  c.wk = l.k;
  c.wv = l.v;
  c.wo = l.o;
  c.gate_up = l.gate_up;
  c.down = l.down;
  return c;
}

// Applies just the final norm. The projection to the vocabulary follows in the callers, which lets
// the prefill graph tap the states in between.
ggml_tensor* head(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x) {
  return rms(ctx, x, w.output_norm, hp.dec_rms_norm_eps);
}

// Audio is added to the token embeddings, not substituted for them, so column i of audio belongs
// to id i. A position without audio needs a column of zeros to keep its token embedding unchanged.
ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* ids, ggml_tensor* audio) {
  return ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, ids), audio);
}

// The decoder layers in order through `block` (one of the shared block
// forms); null when a block cannot be built.
template <class Block>
ggml_tensor* decoder_layers(ggml_context* ctx, const Weights& w, ggml_tensor* ada, ggml_tensor* x, Block block) {
  // The null test ends the loop at the first block that fails, and the null travels back to the
  // graph builder, which then returns an empty record.
  for (size_t l = 0; l < w.dec_layers.size() && x != nullptr; ++l)
    x = block(causal_layer(w.dec_layers[l], ctx, ada, static_cast<int>(l)), static_cast<int>(l), x);
  return x;
}

// Logits of the hidden states x through the tied head and their arg-max,
// both graph outputs (arg-max expanded first).
void greedy_head(ggml_context* ctx, ggml_cgraph* gf, const Weights& w, const HParams& hp, ggml_tensor* x,
                 const char* logits_name, const char* argmax_name, ggml_tensor*& logits, ggml_tensor*& argmax) {
  // The token embedding doubles as the output matrix. Each column of x gives one column of
  // vocabulary scores, and the arg-max is taken per column.
  ggml_tensor* raw = graph::linear(ctx, head(ctx, w, hp, x), w.token_embd, nullptr);
  argmax = name_tensor(ggml_argmax(ctx, raw), argmax_name);
  // A single row is flattened to one dimension, several rows stay two-dimensional. This also
  // applies to a batch of one or a verify run of one token, so readers of the logits should go by
  // element count and not by the number of dimensions.
  logits = name_tensor(raw->ne[1] == 1 ? ggml_reshape_1d(ctx, raw, hp.vocab_size) : raw, logits_name);
  // Marking the tensors as outputs stops the allocator from reusing their memory before the caller
  // has read them.
  ggml_set_output(argmax);
  ggml_set_output(logits);
  ggml_build_forward_expand(gf, argmax);
  ggml_build_forward_expand(gf, logits);
}

}  // namespace

// Matches the stem: the first convolution keeps the length, the second halves it with one frame of
// left padding. 8 mel frames give 6 / 2 + 1 = 4 and 7 give 5 / 2 + 1 = 3. A single frame still
// gives 1, because -1 / 2 rounds to 0.
int encoder_frames(int n_mel_frames) { return n_mel_frames < 1 ? 0 : (n_mel_frames - 2) / 2 + 1; }

// Builds the encoder mask as one row per querying frame: 0 where attention is allowed, minus
// infinity elsewhere. Frame i sees itself and the window - 1 frames before it, never a later one.
// With T = 4 and window = 2, row 2 opens columns 1 and 2. The values are half floats to match the
// F16 mask inputs of the graphs.
std::vector<ggml_fp16_t> sliding_mask(int T, int window) {
  if (T < 1) return {};
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
  // Both factors are widened before the multiplication, since T * T can exceed an int for a long
  // clip.
  std::vector<ggml_fp16_t> m(static_cast<size_t>(T) * static_cast<size_t>(T), closed);
  for (int i = 0; i < T; ++i)
    for (int j = std::max(0, i - window + 1); j <= i; ++j) m[static_cast<size_t>(i) * T + j] = open;
  return m;
}

// Convolves along time, the first axis of x. Padding is added on the left only, so an output frame
// never depends on later input. The streaming stem passes left_pad = 0 because it puts real
// earlier frames in that place.
ggml_tensor* causal_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int left_pad) {
  ggml_tensor* padded = left_pad > 0 ? ggml_pad_ext(ctx, x, left_pad, 0, 0, 0, 0, 0, 0, 0) : x;
  return conv1d_im2col(ctx, kernel, padded, stride, 0, 1);
}

// A gated feed-forward: the SiLU of one projection scales the other element by element before the
// way back to the model width. Only the last projection has a bias.
ggml_tensor* encoder_ffn(ggml_context* ctx, ggml_tensor* h, const EncoderLayer& l) {
  ggml_tensor* g = ggml_silu(ctx, graph::linear(ctx, h, l.gate, nullptr));
  ggml_tensor* u = graph::linear(ctx, h, l.up, nullptr);
  return graph::linear(ctx, ggml_mul(ctx, g, u), l.down, l.down_b);
}

namespace {

// The projections before the head and time axes are swapped. Whole-clip attention swaps them at
// once, while the cached form stores k and v in this layout, which keeps one frame's values
// together.
struct Qkv {
  ggml_tensor* q = nullptr;  // (hd, nh, T, B), rotated
  ggml_tensor* k = nullptr;  // (hd, nh, T, B), rotated
  ggml_tensor* v = nullptr;  // (hd, nh, T, B)
};

// Shared by the clip, batched and cached attention. A two-dimensional h has ne[2] = 1, so B
// becomes 1 and the same code serves one clip or several.
Qkv project_qkv(ggml_context* ctx, ggml_tensor* h, const EncoderLayer& l, const HParams& hp, ggml_tensor* positions) {
  const int64_t T = h->ne[1];
  const int64_t B = h->ne[2];
  const int64_t hd = hp.enc_head_dim;
  const int64_t nh = hp.enc_n_heads;
  Qkv r;
  r.q = ggml_reshape_4d(ctx, graph::linear(ctx, h, l.q_w, l.q_b), hd, nh, T, B);
  r.k = ggml_reshape_4d(ctx, graph::linear(ctx, h, l.k_w, nullptr), hd, nh, T, B);
  r.v = ggml_reshape_4d(ctx, graph::linear(ctx, h, l.v_w, l.v_b), hd, nh, T, B);
  // Rotation comes before the head and time axes are swapped because ggml_rope_ext matches
  // positions against the third axis, which is T here. Values stay unrotated; position acts only
  // through the match of queries and keys.
  for (ggml_tensor** t : {&r.q, &r.k})
    *t = ggml_rope_ext(ctx, *t, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, hp.enc_max_position,
                       hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  return r;
}

// q (hd, T_q, nh, B) over K and V (hd, T_k, nh, B) under the mask; then
// the output projection: (D, T_q, B).
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* K, ggml_tensor* V, ggml_tensor* mask,
                    const EncoderLayer& l, const HParams& hp, bool flash) {
  // Both branches must end in the same (hd, nh, T_q, B) layout, since the reshape below merges the
  // first two axes into the output features. T_q and T_k may differ, as they do when a chunk
  // attends to cached frames.
  const int64_t hd = hp.enc_head_dim;
  const int64_t nh = hp.enc_n_heads;
  // For heads of 64 the scale is 1 / 8 = 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* out = nullptr;
  if (flash) {
    out = ggml_flash_attn_ext(ctx, q, K, V, mask, scale, 0.0f, 0.0f);  // (hd, nh, T_q, B)
    accumulate_f32(out);
  } else {
    // The product is (T_k, T_q, nh, B), so the softmax runs over the keys, the first axis. K may
    // be a strided view into the cache, hence the contiguous copy.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, ggml_cont(ctx, K), q), mask, scale, 0.0f);
    // Putting T_k first lets the next product sum over the keys, which gives (hd, T_q, nh, B). The
    // permutation after it restores the layout of the flash branch.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));  // (T_k, hd, nh, B)
    out = ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3);
  }
  // The copy is needed in the manual branch, whose result is a permuted view that cannot be
  // reshaped directly.
  out = ggml_reshape_3d(ctx, ggml_cont(ctx, out), nh * hd, q->ne[1], q->ne[3]);
  return graph::linear(ctx, out, l.out_w, l.out_b);
}

// Turns (hd, nh, T, B) into the (hd, T, nh, B) layout that attend takes.
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); }

}  // namespace

// Queries, keys and values come from the same frames here, so the mask is square: T by T.
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* h, const EncoderLayer& l, const HParams& hp,
                               ggml_tensor* positions, ggml_tensor* mask, bool flash) {
  const Qkv r = project_qkv(ctx, h, l, hp, positions);
  return attend(ctx, heads_first(ctx, r.q), heads_first(ctx, r.k), heads_first(ctx, r.v), mask, l, hp, flash);
}

// Turns a whole clip's mel frames into decoder-width audio rows. With 18 mel frames and a
// downsample factor of 4, T_enc is 16 / 2 + 1 = 9 and n_audio is 9 / 4 = 2, so the ninth frame is
// cut before projection. The graph pointer is set at the end; refused input returns the record as
// constructed.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_mel_frames,
                                 bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 4) {
    transcribe_log(kLogError, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
    return g;
  }
  const int T_enc = encoder_frames(n_mel_frames);
  const int ds = hp.downsample_factor;
  // The test on ds avoids a division by zero, and a bad factor then ends in the refusal below.
  const int n_audio = ds > 0 ? T_enc / ds : 0;
  if (n_audio <= 0) {
    transcribe_log(kLogError, "voxtral_realtime encoder: T_enc=%d too small", T_enc);
    return g;
  }
  const int64_t M = hp.enc_num_mel_bins;
  const int64_t D = hp.enc_d_model;
  // The caller fills these three inputs after allocation. The mask has the shape that
  // sliding_mask(T_enc, window) produces.
  g.mel_in = graph::graph_input(ctx, GGML_TYPE_F32, {M, n_mel_frames}, "enc.mel.in");
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {T_enc}, "enc.positions");
  g.attn_mask = graph::graph_input(ctx, GGML_TYPE_F16, {T_enc, T_enc}, "enc.attn_mask");
  ggml_cgraph* gf = new_budget_graph(ctx, encoder_budget(enc_depth(w)), nullptr);
  if (gf == nullptr) {
    transcribe_log(kLogError, "voxtral_realtime encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  // The convolutions need time as the first axis while mel arrives with its bins first. The copy
  // makes the transposed view contiguous.
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, g.mel_in));  // (T, M)
  // Two frames of left padding at stride 1 keep the length; the next convolution pads one frame
  // and moves by two, which gives T_enc.
  x = ggml_gelu_erf(ctx, conv_bias(ctx, causal_conv1d(ctx, w.conv0_w, x, 1, 2), w.conv0_b));
  x = ggml_gelu_erf(ctx, conv_bias(ctx, causal_conv1d(ctx, w.conv1_w, x, 2, 1), w.conv1_b));
  x = graph::tap(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.embedder.out");  // (D, T_enc)
  g.embedder_out = x;
  char name[48];
  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    const EncoderLayer& L = w.enc_layers[l];
    // Each half of the layer normalizes its input, then adds its result to the unnormalized x, so
    // the residual path carries the raw states.
    ggml_tensor* h = rms(ctx, x, L.norm_attn, hp.enc_rms_norm_eps);
    x = ggml_add(ctx, x, encoder_attention(ctx, h, L, hp, g.positions, g.attn_mask, flash));
    h = rms(ctx, x, L.norm_ffn, hp.enc_rms_norm_eps);
    x = ggml_add(ctx, x, encoder_ffn(ctx, h, L));
    std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
    g.block_outs.push_back(graph::tap(x, name));
  }
  x = graph::tap(ggml_cont(ctx, rms(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps)), "enc.out");
  g.enc_out = x;
  // Frames at the end that do not fill a group of ds are dropped, because the reshape below needs
  // exactly n_audio * ds of them.
  if (T_enc != n_audio * ds) x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, int64_t{n_audio} * ds, x->nb[1], 0));
  // Stacks ds neighbouring frames into one row without moving data. This requires input_dim = D *
  // ds; any other value fails ggml's check on the element count.
  x = ggml_reshape_2d(ctx, x, hp.input_dim, n_audio);
  x = graph::linear(ctx, ggml_gelu_erf(ctx, graph::linear(ctx, x, w.proj_1, nullptr)), w.proj_2, nullptr);
  g.proj_out = name_tensor(x, "proj.out");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  // The intermediate results are listed beside the projection so that they belong to the graph in
  // their own right.
  ggml_build_forward_expand(gf, g.embedder_out);
  ggml_build_forward_expand(gf, g.enc_out);
  for (ggml_tensor* t : g.block_outs) ggml_build_forward_expand(gf, t);
  g.graph = gf;
  g.T_enc = T_enc;
  g.n_audio = n_audio;
  return g;
}

// The same attention per item: the shared positions and mask broadcast
// over the fourth extent.
ggml_tensor* encoder_attention_batched(ggml_context* ctx, ggml_tensor* h, const EncoderLayer& l, const HParams& hp,
                                       ggml_tensor* positions, ggml_tensor* mask, bool flash) {
  return encoder_attention(ctx, h, l, hp, positions, mask, flash);
}

// Runs B clips of one common length. Positions and mask carry no batch axis, so padding inside a
// shorter clip is not masked here. Unlike the single-clip graph, this one keeps no intermediate
// outputs.
EncoderBatchedGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int n_mel_frames, int n_batch, bool flash) {
  EncoderBatchedGraph g;
  if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
    transcribe_log(kLogError, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                   n_mel_frames, n_batch);
    return g;
  }
  const int T_enc = encoder_frames(n_mel_frames);
  const int ds = hp.downsample_factor;
  const int n_audio = ds > 0 ? T_enc / ds : 0;
  if (n_audio <= 0) {
    transcribe_log(kLogError, "voxtral_realtime encoder(batched): T_enc=%d too small", T_enc);
    return g;
  }
  const int64_t M = hp.enc_num_mel_bins;
  const int64_t D = hp.enc_d_model;
  const int64_t B = n_batch;
  g.mel_in = graph::graph_input(ctx, GGML_TYPE_F32, {M, n_mel_frames, B}, "enc.mel.in.batched");
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {T_enc}, "enc.positions.batched");
  g.attn_mask = graph::graph_input(ctx, GGML_TYPE_F16, {T_enc, T_enc}, "enc.attn_mask.batched");
  // The budget is that of a single clip: a batch enlarges the tensors but adds no nodes per layer.
  ggml_cgraph* gf = new_budget_graph(ctx, encoder_budget(enc_depth(w)), nullptr);
  if (gf == nullptr) {
    transcribe_log(kLogError, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
    return EncoderBatchedGraph{};
  }
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, g.mel_in, 1, 0, 2, 3));  // (T, M, B)
  x = ggml_gelu_erf(ctx, conv_bias(ctx, causal_conv1d(ctx, w.conv0_w, x, 1, 2), w.conv0_b));
  x = ggml_gelu_erf(ctx, conv_bias(ctx, causal_conv1d(ctx, w.conv1_w, x, 2, 1), w.conv1_b));
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // (D, T_enc, B)
  for (const EncoderLayer& L : w.enc_layers) {
    ggml_tensor* h = rms(ctx, x, L.norm_attn, hp.enc_rms_norm_eps);
    x = ggml_add(ctx, x, encoder_attention_batched(ctx, h, L, hp, g.positions, g.attn_mask, flash));
    h = rms(ctx, x, L.norm_ffn, hp.enc_rms_norm_eps);
    x = ggml_add(ctx, x, encoder_ffn(ctx, h, L));
  }
  x = ggml_cont(ctx, rms(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps));
  // Keeping both strides in the view cuts the tail of each clip separately, so no clip's frames
  // slide into the next one's.
  if (T_enc != n_audio * ds)
    x = ggml_cont(ctx, ggml_view_3d(ctx, x, D, int64_t{n_audio} * ds, B, x->nb[1], x->nb[2], 0));
  x = ggml_reshape_3d(ctx, x, hp.input_dim, n_audio, B);
  x = graph::linear(ctx, ggml_gelu_erf(ctx, graph::linear(ctx, x, w.proj_1, nullptr)), w.proj_2, nullptr);
  g.proj_out = name_tensor(x, "proj.out.batched");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  g.graph = gf;
  g.T_enc = T_enc;
  g.n_audio = n_audio;
  g.n_batch = n_batch;
  return g;
}

// Runs the convolution stem on a piece of a stream, with cached frames in place of the left
// padding. With 8 new mel frames the first convolution sees 2 + 8 and returns 8, the second sees 1
// + 8 and returns 4. Zeroed caches reproduce the zero padding of the whole-clip graph, which suits
// the first chunk of a stream.
ConvChunkGraph build_conv_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_new_mel) {
  ConvChunkGraph g;
  // An even count keeps the stride of two in step between chunks; after an odd one the next chunk
  // would start at the wrong frame.
  if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
    transcribe_log(kLogError, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
    return g;
  }
  const int64_t M = hp.enc_num_mel_bins;
  const int64_t D = hp.enc_d_model;
  g.mel_in = graph::graph_input(ctx, GGML_TYPE_F32, {M, n_new_mel}, "enc.mel.chunk.in");
  // Raw mel frames from just before this chunk. The graph does not output their successors, so the
  // caller keeps the last two mel frames itself.
  g.conv0_cache = graph::graph_input(ctx, GGML_TYPE_F32, {M, 2}, "enc.conv0.cache");
  // One frame of the first convolution's output after its activation, not a mel frame.
  g.conv1_cache = graph::graph_input(ctx, GGML_TYPE_F32, {D, 1}, "enc.conv1.cache");
  ggml_cgraph* gf = new_budget_graph(ctx, conv_chunk_budget(), nullptr);
  if (gf == nullptr) {
    transcribe_log(kLogError, "voxtral_realtime embedder chunk: graph alloc failed");
    return ConvChunkGraph{};
  }
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, g.conv0_cache, g.mel_in, 1)));  // (2+n, M)
  ggml_tensor* c0 = ggml_gelu_erf(ctx, conv_bias(ctx, causal_conv1d(ctx, w.conv0_w, x, 1, 0), w.conv0_b));  // (n, D)
  // Takes the last time step of c0, index n_new_mel - 1, across the D channels. Its elements lie a
  // full row apart, so they are copied together before the reshape to a (D, 1) column that can be
  // fed back as conv1_cache.
  g.conv1_next = ggml_cont(ctx, ggml_view_2d(ctx, c0, 1, D, c0->nb[1], c0->nb[0] * static_cast<size_t>(n_new_mel - 1)));
  g.conv1_next = name_tensor(ggml_reshape_2d(ctx, g.conv1_next, D, 1), "enc.conv1.cache.next");
  // With a single frame, (D, 1) and (1, D) have the same order in memory, so a reshape is enough
  // where a transpose would otherwise be needed.
  ggml_tensor* s1 = ggml_concat(ctx, ggml_reshape_2d(ctx, g.conv1_cache, 1, D), c0, 0);  // (1+n, D)
  ggml_tensor* c1 = ggml_gelu_erf(ctx, conv_bias(ctx, causal_conv1d(ctx, w.conv1_w, s1, 2, 0), w.conv1_b));
  g.out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, c1)), "enc.embedder.chunk.out");
  ggml_set_output(g.out);
  ggml_set_output(g.conv1_next);
  ggml_build_forward_expand(gf, g.out);
  // Nothing else depends on the next cache, so without this expansion it would never be computed.
  ggml_build_forward_expand(gf, g.conv1_next);
  g.graph = gf;
  g.n_out = n_new_mel / 2;
  return g;
}

// Attention of new frames over a stored range of the key and value cache. A slot holds one frame
// of one layer, nh * hd values, and a layer owns n_ctx slots in a row. With n_ctx = 100 and 64
// values per slot, layer 1 and write_slot 10 begin at element (100 + 10) * 64 = 7040.
ggml_tensor* encoder_attention_cached(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* h, const EncoderLayer& l,
                                      const HParams& hp, const KvCache& cache, int layer, int write_slot,
                                      int read_start, int read_len, ggml_tensor* positions, ggml_tensor* mask,
                                      bool flash) {
  const int64_t n_new = h->ne[1];
  const int64_t hd = hp.enc_head_dim;
  const int64_t nh = hp.enc_n_heads;
  const size_t es = ggml_element_size(cache.k);
  const size_t slot = static_cast<size_t>(nh * hd);
  const size_t layer_base = static_cast<size_t>(layer) * static_cast<size_t>(cache.n_ctx);
  const Qkv r = project_qkv(ctx, h, l, hp, positions);
  // The chunk's own keys and values go into the cache before any read.
  const size_t write_at = (layer_base + static_cast<size_t>(write_slot)) * slot * es;
  const int64_t n_values = static_cast<int64_t>(slot) * n_new;
  // The copies are expanded into the graph right here because the views K and V below have no
  // dependency on them. Node order alone makes the writes precede the reads; expanding later would
  // let attention read old cache content.
  ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, r.k), n_values),
                                         ggml_view_1d(ctx, cache.k, n_values, write_at)));
  ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, r.v), n_values),
                                         ggml_view_1d(ctx, cache.v, n_values, write_at)));
  const size_t read_at = (layer_base + static_cast<size_t>(read_start)) * slot * es;
  // In the cache, heads lie side by side within a frame. Stepping a whole slot for time and hd
  // values for heads presents the data as (hd, read_len, nh) without copying it.
  ggml_tensor* K = ggml_view_3d(ctx, cache.k, hd, read_len, nh, slot * es, static_cast<size_t>(hd) * es, read_at);
  ggml_tensor* V = ggml_view_3d(ctx, cache.v, hd, read_len, nh, slot * es, static_cast<size_t>(hd) * es, read_at);
  // Only the queries still need the swap of axes. The stored keys were rotated with their own
  // positions when they were written and are used as they are.
  return attend(ctx, heads_first(ctx, r.q), K, V, mask, l, hp, flash);
}

// Encodes one chunk of stem output against the cache and projects it. The caller chooses the slots
// and the mask; for frames of a chunk to see each other, the read range has to include the slots
// just written. Ranges do not wrap around the end of the cache.
EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const KvCache& cache, int n_new, int write_slot, int read_start,
                                            int read_len, bool flash) {
  EncoderChunkGraph g;
  const int ds = hp.downsample_factor;
  // The sums are formed in 64 bits so that large arguments cannot overflow past the bounds test.
  // Requiring n_new to be a multiple of ds means that the projector gets whole groups and no
  // frames are cut, unlike in the clip graph.
  const bool bad = ctx == nullptr || n_new <= 0 || ds < 1 || n_new % ds != 0 || write_slot < 0 || read_start < 0 ||
                   read_len <= 0 || int64_t{read_start} + read_len > cache.n_ctx ||
                   int64_t{write_slot} + n_new > cache.n_ctx || cache.k == nullptr;
  if (bad) {
    transcribe_log(kLogError,
                   "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                   n_new, write_slot, read_start, read_len, cache.n_ctx);
    return g;
  }
  const int64_t D = hp.enc_d_model;
  g.embed_in = graph::graph_input(ctx, GGML_TYPE_F32, {D, n_new}, "enc.chunk.embed_in");
  // Positions are given for the new frames alone, as stream positions and not cache slots, since
  // rotation depends on them.
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {n_new}, "enc.chunk.positions");
  // One row per new frame over the read range, so the caller decides which cached slots are
  // visible, including those that hold nothing useful yet.
  g.mask = graph::graph_input(ctx, GGML_TYPE_F16, {read_len, n_new}, "enc.chunk.mask");
  ggml_cgraph* gf = new_budget_graph(ctx, encoder_budget(enc_depth(w)), nullptr);
  if (gf == nullptr) {
    transcribe_log(kLogError, "voxtral_realtime enc-chunk: graph alloc failed");
    return EncoderChunkGraph{};
  }
  ggml_tensor* x = g.embed_in;
  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    const EncoderLayer& L = w.enc_layers[l];
    ggml_tensor* h = rms(ctx, x, L.norm_attn, hp.enc_rms_norm_eps);
    // The graph is passed down because the attention inserts its cache writes while the layer is
    // being built.
    x = ggml_add(ctx, x, encoder_attention_cached(ctx, gf, h, L, hp, cache, static_cast<int>(l), write_slot, read_start,
                                                  read_len, g.positions, g.mask, flash));
    h = rms(ctx, x, L.norm_ffn, hp.enc_rms_norm_eps);
    x = ggml_add(ctx, x, encoder_ffn(ctx, h, L));
  }
  x = name_tensor(ggml_cont(ctx, rms(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps)), "enc.chunk.enc_out");
  g.enc_out = x;
  const int n_audio = n_new / ds;
  // As in the clip graph, ds frames become one row of input_dim values; 8 new frames with ds = 4
  // give two audio rows.
  ggml_tensor* p = ggml_reshape_2d(ctx, x, hp.input_dim, n_audio);
  p = graph::linear(ctx, ggml_gelu_erf(ctx, graph::linear(ctx, p, w.proj_1, nullptr)), w.proj_2, nullptr);
  g.proj_out = name_tensor(p, "enc.chunk.proj_out");
  ggml_set_output(g.proj_out);
  ggml_set_output(g.enc_out);
  ggml_build_forward_expand(gf, g.proj_out);
  ggml_build_forward_expand(gf, g.enc_out);
  g.graph = gf;
  g.n_new = n_new;
  g.read_len = read_len;
  g.n_audio = n_audio;
  return g;
}

// Translates the family's settings into those of the shared causal blocks. Fields not assigned
// here keep that type's defaults.
CausalLmHParams decoder_hparams(const HParams& hp) {
  CausalLmHParams c;
  c.n_head = hp.dec_n_heads;
  c.n_kv_head = hp.dec_n_kv_heads;
  c.head_dim = hp.dec_head_dim;
  c.n_ctx_orig = hp.dec_max_position;
  c.rms_eps = hp.dec_rms_norm_eps;
  c.rope_base = hp.dec_rope_theta;
  return c;
}

// The fixed sizes every ordinary file had are the floors: 8192 encoder,
// step and verify nodes, 16384 prefill nodes, 2048 for the convolution
// stem's chunk and the delay conditioning, whose context held 16 MiB.
GraphBudget encoder_budget(int64_t enc_layers) noexcept {
  // Used for the clip, batched and chunk graphs alike, so a change that adds nodes to one of them
  // must still fit this budget.
  return graph_budget(8192, enc_layers, kNodesPerLayer, kFixedNodes);
}

// The stem has a fixed number of operations, so its size does not grow with the model's depth.
GraphBudget conv_chunk_budget() noexcept { return fixed_graph_budget(2048); }

GraphBudget prefill_budget(int64_t dec_layers) noexcept {
  // Covers the single and the batched prefill.
  return graph_budget(16384, dec_layers, kNodesPerLayer, kFixedNodes);
}

GraphBudget step_budget(int64_t dec_layers) noexcept {
  // Covers the step, verify and batched step graphs.
  return graph_budget(8192, dec_layers, kNodesPerLayer, kFixedNodes);
}

GraphBudget ada_budget(int64_t dec_layers) noexcept {
  return graph_budget(2048, dec_layers, kNodesPerLayer, kFixedNodes, size_t{16} << 20);
}

int64_t sched_nodes(int64_t enc_layers, int64_t dec_layers) noexcept {
  // Negative depths count as zero. If the sum overflows, INT64_MAX is passed on in place of a
  // wrapped value that would look small.
  const auto layers = checked_add(std::max<int64_t>(enc_layers, 0), std::max<int64_t>(dec_layers, 0));
  return graph_node_budget(16384, layers.value_or(INT64_MAX), kNodesPerLayer, kFixedNodes);
}

// One scheduler serves the encoder, decoder and delay graphs of a session, so it is sized from
// both depths together and not from the graph about to run.
transcribe_status ensure_sched(Session& s, const Model& m) {
  return ensure_session_sched(s, {.devices = m.devices,
                                  .weights = m.weights_ctx,
                                  .nodes = sched_nodes(enc_depth(m.weights), dec_depth(m.weights))});
}

// Gives each decoder layer a small two-stage projection of the same delay vector and stacks the
// results as (H, layers), one row per layer in decoder order. On failure the graph pointer stays
// null, which ada_scale tests.
AdaGraph build_ada_graph(ggml_context* ctx, const Weights& w, const HParams& hp) {
  AdaGraph g;
  const int64_t H = hp.hidden_size;
  ggml_tensor* tin = graph::graph_input(ctx, GGML_TYPE_F32, {H}, "ada.t");
  ggml_cgraph* gf = new_budget_graph(ctx, ada_budget(dec_depth(w)), nullptr);
  if (gf == nullptr) return g;
  ggml_tensor* all = nullptr;
  for (const DecoderLayer& l : w.dec_layers) {
    ggml_tensor* sl = graph::linear(ctx, ggml_gelu_erf(ctx, graph::linear(ctx, tin, l.ada_1, nullptr)), l.ada_2,
                                    nullptr);
    sl = ggml_reshape_2d(ctx, sl, H, 1);
    // The first layer starts the stack and each later one is appended on the second axis, so row l
    // belongs to layer l, as causal_layer expects.
    all = all == nullptr ? sl : ggml_concat(ctx, all, sl, 1);
  }
  // With a single layer the stack is just a reshaped view; the copy gives the output memory of its
  // own in either case.
  all = ggml_cont(ctx, all);
  ggml_set_output(all);
  ggml_build_forward_expand(gf, all);
  g.t_in = tin;
  g.scales = all;
  g.graph = gf;
  return g;
}

// Computes the feed-forward norms for one delay and keeps them in the session, so repeated calls
// with the same delay return at once. A new delay frees the old tensor. Decoder graphs hold views
// into it, so those built earlier must be rebuilt before they run again.
transcribe_status ada_scale(Session& s, const Model& m, int delay) {
  if (s.ada_scales != nullptr && s.ada_delay == delay) return TRANSCRIBE_OK;
  const HParams& hp = m.hparams;
  const Weights& w = m.weights;
  const int64_t H = hp.hidden_size;
  const int64_t L = hp.dec_n_layers;
  // The first half of the embedding takes cosines and the second sines. Entries of t beyond 2 *
  // half stay zero, and embed_dim must not exceed hidden_size or the writes would leave t.
  const int64_t half = hp.embed_dim / 2;
  std::vector<float> freq(static_cast<size_t>(half));
  // The frequencies may lie in device memory, so they are read through the backend. The tensor
  // must hold at least half floats.
  ggml_backend_tensor_get(w.inv_freq, freq.data(), 0, freq.size() * sizeof(float));
  std::vector<float> t(static_cast<size_t>(H), 0.0f);
  // A frequency of 0.5 at a delay of 6 gives the angle 3, stored as about -0.99 in the cosine half
  // and 0.14 in the sine half. The product is formed in double precision before rounding to float.
  for (int64_t i = 0; i < half; ++i) {
    const double a = static_cast<double>(freq[static_cast<size_t>(i)]) * static_cast<double>(delay);
    t[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
    t[static_cast<size_t>(half + i)] = static_cast<float>(std::sin(a));
  }

  // The earlier scales go first, so a failure leaves none.
  if (s.ada_buffer != nullptr) ggml_backend_buffer_free(s.ada_buffer);
  if (s.ada_ctx != nullptr) ggml_free(s.ada_ctx);
  // Cleared at once so that the error returns below leave no pointers to freed memory.
  s.ada_buffer = nullptr;
  s.ada_ctx = nullptr;
  s.ada_scales = nullptr;
  // Together with the null scales, this keeps the early return from accepting a calculation that
  // failed halfway; the next call frees what was allocated and starts again.
  s.ada_delay = -1;
  // This context holds only the tensor's description. The values live in the backend buffer
  // allocated below, on the primary device where the decoder graphs use them.
  s.ada_ctx = new_tensor_context(1, 0, true, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
  if (s.ada_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_tensor* scales = ggml_new_tensor_2d(s.ada_ctx, GGML_TYPE_F32, H, L);
  ggml_set_name(scales, "ada.scale_all");
  s.ada_buffer = ggml_backend_alloc_ctx_tensors(s.ada_ctx, m.devices.primary);
  if (s.ada_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;

  ggml_context* ctx =
      new_graph_context(ada_budget(L), "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Frees the temporary graph context on each return from here on. The graph and its input and
  // output tensors live in it, so their values have to be copied out before the function ends.
  struct CtxFree {
    ggml_context* c;
    ~CtxFree() { ggml_free(c); }
  } guard{ctx};
  const AdaGraph ag = build_ada_graph(ctx, w, hp);
  if (ag.graph == nullptr) {
    transcribe_log(kLogError, "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_cgraph* gf = ag.graph;
  ggml_tensor* tin = ag.t_in;
  ggml_tensor* all = ag.scales;
  if (auto st = ensure_sched(s, m)) return st;
  // Releases whatever graph the scheduler held before, so this calculation must not come between
  // the allocation and the compute of another graph.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, gf, kFamily, 300, static_cast<int>(L))) {
    transcribe_log(kLogError, "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // The input has no memory before allocation, so it can be written only now.
  ggml_backend_tensor_set(tin, t.data(), 0, t.size() * sizeof(float));
  sched_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, gf) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  std::vector<float> sv(static_cast<size_t>(H * L));
  // The output must be read before the reset below, which gives up the graph's memory.
  ggml_backend_tensor_get(all, sv.data(), 0, sv.size() * sizeof(float));
  ggml_backend_sched_reset(s.sched);
  std::vector<float> norm(static_cast<size_t>(H));
  for (int64_t l = 0; l < L; ++l) {
    // Read as H plain floats, so the norm has to be stored as F32.
    ggml_backend_tensor_get(w.dec_layers[static_cast<size_t>(l)].norm_ffn, norm.data(), 0, norm.size() * sizeof(float));
    for (int64_t k = 0; k < H; ++k) {
      float& v = sv[static_cast<size_t>(l * H + k)];
      // Folds the delay scale into the norm weight: a scale of 0.25 and a norm of 0.8 give 1.25 *
      // 0.8 = 1.0. A scale of zero leaves the layer's own norm, so the decoder block can use the
      // row as an ordinary weight.
      v = (1.0f + v) * norm[static_cast<size_t>(k)];
    }
  }
  ggml_backend_tensor_set(scales, sv.data(), 0, sv.size() * sizeof(float));
  // Published last, once the values are on the device, so a matching delay means a complete
  // result.
  s.ada_scales = scales;
  s.ada_delay = delay;
  // Counts real calculations; calls answered by the early return do not reach this line.
  if (s.trace != nullptr) ++s.trace->ada_computations;
  return TRANSCRIBE_OK;
}

// Runs a whole prompt of T positions through the decoder in one graph. The cache must have room
// for T positions. With logits_all the output has one row per position, otherwise just the scores
// after the last one, which is enough to choose the next token.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                 ggml_tensor* ada, int T, bool flash, bool logits_all) {
  PrefillGraph g;
  if (ctx == nullptr || T <= 0 || kv.k == nullptr || kv.n_ctx < T) {
    transcribe_log(kLogError, "voxtral_realtime prefill: invalid arg (T=%d)", T);
    return g;
  }
  const int64_t H = hp.hidden_size;
  g.input_ids = graph::graph_input(ctx, GGML_TYPE_I32, {T}, "dec.input_ids");
  // One column per prompt position, as the columns are added to the token embeddings.
  g.audio_in = graph::graph_input(ctx, GGML_TYPE_F32, {H, T}, "dec.audio_in");
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {T}, "dec.positions");
  g.attn_mask = graph::graph_input(ctx, GGML_TYPE_F16, {T, T}, "dec.attn_mask");
  ggml_cgraph* gf = new_budget_graph(ctx, prefill_budget(dec_depth(w)), nullptr);
  if (gf == nullptr) {
    transcribe_log(kLogError, "voxtral_realtime prefill: graph alloc failed");
    return PrefillGraph{};
  }
  g.token_emb = graph::tap(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  ggml_tensor* x = graph::tap(ggml_add(ctx, g.token_emb, g.audio_in), "dec.audio_injected");
  g.audio_injected = x;
  const CausalLmHParams chp = decoder_hparams(hp);
  const int L = static_cast<int>(w.dec_layers.size());
  char name[48];
  for (int l = 0; l < L; ++l) {
    CausalBlockOptions opts;
    opts.use_flash = flash;
    // The last layer is the only one that can reduce its output to the final position: earlier
    // layers must pass on all positions, because the next layer attends to them. This saves the
    // head the work for rows nobody reads.
    opts.last_only = !logits_all && l == L - 1;
    x = causal_lm_block_prefill(ctx, gf, x, causal_layer(w.dec_layers[static_cast<size_t>(l)], ctx, ada, l), chp, kv,
                                l, T, g.attn_mask, g.positions, opts);
    if (x == nullptr) return PrefillGraph{};
    std::snprintf(name, sizeof name, "dec.block.%d.out", l);
    // The conditions keep a layer from being tapped twice. Four layers give 0, 2 and 3; two layers
    // give 0 and 1 with no middle, and a single layer fills just block_first.
    if (l == 0) g.block_first = graph::tap(x, name);
    if (l == L / 2 && l != 0 && l != L - 1) g.block_mid = graph::tap(x, name);
    if (l == L - 1 && l != 0) g.block_last = graph::tap(x, name);
  }
  x = graph::tap(head(ctx, w, hp, x), "dec.out_before_head");
  g.out_before_head = x;
  ggml_tensor* logits = graph::linear(ctx, x, w.token_embd, nullptr);
  if (logits_all) {
    name_tensor(logits, "dec.logits_all");
  } else {
    // Valid because last_only has left one row, so the scores number exactly vocab_size.
    logits = ggml_reshape_1d(ctx, logits, hp.vocab_size);
    name_tensor(logits, "dec.logits_raw");
  }
  ggml_set_output(logits);
  g.logits = logits;
  ggml_build_forward_expand(gf, logits);
  // The taps are forced into the graph only while dumping. Shallow decoders leave some of them
  // null, hence the test inside the loop.
  if (dump_active())
    for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block_first, g.block_mid, g.block_last, g.out_before_head})
      if (t != nullptr) ggml_build_forward_expand(gf, t);
  g.graph = gf;
  g.T = T;
  return g;
}

// Decodes one token against the first max_n_kv cache positions. The id, position, cache index and
// mask are inputs, so the graph's shape does not depend on how far decoding has got; the same
// graph can serve successive steps until the span is too small.
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                           ggml_tensor* ada, int max_n_kv, bool flash) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || kv.k == nullptr || kv.n_ctx < max_n_kv) {
    transcribe_log(kLogError, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  const int64_t H = hp.hidden_size;
  g.input_id = graph::graph_input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
  g.audio_in = graph::graph_input(ctx, GGML_TYPE_F32, {H, 1}, "step.audio_in");
  g.position = graph::graph_input(ctx, GGML_TYPE_I32, {1}, "step.position");
  // The cache cell that the new token's key and value go to; the mask must open it for the token
  // to see itself.
  g.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  // Cells that are not yet written, or hold leftovers from earlier use, are hidden through this
  // mask.
  g.mask = graph::graph_input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
  ggml_cgraph* gf = new_budget_graph(ctx, step_budget(dec_depth(w)), nullptr);
  if (gf == nullptr) {
    transcribe_log(kLogError, "voxtral_realtime step: graph alloc failed");
    return StepGraph{};
  }
  const CausalLmHParams chp = decoder_hparams(hp);
  ggml_tensor* x = decoder_layers(ctx, w, ada, embed(ctx, w, g.input_id, g.audio_in),
                                  [&](const CausalLayerWeights& cw, int l, ggml_tensor* in) {
                                    return causal_lm_block_step(ctx, gf, in, cw, chp, kv, l, max_n_kv, g.mask,
                                                                g.position, g.kv_idx, flash);
                                  });
  if (x == nullptr) return StepGraph{};
  greedy_head(ctx, gf, w, hp, x, "step.logits", "step.argmax", g.logits, g.argmax);
  g.graph = gf;
  g.max_n_kv = max_n_kv;
  return g;
}

// Like the step graph but for T_verify tokens at once, with an arg-max for each. A caller can thus
// compare several proposed tokens with the greedy choices in a single pass.
VerifyGraph build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                               ggml_tensor* ada, int T_verify, int max_n_kv, bool flash) {
  VerifyGraph g;
  if (ctx == nullptr || T_verify <= 0 || max_n_kv <= 0 || kv.k == nullptr || kv.n_ctx < max_n_kv) {
    transcribe_log(kLogError, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T_verify, max_n_kv);
    return g;
  }
  const int64_t H = hp.hidden_size;
  g.input_ids = graph::graph_input(ctx, GGML_TYPE_I32, {T_verify}, "verify.input_ids");
  g.audio = graph::graph_input(ctx, GGML_TYPE_F32, {H, T_verify}, "verify.audio");
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {T_verify}, "verify.positions");
  g.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {T_verify}, "verify.kv_idx");
  // One row per token. Since the tokens enter the cache together, their rows must hide the later
  // ones of the same run, or a token would see what follows it.
  g.mask = graph::graph_input(ctx, GGML_TYPE_F16, {max_n_kv, T_verify}, "verify.mask");
  ggml_cgraph* gf = new_budget_graph(ctx, step_budget(dec_depth(w)), nullptr);
  if (gf == nullptr) {
    transcribe_log(kLogError, "voxtral_realtime verify: graph alloc failed");
    return VerifyGraph{};
  }
  const CausalLmHParams chp = decoder_hparams(hp);
  // The chunk form of the shared block is used because it writes several tokens to the cells
  // listed in kv_idx and attends over the longer span of max_n_kv.
  ggml_tensor* x = decoder_layers(ctx, w, ada, embed(ctx, w, g.input_ids, g.audio),
                                  [&](const CausalLayerWeights& cw, int l, ggml_tensor* in) {
                                    return causal_lm_block_prefill_chunk(ctx, gf, in, cw, chp, kv, l, T_verify,
                                                                         max_n_kv, g.mask, g.positions, g.kv_idx,
                                                                         flash);
                                  });
  if (x == nullptr) return VerifyGraph{};
  greedy_head(ctx, gf, w, hp, x, "verify.logits", "verify.argmax", g.logits, g.argmax);
  g.graph = gf;
  g.T_verify = T_verify;
  g.max_n_kv = max_n_kv;
  return g;
}

// Prefills B prompts padded to a common T_prompt. The cache must have been made for exactly B
// sequences, and flash attention is required because the batched block is called with it switched
// on. Logits come out as one row per utterance.
PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const KvCache& kv, ggml_tensor* ada, int T_prompt, int B, bool flash) {
  PrefillBatchedGraph g;
  if (ctx == nullptr || T_prompt <= 0 || B <= 0 || !flash || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < T_prompt) {
    transcribe_log(kLogError, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T_prompt, B);
    return g;
  }
  const int64_t H = hp.hidden_size;
  const int64_t T = T_prompt;
  g.input_ids = graph::graph_input(ctx, GGML_TYPE_I32, {T, B}, "dec.batched.input_ids");
  // Utterances lie one after the other, so position t of utterance b is column b * T + t. With T =
  // 10, position 3 of utterance 2 is column 23. The positions input follows the same order.
  g.audio_dense = graph::graph_input(ctx, GGML_TYPE_F32, {H, T * B}, "dec.batched.audio_dense");
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {T * B}, "dec.batched.positions");
  // The fourth extent gives each utterance a mask of its own, which is where padding is hidden.
  g.mask = graph::graph_input(ctx, GGML_TYPE_F16, {T, T, 1, B}, "dec.batched.mask");
  g.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {T, B}, "dec.batched.kv_idx");
  g.last_idx = graph::graph_input(ctx, GGML_TYPE_I32, {1, B}, "dec.batched.last_idx");
  ggml_cgraph* gf = new_budget_graph(ctx, prefill_budget(dec_depth(w)), nullptr);
  if (gf == nullptr) {
    transcribe_log(kLogError, "voxtral_realtime prefill(batched): graph alloc failed");
    return PrefillBatchedGraph{};
  }
  const CausalLmHParams chp = decoder_hparams(hp);
  ggml_tensor* x = decoder_layers(ctx, w, ada, embed(ctx, w, ggml_reshape_1d(ctx, g.input_ids, T * B), g.audio_dense),
                                  [&](const CausalLayerWeights& cw, int l, ggml_tensor* in) {
                                    return causal_lm_block_prefill_batched(ctx, gf, in, cw, chp, kv, l, T_prompt, B,
                                                                           g.mask, g.positions, g.kv_idx, true);
                                  });
  if (x == nullptr) return PrefillBatchedGraph{};
  // Picks one row per utterance, so prompts of different lengths each continue from their own last
  // token. The index counts within the utterance, from 0 to T - 1, not within the flattened T * B
  // columns, because the states are split by utterance again first.
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, ggml_reshape_3d(ctx, x, H, T, B), g.last_idx), H, B);
  greedy_head(ctx, gf, w, hp, x, "dec.batched.logits", "dec.batched.argmax", g.logits, g.argmax);
  g.graph = gf;
  g.T_prompt = T_prompt;
  g.n_batch = B;
  return g;
}

// Advances B utterances by one token each, under the same demands on cache and flash as the
// batched prefill. The span max_n_kv is common to them, so it has to fit the longest.
StepBatchedGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                          ggml_tensor* ada, int max_n_kv, int B, bool flash) {
  StepBatchedGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || B <= 0 || !flash || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < max_n_kv) {
    transcribe_log(kLogError, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv, B);
    return g;
  }
  const int64_t H = hp.hidden_size;
  g.input_ids = graph::graph_input(ctx, GGML_TYPE_I32, {B}, "step.batched.input_ids");
  g.audio_in = graph::graph_input(ctx, GGML_TYPE_F32, {H, B}, "step.batched.audio_in");
  // Each utterance brings its own position and cache index, so sequences of different lengths can
  // advance together.
  g.position = graph::graph_input(ctx, GGML_TYPE_I32, {B}, "step.batched.position");
  g.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {1, B}, "step.batched.kv_idx");
  // The two middle extents of 1 are the single query and the heads, over which the mask
  // broadcasts; the last one separates the utterances.
  g.mask = graph::graph_input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, B}, "step.batched.mask");
  ggml_cgraph* gf = new_budget_graph(ctx, step_budget(dec_depth(w)), nullptr);
  if (gf == nullptr) {
    transcribe_log(kLogError, "voxtral_realtime step(batched): graph alloc failed");
    return StepBatchedGraph{};
  }
  const CausalLmHParams chp = decoder_hparams(hp);
  ggml_tensor* x = decoder_layers(ctx, w, ada, embed(ctx, w, g.input_ids, g.audio_in),
                                  [&](const CausalLayerWeights& cw, int l, ggml_tensor* in) {
                                    return causal_lm_block_step_batched(ctx, gf, in, cw, chp, kv, l, max_n_kv, B,
                                                                        g.mask, g.position, g.kv_idx, true);
                                  });
  if (x == nullptr) return StepBatchedGraph{};
  greedy_head(ctx, gf, w, hp, x, "step.batched.logits", "step.batched.argmax", g.logits, g.argmax);
  g.graph = gf;
  g.max_n_kv = max_n_kv;
  g.n_batch = B;
  return g;
}

}  // namespace transcribe::voxtral_realtime

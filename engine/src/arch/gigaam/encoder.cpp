// The GigaAM encoder graph: two stride-2 convolutions, then conformer
// blocks whose self-attention rotates its input before the projections;
// the compute context and scheduler of a session; one pass over an
// utterance and the windowed passes over a long one.
#include "arch/gigaam/gigaam.hpp"

#include "conformer/conformer.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace transcribe::gigaam {
namespace {

// Ordinary files keep these sizes; deep ones grow by the per-block figures
// (read off graphs of one and two blocks, masks and dumps on, with room to
// spare).
constexpr size_t kComputeCtxBytes = 4194304;
constexpr int64_t kGraphNodes = 8192;
constexpr int64_t kNodesPerBlock = 96;
constexpr int64_t kLeavesPerBlock = 48;
constexpr int64_t kFixedNodes = 256;
constexpr int kAllocSite = 265;

// One stride-2 convolution of the pre-encode stage, [T, C, B] -> [T/2, d, B].
ggml_tensor* pre_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int pad, ggml_tensor* mask) {
  ggml_tensor* y = conv1d_im2col(ctx, w, x, 2, pad, 1);
  // The bias is reshaped to [1, d, 1] so that it broadcasts over time and batch.
  y = ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, ggml_nelements(b), 1)));
  // The mask zeroes the frames behind each utterance's end. Otherwise the bias and the padding
  // would leak into the next convolution and from there into valid frames.
  return mask != nullptr ? ggml_mul(ctx, y, mask) : y;
}

// The family's block tensors in the shared builders' view; the point-wise
// kernels [1, C_in, C_out] become [C_in, C_out] matrices.
ConformerBlockWeights conv_view(ggml_context* ctx, const GigaamBlockWeights& b) {
  ConformerBlockWeights w;
  w.conv_pointwise1_weight = ggml_reshape_2d(ctx, b.conv_pw1_w, b.conv_pw1_w->ne[1], b.conv_pw1_w->ne[2]);
  w.conv_pointwise1_bias = b.conv_pw1_b;
  w.conv_depthwise_weight = b.conv_dw_w;
  w.conv_depthwise_bias = b.conv_dw_b;
  w.conv_ln_weight = b.conv_ln_w;
  w.conv_ln_bias = b.conv_ln_b;
  w.conv_pointwise2_weight = ggml_reshape_2d(ctx, b.conv_pw2_w, b.conv_pw2_w->ne[1], b.conv_pw2_w->ne[2]);
  w.conv_pointwise2_bias = b.conv_pw2_b;
  return w;
}

// Splits the feature axis into H heads of hd values and moves time next to it, as the attention
// products expect. The permuted view is not contiguous, hence the copy.
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x, int hd, int H) {
  ggml_tensor* v = ggml_reshape_4d(ctx, x, hd, H, x->ne[1], x->ne[2]);
  return ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));  // [hd, T, H, B]
}

// The output flag stops the graph allocator from reusing the tensor's memory, so its values can
// still be read after the compute. It is set just for dumps, since it costs memory.
void mark(ggml_tensor* t, bool dumping) {
  if (t != nullptr && dumping) ggml_set_output(t);
}

}  // namespace

int64_t encoder_graph_nodes(const GigaamHParams& hp) noexcept {
  return graph_node_budget(kGraphNodes, hp.n_layers, kNodesPerBlock, kFixedNodes);
}

// The scheduler has to track leaves such as weights and inputs as well as nodes, so its size grows
// by both per-block figures and gets twice the fixed part.
int64_t encoder_sched_size(const GigaamHParams& hp) noexcept {
  return graph_node_budget(kGraphNodes, hp.n_layers, kNodesPerBlock + kLeavesPerBlock, 2 * kFixedNodes);
}

GraphBudget encoder_budget(const GigaamHParams& hp) noexcept {
  return fixed_graph_budget(encoder_graph_nodes(hp), kComputeCtxBytes);
}

// Self-attention over x of shape [d, T, B]. Queries and keys are projected from the rotated input,
// values from the unrotated one. Three routes compute the attention, and each must end as [hd, H,
// T, B] so that the heads can be merged by a plain reshape. With a mask, the explicit route at the
// end is taken.
ggml_tensor* rotary_self_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions,
                                   const GigaamBlockWeights& b, int d, int H, bool flash, ggml_tensor* mask) {
  const int hd = d / H;
  const int64_t T = x->ne[1], B = x->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // The rotation takes one position per index of the third axis, so time has to sit there: the
  // input is viewed as [hd, H, T, B] and positions must hold T entries.
  ggml_tensor* r = ggml_rope_ext(ctx, ggml_reshape_4d(ctx, x, hd, H, T, B), positions, nullptr, hd,
                                 GGML_ROPE_TYPE_NEOX, 0, 5000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  r = ggml_cont(ctx, ggml_reshape_3d(ctx, r, d, T, B));
  ggml_tensor* q = heads_first(ctx, graph::linear(ctx, r, b.attn_q_w, b.attn_q_b), hd, H);
  ggml_tensor* k = heads_first(ctx, graph::linear(ctx, r, b.attn_k_w, b.attn_k_b), hd, H);
  ggml_tensor* v = heads_first(ctx, graph::linear(ctx, x, b.attn_v_w, b.attn_v_b), hd, H);
  ggml_tensor* o = nullptr;  // [hd, H, T, B]
  if (flash && mask == nullptr && processor_attention_applies(b.attn_q_w, T) &&
      processor_attention_fits(q, k, v, nullptr)) {
    o = processor_attention(ctx, q, k, v, nullptr, scale);
  } else if (flash && mask == nullptr) {
    o = accumulate_f32(ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f));
  } else {
    ggml_tensor* s = ggml_mul_mat(ctx, k, q);  // [T keys, T queries, H, B]
    // The mask joins the scores before the softmax multiplies them by scale, so it is scaled too.
    // With hd = 64 the scale is 0.125, and a mask entry of -80 acts as -10.
    if (mask != nullptr) s = ggml_add(ctx, s, mask);
    ggml_tensor* p = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
    // ggml_mul_mat sums over the first axis of both operands, so the values need time in front to
    // be weighted by the key probabilities. The product is [hd, T, H, B], and the permute below
    // swaps time and heads.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T, hd, H, B]
    o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, p), 0, 2, 1, 3));
  }
  return graph::linear(ctx, ggml_reshape_3d(ctx, o, d, T, B), b.attn_out_w, b.attn_out_b);
}

// Describes the whole encoder as a graph; no value is computed or uploaded here. The caller must
// allocate the graph and then fill the mel input, the positions and any masks. Early exits return
// a result with some pointers null, so mel_in, expanded_from and graph have to be checked before
// use.
GigaamEncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp,
                                       int32_t T, const char* backend_name, int32_t B, bool masks) {
  GigaamEncoderGraph g;
  if (ctx == nullptr || T <= 0) {
    transcribe_log(kLogError, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), T);
    return g;
  }
  B = std::max(B, 1);
  // A single utterance has no padding to hide, so masks are built for real batches alone. Leaving
  // them out also keeps the faster attention routes open.
  const bool M = masks && B > 1;
  const bool dumping = dump_active();
  const int64_t mels = hp.num_mels;
  g.mel_in = graph::graph_input(ctx, GGML_TYPE_F32, {T, mels, B}, "mel.in");
  if (g.mel_in == nullptr) {
    transcribe_log(kLogError, "gigaam encoder: failed to allocate mel_in tensor");
    return g;
  }
  // Each stride-2 convolution rounds up: T = 101 gives T1 = 51 and T2 = 26. These lengths size the
  // masks and must agree with what the convolutions produce.
  const int64_t T1 = (int64_t{T} + 1) / 2, T2 = (T1 + 1) / 2;
  if (M) {
    g.mask_s1 = graph::graph_input(ctx, GGML_TYPE_F32, {T1, 1, B}, "enc.pre_encode.mask_s1");
    g.mask_s2 = graph::graph_input(ctx, GGML_TYPE_F32, {T2, 1, B}, "enc.pre_encode.mask_s2");
  }
  // For an odd kernel this padding makes the output length exactly half the input, rounded up; a
  // kernel of 5 gets a padding of 2.
  const int pad = static_cast<int>((hp.subs_kernel_size - 1) / 2);
  ggml_tensor* y = pre_conv(ctx, g.mel_in, w.conv0_w, w.conv0_b, pad, g.mask_s1);
  y = pre_conv(ctx, y, w.conv2_w, w.conv2_b, pad, g.mask_s2);
  // Swaps [T', d, B] to [d, T', B], the layout in which the blocks hold one frame's features next
  // to each other.
  g.subsample_out = name_tensor(ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3)), "enc.subsample.out");
  mark(g.subsample_out, dumping);
  const int64_t Tp = g.subsample_out->ne[1];
  if (w.blocks.empty()) {
    // The subsampling front alone: a size that follows no depth.
    g.graph = new_budget_graph(ctx, fixed_graph_budget(GGML_DEFAULT_GRAPH_SIZE), nullptr);
    if (g.graph == nullptr) return g;
    ggml_build_forward_expand(g.graph, g.subsample_out);
    g.expanded_from = g.subsample_out;
    return g;
  }
  // The two masks carry the same time axis in different places. The attention mask broadcasts over
  // queries and heads and so hides keys, while the convolution mask broadcasts over channels.
  if (M) {
    g.attn_pad_mask = graph::graph_input(ctx, GGML_TYPE_F32, {Tp, 1, 1, B}, "enc.attn_pad_mask");
    g.conv_pad_mask = graph::graph_input(ctx, GGML_TYPE_F32, {Tp, 1, B, 1}, "enc.conv_pad_mask");
  }
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {Tp}, "enc.positions");
  const size_t name_len = backend_name != nullptr ? std::strlen(backend_name) : 0;
  // Flash attention is off when the backend name is null or contains "CPU". A name shorter than
  // three characters cannot contain it, so the search is skipped.
  g.flash = backend_name != nullptr && (name_len < 3 || std::strstr(backend_name, "CPU") == nullptr);
  const bool direct_pw = use_direct_pw_conv(backend_name);
  const int n = static_cast<int>(w.blocks.size());
  // With 16 blocks this is index 7. With a single block it is -1, which matches no block and
  // leaves mid_out null.
  g.mid_index = n / 2 - 1;
  g.last_index = n - 1;
  const int d = static_cast<int>(hp.d_model), H = static_cast<int>(hp.n_heads);
  ConformerBlockParams cp;
  cp.d_model = d;
  cp.n_head = H;
  cp.conv_kernel = static_cast<int32_t>(hp.conv_kernel);
  cp.conv_norm_kind = 1;
  cp.conv_pad_left = cp.conv_pad_right = -1;
  cp.conv_time_mask = g.conv_pad_mask;
  cp.pw_as_matmul = direct_pw || B > 1;
  cp.dw_direct = true;
  ggml_tensor* x = g.subsample_out;
  char name[48];
  // Attention and convolution read a normalised copy, but their results are added to the tensor
  // from before the normalisation. A closing layer norm makes the block's output, which feeds the
  // next block.
  for (int i = 0; i < n; ++i) {
    const GigaamBlockWeights& b = w.blocks[static_cast<size_t>(i)];
    ggml_tensor* a =
        ffn_block(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_linear1_w, b.ff1_linear1_b, b.ff1_linear2_w, b.ff1_linear2_b);
    ggml_tensor* after_attn = ggml_add(
        ctx, a,
        rotary_self_attention(ctx, layer_norm(ctx, a, b.norm_attn_w, b.norm_attn_b), g.positions, b, d, H, g.flash,
                              g.attn_pad_mask));
    ggml_tensor* conv = conformer_conv_module(ctx, layer_norm(ctx, after_attn, b.norm_conv_w, b.norm_conv_b),
                                              conv_view(ctx, b), cp);
    // The empty result has a null mel_in, by which encode recognises the failure.
    if (conv == nullptr) return GigaamEncoderGraph{};
    ggml_tensor* after_conv = ggml_add(ctx, after_attn, conv);
    ggml_tensor* f = ffn_block(ctx, after_conv, b.norm_ff2_w, b.norm_ff2_b, b.ff2_linear1_w, b.ff2_linear1_b,
                               b.ff2_linear2_w, b.ff2_linear2_b);
    ggml_tensor* out = layer_norm(ctx, f, b.norm_out_w, b.norm_out_b);
    g.block_outs.push_back(out);
    if (i == 0) {
      g.block0_after_attn = name_tensor(after_attn, "enc.block.0.after_attn");
      g.block0_after_conv = name_tensor(after_conv, "enc.block.0.after_conv");
      g.block0_out = out;
      mark(after_attn, dumping);
      mark(after_conv, dumping);
    }
    if (i == 0 || i == g.mid_index || i == g.last_index) {
      // The last block's output gets its name after the loop, where it becomes the encoder's
      // result.
      if (i != g.last_index) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        ggml_set_name(out, name);
      }
      mark(out, dumping);
    }
    if (i == g.mid_index) g.mid_out = out;
    x = out;
  }
  g.last_out = x;
  g.encoded = name_tensor(x, "rnnt.encoded");
  // This flag does not depend on dumping, because encode reads the tensor back after every
  // compute.
  ggml_set_output(g.encoded);
  if (dumping) {
    g.enc_out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, g.encoded)), "enc.out");
    ggml_set_output(g.enc_out);
  }
  // Expansion walks back from one tensor. The transposed copy depends on encoded, so starting
  // there covers both; starting at encoded would leave the copy out of the graph.
  g.expanded_from = g.enc_out != nullptr ? g.enc_out : g.encoded;
  g.graph = new_budget_graph(ctx, encoder_budget(hp), nullptr);
  if (g.graph == nullptr) return g;
  ggml_build_forward_expand(g.graph, g.expanded_from);
  return g;
}

// Writes 1 for valid frames and 0 for padding, one row of width values per utterance. halvings
// says how many stride-2 convolutions lie before the mask. Rows without an entry in mel_lengths
// stay zero. The mask tensor must already be allocated, as the values go straight to its backend
// memory.
void set_pre_encode_masks(ggml_tensor* mask, int32_t B, const std::vector<int32_t>& mel_lengths, int halvings) {
  if (mask == nullptr || B < 1) return;
  const int64_t width = mask->ne[0];
  std::vector<float> v(static_cast<size_t>(width) * static_cast<size_t>(B), 0.0f);
  for (int32_t i = 0; i < B && static_cast<size_t>(i) < mel_lengths.size(); ++i) {
    int64_t L = mel_lengths[static_cast<size_t>(i)];
    // The same rounding up as the convolutions: a length of 101 becomes 51 after one halving and
    // 26 after two.
    for (int h = 0; h < halvings; ++h) L = (L - 1) / 2 + 1;
    // The clamp keeps the fill inside the utterance's own row.
    const int64_t valid = std::clamp<int64_t>(L, 0, width);
    std::fill_n(v.begin() + static_cast<int64_t>(i) * width, valid, 1.0f);
  }
  ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
}

// Frees the tensors of the previous graph and opens a fresh context of fixed size. Every build
// needs this first, or graphs would pile up in one context. last_output points into the old
// context and is therefore cleared with it.
transcribe_status reset_compute_ctx(GigaamSession& s) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = nullptr;
  s.last_output = nullptr;
  const auto* m = dynamic_cast<const GigaamModel*>(s.model);
  s.compute_ctx = new_graph_context(m != nullptr ? encoder_budget(m->hparams) : fixed_graph_budget(0, kComputeCtxBytes),
                                    nullptr);
  if (s.compute_ctx == nullptr) {
    transcribe_log(kLogError, "gigaam: compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// Gives the graph its memory. The scheduler is created on the first call and kept in the session,
// so later utterances and windows reuse it. Input tensors can be written only after this call has
// succeeded.
transcribe_status alloc_encoder_graph(GigaamSession& s, const GigaamModel& m, ggml_cgraph* graph) {
  if (s.sched == nullptr) {
    std::vector<ggml_backend_t> backends = scheduler_backends(m.devices, quantized_weights(m.weight_ctx), s.n_threads);
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                     static_cast<size_t>(encoder_sched_size(m.hparams)), false, true);
    if (s.sched == nullptr) {
      transcribe_log(kLogError, "gigaam: ggml_backend_sched_new failed");
      return TRANSCRIBE_ERR_BACKEND;
    }
  }
  // Drops the assignments of the previous graph, whose tensors were freed with the old context.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, graph, kFamily, kAllocSite, -1)) {
    transcribe_log(kLogError, "gigaam: encoder graph allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Set on every call, so a thread count changed between two utterances takes effect although the
  // scheduler is kept.
  sched_set_n_threads(s.sched, s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8));
  return TRANSCRIBE_OK;
}

// One pass over T mel frames. The order is fixed: reset the context, build, allocate, upload the
// inputs, compute, read back. features holds T values for each mel band, band after band. On
// success out holds frames rows of width floats, the layout the decoder reads.
transcribe_status encode(GigaamSession& s, const GigaamModel& m, const float* features, int32_t T, bool dump,
                         std::vector<float>& out, int32_t& frames, int32_t& width) {
  if (auto st = reset_compute_ctx(s)) return st;
  GigaamEncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, T, m.backend_name.c_str(), 1, false);
  if (g.mel_in == nullptr || g.expanded_from == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (s.trace != nullptr) s.trace->flash = g.flash;
  if (auto st = alloc_encoder_graph(s, m, g.graph)) return st;
  ggml_backend_tensor_set(g.mel_in, features, 0, ggml_nbytes(g.mel_in));
  const bool dumping = dump && dump_active();
  if (dumping) dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  // A graph without blocks has no positions input.
  if (g.positions != nullptr) {
    std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  }
  const int64_t start = graph::now_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "gigaam: graph_compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // Covers the compute call alone, without graph building, allocation and upload.
  s.encode_us = graph::now_us() - start;
  if (dumping) {
    dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
    dump_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
    dump_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
    dump_tensor("enc.block.0.out", g.block0_out, "encoder.block.0");
    char name[48];
    if (g.mid_out != nullptr) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
      dump_tensor(name, g.mid_out, "encoder.block.mid");
    }
    if (g.last_out != nullptr) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
      dump_tensor(name, g.last_out, "encoder.block.last");
    }
    dump_tensor("enc.out", g.enc_out, "encoder.out");
  }
  // Points into the compute context, so it holds until the next reset_compute_ctx.
  s.last_output = g.expanded_from;
  if (g.encoded == nullptr) {
    transcribe_log(kLogError, "gigaam: rnnt.encoded missing");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  frames = static_cast<int32_t>(g.encoded->ne[1]);
  width = static_cast<int32_t>(g.encoded->ne[0]);
  out.resize(static_cast<size_t>(frames) * static_cast<size_t>(width));
  ggml_backend_tensor_get(g.encoded, out.data(), 0, out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// Returns the boundaries of the window cores in encoder frames, or an empty plan if one pass is
// enough. N windows give N + 1 boundaries, from 0 to E.
std::vector<int32_t> plan_windows(int32_t E) {
  if (E <= kSinglePassFrames) return {};
  const int64_t N = (int64_t{E} + kWindowCore - 1) / kWindowCore;
  std::vector<int32_t> b(static_cast<size_t>(N) + 1);
  // Spreads the remainder instead of leaving a short last window: E = 100 with N = 3 gives 0, 33,
  // 66, 100. As N is rounded up, no core exceeds kWindowCore. The product is formed in 64 bits so
  // that it cannot overflow.
  for (int64_t i = 0; i <= N; ++i) b[static_cast<size_t>(i)] = static_cast<int32_t>(i * E / N);
  return b;
}

// Encodes a long input window by window and joins the cores. Each window is widened by a margin on
// both sides, which gives its edge frames context and is thrown away afterwards. plan must hold at
// least two boundaries. The joined rows go to enc_buf, which stays as it was if a window fails or
// the run is aborted.
transcribe_status encode_windowed(GigaamSession& s, const GigaamModel& m, const float* features, int32_t T,
                                  const std::vector<int32_t>& plan, int32_t& width) {
  // The encoder length after two halvings that round up: T = 101 gives 26.
  const int32_t E = (T - 1) / 4 + 1;
  const int32_t mels = m.mel.num_mels;
  const int N = static_cast<int>(plan.size()) - 1;
  const int64_t start = graph::now_us();
  std::vector<float> full;
  std::vector<float> rows;
  for (int w = 0; w < N; ++w) {
    // Checked between windows, so an abort waits for the running window to finish.
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    const int32_t bg = plan[static_cast<size_t>(w)], bn = plan[static_cast<size_t>(w) + 1];
    const int32_t cs = std::max(bg - kWindowMargin, 0), ce = std::min(bn + kWindowMargin, E);
    const int32_t first = 4 * cs;
    // Four mel frames per encoder frame give exactly ce - cs frames back. A window that reaches
    // the end takes what is left: with T = 101, E = 26 and cs = 10 it starts at mel frame 40 and
    // has 61 frames, which encode to 16.
    const int32_t count = ce == E ? T - first : 4 * (ce - cs);
    s.window_buf.resize(static_cast<size_t>(count) * static_cast<size_t>(mels));
    // The bands lie one after another with T values each, so a slice in time has to be copied band
    // by band, with count as the new stride.
    for (int32_t b = 0; b < mels; ++b)
      std::memcpy(s.window_buf.data() + static_cast<size_t>(b) * static_cast<size_t>(count),
                  features + static_cast<size_t>(b) * static_cast<size_t>(T) + static_cast<size_t>(first),
                  static_cast<size_t>(count) * sizeof(float));
    int32_t frames = 0, wd = 0;
    if (auto st = encode(s, m, s.window_buf.data(), count, false, rows, frames, wd)) return st;
    // With another length the rows would no longer line up with the plan, and the copy below would
    // place or read them wrongly.
    if (frames != ce - cs) {
      transcribe_log(kLogError, "gigaam: window %d produced %d frames, expected %d", w, frames, ce - cs);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The row width is known only once a window has been encoded.
    if (w == 0) {
      width = wd;
      full.assign(static_cast<size_t>(E) * static_cast<size_t>(width), 0.0f);
    }
    // Skips the left margin and copies the core to its place in the full output: with bg = 100 and
    // cs = 90 the first ten rows are dropped.
    std::memcpy(full.data() + static_cast<size_t>(bg) * static_cast<size_t>(width),
                rows.data() + static_cast<size_t>(bg - cs) * static_cast<size_t>(width),
                static_cast<size_t>(bn - bg) * static_cast<size_t>(width) * sizeof(float));
  }
  if (s.trace != nullptr) s.trace->windows = N;
  // Replaces the time of the last window, which encode stored, with the time for all of them.
  s.encode_us = graph::now_us() - start;
  s.enc_buf = std::move(full);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam

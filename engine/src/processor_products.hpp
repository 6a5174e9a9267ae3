// Matrix products that the processor computes with a blocked F32 kernel
// on the compute threads of its CPU backend, in place of ggml's own product
// kernels. ggml multiplies a weight with a vector kernel, one output at a
// time, and first rounds the activations to the weight's type (F16, or
// Q8_0 blocks); the blocked kernel reuses every loaded weight over many
// rows and multiplies exactly in F32. A weight of another type is widened
// to F32 piece by piece on the thread that multiplies with it, so no F32
// copy of a model is kept.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace transcribe {

// The fewest rows (columns of the activation operand, every batch counted)
// at which a weight's product takes the kernel: below it (a decoder step)
// ggml's vector kernels are as fast and widening the weight would dominate.
inline constexpr int64_t kProcessorProductMinRows = 32;

// Whether a product with this weight computes on the processor: its memory
// is a plain host buffer of a processor device (mapped or copied at load).
// False without a buffer, on a GPU, and for a weight in (or chosen at load
// for) the processor's own product layout, whose bytes only ggml's products
// can read: the kernel's nodes never read such a weight.
bool weight_on_processor(const ggml_tensor* weight) noexcept;

// Whether processor_mul_mat can compute a · b: the kernel runs here and is
// switched on, b is F32 with contiguous rows, a is F32 or of a type ggml
// widens to F32 with contiguous rows, and the extents are those ggml's
// product accepts (equal rows; b's batches a multiple of a's).
bool processor_mul_mat_fits(const ggml_tensor* a, const ggml_tensor* b) noexcept;

// ggml_mul_mat(ctx, a, b) ([a->ne[1], b->ne[1], b->ne[2], b->ne[3]], F32)
// computed by the blocked kernel, split over the compute threads, plus
// `bias` ([a->ne[1]] F32) on every row when it is not null, added while the
// row is still in the cache. Only where processor_mul_mat_fits holds (and
// bias_fits for a bias); a CPU backend computes it.
ggml_tensor* processor_mul_mat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, ggml_tensor* bias = nullptr);

// processor_mul_mat(ctx, a, b) as one node whose result has the extents
// [ne0, ne1, ne2, ne3] (the same count; the values in the same order, as a
// reshape of processor_mul_mat's result would hold them); null when the
// counts differ. ggml's graph allocator lets an element-wise node overwrite
// its operand only when the operand is no view, so a reshaped product keeps
// its memory while the next node takes as much again.
ggml_tensor* processor_mul_mat_4d(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int64_t ne0, int64_t ne1,
                                  int64_t ne2, int64_t ne3);

// Whether `bias` can be added by a product node of processor_mul_mat with
// `a` as its first operand: a contiguous F32 vector of a's width.
bool bias_fits(const ggml_tensor* a, const ggml_tensor* bias) noexcept;

// Whether the node is a product of processor_mul_mat (or its _4d form), or
// an attention of processor_attention (for per-operation timings and tests).
bool is_processor_product(const ggml_tensor* node) noexcept;
bool is_processor_attention(const ggml_tensor* node) noexcept;

// The weight product of the families' linear layers: processor_mul_mat
// when the weight is on the processor, the product fits and it has at least
// kProcessorProductMinRows rows; else ggml_mul_mat. With `bias` and
// `bias_added`, the kernel's node adds a bias that fits (*bias_added then
// true); the caller adds it otherwise.
ggml_tensor* weight_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias = nullptr,
                            bool* bias_added = nullptr);

// A product of two activations (attention scores, weighted values) in a
// graph whose weights are on the processor, as `witness` (one of them)
// shows: processor_mul_mat where it fits and every batch of b has at least
// kProcessorProductMinRows rows (every batch has its own a, so fewer rows
// would not pay for widening it); else ggml_mul_mat.
ggml_tensor* activation_mul_mat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, const ggml_tensor* witness);

// Scaled dot-product attention as ggml_flash_attn_ext(ctx, q, k, v, mask,
// scale, 0, 0) computes it (the same operands and result layout), by the
// blocked kernel on the compute threads: for a block of queries of one head
// the scores as one product, their soft-max while they are still in the
// cache, and the weighted values as a second product. ggml's fused operator
// walks the keys one query at a time; the products here reuse every loaded
// key over the whole block. q [D, T_q, H, N] F32; k [D, T_kv, H_kv, N] and
// v [Dv, T_kv, H_kv, N], F32 or F16, with H a multiple of H_kv; mask null or
// [T_kv, >= T_q, 1 or H, 1 or N], F32 or F16, added to the scaled scores;
// result [Dv, H, T_q, N] F32. A query whose every score is minus infinity
// gets zeros.
bool processor_attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                              const ggml_tensor* mask) noexcept;
ggml_tensor* processor_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                 ggml_tensor* mask, float scale);

// Whether a family's fused attention over `queries` queries in a graph whose
// weights are on the processor, as `witness` shows, takes
// processor_attention: the kernel runs here and is on, and there are at
// least kProcessorProductMinRows queries (a decoder step keeps ggml's fused
// operator, which is as fast for a few queries).
bool processor_attention_applies(const ggml_tensor* witness, int64_t queries) noexcept;

// ggml_gelu_erf(ctx, x) in a graph whose weights are on the processor, as
// `witness` shows: on the processor for F32 x with contiguous rows, by a
// vectorised erf (within 2e-7 of the exact one) on the compute threads;
// elsewhere ggml's operator, which evaluates erf one value at a time.
ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x, const ggml_tensor* witness);
bool is_processor_gelu(const ggml_tensor* node) noexcept;

// SiLU(w · x + bias) as one processor product node, the SiLU applied to
// each block of outputs while it is in the cache, where weight_mul_mat
// would take the kernel and the bias fits (or is null); else null, and the
// caller builds the operations one by one.
ggml_tensor* weight_mul_mat_silu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias);
// The same with the erf GELU of gelu_erf (within 2e-7 of the exact erf).
ggml_tensor* weight_mul_mat_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias);

// residual + scale * (w · x + bias) as one processor product node, the sum
// made while each block of outputs is in the cache (the product, plus the
// bias, times the scale, then plus the residual, each rounded as the
// separate operations round it), where weight_mul_mat_silu's conditions
// hold and the residual is F32 with the output's extents and contiguous
// rows; else null, and the caller builds the operations one by one.
ggml_tensor* weight_mul_mat_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                                     ggml_tensor* residual, float scale);

// The gated linear unit over the channels of y [2C, T, B] (F32, contiguous
// rows), y[0..C) * sigmoid(y[C..2C)), laid out time-major as [T, C, B]: the
// views, sigmoid, product and transposition in one pass, on the processor
// (as `witness` shows, and with the kernel on); else null.
ggml_tensor* glu_time_major(ggml_context* ctx, ggml_tensor* y, const ggml_tensor* witness);

// A depth-wise convolution of g [T_in, C, B] (F32, stride 1, `pad` zeros on
// both sides) with `kernel` (K taps per channel, K = kernel->ne[0], F32 or
// widened here), plus `bias` (null or [C]), times `scale`, plus `shift`
// ([C] each), then SiLU, laid out channel-major as [C, T_out, B]: one pass
// in place of the convolution, the per-channel affine, the transposition
// and the SiLU, on the processor; else null.
ggml_tensor* depthwise_affine_silu(ggml_context* ctx, ggml_tensor* g, ggml_tensor* kernel, ggml_tensor* bias,
                                   ggml_tensor* scale, ggml_tensor* shift, int pad, const ggml_tensor* witness);
bool is_processor_elementwise(const ggml_tensor* node) noexcept;

// Whether the kernel runs here and is switched on.
bool processor_kernel_on() noexcept;

// Switches the kernel on (the default) or off for graphs built from now on,
// process-wide: benchmarks compare it with ggml's own products.
void set_processor_products(bool on) noexcept;
bool processor_products_on() noexcept;

}  // namespace transcribe

namespace transcribe {

// Layer norm with its affine, ggml_add(ggml_mul(ggml_norm(x, eps), weight),
// bias) (bias may be null), as one node on the processor's compute threads,
// with the same operations in the same order: where the kernel runs here
// and is on, the weight and bias are contiguous F32 vectors of x's row
// length in processor memory, and x is F32 with contiguous rows (any
// strides between them); else null, and the caller builds the operations.
ggml_tensor* processor_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                                  float eps);
bool is_processor_layer_norm(const ggml_tensor* node) noexcept;

}  // namespace transcribe

namespace transcribe {

// ggml_conv_2d_dw_direct(ctx, kernel, x, s0, s1, p0, p1, d0, d1) as one
// node on the processor's compute threads, with the same sums in the same
// order: where the kernel runs here and is on, `witness` (a weight of the
// graph) is in processor memory, x is contiguous F32 maps [W, H, C, N], the
// kernel is a contiguous [KW, KH, 1, C] of F32 (or F16, widened first) at
// most kConv2dDwMostKernelRows tall, and the strides, paddings and
// dilations are small non-negative numbers (strides and dilations at least
// 1); else null, and the caller builds ggml's operator.
ggml_tensor* processor_conv_2d_dw(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0,
                                  int p1, int d0, int d1, const ggml_tensor* witness);
bool is_processor_conv_2d_dw(const ggml_tensor* node) noexcept;

}  // namespace transcribe

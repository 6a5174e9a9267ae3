// The FastConformer block record as model files store it (41 tensors, the
// BatchNorm statistics and their folded scale and shift included), its
// view for conformer_block, and the BatchNorm fold shared by the encoders
// built on it.
#pragma once

#include "conformer/conformer.hpp"
#include "devices.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <vector>

namespace transcribe {

struct FastConformerBlockWeights {
  ggml_tensor* norm_ff1_weight = nullptr;
  ggml_tensor* norm_ff1_bias = nullptr;
  ggml_tensor* ff1_linear1_weight = nullptr;
  ggml_tensor* ff1_linear1_bias = nullptr;
  ggml_tensor* ff1_linear2_weight = nullptr;
  ggml_tensor* ff1_linear2_bias = nullptr;
  ggml_tensor* norm_attn_weight = nullptr;
  ggml_tensor* norm_attn_bias = nullptr;
  ggml_tensor* attn_linear_q_weight = nullptr;
  ggml_tensor* attn_linear_q_bias = nullptr;
  ggml_tensor* attn_linear_k_weight = nullptr;
  ggml_tensor* attn_linear_k_bias = nullptr;
  ggml_tensor* attn_linear_v_weight = nullptr;
  ggml_tensor* attn_linear_v_bias = nullptr;
  ggml_tensor* attn_linear_out_weight = nullptr;
  ggml_tensor* attn_linear_out_bias = nullptr;
  ggml_tensor* attn_linear_pos_weight = nullptr;
  ggml_tensor* attn_pos_bias_u = nullptr;
  ggml_tensor* attn_pos_bias_v = nullptr;
  ggml_tensor* norm_conv_weight = nullptr;
  ggml_tensor* norm_conv_bias = nullptr;
  ggml_tensor* conv_pointwise1_weight = nullptr;  // [1, D, 2D] as stored
  ggml_tensor* conv_pointwise1_bias = nullptr;
  ggml_tensor* conv_depthwise_weight = nullptr;  // [K, 1, D]
  ggml_tensor* conv_depthwise_bias = nullptr;
  ggml_tensor* conv_pointwise2_weight = nullptr;  // [1, D, D]
  ggml_tensor* conv_pointwise2_bias = nullptr;
  ggml_tensor* conv_bn_weight = nullptr;  // also the weight of the layer-norm kind
  ggml_tensor* conv_bn_bias = nullptr;
  ggml_tensor* conv_bn_running_mean = nullptr;
  ggml_tensor* conv_bn_running_var = nullptr;
  ggml_tensor* conv_bn_scale = nullptr;  // folded at load, not in the file
  ggml_tensor* conv_bn_shift = nullptr;
  ggml_tensor* norm_ff2_weight = nullptr;
  ggml_tensor* norm_ff2_bias = nullptr;
  ggml_tensor* ff2_linear1_weight = nullptr;
  ggml_tensor* ff2_linear1_bias = nullptr;
  ggml_tensor* ff2_linear2_weight = nullptr;
  ggml_tensor* ff2_linear2_bias = nullptr;
  ggml_tensor* norm_out_weight = nullptr;
  ggml_tensor* norm_out_bias = nullptr;
};

// The 39 handles conformer_block reads: the running statistics left out,
// the folded scale and shift, then conv.bn.weight / conv.bn.bias in the
// layer-norm slots. With a graph context, point-wise kernels stored as
// [1, C_in, C_out] are viewed as the [C_in, C_out] matrices the
// convolution module takes (the view lives in that context).
ConformerBlockWeights conformer_block_view(const FastConformerBlockWeights& block, ggml_context* graph_ctx = nullptr);

// Folds every block's BatchNorm statistics into conv_bn_scale / conv_bn_shift
// (scale = gamma / sqrt(var + 1e-5), shift = beta - mean * scale, in single
// precision), new F32 [channels] tensors in a context and buffer on
// `backend` that the caller keeps. 0, or 7 when either cannot be made; 4
// when a block lacks a statistic.
transcribe_status fastconformer_fuse_batch_norm(std::vector<FastConformerBlockWeights>& blocks, int64_t channels,
                                                ggml_backend_t backend, ggml_context** out_ctx,
                                                ggml_backend_buffer_t* out_buffer);

}  // namespace transcribe

namespace transcribe {

// The encoder part of a family's hyper-parameters, as the Canary-family
// loaders read it from "<group>.encoder.*".
struct FastConformerHParams {
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;  // <= 0: no length limit
  bool use_bias = true;
};

// The three encoder checks every family runs after reading the keys, in
// order: every size but pos_emb_max_len positive ("%s: encoder hparams must
// be positive"), d_model divisible by n_heads, and an odd conv_kernel (an
// even one shortens the sequence in the convolution module). 0 or 4, with
// `family` starting the message.
transcribe_status fastconformer_check_hparams(const FastConformerHParams& hp, const char* family);

// The pre-encode and the blocks of one encoder.
struct FastConformerWeights {
  PreEncodeWeights pre_encode;
  std::vector<FastConformerBlockWeights> blocks;
};

// Which block linear and convolution biases a family binds.
enum class FcBlockBiases {
  kRequired,  // every block bias must be in the file
  kWhenHeld,  // all of them when the file holds any block bias, else none
};

// Binds "<prefix>pre_encode.*" and "<prefix>blocks.%d.*" of `ctx` with
// the extents of `hp` and `num_mels` (subsampled by 8 in frequency). The
// block linear and convolution biases follow `biases`; the positional
// biases, norms and BatchNorm statistics are always bound. A missing
// tensor is logged with `missing_format` (one %s: the name) when given,
// else with the core's message under `family`. 0, or 4 at the first fault.
transcribe_status fastconformer_bind_weights(const ggml_context* ctx, const FastConformerHParams& hp, int32_t num_mels,
                                             FcBlockBiases biases, const char* prefix, const char* family,
                                             FastConformerWeights& out, const char* missing_format = nullptr);

// Sizes for an encoder of `blocks` blocks, at least `floor` (the family's
// size for ordinary files). A block builds about 100 nodes over some 40
// leaves (its weights) in the offline graphs of every family, up to 120
// nodes in the streaming chunk graph; the figures below leave room for
// masks, taps and the forms not measured. Graph capacity, the scheduler's
// graph size (nodes and leaves) and a compute context's MiB.
int64_t fastconformer_graph_nodes(int64_t blocks, int64_t floor) noexcept;
int64_t fastconformer_sched_size(int64_t blocks, int64_t floor) noexcept;
int fastconformer_context_mib(int64_t blocks, int floor_mib) noexcept;

// Encoder frames for n mel frames: k halvings ceil for a factor 2^k, else
// n / factor; 0 for n or factor <= 0.
int32_t subsampled_length(int32_t n, int32_t factor) noexcept;

// The longest audio in milliseconds the positional table covers, in 64
// bits; 0 when any input is <= 0.
int64_t fastconformer_max_audio_ms(int32_t pos_emb_max_len, int32_t subsampling_factor, int32_t hop_length,
                                   int32_t sample_rate) noexcept;

// The relative positional table of `rows` (= 2T - 1) rows of `d` values:
// row r holds position T - 1 - r as sin/cos pairs of the inverse
// frequencies exp(-2j ln(10000) / d); an odd d leaves the last column 0.
void fill_rel_pos_table(int32_t rows, int32_t d, std::vector<float>& table, std::vector<float>& inv_freq);

}  // namespace transcribe

// The FastConformer block record as model files store it (41 tensors, the
// BatchNorm statistics and their folded scale and shift included), its
// view for conformer_block, and the BatchNorm fold shared by the encoders
// built on it.
#pragma once

#include "conformer/conformer.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <initializer_list>
#include <span>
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

// Binds tensors of a weightless context through check_tensor and stops at
// the first fault. A tensor's name is `prefix` followed by the name given,
// cut at 191 bytes (no tensor name is that long, so a cut one is reported
// missing). With `missing_format` (one %s: the full name) an absent tensor
// is logged with that text instead of check_tensor's.
class FcLocalBinder {
 public:
  FcLocalBinder(const ggml_context* ctx, const char* family, const char* prefix = "",
                const char* missing_format = nullptr);
  void operator()(ggml_tensor*& slot, const char* name, std::span<const ggml_type> types,
                  std::initializer_list<int64_t> shape);
  bool ok() const noexcept { return ok_; }
  transcribe_status status() const noexcept { return ok_ ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD; }

 private:
  const ggml_context* ctx_;
  const char* family_;
  const char* prefix_;
  const char* missing_format_;
  bool ok_ = true;
  char name_[192] = {};
};

// The binder the FastConformer pieces take.
using FcBinder = FcLocalBinder;

// What a family binds of each block besides the tensors every block has.
struct FcBlockOptions {
  bool biases = true;            // the eleven linear and convolution biases
  bool batch_norm_stats = true;  // conv.bn.running_mean and conv.bn.running_var
};

// The twelve "<prefix>pre_encode.*" tensors; the output projection takes
// channels * freq_extent inputs, freq_extent being the mel bins left after
// the family's subsampling stages. 0, or 4 at the first fault.
transcribe_status fastconformer_bind_pre_encode(FcBinder& bind, const char* prefix, int64_t channels,
                                                int64_t freq_extent, int64_t d_model, PreEncodeWeights& out);

// `hp.n_layers` records of "<prefix>blocks.%d.*", in record order, each
// block's tensors before the next block's. The positional biases and the
// norms are always bound. 0, or 4 at the first fault.
transcribe_status fastconformer_bind_blocks(FcBinder& bind, const char* prefix, const FastConformerHParams& hp,
                                            const FcBlockOptions& options,
                                            std::vector<FastConformerBlockWeights>& blocks);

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
// The graph budget of such an encoder: fastconformer_graph_nodes' capacity
// plus `extra_nodes` a caller adds after the encoder, and the metadata bytes
// of that many nodes, at least `floor_bytes`.
GraphBudget fastconformer_budget(int64_t blocks, int64_t floor, size_t floor_bytes, int64_t extra_nodes = 0) noexcept;

// Encoder frames for n mel frames: k halvings ceil for a factor 2^k, else
// n / factor; 0 for n or factor <= 0.
int32_t subsampled_length(int32_t n, int32_t factor) noexcept;

// The longest audio in milliseconds the positional table covers, in 64
// bits; 0 when any input is <= 0.
int64_t fastconformer_max_audio_ms(int32_t pos_emb_max_len, int32_t subsampling_factor, int32_t hop_length,
                                   int32_t sample_rate) noexcept;

// How the inverse frequencies of a positional table are computed. The
// tables of each family keep the precision they were trained against.
enum class PosPrecision {
  kSingle,  // expf(2j * (-logf(10000) / d))
  kDouble,  // exp(-2j ln(10000) / d) in double, rounded to float
};

// `rows` relative positional rows of `d` values for the positions
// first_position, first_position - 1, ...: sin at 2j and cos at 2j + 1 of
// the position times inv_freq[j] (d / 2 of them), in single precision; an
// odd d leaves the last column 0.
void fill_rel_pos_table(int64_t rows, int32_t d, int64_t first_position, PosPrecision precision,
                        std::vector<float>& table, std::vector<float>& inv_freq);

// The relative positional table of `rows` (= 2T - 1) rows of `d` values:
// row r holds position T - 1 - r as sin/cos pairs of the inverse
// frequencies exp(-2j ln(10000) / d), computed in double.
void fill_rel_pos_table(int32_t rows, int32_t d, std::vector<float>& table, std::vector<float>& inv_freq);

}  // namespace transcribe

// The spoken-language identifier: an ECAPA-TDNN embedding network with a
// classifier that gives one raw score per language of the model's label
// table. The log-mel features and the first convolution's unfolded input
// are made on the host; the three SE-Res2Net blocks, the feature
// aggregation, the attentive statistics pooling, the embedding and the
// classifier run as one graph per utterance.
#pragma once

#include "arch/ecapa_tdnn/hooks.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "mel.hpp"
#include "model.hpp"
#include "model_loading.hpp"
#include "roles.hpp"
#include "transcribe.h"
#include "weight_storage.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::ecapa_tdnn {

inline constexpr const char* kFamily = kDescriptor.name;
inline constexpr const char* kDefaultVariant = "lang-id-voxlingua107-ecapa";
// The Res2Net split of every block.
inline constexpr int32_t kRes2Scale = 8;
// The graph's fixed size and context, floors of its budget: the blocks'
// dilated convolutions are unrolled into one product per kernel tap, so a
// file's kernel sizes set how far the graph grows beyond them.
inline constexpr int32_t kGraphNodes = 2048;
inline constexpr size_t kComputeCtxBytes = size_t{4} << 20;
inline constexpr int64_t kNodesPerTap = 8;

// Every field is required in the file; a fresh record holds zeros.
struct LangIdHParams {
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t hop_length = 0;
  int32_t win_length = 0;
  int32_t num_mels = 0;
  std::string window;
  std::string pad_mode;
  float log_clamp_min = 0.0f;
  float top_db = 0.0f;
  std::string normalize;
  // Stage 0 the first convolution, 1..3 the SE-Res2Net blocks, 4 the
  // feature aggregation.
  int32_t channels[5] = {0, 0, 0, 0, 0};
  int32_t kernel_sizes[5] = {0, 0, 0, 0, 0};
  int32_t dilations[5] = {0, 0, 0, 0, 0};
  int32_t res2net_scale = 0;
  int32_t se_channels = 0;
  int32_t attention_channels = 0;
  float asp_eps = 0.0f;
  int32_t embedding_dim = 0;
  int32_t classifier_hidden = 0;
  float classifier_leaky_slope = 0.0f;
  int32_t n_labels = 0;

  int64_t block_channels() const { return channels[0]; }
  int64_t mfa_channels() const { return channels[4]; }
  int64_t branch_width() const { return channels[0] / kRes2Scale; }
  // Reflect padding of stage s, in 64 bits: a large dilation must not wrap.
  int64_t padding(int s) const { return (int64_t{kernel_sizes[s]} - 1) * int64_t{dilations[s]} / 2; }
  // Columns of the unfolded first-convolution input: num_mels taps, rounded
  // up to a multiple of 32.
  int64_t im2col_width() const { return (int64_t{num_mels} * kernel_sizes[0] + 31) / 32 * 32; }
};

// A convolution or linear unit with its folded BatchNorm.
struct AffineWeights {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
  ggml_tensor* scale = nullptr;
  ggml_tensor* shift = nullptr;
};

struct LangIdBlockWeights {
  AffineWeights tdnn1;
  AffineWeights res2[kRes2Scale - 1];
  AffineWeights tdnn2;
  ggml_tensor* se_c1_weight = nullptr;
  ggml_tensor* se_c1_bias = nullptr;
  ggml_tensor* se_c2_weight = nullptr;
  ggml_tensor* se_c2_bias = nullptr;
};

struct LangIdWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* conv0_weight = nullptr;
  ggml_tensor* conv0_im2col = nullptr;  // derived: [K, C]
  ggml_tensor* conv0_bias = nullptr;
  ggml_tensor* conv0_scale = nullptr;
  ggml_tensor* conv0_shift = nullptr;
  LangIdBlockWeights blocks[3];
  ggml_tensor* mfa_w[3] = {nullptr, nullptr, nullptr};
  ggml_tensor* mfa_bias = nullptr;
  ggml_tensor* mfa_scale = nullptr;
  ggml_tensor* mfa_shift = nullptr;
  ggml_tensor* asp_x_weight = nullptr;
  ggml_tensor* asp_mean_weight = nullptr;
  ggml_tensor* asp_std_weight = nullptr;
  ggml_tensor* asp_bias = nullptr;
  ggml_tensor* asp_scale = nullptr;
  ggml_tensor* asp_shift = nullptr;
  ggml_tensor* attn_weight = nullptr;
  ggml_tensor* attn_bias = nullptr;
  ggml_tensor* fc_weight = nullptr;
  ggml_tensor* fc_bias = nullptr;
  ggml_tensor* l1_weight = nullptr;
  ggml_tensor* l1_bias = nullptr;
  ggml_tensor* out_weight = nullptr;
  ggml_tensor* out_bias = nullptr;
};

struct Model : transcribe_model {
  LangIdHParams hparams;
  LangIdWeights weights;
  ggml_context* weights_ctx = nullptr;
  WeightStorage storage;
  ModelDevices devices;
  ggml_context* derived_ctx = nullptr;
  ggml_backend_buffer_t derived_buffer = nullptr;
  LangIdLabelTable labels;
  std::unique_ptr<MelFrontend> frontend;
  // Q8_0 tensors retyped F16 before the weights were placed.
  int32_t n_widened = 0;

  ~Model() override;
};

// The load hook and its steps.
transcribe_status load_hparams(const gguf_context* gguf, LangIdHParams& hp);
// A required INT32 array of exactly `count` entries.
transcribe_status read_int_array(const gguf_context* gguf, const char* key, size_t count, int32_t* out);
transcribe_status load_labels(const gguf_context* gguf, LangIdLabelTable& table);
// Builds the index map from the codes and the "alias=code" entries; on
// failure (4) `table` is left as it was.
transcribe_status validate_labels(const std::vector<std::string>& codes, const std::vector<std::string>& names,
                                  const std::vector<std::string>& aliases, const char* family,
                                  LangIdLabelTable& table);
MelConfig frontend_config(const LangIdHParams& hp, std::vector<float> filterbank);
transcribe_status load_weights(ggml_context* weights_ctx, const LangIdHParams& hp, LangIdWeights& w);
// Retypes every Q8_0 tensor of the context as F16 (strides of 2-byte
// elements); returns how many.
int32_t widen_q8_0_tensors(ggml_context* weights_ctx);
// Copies the data of every tensor the mapping does not serve, converting
// widened tensors.
transcribe_status read_weights(const LoadContext& ctx, const gguf_context* gguf, ggml_context* weights_ctx,
                               const WeightStorage& storage);
transcribe_status build_derived_weights(Model& model);

// The widening split: T = min(max(1, blocks / 64), min(8, usable)) threads,
// thread a converting blocks [blocks·a/T, blocks·(a+1)/T).
int widen_thread_count(int64_t blocks, int usable);
std::pair<int64_t, int64_t> widen_slice(int64_t blocks, int threads, int index);
// Blocks [first, last) of Q8_0 data to F16 values.
void widen_q8_0_slice(const uint8_t* q8, ggml_fp16_t* f16, int64_t first, int64_t last);
// All blocks, on the split's threads; a worker's exception is rethrown.
void widen_q8_0(const uint8_t* q8, ggml_fp16_t* f16, int64_t blocks, int usable);

// The graph of one utterance and its named tensors.
struct LangIdGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* im2col_in = nullptr;               // "fe.mel.im2col"
  ggml_tensor* reflect_idx[3] = {nullptr, nullptr, nullptr};  // "reflect.idx.%d"
  ggml_tensor* chunk_ids = nullptr;               // "res2.chunk_ids"
  ggml_tensor* logits = nullptr;                  // "cls.logits_raw"
  // The taps in their dump order; attn_logits exists only while dumping.
  ggml_tensor* blk0_out = nullptr;
  ggml_tensor* blk1_tdnn1 = nullptr;
  ggml_tensor* blk1_res2 = nullptr;
  ggml_tensor* blk1_se = nullptr;
  ggml_tensor* blk_out[3] = {nullptr, nullptr, nullptr};
  ggml_tensor* mfa_out = nullptr;
  ggml_tensor* attn_logits = nullptr;
  ggml_tensor* asp_out = nullptr;
  ggml_tensor* emb = nullptr;
  ggml_tensor* cls_hidden = nullptr;
};

struct Session : transcribe_langid_session {
  std::vector<float> mel;     // num_mels rows of T values
  std::vector<float> frames;  // T rows of num_mels values
  std::vector<float> im2col;  // T rows of K values
  std::vector<int32_t> reflect_index[3];
  LangIdGraph g;
  int64_t n_frames = 0;
  // Keeps every tap readable after a run even without dumping (tests).
  bool keep_taps = false;
};

const LangIdLabelTable* labels(const transcribe_model* model);
transcribe_langid_session* create_session();
transcribe_status identify(transcribe_langid_session* session, const float* pcm, int32_t n_samples,
                           std::vector<float>& scores);
transcribe_status run(Session& session, const Model& model, const float* pcm, int32_t n_samples);

// Host inputs. r(f) reflects a frame index into [0, T) without repeating
// the edge.
int64_t reflect(int64_t f, int64_t T);
void build_input_im2col(const LangIdHParams& hp, const float* frames, int64_t T, std::vector<float>& out);
void reflect_indices(int64_t T, int64_t pad, std::vector<int32_t>& out);

// The taps the graph unrolls: seven branches per block, one product per
// kernel tap of blocks 1..3.
int64_t branch_taps(const LangIdHParams& hp) noexcept;
// The graph's budget (nodes, the scheduler's size and context bytes) for
// the model's kernel sizes.
GraphBudget encoder_budget(const LangIdHParams& hp) noexcept;

// Graph pieces.
ggml_tensor* tdnn_unit(ggml_context* ctx, const AffineWeights& p, ggml_tensor* x);
ggml_tensor* res2net(ggml_context* ctx, ggml_cgraph* graph, const LangIdBlockWeights& b, const LangIdHParams& hp,
                     int block, ggml_tensor* a, ggml_tensor* reflect_idx, ggml_tensor* chunk_ids);
// Builds the whole graph for T frames into g (inputs, taps, logits). With
// keep_taps every tap (the attention logits with their bias included) is
// a graph output that can be read after the computation.
transcribe_status build_encoder(ggml_context* ctx, const Model& model, int64_t T, bool keep_taps, LangIdGraph& g);
ggml_tensor* build_pooling(ggml_context* ctx, const Model& model, ggml_tensor* out1, ggml_tensor* out2,
                           ggml_tensor* out3, bool keep_taps, LangIdGraph& g);

}  // namespace transcribe::ecapa_tdnn

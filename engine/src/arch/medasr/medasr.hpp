// The MedASR recognizer ("medasr"): log-mel features, a dense and
// two-convolution subsampling stage, conformer blocks with rotary
// self-attention, weighted residuals and a BatchNorm folded at load, and a
// CTC projection decoded greedily on the host into tokens on a 40 ms grid.
#pragma once

#include "arch/medasr/hooks.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "mel.hpp"
#include "model.hpp"
#include "model_loading.hpp"
#include "session.hpp"
#include "tokenizer.hpp"
#include "transcribe.h"
#include "weight_storage.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::medasr {

inline constexpr const char* kFamily = kDescriptor.name;
// Token times step by this many milliseconds per encoder frame.
inline constexpr int64_t kTokenFrameMs = 40;

// One field per model key, in key order.
struct MedAsrHParams {
  int32_t n_layers = 0;
  int32_t hidden = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;  // read, not used
  int32_t head_dim = 0;    // read, not used
  int32_t intermediate = 0;
  std::string hidden_act;  // read, not used (always SiLU)
  int32_t conv_kernel = 0;
  float conv_residual_w0 = 0.0f;
  float conv_residual_w1 = 0.0f;
  float ff_residual_w0 = 0.0f;
  float ff_residual_w1 = 0.0f;
  float layer_norm_eps = 0.0f;
  int32_t max_pos_emb = 0;
  float batch_norm_momentum = 0.0f;  // read, not used
  float rope_theta = 0.0f;
  std::string rope_type;
  int32_t num_mel_bins = 0;
  int32_t sub_kernel = 0;
  int32_t sub_stride = 0;
  int32_t sub_channels = 0;
  int32_t sub_n_layers = 0;
  int32_t vocab_size = 0;
  int32_t blank_id = 0;
  std::string frontend_type;  // read, not used
  int32_t sample_rate = 0;
  int32_t num_mels = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;     // read, not used (the stored window is)
  std::string normalize;  // read, not used (no normalisation)
  std::string pad_mode;   // read, not used (no padding)
  std::string mel_norm;   // read, not used
  float log_clamp_min = 0.0f;
  float mel_lower_hz = 0.0f;
  float mel_upper_hz = 0.0f;
};

// No block tensor has a bias.
struct MedAsrBlockWeights {
  ggml_tensor* norm_ff1 = nullptr;
  ggml_tensor* ff1_up = nullptr;
  ggml_tensor* ff1_down = nullptr;
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* attn_q = nullptr;
  ggml_tensor* attn_k = nullptr;
  ggml_tensor* attn_v = nullptr;
  ggml_tensor* attn_o = nullptr;
  ggml_tensor* norm_conv = nullptr;
  ggml_tensor* conv_pointwise1 = nullptr;  // [1, hidden, 2 hidden]
  ggml_tensor* conv_depthwise = nullptr;   // [K, 1, hidden]
  ggml_tensor* conv_pointwise2 = nullptr;  // [1, hidden, hidden]
  ggml_tensor* norm_ff2 = nullptr;
  ggml_tensor* ff2_up = nullptr;
  ggml_tensor* ff2_down = nullptr;
  ggml_tensor* norm_post = nullptr;
};

// One layer's BatchNorm statistics, read once by the fold.
struct MedAsrRawBatchNorm {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
  ggml_tensor* running_mean = nullptr;
  ggml_tensor* running_var = nullptr;
};

struct MedAsrWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor* dense_0_w = nullptr;
  ggml_tensor* dense_0_b = nullptr;
  ggml_tensor* conv_0_w = nullptr;
  ggml_tensor* conv_0_b = nullptr;
  ggml_tensor* conv_1_w = nullptr;
  ggml_tensor* conv_1_b = nullptr;
  ggml_tensor* dense_1_w = nullptr;
  ggml_tensor* dense_1_b = nullptr;
  std::vector<MedAsrBlockWeights> blocks;
  ggml_tensor* out_norm = nullptr;
  ggml_tensor* ctc_w = nullptr;  // [1, hidden, vocab]
  ggml_tensor* ctc_b = nullptr;
  std::vector<std::vector<float>> bn_scale;  // n_layers x hidden, folded
  std::vector<std::vector<float>> bn_shift;
  std::vector<MedAsrRawBatchNorm> raw_bn;  // emptied by the fold
};

struct MedAsrModel : transcribe_model {
  ~MedAsrModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  MedAsrHParams hparams;
  MedAsrWeights weights;
  ggml_context* weight_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  std::optional<MelFrontend> frontend;
};

class MedAsrSession : public transcribe_session {
 public:
  ~MedAsrSession() override = default;
  void on_release() override { clear_encoder_output(); }
  void clear_encoder_output() noexcept { encoder_output = nullptr; }

  ggml_tensor* encoder_output = nullptr;  // raw CTC logits of the last single run, borrowed
  std::vector<float> features;            // frame-major (or packed per utterance)
  std::vector<float> encoder_host;        // filled while dumping
  std::vector<float> logits;              // host copy of the CTC logits
};

// Handles of one encoder graph, borrowed from its context.
struct MedAsrEncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* positions = nullptr;
  std::vector<ggml_tensor*> bn_scale;
  std::vector<ggml_tensor*> bn_shift;
  ggml_tensor* attn_pad_mask = nullptr;
  ggml_tensor* conv_pad_mask = nullptr;
  ggml_tensor* output = nullptr;  // raw logits [vocab, T, B]
  ggml_cgraph* graph = nullptr;
  ggml_tensor* subsampling_out = nullptr;
  std::vector<ggml_tensor*> subsampling_act;
  ggml_tensor* out_norm = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* logits = nullptr;  // [T, vocab, B]
  DumpTaps taps;                  // what a dumping run writes, with its stages
};

// Options of the convolution module shared by every block of one graph.
struct MedAsrConvOptions {
  bool pw_as_matmul = false;
  bool dw_direct = true;
};

// The four slices of block 0 that the graph names.
struct MedAsrBlockTaps {
  ggml_tensor* post_ff1 = nullptr;
  ggml_tensor* post_attn = nullptr;
  ggml_tensor* post_conv = nullptr;
  ggml_tensor* post_ff2 = nullptr;
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, MedAsrHParams& hp);
transcribe_status load_weights(ggml_context* ctx, const MedAsrHParams& hp, MedAsrWeights& w);
transcribe_status load_block_weights(ggml_context* ctx, const MedAsrHParams& hp, int index, MedAsrBlockWeights& b,
                                     MedAsrRawBatchNorm& bn);
transcribe_status fuse_batch_norm(const MedAsrHParams& hp, MedAsrWeights& w);
void set_capabilities(transcribe_model* model);
int64_t encoder_frame_ms(const MedAsrHParams& hp);
// The front end as the model's stored window and filter bank give it.
MelConfig mel_config(const MedAsrHParams& hp, const MedAsrWeights& w);

// The encoder graph.
// Sizes for the file's blocks: the encoder graph's node capacity, the
// scheduler's graph size (nodes plus leaves, the weights among them) and
// the metadata bytes of the compute context that holds the graph.
int64_t encoder_graph_nodes(const MedAsrHParams& hp) noexcept;
int64_t encoder_sched_size(const MedAsrHParams& hp) noexcept;
GraphBudget encoder_budget(const MedAsrHParams& hp) noexcept;
MedAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp,
                                       int n_mel_frames, const char* backend_name, int B, bool masks_wanted);
ggml_tensor* build_subsampling(ggml_context* ctx, const MedAsrWeights& w, ggml_tensor* mel, const MedAsrHParams& hp,
                               std::vector<ggml_tensor*>* activations);
ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const MedAsrBlockWeights& b,
                         ggml_tensor* scale, ggml_tensor* shift, const MedAsrHParams& hp,
                         const MedAsrConvOptions& conv, bool flash, ggml_tensor* attn_mask, ggml_tensor* conv_mask,
                         MedAsrBlockTaps* taps);
ggml_tensor* build_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const MedAsrBlockWeights& b,
                             int hidden, int n_heads, float rope_theta, int max_pos_emb, bool flash,
                             ggml_tensor* attn_mask);
ggml_tensor* build_conv_module(ggml_context* ctx, ggml_tensor* x, const MedAsrBlockWeights& b, ggml_tensor* scale,
                               ggml_tensor* shift, int hidden, int conv_kernel, const MedAsrConvOptions& conv,
                               ggml_tensor* conv_mask);
ggml_tensor* build_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* up, ggml_tensor* down);
// Encoder frames of F feature frames: two valid stride convolutions.
int encoder_length(const MedAsrHParams& hp, int n_feature_frames);

// Runs.
// Best class per frame (lowest id on ties); repeats collapse, the blank and
// ids 1-3 break a repeat, and ids 1-3 are never emitted.
void greedy_ctc(const float* logits, int vocab_size, int T, int blank_id, std::vector<int32_t>& ids,
                std::vector<int32_t>& frames);
// Decodes T frames of logits into the session's current result.
transcribe_status decode_output(MedAsrSession& session, const MedAsrModel& model, const float* logits, int T,
                                int vocab_size);

// What the batch's work items share.
struct MedAsrBatch {
  MedAsrSession& session;
  const MedAsrModel& model;
  const float* const* pcm;
  const int32_t* n_samples;
  int32_t count;
  std::vector<std::vector<float>> features;  // frame-major per utterance
  std::vector<int> frames;                   // feature frames per utterance
  std::vector<int> enc_frames;               // encoder frames per utterance
};
bool features_item(MedAsrBatch& batch, int index);
transcribe_status encode_batch(MedAsrBatch& batch, int num_mels, int largest, int64_t features_us);
transcribe_status decode_item(MedAsrBatch& batch, int index, const float* slice);

}  // namespace transcribe::medasr

// The GigaAM recognizers ("gigaam"): a host log-mel front end, a conformer
// encoder with rotary self-attention (whole, or in overlapping windows for
// long audio) and a CTC head or an RNN-T predictor and joint decoded on the
// host, one token record per emitted token on a 40 ms grid.
#pragma once

#include "arch/gigaam/hooks.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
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
#include <functional>
#include <string>
#include <vector>

namespace transcribe::gigaam {

inline constexpr const char* kFamily = kDescriptor.name;
// Greedy RNN-T decoding needs a cap on the tokens emitted per frame: a joint that keeps preferring
// a token over blank would otherwise hold the loop on one frame for ever. rnnt_greedy takes its
// cap as max_symbols.
inline constexpr int kMaxSymbolsPerFrame = 10;
// A fixed value, not computed from hop_length. One encoder frame spans four mel frames, so 40 ms
// corresponds to a mel hop of 10 ms, which is 160 samples at 16000 Hz.
inline constexpr int kFrameMs = 40;
inline constexpr int kBlankBlock = 32;
// A core with a margin on both sides is 525 + 2 * 50 = 625, the same as kSinglePassFrames, so
// changing one of the three constants alone breaks that match. At kFrameMs a frame, 625 frames are
// 25 s of audio.
inline constexpr int kWindowCore = 525;
inline constexpr int kWindowMargin = 50;
inline constexpr int kSinglePassFrames = 625;
// Counted in floats, not bytes: 1048576 * 4 bytes is 4 MiB. trim_buffer compares a vector's
// capacity with it.
inline constexpr size_t kTrimFloats = 1048576;

enum class HeadKind { kCtc, kRnnt };

// Filled by load_hparams from the file's keys and checked by check_sizes before a tensor is bound.
// The predictor and joint fields stay zero for a CTC file and the head_ fields stay zero for an
// RNN-T file, so code must test head before it uses either group.
struct GigaamHParams {
  HeadKind head = HeadKind::kCtc;
  uint32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0, subsampling_factor = 0,
           subs_kernel_size = 0, pos_emb_max_len = 0, feat_in = 0;
  std::string self_attention_model, conv_norm_type;
  uint32_t pred_hidden = 0, pred_n_layers = 0, pred_vocab = 0, joint_hidden = 0, joint_num_classes = 0;
  std::string joint_activation;
  uint32_t head_feat_in = 0, head_num_classes = 0;
  std::string frontend_type;
  uint32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  bool center = false;
  std::string mel_norm;
  float log_clamp_min = 1e-9f, log_clamp_max = 1e9f;

  // The active head's class count (blank last).
  int32_t num_classes() const {
    // check_sizes rejects counts above INT32_MAX before it calls this, so the cast cannot turn
    // negative there. With blank last, 257 classes mean tokens 0 to 255 and blank 256.
    return static_cast<int32_t>(head == HeadKind::kCtc ? head_num_classes : joint_num_classes);
  }
};

// Seventeen weight and bias pairs, 34 tensors. file_holds_counts multiplies the block count by
// that 34, so a tensor added here must change it as well. The pointers stay null until
// load_block_weights binds them.
struct GigaamBlockWeights {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
  ggml_tensor *ff1_linear1_w = nullptr, *ff1_linear1_b = nullptr;
  ggml_tensor *ff1_linear2_w = nullptr, *ff1_linear2_b = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *conv_pw1_w = nullptr, *conv_pw1_b = nullptr;
  ggml_tensor *conv_dw_w = nullptr, *conv_dw_b = nullptr;
  ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr;
  ggml_tensor *conv_pw2_w = nullptr, *conv_pw2_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *attn_q_w = nullptr, *attn_q_b = nullptr;
  ggml_tensor *attn_k_w = nullptr, *attn_k_b = nullptr;
  ggml_tensor *attn_v_w = nullptr, *attn_v_b = nullptr;
  ggml_tensor *attn_out_w = nullptr, *attn_out_b = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
  ggml_tensor *ff2_linear1_w = nullptr, *ff2_linear1_b = nullptr;
  ggml_tensor *ff2_linear2_w = nullptr, *ff2_linear2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

// One predictor layer. wx and wh each stack four gate matrices of H by H, giving 4 * H rows, and
// they share one bias of 4 * H values.
struct GigaamLstmWeights {
  ggml_tensor* wx = nullptr;
  ggml_tensor* wh = nullptr;
  ggml_tensor* bias = nullptr;
};

// load_weights fills the front-end and stem tensors for both heads but just one head's group:
// ctc_w and ctc_b, or the pred and joint tensors. The other group stays null. The tensors live in
// GigaamModel::weight_ctx and must not be used after it is released.
struct GigaamWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr;
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;
  std::vector<GigaamBlockWeights> blocks;
  ggml_tensor* pred_embed = nullptr;
  std::vector<GigaamLstmWeights> pred_layers;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
  ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
  ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// Host-side tables, copied once by init_frontend. run_batch shares one const instance between its
// worker threads, so it must not change after loading.
struct GigaamMelConfig {
  int32_t n_bins = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::vector<float> window;
  std::vector<float> filterbank;  // num_mels rows of n_bins
};

// The head's weights as plain floats, whatever type the file stores, because decoding runs on the
// host and not in the ggml graph. Just the active head's vectors are filled. The lstm vectors have
// one entry per predictor layer, in the order of pred_layers.
struct GigaamHostHead {
  std::vector<float> pred_embed;
  std::vector<std::vector<float>> lstm_wx, lstm_wh, lstm_bias;
  std::vector<float> joint_enc_w, joint_enc_b, joint_pred_w, joint_pred_b, joint_out_w, joint_out_b;
  std::vector<float> ctc_w, ctc_b;
};

struct GigaamModel : transcribe_model {
  ~GigaamModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  GigaamHParams hparams;
  GigaamWeights weights;
  ggml_context* weight_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  GigaamMelConfig mel;
  GigaamHostHead head;
};

// Test seam (null by default): what the last run or batch chose.
struct GigaamTrace {
  int32_t mel_workers = 0;            // workers of the last front end
  std::vector<int32_t> mel_threads;   // per batch item: front-end threads
  int32_t batch_workers = 0;
  bool batched_graph = false;
  bool masks = false;
  bool flash = false;
  int32_t windows = 0;
  int32_t lstm_calls = 0;
  std::vector<int32_t> joint_blocks;  // first frame of every blank block scored
};

class GigaamSession : public transcribe_session {
 public:
  ~GigaamSession() override;
  void on_release() override;

  ggml_tensor* last_output = nullptr;  // in the compute context, not owned
  std::vector<float> mel_buf;
  std::vector<float> window_buf;
  std::vector<float> enc_buf;
  GigaamTrace* trace = nullptr;  // borrowed
};

// Handles into a graph built in a ggml context. The context owns the tensors, so resetting the
// compute context leaves these pointers dangling. run_batch_body treats a null mel_in, encoded or
// graph as a failed build, and it writes the four mask tensors only when it asked for masks.
struct GigaamEncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* expanded_from = nullptr;
  ggml_tensor* attn_pad_mask = nullptr;
  ggml_tensor* conv_pad_mask = nullptr;
  ggml_tensor* mask_s1 = nullptr;
  ggml_tensor* mask_s2 = nullptr;
  ggml_tensor* subsample_out = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  ggml_tensor* enc_out = nullptr;
  ggml_tensor* encoded = nullptr;
  int32_t mid_index = -1;
  int32_t last_index = -1;
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* block0_after_attn = nullptr;
  ggml_tensor* block0_after_conv = nullptr;
  bool flash = false;
  ggml_cgraph* graph = nullptr;
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, GigaamHParams& hp);
transcribe_status load_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights& w);
transcribe_status load_block_weights(ggml_context* ctx, const GigaamHParams& hp, int index, GigaamBlockWeights& b);
void set_capabilities(transcribe_model* model);
transcribe_status copy_host_head(const GigaamWeights& w, const GigaamHParams& hp, GigaamHostHead& head);
void tensor_to_f32(const ggml_tensor* tensor, std::vector<float>& out);
void init_frontend(GigaamMelConfig& mel, const GigaamHParams& hp, const GigaamWeights& w);
// Frees a buffer whose capacity exceeds kTrimFloats; keeps a smaller one.
void trim_buffer(std::vector<float>& buffer);

// Front end.
transcribe_status compute_mel(const GigaamMelConfig& cfg, const float* samples, int32_t n_samples,
                              std::vector<float>& out, int32_t& n_frames, int32_t n_threads,
                              int32_t* workers_used = nullptr);
// n-point DFT of in[0..n) (in holds n more values of scratch) into
// out[0..n) (out holds 3n more complex values of scratch); pairs (re, im).
void fft(float* in, int n, float* out);
int32_t mel_workers(int32_t n_threads, int32_t n_frames);

// Encoder.
// Sizes for the file's blocks: the encoder graph's node capacity, the
// scheduler's graph size (nodes plus leaves, the weights among them) and
// the budget of the compute context that holds the graph.
int64_t encoder_graph_nodes(const GigaamHParams& hp) noexcept;
int64_t encoder_sched_size(const GigaamHParams& hp) noexcept;
GraphBudget encoder_budget(const GigaamHParams& hp) noexcept;
GigaamEncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp,
                                       int32_t T, const char* backend_name, int32_t B, bool masks);
ggml_tensor* rotary_self_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions,
                                   const GigaamBlockWeights& b, int d, int H, bool flash, ggml_tensor* mask);
// mel_lengths are mel frames, not encoder frames; run_batch_body passes halvings 1 for mask_s1 and
// 2 for mask_s2.
void set_pre_encode_masks(ggml_tensor* mask, int32_t B, const std::vector<int32_t>& mel_lengths, int halvings);
transcribe_status reset_compute_ctx(GigaamSession& s);
// Must come before the inputs are written, because the graph's tensors have no backend memory
// until it is allocated.
transcribe_status alloc_encoder_graph(GigaamSession& s, const GigaamModel& m, ggml_cgraph* graph);
transcribe_status encode(GigaamSession& s, const GigaamModel& m, const float* features, int32_t T, bool dump,
                         std::vector<float>& out, int32_t& frames, int32_t& width);
std::vector<int32_t> plan_windows(int32_t E);
transcribe_status encode_windowed(GigaamSession& s, const GigaamModel& m, const float* features, int32_t T,
                                  const std::vector<int32_t>& plan, int32_t& width);

// Decoding.
transcribe_status decode(GigaamSession& s, const GigaamModel& m, const float* rows, int32_t frames, int32_t width,
                         int32_t batch_index);
transcribe_status ctc_head(const GigaamHostHead& head, const GigaamHParams& hp, const float* rows, int32_t frames,
                           std::vector<int32_t>& ids, std::vector<int32_t>& at);
transcribe_status rnnt_greedy(const GigaamHostHead& head, const GigaamHParams& hp, const float* rows,
                              int32_t frames, int32_t max_symbols, std::vector<int32_t>& ids,
                              std::vector<int32_t>& at, GigaamTrace* trace = nullptr);
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh, const float* bias,
               int H, float* h_out, float* c_out, float* gates);
int32_t joint_step(const GigaamHostHead& head, const float* enc_proj, const float* pred_out, int H, int J, int V,
                   std::vector<float>& pred_proj, std::vector<float>& z, std::vector<float>& logits);
// Scores n frames against one predictor output. A blank leaves the predictor state as it is, so
// consecutive blank frames can share that output; once a token is emitted, later frames need a new
// one.
void joint_block(const GigaamHostHead& head, const float* enc_proj, int n, const float* pred_out, int H, int J,
                 int V, std::vector<float>& pred_proj, std::vector<float>& z, int32_t* best);
void matvec(const float* w, const float* bias, const float* x, int rows, int cols, float* out);

// Runs.
transcribe_status run_batch_body(GigaamSession& s, const GigaamModel& m, std::vector<std::vector<float>>& feats,
                                 const std::vector<int32_t>& frames, int32_t num_mels, int32_t t_max,
                                 int64_t mel_us);

}  // namespace transcribe::gigaam

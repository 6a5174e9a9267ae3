// The Parakeet FastConformer encoder: hyper-parameters, weight handles, and
// the graph builder with its mask fillers. Works on a bare ParakeetHParams
// and ParakeetWeights (no model needed). Parakeet's recognizer and
// Sortformer's diarizer both run on it, so it sits with the conformer blocks
// rather than in either family, under the Parakeet names.
#pragma once

#include "conformer/conformer.hpp"
#include "conformer/fastconformer.hpp"
#include "transcribe.h"

#include <ggml.h>
#include <gguf.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::parakeet {

enum HeadKind : int32_t { kHeadTdt = 0, kHeadRnnt = 1, kHeadCtc = 2 };
enum AttStyle : int32_t { kStyleRegular = 0, kStyleChunkedLimited = 1, kStyleChunkedLimitedRc = 2 };
enum ConvNorm : int32_t { kBatchNorm = 0, kLayerNorm = 1 };

struct ParakeetHParams {
  int32_t head_kind = 0;
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;
  bool use_bias = false;
  bool xscaling = false;
  int32_t att_context_left = -1;
  int32_t att_context_right = -1;
  std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
  std::vector<int32_t> att_chunk_left_choices;
  std::vector<int32_t> att_chunk_chunk_choices;
  std::vector<int32_t> att_chunk_right_choices;
  int32_t att_context_style = 0;
  int32_t conv_context_left = -1;
  int32_t conv_context_right = -1;
  int32_t conv_norm_type = 0;
  int32_t pre_encode_cache_size = 0;
  int32_t drop_extra_pre_encoded = 0;
  int32_t sampling_frames_first = 0;
  int32_t predictor_hidden = 0;
  int32_t predictor_n_layers = 0;
  int32_t predictor_vocab = 0;
  int32_t joint_hidden = 0;
  int32_t joint_num_extra_outputs = 0;
  std::string joint_activation;
  std::vector<int32_t> tdt_durations;
  int32_t max_symbols = 10;
  bool symbol_budget_global = false;
  bool use_length_masking = false;
  bool transformers_masking = false;
  bool has_vad_head = false;
  int32_t vad_hidden = 0;
  int32_t vad_context_kernel = 0;
  float speech_threshold = 0.5f;
  float min_speech_seconds = 0.1f;
  float min_gap_seconds = 0.1f;
  float max_segment_seconds = 30.0f;
  float min_segment_seconds = 1.0f;
  float min_pause_seconds = 0.2f;
  float scan_block_seconds = 120.0f;
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  int32_t ctc_classes = 0;
  bool has_prompt = false;
  int32_t num_prompts = 0;
  int32_t prompt_hidden = 0;
  std::string prompt_field;
  std::string prompt_activation;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;
  int32_t prompt_auto_id = -1;
  bool has_spk_kernel = false;
  std::string spk_kernel_type;
  std::vector<int32_t> spk_kernel_layers;
  bool add_bg_spk_kernel = false;
};

struct PredictorLstmWeights {
  ggml_tensor* wx = nullptr;
  ggml_tensor* wh = nullptr;
  ggml_tensor* bias = nullptr;
};

struct SpeakerKernelWeights {
  int32_t layer = 0;
  ggml_tensor* w0 = nullptr;
  ggml_tensor* b0 = nullptr;
  ggml_tensor* w3 = nullptr;
  ggml_tensor* b3 = nullptr;
  bool has_bg = false;
  ggml_tensor* bg_w0 = nullptr;
  ggml_tensor* bg_b0 = nullptr;
  ggml_tensor* bg_w3 = nullptr;
  ggml_tensor* bg_b3 = nullptr;
};

struct ParakeetWeights {
  PreEncodeWeights pre_encode;
  std::vector<FastConformerBlockWeights> blocks;
  ggml_tensor* pred_embed = nullptr;
  std::vector<PredictorLstmWeights> pred_lstm;
  struct Joint {
    ggml_tensor* enc_weight = nullptr;
    ggml_tensor* enc_bias = nullptr;
    ggml_tensor* pred_weight = nullptr;
    ggml_tensor* pred_bias = nullptr;
    ggml_tensor* out_weight = nullptr;
    ggml_tensor* out_bias = nullptr;
  } joint;
  struct Ctc {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
  } ctc;
  struct PromptMlp {
    ggml_tensor* w0 = nullptr;
    ggml_tensor* b0 = nullptr;
    ggml_tensor* w2 = nullptr;
    ggml_tensor* b2 = nullptr;
  } prompt_mlp;
  std::vector<SpeakerKernelWeights> spk_kernels;
  struct Vad {
    ggml_tensor* proj_weight = nullptr;
    ggml_tensor* proj_bias = nullptr;
    ggml_tensor* ctx_weight = nullptr;
    ggml_tensor* ctx_bias = nullptr;
    ggml_tensor* out_weight = nullptr;
    ggml_tensor* out_bias = nullptr;
  } vad;
};
// The encoder's weights as other families name them; they fill only
// `pre_encode` and `blocks`.
using ParakeetEncoderWeights = ParakeetWeights;

// The encoder sizes of `hp` in the record the FastConformer binders take.
FastConformerHParams encoder_hparams(const ParakeetHParams& hp);

// The buffered-streaming window in encoder frames.
struct BufferedWindow {
  int32_t left = 0;
  int32_t chunk = 0;
  int32_t right = 0;
  int32_t valid_frames = -1;
};

struct EncoderGraphOptions {
  int32_t attn_kv_type = kKvCastAuto;  // 0 F32, 1 F16, 43 automatic
  const char* backend_name = nullptr;
  const BufferedWindow* window = nullptr;
  int32_t batch = 1;
  bool pad_masks = false;
  bool speaker_masks = false;
  int32_t keep_frames = 0;
  int64_t extra_nodes = 0;  // nodes a caller adds to the graph after the encoder
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* chunked_mask_in = nullptr;
  int32_t chunk_width = 0;
  int32_t chunk_left = 0;
  int32_t chunk_span = 0;
  bool full_context = false;
  ggml_tensor* conv_pad_mask_in = nullptr;
  ggml_tensor* attn_pad_mask_in = nullptr;
  ggml_tensor* prompt_one_hot_in = nullptr;
  PreEncodeMasks pre_encode_masks;
  ggml_tensor* spk_mask_in = nullptr;
  ggml_tensor* bg_mask_in = nullptr;
  ggml_tensor* mt_keep_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* pre_encode_out = nullptr;
  std::array<ggml_tensor*, 5> block0_taps{};  // after_ff1, after_attn, after_conv, after_ff2, out
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  int32_t mid_index = -1;
  int32_t last_index = -1;
  ggml_tensor* blocks_out = nullptr;
  std::vector<ggml_tensor*> layer_outputs;
  ggml_tensor* prompted = nullptr;
  std::vector<std::pair<std::string, ggml_tensor*>> named_taps;
  ggml_cgraph* graph = nullptr;

  bool ok() const { return mel_in != nullptr && output != nullptr && graph != nullptr; }

  // Fills the batch's padding masks and writes each item's valid encoder
  // frames (min(T', s3)) to `out_lengths`. `lengths` holds {n, s1, s2, s3}
  // per item, `base` the items' mel frame counts.
  void upload_batch_masks(const std::vector<std::array<int32_t, 4>>& lengths, const std::vector<int32_t>& base,
                          int32_t t_enc, std::vector<int32_t>& out_lengths) const;
};

// Stage lengths {n, s1, s2, s3} of the subsampling front.
std::array<int32_t, 4> pre_encode_lengths(const ParakeetHParams& hp, int64_t n_samples, int32_t n_frames);

// The encoder graph's capacity, the scheduler's size and the budget of a
// compute context holding it (at least `floor_mib` MiB, `extra_nodes` a
// caller adds after the encoder) for the file's block count; the ordinary
// sizes for ordinary files.
int64_t encoder_graph_nodes(const ParakeetHParams& hp) noexcept;
int64_t encoder_sched_size(const ParakeetHParams& hp) noexcept;
GraphBudget encoder_budget(const ParakeetHParams& hp, int floor_mib, int64_t extra_nodes = 0) noexcept;

EncoderGraph build_encoder_graph(ggml_context* ctx, const ParakeetWeights& weights, const ParakeetHParams& hp,
                                 int32_t n_mel_frames, const EncoderGraphOptions& options);

ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const ParakeetWeights& weights,
                                    const ParakeetHParams& hp, ggml_tensor* spk_mask, ggml_tensor* bg_mask);

// The core's block view of one block.
inline ConformerBlockWeights block_view(const FastConformerBlockWeights& block, ggml_context* graph_ctx = nullptr) {
  return conformer_block_view(block, graph_ctx);
}

// The subsampling switches as the encoder sets them.
PreEncodeOptions encoder_conv_options(const ParakeetHParams& hp, const char* backend_name);

// Mask fillers, used after the graph is allocated; a null tensor is skipped.
void upload_stage_valid_mask(ggml_tensor* t, const std::vector<std::array<int32_t, 4>>& lengths, int stage);
void upload_extent_mask(ggml_tensor* t, const std::vector<int32_t>& base, int halvings);
void upload_pre_encode_masks(const PreEncodeMasks& masks, const std::array<int32_t, 4>& lengths);
bool fill_prompt_one_hot(std::vector<float>& out, int32_t n, int32_t frames, int32_t items,
                         const std::vector<int32_t>& ids);
void upload_speaker_mask(ggml_tensor* t, const std::vector<int32_t>& keep, const std::vector<float>& values,
                         float fill);

// Relative positional rows p0, p0 - 1, ... for the graph's "pos_emb.in".
void fill_pos_emb(const EncoderGraph& g, const ParakeetHParams& hp, std::vector<float>& table,
                  std::vector<float>& freqs);
// The attention mask of the graph's "attn.chunked_mask.in" for one or more
// items (their valid encoder lengths), built on the host.
void fill_chunked_mask(const EncoderGraph& g, const ParakeetHParams& hp, int32_t t_enc,
                       const std::vector<int32_t>& valid, std::vector<float>& out);

// Block-layout attention masks: ceil(T / w) blocks of w query rows by S key
// columns, 0 allowed and -inf masked; a padded query row keeps column 0.
void fill_chunked_block_mask(float* out, int32_t valid, int32_t t, int32_t v, int32_t left_chunks);
void fill_local_block_mask(float* out, int32_t valid, int32_t t, int32_t w, int32_t l, int32_t r);

std::vector<int32_t> parse_layer_list(const char* text, int32_t n_layers);

}  // namespace transcribe::parakeet

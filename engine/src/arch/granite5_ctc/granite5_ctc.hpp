// The Granite CTC recognizer ("granite_speech5_ctc"): log-mel frames with
// their deltas stacked in pairs, a conformer encoder on the Granite block
// attention that halves the sequence at chosen layers and feeds a
// mid-network CTC distribution back into its hidden stream, and a final
// CTC head decoded greedily on the host. No decoder, prompt or cache.
#pragma once

#include "arch/granite5_ctc/hooks.hpp"
#include "arch/granite/conformer.hpp"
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
#include <utility>
#include <vector>

namespace transcribe::granite5_ctc {

inline constexpr const char* kFamily = "granite5_ctc";
inline constexpr const char* kDefaultVariant = "granite-speech-5.0-470m-turboctc";
// The encoder graph's size and the scheduler's for ordinary files; deeper
// ones grow with their layer count.
inline constexpr int kGraphNodes = 16384;

// One field per key, in key order.
struct Granite5CtcHparams {
  std::string variant;
  int32_t n_layers = 0;
  int32_t hidden = 0;
  int32_t n_heads = 0;
  int32_t head_dim = 0;
  int32_t intermediate = 0;
  int32_t input_dim = 0;
  int32_t output_dim = 0;
  int32_t conv_kernel_size = 0;
  int32_t conv_expansion = 0;
  int32_t context_size = 0;
  int32_t max_pos_emb = 0;
  int32_t self_cond_layer = 0;        // 1-based; 0: never
  std::vector<int32_t> subsample_layers;  // 0-based, sorted
  int32_t blank_id = 0;
  std::string type;  // read, not used
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  std::string pad_mode;
  std::string mel_norm;
  float dither = 0.0f;  // read, not used
  bool deltas = true;
  int32_t delta_win_length = 0;
  float logmel_floor_db = 0.0f;  // read, not used
  int32_t stack_factor = 0;

  int32_t inner() const { return hidden * conv_expansion; }
  bool subsamples_at(int32_t layer) const;
};

struct Granite5CtcEncoderWeights {
  ggml_tensor* input_linear_w = nullptr;
  ggml_tensor* input_linear_b = nullptr;
  ggml_tensor* ctc_proj_w = nullptr;
  ggml_tensor* ctc_proj_b = nullptr;
  ggml_tensor* ctc_bypass_w = nullptr;
  ggml_tensor* ctc_bypass_b = nullptr;
  std::vector<GraniteConformerLayer> layers;
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
};

struct Granite5CtcModel : transcribe_model {
  ~Granite5CtcModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  Granite5CtcHparams hparams;
  Granite5CtcEncoderWeights weights;
  ggml_context* weight_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  granite::FoldedBatchNorm folded;
  std::optional<MelFrontend> frontend;
};

class Granite5CtcSession : public transcribe_session {
 public:
  ~Granite5CtcSession() override = default;

  std::vector<float> features;  // B x T x input_dim, utterance-major
  std::vector<float> logits;    // B x T_out x V, class fastest
};

// One sequence length some layers run at, with its masks.
struct Granite5CtcLengthGroup {
  int32_t L = 0;
  int32_t n_chunks = 0;
  ggml_tensor* pad_mask = nullptr;    // [C, C, n_chunks * B]
  ggml_tensor* zero_pad = nullptr;    // [D, n_chunks * C - L, B]; null when L is a multiple of C
  ggml_tensor* frame_mask = nullptr;  // [1, L, B]; null unless the lengths differ
};

struct Granite5CtcEncoderGraph {
  ggml_tensor* mel_in = nullptr;    // [input_dim, T, B]
  ggml_tensor* pos_rows = nullptr;  // I32 [2C - 1]
  std::vector<Granite5CtcLengthGroup> groups;
  std::vector<int32_t> layer_group;
  ggml_tensor* out = nullptr;         // [D, T_out, B]
  ggml_tensor* ctc_logits = nullptr;  // [V, T_out, B]
  ggml_cgraph* graph = nullptr;
  int32_t T_out = 0;
  int32_t B = 1;
  std::vector<int32_t> final_lengths;
  std::vector<std::pair<std::string, ggml_tensor*>> taps;
  bool collapsed = false;  // a subsampling layer left no frame
};

struct CtcTokenHit {
  int32_t id = 0;
  float p = 0.0f;
  int32_t frame = 0;
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, Granite5CtcHparams& hp);
transcribe_status load_weights(ggml_context* ctx, const Granite5CtcHparams& hp, Granite5CtcEncoderWeights& w);
void set_capabilities(transcribe_model* model);
transcribe_status fuse_batch_norm(Granite5CtcModel& model);
MelConfig mel_config(const Granite5CtcHparams& hp);

// Stacked log-mel-plus-delta frames of one utterance: E rows of input_dim.
// 1 without audio, below one hop or without a stacked frame; the front
// end's status; 4 for a wrong shape. `out` is unchanged on failure.
transcribe_status compute_features(const MelFrontend& frontend, const Granite5CtcHparams& hp, const float* pcm,
                                   int64_t n_samples, int n_threads, std::vector<float>& out, int32_t* E);

// Host tables of the encoder inputs.
std::vector<int32_t> position_rows(int32_t C, int32_t m);
// B x n_chunks x C x C floats: -1e30 at keys past an utterance's end.
std::vector<float> pad_mask(int32_t C, int32_t L, const std::vector<int32_t>& lengths);
// B x L floats: 1 for the frames of each utterance, 0 after.
std::vector<float> frame_mask(int32_t L, const std::vector<int32_t>& lengths);

// The encoder.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteConformerLayer& layer, int32_t K, int32_t I,
                         int stride, ggml_tensor* frame_mask);
// The encoder graph's node capacity for `layers` layers (any of them
// halving, a batch with masks), and what a scheduler hashes of it: its
// nodes and the leaves they read, the weights among them.
int64_t encoder_graph_nodes(int64_t layers) noexcept;
int64_t encoder_sched_size(int64_t layers) noexcept;
// The encoder graph's budget, its context at least `floor_bytes`.
GraphBudget encoder_budget(int64_t layers, size_t floor_bytes = 0) noexcept;
Granite5CtcEncoderGraph build_encoder_graph(ggml_context* ctx, const Granite5CtcEncoderWeights& w,
                                            const Granite5CtcHparams& hp, int32_t T,
                                            const std::vector<int32_t>& lengths);
transcribe_status encode(Granite5CtcSession& session, const Granite5CtcModel& model, int32_t T,
                         const std::vector<int32_t>& lengths, Granite5CtcEncoderGraph& out);

// Decoding.
void greedy_ctc(const float* logits, int n_frames, int V, int32_t blank_id, std::vector<CtcTokenHit>& hits);
void collapse_whitespace(std::string& text);
void build_result(transcribe_session& session, const Tokenizer& tokenizer, const Granite5CtcHparams& hp,
                  const std::vector<CtcTokenHit>& hits, int64_t duration_ms);
void decode_ctc(Granite5CtcSession& session, const Granite5CtcModel& model, const float* logits, int n_frames, int V,
                int64_t duration_ms, int batch_index);
transcribe_status transcribe_one(Granite5CtcSession& session, const Granite5CtcModel& model, const float* pcm,
                                 int32_t n_samples);

}  // namespace transcribe::granite5_ctc

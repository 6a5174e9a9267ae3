// The non-autoregressive Granite family ("granite_speech_nar"): a Granite
// conformer whose mid-layer character CTC head also weighs every frame by
// its non-blank mass, a BPE head that pools the final frames into windows
// and proposes one token per window, a projector that mixes several encoder
// layers and lets a few queries per block attend to the block, and a
// bidirectional decoder run once over the audio embeddings followed by the
// proposed tokens interleaved with placeholder slots.
#pragma once

#include "arch/granite_nar/hooks.hpp"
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
#include <memory>
#include <string>
#include <vector>

namespace transcribe::granite_nar {

inline constexpr const char* kFamily = "granite_nar";
inline constexpr const char* kDefaultVariant = "granite-speech-nar";
inline constexpr int32_t kOutputReserve = 256;
// Graph sizes of ordinary files; deeper ones grow with their layer counts.
inline constexpr int32_t kEncoderGraphNodes = 16384;
inline constexpr int32_t kProjectorGraphNodes = 4096;
inline constexpr int32_t kDecoderGraphNodes = 16384;
inline constexpr int32_t kSchedGraphSize = 32768;
// Windows or slots per in-graph argmax.
inline constexpr int32_t kArgmaxChunk = 256;

struct GraniteNarHparams {
  // Encoder.
  int32_t enc_n_layers = 0;
  int32_t enc_hidden = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_input_dim = 0;
  int32_t enc_output_dim = 0;
  int32_t bpe_output_dim = 0;
  int32_t bpe_pool_window = 0;
  int32_t bpe_blank_id = 0;
  int32_t self_cond_layer = 0;
  int32_t enc_feedforward_mult = 0;
  int32_t enc_conv_kernel_size = 0;
  int32_t enc_conv_expansion = 0;
  int32_t enc_max_pos_emb = 0;
  int32_t enc_context_size = 0;
  std::vector<int32_t> layer_indices;  // counted from 1; negative from the end
  // Projector.
  int32_t prj_n_layers = 0;
  int32_t prj_hidden = 0;
  int32_t prj_mlp_ratio = 0;
  int32_t prj_n_heads = 0;
  int32_t prj_encoder_dim = 0;
  int32_t prj_num_encoder_layers = 0;
  int32_t prj_block_size = 0;
  int32_t prj_downsample_rate = 0;
  int32_t prj_llm_dim = 0;
  float prj_layernorm_eps = 0.0f;
  bool prj_attn_bias = true;
  bool prj_mlp_bias = true;
  bool scale_projected_embeddings = true;
  // Text decoder.
  int32_t dec_n_layers = 0;
  int32_t dec_hidden = 0;
  int32_t dec_intermediate = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  int32_t dec_max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  float embedding_multiplier = 0.0f;
  float logits_scaling = 0.0f;
  float attention_multiplier = 0.0f;
  float residual_multiplier = 0.0f;
  int32_t bos_id = 0;
  int32_t eos_id = 0;
  int32_t pad_id = 0;
  // Front end.
  std::string frontend_type;
  int32_t sample_rate = 0;
  int32_t num_mels = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  std::string pad_mode;
  std::string mel_norm;
  std::vector<std::string> ctc_chars;

  // Queries per block: block_size / downsample_rate (3 when either is 0).
  int32_t queries_per_block() const {
    return prj_block_size >= 1 && prj_downsample_rate >= 1 ? prj_block_size / prj_downsample_rate : 3;
  }
};

struct GraniteNarEncoderWeights {
  ggml_tensor* input_linear_w = nullptr;
  ggml_tensor* input_linear_b = nullptr;
  ggml_tensor* ctc_proj_w = nullptr;
  ggml_tensor* ctc_proj_b = nullptr;
  ggml_tensor* ctc_bypass_w = nullptr;
  ggml_tensor* ctc_bypass_b = nullptr;
  ggml_tensor* bpe_w = nullptr;  // null without BPE head
  ggml_tensor* bpe_b = nullptr;
  std::vector<GraniteConformerLayer> layers;
};

struct NarProjectorLayer {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* o_w = nullptr;
  ggml_tensor* o_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct NarProjectorWeights {
  std::vector<ggml_tensor*> layer_norm_w;  // one per selected encoder layer
  std::vector<ggml_tensor*> layer_norm_b;
  ggml_tensor* layer_projector_w = nullptr;
  ggml_tensor* layer_projector_b = nullptr;
  ggml_tensor* out_norm_w = nullptr;
  ggml_tensor* out_norm_b = nullptr;
  ggml_tensor* out_linear_w = nullptr;
  ggml_tensor* out_linear_b = nullptr;
  ggml_tensor* query = nullptr;             // [Pd, q, 1]
  ggml_tensor* window_positions = nullptr;  // [Pd, S, 1]
  std::vector<NarProjectorLayer> layers;
};

struct NarDecoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* o = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
};

struct NarDecoderWeights {
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<NarDecoderLayer> layers;
  ggml_tensor* output_norm = nullptr;
};

struct GraniteNarWeights {
  GraniteNarEncoderWeights enc;
  NarProjectorWeights proj;
  NarDecoderWeights dec;
};

struct GraniteNarModel : transcribe_model {
  GraniteNarModel() = default;
  ~GraniteNarModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  GraniteNarHparams hparams;
  GraniteNarWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  granite::FoldedBatchNorm folded_bn;
  std::unique_ptr<MelFrontend> mel_frontend;
  bool mel_present = false;
};

struct GraniteNarEncoderGraph {
  ggml_tensor* mel_in = nullptr;           // "enc.mel_in" [input_dim, T]
  ggml_tensor* pos_rows = nullptr;         // "enc.pos_rows" I32 [2c - 1]
  ggml_tensor* last_block_mask = nullptr;  // "enc.last_block_mask" [c, c, nb]
  ggml_tensor* zero_pad = nullptr;         // "enc.zero_pad" [D, nb*c - T] when T % c != 0
  ggml_tensor* cat_out = nullptr;          // "enc.cat_out" [L*D, T]
  std::vector<ggml_tensor*> window_ids;    // I32, one per chunk of windows
  ggml_tensor* window_mass = nullptr;      // "enc.bpe_window_mass" [1, nW]
  int32_t n_windows = 0;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* input_linear_out = nullptr;
  ggml_tensor* block0_post_ff1 = nullptr;
  ggml_tensor* block0_post_attn = nullptr;
  ggml_tensor* block0_post_conv = nullptr;
  ggml_tensor* block0_post_ff2 = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_before_mid_out = nullptr;  // layer n/2 - 1, before the feedback
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;  // layer n/2
  ggml_tensor* ctc_logits = nullptr;     // "enc.ctc_logits" [output_dim, T]
  ggml_tensor* blank_probs = nullptr;    // "enc.mid_blank_probs" [T]
  int32_t n_blocks = 0;
  int32_t last_block = 0;

  // The named taps, in dump order (present ones only).
  std::vector<ggml_tensor*> taps() const;
};

struct GraniteNarProjectorGraph {
  ggml_tensor* enc_in = nullptr;      // "proj.enc_in" [L*Ce, T]
  ggml_tensor* t_pad_zero = nullptr;  // "proj.t_pad_zero" [Pd, S*nB - T] when padded
  ggml_tensor* out = nullptr;         // "proj.out" [Lm, q*nB]
  ggml_tensor* audio_embd = nullptr;
  ggml_tensor* qformer_out = nullptr;  // "proj.qformer.out" [Pd, q, nB]
  ggml_cgraph* graph = nullptr;
  int32_t n_blocks = 0;
  int32_t n_audio = 0;
  int32_t pad = 0;
};

struct GraniteNarDecoderGraph {
  ggml_tensor* audio_in = nullptr;     // "dec.audio_in" [Dt, n_audio]
  ggml_tensor* text_ids = nullptr;     // "dec.text_ids" I32 [n_text]
  ggml_tensor* positions = nullptr;    // "dec.positions" I32 [N]
  ggml_tensor* text_logits = nullptr;  // "dec.text_logits" [V, n_text] (full logits only)
  std::vector<ggml_tensor*> argmax;    // I32, one per chunk of slots
  ggml_tensor* flat_embeds = nullptr;  // "dec.flat_embeds" [Dt, N]
  ggml_cgraph* graph = nullptr;
  int32_t n_audio = 0;
  int32_t n_text = 0;
  int32_t N = 0;
};

struct GraniteNarSession : transcribe_session {
  ~GraniteNarSession() override;

  std::vector<float> features;   // T rows of input_dim
  std::vector<float> enc_out;    // T columns of L*D
  std::vector<float> audio_embd; // n_audio columns of llm_dim
  int32_t T = 0;
  int32_t n_audio = 0;
  bool flash_first = false;  // read with the switch pair; unused here
  bool flash = true;         // the decoder's attention
};

// Loading.
// Reads and checks every key; the layer counts are bounded by the file's
// tensor count and by the graph ceiling before anything is sized.
transcribe_status load_hparams(const gguf_context* gguf, GraniteNarHparams& hp);
transcribe_status load_weights(ggml_context* ctx, const GraniteNarHparams& hp, GraniteNarWeights& w);
// Longest audio the decoder context admits (0 when none).
int64_t max_audio_ms(const GraniteNarHparams& hp);
transcribe_status fuse_batch_norm(GraniteNarModel& model);

// Graph sizes from the file's counts: each graph's node capacity and what
// a scheduler hashes of it (its nodes and the leaves they read, the weights
// among them). The encoder concatenates one capture per layer index, the
// projector normalises one slice per selected layer.
int64_t encoder_graph_nodes(int64_t layers, int64_t captures) noexcept;
int64_t projector_graph_nodes(int64_t layers, int64_t selected) noexcept;
int64_t decoder_graph_nodes(int64_t layers) noexcept;
// The session scheduler's graph size: room for its largest graph.
int64_t sched_graph_size(const GraniteNarHparams& hp) noexcept;
// The budget of each graph of the file and of a context holding it (at
// least `floor_bytes`).
GraphBudget encoder_budget(const GraniteNarHparams& hp, size_t floor_bytes = 0) noexcept;
GraphBudget projector_budget(const GraniteNarHparams& hp, size_t floor_bytes = 0) noexcept;
GraphBudget decoder_budget(const GraniteNarHparams& hp, size_t floor_bytes = 0) noexcept;

// Graphs.
// The convolution module with ggml's direct depth-wise kernel.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteConformerLayer& layer, ggml_tensor* bn_scale,
                         ggml_tensor* bn_shift, int32_t kernel, int32_t inner);
GraniteNarEncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarEncoderWeights& w,
                                           const GraniteNarHparams& hp, int32_t T);
GraniteNarProjectorGraph build_projector_graph(ggml_context* ctx, const NarProjectorWeights& w,
                                               const GraniteNarHparams& hp, int32_t T);
GraniteNarDecoderGraph build_decoder_graph(ggml_context* ctx, const NarDecoderWeights& w,
                                           const GraniteNarHparams& hp, int32_t n_audio, int32_t n_text, bool flash,
                                           bool full_logits);
// One bidirectional layer without cache or mask over x [Dt, N].
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_tensor* x, const NarDecoderLayer& layer,
                           const GraniteNarHparams& hp, int32_t N, ggml_tensor* positions, bool flash);

// Host logic.
bool collapse_windows(const std::vector<int32_t>& ids, const std::vector<float>& masses, int32_t blank_id,
                      std::vector<int32_t>& out);
void text_slots(const std::vector<int32_t>& tokens, int32_t eos_id, std::vector<int32_t>& out);
void collapse_ids(const std::vector<int32_t>& ids, int32_t drop, std::vector<int32_t>& out);
void collapse_logits(const float* logits, int64_t row_width, int64_t n_rows, int32_t drop, std::vector<int32_t>& out);

// Session and run.
transcribe_status stack_features(const MelFrontend& frontend, const float* pcm, int64_t n_samples, int n_threads,
                                 std::vector<float>& out, int32_t* T);

}  // namespace transcribe::granite_nar

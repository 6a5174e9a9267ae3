// The Granite speech family ("granite_speech"): log-mel frames stacked in
// pairs, a conformer encoder with block attention and a mid-layer CTC
// feedback, a windowed Q-former that turns encoder frames into audio
// embeddings, and a chat-model decoder. Model record, loading and the
// encoder and projector graphs.
#pragma once

#include "arch/granite/hooks.hpp"
#include "arch/granite/conformer.hpp"
#include "causal_lm/causal_lm.hpp"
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
#include <string_view>
#include <vector>

namespace transcribe::granite {

inline constexpr const char* kFamily = "granite";
inline constexpr const char* kDefaultVariant = "granite-speech";
inline constexpr int32_t kPromptReserve = 64;
inline constexpr int32_t kOutputReserve = 256;
// Graph sizes of ordinary files; deeper ones grow with their layer counts.
inline constexpr int32_t kEncoderGraphNodes = 16384;
inline constexpr int32_t kProjectorGraphNodes = 4096;
inline constexpr int32_t kPrefillGraphNodes = 16384;
inline constexpr int32_t kStepGraphNodes = 8192;
inline constexpr int32_t kSchedGraphSize = 32768;

struct GraniteHparams {
  std::string variant;
  // Encoder.
  int32_t enc_n_layers = 0;
  int32_t enc_hidden = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_input_dim = 0;
  int32_t enc_output_dim = 0;
  int32_t enc_feedforward_mult = 0;
  int32_t enc_conv_kernel_size = 0;
  int32_t enc_conv_expansion = 0;
  int32_t enc_max_pos_emb = 0;
  int32_t enc_context_size = 0;
  std::vector<int32_t> cat_hidden_layers;  // layer counts from 1
  // Projector.
  int32_t prj_n_layers = 0;
  int32_t prj_hidden = 0;
  int32_t prj_intermediate = 0;
  int32_t prj_n_heads = 0;
  int32_t prj_encoder_hidden_size = 0;
  int32_t prj_cross_attn_frequency = 0;
  std::string prj_hidden_act;
  float prj_layer_norm_eps = 1e-12f;
  int32_t prj_max_pos_emb = 0;
  std::string prj_position_embedding_type;
  // Decoder.
  int32_t dec_n_layers = 0;
  int32_t dec_hidden_size = 0;
  int32_t dec_intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 1e-5f;
  float dec_rope_theta = 10000.0f;
  int32_t dec_max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t vocab_size = 0;
  float embedding_multiplier = 1.0f;
  float logits_scaling = 1.0f;
  float attention_multiplier = 1.0f;
  float residual_multiplier = 1.0f;
  int32_t audio_token_id = 0;
  int32_t downsample_rate = 0;
  int32_t window_size = 0;
  // Front end.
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
  std::string pad_mode = "reflect";
  std::string mel_norm = "htk";
  bool center = true;
  // From the tokenizer.
  int32_t n_vocab = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t pad_id = -1;

  // Queries per window: window_size / downsample_rate.
  int32_t queries_per_window() const {
    return downsample_rate >= 1 && window_size >= 1 ? window_size / downsample_rate : 3;
  }
};

struct GraniteEncoderWeights {
  ggml_tensor* input_linear_w = nullptr;
  ggml_tensor* input_linear_b = nullptr;
  ggml_tensor* ctc_proj_w = nullptr;
  ggml_tensor* ctc_proj_b = nullptr;
  ggml_tensor* ctc_bypass_w = nullptr;
  ggml_tensor* ctc_bypass_b = nullptr;
  std::vector<GraniteConformerLayer> layers;
};

// The 26 tensors of one Q-former layer.
struct QFormerLayer {
  ggml_tensor* self_q_w = nullptr;
  ggml_tensor* self_q_b = nullptr;
  ggml_tensor* self_k_w = nullptr;
  ggml_tensor* self_k_b = nullptr;
  ggml_tensor* self_v_w = nullptr;
  ggml_tensor* self_v_b = nullptr;
  ggml_tensor* self_out_w = nullptr;
  ggml_tensor* self_out_b = nullptr;
  ggml_tensor* norm_self_w = nullptr;
  ggml_tensor* norm_self_b = nullptr;
  ggml_tensor* cross_q_w = nullptr;
  ggml_tensor* cross_q_b = nullptr;
  ggml_tensor* cross_k_w = nullptr;
  ggml_tensor* cross_k_b = nullptr;
  ggml_tensor* cross_v_w = nullptr;
  ggml_tensor* cross_v_b = nullptr;
  ggml_tensor* cross_out_w = nullptr;
  ggml_tensor* cross_out_b = nullptr;
  ggml_tensor* norm_cross_w = nullptr;
  ggml_tensor* norm_cross_b = nullptr;
  ggml_tensor* ffn_up_w = nullptr;
  ggml_tensor* ffn_up_b = nullptr;
  ggml_tensor* ffn_down_w = nullptr;
  ggml_tensor* ffn_down_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
};

struct GraniteProjectorWeights {
  ggml_tensor* query = nullptr;  // [P, 3, 1]
  ggml_tensor* linear_w = nullptr;
  ggml_tensor* linear_b = nullptr;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  std::vector<QFormerLayer> layers;
};

struct GraniteDecoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* o = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
  ggml_tensor* gate_up = nullptr;  // packed at load
};

struct GraniteDecoderWeights {
  ggml_tensor* token_embd = nullptr;
  std::vector<GraniteDecoderLayer> layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // null when tied to the token embedding
};

struct GraniteWeights {
  GraniteEncoderWeights enc;
  GraniteProjectorWeights proj;
  GraniteDecoderWeights dec;
};

struct GraniteChatTokens {
  int32_t audio_id = -1;
  int32_t end_of_text_id = -1;
  int32_t pad_id = -1;
  int32_t start_of_role_id = -1;
  int32_t end_of_role_id = -1;
};

struct GraniteModel : transcribe_model {
  GraniteModel() = default;
  ~GraniteModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  GraniteHparams hparams;
  GraniteWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  FoldedBatchNorm folded_bn;
  WeightsCtx gate_up;
  std::unique_ptr<MelFrontend> mel_frontend;
  bool mel_present = false;
  std::string chat_template;
  GraniteChatTokens chat;
};

struct GraniteEncoderGraph {
  ggml_tensor* mel_in = nullptr;           // "enc.mel_in" [input_dim, T]
  ggml_tensor* pos_rows = nullptr;         // "enc.pos_rows" I32 [2c - 1]
  ggml_tensor* last_block_mask = nullptr;  // "enc.last_block_mask" [c, c, nb]
  ggml_tensor* zero_pad = nullptr;         // "enc.zero_pad" [D, nb*c - T] when T % c != 0
  ggml_tensor* out = nullptr;              // "enc.out" [D * (1 + captures), T]
  ggml_cgraph* graph = nullptr;
  ggml_tensor* input_linear_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  int32_t n_blocks = 0;
  int32_t last_block = 0;
};

struct GraniteProjectorGraph {
  ggml_tensor* enc_in = nullptr;   // "proj.enc_in" [E, T_enc]
  ggml_tensor* enc_pad = nullptr;  // "proj.enc_pad" [E, pad] when pad > 0
  ggml_tensor* out = nullptr;      // "proj.out" [Dd, n_audio]
  ggml_tensor* audio_embd = nullptr;
  ggml_tensor* qformer_out = nullptr;  // "proj.qformer.out" [P, q, nw]
  ggml_cgraph* graph = nullptr;
  int32_t n_windows = 0;
  int32_t n_audio = 0;
  int32_t pad = 0;
};

struct GranitePrefillGraph {
  ggml_tensor* input_ids = nullptr;       // "dec.input_ids" I32 [T_prompt]
  ggml_tensor* audio_features = nullptr;  // "dec.audio_features" [hidden, n_audio]
  ggml_tensor* positions = nullptr;       // "dec.positions" I32 [T_prompt]
  ggml_tensor* attn_mask = nullptr;       // "dec.attn_mask" F16 [T_prompt, T_prompt]
  ggml_tensor* logits = nullptr;          // [vocab]
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_prompt = 0;
  int32_t n_audio = 0;
  int32_t n_prefix = 0;
  int32_t n_suffix = 0;
};

struct GraniteStepGraph {
  ggml_tensor* input_id = nullptr;  // "step.input_id" I32 [1]
  ggml_tensor* position = nullptr;  // "step.position" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
  ggml_tensor* logits = nullptr;    // "step.logits" [vocab]
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

struct GraniteBatchedPrefillGraph {
  ggml_tensor* ids = nullptr;        // I32 [T, B]
  ggml_tensor* audio = nullptr;      // [hidden, T * B]: audio rows in place, zero elsewhere
  ggml_tensor* keep = nullptr;       // [1, T * B]: 0 at audio rows, 1 elsewhere
  ggml_tensor* positions = nullptr;  // I32 [T * B]
  ggml_tensor* mask = nullptr;       // F16 [T, T, 1, B]
  ggml_tensor* rows = nullptr;       // I64 [T, B]
  ggml_tensor* last = nullptr;       // I32 [1, B]: each row's last prompt position
  ggml_tensor* logits = nullptr;     // [vocab, B]
  ggml_tensor* argmax = nullptr;     // I32 [B]
  ggml_cgraph* graph = nullptr;
  int32_t T = 0;
  int32_t n_audio_max = 0;
  int32_t B = 0;
};

struct GraniteBatchedStepGraph {
  ggml_tensor* ids = nullptr;        // I32 [B]
  ggml_tensor* positions = nullptr;  // I32 [B]
  ggml_tensor* rows = nullptr;       // I64 [1, B]
  ggml_tensor* mask = nullptr;       // F16 [max_n_kv, 1, 1, B]
  ggml_tensor* logits = nullptr;     // [vocab, B]
  ggml_tensor* argmax = nullptr;     // I32 [B]
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
  int32_t B = 0;
};

struct GraniteSession : transcribe_session {
  ~GraniteSession() override;

  std::vector<float> features;
  std::vector<float> audio_embd;
  int32_t n_audio = 0;
  bool decoder_flash = true;
  KvCache kv;
  KvCache kv_batched;
  int32_t kv_batched_n_seq = 0;
  int32_t kv_batched_n_ctx = 0;
};

// Loading.
// Reads and checks every key; the layer counts are bounded by the file's
// tensor count and by the graph ceiling before anything is sized.
transcribe_status load_hparams(const gguf_context* gguf, GraniteHparams& hp);
transcribe_status load_weights(ggml_context* ctx, const GraniteHparams& hp, GraniteWeights& w);
void set_capabilities(transcribe_model* model);
transcribe_status chat_tokens(const Tokenizer& tokenizer, GraniteChatTokens& out);
// Longest audio the decoder context admits (0 when none).
int64_t max_audio_ms(const GraniteHparams& hp);
transcribe_status fuse_batch_norm(GraniteModel& model);

// Graph sizes from the file's layer counts: each graph's node capacity and
// what a scheduler hashes of it (its nodes and the leaves they read, the
// weights among them). The loader refuses counts past the ceiling.
int64_t encoder_graph_nodes(int64_t layers) noexcept;
int64_t encoder_sched_size(int64_t layers) noexcept;
int64_t projector_graph_nodes(int64_t layers) noexcept;
int64_t projector_sched_size(int64_t layers) noexcept;
// Both prefills, and both steps.
int64_t prefill_graph_nodes(int64_t layers) noexcept;
int64_t prefill_sched_size(int64_t layers) noexcept;
int64_t step_graph_nodes(int64_t layers) noexcept;
// The session scheduler's graph size: room for its largest graph.
int64_t sched_graph_size(const GraniteHparams& hp) noexcept;
// The budget of each graph and of a context holding it (at least
// `floor_bytes`).
GraphBudget encoder_budget(int64_t layers, size_t floor_bytes = 0) noexcept;
GraphBudget projector_budget(int64_t layers, size_t floor_bytes = 0) noexcept;
GraphBudget prefill_budget(int64_t layers, size_t floor_bytes = 0) noexcept;
GraphBudget step_budget(int64_t layers, size_t floor_bytes = 0) noexcept;

// Encoder and projector graphs.
GraniteEncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteEncoderWeights& w, const GraniteHparams& hp,
                                        int32_t T);
GraniteProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteProjectorWeights& w,
                                            const GraniteHparams& hp, int32_t T_enc);
ggml_tensor* qformer_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* windows, const QFormerLayer& layer,
                           int32_t n_heads, int32_t head_dim, float eps);
// Multi-head attention without mask: queries [nh*hd, Lq, N], keys and
// values [nh*hd, Lk, N] -> [nh*hd, Lq, N]; batch entries independent.
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                               int32_t head_dim);

// Decoder graphs.
CausalLmHParams decoder_params(const GraniteHparams& hp);
CausalLayerWeights decoder_layer_weights(const GraniteDecoderLayer& layer);
GranitePrefillGraph build_decoder_graph(ggml_context* ctx, const GraniteDecoderWeights& w, const GraniteHparams& hp,
                                        const KvCache& kv, int32_t T_prompt, int32_t n_audio, int32_t n_prefix,
                                        int32_t n_suffix, bool flash);
GraniteStepGraph build_step_graph(ggml_context* ctx, const GraniteDecoderWeights& w, const GraniteHparams& hp,
                                  const KvCache& kv, int32_t max_n_kv, bool flash);
// Both need flash attention.
GraniteBatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const GraniteDecoderWeights& w,
                                                       const GraniteHparams& hp, const KvCache& kv, int32_t T,
                                                       int32_t n_audio_max, int32_t B, bool flash);
GraniteBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const GraniteDecoderWeights& w,
                                                 const GraniteHparams& hp, const KvCache& kv, int32_t max_n_kv,
                                                 int32_t B, bool flash);

// Prompt and budget.
const char* language_name(const char* code);
bool wants_speaker_attribution(const GraniteModel* model, const transcribe_run_params* params);
bool uses_chat_form(const GraniteModel& model);
transcribe_status build_prompt(const GraniteModel& model, const transcribe_run_params* params, int keyword_budget,
                               std::vector<int32_t>& prefix_ids, std::vector<int32_t>& suffix_ids,
                               int64_t* n_vocab_prompt_tokens = nullptr);
int32_t token_budget(const GraniteModel& model, const transcribe_run_params* params, int32_t n_audio);

// Transcript.
std::string parse_word_tags(std::string_view text, int64_t duration_ms, std::vector<ResultWord>& words,
                            std::vector<ResultSegment>& segments);
bool parse_speaker_tag(std::string_view text, size_t i, int32_t& speaker, size_t& end);
bool postprocess(std::string_view text, std::vector<ResultSegment>& segments,
                 std::vector<ResultSpeakerSegment>& speakers, std::string& out_text);
void finish_result(const GraniteModel& model, const transcribe_run_params* params, const std::string& text,
                   int64_t duration_ms, transcribe_session& session);
void finish_result_batch(const GraniteModel& model, const transcribe_run_params* params, const std::string& text,
                         int64_t duration_ms, UtteranceResult& result);

// Session and runs.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                   int32_t count, const transcribe_run_params* params);
// Makes the session's scheduler on first use.
transcribe_status ensure_sched(GraniteSession& session, const GraniteModel& model);
// Stacked features, encoder and projector of one utterance: the audio
// embeddings (n_audio rows of the decoder width) into `audio`.
// The encoder and projector of stacked features; messages open with `tag`.
transcribe_status encode_features(GraniteSession& session, const GraniteModel& model,
                                  const std::vector<float>& features, int32_t T, std::vector<float>& audio,
                                  int32_t& n_audio, const char* tag);
transcribe_status encode_audio(GraniteSession& session, const GraniteModel& model, const float* pcm,
                               int32_t n_samples, std::vector<float>& features, std::vector<float>& audio,
                               int32_t& n_audio);

}  // namespace transcribe::granite

// The Voxtral family: a Whisper-style encoder over fixed log-mel windows, a
// projector that stacks consecutive encoder frames into audio embeddings,
// and a causal chat-model decoder that reads an instruction prompt in which
// those embeddings replace placeholder tokens. It transcribes, translates
// and answers a caller's instruction about the audio. Model and session
// records, loading, the encoder and decoder graphs, the prompts, the run and
// the batch hook.
#pragma once

#include "arch/voxtral/hooks.hpp"
#include "arch/qwen3_asr/chat_decoder.hpp"
#include "batch.hpp"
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
#include <vector>

namespace transcribe::voxtral {

inline constexpr const char* kFamily = kDescriptor.name;
// Tokens kept free for the output, and prompt tokens besides the audio that
// the announced limits count on.
inline constexpr int kGenerationReserve = 448;
inline constexpr int kPromptOverhead = 16;
// Prompt ids before the audio span in every prompt form.
inline constexpr int kPromptPrefix = 3;
// Positions of a session's cache at creation.
inline constexpr int kInitialCache = 4096;

struct HParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  int32_t num_mel_bins = 0;
  int32_t max_source_positions = 0;
  std::string enc_activation;
  int32_t downsample_factor = 0;
  int32_t proj_input_dim = 0;
  std::string proj_hidden_act;
  int32_t dec_n_layers = 0;
  int32_t hidden_size = 0;
  int32_t intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float rms_norm_eps = 0.0f;
  float rope_theta = 0.0f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t vocab_size = 0;
  int32_t audio_token_id = 0;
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
  std::string mel_norm = "slaney";
  bool center = true;
  int32_t chunk_length = 0;
  int32_t n_samples = 0;
  int32_t nb_max_frames = 0;
  // Filled from the tokenizer by the load.
  int32_t n_vocab = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
};

// Derived counts of a window.
int64_t window_samples(const HParams& hp);
int64_t frames_per_window(const HParams& hp);
int32_t tokens_per_window(const HParams& hp);

struct EncoderLayer {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

// The decoder layer of the shared chat decoder (its q and k norms stay
// empty here).
using DecoderLayer = DecoderLayerWeights;

struct Weights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor* proj1_w = nullptr;
  ggml_tensor* proj2_w = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output = nullptr;
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

struct ControlTokens {
  int32_t bos_id = -1;
  int32_t inst_id = -1;
  int32_t begin_audio_id = -1;
  int32_t inst_end_id = -1;
  int32_t transcribe_id = -1;
  int32_t eos_id = -1;
};

struct VoxtralModel : transcribe_model {
  ~VoxtralModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  HParams hparams;
  Weights weights;
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  WeightsCtx gate_up;
  std::unique_ptr<MelFrontend> mel_frontend;
  ControlTokens control;
};

struct VoxtralSession : transcribe_session {
  ~VoxtralSession() override;

  KvCache kv;
  KvCache kv_batched;
  int32_t kv_batched_n = 0;
  int32_t kv_batched_positions = 0;
  std::vector<float> mel;           // [num_mel_bins][frames]
  std::vector<float> audio_embeds;  // hidden_size values per audio token
  bool flash_encoder = true;
  bool flash_decoder = true;
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* proj_out = nullptr;
  ggml_tensor* enc_out = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_cgraph* graph = nullptr;
};

struct EncoderBatchedGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* proj_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

using PrefillGraph = ChatPrefillGraph;
using PrefillBatchedGraph = ChatPrefillBatchGraph;
using StepGraph = ChatStepGraph;
using StepBatchedGraph = ChatStepBatchGraph;

struct PrefillChunkGraph {
  ggml_tensor* input_ids = nullptr;  // only when the chunk holds text tokens
  ggml_tensor* enc_out = nullptr;    // only when the chunk holds audio rows
  ggml_tensor* positions = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* logits = nullptr;  // last chunk only
  ggml_cgraph* graph = nullptr;
  int32_t T_chunk = 0;
  int32_t max_n_kv = 0;
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, HParams& hp);
transcribe_status load_weights(ggml_context* ctx, const HParams& hp, Weights& w);
void set_capabilities(transcribe_model* model);
transcribe_status prompt_tokens(const Tokenizer& tokenizer, ControlTokens& out);

// Encoder and projector.
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, int n_heads, int d_model,
                               bool use_flash);
ggml_tensor* encoder_attention_batched(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, int n_heads,
                                       int d_model);
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_mel_frames,
                                 bool use_flash);
EncoderBatchedGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int n_mel_frames, int n_chunks, bool use_flash);

// Decoder.
ChatDecoderSpec decoder_spec(const Weights& w, const HParams& hp);
PrefillGraph build_decoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                 int T_prompt, int T_enc, int prefix, int suffix, bool use_flash, bool last_row_only);
PrefillChunkGraph build_decoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const KvCache& kv, int T_chunk, int max_n_kv, int n_prefix, int n_audio,
                                            int n_suffix, bool use_flash, bool is_last);
PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const KvCache& kv, int T, int longest_audio, int n, bool use_flash);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv, int max_n_kv,
                           bool use_flash);
StepBatchedGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                          int max_n_kv, int n, bool use_flash);

// Prompts.
bool translate_instruction(const transcribe_run_params* params, std::string& out);
transcribe_status transcription_prompt(const VoxtralModel& model, const char* language, int n_audio,
                                       std::vector<int32_t>& ids, int& prefix, int& suffix);
transcribe_status encode_instruction(const VoxtralModel& model, const std::string& instruction, int n_audio,
                                     std::vector<int32_t>& ids, int& prefix, int& suffix);
// The prompt the run parameters ask for.
transcribe_status build_prompt(const VoxtralModel& model, const transcribe_run_params* params, int n_audio,
                               std::vector<int32_t>& ids, int& prefix, int& suffix);

// Sessions and runs.
transcribe_status prefill_chunked(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& ids,
                                  int prefix, int n_audio, int chunk, std::vector<float>& logits);
transcribe_status make_step_graph(VoxtralSession& s, StepGraph& g, const VoxtralModel& m, int max_n_kv);
transcribe_status run_batch_serial(VoxtralSession& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                   const transcribe_run_params* params);

// Graph sizes from the model's depth, the sizes of ordinary files as their
// floors: nodes per layer beyond a fixed part, and the metadata context
// that holds one such graph. The prefill budget covers the whole, chunked
// and batched prefills, the step budgets the greedy steps; the load checks
// the encoder's and the prefill's against the ceiling.
inline constexpr int64_t kNodesPerLayer = 64;
inline constexpr int64_t kFixedNodes = 256;
GraphBudget encoder_budget(int64_t enc_layers) noexcept;
GraphBudget encoder_batched_budget(int64_t enc_layers) noexcept;
GraphBudget prefill_budget(int64_t dec_layers) noexcept;
GraphBudget step_budget(int64_t dec_layers) noexcept;
GraphBudget step_batched_budget(int64_t dec_layers) noexcept;
// The scheduler's size: room for any graph of either depth.
int64_t sched_nodes(int64_t enc_layers, int64_t dec_layers) noexcept;

// Shared by the runs.
int context_limit(const VoxtralSession& s, const VoxtralModel& m);
ggml_type kv_element_type(const VoxtralSession& s);
transcribe_status ensure_sched(VoxtralSession& s, const VoxtralModel& m);
// The smallest power of two from 1024 up that holds n.
int64_t step_span(int64_t n);
// The generation budget: the instruct task may write the whole rest.
int generation_budget(int n_audio, int T_prompt, int C, bool instruct);
// Joins decoded ids into a result: one trailing end id dropped, the text
// trimmed, one segment over the unpadded audio.
UtteranceResult make_result(const VoxtralModel& m, std::vector<int32_t> tokens, int n_samples);

}  // namespace transcribe::voxtral

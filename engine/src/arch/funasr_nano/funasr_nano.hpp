// The FunASR-Nano family: a SAN-M encoder over low-frame-rate filter banks,
// a small transformer adaptor that maps encoder frames into the embedding
// space of a chat model, and that chat model's decoder, which reads a chat
// prompt whose user turn carries a Chinese transcription instruction (with
// an optional hotword list) and writes the transcript greedily. Model and
// session records, loading, the encoder and adaptor graphs, the decoder
// wrappers, the prompt, the run and the batch hook.
#pragma once

#include "arch/funasr_nano/hooks.hpp"
#include "arch/qwen3_asr/chat_decoder.hpp"
#include "arch/qwen3_asr/chat_pieces.hpp"
#include "arch/sensevoice/kaldi_fbank.hpp"
#include "arch/sensevoice/sanm.hpp"
#include "batch.hpp"
#include "causal_lm/causal_lm.hpp"
#include "devices.hpp"
#include "model.hpp"
#include "model_loading.hpp"
#include "prompt_budget.hpp"
#include "session.hpp"
#include "tokenizer.hpp"
#include "transcribe.h"
#include "weight_storage.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace transcribe::funasr_nano {

inline constexpr const char* kFamily = kDescriptor.name;
inline constexpr const char* kDefaultVariant = "fun-asr-nano-2512";
inline constexpr const char* kMultilingualVariant = "fun-asr-mlt-nano-2512";

// Prompt tokens besides the audio kept free (48) plus the output tokens
// (256): what a run needs around its audio.
inline constexpr int kPromptReserve = 48;
inline constexpr int kOutputReserve = 256;
inline constexpr int kContextReserve = kPromptReserve + kOutputReserve;
// LFR rows one audio token stands for with the low frame rate.
inline constexpr int kLfrPerToken = 8;
// Longest analysis frame the front end is asked to plan.
inline constexpr int32_t kMaxFrameLength = 65536;

struct FunAsrNanoHParams {
  // Encoder.
  int32_t n_blocks = 0;
  int32_t tp_blocks = 0;
  int32_t d_model = 0;
  int32_t d_input = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t kernel_size = 0;
  int32_t sanm_shift = 0;
  std::string attention_type;
  bool normalize_before = true;
  // Adaptor.
  int32_t adaptor_n_blocks = 0;
  int32_t adaptor_encoder_dim = 0;
  int32_t adaptor_llm_dim = 0;
  int32_t adaptor_pre_ffn_dim = 0;
  int32_t adaptor_block_ffn_dim = 0;
  int32_t adaptor_n_heads = 0;
  int32_t adaptor_d_head = 0;
  float adaptor_layer_norm_eps = 1e-12f;
  std::string adaptor_activation;
  int32_t adaptor_downsample_rate = 0;
  bool use_low_frame_rate = true;
  // Decoder.
  int32_t dec_n_layers = 0;
  int32_t dec_hidden = 0;
  int32_t dec_intermediate = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  int32_t dec_vocab_size = 0;
  int32_t dec_max_position_embeddings = 0;
  float dec_rms_norm_eps = 0.0f;
  float dec_rope_theta = 0.0f;
  bool dec_tie_word_embeddings = true;
  std::string dec_activation;
  // From the tokenizer.
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t n_vocab = 0;
  // Front end.
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  std::string fbank_style;
  float dither = 0.0f;
  bool upscale_samples = true;
  bool snip_edges = true;
  int32_t lfr_m = 0;
  int32_t lfr_n = 0;
  bool apply_cmvn = false;
};

struct AdaptorBlockWeights {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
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

struct FunAsrNanoWeights {
  SanmBlockWeights encoders0;
  std::vector<SanmBlockWeights> encoders;
  ggml_tensor* after_norm_w = nullptr;
  ggml_tensor* after_norm_b = nullptr;
  std::vector<SanmBlockWeights> tp_encoders;
  ggml_tensor* tp_norm_w = nullptr;
  ggml_tensor* tp_norm_b = nullptr;
  ggml_tensor* linear1_w = nullptr;
  ggml_tensor* linear1_b = nullptr;
  ggml_tensor* linear2_w = nullptr;
  ggml_tensor* linear2_b = nullptr;
  std::vector<AdaptorBlockWeights> adaptor_blocks;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayerWeights> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

using transcribe::ChatIds;

struct FunAsrNanoModel : transcribe_model {
  ~FunAsrNanoModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  FunAsrNanoHParams hparams;
  FunAsrNanoWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  WeightsCtx gate_up;
  std::unique_ptr<KaldiFbankFrontend> frontend;
  std::string chat_template;
  ChatIds chat_ids{-1, -1, -1, -1, -1, -1};
};

// A fault to provoke inside the batch's encode of one utterance, for tests
// (null by default, not reachable from the C interface).
struct FunAsrNanoFaults {
  int32_t fail_encode_item = -1;  // index among encode_item calls of one batch
  transcribe_status status = TRANSCRIBE_ERR_BACKEND;
  int32_t encode_calls = 0;  // counted by the batch
};

struct FunAsrNanoSession : transcribe_session {
  ~FunAsrNanoSession() override;

  KvCache kv;
  KvCache kv_batched;
  int32_t kv_batched_n_seq = 0;
  int32_t kv_batched_n_ctx = 0;
  std::vector<float> features;
  std::vector<float> position_table;
  std::vector<float> encoder_out;
  std::vector<float> audio_embd;
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
  FunAsrNanoFaults* faults = nullptr;  // borrowed
};

struct FunAsrNanoEncoderGraph {
  ggml_tensor* features_in = nullptr;
  ggml_tensor* pos_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* embed_out = nullptr;
  ggml_tensor* encoders0_out = nullptr;
  ggml_tensor* main_first = nullptr;
  ggml_tensor* main_mid = nullptr;
  ggml_tensor* main_last = nullptr;
  ggml_tensor* after_norm_out = nullptr;
  ggml_tensor* tp_first = nullptr;
  ggml_tensor* tp_mid = nullptr;
  ggml_tensor* tp_last = nullptr;
  ggml_tensor* tp_norm_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct FunAsrNanoAdaptorGraph {
  ggml_tensor* in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* linear1_out = nullptr;
  ggml_tensor* linear2_out = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, FunAsrNanoHParams& hp);
void set_capabilities(transcribe_model* model);
transcribe_status load_weights(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w);
transcribe_status load_sanm_block_weights(ggml_context* ctx, const std::string& prefix, int64_t input_width,
                                          int64_t d_model, int64_t d_ff, int64_t kernel_size, SanmBlockWeights& out);
transcribe_status load_adaptor_block_weights(ggml_context* ctx, const std::string& prefix, int64_t llm_dim,
                                             int64_t block_ffn_dim, AdaptorBlockWeights& out);
// The longest audio the context holds, and the audio time of one token.
int64_t max_audio_ms(const FunAsrNanoHParams& hp);
double ms_per_audio_token(const FunAsrNanoHParams& hp);

// Sizes for the file's depth: the node capacity of the largest graph over
// its encoder, adaptor and decoder (the load-time ceiling compares it), and
// the budgets of the encoder's and the adaptor's graphs and contexts (the
// decoder's are chat_prefill_budget and chat_step_budget).
int64_t largest_graph_nodes(const FunAsrNanoHParams& hp, int64_t* layers) noexcept;
GraphBudget encoder_budget(const FunAsrNanoWeights& w) noexcept;
GraphBudget adaptor_budget(const FunAsrNanoWeights& w) noexcept;

// Encoder and adaptor.
int32_t audio_token_count(int32_t T, bool use_low_frame_rate);
FunAsrNanoEncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           int T);
FunAsrNanoAdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           int T);
ggml_tensor* adaptor_attention(ggml_context* ctx, ggml_tensor* x, const AdaptorBlockWeights& b, int n_heads,
                               int d_head, int llm_dim);
// The single run's encode phase: the session's features (T rows) into the
// session's audio embeddings; A receives the audio token count.
transcribe_status encode_single(FunAsrNanoSession& s, const FunAsrNanoModel& m, int T, int& A);
// The batch's: the item's features into its first A rows of embeddings;
// both compute times are added to encode_us.
transcribe_status encode_item(FunAsrNanoSession& s, const FunAsrNanoModel& m, const std::vector<float>& features,
                              int T, std::vector<float>& audio, int& A, int64_t& encode_us);

// Decoder graphs: the shared chat decoder with this family's record.
ChatDecoderSpec decoder_spec(const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp);
ChatPrefillGraph build_decoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                     const KvCache& kv, int T_prompt, int T_audio, int prefix_len, int suffix_len,
                                     bool use_flash, bool last_row_only);
ChatPrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                  const FunAsrNanoHParams& hp, const KvCache& kv, int T_prompt_max,
                                                  int T_audio_max, int n_batch, bool use_flash);
ChatStepGraph build_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                               const KvCache& kv, int max_n_kv, bool use_flash);
ChatStepBatchGraph build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                            const FunAsrNanoHParams& hp, const KvCache& kv, int max_n_kv, int n_batch,
                                            bool use_flash);

// Prompt.
inline constexpr const char* kPromptHead =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
inline constexpr const char* kPromptTail = "<|im_end|>\n<|im_start|>assistant\n";
inline constexpr const char* kHotwordHeader =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n热词列表：[";
inline constexpr const char* kHotwordSeparator = ", ";
inline constexpr const char* kHotwordCloser = "]\n";

bool itn_enabled(const FunAsrNanoModel& model, const transcribe_run_params* params);
transcribe_status context_prompt(const Tokenizer& tokenizer, const transcribe_run_params* params, int32_t budget,
                                 const char* log_name, PromptBudget& out);
std::string instruction_text(const std::string& block, const char* language, bool itn);
transcribe_status tokenize_chat(const Tokenizer& tokenizer, const ChatIds& ids, std::string_view text,
                                std::vector<int32_t>& out);
transcribe_status build_prompt(const Tokenizer& tokenizer, const ChatIds& ids, const std::string& block,
                               const char* language, bool itn, int n_audio, std::vector<int32_t>& out,
                               int& prefix_len);

// Runs.
transcribe_status run_serial(FunAsrNanoSession& session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                             const transcribe_run_params* params);

// Shared by the runs.
int context_limit(const FunAsrNanoSession& s, const FunAsrNanoModel& m);
// The scheduler's graph size (nodes and leaves) for the model's depths.
int64_t sched_size(const FunAsrNanoWeights& w) noexcept;
transcribe_status ensure_sched(FunAsrNanoSession& s, const FunAsrNanoModel& m, bool log);
ggml_type kv_element_type(const FunAsrNanoSession& s);
// G and K of a run: the generation budget for A audio tokens beside a
// prompt of T_prompt ids within L positions, and the cache length.
struct DecodeBudget {
  int G = 0;
  int K = 0;
};
DecodeBudget decode_budget(int L, int T_prompt, int A, double ms_per_token);
// The smallest power of two from 1024 up that holds n, capped at cap.
int kv_capacity(int n, int cap);
// The language text refused when it holds a control token.
transcribe_status check_language(const Tokenizer& tokenizer, const char* language);

}  // namespace transcribe::funasr_nano

// The Canary-Qwen family: the FastConformer encoder of the Canary models,
// a linear "perception" projection of its frames into the embedding space
// of a chat model, and that chat model's causal decoder. The decoder reads
// a fixed transcription prompt in which one placeholder per audio frame is
// replaced by the projected frame, then writes the transcript greedily.
// Model and session records, loading with its weight rewrites, the four
// decoder graphs, the run and the batch hook.
#pragma once

#include "arch/canary_qwen/hooks.hpp"
#include "arch/canary_qwen/capabilities.hpp"
#include "arch/cohere/encoder.hpp"
#include "arch/qwen3_asr/chat_decoder.hpp"
#include "batch.hpp"
#include "causal_lm/causal_lm.hpp"
#include "conformer/fastconformer.hpp"
#include "devices.hpp"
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

namespace transcribe::canary_qwen {

inline constexpr const char* kFamily = kDescriptor.name;

struct CanaryQwenHParams;
// Sizes for the file's encoder blocks and decoder layers, the ordinary ones
// for ordinary files: the scheduler's graph size over the encoder and the
// decoder graphs, a compute context's MiB (at least `floor_mib`) for any of
// them, and the budget of such a context (the largest capacity, those MiB).
int64_t sched_size(const CanaryQwenHParams& hp) noexcept;
int compute_ctx_mib(const CanaryQwenHParams& hp, int floor_mib) noexcept;
GraphBudget compute_budget(const CanaryQwenHParams& hp, int floor_mib) noexcept;
inline constexpr const char* kDefaultVariant = "canary-qwen-2.5b";

// Positions a run keeps around its audio: 32 for the prompt, 256 for the
// shortest output the run accepts.
inline constexpr int kPromptReserve = 32;
inline constexpr int kOutputReserve = 256;
inline constexpr int kContextReserve = kPromptReserve + kOutputReserve;
// The cache the session starts with.
inline constexpr int kInitialCache = 2048;

// The chat pieces looked up as whole tokens, in this order.
inline constexpr const char* kImStartPiece = "<|im_start|>";
inline constexpr const char* kImEndPiece = "<|im_end|>";
inline constexpr const char* kUserPiece = "user";
inline constexpr const char* kAssistantPiece = "assistant";
// The text around the audio, each piece encoded by itself.
inline constexpr const char* kPrefixText = "user\nTranscribe the following: ";
inline constexpr const char* kNewlineText = "\n";
inline constexpr const char* kAssistantText = "assistant\n";

struct CanaryQwenHParams {
  FastConformerHParams encoder;  // use_bias unused: every encoder bias is required
  int32_t output_dim = 0;
  int32_t audio_locator_id = -1;
  int32_t dec_n_layers = 0;
  int32_t hidden_size = 0;
  int32_t intermediate_size = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t max_position_embeddings = 0;
  int32_t vocab_size = 0;
  float rms_norm_eps = 0.0f;
  float rope_theta = 0.0f;
  bool tie_word_embeddings = true;  // read and checked; the head is always the token table
  int32_t n_vocab = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t sample_rate = 0;
  int32_t num_mels = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode;
  std::string normalize;
};

// One decoder layer; `gate_up` is the packed projection the graphs use.
using CanaryQwenLayerWeights = DecoderLayerWeights;

struct CanaryQwenWeights {
  FastConformerWeights encoder;
  ggml_tensor* proj_w = nullptr;  // "enc.proj.weight" [d_model, output_dim]
  ggml_tensor* proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // [hidden, vocab]; also the head
  std::vector<CanaryQwenLayerWeights> layers;
  ggml_tensor* output_norm = nullptr;
};

struct CanaryQwenModel : transcribe_model {
  ~CanaryQwenModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  CanaryQwenHParams hparams;
  CanaryQwenWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* conv_ctx = nullptr;  // F16 convolution weights widened to F32
  ggml_backend_buffer_t conv_buffer = nullptr;
  ggml_context* linear_ctx = nullptr;  // BF16 linear weights widened to F32
  ggml_backend_buffer_t linear_buffer = nullptr;
  WeightsCtx gate_up;
  std::optional<MelFrontend> frontend;
  std::vector<int32_t> prefix_ids;
  std::vector<int32_t> suffix_ids;
  int32_t im_start_id = -1;
  int32_t im_end_id = -1;
  int32_t user_id = -1;
  int32_t assistant_id = -1;
};

// What a run records for tests (borrowed by the session, null by default).
struct CanaryQwenTrace {
  int32_t prompt_len = 0;
  int32_t budget = 0;
  int32_t window = 0;
  bool batched = false;
};

struct CanaryQwenSession : transcribe_session {
  ~CanaryQwenSession() override;

  KvCache kv;
  KvCache kv_batched;
  int32_t kv_batched_n_seq = 0;
  int32_t kv_batched_n_ctx = 0;
  std::vector<float> features;
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  std::vector<float> audio_embd;  // T_audio columns of hidden_size values
  bool enc_flash = false;
  bool dec_flash = true;
  CanaryQwenTrace* trace = nullptr;  // borrowed
};

// The decoder graph records: the shared chat decoder's.
using CanaryQwenPrefillGraph = ChatPrefillGraph;
using CanaryQwenStepGraph = ChatStepGraph;
using CanaryQwenBatchedPrefillGraph = ChatPrefillBatchGraph;
using CanaryQwenBatchedStepGraph = ChatStepBatchGraph;

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, CanaryQwenHParams& hp);
transcribe_status build_chat_template(CanaryQwenModel& model);
transcribe_status load_weights(ggml_context* ctx, const CanaryQwenHParams& hp, CanaryQwenWeights& w);
transcribe_status fuse_batch_norm(CanaryQwenModel& model);
transcribe_status promote_conv_f16(CanaryQwenModel& model);
transcribe_status promote_linear_bf16(CanaryQwenModel& model);
// The longest audio the context leaves room for (0 when none).
int64_t max_audio_ms(const CanaryQwenHParams& hp);

// Decoder graphs.
ChatDecoderSpec decoder_spec(const CanaryQwenWeights& w, const CanaryQwenHParams& hp);
CanaryQwenPrefillGraph build_decoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                           const KvCache& kv, int T_prompt, int T_audio, int prefix_len,
                                           int suffix_len, bool flash, bool last_only);
CanaryQwenStepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                     const KvCache& kv, int n_kv, bool flash);
CanaryQwenBatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                          const CanaryQwenHParams& hp, const KvCache& kv, int T,
                                                          int T_audio_max, int n, bool flash);
CanaryQwenBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                    const CanaryQwenHParams& hp, const KvCache& kv, int n_kv, int n,
                                                    bool flash);

// Encoder plus projection.
cohere::EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenModel& m, int32_t n_frames, bool flash);

// Sessions and runs.
// One utterance of a batch through the encoder and the projection: its
// frames into `out` (T_audio columns of hidden_size values).
transcribe_status encode_one(CanaryQwenSession& s, const CanaryQwenModel& m, const float* features, int32_t n_frames,
                             std::vector<float>& out, int32_t& T_audio, int64_t& encode_us);

// Shared by the runs.
int context_limit(const CanaryQwenSession& s, const CanaryQwenModel& m);
transcribe_status ensure_sched(CanaryQwenSession& s, const CanaryQwenModel& m);
ggml_type kv_element_type(const CanaryQwenSession& s);
// The prompt ids for T_audio frames: prefix, placeholders, suffix.
std::vector<int32_t> build_prompt(const CanaryQwenModel& m, int T_audio);
// The output budget for T_audio frames beside a prompt of T_prompt ids
// within L positions, and the smallest power of two from 1024 up that
// holds n, capped at cap.
int output_budget(int L, int T_prompt, int T_audio, double ms_per_frame);
int pow2_window(int64_t n, int cap);

}  // namespace transcribe::canary_qwen

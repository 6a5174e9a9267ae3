// The Cohere recognizer ("cohere_asr"): a FastConformer encoder projected
// into a transformer decoder with cross-attention, prompted with ten fixed
// tokens and decoded greedily. Model and session records, loading, the run
// and the batch hook.
#pragma once

#include "arch/cohere/hooks.hpp"
#include "arch/cohere/aed_decoder.hpp"
#include "arch/cohere/encoder.hpp"
#include "arch/cohere/set_capabilities.hpp"
#include "batch.hpp"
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

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::cohere {

inline constexpr const char* kFamily = "cohere";

struct CohereHParams {
  FastConformerHParams encoder;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_inner = 0;
  int32_t dec_max_seq_len = 0;
  std::string dec_activation;
  int32_t vocab_size = 0;
  int32_t decoder_start_token_id = -1;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  bool head_log_softmax = true;
  bool head_tied_weights = true;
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
};

struct CohereWeights {
  FastConformerWeights encoder;
  ggml_tensor* enc_dec_proj_w = nullptr;
  ggml_tensor* enc_dec_proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* pos_enc = nullptr;
  ggml_tensor* embed_norm_w = nullptr;
  ggml_tensor* embed_norm_b = nullptr;
  std::vector<AedBlockWeights> layers;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  ggml_tensor* head_b = nullptr;
};

struct CohereModel : transcribe_model {
  ~CohereModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  CohereHParams hparams;
  CohereWeights weights;
  ggml_context* weight_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* qbias_ctx = nullptr;
  ggml_backend_buffer_t qbias_buffer = nullptr;
  ggml_context* promote_ctx = nullptr;
  ggml_backend_buffer_t promote_buffer = nullptr;
  std::optional<MelFrontend> frontend;
};

// The decoder as the shared builders read it.
AedDecoder decoder_view(const CohereModel& model);

enum class DecodeStrategy { kNone, kPerToken, kStaticStep };

// A test seam (null by default): what the last run and batch chose.
struct CohereTrace {
  std::vector<int32_t> prompt_ids;
  int32_t budget = -1;
  DecodeStrategy strategy = DecodeStrategy::kNone;
  bool batched = false;
  int32_t cache_builds = 0;
};

class CohereSession : public transcribe_session {
 public:
  ~CohereSession() override;
  void on_release() override { encoder_out = nullptr; }

  ggml_tensor* encoder_out = nullptr;
  EncDecKvCache cache;
  std::vector<float> features;
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  std::vector<float> enc_host;
  bool enc_flash = true;
  bool dec_flash = true;
  CohereTrace* trace = nullptr;  // borrowed
};

// The prompt's ten token texts (the language token twice in the middle).
inline constexpr int kPromptLength = 10;
std::array<std::string, kPromptLength> cohere_prompt(const std::string& language);

transcribe_status load_hparams(const gguf_context* gguf, CohereHParams& hp);
transcribe_status load_weights(ggml_context* ctx, const CohereHParams& hp, CohereWeights& w);
transcribe_status fuse_q_bias(CohereModel& model);

// The prompt ids for a language, or 1 (with the message when `log`).
transcribe_status prompt_ids(const CohereModel& model, const char* language, std::vector<int32_t>& out, bool log);
// The KV limit: the session n_ctx when 0 < n_ctx < P, else P.
int32_t kv_limit(const CohereSession& session, const CohereModel& model);
// Stores the tokens as the session's current result.
void finish_transcript(CohereSession& session, const CohereModel& model, const std::vector<int32_t>& tokens,
                       int64_t decode_start_us);
// A cache type code (0 F32, 1 F16) of the session's kv_type.
int cache_kv_type(const CohereSession& session) noexcept;
// The scheduler, created on first use.
transcribe_status ensure_sched(CohereSession& session, const CohereModel& model, const char* message);

}  // namespace transcribe::cohere

// The Canary recognizer and translator ("canary"): a FastConformer encoder
// and an encoder-decoder transformer decoder, steered by a prompt of
// special tokens (languages, task, punctuation and, in the "canary2"
// format, an optional transcript prefix) and decoded greedily. The encoder
// and decoder graphs are the shared ones of the Cohere family with the
// Canary rows.
#pragma once

#include "arch/canary/hooks.hpp"
#include "arch/cohere/aed_decoder.hpp"
#include "arch/cohere/cohere.hpp"
#include "arch/cohere/encoder.hpp"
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

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::canary {

inline constexpr const char* kFamily = kDescriptor.name;

using cohere::AedBlockWeights;
using cohere::AedDecoder;
using cohere::EncDecKvCache;

struct CanaryHParams {
  FastConformerHParams encoder;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_d_ff = 0;
  int32_t max_position = 0;
  int32_t vocab_size = 0;
  std::string activation;
  bool pre_ln = true;
  bool learn_positional_encodings = false;
  bool encoder_decoder_proj = false;
  bool single_sp = false;
  // The prefix tokenizer table: the pieces of lang_codes[i] are the ids
  // lang_offsets[i] .. lang_offsets[i] + lang_sizes[i] - 1.
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_offsets;
  std::vector<int32_t> lang_sizes;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  std::string prompt_format;
  int32_t startoftranscript_id = -1;
  int32_t startofcontext_id = -1;
  int32_t endoftext_id = -1;
  int32_t pad_id = -1;
  int32_t nospeech_id = -1;
  int32_t pnc_id = -1;
  int32_t nopnc_id = -1;
  int32_t itn_id = -1;
  int32_t noitn_id = -1;
  int32_t timestamp_id = -1;
  int32_t notimestamp_id = -1;
  int32_t diarize_id = -1;
  int32_t nodiarize_id = -1;
  int32_t spkchange_id = -1;
  int32_t audioseparator_id = -1;
  int32_t transcribe_id = -1;
  int32_t translate_id = -1;
  std::vector<std::string> languages;
  std::vector<int32_t> language_ids;
  std::vector<std::string> translation_pairs;  // "src>dst"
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
  std::string pad_mode;
};

struct CanaryWeights {
  FastConformerWeights encoder;
  ggml_tensor* enc_proj_w = nullptr;
  ggml_tensor* enc_proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* pos_enc = nullptr;
  ggml_tensor* embed_norm_w = nullptr;
  ggml_tensor* embed_norm_b = nullptr;
  std::vector<AedBlockWeights> layers;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  ggml_tensor* head_w = nullptr;
  ggml_tensor* head_b = nullptr;
};

struct CanaryModel : transcribe_model {
  ~CanaryModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  CanaryHParams hparams;
  CanaryWeights weights;
  ggml_context* weight_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* promote_ctx = nullptr;
  ggml_backend_buffer_t promote_buffer = nullptr;
  std::optional<MelFrontend> frontend;
};

// The decoder as the shared builders read it (Canary rows, own head).
AedDecoder decoder_view(const CanaryModel& model);

// A test seam (null by default): the prompt, the budget, the decode
// strategy and the batch path of the last run.
using cohere::DecodeStrategy;
using CanaryTrace = cohere::CohereTrace;

class CanarySession : public transcribe_session {
 public:
  ~CanarySession() override;
  void on_release() override { enc_out = nullptr; }

  ggml_tensor* enc_out = nullptr;
  EncDecKvCache kv;
  std::vector<float> features;
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  std::vector<float> enc_host;
  bool enc_flash = true;
  bool dec_flash = true;
  CanaryTrace* trace = nullptr;  // borrowed
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, CanaryHParams& hp);
void set_capabilities(transcribe_model* model);
transcribe_status load_weights(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w);
transcribe_status fuse_batch_norm(CanaryModel& model);
transcribe_status promote_pointwise_f16(CanaryModel& model);

// Prompts.
struct LanguageChoice {
  const char* source = "en";
  const char* target = "en";
  bool translating = false;
  bool pnc = true;
};
LanguageChoice choose_languages(const transcribe_run_params* params);
int32_t lang_token_id(const CanaryHParams& hp, const char* code);
bool pair_advertised(const CanaryHParams& hp, const char* source, const char* target);
transcribe_status encode_prefix(const CanaryModel& model, const char* prefix, const char* language,
                                std::vector<int32_t>& out);
std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t source_id, int32_t target_id,
                                         const char* task, bool pnc);
std::vector<int32_t> build_prompt_canary2(const CanaryModel& model, const CanaryHParams& hp, int32_t source_id,
                                          int32_t target_id, const char* task, bool pnc,
                                          const std::vector<int32_t>& prefix_ids);
// The decoder context of a session: max_position, lowered to n_ctx when
// 0 < n_ctx < max_position.
int32_t context_limit(const CanarySession& session, const CanaryModel& model);

// Recognition.
transcribe_status run_batch_serial(CanarySession& session, const float* const* pcm, const int32_t* n_samples,
                                   int32_t count, const transcribe_run_params* params);
transcribe_status encode_one_to_host(CanarySession& session, const CanaryModel& model, const float* features,
                                     int32_t n_mel_frames, std::vector<float>& out_host, int32_t& out_t_enc,
                                     int64_t& encode_us);
void finish_transcript(CanarySession& session, const CanaryModel& model, const std::vector<int32_t>& prefix_ids,
                       const std::vector<int32_t>& tokens, bool keep_special, int64_t decode_start_us);
// The result text of output tokens: specials dropped unless kept, one
// leading space removed.
std::string transcript_text(const CanaryModel& model, const std::vector<int32_t>& tokens, bool keep_special);
// The scheduler, created on first use.
transcribe_status ensure_sched(CanarySession& session, const CanaryModel& model, const char* message);
// Cache element code of the shared allocator (0 F32, 1 F16) for kv_type.
int cache_kv_type(const CanarySession& session) noexcept;
// The output budget for T_enc frames: 12 tokens a second, at least 512,
// at most `room`, never negative.
int output_budget(const CanaryModel& model, int t_enc, int room);

}  // namespace transcribe::canary

// The SenseVoice family: Kaldi filter banks stacked into low-frame-rate
// rows, four prefix embeddings (language, event, emotion, normalisation)
// put before them, two stacks of SAN-M layers and a CTC head. The spoken
// language is read from the first tag the head emits. Model and session
// records, loading, the encoder graph, the run and the batch hook.
#pragma once

#include "arch/sensevoice/hooks.hpp"
#include "arch/sensevoice/kaldi_fbank.hpp"
#include "arch/sensevoice/sanm.hpp"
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
#include <memory>
#include <string>
#include <vector>

namespace transcribe::sensevoice {

inline constexpr const char* kFamily = kDescriptor.name;
// Rows of the prefix table "enc.embed.weight".
inline constexpr int32_t kPrefixRows = 16;
// Positions before each utterance's rows: language, event, emotion,
// normalisation.
inline constexpr int32_t kPrefixLength = 4;
// The longest analysis frame a file may ask for (samples); the mel banks
// and the transform grow with it.
inline constexpr int32_t kMaxFrameLength = 65536;
// The window the models were trained on.
inline constexpr int32_t kWindowSeconds = 30;

struct SenseVoiceHParams {
  int32_t n_blocks = 0;  // the first block plus n_blocks - 1 main blocks
  int32_t tp_blocks = 0;
  int32_t d_model = 0;
  int32_t d_input = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t kernel_size = 0;
  int32_t sanm_shift = 0;  // read, unused: the memory is padded symmetrically
  std::string attention_type;
  bool normalize_before = true;  // read, unused: the layers are pre-norm
  int32_t vocab_size = 0;        // from the tokenizer
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;  // read, unused: follows from the frame length
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  std::string fbank_style;
  float dither = 0.0f;  // read, unused
  bool upscale_samples = true;
  bool snip_edges = true;  // read, unused: only whole frames are kept
  int32_t lfr_m = 0;
  int32_t lfr_n = 0;
  // Rows of the prefix table, not vocabulary ids.
  int32_t lang_auto = 0;
  int32_t lang_zh = 0;
  int32_t lang_en = 0;
  int32_t lang_yue = 0;
  int32_t lang_ja = 0;
  int32_t lang_ko = 0;
  int32_t lang_nospeech = 0;
  int32_t withitn = 0;
  int32_t woitn = 0;
};

struct SenseVoiceWeights {
  ggml_tensor* cmvn_shift = nullptr;  // [d_input]
  ggml_tensor* cmvn_scale = nullptr;  // [d_input]
  ggml_tensor* embed = nullptr;       // [d_input, 16]
  SanmBlockWeights encoders0;         // input width d_input
  std::vector<SanmBlockWeights> encoders;
  ggml_tensor* after_norm_w = nullptr;
  ggml_tensor* after_norm_b = nullptr;
  std::vector<SanmBlockWeights> tp_encoders;
  ggml_tensor* tp_norm_w = nullptr;
  ggml_tensor* tp_norm_b = nullptr;
  ggml_tensor* ctc_head_w = nullptr;  // [d_model, vocab]
  ggml_tensor* ctc_head_b = nullptr;  // [vocab]
};

class SenseVoiceModel : public transcribe_model {
 public:
  SenseVoiceModel() = default;
  ~SenseVoiceModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  SenseVoiceHParams hparams;
  SenseVoiceWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  std::unique_ptr<KaldiFbankFrontend> frontend;
};

class SenseVoiceSession : public transcribe_session {
 public:
  ~SenseVoiceSession() override = default;

  std::vector<float> features;    // LFR rows of the last single run
  std::vector<float> positions;   // position table of the last graph
  std::vector<float> log_probs;   // CTC output read back, [vocab, Tp(, B)]
  std::vector<int32_t> ctc_ids;   // ids of the last greedy decode
};

// Handles of one encoder graph, borrowed from its context.
struct SenseVoiceEncoderGraph {
  ggml_tensor* frontend_in = nullptr;
  ggml_tensor* lid_idx = nullptr;
  ggml_tensor* event_emo_idx = nullptr;
  ggml_tensor* textnorm_idx = nullptr;
  ggml_tensor* pe_in = nullptr;
  ggml_tensor* attn_pad_mask = nullptr;
  ggml_tensor* conv_pad_mask = nullptr;
  ggml_tensor* output = nullptr;  // "ctc.log_probs"
  ggml_tensor* frontend_out = nullptr;
  ggml_tensor* lid_emb = nullptr;
  ggml_tensor* event_emo_emb = nullptr;
  ggml_tensor* textnorm_emb = nullptr;
  ggml_tensor* with_prefix = nullptr;
  ggml_tensor* embed_out = nullptr;
  ggml_tensor* encoders0_out = nullptr;
  ggml_tensor* encoders_first = nullptr;
  ggml_tensor* encoders_mid = nullptr;
  ggml_tensor* encoders_last = nullptr;
  ggml_tensor* after_norm = nullptr;
  ggml_tensor* tp_first = nullptr;
  ggml_tensor* tp_mid = nullptr;
  ggml_tensor* tp_last = nullptr;
  ggml_tensor* tp_norm = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* log_probs = nullptr;
  ggml_cgraph* graph = nullptr;
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, SenseVoiceHParams& hp);
transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights& w);
transcribe_status load_block_weights(ggml_context* ctx, const std::string& prefix, int64_t input_width,
                                     int64_t d_model, int64_t d_ff, int64_t kernel_size, SanmBlockWeights& out);
void set_capabilities(transcribe_model* model);

// The encoder graph's budget for a model of that many blocks (both stacks),
// the fixed 8192 nodes and 8 MiB of ordinary files as floors, and the
// scheduler's size, which also holds the graph's leaves: a SAN-M block
// builds about 47 nodes over 13 leaves, batched with pad masks 53.
inline constexpr int64_t kEncoderNodesPerBlock = 64;
inline constexpr int64_t kEncoderLeavesPerBlock = 32;
int64_t encoder_blocks(const SenseVoiceHParams& hp);
GraphBudget encoder_budget(const SenseVoiceHParams& hp);
size_t encoder_graph_nodes(const SenseVoiceHParams& hp);
size_t encoder_context_bytes(const SenseVoiceHParams& hp);
size_t encoder_sched_size(const SenseVoiceHParams& hp);
SenseVoiceEncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& hp,
                                           int T, int B, bool use_masks);

// Runs.
int32_t language_index(const SenseVoiceHParams& hp, const char* language);
// Greedy CTC over n_frames rows of vocab log-probabilities, then the
// tokens, text, raw text, language and one segment of the current result.
transcribe_status render_transcript(SenseVoiceSession& session, const SenseVoiceModel& model,
                                    const transcribe_run_params* params, const float* log_probs, int n_frames,
                                    int vocab, const char* language, int64_t n_samples);

// What the batch's work items share.
struct BatchItems {
  SenseVoiceSession& session;
  const SenseVoiceModel& model;
  const transcribe_run_params* params;
  const float* const* pcm;
  const int32_t* n_samples;
  int32_t count;
  std::vector<std::vector<float>> features;
  std::vector<int> lengths;       // LFR rows per utterance
  std::vector<int> padded;        // lengths + the prefix
};
bool features_item(BatchItems& items, int index);
transcribe_status decode_item(BatchItems& items, int index, const float* slice);
transcribe_status run_batch_body(BatchItems& items, int64_t features_us);

}  // namespace transcribe::sensevoice

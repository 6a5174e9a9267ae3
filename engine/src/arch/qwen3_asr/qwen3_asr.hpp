// The Qwen3-ASR family: a chunked audio encoder (three stride-2
// convolutions per chunk of log-mel frames, then a transformer over the
// whole utterance) whose outputs take the place of placeholder tokens in a
// chat prompt, and a causal chat-model decoder that writes
// "language X<asr_text>transcript" greedily. Model and session records,
// loading, the encoder graphs, the decoder wrappers, the prompt and
// transcript text, the run and the batch hook.
#pragma once

#include "arch/qwen3_asr/hooks.hpp"
#include "arch/qwen3_asr/chat_decoder.hpp"
#include "arch/qwen3_asr/chat_pieces.hpp"
#include "batch.hpp"
#include "causal_lm/causal_lm.hpp"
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
#include <memory>
#include <string>
#include <vector>

namespace transcribe::qwen3_asr {

inline constexpr const char* kFamily = kDescriptor.name;

// Chunks per subsampling graph and per convolution group.
inline constexpr int kChunksPerGraph = 512;
inline constexpr int kChunksPerGroup = 16;
// Prompt ids besides context, audio and hint; output tokens kept free.
inline constexpr int kTemplateIds = 15;
inline constexpr int kOutputReserve = 256;

struct QwenAsrHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_downsample_hidden = 0;
  int32_t enc_output_dim = 0;
  int32_t enc_max_source_positions = 0;
  int32_t enc_n_window = 0;
  int32_t enc_n_window_infer = 0;
  int32_t enc_conv_chunksize = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden = 0;
  int32_t dec_intermediate = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 1e-6f;
  float dec_rope_theta = 1000000.0f;
  int32_t dec_rope_mrope_section_t = 0;
  int32_t dec_rope_mrope_section_h = 0;
  int32_t dec_rope_mrope_section_w = 0;
  bool dec_rope_mrope_interleaved = true;
  int32_t dec_max_position_embeddings = 0;
  bool dec_tie_word_embeddings = true;
  int32_t dec_vocab_size = 0;
  int32_t audio_token_id = -1;
  int32_t audio_start_token_id = -1;
  int32_t audio_end_token_id = -1;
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
  int32_t eos_token_id = -1;
};

struct QwenAsrEncoderBlock {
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

struct QwenAsrWeights {
  std::array<ggml_tensor*, 3> conv_w{};
  std::array<ggml_tensor*, 3> conv_b{};
  ggml_tensor* conv_out = nullptr;
  std::vector<QwenAsrEncoderBlock> enc_blocks;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  ggml_tensor* proj1_w = nullptr;
  ggml_tensor* proj1_b = nullptr;
  ggml_tensor* proj2_w = nullptr;
  ggml_tensor* proj2_b = nullptr;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayerWeights> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

struct QwenAsrModel : transcribe_model {
  QwenAsrModel();
  ~QwenAsrModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  QwenAsrHParams hparams;
  QwenAsrWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  WeightsCtx gate_up;
  std::unique_ptr<MelFrontend> mel_frontend;
  ChatIds chat_ids{-1, -1, -1, -1, -1, -1};
};

// Counters of the encoder's convolution stage, for tests (null by default,
// not reachable from the C interface).
struct QwenAsrTrace {
  int32_t subsample_graphs = 0;  // graphs built
  int32_t subsample_passes = 0;  // graph computations
  std::vector<int32_t> graph_chunks;  // chunks of each graph built
};

struct QwenAsrSession : transcribe_session {
  ~QwenAsrSession() override;

  KvCache kv;
  KvCache kv_batched;
  int32_t kv_batched_n_seq = 0;
  int32_t kv_batched_n_ctx = 0;
  std::vector<float> mel;
  std::vector<float> audio_embd;
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
  QwenAsrTrace* trace = nullptr;  // borrowed
};

// Lengths of one utterance's chunks.
struct ChunkPlan {
  int32_t n_frames = 0;
  int32_t chunk_frames = 0;
  int32_t n_chunks = 0;
  int32_t last_chunk_frames = 0;
  int32_t per_chunk_aftercnn = 0;
  int32_t last_chunk_tokens = 0;
  int32_t padded_tokens = 0;
  int32_t valid_tokens = 0;
  int32_t whole_tokens = 0;
};

struct QwenAsrSubsampleGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct QwenAsrEncoderGraph {
  ggml_tensor* subsample_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* pos_add_out = nullptr;
  ggml_tensor* block_first_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* ln_post_out = nullptr;
  ggml_cgraph* graph = nullptr;
  ChunkPlan plan;
};

struct QwenAsrEncoderBatchGraph {
  ggml_tensor* subsample_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* attn_mask_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_batch = 0;
  int32_t n_chunks_max = 0;
  int32_t per_chunk_aftercnn = 0;
  int32_t tokens_per_utterance = 0;
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, QwenAsrHParams& hp);
transcribe_status load_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w);
void set_capabilities(transcribe_model* model);

// Sizes for the file's depth. The encoder graphs' node capacity for a
// count of blocks; the budget of a compute context (at least `floor_mib`
// MiB) that holds the encoder graphs, a decoder graph, or both: the largest
// of their node capacities and the metadata bytes of them all.
int64_t encoder_graph_nodes(int64_t blocks) noexcept;
GraphBudget compute_budget(const QwenAsrWeights& w, int floor_mib, bool encoder, bool decoder) noexcept;

// Encoder.
int32_t frames_after_subsample(int32_t n);
ChunkPlan chunk_plan(int32_t n_frames, const QwenAsrHParams& hp);
// Chunked input [chunk][mel][frame] -> n_chunks * per_chunk_aftercnn * d_model values.
transcribe_status subsample_chunks(QwenAsrSession& session, const QwenAsrModel& model, const std::vector<float>& chunks,
                                   int32_t n_chunks, std::vector<float>& out);
QwenAsrSubsampleGraph build_subsample_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                            int32_t n_chunks);
ggml_tensor* conv_stack(ggml_context* ctx, const QwenAsrWeights& w, int32_t downsample_hidden,
                        int32_t per_chunk_aftercnn, ggml_tensor* x);
std::vector<float> sinusoid_table(int32_t dims, int32_t rows, double timescale);
QwenAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                        const ChunkPlan& plan, bool use_flash);
QwenAsrEncoderBatchGraph build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                     const QwenAsrHParams& hp, int32_t n_chunks_max, int32_t n_batch,
                                                     bool use_flash);
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncoderBlock& b,
                           int32_t d_model, int32_t n_heads, bool use_flash);
// Lays one utterance's mel (mel-major, n_frames per row) into chunk blocks
// starting at block `first` of `dst` (sized by the caller).
void copy_chunks(const std::vector<float>& mel, int n_mels, const ChunkPlan& plan, std::vector<float>& dst,
                 size_t first);

// Decoder graphs: the shared chat decoder with this family's record.
ChatDecoderSpec decoder_spec(const QwenAsrWeights& w, const QwenAsrHParams& hp);
ChatPrefillGraph build_decoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                     const KvCache& kv, int T_prompt, int T_enc, int prefix_len, int suffix_len,
                                     bool use_flash, bool last_row_only, int seq_index, int seq_count);
ChatPrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                  const QwenAsrHParams& hp, const KvCache& kv, int T_prompt_max,
                                                  int T_enc_max, int n_batch, bool use_flash);
ChatStepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                               const KvCache& kv, int max_n_kv, bool use_flash);
ChatStepBatchGraph build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                            const KvCache& kv, int max_n_kv, int n_batch, bool use_flash);

// Text.
struct LanguageName {
  const char* code;
  const char* name;
};
extern const LanguageName canonical_language_names[30];
transcribe_status language_hint(const Tokenizer& tokenizer, const char* code, std::vector<int32_t>& out);
transcribe_status build_prompt(const Tokenizer& tokenizer, const transcribe_run_params* params, int budget,
                               std::vector<int32_t>& out);
void assemble_prompt(const QwenAsrHParams& hp, const ChatIds& chat_ids, int n_audio,
                     const std::vector<int32_t>& context, const std::vector<int32_t>* hint, std::vector<int32_t>& ids,
                     std::vector<int64_t>& audio_positions);
UtteranceResult parse_asr_text(const QwenAsrModel& model, std::vector<int32_t> tokens,
                               const std::vector<int32_t>* hint, int n_samples);

// Runs.
transcribe_status run_batch_serial_fallback(QwenAsrSession& session, const float* const* pcm,
                                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

// Shared by the runs: the context limit, the scheduler, the KV element type.
int context_limit(const QwenAsrSession& s, const QwenAsrModel& m);
transcribe_status ensure_sched(QwenAsrSession& s, const QwenAsrModel& m, bool log);
ggml_type kv_element_type(const QwenAsrSession& s);
// The smallest power of two from 1024 up that holds n, capped at cap.
int kv_capacity(int n, int cap);

}  // namespace transcribe::qwen3_asr

// The Whisper family: model and session records, loading from GGUF, the
// session hooks, the compute graphs, the encoder pass, the attention caches
// and the timing report.
#pragma once

#include "arch/whisper/hooks.hpp"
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

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace transcribe::whisper {

// The products of Whisper's graphs keep the accumulator the backend chooses
// for the weight's type.
inline constexpr auto kProductPrecision = graph::MatmulPrecision::kWeightType;

// The feed-forward block; with `residual`, residual + the block, the sum
// made with the second product.
inline ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                        ggml_tensor* fc2_w, ggml_tensor* fc2_b, ggml_tensor* residual = nullptr) {
  ggml_tensor* h = graph::linear_gelu(ctx, x, fc1_w, fc1_b, kProductPrecision);
  if (residual != nullptr) return graph::linear_residual(ctx, h, fc2_w, fc2_b, residual, 1.0f, kProductPrecision);
  return graph::linear(ctx, h, fc2_w, fc2_b, kProductPrecision);
}

inline size_t elem(const ggml_tensor* t) { return ggml_element_size(t); }

struct WhisperHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t num_mel_bins = 0;
  int32_t max_source_positions = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_ffn_dim = 0;
  int32_t max_target_positions = 0;
  int32_t vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = true;
  bool scale_embedding = false;
  int32_t decoder_start_token_id = -1;
  int32_t no_timestamps_token_id = -1;
  int32_t sot_token_id = -1;
  int32_t transcribe_token_id = -1;
  int32_t translate_token_id = -1;
  int32_t prev_sot_token_id = -1;
  std::vector<int32_t> suppress_tokens;
  std::vector<int32_t> begin_suppress_tokens;
  std::string fe_type;
  int32_t fe_num_mels = 0;
  int32_t fe_sample_rate = 0;
  int32_t fe_n_fft = 0;
  int32_t fe_win_length = 0;
  int32_t fe_hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  float fe_dither = 0.0f;
  float fe_pre_emphasis = 0.0f;
  float fe_f_min = 0.0f;
  float fe_f_max = 8000.0f;
  std::string fe_pad_mode = "reflect";
  bool fe_center = true;
  std::string fe_mel_norm = "slaney";
  int32_t chunk_length = 0;
  int32_t n_samples = 0;
  int32_t nb_max_frames = 0;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

struct WhisperEncoderBlock {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* attn_q_w = nullptr;
  ggml_tensor* attn_q_b = nullptr;
  ggml_tensor* attn_k_w = nullptr;
  ggml_tensor* attn_v_w = nullptr;
  ggml_tensor* attn_v_b = nullptr;
  ggml_tensor* attn_out_w = nullptr;
  ggml_tensor* attn_out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* ffn_fc1_w = nullptr;
  ggml_tensor* ffn_fc1_b = nullptr;
  ggml_tensor* ffn_fc2_w = nullptr;
  ggml_tensor* ffn_fc2_b = nullptr;
};

struct WhisperDecoderBlock {
  ggml_tensor* norm_self_w = nullptr;
  ggml_tensor* norm_self_b = nullptr;
  ggml_tensor* self_attn_q_w = nullptr;
  ggml_tensor* self_attn_q_b = nullptr;
  ggml_tensor* self_attn_k_w = nullptr;
  ggml_tensor* self_attn_v_w = nullptr;
  ggml_tensor* self_attn_v_b = nullptr;
  ggml_tensor* self_attn_out_w = nullptr;
  ggml_tensor* self_attn_out_b = nullptr;
  ggml_tensor* norm_cross_w = nullptr;
  ggml_tensor* norm_cross_b = nullptr;
  ggml_tensor* cross_attn_q_w = nullptr;
  ggml_tensor* cross_attn_q_b = nullptr;
  ggml_tensor* cross_attn_k_w = nullptr;
  ggml_tensor* cross_attn_v_w = nullptr;
  ggml_tensor* cross_attn_v_b = nullptr;
  ggml_tensor* cross_attn_out_w = nullptr;
  ggml_tensor* cross_attn_out_b = nullptr;
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* ffn_fc1_w = nullptr;
  ggml_tensor* ffn_fc1_b = nullptr;
  ggml_tensor* ffn_fc2_w = nullptr;
  ggml_tensor* ffn_fc2_b = nullptr;
};

struct WhisperWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* enc_pos_emb = nullptr;
  ggml_tensor* enc_final_norm_w = nullptr;
  ggml_tensor* enc_final_norm_b = nullptr;
  std::vector<WhisperEncoderBlock> enc_blocks;
  ggml_tensor* dec_token_embd = nullptr;
  ggml_tensor* dec_pos_emb = nullptr;
  ggml_tensor* dec_final_norm_w = nullptr;
  ggml_tensor* dec_final_norm_b = nullptr;
  std::vector<WhisperDecoderBlock> dec_blocks;
};

class WhisperModel : public transcribe_model {
 public:
  ~WhisperModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  WhisperHParams hparams;
  WhisperWeights weights;
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  std::vector<std::string> language_names;
  std::vector<int32_t> language_token_ids;
  std::optional<MelFrontend> frontend;
};

// The self- and cross-attention caches of a session.
struct WhisperKvCache {
  ggml_tensor* kv_self_k = nullptr;
  ggml_tensor* kv_self_v = nullptr;
  ggml_tensor* kv_cross_k = nullptr;
  ggml_tensor* kv_cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_seq = 1;
  int32_t n_past = 0;
  int32_t n_filled = 0;
  int32_t n_cross = 0;
  int32_t n_cross_padded = 0;
  bool cross_filled = false;
};

// What a run did, window by window, for tests and diagnostics: filled only
// while a session points at one.
struct WhisperAttemptTrace {
  float temperature = 0.0f;
  int32_t n_tokens = 0;   // kept tokens (end of text excluded)
  int32_t n_sampled = 0;  // sampled tokens, the dropped and the end-of-text one included
  float avg_logprob = 0.0f;
  float compression_ratio = 0.0f;
  bool ended = false;  // sampled end of text
  std::vector<int32_t> tokens;
};
struct WhisperWindowTrace {
  int32_t seek = 0;
  int32_t n_frames = 0;
  std::vector<int32_t> decoder_input;
  int32_t prompt_length = 0;
  float no_speech = 0.0f;
  bool skipped = false;
  bool persistent_step = false;
  std::vector<WhisperAttemptTrace> attempts;
};
struct WhisperRunTrace {
  std::vector<WhisperWindowTrace> windows;
  int32_t batch_steps = 0;  // lock-step decoder computes of the last batch call
};

struct TimingSlot {
  uint64_t total_us = 0;
  int32_t count = 0;
};
inline constexpr int kTimingSlots = 25;
using TimingSlots = std::array<TimingSlot, kTimingSlots>;

class WhisperSession : public transcribe_session {
 public:
  ~WhisperSession() override;
  void on_release() override;

  uint64_t compute_ctx_size = 0;
  ggml_tensor* enc_out = nullptr;
  ggml_context* enc_out_ctx = nullptr;
  ggml_backend_buffer_t enc_out_buffer = nullptr;
  int32_t enc_out_ne0 = 0;
  int32_t enc_out_ne1 = 0;
  std::vector<float> enc_out_host;
  int32_t enc_n_frames = 0;
  std::vector<float> mel_features;
  WhisperKvCache kv;
  bool flash_attn_enc = true;
  bool flash_attn_dec = true;
  TimingSlots timing_slots{};
  int32_t n_windows = 0;
  std::vector<double> sampling_scratch;
  WhisperRunTrace* trace = nullptr;  // borrowed; cleared and filled by each run
  // Lets the batch take its lock-step path on any primary backend (set by
  // tests and benchmarks only; the processor normally runs every batch
  // utterance by utterance).
  bool batch_any_backend = false;
};

// Graph records: every pointer is borrowed from the graph context.
struct WhisperEncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* mel = nullptr;  // enc.mel.in
  ggml_tensor* conv1_out = nullptr;
  ggml_tensor* conv2_out = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_out = nullptr;
  ggml_tensor* first_block_out = nullptr;
  ggml_tensor* last_block_out = nullptr;
  ggml_tensor* final_out = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_cgraph* graph = nullptr;
};

struct WhisperDecoderGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;  // decoders over the caches only
  ggml_tensor* encoder_out = nullptr;
  ggml_tensor* causal_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct WhisperStepGraph {
  ggml_tensor* token_id = nullptr;
  ggml_tensor* pos_id = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* logits = nullptr;
  int n_kv = 0;
  int n_seq = 0;  // batched form only
  ggml_cgraph* graph = nullptr;
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, WhisperHParams& hp);
transcribe_status load_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w);
// The loader's extra refusals of values that would address outside the
// model or drive huge allocations: token ids, layer counts against the
// file's tensor count, window geometry.
// Messages start with `tag`.
transcribe_status check_model_bounds(const WhisperHParams& hp, int64_t n_file_tensors, const char* tag = "whisper");

// Sizes for the file's layer counts, the ordinary ones (`floor`) for
// ordinary files: a graph's budget and node capacity, the scheduler's
// graph size and a compute context's budget and bytes, each enough for the
// deepest graph of the model, and the load-time ceiling over them (4 after
// its message). A decoder layer builds about 66 nodes over 24 leaves in
// the full decoder graph and an encoder layer 46 over 15; one figure
// bounds both and the batched step.
inline constexpr int64_t kNodesPerLayer = 128;
GraphBudget layer_budget(const WhisperHParams& hp, size_t floor) noexcept;
size_t graph_nodes(const WhisperHParams& hp, size_t floor) noexcept;
size_t sched_size(const WhisperHParams& hp) noexcept;
GraphBudget compute_ctx_budget(const WhisperHParams& hp, size_t floor) noexcept;
size_t compute_ctx_bytes(const WhisperHParams& hp, size_t floor) noexcept;
transcribe_status check_graph_sizes(const WhisperHParams& hp, const char* tag) noexcept;
transcribe_status check_token_ids(const WhisperHParams& hp, const char* tag = "whisper");

// Every utterance through `run`, one after the other.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                   int32_t n, const transcribe_run_params* params);

// Graphs.
WhisperEncoderGraph build_encoder(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  int n_mel_frames, bool flash);
WhisperDecoderGraph build_cross_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                   const WhisperKvCache& kv, ggml_tensor* encoder_out, int T_enc);
WhisperDecoderGraph build_decoder(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  int seq_len, int T_enc, bool flash);
WhisperDecoderGraph build_decoder_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                     const WhisperKvCache& kv, int n_tokens, int n_past, int T_enc, int pad,
                                     bool raw_only, bool flash);
WhisperStepGraph build_step(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                            const WhisperKvCache& kv, int max_n_kv, int T_enc, bool flash);
// Batched caches: every row's encoder output ([d_model, T, n_seq], zero
// padded) into the cross caches.
WhisperDecoderGraph build_cross_kv_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                           const WhisperKvCache& kv, int T, int n_seq);
// One token per row against the batched caches (flash attention only).
WhisperStepGraph build_step_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                    const WhisperKvCache& kv, int n_kv, int n_cross, int n_seq, bool flash);

ggml_tensor* encoder_self_attention(ggml_context* ctx, ggml_tensor* x, const WhisperEncoderBlock& b, int n_heads,
                                    int d_model, bool flash, ggml_tensor* residual);
ggml_tensor* full_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* source, ggml_tensor* mask,
                            ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* k_w, ggml_tensor* v_w,
                            ggml_tensor* v_b, ggml_tensor* out_w, ggml_tensor* out_b, int n_heads, int d_model,
                            bool flash);
ggml_tensor* self_attention_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                    const WhisperKvCache& kv, ggml_tensor* mask, const WhisperDecoderBlock& b,
                                    int n_heads, int d_model, int layer, int n_past, int n_tokens, int n_kv_pad,
                                    bool flash);
ggml_tensor* self_attention_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const WhisperKvCache& kv,
                                 ggml_tensor* mask, ggml_tensor* kv_idx, const WhisperDecoderBlock& b, int n_heads,
                                 int d_model, int layer, int max_n_kv, bool flash);
ggml_tensor* self_attention_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                         const WhisperKvCache& kv, ggml_tensor* mask, ggml_tensor* kv_idx,
                                         const WhisperDecoderBlock& b, int n_heads, int d_model, int layer, int n_kv,
                                         int n_seq);

// Encoder pass and caches.
transcribe_status encode(WhisperSession& session, const WhisperModel& model, const float* features, int n_mels,
                         int n_frames, bool first_window, int* T_enc);
bool ensure_compute_ctx(WhisperSession& session, size_t bytes);
// Whether the session computes on the processor with an accelerator backend
// beside it (BLAS), by the engine's rule (cpu_accelerators_used): a CPU
// primary, an accelerator among the model's backends, matrices that are not
// quantized, and at most half the processors as threads. On an idle 8-core
// machine BLAS made the encoder pass faster up to 4 threads (base, four
// threads: 0.86 against 1.29 s) and no faster at 8; beside four busy threads
// it kept that lead up to 4 threads and took three times as long at 8.
bool cpu_accelerated(const WhisperSession& session, const WhisperModel& model);
// The backends of the session's scheduler: the model's, or the CPU alone
// when the primary is the CPU and the session is not cpu_accelerated.
std::vector<ggml_backend_t> scheduler_backends(const WhisperSession& session, const WhisperModel& model);
// Whether the encoder pass uses fused attention: the session's switch, except
// on an accelerated processor, where the soft-max form's products run faster
// (TRANSCRIBE_FORCE_FLASH keeps the fused form).
bool encoder_flash(const WhisperSession& session, const WhisperModel& model);
// Dumps each block's output under the formats' names (one %zu: the block).
void dump_block_taps(std::span<ggml_tensor* const> blocks, const char* name_format, const char* stage_format);
bool kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                   int n_layers, ggml_type type);
void kv_cache_free(WhisperKvCache& cache) noexcept;
// The session's cache type: its kv_type (1 F32, 2 F16), else F32 for a
// model whose decoder matrices are F32 and F16 otherwise.
ggml_type kv_cache_type(const WhisperSession& session, const WhisperModel& model);
// n_seq rows of n_ctx self positions and T cross positions (not padded);
// n_seq <= 1 is the single form.
bool kv_cache_init_batched(WhisperKvCache& kv, ggml_backend_t backend, int n_ctx, int T, int d_model, int n_layers,
                           int n_seq, ggml_type type);

}  // namespace transcribe::whisper

namespace transcribe {

transcribe_status whisper_frontend_normalize(const whisper::WhisperHParams& hp, std::vector<float>&& filterbank,
                                             std::vector<float>&& window, std::optional<MelFrontend>& frontend);
void whisper_set_base_capabilities(transcribe_model* model);
transcribe_status whisper_encode_prefix(const whisper::WhisperModel* model, const char* prefix,
                                        std::vector<int32_t>& out);
// The timing report at debug level, when TRANSCRIBE_PERF_DEBUG is on.
void whisper_perf_report(const whisper::TimingSlots& slots, int n_windows);
// The same attention over the cross cache, shared with other families.
ggml_tensor* kv_attention(ggml_context* ctx, ggml_tensor* x, const whisper::WhisperKvCache& kv, ggml_tensor* mask,
                          ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w, ggml_tensor* out_b, int n_heads,
                          int d_model, int layer, int T_enc, bool flash);
// The cross attention of one query per row over batched caches
// ([d_model, n_cross, n_seq, layers]); flash attention only.
ggml_tensor* kv_attention_batched(ggml_context* ctx, ggml_tensor* x, const whisper::WhisperKvCache& kv,
                                  ggml_tensor* mask, ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w,
                                  ggml_tensor* out_b, int n_heads, int d_model, int layer, int n_cross, int n_seq);
// The same over two cross tensors of that layout (other families' caches).
ggml_tensor* kv_attention_batched(ggml_context* ctx, ggml_tensor* x, ggml_tensor* cross_k, ggml_tensor* cross_v,
                                  ggml_tensor* mask, ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w,
                                  ggml_tensor* out_b, int n_heads, int d_model, int layer, int n_cross, int n_seq);

}  // namespace transcribe

// The streaming Moonshine family: fixed frames of raw 16 kHz audio through
// a causal embedder (per-frame normalisation, a learned compression, a
// linear map and two causal strided convolutions), a transformer encoder
// whose attention is limited to per-layer sliding windows, an adapter that
// adds learned positions, and the Moonshine decoder over a cross-attention
// cache that grows as frames are committed.
//
// The decoder, its cache and its graph builders are Moonshine's, used
// through a DecoderSpec with this family's head size, separate output head,
// message prefix and dump rule.
#pragma once

#include "arch/moonshine_streaming/hooks.hpp"
#include "arch/moonshine/moonshine.hpp"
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
#include <deque>
#include <string>
#include <vector>

namespace transcribe::moonshine_streaming {

inline constexpr const char* kFamily = kDescriptor.name;
inline constexpr const char* kDefaultVariant = "moonshine-streaming";
inline constexpr int32_t kMaxPadMultiple = 1024;
inline constexpr int32_t kSampleRate = 16000;

using moonshine::DecoderLayer;
using moonshine::SelfCrossKvCache;

struct Hparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  float frame_ms = 0.0f;
  int32_t frame_len = 0;
  std::vector<int32_t> sliding_windows;  // (left, right) per encoder layer
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  int32_t dec_ffn_dim = 0;
  int32_t max_position_embeddings = 0;
  int32_t vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = false;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t decoder_start_token_id = -1;
  float partial_rotary_factor = 0.8f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::string fe_type;
  int32_t fe_sample_rate = 0;
  float cmvn_eps = 1e-6f;
  int32_t encoder_hidden_size = 0;
  bool adapter_has_proj = false;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
  bool cap_streaming = true;
};

struct EncoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* attn_q = nullptr;
  ggml_tensor* attn_k = nullptr;
  ggml_tensor* attn_v = nullptr;
  ggml_tensor* attn_out = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct Weights {
  ggml_tensor* comp_log_k = nullptr;
  ggml_tensor* linear_w = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* adapter_proj = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* dec_final_norm = nullptr;
  ggml_tensor* lm_head = nullptr;
  std::vector<DecoderLayer> dec_layers;
};

class MoonshineStreamingModel : public transcribe_model {
 public:
  MoonshineStreamingModel();
  ~MoonshineStreamingModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  Hparams hparams;
  Weights weights;
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
};

// Graph records; every pointer is borrowed from the graph context.
struct EncoderGraph {
  ggml_tensor* audio_in = nullptr;
  std::vector<ggml_tensor*> masks;  // one [T, T] per encoder layer
  ggml_tensor* final_out = nullptr;
  ggml_tensor* cmvn_out = nullptr;
  ggml_tensor* comp_out = nullptr;
  ggml_tensor* linear_out = nullptr;
  ggml_tensor* conv1_out = nullptr;
  ggml_tensor* conv2_out = nullptr;
  std::vector<ggml_tensor*> block_outs;  // the selected blocks only
  std::vector<int> block_index;          // their layer numbers
  ggml_cgraph* graph = nullptr;
  int32_t T = 0;
};

struct AdapterGraph {
  ggml_tensor* encoder_in = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct CrossKvProjGraph {
  ggml_tensor* input = nullptr;
  std::vector<ggml_tensor*> keys;
  std::vector<ggml_tensor*> values;
  ggml_cgraph* graph = nullptr;
};

struct CrossKvCommitGraph {
  std::vector<ggml_tensor*> keys;
  std::vector<ggml_tensor*> values;
  ggml_cgraph* graph = nullptr;
};

using moonshine::BatchedStepGraph;
using moonshine::CrossKvGraph;
using moonshine::DecoderGraph;

class MoonshineStreamingSession : public transcribe_session {
 public:
  ~MoonshineStreamingSession() override;

  SelfCrossKvCache cache;
  bool flash_enc = true;
  bool flash_dec = true;

  // Streaming state.
  std::vector<float> pcm;
  int64_t pcm_start = 0;
  std::vector<float> adapted;
  std::vector<std::vector<float>> cross_k_host;
  std::vector<std::vector<float>> cross_v_host;
  int32_t committed_frames = 0;
  int32_t decoded_frames = 0;
  bool frame_limit_hit = false;
  std::deque<std::vector<int32_t>> hypotheses;
  int32_t left_context = 0;
  int32_t right_context = 0;
  int32_t embedder_context = 4;
  int32_t samples_per_frame = 0;
  int32_t frames_per_update = 1;
  transcribe_run_params stream_run_params{};
  // Every sample a stream received, dropped ones included: the audio clock.
  int64_t received_samples = 0;

  moonshine::MoonshineTrace* trace = nullptr;  // borrowed test seam
  // The batched decode's cross mask, in a buffer of its own.
  ggml_tensor* cross_mask = nullptr;
  ggml_context* cross_mask_ctx = nullptr;
  ggml_backend_buffer_t cross_mask_buffer = nullptr;
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, Hparams& hp);
transcribe_status load_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
void set_capabilities(transcribe_model* model);
int64_t max_audio_ms(const Hparams& hp);

// Graph budgets for the model's layer counts, the fixed node capacities of
// ordinary files as floors; `floor_mib` is the least size of the metadata
// context that holds the graph. The decoder's come from Moonshine's.
GraphBudget encoder_budget(size_t enc_layers, size_t floor_mib = 0);
GraphBudget adapter_budget(size_t floor_mib = 0);
// The cross-attention projection and commit graphs.
GraphBudget cross_proj_budget(size_t dec_layers, size_t floor_mib = 0);
// 0, or 4 after the ceiling's message when one of the model's graphs would
// exceed it.
transcribe_status check_graph_sizes(const Hparams& hp);

// Graphs.
int32_t encoder_frames(const Hparams& hp, int64_t n_samples);
// T x T floats, row i (query) after row: 0 where 0 <= i - c < left or
// 0 < c - i < right, -inf elsewhere.
void fill_window_mask(int T, int left, int right, float* out);
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_samples, bool flash);
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, ggml_tensor* q, ggml_tensor* k,
                               ggml_tensor* v, ggml_tensor* out, const Hparams& hp, int h, int hd, bool flash);
AdapterGraph build_adapter_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int T);
CrossKvProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_frames);
CrossKvCommitGraph build_cross_kv_commit_graph(ggml_context* ctx, const Hparams& hp, const SelfCrossKvCache& cache,
                                               int T);
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const SelfCrossKvCache& cache, int T);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const SelfCrossKvCache& cache, int T, int B);
bool dump_block_selected(int block, int n_blocks);

// The decoder: Moonshine's builders over this family's description.
moonshine::DecoderSpec decoder_spec(const Weights& w, const Hparams& hp);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                    const SelfCrossKvCache& cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const SelfCrossKvCache& cache, int max_n_kv, int T_enc, int B, bool flash,
                                          ggml_tensor* cross_mask = nullptr);

// Caches with this family's messages. type: 0 F32, 1 F16.
bool kv_cache_init(SelfCrossKvCache& cache, ggml_backend_t backend, int n_ctx, int cross_len, int d, int n_layers,
                   int type);
bool kv_cache_init_batched(SelfCrossKvCache& cache, ggml_backend_t backend, int n_ctx, int cross_len, int d,
                           int n_layers, int n_batch, int type);
void kv_cache_free(SelfCrossKvCache& cache) noexcept;

// Session stages.
transcribe_status ensure_sched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m);
// 0 (F32) or 1 (F16) from the session's kv_type.
int cache_type(const MoonshineStreamingSession& s);
transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int cross_len);
transcribe_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* pcm,
                                int n_samples, bool dump, std::vector<float>& frames, int& T);
transcribe_status encode_windowed(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* pcm,
                                  int n_samples, bool dump, std::vector<float>& frames, int& T);
transcribe_status run_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                              const std::vector<float>& frames, int T, int first_position, bool dump,
                              std::vector<float>& out);
transcribe_status cross_kv_proj(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* adapted,
                                int n, std::vector<std::vector<float>>& keys, std::vector<std::vector<float>>& values);
transcribe_status cross_kv_commit(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T,
                                  const std::vector<std::vector<float>>& keys,
                                  const std::vector<std::vector<float>>& values);
transcribe_status flush(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int slice_start, int slice_end,
                        int new_start, int new_end);
void frame_limit_reached(MoonshineStreamingSession& s, const MoonshineStreamingModel& m);
// The number of decoder positions a decode over T frames may use.
int32_t generation_budget(const Hparams& hp, int T);
transcribe_status decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int T,
                         const transcribe_run_params* params, bool dump, bool quiet);
transcribe_status decode_committed(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                   const transcribe_run_params* params, bool dump, bool quiet);
int32_t agreed_prefix(MoonshineStreamingSession& s, const std::vector<int32_t>& ids);
std::vector<int32_t> result_token_ids(const MoonshineStreamingSession& s);

// Offline run and batch.
std::vector<float> pad_to_frame(const float* pcm, int64_t n, int frame_len);
transcribe_status run_one(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* pcm,
                          int32_t n_samples, const transcribe_run_params* params);
void free_cross_mask(MoonshineStreamingSession& s) noexcept;

}  // namespace transcribe::moonshine_streaming

// The Moonshine family: an encoder that reads raw 16 kHz samples through a
// three-layer convolution stem, and a text decoder with rotary causal
// self-attention, cross-attention over cached encoder keys and values, and
// a gated SiLU feed-forward. Model and session records, loading, the
// encoder graph, the decoder pieces and their caches, the run and the
// batch hook.
//
// The decoder pieces take a `DecoderSpec` (layers, embedding, head, sizes,
// family name, dump rule) rather than the Moonshine records themselves, so
// that the streaming family decodes with the same code.
#pragma once

#include "arch/moonshine/hooks.hpp"
#include "batch.hpp"
#include "graph_helpers.hpp"
#include "devices.hpp"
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
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace transcribe::moonshine {

// Budgets of the family's graphs: the fixed node capacities of ordinary
// files as floors, and what each layer adds for deeper ones (an encoder
// layer builds about 32 nodes, a decoder layer of the prompt and step
// graphs about 60 over 13 leaves, a cross projection 6). `floor_mib` is the
// least size of the metadata context that holds the graph.
inline constexpr int64_t kFixedNodes = 256;
inline constexpr int64_t kEncoderNodesPerLayer = 64;
inline constexpr int64_t kDecoderNodesPerLayer = 96;
inline constexpr int64_t kCrossKvNodesPerLayer = 8;

inline GraphBudget layer_budget(int64_t floor_nodes, size_t layers, int64_t per_layer, size_t floor_mib) {
  return graph_budget(floor_nodes, static_cast<int64_t>(layers), per_layer, kFixedNodes, floor_mib << 20);
}
inline GraphBudget encoder_budget(size_t layers, size_t floor_mib = 0) {
  return layer_budget(8192, layers, kEncoderNodesPerLayer, floor_mib);
}
inline GraphBudget decoder_budget(size_t layers, size_t floor_mib = 0) {
  return layer_budget(8192, layers, kDecoderNodesPerLayer, floor_mib);
}
inline GraphBudget batched_step_budget(size_t layers, size_t floor_mib = 0) {
  return layer_budget(16384, layers, kDecoderNodesPerLayer, floor_mib);
}
inline GraphBudget cross_kv_budget(size_t layers, bool batched, size_t floor_mib = 0) {
  return layer_budget(batched ? 8192 : 4096, layers, kCrossKvNodesPerLayer, floor_mib);
}
// The scheduler's graph size: enough for any graph of a model with these
// layers in all.
inline int64_t sched_size(size_t layers) {
  return graph_node_budget(16384, static_cast<int64_t>(layers), kDecoderNodesPerLayer, kFixedNodes);
}

inline constexpr const char* kFamily = kDescriptor.name;

// Bounds far above any real model, so that the power-of-two windows, the
// cache sizes and the padded head size stay representable.
inline constexpr int32_t kMaxPositions = 1048576;
inline constexpr int32_t kMaxPadMultiple = 1024;

struct Hparams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_ffn_dim = 0;
  std::string dec_activation;
  int32_t vocab_size = 0;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t decoder_start_token_id = -1;
  float partial_rotary_factor = 0.9f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::vector<int32_t> conv_channels;
  std::vector<int32_t> conv_kernel_sizes;
  std::vector<int32_t> conv_strides;
  int32_t groupnorm_num_groups = 1;
  float groupnorm_eps = 1e-5f;
  std::string fe_type;
  int32_t fe_sample_rate = 0;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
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

// The 15 tensors of one decoder layer (the streaming family's are the same).
struct DecoderLayer {
  ggml_tensor* norm_self = nullptr;
  ggml_tensor* self_q = nullptr;
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* self_out = nullptr;
  ggml_tensor* norm_cross = nullptr;
  ggml_tensor* cross_q = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  ggml_tensor* cross_out = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct Weights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv_norm_w = nullptr;
  ggml_tensor* conv_norm_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* dec_final_norm = nullptr;
  std::vector<DecoderLayer> dec_layers;
};

// What the decoder pieces need to know of a decoder: its tensors, sizes
// and the rules that differ between the two families.
struct DecoderSpec {
  std::span<const DecoderLayer> layers;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* final_norm = nullptr;
  ggml_tensor* head = nullptr;  // [d, vocab]
  int32_t d = 0;
  int32_t h = 0;
  int32_t head_size = 0;  // per-head width of the attention, the padding and the rotary
  int32_t ffn_dim = 0;
  float partial_rotary_factor = 1.0f;
  float rope_theta = 10000.0f;
  int32_t pad_multiple = 0;
  const char* family = kFamily;  // begins every message
  // Whether block `index` of `count` is named and marked for dumps; null:
  // every block.
  bool (*dump_block)(int index, int count) = nullptr;
};

// Moonshine's decoder: head size d / h, the tied embedding as head.
DecoderSpec decoder_spec(const Weights& w, const Hparams& hp);

// Derived sizes of the attention: padded head size and rotary dimensions.
int padded_head_size(int head_size, int pad_multiple);
int rotary_dims(int head_size, float partial_rotary_factor);

class MoonshineModel : public transcribe_model {
 public:
  MoonshineModel();
  ~MoonshineModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  Hparams hparams;
  Weights weights;
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
};

// Self-attention keys/values of n_ctx positions and cross-attention
// keys/values of cross_len frames, per layer (and per utterance in the
// batched form), in one cleared backend buffer. Layouts (elements):
//   self, layer l, utterance b, position p: ((l * n_batch + b) * n_ctx + p) * d
//   cross, layer l, utterance b, frame t:   ((l * n_batch + b) * T + t) * d
// with T the encoder length the graphs are built for. Keys are stored
// after the rotary embedding.
struct SelfCrossKvCache {
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t n_written = 0;
  int32_t cross_len = 0;
  int32_t n_batch = 1;
  bool cross_ready = false;
};

// type: GGML_TYPE_F32 or GGML_TYPE_F16. `family` begins the messages.
bool kv_cache_init(SelfCrossKvCache& cache, ggml_backend_t backend, int n_ctx, int cross_len, int d, int n_layers,
                   ggml_type type, const char* family = kFamily);
bool kv_cache_init_batched(SelfCrossKvCache& cache, ggml_backend_t backend, int n_ctx, int cross_len, int d,
                           int n_layers, int n_batch, ggml_type type, const char* family = kFamily);
void kv_cache_free(SelfCrossKvCache& cache) noexcept;
// Clears the buffer and the counters of an existing cache.
void kv_cache_reset(SelfCrossKvCache& cache) noexcept;

// Graph records; every pointer is borrowed from the graph context.
struct EncoderGraph {
  ggml_tensor* audio_in = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* final_out = nullptr;
  ggml_tensor* conv1_out = nullptr;
  ggml_tensor* groupnorm_out = nullptr;
  ggml_tensor* conv2_out = nullptr;
  ggml_tensor* conv3_out = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_cgraph* graph = nullptr;
  int32_t T = 0;
};

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* causal_mask = nullptr;  // F32 [n_past + n, n], only for n > 1
  ggml_tensor* argmax = nullptr;       // I32 [1], with the argmax flag
  ggml_tensor* logits = nullptr;       // F32 [vocab, n] log-probabilities, without it
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor* token_id = nullptr;
  ggml_tensor* pos_id = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* argmax = nullptr;
  int32_t max_n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* self_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* argmax = nullptr;
  int32_t max_n_kv = 0;
  int32_t B = 0;
  ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

// Which decoding path a run took and which strategy a batch chose.
enum class DecodePath { kNone, kRebuilt, kStepGraph };
enum class BatchStrategy { kNone, kSerial, kBatched };

// A test seam of the session (null by default, not reachable from the C
// interface): records the choices and can force the ones a GPU-type
// backend makes on any backend.
struct MoonshineTrace {
  bool force_gpu_choices = false;
  DecodePath path = DecodePath::kNone;
  BatchStrategy strategy = BatchStrategy::kNone;
  int32_t cache_builds = 0;  // caches created, over the session's life
};

class MoonshineSession : public transcribe_session {
 public:
  ~MoonshineSession() override;

  std::vector<float> enc_frames;  // T x d, frame-major
  int32_t T = 0;
  SelfCrossKvCache cache;
  bool flash_enc = true;
  bool flash_dec = true;
  MoonshineTrace* trace = nullptr;  // borrowed
  // The batched decode's cross mask, kept in a buffer of its own: written
  // once per batch, it must outlive every step's computation.
  ggml_tensor* cross_mask = nullptr;
  ggml_context* cross_mask_ctx = nullptr;
  ggml_backend_buffer_t cross_mask_buffer = nullptr;
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, Hparams& hp);
transcribe_status load_weights(ggml_context* ctx, const Hparams& hp, Weights& w);
// The model head both Moonshine families start their load with: the
// descriptor, the variant (the file's, or `default_variant`), an empty
// backend name, the family's capability defaults with no languages, the
// file's capability keys over them, then the file's language keys. Between
// the two reads a claimed translation or language detection, which no task
// path of these families honours, is cleared with a warning that starts
// with `family`. The first failing read's status.
transcribe_status open_model(const LoadContext& ctx, transcribe_model& model, const transcribe_arch* arch,
                             const char* default_variant, void (*set_capabilities)(transcribe_model*),
                             const char* family);
// The decoder layers, which both Moonshine families store alike: sizes
// `layers` to `n_layers` and binds each layer's 15 tensors
// "dec.blocks.<i>.<part>" in slot order through the weight-tensor check
// (d = decoder width, ffn_dim = the feed-forward width; fc1 holds its value
// and gate halves). 0, or TRANSCRIBE_ERR_GGUF_LOAD at the first tensor that
// fails, after the check's message starting with `family`.
transcribe_status bind_decoder_layers(const ggml_context* weights, const char* family, int64_t d, int64_t ffn_dim,
                                      int32_t n_layers, std::vector<DecoderLayer>& layers);

// Encoder.
// Frames for n samples; 0 when the input is too short for one frame.
int32_t encoder_frames(const Hparams& hp, int64_t n_samples);
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_samples, bool flash);
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* q,
                               ggml_tensor* k, ggml_tensor* v, ggml_tensor* out, const Hparams& hp, int h, int d,
                               bool flash);

// Decoder pieces. Each adds nodes to a graph under construction and returns
// the piece's output [d, n].
ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            ggml_tensor* out_w, int head_size, int pad_multiple, int d, bool flash);
ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int head_size, float partial_factor,
                    float theta);
ggml_tensor* self_attention_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                    const SelfCrossKvCache& cache, ggml_tensor* positions, ggml_tensor* mask,
                                    const DecoderLayer& layer_w, const DecoderSpec& spec, int layer, int n_past, int n,
                                    bool flash);
ggml_tensor* self_attention_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                 const SelfCrossKvCache& cache, ggml_tensor* position, ggml_tensor* row,
                                 ggml_tensor* mask, const DecoderLayer& layer_w, const DecoderSpec& spec, int layer,
                                 int max_n_kv, bool flash);
ggml_tensor* self_attention_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                         const SelfCrossKvCache& cache, ggml_tensor* positions, ggml_tensor* rows,
                                         ggml_tensor* mask, const DecoderLayer& layer_w, const DecoderSpec& spec,
                                         int layer, int max_n_kv, int B);
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, const SelfCrossKvCache& cache,
                             const DecoderLayer& layer_w, const DecoderSpec& spec, int layer, int T_enc, bool flash);
ggml_tensor* cross_attention_batched(ggml_context* ctx, ggml_tensor* x, const SelfCrossKvCache& cache,
                                     ggml_tensor* cross_mask, const DecoderLayer& layer_w, const DecoderSpec& spec,
                                     int layer, int T_enc, int B);
ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                       ggml_tensor* fc2_b, int f);

// Graph builders over a decoder description.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const DecoderSpec& spec, const SelfCrossKvCache& cache,
                                    int n_tokens, int n_past, int T_enc, bool argmax, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const DecoderSpec& spec, const SelfCrossKvCache& cache, int max_n_kv,
                           int T_enc, bool flash);
// `cross_mask`, when given, is a tensor F16 [T_enc, 1, 1, B] that lives
// outside the graph (written once for many steps); otherwise the graph has
// the input "step.cross_mask".
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderSpec& spec, const SelfCrossKvCache& cache,
                                          int max_n_kv, int T_enc, int B, bool flash,
                                          ggml_tensor* cross_mask = nullptr);
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderSpec& spec, const SelfCrossKvCache& cache,
                                  int T_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderSpec& spec, const SelfCrossKvCache& cache,
                                          int T_enc, int B);

// The same builders on Moonshine's own records.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                    const SelfCrossKvCache& cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const SelfCrossKvCache& cache,
                           int max_n_kv, int T_enc, bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const SelfCrossKvCache& cache, int max_n_kv, int T_enc, int B, bool flash);
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const SelfCrossKvCache& cache, int T_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const SelfCrossKvCache& cache, int T_enc, int B);

// The causal mask of a prompt graph: 0 where key p <= n_past + i for query
// row i, -1e9 elsewhere ([n_past + n, n], key fastest).
std::vector<float> causal_mask(int n_past, int n);
// The smallest of 64, 128, 256, ... that is at least n.
int step_window(int n);

// The session's cache element type: F16 for kv_type 2, else F32.
ggml_type cache_type(const MoonshineSession& session);
// Whether the session decodes with the GPU-type choices (step graph,
// batched decode): true on primary kinds other than 0, 1 and 7, or when
// the trace forces them; never while dumping.
bool gpu_choices(const MoonshineSession& session, const MoonshineModel& model);
// Creates the session's scheduler over the model's backends when missing.
transcribe_status ensure_sched(MoonshineSession& session, const MoonshineModel& model, const char* message);

// Releases the session's batched cross mask.
void free_cross_mask(MoonshineSession& s) noexcept;

// Encodes one utterance into frames (T x d) for the batched path; the
// encoder compute time is added to `encode_us`.
transcribe_status encode(MoonshineSession& session, const MoonshineModel& model, const float* pcm, int n_samples,
                         std::vector<float>& frames, int& T, int64_t& encode_us);

}  // namespace transcribe::moonshine

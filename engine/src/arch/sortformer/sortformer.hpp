// The Sortformer speaker diarizer: a FastConformer encoder, a projection, a
// post-LN transformer and a head that gives, per output frame, one activity
// probability per speaker. It runs chunk by chunk over a speaker cache, a
// FIFO of recent frames and the new chunk; the cache is compressed so that
// speaker columns stay consistent at a bounded cost per chunk.
//
// The network loads on its own (a "sortformer" model file) or embedded in
// another model under a tensor prefix; the Parakeet family drives an
// embedded one with `stream_forward` and the segment conversion below.
#pragma once

#include "arch/sortformer/hooks.hpp"
#include "conformer/fastconformer_encoder.hpp"
#include "devices.hpp"
#include "mel.hpp"
#include "model.hpp"
#include "model_loading.hpp"
#include "roles.hpp"
#include "session.hpp"
#include "transcribe.h"
#include "weight_storage.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The family extension of the DIARIZE role (extension kind 2), owned by
// the caller: struct_size at least 24, tag "SFDR".
struct transcribe_sortformer_diarize_ext {
  uint64_t struct_size;
  uint32_t tag;
  uint8_t reserved0[4];
  int32_t latency_preset;  // 0 the model's settings, 1 very high, 2 high, 3 low latency
  uint8_t reserved1[4];
};
static_assert(sizeof(transcribe_sortformer_diarize_ext) == 24);
static_assert(offsetof(transcribe_sortformer_diarize_ext, struct_size) == 0);
static_assert(offsetof(transcribe_sortformer_diarize_ext, tag) == 8);
static_assert(offsetof(transcribe_sortformer_diarize_ext, latency_preset) == 16);

namespace transcribe::sortformer {

inline constexpr const char* kFamily = kDescriptor.name;
inline constexpr const char* kDefaultVariant = "diar_streaming_sortformer_4spk-v2.1";
// "SFDR" read as a little-endian 32-bit value.
inline constexpr uint32_t kExtTag = uint32_t{'S'} | uint32_t{'F'} << 8 | uint32_t{'D'} << 16 | uint32_t{'R'} << 24;
inline constexpr uint64_t kExtSize = sizeof(transcribe_sortformer_diarize_ext);
inline constexpr int kGraphNodes = 8192;

struct SortformerHParams;
// Sizes for the file's encoder and transformer layer counts, the ordinary
// ones for ordinary files: the capacity of the chunk graph (and of the
// offline one), the scheduler's graph size, and the budget of a graph of
// that capacity (its context at least `floor_bytes`).
int64_t graph_nodes(const SortformerHParams& hp) noexcept;
int64_t sched_size(const SortformerHParams& hp) noexcept;
GraphBudget chunk_graph_budget(const SortformerHParams& hp, size_t floor_bytes) noexcept;
// A streaming chunk's context: the window's pre-encode graph (a fixed size)
// and the chunk graph, both at once.
GraphBudget chunk_context_budget(const SortformerHParams& hp) noexcept;
// The nodes of the transformer layers alone.
int64_t transformer_nodes(const SortformerHParams& hp) noexcept;

struct SortformerHParams {
  int32_t max_speakers = 4;
  int32_t frame_hop = 0;
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t enc_conv_kernel = 0;
  int32_t enc_subsampling_factor = 0;
  int32_t enc_subsampling_channels = 0;
  int32_t enc_feat_in = 0;
  int32_t enc_pos_emb_max_len = 0;
  std::string enc_conv_norm_type;
  int32_t tf_n_layers = 0;
  int32_t tf_d_model = 0;
  int32_t tf_n_heads = 0;
  int32_t tf_d_ff = 0;
  std::string tf_activation;
  bool tf_pre_ln = false;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  int32_t stream_chunk_len = 0;
  int32_t stream_spkcache_len = 0;
  int32_t stream_fifo_len = 0;
  int32_t stream_update_period = 0;
};

struct SortformerLayerWeights {
  ggml_tensor* norm_1_weight = nullptr;
  ggml_tensor* norm_1_bias = nullptr;
  ggml_tensor* q_weight = nullptr;
  ggml_tensor* q_bias = nullptr;
  ggml_tensor* k_weight = nullptr;
  ggml_tensor* k_bias = nullptr;
  ggml_tensor* v_weight = nullptr;
  ggml_tensor* v_bias = nullptr;
  ggml_tensor* out_weight = nullptr;
  ggml_tensor* out_bias = nullptr;
  ggml_tensor* norm_2_weight = nullptr;
  ggml_tensor* norm_2_bias = nullptr;
  ggml_tensor* ff_in_weight = nullptr;
  ggml_tensor* ff_in_bias = nullptr;
  ggml_tensor* ff_out_weight = nullptr;
  ggml_tensor* ff_out_bias = nullptr;
};

struct SortformerHeadWeights {
  ggml_tensor* encoder_proj_weight = nullptr;
  ggml_tensor* encoder_proj_bias = nullptr;
  std::vector<SortformerLayerWeights> layers;
  ggml_tensor* fc1_weight = nullptr;
  ggml_tensor* fc1_bias = nullptr;
  ggml_tensor* single_spk_head_weight = nullptr;
  ggml_tensor* single_spk_head_bias = nullptr;
  // Required and checked, read by no graph.
  ggml_tensor* spk_head_weight = nullptr;
  ggml_tensor* spk_head_bias = nullptr;
};

// The network core: standalone inside SortformerModel, or owned by another
// model for an embedded diarizer.
struct SortformerNet {
  SortformerHParams hparams;
  parakeet::ParakeetHParams encoder;
  parakeet::ParakeetEncoderWeights weights;
  SortformerHeadWeights head;
};

struct SortformerModel : transcribe_model {
  SortformerNet net;
  ggml_context* weights_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  std::unique_ptr<MelFrontend> frontend;

  ~SortformerModel() override;
};

// Streaming settings; the initialisers are the built-in values.
struct SortformerStreamParams {
  int32_t chunk_len = 0;
  int32_t left_context = 1;
  int32_t right_context = 1;
  int32_t fifo_len = 0;
  int32_t spkcache_len = 0;
  int32_t update_period = 0;
  int32_t silence_frames_per_speaker = 3;
  float silence_threshold = 0.2f;
  float score_floor = 0.25f;
  float latest_frame_bonus = 0.05f;
  float strong_boost_share = 0.75f;
  float weak_boost_share = 1.5f;
  float min_positive_share = 0.5f;
  int32_t placeholder_index = 99999;
  int32_t first_chunk_frames = 0;  // > 0: aligned chunking
  int32_t chunk_overlap_frames = 0;
  int32_t chunk_drop_frames = 0;
};

struct SortformerPreset {
  const char* name;
  int32_t chunk_len;
  int32_t right_context;
  int32_t fifo_len;
  int32_t update_period;
  int32_t spkcache_len;
};
inline constexpr SortformerPreset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

// Matrices are row-major, one row per frame (d embedding values or S
// probabilities).
struct SortformerCacheState {
  std::vector<float> spkcache;
  std::vector<float> spkcache_preds;
  int32_t spkcache_frames = 0;
  bool spkcache_preds_valid = false;
  std::vector<float> fifo;
  std::vector<float> fifo_preds;
  int32_t fifo_frames = 0;
  std::vector<float> silence_mean;
  int64_t silence_count = 0;
  std::vector<float> out_probs;
  int32_t out_frames = 0;
  int32_t compress_count = 0;

  // Empties everything; the silence mean becomes d zeros.
  void reset(int32_t d);
};

// What one chunk of a run looked like (mel frames for the window, encoder
// frames for the rest).
struct SortformerChunkTrace {
  int32_t window_begin = 0;
  int32_t window_end = 0;
  int32_t left_frames = 0;
  int32_t right_frames = 0;
  int32_t dropped_frames = 0;
  int32_t pre_frames = 0;  // pre-encoded frames of the window
  int32_t T = 0;           // concatenated frames the network saw; 0 when skipped
  int64_t elapsed_us = 0;  // the chunk's wall time, both graphs and the cache update
};

struct SortformerStreamState {
  ggml_context* ctx = nullptr;
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  SortformerCacheState cache;
  std::vector<float> mel_buf;
  std::vector<float> pre_buf;
  std::vector<float> input_buf;
  std::vector<float> output_buf;
  // Borrowed; when set, every chunk of a run is appended.
  std::vector<SortformerChunkTrace>* trace = nullptr;

  SortformerStreamState() = default;
  SortformerStreamState(const SortformerStreamState&) = delete;
  SortformerStreamState& operator=(const SortformerStreamState&) = delete;
  ~SortformerStreamState();
};

struct SortformerChunkGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* input = nullptr;    // "stream.concat.in" [d, T]
  ggml_tensor* pos_emb = nullptr;  // "stream.pos_emb.in" [d, 2T - 1]
  ggml_tensor* probs = nullptr;    // [S, T]

  bool ok() const { return graph != nullptr && input != nullptr && pos_emb != nullptr && probs != nullptr; }
};

struct SortformerSession : transcribe_diarize_session {
  std::vector<float> features;  // mel-major
  SortformerStreamState stream;

  ~SortformerSession() override;
};

// Loading.
transcribe_status load_hparams(const gguf_context* gguf, SortformerHParams& hp);
void derive_encoder_hparams(const SortformerHParams& hp, parakeet::ParakeetHParams& out);
// 4 unless the weight context holds, under the prefix, at least the
// tensors the layer counts need (checked before anything is sized).
transcribe_status check_tensor_count(const ggml_context* weights, const SortformerHParams& hp, const char* prefix);
transcribe_status load_conformer_weights(ggml_context* weights, const parakeet::ParakeetHParams& hp,
                                         parakeet::ParakeetEncoderWeights& out, const char* prefix);
transcribe_status load_weights(ggml_context* weights, const SortformerHParams& hp, SortformerHeadWeights& out,
                               const char* prefix);
transcribe_status fuse_batch_norm(std::vector<FastConformerBlockWeights>& blocks, int32_t channels,
                                  ggml_backend_t backend, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer);
transcribe_status load_embedded(const gguf_context* gguf, ggml_context* weights, const char* prefix,
                                SortformerNet& net);
transcribe_status fuse_net_batch_norm(SortformerNet& net, ggml_backend_t backend, ggml_context** out_ctx,
                                      ggml_backend_buffer_t* out_buffer);
MelConfig frontend_config(const SortformerHParams& hp);

// Streaming.
transcribe_status stream_forward(SortformerStreamState& state, const SortformerHParams& hp,
                                 const parakeet::ParakeetHParams& enc_hp,
                                 const parakeet::ParakeetEncoderWeights& enc_w, const SortformerHeadWeights& head,
                                 const char* backend_name, ggml_backend_sched_t sched, int32_t n_threads,
                                 const SortformerStreamParams& params, const float* features, int32_t n_mels,
                                 int32_t n_frames, SessionCore* session);
SortformerChunkGraph build_chunk_graph(ggml_context* ctx, const SortformerHParams& hp,
                                       const parakeet::ParakeetHParams& enc_hp,
                                       const parakeet::ParakeetEncoderWeights& enc_w,
                                       const SortformerHeadWeights& head, const char* backend_name, int32_t T);
// x [D, T] -> [D, T]; softmax attention when `flash` is false.
ggml_tensor* transformer_layer(ggml_context* ctx, const SortformerLayerWeights& w, ggml_tensor* x, int32_t D,
                               int32_t heads, int32_t T, bool flash = true);
// The head after the encoder: projection, transformer, ReLU, fc1, ReLU,
// single-speaker head, sigmoid; x [E, T] -> [S, T]. The projection and
// transformer outputs go to the optional pointers.
ggml_tensor* build_head(ggml_context* ctx, const SortformerHParams& hp, const SortformerHeadWeights& head,
                        ggml_tensor* x, int32_t T, ggml_tensor** proj_out = nullptr,
                        ggml_tensor** transformer_out = nullptr);
void rel_pos_table(std::vector<float>& table, std::vector<float>& scratch, int32_t n, int32_t d);

// The role.
int32_t max_speakers(const transcribe_model* model);
transcribe_diarize_session* create_session();
transcribe_status check_params(const transcribe_run_params* params);
transcribe_status diarize(transcribe_diarize_session* session, const float* pcm, int64_t n_samples,
                          const transcribe_run_params* params, DiarizationOutput& out);
transcribe_status forward(SortformerSession& session, const SortformerModel& model, int32_t n_mels,
                          int32_t n_frames, double frame_ms, int32_t latency_preset, DiarizationOutput& out);
transcribe_status offline_forward(SortformerSession& session, const SortformerModel& model, int32_t n_frames);
transcribe_status ensure_scheduler(SortformerSession& session, const SortformerModel& model);

}  // namespace transcribe::sortformer

namespace transcribe {

// Settings for one run: built-in values, the model's keys, the preset
// number (1 to 3; any other none), then the environment.
sortformer::SortformerStreamParams& sortformer_resolve_stream_params(sortformer::SortformerStreamParams& out,
                                                                     const sortformer::SortformerHParams& hp,
                                                                     int32_t preset);

// The cache logic of a run (host only).
void sortformer_update_speaker_cache(sortformer::SortformerCacheState& cache, const sortformer::SortformerStreamParams& params, int32_t S,
                                     int32_t d, const float* chunk_emb, int32_t n_chunk, const float* probs,
                                     int32_t T, int32_t left_frames, int32_t right_frames);
void sortformer_update_silence_profile(sortformer::SortformerCacheState& cache, float silence_threshold, const float* emb,
                                       const float* probs, int32_t n, int32_t S, int32_t d);
void sortformer_compress_speaker_cache(sortformer::SortformerCacheState& cache, const sortformer::SortformerStreamParams& params, int32_t S,
                                       int32_t d);
void sortformer_disable_low_scores(const float* probs, float* scores, int32_t n, int32_t S, int32_t min_positive);
void sortformer_boost_top_scores(float* scores, int32_t n, int32_t S, int32_t k, float scale);

// Per speaker, runs of frames above 0.5 become segments (1-based speaker
// ids, NaN probability), appended speaker by speaker.
void diarization_probs_to_speaker_segments(const float* probs, int32_t n_frames, int32_t n_speakers, double frame_ms,
                                           std::vector<ResultSpeakerSegment>& out);

}  // namespace transcribe

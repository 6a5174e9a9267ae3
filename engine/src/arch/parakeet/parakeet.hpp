// The Parakeet family: FastConformer encoder with a CTC, RNN-T or TDT head.
// Model and session records, loading, the head networks and their greedy
// decoders, single-utterance, long-form and batched recognition.
#pragma once

#include "arch/parakeet/hooks.hpp"
#include "arch/sortformer/sortformer.hpp"
#include "conformer/fastconformer_encoder.hpp"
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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::parakeet {

// ---- head networks ----

struct PredictorLstmLayer {
  std::vector<float> wx, wh, bias;  // host copies until uploaded
  ggml_tensor* t_wx = nullptr;      // [H, 4H]
  ggml_tensor* t_wh = nullptr;      // [H, 4H]
  ggml_tensor* t_bias = nullptr;    // [4H]
};

struct ParakeetPredictor {
  int32_t hidden = 0;
  int32_t vocab = 0;
  std::vector<float> embed;  // vocab rows of hidden floats
  std::vector<PredictorLstmLayer> layers;
  ggml_context* ctx = nullptr;
  ggml_backend_t backend = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  bool built = false;
  void release() noexcept;
};

struct ParakeetJoint {
  int32_t enc_dim = 0;
  int32_t pred_dim = 0;
  int32_t hidden = 0;
  int32_t n_out = 0;
  std::string activation;
  std::vector<float> enc_w, enc_b, pred_w, pred_b, out_b;  // host copies until uploaded
  ggml_context* ctx = nullptr;
  ggml_backend_t backend = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor* t_enc_w = nullptr;   // [enc_dim, J]
  ggml_tensor* t_enc_b = nullptr;   // [J]
  ggml_tensor* t_pred_w = nullptr;  // [pred_dim, J]
  ggml_tensor* t_pred_b = nullptr;  // [J]
  ggml_tensor* t_out_w = nullptr;   // [J, n_out]
  ggml_tensor* t_out_b = nullptr;   // [n_out]
  bool built = false;
  void release() noexcept;
};

struct LstmState {
  std::vector<std::vector<float>> h;
  std::vector<std::vector<float>> c;
};

// One decode call's predictor step graph on its own CPU backend.
struct PredictorStepGraph {
  int32_t hidden = 0;
  int32_t n_layers = 0;
  ggml_backend_t backend = nullptr;
  ggml_threadpool_t threadpool = nullptr;
  void (*threadpool_free)(ggml_threadpool_t) = nullptr;
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* x = nullptr;
  std::vector<ggml_tensor*> h_in, c_in, h_out, c_out;
  ggml_backend_buffer_t buffer = nullptr;
  bool built = false;
  PredictorStepGraph() = default;
  PredictorStepGraph(const PredictorStepGraph&) = delete;
  PredictorStepGraph& operator=(const PredictorStepGraph&) = delete;
  ~PredictorStepGraph() { release(); }
  void release() noexcept;
};

struct JointStepGraph {
  ggml_backend_t backend = nullptr;  // borrowed from the step graph
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* pred = nullptr;
  ggml_tensor* enc = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  bool built = false;
  JointStepGraph() = default;
  JointStepGraph(const JointStepGraph&) = delete;
  JointStepGraph& operator=(const JointStepGraph&) = delete;
  ~JointStepGraph() { release(); }
  void release() noexcept;
};

bool predictor_backend_init(ParakeetPredictor& predictor);
bool decoder_cpu_backend_init(ParakeetJoint& joint, const ggml_tensor* out_weight);
void parakeet_cpu_threadpool_init(PredictorStepGraph& step, const ParakeetPredictor& predictor, int n_threads);
void build_joint_graph(JointStepGraph& graph, const ParakeetJoint& joint, ggml_backend_t backend);
// The predictor's step graph and its context for `layers` LSTM layers.
GraphBudget predictor_step_budget(int64_t layers) noexcept;
void lstm_state_init(LstmState& state, int32_t layers, int32_t hidden);
bool project_encoder_frames(const ParakeetJoint& joint, ggml_backend_t backend, const float* enc, int32_t t,
                            int32_t d_model, std::vector<float>& out);
const float* predictor_compute(const ParakeetPredictor& predictor, PredictorStepGraph& step, int32_t token,
                               const LstmState& state_in, LstmState& state_out, std::vector<float>& embed_scratch);
bool joint_compute(const ParakeetJoint& joint, JointStepGraph& graph, const float* enc_row, const float* pred,
                   std::vector<float>& logits);
bool read_tensor_to_f32(const ggml_tensor* tensor, std::vector<float>& out);

// ---- decoders ----

struct EmittedToken {
  int32_t id = 0;
  float p = 0.0f;
  int32_t frame = 0;
  int32_t duration = 1;
};

struct ParakeetDecoder {
  int32_t head_kind = 0;
  ParakeetPredictor predictor;
  ParakeetJoint joint;
  int32_t ctc_classes = 0;
  int32_t ctc_blank = 0;
  int32_t ctc_dim = 0;
  std::vector<float> ctc_weight;
  std::vector<float> ctc_bias;
  std::vector<int32_t> durations;
  int32_t max_symbols = 0;
  bool global_budget = false;
  int32_t blank = 0;
  ParakeetDecoder() = default;
  ParakeetDecoder(const ParakeetDecoder&) = delete;
  ParakeetDecoder& operator=(const ParakeetDecoder&) = delete;
  ~ParakeetDecoder();
};

class ParakeetModel;

transcribe_status decoder_init(ParakeetModel& model, ParakeetDecoder& decoder);
transcribe_status decode_ctc(const ParakeetDecoder& d, const float* enc, int32_t t_enc, int32_t d_model,
                             int n_threads, std::vector<EmittedToken>& out);
transcribe_status decode_rnnt(const ParakeetDecoder& d, const float* enc, int32_t t_enc, int32_t d_model,
                              int n_threads, std::vector<EmittedToken>& out);
transcribe_status decode_tdt(const ParakeetDecoder& d, const float* enc, int32_t t_enc, int32_t d_model,
                             int n_threads, std::vector<EmittedToken>& out);
transcribe_status decode_rnnt_stream(const ParakeetDecoder& d, const float* enc, int32_t t_chunk, int32_t d_model,
                                     LstmState& state, int32_t& last_token, int32_t frame_offset, int n_threads,
                                     std::vector<EmittedToken>& out);
float token_entropy_confidence(const float* logits, int32_t n, std::vector<float>& scratch);

// ---- model and session ----

class ParakeetModel : public transcribe_model {
 public:
  ~ParakeetModel() override;
  Tokenizer* tokenizer() const override { return const_cast<Tokenizer*>(&tokenizer_); }

  Tokenizer tokenizer_;
  ParakeetHParams hparams;
  ParakeetWeights weights;
  ggml_context* tensor_ctx = nullptr;
  ModelDevices devices;
  WeightStorage storage;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* promote_ctx = nullptr;
  ggml_backend_buffer_t promote_buffer = nullptr;
  std::optional<MelFrontend> frontend;
  ParakeetDecoder decoder;
  // The embedded diarizer ("stt.parakeet.diarizer.embedded"): its network,
  // BatchNorm fusion and front end, all empty without one.
  std::unique_ptr<sortformer::SortformerNet> diarizer;
  ggml_context* diar_bn_ctx = nullptr;
  ggml_backend_buffer_t diar_bn_buffer = nullptr;
  std::optional<MelFrontend> diarizer_frontend;
  bool diarizer_embedded = false;
  std::string diarizer_prefix;
};

// Speaker information of one multi-speaker pass.
struct SpeakerSupervision {
  uint8_t inject = 0;
  float threshold = 0.5f;
  float zero_fill = 0.0f;
  std::vector<float> target;
  std::vector<float> others;
  std::vector<int32_t> kept_frames;
};

// ---- streaming ----

// The per-layer caches of cache-aware streaming and the positional
// projection memo. Slot 0 of a time cache is the oldest frame; the
// `cached_frames` real frames occupy the last slots, the others hold zeros.
struct ParakeetStreamCaches {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<ggml_tensor*> last_channel;  // [D, Ct] normalised attention input
  std::vector<ggml_tensor*> last_time;     // [Kc, D] convolution input
  std::vector<ggml_tensor*> last_k;        // [D, Ct] projected keys
  std::vector<ggml_tensor*> last_v;        // [D, Ct] projected values
  ggml_context* pos_proj_ctx = nullptr;
  ggml_backend_buffer_t pos_proj_buffer = nullptr;
  // Per layer the projection of P positional rows, [D, P] as the block's
  // position projection yields it; empty without a memo.
  std::vector<ggml_tensor*> pos_proj;
  int32_t pos_proj_rows = -1;
  int32_t cached_frames = 0;
  bool ready = false;
};

// A chunk graph kept for reuse while its key holds. The key also records
// the cache buffer the graph reads and writes, so a graph built over one
// cache block is never run over another.
struct StreamGraphCache {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* chunked_mask_in = nullptr;
  ggml_tensor* prompt_one_hot_in = nullptr;
  ggml_tensor* spk_mask_in = nullptr;
  ggml_tensor* bg_mask_in = nullptr;
  ggml_tensor* output = nullptr;
  std::vector<ggml_tensor*> channel_out, time_out, k_out, v_out;
  int32_t n_mel_frames = -1;
  int32_t drop_extra = -1;
  int32_t pos_proj_rows = -1;
  int32_t attn_kv_type = -1;
  bool speaker_masks = false;
  const ggml_backend_buffer* cache_buffer = nullptr;
  bool valid = false;
  void invalidate() noexcept;
};

// What the step hands to the chunk graph builder.
struct StreamCacheIO {
  std::vector<ggml_tensor*> channel_in, time_in;
  std::vector<ggml_tensor*> channel_out, time_out;
  std::vector<ggml_tensor*> k_in, v_in;
  std::vector<ggml_tensor*> k_out, v_out;
  std::vector<ggml_tensor*> pos_proj;
  int32_t pos_proj_rows = -1;
};

// The cache block of a cache-aware stream: what per-speaker streams swap
// whole, together with the decoder state.
struct StreamCacheBlock {
  ParakeetStreamCaches caches;
  int64_t frames_consumed = 0;  // mel frames handed to the encoder as new frames
  int64_t samples_dropped = 0;  // samples removed from the front of the audio
  int32_t att_context_left = 0;
  int32_t att_context_right = 0;
  int32_t first_chunk_frames = 0, first_chunk_total = 0;
  int32_t chunk_frames = 0, chunk_total = 0;
  int32_t first_drop = 0, drop_extra = 0;
  bool first_chunk = true;
  int32_t chunk_index = 0;
};

// The predictor state carried from step to step.
struct StreamDecoderState {
  LstmState lstm;
  int32_t last_token = -1;
  int64_t frame_offset = 0;  // stream-wide index of the next decoded frame
};

// What an observer of a stream sees of each cache-aware chunk after its step.
struct StreamChunkTrace {
  const float* mel = nullptr;  // n_mels rows of `total` frames
  int32_t n_mels = 0;
  int32_t total = 0;
  int32_t new_frames = 0;
  int32_t drop = 0;
  int64_t first_frame = 0;  // absolute mel frame of column 0 (negative: before the start)
  const float* enc = nullptr;  // enc_frames rows of d values
  int32_t enc_frames = 0;
  int32_t d = 0;
};

// ... and of each buffered window after its bookkeeping and encoding.
struct BufferedWindowTrace {
  int64_t start = 0;  // stream position of the window's first sample
  int64_t total = 0;  // samples, silence included
  const float* audio = nullptr;
  int32_t t_out = 0;  // encoder frames of the window
  int32_t skip = 0;
  int32_t count = 0;  // frames decoded
  int64_t frame_offset = 0;  // stream-wide index of the first decoded frame
};

struct ParakeetStream {
  // Diagnostics: called after each chunk or window when set.
  std::function<void(const StreamChunkTrace&)> on_chunk;
  std::function<void(const BufferedWindowTrace&)> on_window;
  bool buffered = false;
  transcribe_run_params run_params{};
  std::vector<float> pending_pcm;
  int64_t samples_fed = 0;
  StreamCacheBlock block;
  StreamGraphCache graph_cache;
  StreamDecoderState decoder;
  // Buffered windows, in encoder frames and in samples.
  int32_t left_frames = 0, centre_frames = 0, right_frames = 0;
  int32_t left_samples = 0, centre_samples = 0, right_samples = 0;
  // Positions are stream-wide; `pcm_base` is the stream position of
  // pending_pcm[0] (samples before it were dropped as no window needs them).
  int64_t window_end = 0;
  int64_t window_left = 0, window_centre = 0, window_right = 0;
  int64_t pcm_base = 0;
  bool steady = false;
  uint32_t window_index = 0;
};

class ParakeetSession : public transcribe_session {
 public:
  ~ParakeetSession() override;
  void on_release() override;

  ggml_tensor* last_enc_out = nullptr;
  std::vector<float> features;
  std::vector<float> pos_emb;
  std::vector<float> inv_freq;
  std::vector<float> enc_host;
  std::vector<EmittedToken> emitted;
  sortformer::SortformerStreamState diar_state;
  ParakeetStream stream;
};

// Frees the cache tensors and the memo (buffers before their contexts).
void release_stream_caches(ParakeetStreamCaches& caches) noexcept;

// The menus: the attention pair of a cache-aware model, the (L, C, R)
// window of a buffered one in encoder frames.
transcribe_status stream_config_cache_aware(const ParakeetModel& model, const transcribe_stream_params* stream,
                                            int32_t& left, int32_t& right);
transcribe_status stream_config_buffered(const ParakeetModel& model, const transcribe_stream_params* stream,
                                         int32_t& L, int32_t& C, int32_t& R);
void stream_rebuild_result(ParakeetSession& session, const ParakeetModel& model);
void stream_decoder_reset(ParakeetSession& session, const ParakeetModel& model);

// Cache-aware step.
transcribe_status init_stream_caches(ParakeetSession& session, const ParakeetModel& model);
EncoderGraph build_streaming_encoder_graph(ggml_context* ctx, const ParakeetWeights& weights,
                                           const ParakeetHParams& hp, int32_t n_mel_frames, int32_t drop_extra,
                                           StreamCacheIO& io, int32_t attn_kv_type, const char* backend_name,
                                           bool speaker_masks);
transcribe_status fill_pos_proj_cache(ParakeetSession& session, const ParakeetModel& model, int32_t P);
// The graph that fills that cache for `blocks` blocks: a projection and its
// copy a block.
GraphBudget pos_proj_budget(int64_t blocks) noexcept;
transcribe_status stream_step(ParakeetSession& session, const ParakeetModel& model, const float* mel,
                              int32_t n_mel_frames, int32_t drop_extra, int32_t consumed, const float* spk_values,
                              const float* bg_values, int32_t n_values);
// The chunk's attention mask, K key columns by T rows, 0 allowed, -inf not.
void fill_stream_chunk_mask(std::vector<float>& mask, int32_t K, int32_t T, int32_t t_cache, int32_t cached,
                            int32_t left, int32_t right);
// `rows` relative positional rows of d_model values for positions first,
// first - 1, ...: sin at 2i, cos at 2i + 1; `freqs` receives the
// frequencies.
void fill_relative_positions(std::vector<float>& table, std::vector<float>& freqs, int32_t d_model, int64_t rows,
                             int64_t first);
// T per-frame values, the first min(T, n) from `values`, the rest `fill`.
void upload_frame_values(ggml_tensor* t, const float* values, int32_t n, float fill);
std::vector<int32_t> stream_dump_layers(int32_t n_layers);

// Buffered step: one window of left context, centre and right context.
transcribe_status buffered_step(ParakeetSession& session, const ParakeetModel& model, int64_t new_samples, bool final,
                                int64_t extra_samples);

// The buffered window's attention mask, Q x Q (row = query), over the V
// valid frames of a window with L, C, R frames of context.
void fill_buffered_mask(std::vector<float>& out, int32_t Q, int32_t V, int32_t L, int32_t C, int32_t R);

// Writes the encoder taps of a computed graph when dumping is on.
void dump_encoder_taps(const EncoderGraph& g);

// ---- long form ----

struct LongFormConfig {
  int32_t sample_rate = 16000;
  double frame_seconds = 0.08;
  float speech_threshold = 0.5f;
  double min_speech_seconds = 0.1;
  double min_gap_seconds = 0.1;
  double max_segment_seconds = 30.0;
  double min_segment_seconds = 1.0;
  double min_pause_seconds = 0.2;
  double scan_block_seconds = 120.0;
  double last_block_floor_seconds = 0.1;
  double last_block_min_seconds = 0.5;
  int32_t min_scored_samples = 320;
};

struct TimeInterval {
  double start = 0.0;
  double end = 0.0;
};

struct AudioSpan {
  int64_t start = 0;
  int64_t length = 0;
};

struct VadGraph {
  ggml_tensor* mel_in = nullptr;
  PreEncodeMasks pre_encode_masks;
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* proj = nullptr;
  ggml_tensor* ctx = nullptr;
  ggml_tensor* prob = nullptr;
  ggml_cgraph* graph = nullptr;
};

using VadBlockFn = std::function<transcribe_status(int64_t offset, int64_t length, std::vector<TimeInterval>& out)>;

// ---- entry points ----

void set_capabilities(transcribe_model* model);

transcribe_status load_hparams(const gguf_context* gguf, ParakeetHParams& hp);
// Checks that keep later arithmetic sound: tensor count, convolution
// geometry, context limits, finite voice-activity settings.
transcribe_status check_hparams_bounds(const ParakeetHParams& hp, int64_t n_file_tensors);
// The session scheduler's graph size: the encoder's, or the diarizer's
// chunk graph's when the model carries a deeper one.
int64_t session_sched_size(const ParakeetModel& model) noexcept;
transcribe_status load_weights(ggml_context* tensor_ctx, ParakeetHParams& hp, ParakeetWeights& w);
transcribe_status fuse_batch_norm(ParakeetModel& model);
transcribe_status promote_conv_weights(ParakeetModel& model);

transcribe_status run_single(ParakeetSession& session, const ParakeetModel& model, const float* pcm,
                             int32_t n_samples, const transcribe_run_params& params,
                             const SpeakerSupervision* supervision);
transcribe_status decode(ParakeetSession& session, const ParakeetModel& model, const transcribe_run_params& params,
                         const float* frames, int32_t t, int32_t d, int32_t item, const char* dump_name);
transcribe_status build_result(ParakeetSession& session, const ParakeetModel& model,
                               const transcribe_run_params& params);
int32_t prompt_id_for_language(const ParakeetHParams& hp, const char* language);
bool is_control_token(const Tokenizer& tokenizer, int32_t id);
void normalize_spaces(std::string& text);
// Applies a timestamp kind to a result (None, Segment, Word trim).
void trim_result(transcribe_session& s, int32_t kind);
// Resolves Auto to the model's kind, trims, and marks the result valid.
void finish_result(transcribe_session& s, const transcribe_model& m, int32_t timestamps);
// The session's scheduler over the model's backends, created on first use.
bool ensure_scheduler(ParakeetSession& session, const ParakeetModel& model);
// Session key/value type to the encoder's attention cast.
int32_t attn_kv_type_of(int32_t kv_type);

LongFormConfig long_form_config(const ParakeetHParams& hp);
bool needs_long_form(const ParakeetModel& model, int64_t n_samples);
transcribe_status run_long_form(ParakeetSession& session, const ParakeetModel& model, const float* pcm,
                                int32_t n_samples, const transcribe_run_params& params);
transcribe_status long_form_segments(int64_t n_samples, const LongFormConfig& config, const VadBlockFn& block,
                                     std::vector<AudioSpan>& out);
std::vector<int64_t> scan_block_lengths(int64_t n_samples, const LongFormConfig& config);
std::vector<TimeInterval> find_pauses(std::vector<TimeInterval> speech, double total_seconds,
                                      const LongFormConfig& config);
std::vector<TimeInterval> vad_speech_intervals(const float* probs, int32_t count, const LongFormConfig& config);
transcribe_status vad_probs(ParakeetSession& session, const ParakeetModel& model, const float* pcm, int64_t n,
                            int32_t block_index, std::vector<float>& out);
// The speech head's graph and its context: a fixed size.
GraphBudget vad_budget() noexcept;
VadGraph build_vad_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp, int32_t n_frames,
                         const char* backend_name);
// Appends one segment's result, shifted to the whole audio, to `merged`.
void merge_segment_result(const transcribe_session& segment, int64_t start, int64_t length, int32_t sample_rate,
                          UtteranceResult& merged);

transcribe_status run_batch_encode(ParakeetSession& session, const ParakeetModel& model,
                                   const std::vector<std::vector<float>>& features,
                                   const std::vector<int32_t>& frames, const std::vector<int32_t>& samples,
                                   int32_t n_mels, int32_t t_max, int64_t feature_us,
                                   const transcribe_run_params& params);

}  // namespace transcribe::parakeet

// The voice-activity model: 16 kHz audio in frames of frame_samples samples,
// one speech probability per frame. The front end (framing with carried
// context, reflect padding, an STFT magnitude), the four encoder
// convolutions unrolled into dense products and the LSTM's input projection
// run as one graph over a batch of frames; the recurrence and the head run
// on the host, frame by frame.
#pragma once

#include "arch/silero_vad/hooks.hpp"
#include "devices.hpp"
#include "family_loading.hpp"
#include "model.hpp"
#include "model_loading.hpp"
#include "roles.hpp"
#include "transcribe.h"
#include "weight_storage.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <vector>

namespace transcribe::silero_vad {

inline constexpr const char* kFamily = kDescriptor.name;
// The graph's size: it has no depth, its front end and four dense stages
// are fixed by the family.
inline constexpr int64_t kGraphNodes = 64;
// Frames in one graph: at most kMaxBatch, at least kMinGraphFrames.
inline constexpr int32_t kMaxBatch = 256;
inline constexpr int32_t kMinGraphFrames = 4;
// Derived weights and per-batch buffers above this are refused at load.
inline constexpr uint64_t kDerivedSizeCap = uint64_t{256} << 20;

struct SileroHParams {
  int32_t sample_rate = 16000;
  int32_t n_fft = 256;
  int32_t hop_length = 128;
  int32_t frame_samples = 512;
  int32_t context_samples = 64;
  int32_t reflect_pad = 64;
  int32_t encoder_channels[5] = {0, 0, 0, 0, 0};
  int32_t encoder_strides[4] = {0, 0, 0, 0};
  int32_t lstm_hidden = 128;
  // Derived.
  int32_t n_freq = 0;         // n_fft / 2 + 1
  int32_t n_freq_padded = 0;  // n_freq rounded up to a multiple of 8
  int32_t window = 0;         // context + frame
  int32_t padded_window = 0;  // window + reflect padding
  // Time steps entering each encoder stage, and leaving the last one.
  int32_t stage_lengths[5] = {0, 0, 0, 0, 0};
};

// The file's fifteen tensors.
struct SileroWeights {
  ggml_tensor* stft_basis = nullptr;  // [n_fft, 2 n_freq]: real rows, then imaginary rows
  ggml_tensor* enc_w[4] = {nullptr, nullptr, nullptr, nullptr};  // [3, C_k, C_k+1]
  ggml_tensor* enc_b[4] = {nullptr, nullptr, nullptr, nullptr};  // [C_k+1]
  ggml_tensor* lstm_w_ih = nullptr;   // [C_4, 4H]
  ggml_tensor* lstm_w_hh = nullptr;   // [H, 4H]
  ggml_tensor* lstm_b_ih = nullptr;   // [4H]
  ggml_tensor* lstm_b_hh = nullptr;   // [4H]
  ggml_tensor* head_w = nullptr;      // [H]
  ggml_tensor* head_b = nullptr;      // [1]
};

struct Model : transcribe_model {
  SileroHParams hparams;
  SileroWeights weights;
  // Derived device tensors.
  ggml_tensor* basis_padded = nullptr;                              // [n_fft, 2 n_freq_padded]
  ggml_tensor* enc_dense[4] = {nullptr, nullptr, nullptr, nullptr};  // [C'_k L_k, L_k+1 C_k+1]
  ggml_tensor* enc_dense_bias[4] = {nullptr, nullptr, nullptr, nullptr};
  ggml_tensor* lstm_bias = nullptr;  // bias_ih + bias_hh
  ggml_context* weights_ctx = nullptr;
  WeightStorage storage;
  ggml_context* derived_ctx = nullptr;
  ggml_backend_buffer_t derived_buffer = nullptr;
  ModelDevices devices;
  // Host decoder: the recurrent matrix transposed ([i][g], H x 4H) and the head.
  std::vector<float> whh_t;
  std::vector<float> head_w;
  float head_b = 0.0f;

  ~Model() override;
};

// The GGUF load hook.
transcribe_status load_hparams(const gguf_context* gguf, SileroHParams& hp);
transcribe_status load_weights(ggml_context* weights_ctx, const SileroHParams& hp, SileroWeights& w);
// Chooses the model's backends. With a GGUF handle the weights are then
// placed by mapping the file where possible; without one (legacy file) the
// weight buffer is allocated for the caller to fill.
transcribe_status select_backend(Model& model, const transcribe_load_params* params, const LoadContext* ctx,
                                 const gguf_context* gguf);
transcribe_status build_derived_weights(Model& model);
// Sets role, feature bit and load time once a model is complete.
void finish_model(Model& model, const LoadClock& clock);

struct Session : transcribe_vad_session {
  std::vector<float> lstm_h;
  std::vector<float> lstm_c;
  std::vector<float> context;
  std::vector<float> padded;
  std::vector<float> windows;
  std::vector<float> gates;
  std::vector<float> gate_scratch;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* fe_windows = nullptr;
  ggml_tensor* fe_stft_mag = nullptr;
  ggml_tensor* enc_out[4] = {nullptr, nullptr, nullptr, nullptr};
  ggml_tensor* dec_gates_in = nullptr;
  int32_t graph_frames = 0;
  // Debug copies for the dumps, written at reset.
  std::vector<float> dump_mag;
  std::vector<float> dump_stage[4];
  std::vector<float> dump_h;
  std::vector<float> dump_c;
  std::vector<float> dump_probs;
  int64_t dump_frames = 0;

  void on_release() override;
};

int32_t frame_samples(const transcribe_model* model);
transcribe_vad_session* create_session();
void reset_session(transcribe_vad_session* session);
transcribe_status process(transcribe_vad_session* session, const float* pcm, int64_t n_frames, float* probabilities);

// Writes the batch's B frames into session.windows and carries the context.
void frame_windows(Session& session, const Model& model, const float* pcm, int32_t n_frames);
transcribe_status build_graph(Session& session, const Model& model, int32_t graph_frames);
transcribe_status compute_batch(Session& session, const Model& model, int32_t graph_frames, int32_t n_frames);
// The recurrence and the head over the batch's frames.
void lstm_decode(Session& session, const Model& model, int32_t n_frames, float* probabilities);
void flush_dumps(Session& session, const Model& model);

}  // namespace transcribe::silero_vad

namespace transcribe {

// Exponential clamped to [-87, 88], single precision, with the Cephes
// polynomial.
float silero_fast_exp(float x) noexcept;

}  // namespace transcribe

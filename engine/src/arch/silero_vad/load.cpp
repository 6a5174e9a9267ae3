// Loading a voice-activity model from GGUF: hyper-parameters with their
// checks, the fifteen weights, the backend choice and the derived weights
// the inference computes with.
#include "silero_vad.hpp"

#include "checked_math.hpp"
#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace transcribe::silero_vad {
namespace {

// An opened GGUF file becomes a ready Model in a fixed order: load_hparams reads and bounds the
// geometry, load_weights binds the named tensors, select_backend places them, and
// build_derived_weights reads them back and rearranges them for inference. The later steps size
// and index their arrays by that geometry without checking it again, so a new field needs its
// bounds in load_hparams. The legacy loader shares the steps from load_weights on and supplies its
// own geometry. Steps that can fail return a status, and loading stops at the first that is not
// zero.
transcribe_status invalid(const char* text) { return refuse("%s: invalid hparams: %s", kFamily, text); }

// Fixed-length arrays with this family's own text: the kit's array readers take any length.
transcribe_status req_array(const gguf_context* g, const char* key, size_t count, int32_t* out) {
  std::vector<int32_t> values;
  // The length must match before the copy, because `out` points to a fixed array of `count`
  // values. On failure it is left as it was.
  if (kv_get_i32_array(g, key, values) != 1 || values.size() != count) {
    transcribe_log(kLogError, "%s: KV \"%s\" missing or not an int32 array of %zu", kFamily, key, count);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::memcpy(out, values.data(), count * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

// Elements of stage k's dense matrix, or none when it overflows.
std::optional<uint64_t> dense_elements(const SileroHParams& hp, int k) {
  // Stage 0 reads the padded spectrum, so its input is wider than encoder_channels[0]. With 136
  // padded bins, 4 steps in and out and 128 output channels, the matrix has 544 * 512 = 278528
  // elements.
  const uint64_t in_c = static_cast<uint64_t>(k == 0 ? hp.n_freq_padded : hp.encoder_channels[k]);
  auto rows = checked_mul(in_c, static_cast<uint64_t>(hp.stage_lengths[k]));
  auto cols = checked_mul(static_cast<uint64_t>(hp.stage_lengths[k + 1]),
                          static_cast<uint64_t>(hp.encoder_channels[k + 1]));
  if (!rows || !cols) return std::nullopt;
  return checked_mul(*rows, *cols);
}

// A geometry within the per-value bounds can still ask for enormous derived
// matrices or batch buffers; such a file is refused before anything is
// allocated for it.
bool derived_sizes_fit(const SileroHParams& hp) {
  // The cap applies to the four matrices together, so the running sum is tested after each one.
  uint64_t dense_bytes = 0;
  for (int k = 0; k < 4; ++k) {
    auto n = dense_elements(hp, k);
    if (!n) return false;
    auto bytes = checked_mul(*n, uint64_t{sizeof(float)});
    auto sum = bytes ? checked_add(dense_bytes, *bytes) : std::nullopt;
    if (!sum || *sum > kDerivedSizeCap) return false;
    dense_bytes = *sum;
  }
  // The buffers are measured for a full batch. The plain products below cannot overflow, because
  // load_hparams has by then limited n_fft to 4096 and the first stage length to under 64000.
  const uint64_t frames = static_cast<uint64_t>(kMaxBatch);
  const uint64_t l0 = static_cast<uint64_t>(hp.stage_lengths[0]);
  auto windows = checked_mul(static_cast<uint64_t>(hp.n_fft) * l0, frames);
  // The factor 2 covers the real and the imaginary half.
  auto spectrum = checked_mul(uint64_t{2} * static_cast<uint64_t>(hp.n_freq_padded) * l0, frames);
  auto gates = checked_mul(uint64_t{4} * static_cast<uint64_t>(hp.lstm_hidden), frames);
  if (!windows || !spectrum || !gates) return false;
  auto total = checked_add(*windows, *spectrum);
  // An overflow leaves `total` empty, and the steps after it pass that on to the final test.
  total = total ? checked_add(*total, *gates) : std::nullopt;
  total = total ? checked_mul(*total, uint64_t{sizeof(float)}) : std::nullopt;
  return total && *total <= kDerivedSizeCap;
}

// Copies four bytes per element, so the tensor must hold F32. Going through the backend call makes
// this work for device memory too.
std::vector<float> read_back(const ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  return out;
}

// The vector must have as many values as the tensor has elements, since its own size sets the
// length of the copy.
void upload(ggml_tensor* t, const std::vector<float>& values) {
  ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
}

}  // namespace

Model::~Model() {
  // The derived context and buffer belong to the model as well and are released after the weight
  // storage. This also runs for a model whose loading stopped halfway.
  release_model_weights(weights_ctx, storage, devices, primary_backend,
                        {.after_storage = {ReleaseStep::context(derived_ctx), ReleaseStep::buffer(derived_buffer)}});
}

// Fills `hp` from the file and computes the remaining sizes. The checks build on each other, so
// their order matters: a value is bounded before it is added, divided by or used as a length.
transcribe_status load_hparams(const gguf_context* g, SileroHParams& hp) {
  KeyReader r(g, kFamily);
  r.i32("stt.frontend.sample_rate", hp.sample_rate)
      .i32("stt.frontend.n_fft", hp.n_fft)
      .i32("stt.frontend.hop_length", hp.hop_length)
      .i32("stt.vad.frame_samples", hp.frame_samples)
      .i32("stt.silero_vad.context_samples", hp.context_samples)
      .i32("stt.silero_vad.reflect_pad", hp.reflect_pad)
      .i32("stt.silero_vad.lstm_hidden", hp.lstm_hidden);
  if (auto st = r.status()) return st;
  if (auto st = req_array(g, "stt.silero_vad.encoder_channels", 5, hp.encoder_channels)) return st;
  if (auto st = req_array(g, "stt.silero_vad.encoder_strides", 4, hp.encoder_strides)) return st;

  if (hp.sample_rate != 16000) return invalid("stt.frontend.sample_rate must be 16000");
  // An even n_fft makes n_fft / 2 + 1 the exact number of bins, and a positive hop is needed for
  // the division further down.
  if (hp.n_fft <= 0 || hp.n_fft > 4096 || hp.n_fft % 2 != 0 || hp.hop_length <= 0 || hp.hop_length > hp.n_fft)
    return invalid("n_fft must be even and positive, 0 < hop_length <= n_fft");
  if (hp.frame_samples < 1 || hp.frame_samples > 16000 || hp.context_samples < 0 ||
      hp.context_samples > hp.frame_samples)
    return invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
  hp.n_freq = hp.n_fft / 2 + 1;
  // Rounds up to a multiple of 8: 129 becomes 136, while 136 would stay as it is.
  hp.n_freq_padded = (hp.n_freq + 7) / 8 * 8;
  hp.window = hp.context_samples + hp.frame_samples;
  // A reflection repeats samples from inside the window without its edge sample, so it must be
  // shorter than the window.
  if (hp.reflect_pad < 0 || hp.reflect_pad >= hp.window) return invalid("reflect_pad must be in [0, context + frame)");
  hp.padded_window = hp.window + hp.reflect_pad;
  // Guarantees at least one transform per frame, as the subtraction below cannot go negative.
  if (hp.padded_window < hp.n_fft) return invalid("padded frame shorter than n_fft");
  // Four gates of a multiple of 8 make a multiple of 32, the tile size that lstm_decode asserts.
  if (hp.lstm_hidden < 1 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0)
    return invalid("lstm_hidden must be a positive multiple of 8");
  if (hp.encoder_channels[0] != hp.n_freq) return invalid("encoder_channels[0] must equal n_fft / 2 + 1");
  // Counts the transforms that fit without running over the end: 640 padded samples, an n_fft of
  // 256 and a hop of 128 give 384 / 128 + 1 = 4.
  hp.stage_lengths[0] = (hp.padded_window - hp.n_fft) / hp.hop_length + 1;
  for (int i = 0; i < 4; ++i) {
    if (hp.encoder_channels[i + 1] < 1 || hp.encoder_channels[i + 1] > 4096 || hp.encoder_strides[i] < 1)
      return invalid("encoder channels and strides must be positive");
    // The output length of a kernel of 3 with one zero on each side. A length of 4 becomes 2 at
    // stride 2 and stays 4 at stride 1.
    hp.stage_lengths[i + 1] = (hp.stage_lengths[i] - 1) / hp.encoder_strides[i] + 1;
    if (hp.stage_lengths[i + 1] < 1) return invalid("encoder strides leave no time steps");
  }
  // The recurrence takes one vector of encoder_channels[4] values per frame, so a second time step
  // would have no place.
  if (hp.stage_lengths[4] != 1) return invalid("the encoder must end on a single time step");
  if (!derived_sizes_fit(hp)) return invalid("derived sizes exceed 256 MiB");
  return TRANSCRIBE_OK;
}

transcribe_status load_weights(ggml_context* ctx, const SileroHParams& hp, SileroWeights& w) {
  const QuantisableScope quantisable(kQuantisable);
  TensorBinder binder(ctx, kFamily);
  auto bind = [&](ggml_tensor*& slot, const char* name, std::initializer_list<int64_t> shape) {
    binder(slot, name, kVectorTypes, shape);
  };
  const int64_t H = hp.lstm_hidden;
  // Shapes name the innermost extent first. The basis has one row of n_fft values per bin, the
  // real rows before the imaginary ones.
  bind(w.stft_basis, "frontend.stft_basis", {hp.n_fft, 2 * int64_t{hp.n_freq}});
  for (int i = 0; i < 4; ++i)
    binder.layer(w.enc_w[i], "enc.%d.conv.weight", i, kVectorTypes,
                 {3, hp.encoder_channels[i], hp.encoder_channels[i + 1]});
  for (int i = 0; i < 4; ++i)
    binder.layer(w.enc_b[i], "enc.%d.conv.bias", i, kVectorTypes, {hp.encoder_channels[i + 1]});
  bind(w.lstm_w_ih, "lstm.weight_ih", {hp.encoder_channels[4], 4 * H});
  bind(w.lstm_w_hh, "lstm.weight_hh", {H, 4 * H});
  bind(w.lstm_b_ih, "lstm.bias_ih", {4 * H});
  bind(w.lstm_b_hh, "lstm.bias_hh", {4 * H});
  bind(w.head_w, "head.weight", {H});
  bind(w.head_b, "head.bias", {1});
  // The binder is asked once, after all tensors have been bound.
  return binder.status();
}

transcribe_status select_backend(Model& model, const transcribe_load_params* params, const LoadContext* ctx,
                                 const gguf_context* gguf) {
  // Missing params count as an automatic request, which becomes the processor below.
  int32_t request = params != nullptr ? params->backend_request : TRANSCRIBE_BACKEND_AUTO;
  ggml_backend_dev_t device =
      params != nullptr ? reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(params->device)) : nullptr;
  // The model is small: it stays on the processor unless the caller names
  // a device.
  if (params == nullptr || (request == TRANSCRIBE_BACKEND_AUTO && device == nullptr)) request = TRANSCRIBE_BACKEND_CPU;
  if (auto st = select_model_devices(request, device, kFamily, model.devices)) return st;
  model.backend_name = ggml_backend_name(model.devices.primary);
  model.primary_backend = model.devices.primary;
  // The two loaders part here: a GGUF file goes through map_file, while the legacy loader passes
  // null for both and gets an empty buffer to fill.
  if (gguf != nullptr && ctx != nullptr)
    return model.storage.map_file(*ctx, gguf, model.weights_ctx, model.devices, params, kFamily);
  return alloc_weight_buffer(model.weights_ctx, model.devices, kFamily, model.storage);
}

// Needs the weights bound and filled, since it reads their values back. It creates the tensors,
// allocates them together, then computes and uploads each one; what the host recurrence uses goes
// into plain vectors instead.
transcribe_status build_derived_weights(Model& model) {
  const SileroHParams& hp = model.hparams;
  const SileroWeights& w = model.weights;
  // The count has to cover the ten tensors created below: the basis, four matrices with their
  // biases, and the LSTM bias.
  model.derived_ctx = new_tensor_context(11, 0, true, nullptr);
  if (model.derived_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_context* dc = model.derived_ctx;
  const int64_t H4 = 4 * int64_t{hp.lstm_hidden};
  model.basis_padded = ggml_new_tensor_2d(dc, GGML_TYPE_F32, hp.n_fft, 2 * int64_t{hp.n_freq_padded});
  for (int k = 0; k < 4; ++k) {
    const int64_t in_c = k == 0 ? hp.n_freq_padded : hp.encoder_channels[k];
    const int64_t out_n = int64_t{hp.stage_lengths[k + 1]} * hp.encoder_channels[k + 1];
    model.enc_dense[k] = ggml_new_tensor_2d(dc, GGML_TYPE_F32, in_c * hp.stage_lengths[k], out_n);
    model.enc_dense_bias[k] = ggml_new_tensor_1d(dc, GGML_TYPE_F32, out_n);
  }
  model.lstm_bias = ggml_new_tensor_1d(dc, GGML_TYPE_F32, H4);
  // Allocates for the tensors the context holds at this point, so a new derived tensor must be
  // created above this line.
  model.derived_buffer = ggml_backend_alloc_ctx_tensors(dc, model.devices.primary);
  if (model.derived_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_buffer_set_usage(model.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

  // Padded basis: the real and the imaginary half each start on a multiple
  // of 8 rows; the rows between are zero.
  const std::vector<float> basis = read_back(w.stft_basis);
  const size_t n_fft = static_cast<size_t>(hp.n_fft);
  std::vector<float> padded(n_fft * 2 * static_cast<size_t>(hp.n_freq_padded), 0.0f);
  // With 129 bins padded to 136, real row r keeps its place and imaginary row 129 + r moves to 136
  // + r. Rows 129 to 135 and 265 to 271 stay zero.
  for (int32_t r = 0; r < hp.n_freq; ++r) {
    std::memcpy(&padded[static_cast<size_t>(r) * n_fft], &basis[static_cast<size_t>(r) * n_fft], n_fft * sizeof(float));
    std::memcpy(&padded[static_cast<size_t>(hp.n_freq_padded + r) * n_fft],
                &basis[static_cast<size_t>(hp.n_freq + r) * n_fft], n_fft * sizeof(float));
  }
  upload(model.basis_padded, padded);

  // Each stage is a convolution with kernel 3, its stride and one zero of
  // padding on each side; over the few time steps of one frame it unrolls
  // into one dense matrix. Input and output vectors are time-major.
  for (int k = 0; k < 4; ++k) {
    const std::vector<float> weight = read_back(w.enc_w[k]);
    const std::vector<float> bias = read_back(w.enc_b[k]);
    const int64_t c_in = hp.encoder_channels[k];
    const int64_t c_in_padded = k == 0 ? hp.n_freq_padded : c_in;
    const int64_t c_out = hp.encoder_channels[k + 1];
    const int64_t l_in = hp.stage_lengths[k];
    const int64_t l_out = hp.stage_lengths[k + 1];
    const int64_t cols = c_in_padded * l_in;
    // Starts at zero because the loops write only where a tap meets a real input; padding channels
    // and time steps out of the kernel's reach must add nothing.
    std::vector<float> dense(static_cast<size_t>(cols * l_out * c_out), 0.0f);
    std::vector<float> dense_bias(static_cast<size_t>(l_out * c_out));
    for (int64_t j = 0; j < l_out; ++j) {
      for (int64_t o = 0; o < c_out; ++o) {
        const int64_t row = j * c_out + o;
        // A convolution has one bias per output channel, so it is repeated for each time step.
        dense_bias[static_cast<size_t>(row)] = bias[static_cast<size_t>(o)];
        for (int64_t tap = 0; tap < 3; ++tap) {
          // At stride 2, output step 1 reads input steps 1, 2 and 3, while step 0 would read -1, 0
          // and 1.
          const int64_t t = j * hp.encoder_strides[k] + tap - 1;
          // This tap falls on the zero padding and contributes nothing, so it is left out.
          if (t < 0 || t >= l_in) continue;
          for (int64_t c = 0; c < c_in; ++c) {
            // The target column counts padded channels and the source index the real ones; mixing
            // them up would shift stage 0 after the first time step. The kernel tap is the
            // innermost extent of the stored weight.
            dense[static_cast<size_t>(row * cols + t * c_in_padded + c)] =
                weight[static_cast<size_t>((o * c_in + c) * 3 + tap)];
          }
        }
      }
    }
    upload(model.enc_dense[k], dense);
    upload(model.enc_dense_bias[k], dense_bias);
  }

  const std::vector<float> b_ih = read_back(w.lstm_b_ih);
  const std::vector<float> b_hh = read_back(w.lstm_b_hh);
  std::vector<float> combined(b_ih.size());
  // Both biases are constant and added to the same gates, so one sum serves. lstm_decode adds no
  // bias to the gates itself.
  for (size_t i = 0; i < combined.size(); ++i) combined[i] = b_ih[i] + b_hh[i];
  upload(model.lstm_bias, combined);

  // The recurrent product walks one hidden unit's gates contiguously.
  const std::vector<float> w_hh = read_back(w.lstm_w_hh);
  const size_t H = static_cast<size_t>(hp.lstm_hidden);
  const size_t G = 4 * H;
  model.whh_t.assign(H * G, 0.0f);
  // Transposes the matrix: the weight from hidden unit i to gate g moves from g * H + i to i * G +
  // g, where lstm_decode looks for it.
  for (size_t g = 0; g < G; ++g)
    for (size_t i = 0; i < H; ++i) model.whh_t[i * G + g] = w_hh[g * H + i];
  // Host copies, because the output head is computed outside the backend.
  model.head_w = read_back(w.head_w);
  model.head_b = read_back(w.head_b).at(0);
  return TRANSCRIBE_OK;
}

void finish_model(Model& model, const LoadClock& clock) {
  model.roles = TRANSCRIBE_ROLE_VAD;
  // Adds to the features already set instead of replacing them.
  model.features |= kFamilyFeatures;
  clock.finish(model);
}

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<Model>();
  open_family_descriptor(*ctx, *model, &kDescriptor, "silero-vad-v6.2");
  if (auto st = load_hparams(ctx->gguf.get(), model->hparams)) return st;

  gguf_init_params gp{};
  // The second opening creates the tensor descriptions without their data. Their context goes
  // straight into the model, whose destructor then releases it on an early return too.
  gp.no_alloc = true;
  gp.ctx = &model->weights_ctx;
  GgufHandle second(gguf_init_from_file(ctx->path.c_str(), gp));
  if (!second || model->weights_ctx == nullptr) {
    transcribe_log(kLogError, "%s: failed to reopen \"%s\" for tensor data", kFamily, ctx->path.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ctx->indexes.add(second.get());
  ctx->indexes.add(model->weights_ctx);
  if (auto st = load_weights(model->weights_ctx, model->hparams, model->weights)) return st;
  if (auto st = select_backend(*model, params, ctx, second.get())) return st;
  // Must come before build_derived_weights, which reads the tensor values.
  if (auto st = model->storage.read_file(*ctx, second.get(), model->weights_ctx, kFamily)) return st;
  second.reset();
  if (auto st = build_derived_weights(*model)) {
    transcribe_log(kLogError, "%s: derived weight allocation failed", kFamily);
    return st;
  }
  // `out` is set after this last step, so a failed load leaves the caller's pointer unchanged.
  finish_model(*model, clock);
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::silero_vad

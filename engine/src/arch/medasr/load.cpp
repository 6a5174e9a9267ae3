// Loading a MedASR file: capabilities, tokenizer, every key and its checks,
// every tensor, the weight storage, the BatchNorm fold and the front end;
// the session and its release hook.
#include "arch/medasr/medasr.hpp"

#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace transcribe::medasr {
namespace {

// The storage types the binder accepts, by role: the first list serves norms, biases, statistics
// and the front end's tables, the second convolution kernels and the CTC projection, the third the
// remaining weight matrices.
const auto kVector = kVectorTypes;
const auto kKernel = kKernelTypes;
const auto kMatrix = kMatrixTypes;

// Tensors per block.
constexpr int64_t kBlockTensors = 20;

// The sizes the graph and the front end need before anything is bound.
transcribe_status check_sizes(const MedAsrHParams& hp) {
  // The graph input is sized by num_mels but the first dense weight by num_mel_bins, so the two
  // must agree.
  if (hp.num_mel_bins != hp.num_mels)
    return refuse("medasr: encoder num_mel_bins (%d) != frontend num_mels (%d)", hp.num_mel_bins, hp.num_mels);
  // An even n_fft makes n_fft / 2 + 1 the exact bin count used for the filter bank, and the window
  // has to fit inside the transform.
  const bool frontend_ok = hp.n_fft >= 2 && hp.n_fft % 2 == 0 && hp.win_length >= 1 && hp.win_length <= hp.n_fft &&
                           hp.hop_length >= 1 && hp.sample_rate >= 1 && hp.num_mels >= 1;
  // The head width is divided out here without a guard, since load_hparams has already refused
  // n_heads <= 0. Zero blocks pass this check but are turned away by fuse_batch_norm; a zero
  // max_pos_emb means no audio limit is published.
  const bool encoder_ok = hp.hidden >= 1 && hp.intermediate >= 1 && hp.conv_kernel >= 1 && hp.sub_kernel >= 1 &&
                          hp.sub_channels >= 1 && hp.vocab_size >= 1 && hp.n_layers >= 0 && hp.max_pos_emb >= 0 &&
                          (hp.hidden / hp.n_heads) % 2 == 0;
  if (!frontend_ok || !encoder_ok) return refuse("medasr: encoder and frontend sizes must be positive (and the head width even)");
  return TRANSCRIBE_OK;
}

// Whether the file can hold the tensors of n_layers blocks at all; a count
// it cannot hold would only size the block list for nothing. The binding
// names a missing tensor precisely.
bool file_holds_layers(int32_t n_layers, int64_t n_tensors) {
  // The 20 are the 16 weights and 4 BatchNorm tensors that load_block_weights binds, so 18 blocks
  // need at least 360 tensors. Binding another tensor per block means raising the constant.
  return tensors_fit(n_tensors, {{kBlockTensors, n_layers}}, 0);
}

int64_t count_tensors(ggml_context* ctx) {
  int64_t n = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) ++n;
  return n;
}

}  // namespace

// weight_ctx is a raw pointer owned by the model, so it is released here by hand. A load that
// fails midway also ends up here with a partly filled model.
MedAsrModel::~MedAsrModel() {
  release_model_weights(weight_ctx, storage, devices, primary_backend);
  frontend.reset();
}

// Sets what holds for every file of this family. The audio limit depends on the file's keys, so
// load fills it in later.
void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 4;
  model->caps.supports_language_detect = 0;
  model->caps.supports_translate = 0;
  model->caps.supports_streaming = 0;
  model->features |= kFamilyFeatures;
}

// Milliseconds covered by one encoder frame. A hop of 160 at 16000 Hz with two stride-2
// convolutions gives 160 * 4 * 1000 / 16000 = 40, the step of the token grid. Missing rates give
// 0, which callers must read as unknown.
int64_t encoder_frame_ms(const MedAsrHParams& hp) {
  if (hp.hop_length <= 0 || hp.sample_rate <= 0) return 0;
  // Stands in when the subsampling keys are not set, and equals two stride-2 stages.
  int64_t factor = 4;
  if (hp.sub_stride > 0 && hp.sub_n_layers > 0) {
    factor = 1;
    // The bound stops the multiplication once the factor passes 32 bits; one more 32-bit stride
    // still fits in 64.
    for (int i = 0; i < hp.sub_n_layers && factor <= INT32_MAX; ++i) factor *= hp.sub_stride;
  }
  return int64_t{hp.hop_length} * factor * 1000 / hp.sample_rate;
}

// Reads the keys in two passes and checks them before any tensor is looked at. The encoder's shape
// rules come first, because check_sizes divides by n_heads.
transcribe_status load_hparams(const gguf_context* g, MedAsrHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  KeyReader r(g, kFamily, "stt.medasr.encoder.");
  r.i32("n_layers", hp.n_layers)
      .i32("hidden", hp.hidden)
      .i32("n_heads", hp.n_heads)
      .i32("n_kv_heads", hp.n_kv_heads)
      .i32("head_dim", hp.head_dim)
      .i32("intermediate", hp.intermediate)
      .str("hidden_act", hp.hidden_act)
      .i32("conv_kernel", hp.conv_kernel)
      .f32("conv_residual_w0", hp.conv_residual_w0)
      .f32("conv_residual_w1", hp.conv_residual_w1)
      .f32("ff_residual_w0", hp.ff_residual_w0)
      .f32("ff_residual_w1", hp.ff_residual_w1)
      .f32("layer_norm_eps", hp.layer_norm_eps)
      .i32("max_pos_emb", hp.max_pos_emb)
      .f32("batch_norm_momentum", hp.batch_norm_momentum)
      .f32("rope_theta", hp.rope_theta)
      .str("rope_type", hp.rope_type)
      .i32("num_mel_bins", hp.num_mel_bins)
      .i32("sub_kernel", hp.sub_kernel)
      .i32("sub_stride", hp.sub_stride)
      .i32("sub_channels", hp.sub_channels)
      .i32("sub_n_layers", hp.sub_n_layers);
  // The reads above are chained without a test in between, so the values may be used only after
  // this status check.
  if (auto st = r.status()) return st;

  // The order matters: n_heads is tested first, so the remainder never divides by zero.
  if (hp.n_heads <= 0 || hp.hidden % hp.n_heads != 0)
    return refuse("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
  // build_subsampling has exactly two convolutions written out. The first test fixes sub_n_layers
  // at 2, so comparing the stride with it demands a stride of 2.
  if (hp.sub_n_layers != 2 || hp.sub_stride != hp.sub_n_layers)
    return refuse("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
                  hp.sub_n_layers, hp.sub_stride);
  // build_attention passes fixed scaling arguments to the rotary step, so a file asking for
  // another variant would silently get wrong positions.
  if (hp.rope_type != "default") return refuse("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());

  // A second reader without the encoder prefix, since these keys are spelled out in full.
  KeyReader keys(g, kFamily);
  keys.i32("stt.medasr.ctc.vocab_size", hp.vocab_size).i32("stt.medasr.ctc.blank_id", hp.blank_id);
  read_mel_keys(keys, hp,
                {{MelKey::type},
                 {MelKey::sample_rate},
                 {MelKey::num_mels},
                 {MelKey::n_fft},
                 {MelKey::win_length},
                 {MelKey::hop_length},
                 {MelKey::window},
                 {MelKey::normalize},
                 {MelKey::pad_mode},
                 {MelKey::mel_norm}});
  keys.f32("stt.frontend.log_clamp_min", hp.log_clamp_min)
      .f32("stt.frontend.mel_lower_hz", hp.mel_lower_hz)
      .f32("stt.frontend.mel_upper_hz", hp.mel_upper_hz);
  if (auto st = keys.status()) return st;
  return check_sizes(hp);
}

// Looks up one block's tensors by name and checks type and shape, with sizes listed fastest axis
// first as ggml does. The BatchNorm statistics go to a separate struct because only the fold needs
// them.
transcribe_status load_block_weights(ggml_context* ctx, const MedAsrHParams& hp, int index, MedAsrBlockWeights& b,
                                     MedAsrRawBatchNorm& bn) {
  const int64_t H = hp.hidden, I = hp.intermediate, K = hp.conv_kernel;
  TensorBinder bind(ctx, kFamily, "enc.blocks." + std::to_string(index) + ".");
  bind(b.norm_ff1, "norm_ff1.weight", kVector, {H});
  // Input width comes first: {H, I} maps hidden to intermediate, and the matching down weight is
  // {I, H}.
  bind(b.ff1_up, "ff1_up.weight", kMatrix, {H, I});
  bind(b.ff1_down, "ff1_down.weight", kMatrix, {I, H});
  bind(b.norm_attn, "norm_attn.weight", kVector, {H});
  bind(b.attn_q, "attn_q.weight", kMatrix, {H, H});
  bind(b.attn_k, "attn_k.weight", kMatrix, {H, H});
  bind(b.attn_v, "attn_v.weight", kMatrix, {H, H});
  bind(b.attn_o, "attn_o.weight", kMatrix, {H, H});
  bind(b.norm_conv, "norm_conv.weight", kVector, {H});
  // Twice as many output channels as inputs; build_conv_module reshapes with the same 2 * hidden,
  // so both places must change together.
  bind(b.conv_pointwise1, "conv_pointwise1.weight", kKernel, {1, H, 2 * H});
  bind(b.conv_depthwise, "conv_depthwise.weight", kKernel, {K, 1, H});
  bind(b.conv_pointwise2, "conv_pointwise2.weight", kKernel, {1, H, H});
  bind(bn.weight, "conv_bn.weight", kVector, {H});
  bind(bn.bias, "conv_bn.bias", kVector, {H});
  bind(bn.running_mean, "conv_bn.running_mean", kVector, {H});
  bind(bn.running_var, "conv_bn.running_var", kVector, {H});
  bind(b.norm_ff2, "norm_ff2.weight", kVector, {H});
  bind(b.ff2_up, "ff2_up.weight", kMatrix, {H, I});
  bind(b.ff2_down, "ff2_down.weight", kMatrix, {I, H});
  bind(b.norm_post, "norm_post.weight", kVector, {H});
  return bind.status();
}

// Binds the tensors in three steps: the front end and subsampling, the blocks, then the output
// layers. It fills pointers only; the block lists are sized here and the folded BatchNorm comes
// later.
transcribe_status load_weights(ggml_context* ctx, const MedAsrHParams& hp, MedAsrWeights& w) {
  // Lives until the function returns, so it also covers the binds made in load_block_weights.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t H = hp.hidden, M = hp.num_mels, S = hp.sub_kernel, C = hp.sub_channels, V = hp.vocab_size;
  TensorBinder bind(ctx, kFamily);
  // Bands are the fastest axis in the file; mel_config transposes the table for the front end.
  bind(w.mel_filterbank, "frontend.mel_filterbank", kVector, {M, hp.n_fft / 2 + 1});
  bind(w.window, "frontend.window", kVector, {hp.win_length});
  bind(w.dense_0_w, "enc.subsampling.dense_0.weight", kMatrix, {int64_t{hp.num_mel_bins}, H});
  bind(w.dense_0_b, "enc.subsampling.dense_0.bias", kVector, {H});
  bind(w.conv_0_w, "enc.subsampling.conv_0.weight", kKernel, {S, H, H});
  bind(w.conv_0_b, "enc.subsampling.conv_0.bias", kVector, {H});
  bind(w.conv_1_w, "enc.subsampling.conv_1.weight", kKernel, {S, H, C});
  bind(w.conv_1_b, "enc.subsampling.conv_1.bias", kVector, {C});
  bind(w.dense_1_w, "enc.subsampling.dense_1.weight", kMatrix, {C, H});
  bind(w.dense_1_b, "enc.subsampling.dense_1.bias", kVector, {H});
  // Leaves before the block count is used, so a file lacking the basic tensors is reported for
  // those.
  if (!bind.ok()) return bind.status();
  // The counts come from the file: size nothing it cannot hold.
  if (!file_holds_layers(hp.n_layers, count_tensors(ctx)))
    return refuse("medasr: %d encoder blocks need more tensors than the file holds", hp.n_layers);
  // Checked before the lists are sized, with the same node figure the graph will be built with.
  if (auto st = check_graph_depths(kFamily, {{hp.n_layers, encoder_graph_nodes(hp)}})) return st;
  // Both lists get their final length at once, so the references handed to load_block_weights stay
  // valid through the loop.
  w.blocks.assign(static_cast<size_t>(hp.n_layers), MedAsrBlockWeights{});
  w.raw_bn.assign(static_cast<size_t>(hp.n_layers), MedAsrRawBatchNorm{});
  for (int l = 0; l < hp.n_layers; ++l)
    if (auto st = load_block_weights(ctx, hp, l, w.blocks[static_cast<size_t>(l)], w.raw_bn[static_cast<size_t>(l)]))
      return st;
  bind(w.out_norm, "enc.out_norm.weight", kVector, {H});
  // Stored as a width-1 convolution kernel; the graph reshapes it to [hidden, vocab].
  bind(w.ctc_w, "ctc.proj.weight", kKernel, {1, H, V});
  bind(w.ctc_b, "ctc.proj.bias", kVector, {V});
  return bind.status();
}

// Turns each channel's weight * (x - mean) / sqrt(var + eps) + bias into x * scale + shift. Weight
// 2, bias 1, mean 3 and variance 4 give a scale of about 1 and a shift of about -2. The tensors
// must already hold their data, so this runs after place_weights.
transcribe_status fuse_batch_norm(const MedAsrHParams& hp, MedAsrWeights& w) {
  if (hp.n_layers <= 0 || hp.hidden <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Also refuses a second call with layers present, because a successful fold empties the list.
  if (w.raw_bn.size() != static_cast<size_t>(hp.n_layers)) {
    transcribe_log(kLogError, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", w.raw_bn.size(),
                   hp.n_layers);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const size_t H = static_cast<size_t>(hp.hidden);
  w.bn_scale.assign(static_cast<size_t>(hp.n_layers), std::vector<float>(H, 0.0f));
  w.bn_shift.assign(static_cast<size_t>(hp.n_layers), std::vector<float>(H, 0.0f));
  // Host buffers reused for each layer; every read below overwrites all H values.
  std::vector<float> weight(H), bias(H), mean(H), var(H);
  for (int l = 0; l < hp.n_layers; ++l) {
    const MedAsrRawBatchNorm& bn = w.raw_bn[static_cast<size_t>(l)];
    if (bn.weight == nullptr || bn.bias == nullptr || bn.running_mean == nullptr || bn.running_var == nullptr) {
      transcribe_log(kLogError, "medasr fuse_batch_norm: missing raw BN tensor at layer %d", l);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The tensors may sit in device memory, so they are copied out through the backend rather than
    // read in place.
    ggml_backend_tensor_get(bn.weight, weight.data(), 0, H * sizeof(float));
    ggml_backend_tensor_get(bn.bias, bias.data(), 0, H * sizeof(float));
    ggml_backend_tensor_get(bn.running_mean, mean.data(), 0, H * sizeof(float));
    ggml_backend_tensor_get(bn.running_var, var.data(), 0, H * sizeof(float));
    std::vector<float>& scale = w.bn_scale[static_cast<size_t>(l)];
    std::vector<float>& shift = w.bn_shift[static_cast<size_t>(l)];
    for (size_t c = 0; c < H; ++c) {
      // The small term keeps a zero variance finite: the divisor is then about 0.00316, not 0.
      scale[c] = weight[c] / std::sqrt(var[c] + 1e-5f);
      // Uses the scale just computed, so the two lines cannot be swapped.
      shift[c] = bias[c] - mean[c] * scale[c];
      // A negative variance or broken statistics would write garbage into
      // every frame of every run.
      if (!std::isfinite(scale[c]) || !std::isfinite(shift[c])) {
        transcribe_log(kLogError, "medasr fuse_batch_norm: layer %d channel %d folds to a non-finite scale or shift",
                       l, static_cast<int>(c));
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
    }
  }
  // clear alone would keep the allocation; the raw pointers have no further use once folded.
  w.raw_bn.clear();
  w.raw_bn.shrink_to_fit();
  return TRANSCRIBE_OK;
}

// Starts from the file's sizes and then sets padding, window name and normalisation itself, so the
// strings read for those keys have no effect. Tensor data is read here, hence the weights must be
// placed first.
MelConfig mel_config(const MedAsrHParams& hp, const MedAsrWeights& w) {
  MelConfig c = mel_config_from(hp);
  c.pre_emphasis = 0.0f;
  c.f_min = hp.mel_lower_hz;
  c.f_max = hp.mel_upper_hz;
  c.pad_mode = "none";
  c.window = "hann_symmetric";
  c.normalize = "none";
  c.log_clamp_min = hp.log_clamp_min;
  // The stored window is handed over as win_length values. Without the tensor the list stays empty
  // and only the window's name describes it.
  if (w.window != nullptr) {
    c.window_values.resize(static_cast<size_t>(hp.win_length));
    ggml_backend_tensor_get(w.window, c.window_values.data(), 0, c.window_values.size() * sizeof(float));
  }
  if (w.mel_filterbank != nullptr) {
    // The file runs over the bands fastest; the front end wants each band's
    // bins together.
    const size_t M = static_cast<size_t>(hp.num_mels), K = static_cast<size_t>(hp.n_fft / 2 + 1);
    std::vector<float> file(M * K);
    ggml_backend_tensor_get(w.mel_filterbank, file.data(), 0, file.size() * sizeof(float));
    // With 128 bands and 257 bins, band 1's bin 2 moves from 2 * 128 + 1 = 257 to 1 * 257 + 2 =
    // 259.
    c.mel_filterbank.resize(M * K);
    for (size_t m = 0; m < M; ++m)
      for (size_t k = 0; k < K; ++k) c.mel_filterbank[m * K + k] = file[k * M + m];
  }
  return c;
}

// Each step relies on the ones before: keys give the sizes for binding, binding gives the tensors
// to place, and placed data feeds the fold and the front end. Any failure returns early, destroys
// the partial model and leaves *out untouched.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<MedAsrModel>();
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, "medasr", set_capabilities)) return st;
  const gguf_context* g = ctx->gguf.get();
  if (auto st = model->tokenizer_.load(g)) return st;
  MedAsrHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  const int64_t frame_ms = encoder_frame_ms(hp);
  // The position limit turned into time: 1000 positions of 40 ms make 40000 ms. It is 0 when
  // either figure is missing.
  model->caps.max_audio_ms = hp.max_pos_emb > 0 && frame_ms > 0 ? int64_t{hp.max_pos_emb} * frame_ms : 0;

  // Declared outside the call because place_weights still needs the handle after the tensor
  // directory has been opened.
  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weight_ctx, second)) return st;
  if (auto st = load_weights(model->weight_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weight_ctx, *model, model->devices,
                              model->storage))
    return st;
  if (auto st = fuse_batch_norm(hp, model->weights)) return st;
  model->frontend.reset();
  MelConfig mel = mel_config(hp, model->weights);
  // Checked before the front end is constructed from the same values; the config is moved away
  // right after, so it cannot be used below.
  if (auto st = check_mel_geometry(kFamily, mel)) return st;
  model->frontend.emplace(std::move(mel));
  // Comes last, so the recorded time covers the fold and the front end as well.
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

// Creates a session that refers to the model without owning it, so the model has to outlive the
// session.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr || model == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The descriptor check compares a pointer only; the cast confirms the object really has this
  // family's type, which later runs depend on.
  if (dynamic_cast<MedAsrModel*>(model) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<MedAsrSession>();
  session->model = model;
  read_session_params(params, *session, ContextLength::kLeaveZero);
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::medasr

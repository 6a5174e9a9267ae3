// Loading a SenseVoice GGUF file into a SenseVoiceModel, and the session.
#include "arch/sensevoice/sensevoice.hpp"

#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"
#include "session.hpp"
#include "teardown.hpp"

#include <cstdio>
#include <memory>
#include <span>

namespace transcribe::sensevoice {
namespace {

const auto kMatrix = kMatrixTypes;
const auto kVector = kVectorTypes;

// Tensors outside the blocks: two CMVN vectors, the prefix table, two
// norms of two tensors each and the head's two.
constexpr int64_t kOtherTensors = 9;
// The count matches the slots sanm_bind_block fills: two tensors each for the attention norm, the
// joint projection, the output projection, the second norm and both feed-forward layers, plus one
// convolution kernel without bias, so 6 x 2 + 1 = 13. It has to change together with that table,
// since check_bounds multiplies by it.
constexpr int64_t kBlockTensors = 13;

// Two readers are needed because the encoder and special-row keys share a family prefix, while the
// front end's keys are spelled out in full. A failure in the first group returns before the second
// is read, so the caller gets the earliest error.
transcribe_status read_keys(const gguf_context* g, SenseVoiceHParams& hp) {
  KeyReader r(g, kFamily, "stt.sensevoice.");
  read_sanm_encoder_keys(r, hp)
      .i32("special.lang_auto", hp.lang_auto)
      .i32("special.lang_zh", hp.lang_zh)
      .i32("special.lang_en", hp.lang_en)
      .i32("special.lang_yue", hp.lang_yue)
      .i32("special.lang_ja", hp.lang_ja)
      .i32("special.lang_ko", hp.lang_ko)
      .i32("special.lang_nospeech", hp.lang_nospeech)
      .i32("special.withitn", hp.withitn)
      .i32("special.woitn", hp.woitn);
  if (!r.ok()) return r.status();
  KeyReader front(g, kFamily);
  return read_kaldi_fbank_keys(front, hp).status();
}

// Checks each value on its own and against the others before anything is sized from it. At least
// two blocks are required because the first is bound separately and the rest go into a list of
// n_blocks - 1. The kernel must be odd so that padding by (k - 1) / 2 keeps the row count: 11 pads
// 5 and gives T rows, while 10 would pad 4 and give T - 1, which could not be added to the values.
transcribe_status check_values(const SenseVoiceHParams& hp) {
  if (hp.n_blocks <= 1 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.n_heads <= 0 ||
      hp.d_ff <= 0 || hp.kernel_size <= 0 || hp.kernel_size % 2 == 0)
    return refuse(
        "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d — kernel must be positive and odd)",
        hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
  // The test above has already ruled out zero heads, so the remainder is defined. Attention
  // reshapes each row into n_heads equal parts, for example 512 / 4 = 128 values per head.
  if (hp.d_model % hp.n_heads != 0)
    return refuse("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0 ||
      hp.lfr_m <= 0 || hp.lfr_n <= 0)
    return refuse("sensevoice: frontend dimensions must be positive");
  // Multiplied in 64 bits so that large header values cannot wrap round to a matching width. With
  // 80 mel bands and 7 stacked frames, d_input must be 560.
  const int64_t stacked = int64_t{hp.num_mels} * int64_t{hp.lfr_m};
  if (int64_t{hp.d_input} != stacked)
    return refuse("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", hp.d_input,
                hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
  // From here on the settings are names, and each has one accepted value. Any other is refused at
  // load, because the graph and the front end would otherwise run with different arithmetic from
  // what the file asks for.
  if (hp.attention_type != "sanm")
    return refuse("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                hp.attention_type.c_str());
  if (hp.frontend_type != "kaldi_fbank_lfr")
    return refuse("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                hp.frontend_type.c_str());
  if (hp.window != "hamming")
    return refuse("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)", hp.window.c_str());
  // This value goes with load, which turns the front end's normalisation on unconditionally.
  if (hp.normalize != "per_feature")
    return refuse("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                hp.normalize.c_str());
  if (hp.fbank_style != "kaldi_htk")
    return refuse("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                hp.fbank_style.c_str());
  return TRANSCRIBE_OK;
}

// Refusals of values that would make the graph read outside the prefix
// table, size the block lists beyond the file or drive huge allocations.
transcribe_status check_bounds(const SenseVoiceHParams& hp, int64_t n_file_tensors) {
  // Each row is paired with its key so that the refusal can name the one that is out of range.
  const struct {
    const char* name;
    int32_t row;
  } rows[] = {{"lang_auto", hp.lang_auto}, {"lang_zh", hp.lang_zh},   {"lang_en", hp.lang_en},
              {"lang_yue", hp.lang_yue},   {"lang_ja", hp.lang_ja},   {"lang_ko", hp.lang_ko},
              {"lang_nospeech", hp.lang_nospeech}, {"withitn", hp.withitn}, {"woitn", hp.woitn}};
  for (const auto& r : rows) {
    if (r.row < 0 || r.row >= kPrefixRows)
      return refuse("sensevoice: special row %s = %d is outside the 16-row prefix table", r.name, r.row);
  }
  // A lower bound, so a file with extra tensors still passes. With 50 main and 20 second-stack
  // blocks it needs 70 x 13 + 9 = 919 tensors. Both counts are widened before the addition, and
  // check_values has already made sure neither is negative.
  const int64_t needed = (int64_t{hp.n_blocks} + int64_t{hp.tp_blocks}) * kBlockTensors + kOtherTensors;
  if (needed > n_file_tensors)
    return refuse("sensevoice: %d main and %d second-stack blocks need %lld tensors, the file holds %lld", hp.n_blocks,
                hp.tp_blocks, static_cast<long long>(needed), static_cast<long long>(n_file_tensors));
  if (auto st = check_graph_depths(kFamily, {{encoder_blocks(hp), encoder_budget(hp).nodes}})) return st;
  // The front end derives its window and its power-of-two transform size from this length, so the
  // cap has to hold before one is constructed. A length of 400, for instance, leads to a transform
  // of 512.
  if (hp.win_length > kMaxFrameLength)
    return refuse("sensevoice: frontend win_length %d exceeds the limit %d", hp.win_length, kMaxFrameLength);
  return TRANSCRIBE_OK;
}

}  // namespace

// The weights are released while the storage they were placed in still exists, and the mapping
// goes last. The front end holds its own copies of the normalisation vectors, so its place between
// the two is not critical.
SenseVoiceModel::~SenseVoiceModel() {
  release_model_weights(weights_ctx, storage, devices, primary_backend);
  frontend.reset();
  storage.unmap();
}

// Passed to open_family_model as a callback, so it uses constants and reads no hyperparameters,
// which load fills in only later.
void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_translate = 0;
  model->caps.supports_language_detect = 0;
  model->caps.supports_streaming = 0;
  // A recommendation and not a hard limit: longer audio makes the run log a warning and carry on.
  model->caps.max_audio_ms = int64_t{kWindowSeconds} * 1000;
  model->features |= feature_set({kFeatureFamilyMark, kFeatureItn});
}

// The order matters: check_bounds does arithmetic on block counts that check_values has already
// found sensible. The vocabulary size is not set here; load takes it from the tokenizer
// afterwards.
transcribe_status load_hparams(const gguf_context* gguf, SenseVoiceHParams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp)) return st;
  return check_bounds(hp, gguf_get_n_tensors(gguf));
}

// Turns the binder's yes or no into a status. The input width is separate from d_model because the
// first block takes the stacked feature width.
transcribe_status load_block_weights(ggml_context* ctx, const std::string& prefix, int64_t input_width,
                                     int64_t d_model, int64_t d_ff, int64_t kernel_size, SanmBlockWeights& out) {
  return sanm_bind_block(ctx, prefix, input_width, d_model, d_ff, kernel_size, kFamily, out) ? TRANSCRIBE_OK
                                                                                              : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Fills `w` with pointers to tensors owned by `ctx`, checking name, type and shape on the way. The
// vocabulary size must be known by now, since the head's shape depends on it. On failure `w` may
// be partly filled.
transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights& w) {
  // A named local, so the scope lasts until the function returns and covers all the binds below.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (hp.vocab_size <= 0)
    return refuse("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)", hp.vocab_size);
  TensorBinder bind(ctx, kFamily);
  const int64_t D = hp.d_input, d = hp.d_model, F = hp.d_ff, K = hp.kernel_size;
  bind(w.cmvn_shift, "frontend.cmvn.shift", kVector, {D});
  bind(w.cmvn_scale, "frontend.cmvn.scale", kVector, {D});
  bind(w.embed, "enc.embed.weight", kVector, {D, kPrefixRows});
  if (!bind.ok()) return bind.status();
  // The one block that goes from width D to width d; all later ones are d to d.
  if (auto st = load_block_weights(ctx, "enc.encoders0.0", D, d, F, K, w.encoders0)) return st;
  // load_hparams has checked that the file holds these blocks' tensors.
  w.encoders.assign(static_cast<size_t>(hp.n_blocks - 1), SanmBlockWeights{});
  // Numbering restarts at 0 after the separate first block, so 50 blocks give enc.encoders.0 to
  // enc.encoders.48.
  for (int i = 0; i + 1 < hp.n_blocks; ++i) {
    if (auto st = load_block_weights(ctx, "enc.encoders." + std::to_string(i), d, d, F, K,
                                     w.encoders[static_cast<size_t>(i)]))
      return st;
  }
  bind(w.after_norm_w, "enc.after_norm.weight", kVector, {d});
  bind(w.after_norm_b, "enc.after_norm.bias", kVector, {d});
  if (!bind.ok()) return bind.status();
  // Zero second-stack blocks is allowed: the list is then empty, but the tp_norm tensors below are
  // still required.
  w.tp_encoders.assign(static_cast<size_t>(hp.tp_blocks), SanmBlockWeights{});
  for (int i = 0; i < hp.tp_blocks; ++i) {
    if (auto st = load_block_weights(ctx, "enc.tp_encoders." + std::to_string(i), d, d, F, K,
                                     w.tp_encoders[static_cast<size_t>(i)]))
      return st;
  }
  bind(w.tp_norm_w, "enc.tp_norm.weight", kVector, {d});
  bind(w.tp_norm_b, "enc.tp_norm.bias", kVector, {d});
  bind(w.ctc_head_w, "ctc.head.weight", kMatrix, {d, hp.vocab_size});
  bind(w.ctc_head_b, "ctc.head.bias", kVector, {hp.vocab_size});
  return bind.status();
}

// The model stays in a unique_ptr until the end, so each early return destroys whatever was built
// and leaves `*out` untouched. On success the caller owns it.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<SenseVoiceModel>();
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, "sensevoice-small", set_capabilities)) return st;
  const gguf_context* g = ctx->gguf.get();
  if (auto st = model->tokenizer_.load(g)) return st;
  SenseVoiceHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  // Must come after the tokenizer is loaded and before the weights are bound, because the CTC head
  // is checked against this size.
  hp.vocab_size = static_cast<int32_t>(model->tokenizer_.tokens.size());
  model->caps.max_audio_ms = int64_t{kWindowSeconds} * 1000;

  GgufHandle second;
  // Gives the context of tensor descriptions first; binding then picks the tensors out, and
  // place_weights provides their data. The normalisation vectors can be read only after that last
  // step.
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weights_ctx, second)) return st;
  if (auto st = build_sensevoice_weights(model->weights_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;

  // The front end last: its normalisation comes from the loaded weights.
  KaldiFbankConfig config;
  config.num_mels = hp.num_mels;
  config.sample_rate = hp.sample_rate;
  config.frame_length = hp.win_length;
  config.frame_shift = hp.hop_length;
  config.lfr_m = hp.lfr_m;
  config.lfr_n = hp.lfr_n;
  config.feature_dim = hp.d_input;
  config.upscale_samples = hp.upscale_samples ? 1 : 0;
  config.apply_cmvn = 1;
  // Both vectors get exactly feature_dim values, which is the condition under which compute
  // applies the normalisation.
  config.cmvn_shift.resize(static_cast<size_t>(hp.d_input));
  config.cmvn_scale.resize(static_cast<size_t>(hp.d_input));
  // Goes through the backend call because the tensor's data may sit in device memory that the host
  // cannot address directly.
  ggml_backend_tensor_get(model->weights.cmvn_shift, config.cmvn_shift.data(), 0,
                          config.cmvn_shift.size() * sizeof(float));
  ggml_backend_tensor_get(model->weights.cmvn_scale, config.cmvn_scale.data(), 0,
                          config.cmvn_scale.size() * sizeof(float));
  model->frontend = std::make_unique<KaldiFbankFrontend>(std::move(config));

  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The arch comparison refuses models of other families before the cast confirms the concrete
  // type.
  if (out == nullptr || model == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (dynamic_cast<SenseVoiceModel*>(model) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<SenseVoiceSession>();
  // The session keeps a plain pointer, so the model must outlive it.
  session->model = model;
  read_session_params(params, *session, ContextLength::kLeaveZero);
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sensevoice

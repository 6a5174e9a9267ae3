// Loading a SenseVoice GGUF file into a SenseVoiceModel, and the session.
#include "arch/sensevoice/sensevoice.hpp"

#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <span>

namespace transcribe::sensevoice {
namespace {

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <class... Args>
transcribe_status fail(const char* format, Args... args) {
  transcribe_log(kLogError, format, args...);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

const ggml_type kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
const ggml_type kVector[] = {GGML_TYPE_F32};

// Tensors outside the blocks: two CMVN vectors, the prefix table, two
// norms of two tensors each and the head's two.
constexpr int64_t kOtherTensors = 9;
constexpr int64_t kBlockTensors = 13;

transcribe_status read_keys(const gguf_context* g, SenseVoiceHParams& hp) {
  transcribe_status st = TRANSCRIBE_OK;
  auto u = [&](const char* key, int32_t& out) {
    if (st != TRANSCRIBE_OK) return;
    uint32_t v = 0;
    st = kv_req_u32(g, key, kFamily, v);
    if (st == TRANSCRIBE_OK) out = static_cast<int32_t>(v);
  };
  auto s = [&](const char* key, std::string& out) {
    if (st == TRANSCRIBE_OK) st = kv_req_str(g, key, kFamily, out);
  };
  auto b = [&](const char* key, bool& out) {
    if (st == TRANSCRIBE_OK) st = kv_opt_bool(g, key, kFamily, true, out);
  };
  auto f = [&](const char* key, float& out) {
    if (st == TRANSCRIBE_OK) st = kv_req_f32(g, key, kFamily, out);
  };
  u("stt.sensevoice.encoder.n_blocks", hp.n_blocks);
  u("stt.sensevoice.encoder.tp_blocks", hp.tp_blocks);
  u("stt.sensevoice.encoder.d_model", hp.d_model);
  u("stt.sensevoice.encoder.d_input", hp.d_input);
  u("stt.sensevoice.encoder.n_heads", hp.n_heads);
  u("stt.sensevoice.encoder.d_ff", hp.d_ff);
  u("stt.sensevoice.encoder.kernel_size", hp.kernel_size);
  u("stt.sensevoice.encoder.sanm_shift", hp.sanm_shift);
  s("stt.sensevoice.encoder.attention_type", hp.attention_type);
  b("stt.sensevoice.encoder.normalize_before", hp.normalize_before);
  u("stt.sensevoice.special.lang_auto", hp.lang_auto);
  u("stt.sensevoice.special.lang_zh", hp.lang_zh);
  u("stt.sensevoice.special.lang_en", hp.lang_en);
  u("stt.sensevoice.special.lang_yue", hp.lang_yue);
  u("stt.sensevoice.special.lang_ja", hp.lang_ja);
  u("stt.sensevoice.special.lang_ko", hp.lang_ko);
  u("stt.sensevoice.special.lang_nospeech", hp.lang_nospeech);
  u("stt.sensevoice.special.withitn", hp.withitn);
  u("stt.sensevoice.special.woitn", hp.woitn);
  s("stt.frontend.type", hp.frontend_type);
  u("stt.frontend.num_mels", hp.num_mels);
  u("stt.frontend.sample_rate", hp.sample_rate);
  u("stt.frontend.n_fft", hp.n_fft);
  u("stt.frontend.win_length", hp.win_length);
  u("stt.frontend.hop_length", hp.hop_length);
  s("stt.frontend.window", hp.window);
  s("stt.frontend.normalize", hp.normalize);
  s("stt.frontend.fbank_style", hp.fbank_style);
  f("stt.frontend.dither", hp.dither);
  b("stt.frontend.upscale_samples", hp.upscale_samples);
  b("stt.frontend.snip_edges", hp.snip_edges);
  u("stt.frontend.lfr_m", hp.lfr_m);
  u("stt.frontend.lfr_n", hp.lfr_n);
  return st;
}

transcribe_status check_values(const SenseVoiceHParams& hp) {
  if (hp.n_blocks <= 1 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.n_heads <= 0 ||
      hp.d_ff <= 0 || hp.kernel_size <= 0 || hp.kernel_size % 2 == 0)
    return fail(
        "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d — kernel must be positive and odd)",
        hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
  if (hp.d_model % hp.n_heads != 0)
    return fail("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0 ||
      hp.lfr_m <= 0 || hp.lfr_n <= 0)
    return fail("sensevoice: frontend dimensions must be positive");
  const int64_t stacked = int64_t{hp.num_mels} * int64_t{hp.lfr_m};
  if (int64_t{hp.d_input} != stacked)
    return fail("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", hp.d_input,
                hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
  if (hp.attention_type != "sanm")
    return fail("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                hp.attention_type.c_str());
  if (hp.frontend_type != "kaldi_fbank_lfr")
    return fail("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                hp.frontend_type.c_str());
  if (hp.window != "hamming")
    return fail("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)", hp.window.c_str());
  if (hp.normalize != "per_feature")
    return fail("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                hp.normalize.c_str());
  if (hp.fbank_style != "kaldi_htk")
    return fail("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                hp.fbank_style.c_str());
  return TRANSCRIBE_OK;
}

// Refusals of values that would make the graph read outside the prefix
// table, size the block lists beyond the file or drive huge allocations.
transcribe_status check_bounds(const SenseVoiceHParams& hp, int64_t n_file_tensors) {
  const struct {
    const char* name;
    int32_t row;
  } rows[] = {{"lang_auto", hp.lang_auto}, {"lang_zh", hp.lang_zh},   {"lang_en", hp.lang_en},
              {"lang_yue", hp.lang_yue},   {"lang_ja", hp.lang_ja},   {"lang_ko", hp.lang_ko},
              {"lang_nospeech", hp.lang_nospeech}, {"withitn", hp.withitn}, {"woitn", hp.woitn}};
  for (const auto& r : rows) {
    if (r.row < 0 || r.row >= kPrefixRows)
      return fail("sensevoice: special row %s = %d is outside the 16-row prefix table", r.name, r.row);
  }
  const int64_t needed = (int64_t{hp.n_blocks} + int64_t{hp.tp_blocks}) * kBlockTensors + kOtherTensors;
  if (needed > n_file_tensors)
    return fail("sensevoice: %d main and %d second-stack blocks need %lld tensors, the file holds %lld", hp.n_blocks,
                hp.tp_blocks, static_cast<long long>(needed), static_cast<long long>(n_file_tensors));
  if (hp.win_length > kMaxFrameLength)
    return fail("sensevoice: frontend win_length %d exceeds the limit %d", hp.win_length, kMaxFrameLength);
  return TRANSCRIBE_OK;
}

}  // namespace

const transcribe_arch* descriptor() {
  static const transcribe_arch* const arch = find_arch(kFamily);
  return arch;
}

SenseVoiceModel::~SenseVoiceModel() {
  if (weights_ctx != nullptr) ggml_free(weights_ctx);
  weights_ctx = nullptr;
  storage.release();
  free_model_backends(devices);
  primary_backend = nullptr;
  frontend.reset();
  storage.unmap();
}

void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_translate = 0;
  model->caps.supports_language_detect = 0;
  model->caps.supports_streaming = 0;
  model->caps.max_audio_ms = int64_t{kWindowSeconds} * 1000;
  model->features |= (uint64_t{1} << 3) | (uint64_t{1} << TRANSCRIBE_FEATURE_ITN);
}

transcribe_status load_hparams(const gguf_context* gguf, SenseVoiceHParams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp)) return st;
  return check_bounds(hp, gguf_get_n_tensors(gguf));
}

transcribe_status load_block_weights(ggml_context* ctx, const std::string& prefix, int64_t input_width,
                                     int64_t d_model, int64_t d_ff, int64_t kernel_size, SanmBlockWeights& out) {
  return sanm_bind_block(ctx, prefix, input_width, d_model, d_ff, kernel_size, kFamily, out) ? TRANSCRIBE_OK
                                                                                              : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (hp.vocab_size <= 0)
    return fail("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)", hp.vocab_size);
  bool ok = true;
  auto bind = [&](ggml_tensor*& slot, const char* name, std::span<const ggml_type> types,
                  std::initializer_list<int64_t> shape) {
    if (!ok) return;
    slot = check_tensor(ctx, name, types, std::span<const int64_t>(shape.begin(), shape.size()), kFamily);
    ok = slot != nullptr;
  };
  const int64_t D = hp.d_input, d = hp.d_model, F = hp.d_ff, K = hp.kernel_size;
  bind(w.cmvn_shift, "frontend.cmvn.shift", kVector, {D});
  bind(w.cmvn_scale, "frontend.cmvn.scale", kVector, {D});
  bind(w.embed, "enc.embed.weight", kVector, {D, kPrefixRows});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = load_block_weights(ctx, "enc.encoders0.0", D, d, F, K, w.encoders0)) return st;
  // load_hparams has checked that the file holds these blocks' tensors.
  w.encoders.assign(static_cast<size_t>(hp.n_blocks - 1), SanmBlockWeights{});
  for (int i = 0; i + 1 < hp.n_blocks; ++i) {
    if (auto st = load_block_weights(ctx, "enc.encoders." + std::to_string(i), d, d, F, K,
                                     w.encoders[static_cast<size_t>(i)]))
      return st;
  }
  bind(w.after_norm_w, "enc.after_norm.weight", kVector, {d});
  bind(w.after_norm_b, "enc.after_norm.bias", kVector, {d});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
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
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t start = now_us();
  auto model = std::make_unique<SenseVoiceModel>();
  model->arch = descriptor();
  model->load_us = 0;
  model->variant = ctx->variant.empty() ? "sensevoice-small" : ctx->variant;
  model->backend_name.clear();
  set_capabilities(model.get());
  model->caps.n_languages = 0;
  model->caps.languages = nullptr;
  const gguf_context* g = ctx->gguf.get();

  if (auto st = read_capability_kvs(g, &model->caps)) return st;
  if (auto st = read_language_kvs(g, model.get())) return st;
  if (auto st = model->tokenizer_.load(g)) return st;
  SenseVoiceHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  hp.vocab_size = static_cast<int32_t>(model->tokenizer_.tokens.size());
  model->caps.max_audio_ms = int64_t{kWindowSeconds} * 1000;

  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &model->weights_ctx;
  GgufHandle second(gguf_init_from_file(ctx->path.c_str(), gp));
  if (!second || model->weights_ctx == nullptr) {
    transcribe_log(kLogError, "sensevoice: failed to read the tensor directory of %s", ctx->path.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (auto st = build_sensevoice_weights(model->weights_ctx, hp, model->weights)) return st;
  ggml_backend_dev_t device =
      params != nullptr ? reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(params->device)) : nullptr;
  if (auto st = select_model_devices(params != nullptr ? params->backend_request : 0, device, kFamily, model->devices))
    return st;
  model->backend_name = ggml_backend_name(model->devices.primary);
  model->primary_backend = model->devices.primary;
  if (auto st = transcribe::load_weights(*ctx, second.get(), model->weights_ctx, model->devices, params, kFamily,
                                         model->storage))
    return st;
  second.reset();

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
  config.cmvn_shift.resize(static_cast<size_t>(hp.d_input));
  config.cmvn_scale.resize(static_cast<size_t>(hp.d_input));
  ggml_backend_tensor_get(model->weights.cmvn_shift, config.cmvn_shift.data(), 0,
                          config.cmvn_shift.size() * sizeof(float));
  ggml_backend_tensor_get(model->weights.cmvn_scale, config.cmvn_scale.data(), 0,
                          config.cmvn_scale.size() * sizeof(float));
  model->frontend = std::make_unique<KaldiFbankFrontend>(std::move(config));

  model->load_us = now_us() - start;
  if (model->load_us <= 0) model->load_us = 1;
  *out = model.release();
  return TRANSCRIBE_OK;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr || model == nullptr || model->arch != descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (dynamic_cast<SenseVoiceModel*>(model) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<SenseVoiceSession>();
  session->model = model;
  if (params != nullptr) {
    session->n_threads = params->n_threads;
    session->kv_type = params->kv_type;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sensevoice

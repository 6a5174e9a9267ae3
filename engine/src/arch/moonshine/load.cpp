// Loading a Moonshine GGUF file into a MoonshineModel.
#include "arch/moonshine/moonshine.hpp"

#include "arch/cohere/set_capabilities.hpp"
#include "checked_math.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "registry.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>

namespace transcribe::moonshine {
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

transcribe_status read_keys(const gguf_context* g, Hparams& hp) {
  transcribe_status st = TRANSCRIBE_OK;
  const std::string p = "stt.moonshine.";
  auto u = [&](const char* key, int32_t& out) {
    if (st != TRANSCRIBE_OK) return;
    uint32_t v = 0;
    st = kv_req_u32(g, (p + key).c_str(), kFamily, v);
    if (st == TRANSCRIBE_OK) out = static_cast<int32_t>(v);
  };
  auto ou = [&](const char* key, int32_t def, int32_t& out) {
    if (st == TRANSCRIBE_OK) st = gguf_get_i32_opt(g, (p + key).c_str(), kFamily, def, out);
  };
  auto s = [&](const std::string& key, std::string& out) {
    if (st == TRANSCRIBE_OK) st = kv_req_str(g, key.c_str(), kFamily, out);
  };
  auto b = [&](const std::string& key, bool def, bool& out) {
    if (st == TRANSCRIBE_OK) st = kv_opt_bool(g, key.c_str(), kFamily, def, out);
  };
  auto f = [&](const char* key, float def, float& out) {
    if (st == TRANSCRIBE_OK) st = gguf_get_f32_opt(g, (p + key).c_str(), kFamily, def, out);
  };
  auto a = [&](const char* key, std::vector<int32_t>& out) {
    if (st == TRANSCRIBE_OK) st = gguf_get_i32_array(g, (p + key).c_str(), kFamily, out);
  };
  u("encoder.n_layers", hp.enc_n_layers);
  u("encoder.d_model", hp.enc_d_model);
  u("encoder.n_heads", hp.enc_n_heads);
  ou("encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads);
  u("encoder.ffn_dim", hp.enc_ffn_dim);
  s(p + "encoder.activation", hp.enc_activation);
  u("decoder.n_layers", hp.dec_n_layers);
  u("decoder.d_model", hp.dec_d_model);
  u("decoder.n_heads", hp.dec_n_heads);
  ou("decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads);
  u("decoder.ffn_dim", hp.dec_ffn_dim);
  s(p + "decoder.activation", hp.dec_activation);
  u("decoder.vocab_size", hp.vocab_size);
  u("decoder.max_position_embeddings", hp.max_position_embeddings);
  b(p + "decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  u("bos_token_id", hp.bos_token_id);
  u("eos_token_id", hp.eos_token_id);
  u("pad_token_id", hp.pad_token_id);
  u("decoder_start_token_id", hp.decoder_start_token_id);
  f("partial_rotary_factor", 0.9f, hp.partial_rotary_factor);
  f("rope_theta", 10000.0f, hp.rope_theta);
  b(p + "attention_bias", false, hp.attention_bias);
  ou("pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of);
  a("conv_stem.channels", hp.conv_channels);
  a("conv_stem.kernel_sizes", hp.conv_kernel_sizes);
  a("conv_stem.strides", hp.conv_strides);
  ou("conv_stem.groupnorm_num_groups", 1, hp.groupnorm_num_groups);
  f("conv_stem.groupnorm_eps", 1e-5f, hp.groupnorm_eps);
  s("stt.frontend.type", hp.fe_type);
  if (st == TRANSCRIBE_OK) {
    uint32_t rate = 0;
    st = kv_req_u32(g, "stt.frontend.sample_rate", kFamily, rate);
    if (st == TRANSCRIBE_OK) hp.fe_sample_rate = static_cast<int32_t>(rate);
  }
  b("stt.capability.lang_detect", false, hp.cap_lang_detect);
  b("stt.capability.translate", false, hp.cap_translate);
  b("stt.capability.timestamps", false, hp.cap_timestamps);
  return st;
}

transcribe_status check_values(const Hparams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0)
    return fail("moonshine: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return fail("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
      hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
    return fail("moonshine: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return fail("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  if (hp.enc_d_model != hp.dec_d_model)
    return fail("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch", hp.enc_d_model,
                hp.dec_d_model);
  if (hp.enc_activation != "gelu")
    return fail("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")", hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return fail("moonshine: only \"silu\" decoder activation is supported (got \"%s\")", hp.dec_activation.c_str());
  if (!hp.tie_word_embeddings)
    return fail(
        "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
  if (hp.attention_bias)
    return fail("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return fail("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
  if (hp.fe_type != "raw") return fail("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.fe_type.c_str());
  if (hp.fe_sample_rate != 16000)
    return fail("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.fe_sample_rate);
  if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
    return fail("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
  if (hp.conv_channels[0] != hp.enc_d_model || hp.conv_channels[2] != hp.enc_d_model)
    return fail("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", hp.conv_channels[0],
                hp.conv_channels[1], hp.conv_channels[2], hp.enc_d_model);
  if (hp.groupnorm_num_groups != 1)
    return fail("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return fail("moonshine: special token IDs must be set");
  return TRANSCRIBE_OK;
}

// Refusals of values that would divide by zero, address outside the model
// or drive huge allocations.
transcribe_status check_bounds(const Hparams& hp, int64_t n_file_tensors) {
  for (int i = 0; i < 3; ++i) {
    if (hp.conv_kernel_sizes[static_cast<size_t>(i)] < 1 || hp.conv_strides[static_cast<size_t>(i)] < 1)
      return fail(
          "moonshine: conv stem kernel sizes and strides must be at least 1 (kernel_sizes [%d, %d, %d], strides "
          "[%d, %d, %d])",
          hp.conv_kernel_sizes[0], hp.conv_kernel_sizes[1], hp.conv_kernel_sizes[2], hp.conv_strides[0],
          hp.conv_strides[1], hp.conv_strides[2]);
  }
  if (hp.conv_channels[1] < 1)
    return fail("moonshine: conv stem channels [%d, %d, %d] must be at least 1", hp.conv_channels[0],
                hp.conv_channels[1], hp.conv_channels[2]);
  const struct {
    const char* key;
    int32_t value;
  } ids[] = {{"bos_token_id", hp.bos_token_id},
             {"eos_token_id", hp.eos_token_id},
             {"pad_token_id", hp.pad_token_id},
             {"decoder_start_token_id", hp.decoder_start_token_id}};
  for (const auto& id : ids) {
    if (id.value >= hp.vocab_size)
      return fail("moonshine: %s %d is outside the vocabulary (%d)", id.key, id.value, hp.vocab_size);
  }
  const auto enc = checked_mul(int64_t{10}, int64_t{hp.enc_n_layers});
  const auto dec = checked_mul(int64_t{15}, int64_t{hp.dec_n_layers});
  const auto layers = enc && dec ? checked_add(*enc, *dec) : std::nullopt;
  const auto needed = layers ? checked_add(*layers, int64_t{10}) : std::nullopt;
  if (!needed || *needed > n_file_tensors)
    return fail("moonshine: %d encoder and %d decoder layers need more tensors than the file holds (%lld)",
                hp.enc_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  if (hp.max_position_embeddings > kMaxPositions)
    return fail("moonshine: decoder.max_position_embeddings=%d exceeds the limit %d", hp.max_position_embeddings,
                kMaxPositions);
  if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > kMaxPadMultiple)
    return fail("moonshine: pad_head_dim_to_multiple_of=%d exceeds the limit %d", hp.pad_head_dim_to_multiple_of,
                kMaxPadMultiple);
  return TRANSCRIBE_OK;
}

const ggml_type kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
const ggml_type kConv[] = {GGML_TYPE_F32, GGML_TYPE_F16};
const ggml_type kVector[] = {GGML_TYPE_F32};

}  // namespace

const transcribe_arch* descriptor() {
  static const transcribe_arch* const arch = find_arch(kFamily);
  return arch;
}

MoonshineModel::MoonshineModel() { hparams = Hparams{}; }

MoonshineModel::~MoonshineModel() {
  if (weights_ctx != nullptr) ggml_free(weights_ctx);
  weights_ctx = nullptr;
  storage.release();
  free_model_backends(devices);
  primary_backend = nullptr;
  storage.unmap();
}

transcribe_status load_hparams(const gguf_context* gguf, Hparams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp)) return st;
  return check_bounds(hp, gguf_get_n_tensors(gguf));
}

transcribe_status load_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  bool ok = true;
  auto bind = [&](ggml_tensor*& slot, const char* name, std::span<const ggml_type> types,
                  std::initializer_list<int64_t> shape) {
    if (!ok) return;
    slot = check_tensor(ctx, name, types, std::span<const int64_t>(shape.begin(), shape.size()), kFamily);
    ok = slot != nullptr;
  };
  const int64_t de = hp.enc_d_model;
  const int64_t fe = hp.enc_ffn_dim;
  const int64_t d = hp.dec_d_model;
  const int64_t f = hp.dec_ffn_dim;
  const auto& c = hp.conv_channels;
  const auto& k = hp.conv_kernel_sizes;
  bind(w.conv0_w, "enc.conv.0.weight", kConv, {k[0], 1, c[0]});
  bind(w.conv1_w, "enc.conv.1.weight", kConv, {k[1], c[0], c[1]});
  bind(w.conv1_b, "enc.conv.1.bias", kVector, {c[1]});
  bind(w.conv2_w, "enc.conv.2.weight", kConv, {k[2], c[1], c[2]});
  bind(w.conv2_b, "enc.conv.2.bias", kVector, {c[2]});
  bind(w.conv_norm_w, "enc.conv.norm.weight", kVector, {de});
  bind(w.conv_norm_b, "enc.conv.norm.bias", kVector, {de});
  bind(w.enc_final_norm, "enc.final_norm.weight", kVector, {de});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  char name[128];
  auto layer_bind = [&](int i, ggml_tensor*& slot, const char* pattern, std::span<const ggml_type> types,
                        std::initializer_list<int64_t> shape) {
    std::snprintf(name, sizeof name, pattern, i);
    bind(slot, name, types, shape);
  };
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
  for (int i = 0; i < hp.enc_n_layers && ok; ++i) {
    EncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
    layer_bind(i, l.norm_attn, "enc.blocks.%d.norm_attn.weight", kVector, {de});
    layer_bind(i, l.attn_q, "enc.blocks.%d.attn.q.weight", kMatrix, {de, de});
    layer_bind(i, l.attn_k, "enc.blocks.%d.attn.k.weight", kMatrix, {de, de});
    layer_bind(i, l.attn_v, "enc.blocks.%d.attn.v.weight", kMatrix, {de, de});
    layer_bind(i, l.attn_out, "enc.blocks.%d.attn.out.weight", kMatrix, {de, de});
    layer_bind(i, l.norm_ffn, "enc.blocks.%d.norm_ffn.weight", kVector, {de});
    layer_bind(i, l.fc1_w, "enc.blocks.%d.ffn.fc1.weight", kMatrix, {de, fe});
    layer_bind(i, l.fc1_b, "enc.blocks.%d.ffn.fc1.bias", kVector, {fe});
    layer_bind(i, l.fc2_w, "enc.blocks.%d.ffn.fc2.weight", kMatrix, {fe, de});
    layer_bind(i, l.fc2_b, "enc.blocks.%d.ffn.fc2.bias", kVector, {de});
  }
  bind(w.token_embd, "dec.token_embd.weight", kMatrix, {d, hp.vocab_size});
  bind(w.dec_final_norm, "dec.final_norm.weight", kVector, {d});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  return bind_decoder_layers(ctx, kFamily, d, f, hp.dec_n_layers, w.dec_layers);
}

transcribe_status bind_decoder_layers(const ggml_context* weights, const char* family, int64_t d, int64_t ffn_dim,
                                      int32_t n_layers, std::vector<DecoderLayer>& layers) {
  struct LayerTensor {
    ggml_tensor** slot;
    const char* part;
    bool matrix;
    std::array<int64_t, 2> ne;
  };
  const int64_t f = ffn_dim;
  layers.assign(static_cast<size_t>(n_layers), DecoderLayer{});
  char name[128];
  for (int i = 0; i < n_layers; ++i) {
    DecoderLayer& l = layers[static_cast<size_t>(i)];
    const LayerTensor table[] = {
        {&l.norm_self, "norm_self.weight", false, {d, 0}},
        {&l.self_q, "self_attn.q.weight", true, {d, d}},
        {&l.self_k, "self_attn.k.weight", true, {d, d}},
        {&l.self_v, "self_attn.v.weight", true, {d, d}},
        {&l.self_out, "self_attn.out.weight", true, {d, d}},
        {&l.norm_cross, "norm_cross.weight", false, {d, 0}},
        {&l.cross_q, "cross_attn.q.weight", true, {d, d}},
        {&l.cross_k, "cross_attn.k.weight", true, {d, d}},
        {&l.cross_v, "cross_attn.v.weight", true, {d, d}},
        {&l.cross_out, "cross_attn.out.weight", true, {d, d}},
        {&l.norm_ffn, "norm_ffn.weight", false, {d, 0}},
        {&l.fc1_w, "ffn.fc1.weight", true, {d, 2 * f}},
        {&l.fc1_b, "ffn.fc1.bias", false, {2 * f, 0}},
        {&l.fc2_w, "ffn.fc2.weight", true, {f, d}},
        {&l.fc2_b, "ffn.fc2.bias", false, {d, 0}},
    };
    for (const LayerTensor& t : table) {
      std::snprintf(name, sizeof name, "dec.blocks.%d.%s", i, t.part);
      const std::span<const ggml_type> types =
          t.matrix ? std::span<const ggml_type>(kMatrix) : std::span<const ggml_type>(kVector);
      *t.slot = check_tensor(weights, name, types, std::span<const int64_t>(t.ne.data(), t.matrix ? 2 : 1), family);
      if (*t.slot == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t start = now_us();
  auto model = std::make_unique<MoonshineModel>();
  model->arch = descriptor();
  model->load_us = 0;
  model->variant = ctx->variant.empty() ? kFamily : ctx->variant;
  model->backend_name.clear();
  cohere::set_capabilities(model.get());
  model->caps.n_languages = 0;
  model->caps.languages = nullptr;
  const gguf_context* g = ctx->gguf.get();

  if (auto st = read_capability_kvs(g, &model->caps)) return st;
  // No task path translates and nothing ever writes a language: a file
  // claiming either would have the core accept requests the run cannot
  // honour.
  if (model->caps.supports_translate != 0) {
    model->caps.supports_translate = 0;
    transcribe_log(kLogWarn, "moonshine: stt.capability.translate is not supported by this family; cleared");
  }
  if (model->caps.supports_language_detect != 0) {
    model->caps.supports_language_detect = 0;
    transcribe_log(kLogWarn, "moonshine: stt.capability.lang_detect is not supported by this family; cleared");
  }
  if (auto st = read_language_kvs(g, model.get())) return st;
  if (auto st = model->tokenizer_.load(g)) return st;
  if (auto st = load_hparams(g, model->hparams)) return st;
  const Hparams& hp = model->hparams;
  model->caps.max_audio_ms = hp.max_position_embeddings > 0 ? int64_t{hp.max_position_embeddings} * 250 : 0;

  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &model->weights_ctx;
  GgufHandle second(gguf_init_from_file(ctx->path.c_str(), gp));
  if (!second || model->weights_ctx == nullptr) {
    transcribe_log(kLogError, "moonshine: failed to read the tensor directory of %s", ctx->path.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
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
  model->load_us = now_us() - start;
  if (model->load_us <= 0) model->load_us = 1;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine

// Loading a streaming Moonshine GGUF file into a MoonshineStreamingModel.
#include "arch/moonshine_streaming/moonshine_streaming.hpp"

#include "checked_math.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "registry.hpp"

#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>

namespace transcribe::moonshine_streaming {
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
  const std::string p = "stt.moonshine_streaming.";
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
  u("encoder.n_layers", hp.enc_n_layers);
  u("encoder.d_model", hp.enc_d_model);
  u("encoder.n_heads", hp.enc_n_heads);
  ou("encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads);
  u("encoder.head_dim", hp.enc_head_dim);
  u("encoder.ffn_dim", hp.enc_ffn_dim);
  s(p + "encoder.activation", hp.enc_activation);
  if (st == TRANSCRIBE_OK) st = kv_req_f32(g, (p + "encoder.frame_ms").c_str(), kFamily, hp.frame_ms);
  u("encoder.frame_len", hp.frame_len);
  if (st == TRANSCRIBE_OK) st = gguf_get_i32_array(g, (p + "encoder.sliding_windows").c_str(), kFamily, hp.sliding_windows);
  u("decoder.n_layers", hp.dec_n_layers);
  u("decoder.d_model", hp.dec_d_model);
  u("decoder.n_heads", hp.dec_n_heads);
  ou("decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads);
  u("decoder.head_dim", hp.dec_head_dim);
  u("decoder.ffn_dim", hp.dec_ffn_dim);
  s(p + "decoder.activation", hp.dec_activation);
  u("decoder.vocab_size", hp.vocab_size);
  u("decoder.max_position_embeddings", hp.max_position_embeddings);
  b(p + "decoder.tie_word_embeddings", false, hp.tie_word_embeddings);
  u("bos_token_id", hp.bos_token_id);
  u("eos_token_id", hp.eos_token_id);
  u("pad_token_id", hp.pad_token_id);
  u("decoder_start_token_id", hp.decoder_start_token_id);
  f("partial_rotary_factor", 0.8f, hp.partial_rotary_factor);
  f("rope_theta", 10000.0f, hp.rope_theta);
  b(p + "attention_bias", false, hp.attention_bias);
  ou("pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of);
  f("cmvn_eps", 1e-6f, hp.cmvn_eps);
  ou("encoder_hidden_size", hp.enc_d_model, hp.encoder_hidden_size);
  b(p + "adapter_has_proj", false, hp.adapter_has_proj);
  s("stt.frontend.type", hp.fe_type);
  if (st == TRANSCRIBE_OK) {
    uint32_t rate = 0;
    st = kv_req_u32(g, "stt.frontend.sample_rate", kFamily, rate);
    if (st == TRANSCRIBE_OK) hp.fe_sample_rate = static_cast<int32_t>(rate);
  }
  b("stt.capability.lang_detect", false, hp.cap_lang_detect);
  b("stt.capability.translate", false, hp.cap_translate);
  b("stt.capability.timestamps", false, hp.cap_timestamps);
  b("stt.capability.streaming", true, hp.cap_streaming);
  return st;
}

transcribe_status check_values(const Hparams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
      hp.enc_ffn_dim <= 0)
    return fail("moonshine_streaming: encoder hparams must be positive");
  if (int64_t{hp.enc_d_model} < int64_t{hp.enc_n_heads} * hp.enc_head_dim)
    return fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                hp.enc_n_heads, hp.enc_head_dim);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_head_dim <= 0 ||
      hp.dec_ffn_dim <= 0 || hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
    return fail("moonshine_streaming: decoder hparams must be positive");
  if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim)
    return fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                hp.dec_n_heads, hp.dec_head_dim);
  if (hp.enc_activation != "gelu")
    return fail("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return fail("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                hp.dec_activation.c_str());
  if (hp.tie_word_embeddings)
    return fail(
        "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
        "proj_out.weight)");
  if (hp.attention_bias) return fail("moonshine_streaming: attention_bias=true is not supported");
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return fail("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
  if (hp.fe_type != "raw")
    return fail("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.fe_type.c_str());
  if (hp.fe_sample_rate != kSampleRate)
    return fail("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.fe_sample_rate);
  if (hp.frame_len <= 0) return fail("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
  if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
    return fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                hp.sliding_windows.size(), hp.enc_n_layers);
  if (hp.encoder_hidden_size != hp.enc_d_model)
    return fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                hp.encoder_hidden_size, hp.enc_d_model);
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return fail("moonshine_streaming: special token IDs must be set");
  return TRANSCRIBE_OK;
}

// Refusals of values that would give a file that loads but cannot run, read
// outside the model or drive huge allocations.
transcribe_status check_bounds(const Hparams& hp, int64_t n_file_tensors) {
  if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model)
    return fail("moonshine_streaming: encoder d_model (%d) != decoder d_model (%d) but adapter_has_proj=false",
                hp.enc_d_model, hp.dec_d_model);
  int64_t left = 0;
  int64_t right = 0;
  for (int l = 0; l < hp.enc_n_layers; ++l) {
    const int32_t a = hp.sliding_windows[2 * static_cast<size_t>(l)];
    const int32_t b = hp.sliding_windows[2 * static_cast<size_t>(l) + 1];
    if (a < 1 || b < 0)
      return fail("moonshine_streaming: encoder layer %d sliding window (%d, %d) must have left >= 1 and right >= 0",
                  l, a, b);
    left += a - 1;
    right += b > 0 ? b - 1 : 0;
  }
  // The contexts become frame counts and sample offsets of the slices.
  if (left + 4 > INT32_MAX / 2 || right > INT32_MAX / 2)
    return fail("moonshine_streaming: encoder sliding windows sum to a context too large (%lld, %lld)",
                static_cast<long long>(left), static_cast<long long>(right));
  const struct {
    const char* key;
    int32_t value;
  } ids[] = {{"bos_token_id", hp.bos_token_id},
             {"eos_token_id", hp.eos_token_id},
             {"pad_token_id", hp.pad_token_id},
             {"decoder_start_token_id", hp.decoder_start_token_id}};
  for (const auto& id : ids) {
    if (id.value >= hp.vocab_size)
      return fail("moonshine_streaming: %s %d is outside the vocabulary (%d)", id.key, id.value, hp.vocab_size);
  }
  const auto enc = checked_mul(int64_t{10}, int64_t{hp.enc_n_layers});
  const auto dec = checked_mul(int64_t{15}, int64_t{hp.dec_n_layers});
  const auto layers = enc && dec ? checked_add(*enc, *dec) : std::nullopt;
  const auto needed = layers ? checked_add(*layers, int64_t{hp.adapter_has_proj ? 11 : 10}) : std::nullopt;
  if (!needed || *needed > n_file_tensors)
    return fail("moonshine_streaming: %d encoder and %d decoder layers need more tensors than the file holds (%lld)",
                hp.enc_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  if (hp.max_position_embeddings > moonshine::kMaxPositions)
    return fail("moonshine_streaming: decoder.max_position_embeddings=%d exceeds the limit %d",
                hp.max_position_embeddings, moonshine::kMaxPositions);
  if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > kMaxPadMultiple)
    return fail("moonshine_streaming: pad_head_dim_to_multiple_of=%d exceeds the limit %d",
                hp.pad_head_dim_to_multiple_of, kMaxPadMultiple);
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

MoonshineStreamingModel::MoonshineStreamingModel() { hparams = Hparams{}; }

MoonshineStreamingModel::~MoonshineStreamingModel() {
  if (weights_ctx != nullptr) ggml_free(weights_ctx);
  weights_ctx = nullptr;
  storage.release();
  free_model_backends(devices);
  primary_backend = nullptr;
  storage.unmap();
}

void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = kSampleRate;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_translate = 0;
  model->caps.supports_streaming = 1;
  model->features |= uint64_t{1} << 3;
}

int64_t max_audio_ms(const Hparams& hp) {
  const int64_t P = hp.max_position_embeddings;
  const int64_t L = hp.frame_len;
  if (P <= 0 || L <= 0) return 0;
  return std::min(P * L * 4000 / kSampleRate, P * 250);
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
  const int64_t a = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  const int64_t fe = hp.enc_ffn_dim;
  const int64_t d = hp.dec_d_model;
  const int64_t f = hp.dec_ffn_dim;
  bind(w.comp_log_k, "enc.embedder.comp.log_k", kVector, {1});
  bind(w.linear_w, "enc.embedder.linear.weight", kMatrix, {hp.frame_len, de});
  bind(w.conv1_w, "enc.embedder.conv1.weight", kConv, {5, de, 2 * de});
  bind(w.conv1_b, "enc.embedder.conv1.bias", kVector, {2 * de});
  bind(w.conv2_w, "enc.embedder.conv2.weight", kConv, {5, 2 * de, de});
  bind(w.conv2_b, "enc.embedder.conv2.bias", kVector, {de});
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
    layer_bind(i, l.attn_q, "enc.blocks.%d.attn.q.weight", kMatrix, {de, a});
    layer_bind(i, l.attn_k, "enc.blocks.%d.attn.k.weight", kMatrix, {de, a});
    layer_bind(i, l.attn_v, "enc.blocks.%d.attn.v.weight", kMatrix, {de, a});
    layer_bind(i, l.attn_out, "enc.blocks.%d.attn.out.weight", kMatrix, {a, de});
    layer_bind(i, l.norm_ffn, "enc.blocks.%d.norm_ffn.weight", kVector, {de});
    layer_bind(i, l.fc1_w, "enc.blocks.%d.ffn.fc1.weight", kMatrix, {de, fe});
    layer_bind(i, l.fc1_b, "enc.blocks.%d.ffn.fc1.bias", kVector, {fe});
    layer_bind(i, l.fc2_w, "enc.blocks.%d.ffn.fc2.weight", kMatrix, {fe, de});
    layer_bind(i, l.fc2_b, "enc.blocks.%d.ffn.fc2.bias", kVector, {de});
  }
  bind(w.pos_emb, "adapter.pos_emb.weight", kMatrix, {de, hp.max_position_embeddings});
  if (hp.adapter_has_proj) bind(w.adapter_proj, "adapter.proj.weight", kMatrix, {de, d});
  bind(w.token_embd, "dec.token_embd.weight", kMatrix, {d, hp.vocab_size});
  bind(w.dec_final_norm, "dec.final_norm.weight", kVector, {d});
  bind(w.lm_head, "dec.lm_head.weight", kMatrix, {d, hp.vocab_size});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  return moonshine::bind_decoder_layers(ctx, kFamily, d, f, hp.dec_n_layers, w.dec_layers);
}

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t start = now_us();
  auto model = std::make_unique<MoonshineStreamingModel>();
  model->arch = descriptor();
  model->load_us = 0;
  model->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
  model->backend_name.clear();
  set_capabilities(model.get());
  model->caps.n_languages = 0;
  model->caps.languages = nullptr;
  const gguf_context* g = ctx->gguf.get();

  if (auto st = read_capability_kvs(g, &model->caps)) return st;
  // No task path translates and nothing writes a language: a file claiming
  // either would have the core accept requests the run cannot honour.
  if (model->caps.supports_translate != 0) {
    model->caps.supports_translate = 0;
    transcribe_log(kLogWarn, "moonshine_streaming: stt.capability.translate is not supported by this family; cleared");
  }
  if (model->caps.supports_language_detect != 0) {
    model->caps.supports_language_detect = 0;
    transcribe_log(kLogWarn,
                   "moonshine_streaming: stt.capability.lang_detect is not supported by this family; cleared");
  }
  if (auto st = read_language_kvs(g, model.get())) return st;
  if (auto st = model->tokenizer_.load(g)) return st;
  if (auto st = load_hparams(g, model->hparams)) return st;
  const Hparams& hp = model->hparams;
  model->caps.max_audio_ms = max_audio_ms(hp);

  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &model->weights_ctx;
  GgufHandle second(gguf_init_from_file(ctx->path.c_str(), gp));
  if (!second || model->weights_ctx == nullptr) {
    transcribe_log(kLogError, "moonshine_streaming: failed to read the tensor directory of %s", ctx->path.c_str());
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

}  // namespace transcribe::moonshine_streaming

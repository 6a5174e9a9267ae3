// Loading a Whisper GGUF file into a WhisperModel.
#include "whisper.hpp"

#include "checked_math.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

namespace transcribe {
namespace whisper {
namespace {

constexpr const char* kOwner = "whisper";

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

transcribe_status req_u32(const gguf_context* g, const char* key, int32_t& out) {
  uint32_t v = 0;
  if (auto st = kv_req_u32(g, key, kOwner, v)) return st;
  out = static_cast<int32_t>(v);
  return TRANSCRIBE_OK;
}

transcribe_status probe_u32(const gguf_context* g, const char* key, int32_t& out) {
  uint32_t v = 0;
  const int found = kv_get_u32(g, key, v);
  if (found == 1) out = static_cast<int32_t>(v);
  if (found == 2) {
    transcribe_log(kLogError, "%s: KV %s has wrong type", kOwner, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

transcribe_status fail(const char* format, auto... args) {
  transcribe_log(kLogError, format, args...);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status read_keys(const gguf_context* g, WhisperHParams& hp) {
  transcribe_status st = TRANSCRIBE_OK;
  auto u = [&](const char* key, int32_t& out) { return st == TRANSCRIBE_OK && (st = req_u32(g, key, out)) == 0; };
  auto s = [&](const char* key, std::string& out) {
    return st == TRANSCRIBE_OK && (st = kv_req_str(g, key, kOwner, out)) == 0;
  };
  auto b = [&](const char* key, bool def, bool& out) {
    return st == TRANSCRIBE_OK && (st = kv_opt_bool(g, key, kOwner, def, out)) == 0;
  };
  auto p = [&](const char* key, int32_t& out) { return st == TRANSCRIBE_OK && (st = probe_u32(g, key, out)) == 0; };
  auto f = [&](const char* key, float def, float& out) {
    return st == TRANSCRIBE_OK && (st = gguf_get_f32_opt(g, key, kOwner, def, out)) == 0;
  };
  auto os = [&](const char* key, const char* def, std::string& out) {
    return st == TRANSCRIBE_OK && (st = kv_opt_str(g, key, kOwner, def, out)) == 0;
  };
  auto a = [&](const char* key, std::vector<int32_t>& out) {
    return st == TRANSCRIBE_OK && (st = whisper_read_i32_array(g, key, out)) == 0;
  };
  u("stt.whisper.encoder.n_layers", hp.enc_n_layers);
  u("stt.whisper.encoder.d_model", hp.enc_d_model);
  u("stt.whisper.encoder.n_heads", hp.enc_n_heads);
  u("stt.whisper.encoder.ffn_dim", hp.enc_ffn_dim);
  u("stt.whisper.encoder.num_mel_bins", hp.num_mel_bins);
  u("stt.whisper.encoder.max_source_positions", hp.max_source_positions);
  s("stt.whisper.encoder.activation", hp.enc_activation);
  u("stt.whisper.decoder.n_layers", hp.dec_n_layers);
  u("stt.whisper.decoder.d_model", hp.dec_d_model);
  u("stt.whisper.decoder.n_heads", hp.dec_n_heads);
  u("stt.whisper.decoder.ffn_dim", hp.dec_ffn_dim);
  u("stt.whisper.decoder.max_target_positions", hp.max_target_positions);
  u("stt.whisper.decoder.vocab_size", hp.vocab_size);
  s("stt.whisper.decoder.activation", hp.dec_activation);
  b("stt.whisper.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  b("stt.whisper.decoder.scale_embedding", false, hp.scale_embedding);
  u("stt.whisper.decoder_start_token_id", hp.decoder_start_token_id);
  u("stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id);
  p("stt.whisper.sot_token_id", hp.sot_token_id);
  p("stt.whisper.transcribe_token_id", hp.transcribe_token_id);
  p("stt.whisper.translate_token_id", hp.translate_token_id);
  p("stt.whisper.prev_sot_token_id", hp.prev_sot_token_id);
  a("stt.whisper.suppress_tokens", hp.suppress_tokens);
  a("stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens);
  s("stt.frontend.type", hp.fe_type);
  u("stt.frontend.num_mels", hp.fe_num_mels);
  u("stt.frontend.sample_rate", hp.fe_sample_rate);
  u("stt.frontend.n_fft", hp.fe_n_fft);
  u("stt.frontend.win_length", hp.fe_win_length);
  u("stt.frontend.hop_length", hp.fe_hop_length);
  s("stt.frontend.window", hp.fe_window);
  s("stt.frontend.normalize", hp.fe_normalize);
  f("stt.frontend.dither", 0.0f, hp.fe_dither);
  f("stt.frontend.pre_emphasis", 0.0f, hp.fe_pre_emphasis);
  f("stt.frontend.f_min", 0.0f, hp.fe_f_min);
  f("stt.frontend.f_max", 8000.0f, hp.fe_f_max);
  os("stt.frontend.pad_mode", "reflect", hp.fe_pad_mode);
  b("stt.frontend.center", true, hp.fe_center);
  os("stt.frontend.mel_norm", "slaney", hp.fe_mel_norm);
  p("stt.frontend.chunk_length", hp.chunk_length);
  p("stt.frontend.n_samples", hp.n_samples);
  p("stt.frontend.nb_max_frames", hp.nb_max_frames);
  b("stt.capability.lang_detect", false, hp.cap_lang_detect);
  b("stt.capability.translate", false, hp.cap_translate);
  b("stt.capability.timestamps", false, hp.cap_timestamps);
  return st;
}

transcribe_status check_values(const WhisperHParams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.num_mel_bins <= 0 || hp.max_source_positions <= 0)
    return fail("whisper: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return fail("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
      hp.max_target_positions <= 0 || hp.vocab_size <= 0)
    return fail("whisper: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return fail("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  if (hp.enc_d_model != hp.dec_d_model)
    return fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                hp.enc_d_model, hp.dec_d_model);
  if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu")
    return fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", hp.enc_activation.c_str(),
                hp.dec_activation.c_str());
  if (!hp.tie_word_embeddings)
    return fail(
        "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
        "catalog)");
  if (hp.scale_embedding)
    return fail(
        "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
        "sqrt(d_model) embed scale)");
  if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
    return fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  if (hp.fe_num_mels <= 0 || hp.fe_sample_rate <= 0 || hp.fe_n_fft <= 0 || hp.fe_win_length <= 0 ||
      hp.fe_hop_length <= 0)
    return fail("whisper: frontend dimensions must be positive");
  if (hp.fe_win_length != hp.fe_n_fft)
    return fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                hp.fe_win_length, hp.fe_n_fft);
  if (hp.num_mel_bins != hp.fe_num_mels)
    return fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels, hp.num_mel_bins);
  if (hp.fe_type != "mel") return fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
  if (hp.fe_window != "hann" && hp.fe_window != "hann_periodic")
    return fail("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                hp.fe_window.c_str());
  if (hp.fe_normalize != "whisper_logmel")
    return fail("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                hp.fe_normalize.c_str());
  if (hp.fe_mel_norm != "slaney")
    return fail("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                hp.fe_mel_norm.c_str());
  if (hp.fe_pad_mode != "reflect")
    return fail("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                hp.fe_pad_mode.c_str());
  if (!hp.fe_center) return fail("whisper: non-centered STFT is not supported");
  if (!(hp.fe_dither == 0.0f))
    return fail("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                static_cast<double>(hp.fe_dither));
  return TRANSCRIBE_OK;
}

std::vector<ggml_type> matrix_types() {
  return {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
          GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
}

}  // namespace

transcribe_status check_token_ids(const WhisperHParams& hp, const char* tag) {
  struct Id {
    const char* key;
    int32_t value;
    bool optional;
  };
  const Id ids[] = {{"decoder_start_token_id", hp.decoder_start_token_id, false},
                    {"no_timestamps_token_id", hp.no_timestamps_token_id, false},
                    {"sot_token_id", hp.sot_token_id, false},
                    {"transcribe_token_id", hp.transcribe_token_id, true},
                    {"translate_token_id", hp.translate_token_id, true},
                    {"prev_sot_token_id", hp.prev_sot_token_id, true}};
  for (const Id& id : ids) {
    if (id.optional && id.value == -1) continue;
    if (id.value < 0 || id.value >= hp.vocab_size)
      return fail("%s: %s %d is outside the vocabulary (%d)", tag, id.key, id.value, hp.vocab_size);
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_model_bounds(const WhisperHParams& hp, int64_t n_file_tensors, const char* tag) {
  if (auto st = check_token_ids(hp, tag)) return st;
  const auto enc = checked_mul(int64_t{15}, int64_t{hp.enc_n_layers});
  const auto dec = checked_mul(int64_t{24}, int64_t{hp.dec_n_layers});
  const auto blocks = enc && dec ? checked_add(*enc, *dec) : std::nullopt;
  const auto needed = blocks ? checked_add(*blocks, int64_t{13}) : std::nullopt;
  if (!needed || *needed > n_file_tensors)
    return fail("%s: %d encoder and %d decoder layers need more tensors than the file holds (%lld)", tag,
                hp.enc_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  if (!graphs_within_ceiling(hp, tag)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t window = hp.nb_max_frames > 0 ? hp.nb_max_frames : 3000;
  const int64_t samples = hp.n_samples > 0 ? hp.n_samples : 480000;
  if (window % 2 != 0 || window / 2 > hp.max_source_positions || samples / hp.fe_hop_length != window)
    return fail("%s: window geometry does not fit (n_samples %d, hop %d, nb_max_frames %d, max_source_positions %d)",
                tag, hp.n_samples, hp.fe_hop_length, hp.nb_max_frames, hp.max_source_positions);
  return TRANSCRIBE_OK;
}

transcribe_status load_hparams(const gguf_context* gguf, WhisperHParams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
  if (auto st = check_values(hp)) return st;
  return check_model_bounds(hp, gguf_get_n_tensors(gguf));
}

transcribe_status load_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const std::vector<ggml_type> mat = matrix_types();
  const ggml_type f32[] = {GGML_TYPE_F32};
  const ggml_type conv[] = {GGML_TYPE_F32, GGML_TYPE_F16};
  bool ok = true;
  auto bind = [&](ggml_tensor*& slot, const char* name, std::span<const ggml_type> types,
                  std::initializer_list<int64_t> shape) {
    if (!ok) return;
    slot = check_tensor(ctx, name, types, std::span<const int64_t>(shape.begin(), shape.size()), kOwner);
    ok = slot != nullptr;
  };
  const int64_t d = hp.enc_d_model;
  const int64_t D = hp.dec_d_model;
  bind(w.mel_filterbank, "frontend.mel_filterbank", f32, {hp.fe_n_fft / 2 + 1, hp.num_mel_bins});
  bind(w.window, "frontend.window", f32, {hp.fe_n_fft});
  bind(w.conv0_w, "enc.conv.0.weight", conv, {3, hp.num_mel_bins, d});
  bind(w.conv0_b, "enc.conv.0.bias", f32, {d});
  bind(w.conv1_w, "enc.conv.1.weight", conv, {3, d, d});
  bind(w.conv1_b, "enc.conv.1.bias", f32, {d});
  bind(w.enc_pos_emb, "enc.pos_emb.weight", f32, {d, hp.max_source_positions});
  bind(w.enc_final_norm_w, "enc.final_norm.weight", f32, {d});
  bind(w.enc_final_norm_b, "enc.final_norm.bias", f32, {d});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), WhisperEncoderBlock{});
  char name[128];
  for (int i = 0; i < hp.enc_n_layers && ok; ++i) {
    WhisperEncoderBlock& b = w.enc_blocks[static_cast<size_t>(i)];
    const int64_t F = hp.enc_ffn_dim;
    auto t = [&](ggml_tensor*& slot, const char* pattern, std::span<const ggml_type> types,
                 std::initializer_list<int64_t> shape) {
      std::snprintf(name, sizeof name, pattern, i);
      bind(slot, name, types, shape);
    };
    t(b.norm_attn_w, "enc.blocks.%d.norm_attn.weight", f32, {d});
    t(b.norm_attn_b, "enc.blocks.%d.norm_attn.bias", f32, {d});
    t(b.attn_q_w, "enc.blocks.%d.attn.q.weight", mat, {d, d});
    t(b.attn_q_b, "enc.blocks.%d.attn.q.bias", f32, {d});
    t(b.attn_k_w, "enc.blocks.%d.attn.k.weight", mat, {d, d});
    t(b.attn_v_w, "enc.blocks.%d.attn.v.weight", mat, {d, d});
    t(b.attn_v_b, "enc.blocks.%d.attn.v.bias", f32, {d});
    t(b.attn_out_w, "enc.blocks.%d.attn.out.weight", mat, {d, d});
    t(b.attn_out_b, "enc.blocks.%d.attn.out.bias", f32, {d});
    t(b.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", f32, {d});
    t(b.norm_ffn_b, "enc.blocks.%d.norm_ffn.bias", f32, {d});
    t(b.ffn_fc1_w, "enc.blocks.%d.ffn.fc1.weight", mat, {d, F});
    t(b.ffn_fc1_b, "enc.blocks.%d.ffn.fc1.bias", f32, {F});
    t(b.ffn_fc2_w, "enc.blocks.%d.ffn.fc2.weight", mat, {F, d});
    t(b.ffn_fc2_b, "enc.blocks.%d.ffn.fc2.bias", f32, {d});
  }
  bind(w.dec_token_embd, "dec.token_embd.weight", mat, {D, hp.vocab_size});
  bind(w.dec_pos_emb, "dec.pos_emb.weight", f32, {D, hp.max_target_positions});
  bind(w.dec_final_norm_w, "dec.final_norm.weight", f32, {D});
  bind(w.dec_final_norm_b, "dec.final_norm.bias", f32, {D});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), WhisperDecoderBlock{});
  for (int i = 0; i < hp.dec_n_layers && ok; ++i) {
    WhisperDecoderBlock& b = w.dec_blocks[static_cast<size_t>(i)];
    const int64_t F = hp.dec_ffn_dim;
    auto t = [&](ggml_tensor*& slot, const char* pattern, std::span<const ggml_type> types,
                 std::initializer_list<int64_t> shape) {
      std::snprintf(name, sizeof name, pattern, i);
      bind(slot, name, types, shape);
    };
    t(b.norm_self_w, "dec.blocks.%d.norm_self.weight", f32, {D});
    t(b.norm_self_b, "dec.blocks.%d.norm_self.bias", f32, {D});
    t(b.self_attn_q_w, "dec.blocks.%d.self_attn.q.weight", mat, {D, D});
    t(b.self_attn_q_b, "dec.blocks.%d.self_attn.q.bias", f32, {D});
    t(b.self_attn_k_w, "dec.blocks.%d.self_attn.k.weight", mat, {D, D});
    t(b.self_attn_v_w, "dec.blocks.%d.self_attn.v.weight", mat, {D, D});
    t(b.self_attn_v_b, "dec.blocks.%d.self_attn.v.bias", f32, {D});
    t(b.self_attn_out_w, "dec.blocks.%d.self_attn.out.weight", mat, {D, D});
    t(b.self_attn_out_b, "dec.blocks.%d.self_attn.out.bias", f32, {D});
    t(b.norm_cross_w, "dec.blocks.%d.norm_cross.weight", f32, {D});
    t(b.norm_cross_b, "dec.blocks.%d.norm_cross.bias", f32, {D});
    t(b.cross_attn_q_w, "dec.blocks.%d.cross_attn.q.weight", mat, {D, D});
    t(b.cross_attn_q_b, "dec.blocks.%d.cross_attn.q.bias", f32, {D});
    t(b.cross_attn_k_w, "dec.blocks.%d.cross_attn.k.weight", mat, {D, D});
    t(b.cross_attn_v_w, "dec.blocks.%d.cross_attn.v.weight", mat, {D, D});
    t(b.cross_attn_v_b, "dec.blocks.%d.cross_attn.v.bias", f32, {D});
    t(b.cross_attn_out_w, "dec.blocks.%d.cross_attn.out.weight", mat, {D, D});
    t(b.cross_attn_out_b, "dec.blocks.%d.cross_attn.out.bias", f32, {D});
    t(b.norm_ffn_w, "dec.blocks.%d.norm_ffn.weight", f32, {D});
    t(b.norm_ffn_b, "dec.blocks.%d.norm_ffn.bias", f32, {D});
    t(b.ffn_fc1_w, "dec.blocks.%d.ffn.fc1.weight", mat, {D, F});
    t(b.ffn_fc1_b, "dec.blocks.%d.ffn.fc1.bias", f32, {F});
    t(b.ffn_fc2_w, "dec.blocks.%d.ffn.fc2.weight", mat, {F, D});
    t(b.ffn_fc2_b, "dec.blocks.%d.ffn.fc2.bias", f32, {D});
  }
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

WhisperModel::~WhisperModel() {
  if (weights_ctx != nullptr) ggml_free(weights_ctx);
  weights_ctx = nullptr;
  storage.release();
  free_model_backends(devices);
  primary_backend = nullptr;
}

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t start = now_us();
  auto model = std::make_unique<WhisperModel>();
  model->arch = descriptor();
  model->load_us = 0;
  model->variant = ctx->variant.empty() ? "whisper" : ctx->variant;
  model->backend_name.clear();
  const gguf_context* g = ctx->gguf.get();

  if (auto st = load_hparams(g, model->hparams)) return st;
  if (auto st = model->tokenizer_.load(g)) return st;
  if (model->tokenizer_.pre != "gpt2") model->tokenizer_.pre = "gpt2";

  const WhisperHParams& hp = model->hparams;
  std::vector<float> filterbank;
  std::vector<float> window;
  const size_t n_bins = static_cast<size_t>(hp.fe_n_fft / 2 + 1);
  if (read_f32_tensor(g, *ctx, "frontend.mel_filterbank", n_bins * static_cast<size_t>(hp.fe_num_mels), kOwner,
                      filterbank) > 1)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_f32_tensor(g, *ctx, "frontend.window", static_cast<size_t>(hp.fe_n_fft), kOwner, window) > 1)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = whisper_frontend_normalize(hp, std::move(filterbank), std::move(window), model->frontend)) return st;

  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &model->weights_ctx;
  GgufHandle second(gguf_init_from_file(ctx->path.c_str(), gp));
  if (!second || model->weights_ctx == nullptr) {
    transcribe_log(kLogError, "whisper: failed to read the tensor directory of %s", ctx->path.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
  ggml_backend_dev_t device =
      params != nullptr ? reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(params->device)) : nullptr;
  if (auto st = select_model_devices(params != nullptr ? params->backend_request : 0, device, kOwner, model->devices))
    return st;
  model->backend_name = ggml_backend_name(model->devices.primary);
  model->primary_backend = model->devices.primary;
  if (auto st = transcribe::load_weights(*ctx, second.get(), model->weights_ctx, model->devices, params, kOwner,
                                         model->storage))
    return st;
  second.reset();

  whisper_set_base_capabilities(model.get());
  model->caps.n_languages = 0;
  model->caps.languages = nullptr;
  if (auto st = read_capability_kvs(g, &model->caps)) return st;
  if (auto st = read_language_kvs(g, model.get())) return st;

  model->language_names.clear();
  model->language_token_ids.clear();
  for (const std::string& code : model->languages) {
    if (code.empty()) continue;
    model->language_names.push_back(code);
    if (!model->caps.supports_language_detect) continue;
    const std::string token = "<|" + code + "|>";
    const int32_t id = model->tokenizer_.token_id(token);
    if (id < 0)
      return fail("whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(), token.c_str());
    if (id >= hp.vocab_size) return fail("whisper: %s %d is outside the vocabulary (%d)", token.c_str(), id, hp.vocab_size);
    model->language_token_ids.push_back(id);
  }
  model->load_us = now_us() - start;
  if (model->load_us <= 0) model->load_us = 1;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace whisper

transcribe_status whisper_read_i32_array(const gguf_context* gguf, const char* key, std::vector<int32_t>& out) {
  std::vector<int32_t> values;
  const int found = kv_get_i32_array(gguf, key, values);
  if (found == 1) out = std::move(values);
  if (found == 0 || found == 1) return TRANSCRIBE_OK;
  transcribe_log(kLogError, "%s: KV %s has wrong type (expected int32 array)", "whisper", key);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status whisper_frontend_normalize(const whisper::WhisperHParams& hp, std::vector<float>&& filterbank,
                                             std::vector<float>&& window, std::optional<MelFrontend>& frontend) {
  std::vector<float> fb = std::move(filterbank);
  std::vector<float> win = std::move(window);
  if (hp.fe_normalize != "whisper_logmel" && hp.fe_normalize != "per_utterance") {
    transcribe_log(kLogError, "whisper: unsupported fe_normalize='%s'", hp.fe_normalize.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  MelConfig config;
  config.sample_rate = hp.fe_sample_rate;
  config.n_mels = hp.fe_num_mels;
  config.n_fft = hp.fe_n_fft;
  config.win_length = hp.fe_win_length;
  config.hop_length = hp.fe_hop_length;
  config.pre_emphasis = hp.fe_pre_emphasis;
  config.f_min = hp.fe_f_min;
  config.f_max = hp.fe_f_max;
  config.pad_mode = hp.fe_pad_mode;
  config.window = hp.fe_window;
  config.normalize = "per_utterance";
  config.mel_filterbank = std::move(fb);
  config.window_values = std::move(win);
  // emplace destroys a front end already there.
  frontend.emplace(config);
  return TRANSCRIBE_OK;
}

void whisper_set_base_capabilities(transcribe_model* model) {
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  model->caps.supports_language_detect = 1;
  model->caps.supports_translate = 1;
  model->features |= 0x58F;
}

}  // namespace transcribe

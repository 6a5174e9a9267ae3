// Loading a Canary file: capabilities, tokenizer, hyper-parameters with the
// special and language token ids and the prefix tokenizer table, their
// checks, the front end, every tensor, the weight storage and the two
// load-time rewrites (BatchNorm fold, point-wise promotion).
#include "arch/canary/canary.hpp"

#include "checked_math.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <memory>
#include <span>

namespace transcribe::canary {
namespace {

const ggml_type kVector[] = {GGML_TYPE_F32};
const ggml_type kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

transcribe_status refuse(const char* fmt, auto... args) {
  transcribe_log(kLogError, fmt, args...);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// A required u32 key that must fit a signed 32-bit value.
transcribe_status req_i32(const gguf_context* g, const char* key, int32_t& out) {
  uint32_t v = 0;
  if (auto st = kv_req_u32(g, key, kFamily, v)) return st;
  if (v > static_cast<uint32_t>(INT32_MAX)) return refuse("canary: %s (%u) exceeds %d", key, v, INT32_MAX);
  out = static_cast<int32_t>(v);
  return TRANSCRIBE_OK;
}

struct SpecialKey {
  const char* name;
  int32_t CanaryHParams::*slot;
};

const SpecialKey kRequiredSpecials[] = {{"startoftranscript", &CanaryHParams::startoftranscript_id},
                                        {"endoftext", &CanaryHParams::endoftext_id},
                                        {"pad", &CanaryHParams::pad_id}};
const SpecialKey kOptionalSpecials[] = {{"startofcontext", &CanaryHParams::startofcontext_id},
                                        {"nospeech", &CanaryHParams::nospeech_id},
                                        {"pnc", &CanaryHParams::pnc_id},
                                        {"nopnc", &CanaryHParams::nopnc_id},
                                        {"itn", &CanaryHParams::itn_id},
                                        {"noitn", &CanaryHParams::noitn_id},
                                        {"timestamp", &CanaryHParams::timestamp_id},
                                        {"notimestamp", &CanaryHParams::notimestamp_id},
                                        {"diarize", &CanaryHParams::diarize_id},
                                        {"nodiarize", &CanaryHParams::nodiarize_id},
                                        {"spkchange", &CanaryHParams::spkchange_id},
                                        {"audioseparator", &CanaryHParams::audioseparator_id},
                                        {"transcribe", &CanaryHParams::transcribe_id},
                                        {"translate", &CanaryHParams::translate_id}};

std::string special_key(const char* name) { return std::string("stt.canary.special.") + name + "_id"; }

transcribe_status read_specials(const gguf_context* g, CanaryHParams& hp) {
  for (const SpecialKey& k : kRequiredSpecials) {
    const std::string key = special_key(k.name);
    const int got = kv_get_int(g, key.c_str(), hp.*k.slot);
    if (got == 0) return refuse("%s: required special-token KV missing: %s", kFamily, key.c_str());
    if (got == 2) return refuse("%s: special-token KV %s has wrong type", kFamily, key.c_str());
  }
  for (const SpecialKey& k : kOptionalSpecials) {
    const std::string key = special_key(k.name);
    if (kv_get_int(g, key.c_str(), hp.*k.slot) == 2)
      return refuse("%s: optional special-token KV %s has wrong type", kFamily, key.c_str());
  }
  return TRANSCRIBE_OK;
}

// The codes of lang_codes then general.languages, first occurrence kept;
// those with a language id key become the model's languages.
transcribe_status read_languages(const gguf_context* g, CanaryHParams& hp) {
  std::vector<std::string> candidates;
  for (const char* key : {"stt.canary.tokenizer.lang_codes", "general.languages"}) {
    std::vector<std::string> list;
    if (kv_get_str_array(g, key, list) != 1) continue;
    for (std::string& code : list)
      if (std::find(candidates.begin(), candidates.end(), code) == candidates.end())
        candidates.push_back(std::move(code));
  }
  for (const std::string& code : candidates) {
    const std::string key = "stt.canary.special.lang." + code + "_id";
    int32_t id = -1;
    const int got = kv_get_int(g, key.c_str(), id);
    if (got == 2) return refuse("%s: %s wrong type", kFamily, key.c_str());
    if (got == 1) {
      hp.languages.push_back(code);
      hp.language_ids.push_back(id);
    }
  }
  return TRANSCRIBE_OK;
}

// Ids that index the token embedding, and the prefix table's ranges, must
// lie in the vocabulary: a stray id reads past the embedding on a GPU and
// aborts on the processor.
transcribe_status check_ids(const CanaryHParams& hp) {
  const int32_t V = hp.vocab_size;
  auto outside = [V](int32_t id) { return id < 0 || id >= V; };
  // -1 is how a file says "absent"; the prompt builders refuse those.
  for (std::span<const SpecialKey> keys : {std::span<const SpecialKey>(kRequiredSpecials),
                                           std::span<const SpecialKey>(kOptionalSpecials)})
    for (const SpecialKey& k : keys)
      if (hp.*k.slot != -1 && outside(hp.*k.slot))
        return refuse("canary: %s %d is outside the vocabulary (%d)", special_key(k.name).c_str(), hp.*k.slot, V);
  for (size_t i = 0; i < hp.languages.size(); ++i)
    if (outside(hp.language_ids[i])) {
      const std::string key = "stt.canary.special.lang." + hp.languages[i] + "_id";
      return refuse("canary: %s %d is outside the vocabulary (%d)", key.c_str(), hp.language_ids[i], V);
    }
  for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
    const int64_t offset = hp.lang_offsets[i], size = hp.lang_sizes[i];
    if (offset < 0 || size < 1 || offset + size > V)
      return refuse("canary: prefix tokenizer entry %zu ('%s') lies outside the vocabulary (%d)", i,
                    hp.lang_codes[i].c_str(), V);
  }
  return TRANSCRIBE_OK;
}

MelConfig mel_config(const CanaryHParams& hp) {
  MelConfig c;
  c.sample_rate = hp.sample_rate;
  c.n_mels = hp.num_mels;
  c.n_fft = hp.n_fft;
  c.win_length = hp.win_length;
  c.hop_length = hp.hop_length;
  c.pre_emphasis = hp.pre_emphasis;
  c.f_min = hp.f_min;
  c.f_max = hp.f_max;
  c.pad_mode = hp.pad_mode;
  c.window = "hann_symmetric";
  c.normalize = "per_feature";
  return c;
}

bool power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Tensors the layer counts need at least: 28 per encoder block, 26 per
// decoder layer, the twelve pre-encode tensors, the embedding, its table
// and norm, the final norm and the head.
bool file_holds_counts(const CanaryHParams& hp, int64_t n_tensors) {
  const auto enc = checked_mul(int64_t{28}, int64_t{hp.encoder.n_layers});
  const auto dec = checked_mul(int64_t{26}, int64_t{hp.dec_n_layers});
  const auto sum = enc && dec ? checked_add(*enc, *dec) : std::nullopt;
  const auto needed = sum ? checked_add(*sum, int64_t{12 + 8}) : std::nullopt;
  return needed && *needed <= n_tensors;
}

}  // namespace

const transcribe_arch* descriptor() {
  static const transcribe_arch* const arch = find_arch("canary");
  return arch;
}

CanaryModel::~CanaryModel() {
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  bn_ctx = nullptr;
  safe_buffer_free(bn_buffer);
  bn_buffer = nullptr;
  if (promote_ctx != nullptr) ggml_free(promote_ctx);
  promote_ctx = nullptr;
  safe_buffer_free(promote_buffer);
  promote_buffer = nullptr;
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  weight_ctx = nullptr;
  storage.release();
  free_model_backends(devices);
  primary_backend = nullptr;
  frontend.reset();
}

AedDecoder decoder_view(const CanaryModel& m) {
  AedDecoder d;
  d.variant = &cohere::kCanaryDecoder;
  d.token_embd = m.weights.token_embd;
  d.pos_enc = m.weights.pos_enc;
  d.embed_norm_w = m.weights.embed_norm_w;
  d.embed_norm_b = m.weights.embed_norm_b;
  d.layers = m.weights.layers;
  d.final_norm_w = m.weights.final_norm_w;
  d.final_norm_b = m.weights.final_norm_b;
  d.head_w = m.weights.head_w;
  d.head_b = m.weights.head_b;
  d.d = m.hparams.dec_d_model;
  d.n_heads = m.hparams.dec_n_heads;
  d.relu = m.hparams.activation == "relu";
  d.log_softmax = true;
  return d;
}

void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_translate = 1;
  model->features |= (uint64_t{1} << 3) | (uint64_t{1} << TRANSCRIBE_FEATURE_PNC);
}

transcribe_status load_hparams(const gguf_context* g, CanaryHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 1.
  FastConformerHParams& e = hp.encoder;
  const std::pair<const char*, int32_t*> enc_keys[] = {
      {"stt.canary.encoder.n_layers", &e.n_layers},
      {"stt.canary.encoder.d_model", &e.d_model},
      {"stt.canary.encoder.n_heads", &e.n_heads},
      {"stt.canary.encoder.d_ff", &e.d_ff},
      {"stt.canary.encoder.conv_kernel", &e.conv_kernel},
      {"stt.canary.encoder.subsampling_factor", &e.subsampling_factor},
      {"stt.canary.encoder.subsampling_channels", &e.subsampling_channels},
      {"stt.canary.encoder.pos_emb_max_len", &e.pos_emb_max_len}};
  for (const auto& [key, slot] : enc_keys)
    if (auto st = req_i32(g, key, *slot)) return st;
  if (auto st = kv_opt_bool(g, "stt.canary.encoder.use_bias", kFamily, false, e.use_bias)) return st;
  // 2.
  const std::pair<const char*, int32_t*> dec_keys[] = {{"stt.canary.decoder.n_layers", &hp.dec_n_layers},
                                                       {"stt.canary.decoder.d_model", &hp.dec_d_model},
                                                       {"stt.canary.decoder.n_heads", &hp.dec_n_heads},
                                                       {"stt.canary.decoder.d_ff", &hp.dec_d_ff},
                                                       {"stt.canary.decoder.max_position", &hp.max_position},
                                                       {"stt.canary.decoder.vocab_size", &hp.vocab_size}};
  for (const auto& [key, slot] : dec_keys)
    if (auto st = req_i32(g, key, *slot)) return st;
  if (auto st = kv_req_str(g, "stt.canary.decoder.activation", kFamily, hp.activation)) return st;
  if (auto st = kv_opt_bool(g, "stt.canary.decoder.pre_ln", kFamily, true, hp.pre_ln)) return st;
  if (auto st = kv_opt_bool(g, "stt.canary.decoder.learn_positional_encodings", kFamily, false,
                            hp.learn_positional_encodings))
    return st;
  if (auto st = kv_opt_bool(g, "stt.canary.decoder.encoder_decoder_proj", kFamily, false, hp.encoder_decoder_proj))
    return st;
  // 3.
  if (auto st = kv_req_str(g, "stt.canary.tokenizer.prompt_format", kFamily, hp.prompt_format)) return st;
  if (auto st = kv_opt_bool(g, "stt.canary.tokenizer.single_sp", kFamily, false, hp.single_sp)) return st;
  // 4.
  if (!hp.single_sp && kv_get_str_array(g, "stt.canary.tokenizer.lang_codes", hp.lang_codes) == 1) {
    const bool offsets = kv_get_i32_array(g, "stt.canary.tokenizer.lang_offsets", hp.lang_offsets) == 1;
    const bool sizes = kv_get_i32_array(g, "stt.canary.tokenizer.lang_sizes", hp.lang_sizes) == 1;
    if (!offsets || !sizes || hp.lang_offsets.size() != hp.lang_codes.size() ||
        hp.lang_sizes.size() != hp.lang_codes.size()) {
      hp.lang_codes.clear();
      hp.lang_offsets.clear();
      hp.lang_sizes.clear();
    }
  }
  // 5, 6.
  if (auto st = read_specials(g, hp)) return st;
  // 7.
  if (auto st = read_languages(g, hp)) return st;
  // 8.
  {
    std::vector<std::string> pairs;
    const int got = kv_get_str_array(g, "stt.translation.pairs", pairs);
    if (got == 2) return refuse("%s: stt.translation.pairs wrong type", kFamily);
    if (got == 1) hp.translation_pairs = std::move(pairs);
  }
  // 9.
  if (auto st = kv_req_str(g, "stt.frontend.type", kFamily, hp.frontend_type)) return st;
  const std::pair<const char*, int32_t*> fe_keys[] = {{"stt.frontend.num_mels", &hp.num_mels},
                                                      {"stt.frontend.sample_rate", &hp.sample_rate},
                                                      {"stt.frontend.n_fft", &hp.n_fft},
                                                      {"stt.frontend.win_length", &hp.win_length},
                                                      {"stt.frontend.hop_length", &hp.hop_length}};
  for (const auto& [key, slot] : fe_keys)
    if (auto st = req_i32(g, key, *slot)) return st;
  if (auto st = kv_req_str(g, "stt.frontend.window", kFamily, hp.window)) return st;
  if (auto st = kv_req_str(g, "stt.frontend.normalize", kFamily, hp.normalize)) return st;
  const std::pair<const char*, float*> f_keys[] = {{"stt.frontend.dither", &hp.dither},
                                                   {"stt.frontend.pre_emphasis", &hp.pre_emphasis},
                                                   {"stt.frontend.f_min", &hp.f_min},
                                                   {"stt.frontend.f_max", &hp.f_max}};
  for (const auto& [key, slot] : f_keys)
    if (auto st = kv_req_f32(g, key, kFamily, *slot)) return st;
  if (auto st = kv_opt_str(g, "stt.frontend.pad_mode", kFamily, "reflect", hp.pad_mode)) return st;

  // 10. The encoder's three checks (sizes, heads, odd kernel), then the rest.
  if (auto st = fastconformer_check_hparams(e, kFamily)) return st;
  if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_d_ff < 1 || hp.max_position < 1 ||
      hp.vocab_size < 1)
    return refuse("canary: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return refuse("canary: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish")
    return refuse("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                  hp.activation.c_str());
  if (hp.frontend_type != "mel")
    return refuse("canary: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann") return refuse("canary: unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
  if (hp.normalize != "per_feature")
    return refuse("canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
  if (!power_of_two(hp.n_fft)) return refuse("canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
    return refuse("canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
  if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
    return refuse("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                  hp.prompt_format.c_str());
  // The front end divides by these and windows with win_length samples.
  if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.win_length < 1 || hp.hop_length < 1 || hp.win_length > hp.n_fft)
    return refuse("canary: frontend dimensions must be positive with win_length (%d) <= n_fft (%d)", hp.win_length,
                  hp.n_fft);
  // Cross attention takes decoder-width keys and values.
  if (hp.encoder.d_model != hp.dec_d_model && !hp.encoder_decoder_proj)
    return refuse("canary: encoder d_model (%d) differs from decoder d_model (%d) and the file has no "
                  "encoder_decoder_proj",
                  hp.encoder.d_model, hp.dec_d_model);
  return TRANSCRIBE_OK;
}

transcribe_status load_weights(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = fastconformer_bind_weights(ctx, hp.encoder, hp.num_mels, FcBlockBiases::kRequired, "enc.", kFamily,
                                           w.encoder))
    return st;
  bool ok = true;
  auto bind = [&](ggml_tensor*& slot, const std::string& name, std::span<const ggml_type> types,
                  std::initializer_list<int64_t> shape) {
    if (!ok) return;
    slot = check_tensor(ctx, name.c_str(), types, std::span<const int64_t>(shape.begin(), shape.size()), kFamily);
    ok = slot != nullptr;
  };
  const int64_t De = hp.encoder.d_model, D = hp.dec_d_model, F = hp.dec_d_ff, P = hp.max_position, V = hp.vocab_size;
  if (hp.encoder_decoder_proj) {
    bind(w.enc_proj_w, "enc.proj.weight", kMatrix, {De, D});
    bind(w.enc_proj_b, "enc.proj.bias", kVector, {D});
    if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  w.token_embd = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (w.token_embd == nullptr) return refuse("canary: missing tensor \"dec.embed.token.weight\"");
  if (w.token_embd->ne[0] != D || w.token_embd->ne[1] != V || w.token_embd->ne[2] != 1 || w.token_embd->ne[3] != 1)
    return refuse("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                  static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(w.token_embd->ne[1]),
                  static_cast<long long>(D), static_cast<long long>(V));
  bind(w.pos_enc, "dec.embed.pos_enc", kVector, {D, P});
  bind(w.embed_norm_w, "dec.embed.norm.weight", kVector, {D});
  bind(w.embed_norm_b, "dec.embed.norm.bias", kVector, {D});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.layers.assign(static_cast<size_t>(hp.dec_n_layers), AedBlockWeights{});
  for (int l = 0; l < hp.dec_n_layers && ok; ++l) {
    AedBlockWeights& b = w.layers[static_cast<size_t>(l)];
    const std::string p = "dec.layer." + std::to_string(l) + ".";
    auto vec = [&](ggml_tensor*& slot, const char* s, int64_t n) { bind(slot, p + s, kVector, {n}); };
    auto mat = [&](ggml_tensor*& slot, const char* s, int64_t a, int64_t c) { bind(slot, p + s, kMatrix, {a, c}); };
    auto attn = [&](const char* a, std::array<ggml_tensor**, 8> slots) {
      const char* parts[] = {"q", "k", "v", "o"};
      for (size_t i = 0; i < 4; ++i) {
        mat(*slots[2 * i], (std::string(a) + "." + parts[i] + ".weight").c_str(), D, D);
        vec(*slots[2 * i + 1], (std::string(a) + "." + parts[i] + ".bias").c_str(), D);
      }
    };
    vec(b.norm_self_w, "norm1.weight", D);
    vec(b.norm_self_b, "norm1.bias", D);
    attn("self_attn", {&b.self_q_w, &b.self_q_b, &b.self_k_w, &b.self_k_b, &b.self_v_w, &b.self_v_b, &b.self_out_w,
                       &b.self_out_b});
    vec(b.norm_cross_w, "norm2.weight", D);
    vec(b.norm_cross_b, "norm2.bias", D);
    attn("cross_attn", {&b.cross_q_w, &b.cross_q_b, &b.cross_k_w, &b.cross_k_b, &b.cross_v_w, &b.cross_v_b,
                        &b.cross_out_w, &b.cross_out_b});
    vec(b.norm_ff_w, "norm3.weight", D);
    vec(b.norm_ff_b, "norm3.bias", D);
    mat(b.ff_in_w, "ffn.up.weight", D, F);
    vec(b.ff_in_b, "ffn.up.bias", F);
    mat(b.ff_out_w, "ffn.down.weight", F, D);
    vec(b.ff_out_b, "ffn.down.bias", D);
  }
  bind(w.final_norm_w, "dec.norm.weight", kVector, {D});
  bind(w.final_norm_b, "dec.norm.bias", kVector, {D});
  bind(w.head_w, "dec.head.weight", kMatrix, {D, V});
  bind(w.head_b, "dec.head.bias", kVector, {V});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status fuse_batch_norm(CanaryModel& m) {
  if (m.weights.encoder.blocks.empty()) return TRANSCRIBE_OK;
  if (m.devices.backends.empty()) return TRANSCRIBE_ERR_BACKEND;
  return fastconformer_fuse_batch_norm(m.weights.encoder.blocks, m.hparams.encoder.d_model, m.devices.backends.back(),
                                       &m.bn_ctx, &m.bn_buffer);
}

transcribe_status promote_pointwise_f16(CanaryModel& m) {
  std::vector<std::pair<ggml_tensor**, ggml_tensor*>> pairs;
  for (FastConformerBlockWeights& b : m.weights.encoder.blocks) {
    for (ggml_tensor** slot : {&b.conv_pointwise1_weight, &b.conv_pointwise2_weight})
      if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) pairs.emplace_back(slot, *slot);
  }
  if (pairs.empty()) return TRANSCRIBE_OK;
  return promote_conv_pw_f16(m.devices, pairs, kFamily, &m.promote_ctx, &m.promote_buffer);
}

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 1, 2.
  const int64_t start = cohere::now_us();
  auto model = std::make_unique<CanaryModel>();
  model->arch = descriptor();
  model->variant = ctx->variant.empty() ? "canary" : ctx->variant;
  // 3.
  model->backend_name.clear();
  set_capabilities(model.get());
  model->caps.n_languages = 0;
  model->caps.languages = nullptr;
  const gguf_context* g = ctx->gguf.get();
  if (auto st = read_capability_kvs(g, &model->caps)) return st;
  if (auto st = read_language_kvs(g, model.get())) return st;
  // 4, 5.
  if (auto st = model->tokenizer_.load(g)) return st;
  CanaryHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  if (!file_holds_counts(hp, gguf_get_n_tensors(g)))
    return refuse("canary: %d encoder blocks and %d decoder layers need more tensors than the file holds (%lld)",
                  hp.encoder.n_layers, hp.dec_n_layers, static_cast<long long>(gguf_get_n_tensors(g)));
  if (!cohere::graphs_within_ceiling(kFamily, hp.encoder, hp.dec_n_layers)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // 6.
  const uint64_t prefix_bit = uint64_t{1} << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
  if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty()))
    model->features |= prefix_bit;
  else
    model->features &= ~prefix_bit;
  // 7.
  model->caps.max_audio_ms = fastconformer_max_audio_ms(hp.encoder.pos_emb_max_len, hp.encoder.subsampling_factor,
                                                        hp.hop_length, hp.sample_rate);
  if (hp.max_position > 0 && hp.encoder.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
    model->budget.present = 1;
    model->budget.ms_per_audio_token = static_cast<double>(hp.encoder.subsampling_factor) * hp.hop_length * 1000.0 /
                                       static_cast<double>(hp.sample_rate);
  }
  // 8.
  const int32_t n_tokens = static_cast<int32_t>(model->tokenizer_.tokens.size());
  if (n_tokens > 0 && n_tokens != hp.vocab_size)
    return refuse("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", n_tokens, hp.vocab_size);
  // 9.
  hp.bos_id = model->tokenizer_.bos_id;
  hp.eos_id = model->tokenizer_.eos_id >= 0 ? model->tokenizer_.eos_id : hp.endoftext_id;
  if (hp.eos_id < 0)
    return refuse("canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");
  if (hp.eos_id >= hp.vocab_size)
    return refuse("canary: %s %d is outside the vocabulary (%d)", "tokenizer.ggml.eos_token_id", hp.eos_id,
                  hp.vocab_size);
  if (auto st = check_ids(hp)) return st;
  // 10.
  MelConfig mc = mel_config(hp);
  const size_t n_bins = static_cast<size_t>(hp.n_fft / 2 + 1);
  if (read_f32_tensor(g, *ctx, "frontend.mel_filterbank", n_bins * static_cast<size_t>(hp.num_mels), kFamily,
                      mc.mel_filterbank) > 1)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_f32_tensor(g, *ctx, "frontend.window", static_cast<size_t>(hp.win_length), kFamily, mc.window_values) > 1)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  model->frontend.emplace(mc);
  // 11.
  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &model->weight_ctx;
  GgufHandle second(gguf_init_from_file(ctx->path.c_str(), gp));
  if (!second || model->weight_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = load_weights(model->weight_ctx, hp, model->weights)) return st;
  ggml_backend_dev_t device =
      params != nullptr ? reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(params->device)) : nullptr;
  if (auto st = select_model_devices(params != nullptr ? params->backend_request : 0, device, kFamily, model->devices))
    return st;
  model->backend_name = ggml_backend_name(model->devices.primary);
  model->primary_backend = model->devices.primary;
  const transcribe_status loaded = transcribe::load_weights(*ctx, second.get(), model->weight_ctx, model->devices,
                                                            params, kFamily, model->storage);
  second.reset();
  if (loaded != TRANSCRIBE_OK) return loaded;
  // 12.
  if (auto st = fuse_batch_norm(*model)) return st;
  if (auto st = promote_pointwise_f16(*model)) return st;
  // 13.
  model->load_us = cohere::now_us() - start;
  if (model->load_us <= 0) model->load_us = 1;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary

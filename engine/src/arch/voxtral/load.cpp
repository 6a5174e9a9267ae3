// Loading a Voxtral GGUF file into a VoxtralModel: keys and their checks,
// the tokenizer's control tokens, the front end, the weights and the packed
// gate/up matrices; and the session.
#include "arch/voxtral/voxtral.hpp"

#include "checked_math.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>

namespace transcribe::voxtral {
namespace {

// Longest FFT the front end is asked to plan: far above any speech model,
// low enough that its tables stay small.
constexpr int32_t kMaxFft = 65536;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <class... Args>
transcribe_status fail(const char* format, Args... args) {
  transcribe_log(kLogError, format, args...);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status read_keys(const gguf_context* g, HParams& hp) {
  transcribe_status st = TRANSCRIBE_OK;
  auto u = [&](const char* key, int32_t& out) {
    if (st != TRANSCRIBE_OK) return;
    uint32_t v = 0;
    st = kv_req_u32(g, key, kFamily, v);
    if (st == TRANSCRIBE_OK) out = static_cast<int32_t>(v);
  };
  auto f = [&](const char* key, float& out) {
    if (st == TRANSCRIBE_OK) st = kv_req_f32(g, key, kFamily, out);
  };
  auto s = [&](const char* key, std::string& out) {
    if (st == TRANSCRIBE_OK) st = kv_req_str(g, key, kFamily, out);
  };
  auto b = [&](const char* key, bool def, bool& out) {
    if (st == TRANSCRIBE_OK) st = kv_opt_bool(g, key, kFamily, def, out);
  };
  auto os = [&](const char* key, const char* def, std::string& out) {
    if (st == TRANSCRIBE_OK) st = kv_opt_str(g, key, kFamily, def, out);
  };
  auto ou = [&](const char* key, int32_t& out) {
    if (st != TRANSCRIBE_OK) return;
    uint32_t v = 0;
    const int found = kv_get_u32(g, key, v);
    if (found == 2) st = fail("voxtral: \"%s\" has wrong type", key);
    if (found == 1) out = static_cast<int32_t>(v);
  };
  const std::string e = "stt.voxtral.encoder.";
  const std::string d = "stt.voxtral.decoder.";
  u((e + "n_layers").c_str(), hp.enc_n_layers);
  u((e + "d_model").c_str(), hp.enc_d_model);
  u((e + "n_heads").c_str(), hp.enc_n_heads);
  u((e + "head_dim").c_str(), hp.enc_head_dim);
  u((e + "ffn_dim").c_str(), hp.enc_ffn_dim);
  u((e + "num_mel_bins").c_str(), hp.num_mel_bins);
  u((e + "max_source_positions").c_str(), hp.max_source_positions);
  s((e + "activation").c_str(), hp.enc_activation);
  u("stt.voxtral.projector.downsample_factor", hp.downsample_factor);
  u("stt.voxtral.projector.input_dim", hp.proj_input_dim);
  s("stt.voxtral.projector.hidden_act", hp.proj_hidden_act);
  u((d + "n_layers").c_str(), hp.dec_n_layers);
  u((d + "hidden_size").c_str(), hp.hidden_size);
  u((d + "intermediate_size").c_str(), hp.intermediate_size);
  u((d + "n_heads").c_str(), hp.dec_n_heads);
  u((d + "n_kv_heads").c_str(), hp.n_kv_heads);
  u((d + "head_dim").c_str(), hp.dec_head_dim);
  s((d + "hidden_act").c_str(), hp.dec_hidden_act);
  f((d + "rms_norm_eps").c_str(), hp.rms_norm_eps);
  f((d + "rope_theta").c_str(), hp.rope_theta);
  u((d + "max_position_embeddings").c_str(), hp.max_position_embeddings);
  b((d + "tie_word_embeddings").c_str(), false, hp.tie_word_embeddings);
  u((d + "vocab_size").c_str(), hp.vocab_size);
  u("stt.voxtral.audio_token_id", hp.audio_token_id);
  s("stt.frontend.type", hp.frontend_type);
  u("stt.frontend.num_mels", hp.num_mels);
  u("stt.frontend.sample_rate", hp.sample_rate);
  u("stt.frontend.n_fft", hp.n_fft);
  u("stt.frontend.win_length", hp.win_length);
  u("stt.frontend.hop_length", hp.hop_length);
  s("stt.frontend.window", hp.window);
  s("stt.frontend.normalize", hp.normalize);
  f("stt.frontend.dither", hp.dither);
  f("stt.frontend.pre_emphasis", hp.pre_emphasis);
  f("stt.frontend.f_min", hp.f_min);
  f("stt.frontend.f_max", hp.f_max);
  os("stt.frontend.pad_mode", "reflect", hp.pad_mode);
  os("stt.frontend.mel_norm", "slaney", hp.mel_norm);
  b("stt.frontend.center", true, hp.center);
  ou("stt.frontend.chunk_length", hp.chunk_length);
  ou("stt.frontend.n_samples", hp.n_samples);
  ou("stt.frontend.nb_max_frames", hp.nb_max_frames);
  return st;
}

transcribe_status check_values(const HParams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
      hp.num_mel_bins < 1 || hp.max_source_positions < 1)
    return fail("voxtral: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return fail("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads)
    return fail("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                hp.enc_d_model / hp.enc_n_heads);
  if (hp.downsample_factor < 1 || hp.proj_input_dim < 1) return fail("voxtral: projector hparams must be positive");
  if (int64_t{hp.proj_input_dim} != int64_t{hp.enc_d_model} * hp.downsample_factor)
    return fail("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                static_cast<long long>(int64_t{hp.enc_d_model} * hp.downsample_factor));
  if (hp.max_source_positions % hp.downsample_factor != 0)
    return fail("voxtral: max_source_positions (%d) not divisible by downsample (%d)", hp.max_source_positions,
                hp.downsample_factor);
  if (hp.dec_n_layers < 1 || hp.hidden_size < 1 || hp.dec_n_heads < 1 || hp.n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.intermediate_size < 1)
    return fail("voxtral: decoder hparams must be positive");
  if (hp.dec_n_heads % hp.n_kv_heads != 0)
    return fail("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.n_kv_heads);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return fail("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  if (hp.enc_activation != "gelu")
    return fail("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  if (hp.proj_hidden_act != "gelu")
    return fail("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
  if (hp.frontend_type != "mel") return fail("voxtral: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  return TRANSCRIBE_OK;
}

// Values that would otherwise index outside the token table, break the
// front end, never encode a window, or size the layer lists from nothing.
transcribe_status check_bounds(const HParams& hp, int64_t n_file_tensors) {
  const struct {
    const char* key;
    int32_t value;
  } ids[] = {{"audio_token_id", hp.audio_token_id}};
  for (const auto& id : ids)
    if (id.value < 0 || id.value >= hp.vocab_size)
      return fail("voxtral: %s %d is outside the vocabulary (%d)", id.key, id.value, hp.vocab_size);
  if (hp.n_fft < 2 || hp.n_fft % 2 != 0 || hp.n_fft > kMaxFft || hp.win_length < 1 || hp.win_length > hp.n_fft ||
      hp.hop_length < 1 || hp.sample_rate < 1)
    return fail("voxtral: frontend geometry invalid (n_fft %d, win_length %d, hop_length %d, sample_rate %d)",
                hp.n_fft, hp.win_length, hp.hop_length, hp.sample_rate);
  if (hp.num_mels != hp.num_mel_bins)
    return fail("voxtral: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels, hp.num_mel_bins);
  const int64_t ws = window_samples(hp);
  const int64_t fpw = frames_per_window(hp);
  const auto span = checked_mul(fpw, int64_t{hp.hop_length});
  if (fpw != int64_t{2} * hp.max_source_positions || !span || *span > ws || ws > INT32_MAX)
    return fail("voxtral: window geometry does not fit (window samples %lld, hop %d, frames %lld, "
                "max_source_positions %d)",
                static_cast<long long>(ws), hp.hop_length, static_cast<long long>(fpw), hp.max_source_positions);
  if (hp.max_position_embeddings < 1) return fail("voxtral: max_position_embeddings must be positive");
  const auto enc = checked_mul(int64_t{15}, int64_t{hp.enc_n_layers});
  const auto dec = checked_mul(int64_t{9}, int64_t{hp.dec_n_layers});
  const auto layers = enc && dec ? checked_add(*enc, *dec) : std::nullopt;
  if (!layers || *layers > n_file_tensors)
    return fail("voxtral: %d encoder and %d decoder layers need more tensors than the file holds (%lld)",
                hp.enc_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  return TRANSCRIBE_OK;
}

const ggml_type kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
const ggml_type kConv[] = {GGML_TYPE_F32, GGML_TYPE_F16};
const ggml_type kF32[] = {GGML_TYPE_F32};

MelConfig frontend_config(const HParams& hp, std::vector<float> filterbank, std::vector<float> window) {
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
  c.window = hp.window;
  c.normalize = hp.normalize;
  c.mel_filterbank = std::move(filterbank);
  c.window_values = std::move(window);
  return c;
}

// Reads an optional stored table: absent leaves it empty; anything else
// but a good read fails the load.
transcribe_status stored_table(const gguf_context* g, const LoadContext& ctx, const char* name, size_t expected,
                               std::vector<float>& out) {
  const int r = read_f32_tensor(g, ctx, name, expected, kFamily, out);
  if (r == 1) out.clear();
  return r == 0 || r == 1 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

int64_t window_samples(const HParams& hp) {
  if (hp.n_samples > 0) return hp.n_samples;
  return int64_t{hp.chunk_length > 0 ? hp.chunk_length : 30} * hp.sample_rate;
}

int64_t frames_per_window(const HParams& hp) {
  if (hp.nb_max_frames > 0) return hp.nb_max_frames;
  return hp.hop_length > 0 ? window_samples(hp) / hp.hop_length : 0;
}

int32_t tokens_per_window(const HParams& hp) {
  if (hp.max_source_positions <= 0 || hp.downsample_factor <= 0) return 0;
  return hp.max_source_positions / hp.downsample_factor;
}

const transcribe_arch* descriptor() {
  static const transcribe_arch* const arch = find_arch(kFamily);
  return arch;
}

VoxtralModel::~VoxtralModel() {
  if (weights_ctx != nullptr) ggml_free(weights_ctx);
  weights_ctx = nullptr;
  storage.release();
  weights_ctx_free(gate_up);
  free_model_backends(devices);
  primary_backend = nullptr;
  storage.unmap();
  mel_frontend.reset();
}

VoxtralSession::~VoxtralSession() {
  kv_cache_free(kv);
  kv_cache_free(kv_batched);
}

void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_translate = 1;
  model->features |= 0x208;
}

transcribe_status load_hparams(const gguf_context* gguf, HParams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp)) return st;
  return check_bounds(hp, gguf_get_n_tensors(gguf));
}

transcribe_status load_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  bool ok = true;
  auto bind = [&](ggml_tensor*& slot, const char* name, std::span<const ggml_type> types,
                  std::initializer_list<int64_t> shape) {
    if (!ok) return;
    slot = check_tensor(ctx, name, types, std::span<const int64_t>(shape.begin(), shape.size()), kFamily);
    ok = slot != nullptr;
  };
  char name[128];
  auto layer_bind = [&](int i, ggml_tensor*& slot, const char* pattern, std::span<const ggml_type> types,
                        std::initializer_list<int64_t> shape) {
    std::snprintf(name, sizeof name, pattern, i);
    bind(slot, name, types, shape);
  };
  const int64_t E = hp.enc_d_model;
  const int64_t F = hp.enc_ffn_dim;
  const int64_t M = hp.num_mel_bins;
  const int64_t P = hp.max_source_positions;
  const int64_t D = hp.hidden_size;
  const int64_t I = hp.intermediate_size;
  const int64_t V = hp.vocab_size;
  const int64_t X = hp.proj_input_dim;
  const int64_t qd = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
  const int64_t kd = int64_t{hp.n_kv_heads} * hp.dec_head_dim;
  bind(w.conv0_w, "enc.conv.0.weight", kConv, {3, M, E});
  bind(w.conv0_b, "enc.conv.0.bias", kF32, {E});
  bind(w.conv1_w, "enc.conv.1.weight", kConv, {3, E, E});
  bind(w.conv1_b, "enc.conv.1.bias", kF32, {E});
  bind(w.pos_emb, "enc.pos_emb.weight", kF32, {E, P});
  bind(w.ln_post_w, "enc.ln_post.weight", kF32, {E});
  bind(w.ln_post_b, "enc.ln_post.bias", kF32, {E});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
  for (int i = 0; i < hp.enc_n_layers && ok; ++i) {
    EncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
    layer_bind(i, l.norm_attn_w, "enc.blocks.%d.norm_attn.weight", kF32, {E});
    layer_bind(i, l.norm_attn_b, "enc.blocks.%d.norm_attn.bias", kF32, {E});
    layer_bind(i, l.q_w, "enc.blocks.%d.attn.q.weight", kMatrix, {E, E});
    layer_bind(i, l.q_b, "enc.blocks.%d.attn.q.bias", kF32, {E});
    layer_bind(i, l.k_w, "enc.blocks.%d.attn.k.weight", kMatrix, {E, E});
    layer_bind(i, l.v_w, "enc.blocks.%d.attn.v.weight", kMatrix, {E, E});
    layer_bind(i, l.v_b, "enc.blocks.%d.attn.v.bias", kF32, {E});
    layer_bind(i, l.out_w, "enc.blocks.%d.attn.out.weight", kMatrix, {E, E});
    layer_bind(i, l.out_b, "enc.blocks.%d.attn.out.bias", kF32, {E});
    layer_bind(i, l.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", kF32, {E});
    layer_bind(i, l.norm_ffn_b, "enc.blocks.%d.norm_ffn.bias", kF32, {E});
    layer_bind(i, l.fc1_w, "enc.blocks.%d.ffn.fc1.weight", kMatrix, {E, F});
    layer_bind(i, l.fc1_b, "enc.blocks.%d.ffn.fc1.bias", kF32, {F});
    layer_bind(i, l.fc2_w, "enc.blocks.%d.ffn.fc2.weight", kMatrix, {F, E});
    layer_bind(i, l.fc2_b, "enc.blocks.%d.ffn.fc2.bias", kF32, {E});
  }
  bind(w.proj1_w, "proj.linear_1.weight", kMatrix, {X, D});
  bind(w.proj2_w, "proj.linear_2.weight", kMatrix, {D, D});
  bind(w.token_embd, "dec.token_embd.weight", kMatrix, {D, V});
  bind(w.output, "dec.output.weight", kMatrix, {D, V});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  DecoderLayerNaming naming;
  naming.head_norms = false;
  naming.name_gate_up_types = true;
  if (auto st = bind_decoder_layers(ctx, kFamily, naming, {D, qd, kd, hp.dec_head_dim, I}, hp.dec_n_layers,
                                    w.dec_layers))
    return st;
  bind(w.output_norm, "dec.output_norm.weight", kF32, {D});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status prompt_tokens(const Tokenizer& tokenizer, ControlTokens& out) {
  const struct {
    const char* text;
    int32_t* slot;
  } pieces[] = {{"[INST]", &out.inst_id},
                {"[BEGIN_AUDIO]", &out.begin_audio_id},
                {"[/INST]", &out.inst_end_id},
                {"[TRANSCRIBE]", &out.transcribe_id}};
  for (const auto& p : pieces) {
    *p.slot = tokenizer.token_id(p.text);
    if (*p.slot < 0) return fail("voxtral: control token \"%s\" not in tokenizer", p.text);
  }
  out.bos_id = tokenizer.bos_id;
  out.eos_id = tokenizer.eos_id;
  if (out.bos_id < 0 || out.eos_id < 0) return fail("voxtral: tokenizer missing bos/eos id");
  return TRANSCRIBE_OK;
}

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t start = now_us();
  auto model = std::make_unique<VoxtralModel>();
  model->arch = descriptor();
  model->variant = ctx->variant.empty() ? "voxtral-mini-3b-2507" : ctx->variant;
  model->backend_name.clear();
  set_capabilities(model.get());
  model->caps.n_languages = 0;
  model->caps.languages = nullptr;
  const gguf_context* g = ctx->gguf.get();

  if (auto st = read_capability_kvs(g, &model->caps)) return st;
  if (model->caps.supports_language_detect != 0) {
    // The prompts never ask for a language, so none is ever detected.
    transcribe_log(kLogWarn, "voxtral: the file announces language detection, which this family never does");
    model->caps.supports_language_detect = 0;
  }
  if (auto st = read_language_kvs(g, model.get())) return st;
  if (auto st = model->tokenizer_.load(g)) return st;
  HParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;

  // Announced limits: the audio that fits the context beside the prompt
  // overhead and the generation reserve.
  const int64_t T = tokens_per_window(hp);
  const int64_t C = hp.max_position_embeddings;
  const int64_t FPW = hp.nb_max_frames;
  const int64_t H = hp.hop_length;
  const int64_t R = hp.sample_rate;
  const int64_t reserve = kGenerationReserve + kPromptOverhead;
  model->caps.max_audio_ms = 0;
  if (T > 0 && FPW > 0 && H > 0 && R > 0 && C > reserve) {
    const auto window_ms = checked_mul(FPW * H, int64_t{1000});
    const auto total = window_ms ? checked_mul(*window_ms / R, C - reserve) : std::nullopt;
    model->caps.max_audio_ms = total ? *total / T : INT64_MAX / T;
  }
  if (C > 0 && T > 0 && FPW > 0 && H > 0 && R > 0) {
    const auto per_layer = checked_mul(int64_t{hp.dec_head_dim}, int64_t{hp.n_kv_heads});
    const auto per_token = per_layer ? checked_mul(*per_layer, int64_t{hp.dec_n_layers}) : std::nullopt;
    const auto kv_values = per_token ? checked_mul(*per_token, int64_t{2}) : std::nullopt;
    if (!kv_values) return fail("voxtral: decoder cache size per token overflows");
    model->budget.present = 1;
    model->budget.context_length = static_cast<int32_t>(C);
    model->budget.prompt_reserve = kPromptOverhead;
    model->budget.output_reserve = kGenerationReserve;
    model->budget.ms_per_audio_token =
        static_cast<double>(H) * static_cast<double>(FPW) * 1000.0 / static_cast<double>(R) / static_cast<double>(T);
    model->budget.kv_values_per_token = *kv_values;
  }

  hp.n_vocab = static_cast<int32_t>(model->tokenizer_.tokens.size());
  hp.bos_id = model->tokenizer_.bos_id;
  hp.eos_id = model->tokenizer_.eos_id;
  if (hp.n_vocab != hp.vocab_size)
    return fail("voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
  if (hp.eos_id < 0) return fail("voxtral: GGUF tokenizer has no eos_token_id");
  // The begin id is embedded and the end id fed back by the batched loop:
  // both index the token table.
  if (hp.bos_id >= hp.vocab_size)
    return fail("voxtral: %s %d is outside the vocabulary (%d)", "bos_token_id", hp.bos_id, hp.vocab_size);
  if (hp.eos_id >= hp.vocab_size)
    return fail("voxtral: %s %d is outside the vocabulary (%d)", "eos_token_id", hp.eos_id, hp.vocab_size);
  if (auto st = prompt_tokens(model->tokenizer_, model->control)) return st;

  std::vector<float> filterbank;
  std::vector<float> window;
  const size_t fb_count = (static_cast<size_t>(hp.n_fft) / 2 + 1) * static_cast<size_t>(hp.num_mels);
  if (stored_table(g, *ctx, "frontend.mel_filterbank", fb_count, filterbank) != TRANSCRIBE_OK ||
      stored_table(g, *ctx, "frontend.window", static_cast<size_t>(hp.win_length), window) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  model->mel_frontend = std::make_unique<MelFrontend>(frontend_config(hp, std::move(filterbank), std::move(window)));

  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &model->weights_ctx;
  GgufHandle second(gguf_init_from_file(ctx->path.c_str(), gp));
  if (!second || model->weights_ctx == nullptr) {
    transcribe_log(kLogError, "voxtral: failed to read the tensor directory of %s", ctx->path.c_str());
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

  std::vector<GateUpEntry> entries;
  for (DecoderLayer& l : model->weights.dec_layers) entries.push_back({l.ffn_gate, l.ffn_up, &l.gate_up});
  if (auto st = pack_gate_up(model->devices.primary, hp.hidden_size, hp.intermediate_size, entries, model->gate_up,
                             kFamily)) {
    weights_ctx_free(model->gate_up);
    return st;
  }
  model->load_us = now_us() - start;
  if (model->load_us <= 0) model->load_us = 1;
  *out = model.release();
  return TRANSCRIBE_OK;
}

ggml_type kv_element_type(const VoxtralSession& s) { return s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

int context_limit(const VoxtralSession& s, const VoxtralModel& m) {
  int C = m.hparams.max_position_embeddings;
  if (s.n_ctx > 0 && s.n_ctx < C) C = s.n_ctx;
  return C;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr || model == nullptr || model->arch != descriptor()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* m = dynamic_cast<VoxtralModel*>(model);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<VoxtralSession>();
  session->model = model;
  if (params != nullptr) {
    session->n_threads = params->n_threads;
    session->kv_type = params->kv_type;
    session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
  }
  session->flash_encoder = true;
  session->flash_decoder = true;
  flash_attn_env(session->flash_encoder, session->flash_decoder);
  const HParams& hp = m->hparams;
  if (!kv_cache_init(session->kv, m->devices.primary, kInitialCache, hp.dec_head_dim, hp.n_kv_heads, hp.dec_n_layers,
                     kv_element_type(*session))) {
    transcribe_log(kLogError,
                   "voxtral init_context: KV cache allocation failed (n_ctx=4096, %d kv-heads x %d head-dim x %d "
                   "layers) — out of memory.",
                   hp.n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral

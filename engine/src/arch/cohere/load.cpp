// Loading a Cohere file: capabilities, tokenizer, hyper-parameters and
// their checks, the front end, every tensor, the weight storage and the
// three load-time rewrites (BatchNorm fold, Q-bias fold, point-wise
// promotion).
#include "arch/cohere/cohere.hpp"

#include "checked_math.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <span>

namespace transcribe::cohere {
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
  if (v > static_cast<uint32_t>(INT32_MAX)) return refuse("cohere: %s (%u) exceeds %d", key, v, INT32_MAX);
  out = static_cast<int32_t>(v);
  return TRANSCRIBE_OK;
}

MelConfig mel_config(const CohereHParams& hp) {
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

// Tensors the counts need at least: the pre-encode and projection, 28 per
// encoder block without biases, 26 per decoder layer, the embedding, its
// table and norm, the final norm and the head bias.
bool file_holds_counts(const CohereHParams& hp, int64_t n_tensors) {
  const auto enc = checked_mul(int64_t{28}, int64_t{hp.encoder.n_layers});
  const auto dec = checked_mul(int64_t{26}, int64_t{hp.dec_n_layers});
  const auto sum = enc && dec ? checked_add(*enc, *dec) : std::nullopt;
  const auto needed = sum ? checked_add(*sum, int64_t{14 + 7}) : std::nullopt;
  return needed && *needed <= n_tensors;
}

}  // namespace

const transcribe_arch* descriptor() {
  static const transcribe_arch* const arch = find_arch("cohere_asr");
  return arch;
}

CohereModel::~CohereModel() {
  safe_buffer_free(qbias_buffer);
  qbias_buffer = nullptr;
  if (qbias_ctx != nullptr) ggml_free(qbias_ctx);
  qbias_ctx = nullptr;
  safe_buffer_free(bn_buffer);
  bn_buffer = nullptr;
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  bn_ctx = nullptr;
  safe_buffer_free(promote_buffer);
  promote_buffer = nullptr;
  if (promote_ctx != nullptr) ggml_free(promote_ctx);
  promote_ctx = nullptr;
  if (weight_ctx != nullptr) ggml_free(weight_ctx);
  weight_ctx = nullptr;
  storage.release();
  free_model_backends(devices);
  primary_backend = nullptr;
  frontend.reset();
}

AedDecoder decoder_view(const CohereModel& m) {
  AedDecoder d;
  d.variant = &kCohereDecoder;
  d.token_embd = m.weights.token_embd;
  d.pos_enc = m.weights.pos_enc;
  d.embed_norm_w = m.weights.embed_norm_w;
  d.embed_norm_b = m.weights.embed_norm_b;
  d.layers = m.weights.layers;
  d.final_norm_w = m.weights.final_norm_w;
  d.final_norm_b = m.weights.final_norm_b;
  d.head_w = m.weights.token_embd;
  d.head_b = m.weights.head_b;
  d.d = m.hparams.dec_hidden;
  d.n_heads = m.hparams.dec_n_heads;
  d.relu = m.hparams.dec_activation == "relu";
  d.log_softmax = m.hparams.head_log_softmax;
  return d;
}

transcribe_status load_hparams(const gguf_context* g, CohereHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  FastConformerHParams& e = hp.encoder;
  const std::pair<const char*, int32_t*> enc_keys[] = {
      {"stt.cohere.encoder.n_layers", &e.n_layers},
      {"stt.cohere.encoder.d_model", &e.d_model},
      {"stt.cohere.encoder.n_heads", &e.n_heads},
      {"stt.cohere.encoder.d_ff", &e.d_ff},
      {"stt.cohere.encoder.conv_kernel", &e.conv_kernel},
      {"stt.cohere.encoder.subsampling_factor", &e.subsampling_factor},
      {"stt.cohere.encoder.subsampling_channels", &e.subsampling_channels},
      {"stt.cohere.encoder.pos_emb_max_len", &e.pos_emb_max_len}};
  for (const auto& [key, slot] : enc_keys)
    if (auto st = req_i32(g, key, *slot)) return st;
  if (auto st = kv_opt_bool(g, "stt.cohere.encoder.use_bias", kFamily, true, e.use_bias)) return st;
  const std::pair<const char*, int32_t*> dec_keys[] = {
      {"stt.cohere.decoder.n_layers", &hp.dec_n_layers},
      {"stt.cohere.decoder.hidden_size", &hp.dec_hidden},
      {"stt.cohere.decoder.n_heads", &hp.dec_n_heads},
      {"stt.cohere.decoder.inner_size", &hp.dec_inner},
      {"stt.cohere.decoder.max_seq_len", &hp.dec_max_seq_len}};
  for (const auto& [key, slot] : dec_keys)
    if (auto st = req_i32(g, key, *slot)) return st;
  if (auto st = kv_req_str(g, "stt.cohere.decoder.activation", kFamily, hp.dec_activation)) return st;
  if (auto st = req_i32(g, "stt.cohere.decoder_start_token_id", hp.decoder_start_token_id)) return st;
  if (auto st = kv_opt_bool(g, "stt.cohere.head.log_softmax", kFamily, true, hp.head_log_softmax)) return st;
  if (auto st = kv_opt_bool(g, "stt.cohere.head.tied_weights", kFamily, true, hp.head_tied_weights)) return st;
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

  // 1, 2 and the odd kernel.
  if (auto st = fastconformer_check_hparams(e, kFamily)) return st;
  // 3-13.
  if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_inner < 1 || hp.dec_max_seq_len < 1)
    return refuse("cohere: decoder hparams must be positive");
  if (hp.dec_hidden % hp.dec_n_heads != 0)
    return refuse("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden, hp.dec_n_heads);
  if (hp.dec_activation != "relu" && hp.dec_activation != "silu" && hp.dec_activation != "swish")
    return refuse("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                  hp.dec_activation.c_str());
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
    return refuse("cohere: frontend dimensions must be positive");
  if (hp.win_length > hp.n_fft) return refuse("cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  if (!(hp.f_min >= 0.0f) || !(hp.f_min < hp.f_max))
    return refuse("cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                  static_cast<double>(hp.f_max));
  if (hp.frontend_type != "mel")
    return refuse("cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann")
    return refuse("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
  if (hp.normalize != "per_feature")
    return refuse("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                  hp.normalize.c_str());
  if (!power_of_two(hp.n_fft)) return refuse("cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
    return refuse("cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                  hp.pad_mode.c_str());
  return TRANSCRIBE_OK;
}

transcribe_status load_weights(ggml_context* ctx, const CohereHParams& hp, CohereWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // `use_bias` has no say over the graph: every block bias the file holds is
  // bound, and a file without any computes without them.
  if (auto st = fastconformer_bind_weights(ctx, hp.encoder, hp.num_mels, FcBlockBiases::kWhenHeld, "enc.", kFamily,
                                           w.encoder))
    return st;
  bool ok = true;
  auto bind = [&](ggml_tensor*& slot, const std::string& name, std::span<const ggml_type> types,
                  std::initializer_list<int64_t> shape) {
    if (!ok) return;
    slot = check_tensor(ctx, name.c_str(), types, std::span<const int64_t>(shape.begin(), shape.size()), kFamily);
    ok = slot != nullptr;
  };
  const int64_t D = hp.encoder.d_model, Dd = hp.dec_hidden, F = hp.dec_inner, P = hp.dec_max_seq_len;
  bind(w.enc_dec_proj_w, "enc_dec_proj.weight", kMatrix, {D, Dd});
  bind(w.enc_dec_proj_b, "enc_dec_proj.bias", kVector, {Dd});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.token_embd = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (w.token_embd == nullptr) return refuse("cohere: missing tensor \"dec.embed.token.weight\"");
  if (w.token_embd->ne[0] != Dd)
    return refuse("cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                  static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(Dd));
  // The tied head scores every row, and the prompt's ids index it.
  if (w.token_embd->ne[1] != hp.vocab_size || w.token_embd->ne[2] != 1 || w.token_embd->ne[3] != 1)
    return refuse("cohere: dec.embed.token.weight ne[1]=%lld, expected %lld (tokenizer tokens)",
                  static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(hp.vocab_size));
  const int64_t V = w.token_embd->ne[1];
  bind(w.pos_enc, "dec.embed.pos_enc", kVector, {Dd, P});
  bind(w.embed_norm_w, "dec.embed.norm.weight", kVector, {Dd});
  bind(w.embed_norm_b, "dec.embed.norm.bias", kVector, {Dd});
  if (!ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.layers.assign(static_cast<size_t>(hp.dec_n_layers), AedBlockWeights{});
  for (int l = 0; l < hp.dec_n_layers && ok; ++l) {
    AedBlockWeights& b = w.layers[static_cast<size_t>(l)];
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    auto vec = [&](ggml_tensor*& slot, const char* s, int64_t n) { bind(slot, p + s, kVector, {n}); };
    auto mat = [&](ggml_tensor*& slot, const char* s, int64_t a, int64_t c) { bind(slot, p + s, kMatrix, {a, c}); };
    vec(b.norm_self_w, "norm_self.weight", Dd);
    vec(b.norm_self_b, "norm_self.bias", Dd);
    mat(b.self_q_w, "self_attn.q.weight", Dd, Dd);
    vec(b.self_q_b, "self_attn.q.bias", Dd);
    mat(b.self_k_w, "self_attn.k.weight", Dd, Dd);
    vec(b.self_k_b, "self_attn.k.bias", Dd);
    mat(b.self_v_w, "self_attn.v.weight", Dd, Dd);
    vec(b.self_v_b, "self_attn.v.bias", Dd);
    mat(b.self_out_w, "self_attn.out.weight", Dd, Dd);
    vec(b.self_out_b, "self_attn.out.bias", Dd);
    vec(b.norm_cross_w, "norm_cross.weight", Dd);
    vec(b.norm_cross_b, "norm_cross.bias", Dd);
    mat(b.cross_q_w, "cross_attn.q.weight", Dd, Dd);
    vec(b.cross_q_b, "cross_attn.q.bias", Dd);
    mat(b.cross_k_w, "cross_attn.k.weight", Dd, Dd);
    vec(b.cross_k_b, "cross_attn.k.bias", Dd);
    mat(b.cross_v_w, "cross_attn.v.weight", Dd, Dd);
    vec(b.cross_v_b, "cross_attn.v.bias", Dd);
    mat(b.cross_out_w, "cross_attn.out.weight", Dd, Dd);
    vec(b.cross_out_b, "cross_attn.out.bias", Dd);
    vec(b.norm_ff_w, "norm_ff.weight", Dd);
    vec(b.norm_ff_b, "norm_ff.bias", Dd);
    mat(b.ff_in_w, "ff.dense_in.weight", Dd, F);
    vec(b.ff_in_b, "ff.dense_in.bias", F);
    mat(b.ff_out_w, "ff.dense_out.weight", F, Dd);
    vec(b.ff_out_b, "ff.dense_out.bias", Dd);
  }
  bind(w.final_norm_w, "dec.final_norm.weight", kVector, {Dd});
  bind(w.final_norm_b, "dec.final_norm.bias", kVector, {Dd});
  bind(w.head_b, "head.bias", kVector, {V});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status fuse_q_bias(CohereModel& m) {
  std::vector<FastConformerBlockWeights>& blocks = m.weights.encoder.blocks;
  if (blocks.empty()) return TRANSCRIBE_OK;
  // A file without encoder biases has no Q bias to fold.
  for (const FastConformerBlockWeights& b : blocks)
    if (b.attn_linear_q_bias == nullptr) return TRANSCRIBE_OK;
  ggml_init_params ip{blocks.size() * 2 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<std::pair<ggml_tensor*, ggml_tensor*>> made;
  for (const FastConformerBlockWeights& b : blocks) {
    ggml_tensor* u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, b.attn_pos_bias_u->ne[0], b.attn_pos_bias_u->ne[1]);
    ggml_tensor* v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, b.attn_pos_bias_v->ne[0], b.attn_pos_bias_v->ne[1]);
    ggml_set_name(u, ggml_get_name(b.attn_pos_bias_u));
    ggml_set_name(v, ggml_get_name(b.attn_pos_bias_v));
    made.emplace_back(u, v);
  }
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, m.devices.primary);
  if (buffer == nullptr) {
    ggml_free(ctx);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  m.qbias_ctx = ctx;
  m.qbias_buffer = buffer;
  const size_t D = static_cast<size_t>(m.hparams.encoder.d_model);
  std::vector<float> q(D), u(D), v(D);
  for (size_t i = 0; i < blocks.size(); ++i) {
    FastConformerBlockWeights& b = blocks[i];
    ggml_backend_tensor_get(b.attn_linear_q_bias, q.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(b.attn_pos_bias_u, u.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(b.attn_pos_bias_v, v.data(), 0, D * sizeof(float));
    for (size_t j = 0; j < D; ++j) {
      u[j] += q[j];
      v[j] += q[j];
    }
    ggml_backend_tensor_set(made[i].first, u.data(), 0, D * sizeof(float));
    ggml_backend_tensor_set(made[i].second, v.data(), 0, D * sizeof(float));
    b.attn_pos_bias_u = made[i].first;
    b.attn_pos_bias_v = made[i].second;
    b.attn_linear_q_bias = nullptr;
  }
  transcribe_log(kLogInfo, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", blocks.size());
  return TRANSCRIBE_OK;
}

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 1, 2.
  const int64_t start = now_us();
  auto model = std::make_unique<CohereModel>();
  model->arch = descriptor();
  model->load_us = 0;
  model->variant = ctx->variant.empty() ? "cohere-asr" : ctx->variant;
  model->backend_name.clear();
  // 3.
  set_capabilities(model.get());
  model->caps.n_languages = 0;
  model->caps.languages = nullptr;
  const gguf_context* g = ctx->gguf.get();
  if (auto st = read_capability_kvs(g, &model->caps)) return st;
  if (auto st = read_language_kvs(g, model.get())) return st;
  // 4, 5.
  if (auto st = model->tokenizer_.load(g)) return st;
  CohereHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  if (!file_holds_counts(hp, gguf_get_n_tensors(g)))
    return refuse("cohere: %d encoder blocks and %d decoder layers need more tensors than the file holds (%lld)",
                  hp.encoder.n_layers, hp.dec_n_layers, static_cast<long long>(gguf_get_n_tensors(g)));
  if (!graphs_within_ceiling(kFamily, hp.encoder, hp.dec_n_layers)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // 6.
  model->caps.max_audio_ms = fastconformer_max_audio_ms(hp.encoder.pos_emb_max_len, hp.encoder.subsampling_factor,
                                                        hp.hop_length, hp.sample_rate);
  if (hp.dec_max_seq_len > 0 && hp.encoder.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
    model->budget.present = 1;
    model->budget.ms_per_audio_token = static_cast<double>(hp.hop_length) * hp.encoder.subsampling_factor * 1000.0 /
                                       static_cast<double>(hp.sample_rate);
  }
  // 7.
  hp.vocab_size = static_cast<int32_t>(model->tokenizer_.tokens.size());
  hp.bos_id = model->tokenizer_.bos_id;
  hp.eos_id = model->tokenizer_.eos_id;
  if (hp.eos_id < 0) return refuse("cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
  // 8.
  MelConfig mc = mel_config(hp);
  const size_t n_bins = static_cast<size_t>(hp.n_fft / 2 + 1);
  if (read_f32_tensor(g, *ctx, "frontend.mel_filterbank", n_bins * static_cast<size_t>(hp.num_mels), kFamily,
                      mc.mel_filterbank) > 1)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  if (read_f32_tensor(g, *ctx, "frontend.window", static_cast<size_t>(hp.win_length), kFamily, mc.window_values) > 1)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  model->frontend.emplace(mc);
  // 9.
  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = &model->weight_ctx;
  GgufHandle second(gguf_init_from_file(ctx->path.c_str(), gp));
  if (!second || model->weight_ctx == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // 10.
  if (auto st = load_weights(model->weight_ctx, hp, model->weights)) return st;
  // 11.
  ggml_backend_dev_t device =
      params != nullptr ? reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(params->device)) : nullptr;
  if (auto st = select_model_devices(params != nullptr ? params->backend_request : 0, device, kFamily, model->devices))
    return st;
  model->backend_name = ggml_backend_name(model->devices.primary);
  model->primary_backend = model->devices.primary;
  // 12.
  const transcribe_status loaded = transcribe::load_weights(*ctx, second.get(), model->weight_ctx, model->devices,
                                                            params, kFamily, model->storage);
  second.reset();
  if (loaded != TRANSCRIBE_OK) return loaded;
  // 13.
  if (auto st = fuse_batch_norm(*model)) return st;
  if (auto st = fuse_q_bias(*model)) return st;
  if (auto st = promote_pointwise_f16(*model)) return st;
  // 14.
  model->load_us = now_us() - start;
  if (model->load_us <= 0) model->load_us = 1;
  *out = model.release();
  return TRANSCRIBE_OK;
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace transcribe::cohere

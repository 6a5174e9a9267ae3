// Loading a Cohere file: capabilities, tokenizer, hyper-parameters and
// their checks, the front end, every tensor, the weight storage and the
// three load-time rewrites (BatchNorm fold, Q-bias fold, point-wise
// promotion).
#include "arch/cohere/cohere.hpp"

#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <climits>
#include <cstdio>
#include <memory>
#include <span>

namespace transcribe::cohere {
namespace {

// Builds a ready CohereModel from an opened GGUF file. `load` drives the order: hyper-parameters
// are read and checked first, so later steps may divide by them and size vectors from them.
// Tensors are then bound by name and shape in the model's weight context, and get their data only
// in `place_weights`. The three rewrites come last because they work on placed data and swap the
// pointers the graphs will use. An error status is non-zero, so a failed step returns at once and
// the half-built model is destroyed with what it owns. `decoder_view` later presents the finished
// weights to the decoder builders.
const auto kVector = kVectorTypes;
const auto kMatrix = kMatrixTypes;

// The file's window and normalisation names do not reach the front end: `load_hparams` has
// accepted only "hann" and "per_feature" by then, and this writes the names the front end is to
// use, "hann" becoming "hann_symmetric".
MelConfig mel_config(const CohereHParams& hp) {
  MelConfig c = mel_config_from(hp);
  c.window = "hann_symmetric";
  c.normalize = "per_feature";
  return c;
}

// `v & (v - 1)` clears the lowest set bit, so only a single-bit value leaves zero: 512 & 511 is 0,
// while 400 & 399 is 384. The first test keeps out zero, which would pass the bit test, and
// negatives.
bool power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Tensors the counts need at least: the pre-encode and projection, 28 per
// encoder block without biases, 26 per decoder layer, the embedding, its
// table and norm, the final norm and the head bias.
bool file_holds_counts(const CohereHParams& hp, int64_t n_tensors) {
  // A lower bound, not an exact count: 48 encoder blocks and 8 decoder layers need 28 * 48 + 26 *
  // 8 + 21 = 1573 tensors. It runs before `load_weights` sizes its layer vector, so a huge layer
  // count in the header is refused before it costs memory.
  return tensors_fit(n_tensors, {{28, hp.encoder.n_layers}, {26, hp.dec_n_layers}}, 14 + 7);
}

}  // namespace

CohereModel::~CohereModel() {
  // Each rewrite owns a buffer and a context of its own beside the file's weights, so all three
  // pairs are handed over here, buffer before context. A model destroyed halfway through loading
  // comes this way too, with the pairs of rewrites that never ran still unset.
  release_model_weights(weight_ctx, storage, devices, primary_backend,
                        {.first = {ReleaseStep::buffer(qbias_buffer), ReleaseStep::context(qbias_ctx),
                                   ReleaseStep::buffer(bn_buffer), ReleaseStep::context(bn_ctx),
                                   ReleaseStep::buffer(promote_buffer), ReleaseStep::context(promote_ctx)}});
  frontend.reset();
}

// Gathers what the shared decoder builders need from the model. The tensors stay the model's
// property, so a view must not outlive it.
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
  // The head is tied: the embedding matrix also scores the output, which is why `load_weights`
  // insists on one row per tokenizer token.
  d.head_w = m.weights.token_embd;
  d.head_b = m.weights.head_b;
  d.d = m.hparams.dec_hidden;
  d.n_heads = m.hparams.dec_n_heads;
  // False stands for both "silu" and "swish", the only other names `load_hparams` lets through.
  d.relu = m.hparams.dec_activation == "relu";
  d.log_softmax = m.hparams.head_log_softmax;
  return d;
}

// Reads the keys, then refuses what the graphs cannot compute. The checks depend on their order:
// the positivity tests come before the modulo and the comparisons that assume positive values.
// `vocab_size`, `bos_id` and `eos_id` are not set here; `load` takes them from the tokenizer.
transcribe_status load_hparams(const gguf_context* g, CohereHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  FastConformerHParams& e = hp.encoder;
  KeyReader r(g, kFamily, "stt.cohere.");
  // The whole chain is judged once, by `status()` below, so no value may be used before that test.
  // The three `opt_bool` keys may be absent and then take the default given, true.
  r.i32_checked("encoder.n_layers", e.n_layers)
      .i32_checked("encoder.d_model", e.d_model)
      .i32_checked("encoder.n_heads", e.n_heads)
      .i32_checked("encoder.d_ff", e.d_ff)
      .i32_checked("encoder.conv_kernel", e.conv_kernel)
      .i32_checked("encoder.subsampling_factor", e.subsampling_factor)
      .i32_checked("encoder.subsampling_channels", e.subsampling_channels)
      .i32_checked("encoder.pos_emb_max_len", e.pos_emb_max_len)
      .opt_bool("encoder.use_bias", true, e.use_bias)
      .i32_checked("decoder.n_layers", hp.dec_n_layers)
      .i32_checked("decoder.hidden_size", hp.dec_hidden)
      .i32_checked("decoder.n_heads", hp.dec_n_heads)
      .i32_checked("decoder.inner_size", hp.dec_inner)
      .i32_checked("decoder.max_seq_len", hp.dec_max_seq_len)
      .str("decoder.activation", hp.dec_activation)
      .i32_checked("decoder_start_token_id", hp.decoder_start_token_id)
      .opt_bool("head.log_softmax", true, hp.head_log_softmax)
      .opt_bool("head.tied_weights", true, hp.head_tied_weights);
  if (auto st = r.status()) return st;
  // The mel keys are read through a second reader, built without the "stt.cohere." prefix.
  KeyReader front(g, kFamily);
  if (auto st = read_mel_keys(front, hp,
                              {{MelKey::type},
                               mel_checked(MelKey::num_mels),
                               mel_checked(MelKey::sample_rate),
                               mel_checked(MelKey::n_fft),
                               mel_checked(MelKey::win_length),
                               mel_checked(MelKey::hop_length),
                               {MelKey::window},
                               {MelKey::normalize},
                               {MelKey::dither},
                               {MelKey::pre_emphasis},
                               {MelKey::f_min},
                               {MelKey::f_max},
                               mel_optional(MelKey::pad_mode, "reflect")}))
    return st;

  // 1, 2 and the odd kernel.
  if (auto st = fastconformer_check_hparams(e, kFamily)) return st;
  // 3-13.
  if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_inner < 1 || hp.dec_max_seq_len < 1)
    return refuse("cohere: decoder hparams must be positive");
  // The heads split the hidden width evenly: 1024 over 8 heads gives 128 each, while 1000 over 16
  // leaves 8 and is refused. The positivity test above rules out a division by zero.
  if (hp.dec_hidden % hp.dec_n_heads != 0)
    return refuse("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden, hp.dec_n_heads);
  if (hp.dec_activation != "relu" && hp.dec_activation != "silu" && hp.dec_activation != "swish")
    return refuse("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                  hp.dec_activation.c_str());
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
    return refuse("cohere: frontend dimensions must be positive");
  // Equality is allowed, and a shorter window such as 400 samples in an n_fft of 512 passes.
  if (hp.win_length > hp.n_fft) return refuse("cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  // Written as negated comparisons so that a NaN is refused too: each comparison with NaN is
  // false, and the negation makes it a refusal. An empty band, f_min equal to f_max, also fails.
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

// Binds each tensor to its slot and checks its shape; no data is read here. Shapes follow ggml's
// order, row length first, so a {D, Dd} matrix takes D inputs to Dd outputs. `hp.vocab_size` must
// already hold the tokenizer's size, or the embedding check refuses the file.
transcribe_status load_weights(ggml_context* ctx, const CohereHParams& hp, CohereWeights& w) {
  // Lives until the function returns, so it spans the encoder's binding as well as the decoder's.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // `use_bias` has no say over the graph: every block bias the file holds is
  // bound, and a file without any computes without them.
  if (auto st = fastconformer_bind_weights(ctx, hp.encoder, hp.num_mels, FcBlockBiases::kWhenHeld, "enc.", kFamily,
                                           w.encoder))
    return st;
  TensorBinder bind(ctx, kFamily);
  const int64_t D = hp.encoder.d_model, Dd = hp.dec_hidden, F = hp.dec_inner, P = hp.dec_max_seq_len;
  bind(w.enc_dec_proj_w, "enc_dec_proj.weight", kMatrix, {D, Dd});
  bind(w.enc_dec_proj_b, "enc_dec_proj.bias", kVector, {Dd});
  if (!bind.ok()) return bind.status();
  // Looked up apart from the binder because its row count is compared with the tokenizer and gets
  // a message that says so.
  w.token_embd = find_weight(ctx, "dec.embed.token.weight");
  if (w.token_embd == nullptr) return refuse("cohere: missing tensor \"dec.embed.token.weight\"");
  if (w.token_embd->ne[0] != Dd)
    return refuse("cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                  static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(Dd));
  // The tied head scores every row, and the prompt's ids index it.
  if (w.token_embd->ne[1] != hp.vocab_size || w.token_embd->ne[2] != 1 || w.token_embd->ne[3] != 1)
    return refuse("cohere: dec.embed.token.weight ne[1]=%lld, expected %lld (tokenizer tokens)",
                  static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(hp.vocab_size));
  // Equal to `hp.vocab_size` after the check above; the head bias needs one value per embedding
  // row.
  const int64_t V = w.token_embd->ne[1];
  bind(w.pos_enc, "dec.embed.pos_enc", kVector, {Dd, P});
  bind(w.embed_norm_w, "dec.embed.norm.weight", kVector, {Dd});
  bind(w.embed_norm_b, "dec.embed.norm.bias", kVector, {Dd});
  if (!bind.ok()) return bind.status();
  // Starts every slot afresh; the count was bounded by `file_holds_counts` in `load`.
  w.layers.assign(static_cast<size_t>(hp.dec_n_layers), AedBlockWeights{});
  // A failed bind ends the loop after its layer, and the status returned at the end of the
  // function reports it.
  for (int l = 0; l < hp.dec_n_layers && bind.ok(); ++l) {
    AedBlockWeights& b = w.layers[static_cast<size_t>(l)];
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    // `slot` is a reference, so binding writes straight into the layer's struct. With l = 3 and
    // "self_attn.q.bias" the name becomes "dec.blocks.3.self_attn.q.bias".
    auto vec = [&](ggml_tensor*& slot, const char* s, int64_t n) { bind(slot, p + s, kVector, {n}); };
    // The names passed to `mat` are the ones the quantisable table lists for decoder blocks; the
    // norms and biases go through `vec`.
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
    // The feed-forward pair widens Dd to F and narrows it back, so its first bias has F values and
    // its second Dd.
    mat(b.ff_in_w, "ff.dense_in.weight", Dd, F);
    vec(b.ff_in_b, "ff.dense_in.bias", F);
    mat(b.ff_out_w, "ff.dense_out.weight", F, Dd);
    vec(b.ff_out_b, "ff.dense_out.bias", Dd);
  }
  bind(w.final_norm_w, "dec.final_norm.weight", kVector, {Dd});
  bind(w.final_norm_b, "dec.final_norm.bias", kVector, {Dd});
  bind(w.head_b, "head.bias", kVector, {V});
  return bind.status();
}

// Relative attention adds u to the query for the content score and v for the position score. With
// a query of Wx + b, (Wx + b) + u equals Wx + (b + u), so adding b to both u and v once lets the
// graph drop the bias. It is all or nothing: a single block without a Q bias leaves every block as
// it was.
transcribe_status fuse_q_bias(CohereModel& m) {
  std::vector<FastConformerBlockWeights>& blocks = m.weights.encoder.blocks;
  if (blocks.empty()) return TRANSCRIBE_OK;
  // A file without encoder biases has no Q bias to fold.
  for (const FastConformerBlockWeights& b : blocks)
    if (b.attn_linear_q_bias == nullptr) return TRANSCRIBE_OK;
  // Room for two tensors per block, descriptors only; their data comes from the backend buffer
  // allocated below.
  ggml_context* ctx = new_tensor_context(blocks.size() * 2, 0, true, nullptr);
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Entry i belongs to block i; the second loop relies on that order.
  std::vector<std::pair<ggml_tensor*, ggml_tensor*>> made;
  for (const FastConformerBlockWeights& b : blocks) {
    // The sums go into new tensors of the same shape and name, and the file's own u and v are only
    // read.
    ggml_tensor* u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, b.attn_pos_bias_u->ne[0], b.attn_pos_bias_u->ne[1]);
    ggml_tensor* v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, b.attn_pos_bias_v->ne[0], b.attn_pos_bias_v->ne[1]);
    ggml_set_name(u, ggml_get_name(b.attn_pos_bias_u));
    ggml_set_name(v, ggml_get_name(b.attn_pos_bias_v));
    made.emplace_back(u, v);
  }
  // Allocates for the tensors the context holds at this moment, so all of them must have been
  // created before.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, m.devices.primary);
  if (buffer == nullptr) {
    // The model does not own the context yet, so it is freed here by hand.
    ggml_free(ctx);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  // From here the model's destructor releases both.
  m.qbias_ctx = ctx;
  m.qbias_buffer = buffer;
  const size_t D = static_cast<size_t>(m.hparams.encoder.d_model);
  std::vector<float> q(D), u(D), v(D);
  for (size_t i = 0; i < blocks.size(); ++i) {
    FastConformerBlockWeights& b = blocks[i];
    // Raw bytes are copied without conversion, so the three tensors must be F32 with at least D
    // values each.
    ggml_backend_tensor_get(b.attn_linear_q_bias, q.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(b.attn_pos_bias_u, u.data(), 0, D * sizeof(float));
    ggml_backend_tensor_get(b.attn_pos_bias_v, v.data(), 0, D * sizeof(float));
    // All three are treated as flat arrays of D values, so index j must mean the same head and
    // element in q, u and v.
    for (size_t j = 0; j < D; ++j) {
      u[j] += q[j];
      v[j] += q[j];
    }
    ggml_backend_tensor_set(made[i].first, u.data(), 0, D * sizeof(float));
    ggml_backend_tensor_set(made[i].second, v.data(), 0, D * sizeof(float));
    b.attn_pos_bias_u = made[i].first;
    b.attn_pos_bias_v = made[i].second;
    // Without this the bias would count twice, once in the query and once in u and v. The null
    // also makes a second call return early.
    b.attn_linear_q_bias = nullptr;
  }
  transcribe_log(kLogInfo, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", blocks.size());
  return TRANSCRIBE_OK;
}

// `*out` is written only on success. Until then a unique_ptr holds the model, so each early return
// destroys it.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 1, 2.
  const LoadClock clock;
  auto model = std::make_unique<CohereModel>();
  // 3.
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, "cohere-asr", set_capabilities)) return st;
  const gguf_context* g = ctx->gguf.get();
  // 4, 5.
  if (auto st = model->tokenizer_.load(g)) return st;
  CohereHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  if (!file_holds_counts(hp, gguf_get_n_tensors(g)))
    return refuse("cohere: %d encoder blocks and %d decoder layers need more tensors than the file holds (%lld)",
                  hp.encoder.n_layers, hp.dec_n_layers, static_cast<long long>(gguf_get_n_tensors(g)));
  if (auto st = check_graph_depths(kFamily, {{hp.encoder.n_layers, encoder_graph_nodes(hp.encoder)},
                                             {hp.dec_n_layers, decoder_graph_nodes(hp.dec_n_layers)}}))
    return st;
  // 6.
  model->caps.max_audio_ms = fastconformer_max_audio_ms(hp.encoder.pos_emb_max_len, hp.encoder.subsampling_factor,
                                                        hp.hop_length, hp.sample_rate);
  if (hp.dec_max_seq_len > 0 && hp.encoder.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
    // Milliseconds of audio per encoder frame: a hop of 160, a factor of 8 and 16000 Hz give 160 *
    // 8 * 1000 / 16000 = 80. The cast on the first operand makes the whole product a double, so it
    // cannot overflow an int. `run` derives its token budget from it.
    model->budget.present = 1;
    model->budget.ms_per_audio_token = static_cast<double>(hp.hop_length) * hp.encoder.subsampling_factor * 1000.0 /
                                       static_cast<double>(hp.sample_rate);
  }
  // 7.
  hp.vocab_size = static_cast<int32_t>(model->tokenizer_.tokens.size());
  // The ids come from the tokenizer. Decoding compares each chosen token with `eos_id`, so a
  // negative one is refused below: no token could match it and no text would end by itself.
  hp.bos_id = model->tokenizer_.bos_id;
  hp.eos_id = model->tokenizer_.eos_id;
  if (hp.eos_id < 0) return refuse("cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
  // 8.
  MelConfig mc = mel_config(hp);
  if (auto st = read_stored_tables(g, *ctx, kFamily, mc)) return st;
  // The front end is built only after `read_stored_tables` has been given `mc`.
  model->frontend.emplace(mc);
  // 9.
  GgufHandle second;
  // `second` is declared outside the call because `place_weights` needs the same handle
  // afterwards.
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weight_ctx, second)) return st;
  // 10.
  if (auto st = load_weights(model->weight_ctx, hp, model->weights)) return st;
  // 11, 12.
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weight_ctx, *model, model->devices,
                              model->storage))
    return st;
  // 13.
  if (auto st = fuse_batch_norm(*model)) return st;
  // Must follow `place_weights`, since it reads the biases back from the backend.
  if (auto st = fuse_q_bias(*model)) return st;
  if (auto st = promote_pointwise_f16(*model)) return st;
  // 14.
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere

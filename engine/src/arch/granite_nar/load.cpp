// Loading a non-autoregressive Granite GGUF file into a GraniteNarModel.
#include "arch/granite_nar/granite_nar.hpp"

#include "arch/canary_qwen/capabilities.hpp"
#include "checked_math.hpp"
#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"

#include <cstdio>
#include <memory>

namespace transcribe::granite_nar {
namespace {

// Longest FFT the front end is asked to plan.
constexpr int32_t kMaxFft = 65536;

constexpr const char* kBlankKey = "stt.granite_nar.encoder.bpe_blank_id";

// Copies the file's keys into hp and judges only presence and type; check_values applies the
// ranges afterwards. The reader holds on to a failure, so long runs of reads go untested and the
// status is asked for at a few points.
transcribe_status read_keys(const gguf_context* g, GraniteNarHparams& hp) {
  KeyReader r(g, kFamily);
  // Counts beyond int32 are refused by the positivity checks.
  auto u = [&r](const char* key, int32_t& out) { r.i32(key, out, IntFit::kMinusOne); };
  u("stt.granite_nar.encoder.n_layers", hp.enc_n_layers);
  u("stt.granite_nar.encoder.hidden", hp.enc_hidden);
  u("stt.granite_nar.encoder.n_heads", hp.enc_n_heads);
  u("stt.granite_nar.encoder.head_dim", hp.enc_head_dim);
  u("stt.granite_nar.encoder.input_dim", hp.enc_input_dim);
  u("stt.granite_nar.encoder.output_dim", hp.enc_output_dim);
  u("stt.granite_nar.encoder.bpe_output_dim", hp.bpe_output_dim);
  u("stt.granite_nar.encoder.bpe_pool_window", hp.bpe_pool_window);
  if (!r.ok()) return r.status();
  {
    // A file without the key, or with another type, still loads with a
    // warning (the blank is then class 0): no other family reads a key so.
    hp.bpe_blank_id = 0;
    const int64_t id = gguf_find_key(g, kBlankKey);
    // gguf_find_key gives a negative index for a missing key, so this case has to come before the
    // type is asked for by index.
    if (id < 0) {
      transcribe_log(TRANSCRIBE_LOG_WARN, "granite_nar: %s is absent; blank id 0", kBlankKey);
    } else if (gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) {
      transcribe_log(TRANSCRIBE_LOG_WARN, "granite_nar: %s has wrong type; blank id 0", kBlankKey);
    } else {
      // The type was tested first because gguf_get_val_u32 aborts the process on a value of
      // another type.
      const uint32_t v = gguf_get_val_u32(g, id);
      // An id that does not fit int32 becomes -1, for example 0x80000000, and check_values then
      // refuses it as negative. A plain cast could give an arbitrary-looking negative id.
      hp.bpe_blank_id = v > 0x7fffffffu ? -1 : static_cast<int32_t>(v);
    }
  }
  u("stt.granite_nar.encoder.self_cond_layer", hp.self_cond_layer);
  u("stt.granite_nar.encoder.feedforward_mult", hp.enc_feedforward_mult);
  u("stt.granite_nar.encoder.conv_kernel_size", hp.enc_conv_kernel_size);
  u("stt.granite_nar.encoder.conv_expansion", hp.enc_conv_expansion);
  u("stt.granite_nar.encoder.max_pos_emb", hp.enc_max_pos_emb);
  u("stt.granite_nar.encoder.context_size", hp.enc_context_size);
  if (!r.ok()) return r.status();
  // The default is a single entry, -1, set before the optional read. A file without the array
  // therefore has to declare num_encoder_layers = 1, or the length comparison in check_values
  // refuses it.
  hp.layer_indices.assign(1, -1);
  r.opt_i32_array("stt.granite_nar.encoder.layer_indices", hp.layer_indices, nullptr,
                  "%s: encoder.layer_indices wrong type");
  u("stt.granite_nar.projector.n_layers", hp.prj_n_layers);
  u("stt.granite_nar.projector.hidden", hp.prj_hidden);
  u("stt.granite_nar.projector.mlp_ratio", hp.prj_mlp_ratio);
  u("stt.granite_nar.projector.n_heads", hp.prj_n_heads);
  u("stt.granite_nar.projector.encoder_dim", hp.prj_encoder_dim);
  u("stt.granite_nar.projector.num_encoder_layers", hp.prj_num_encoder_layers);
  u("stt.granite_nar.projector.block_size", hp.prj_block_size);
  u("stt.granite_nar.projector.downsample_rate", hp.prj_downsample_rate);
  u("stt.granite_nar.projector.llm_dim", hp.prj_llm_dim);
  r.f32("stt.granite_nar.projector.layernorm_eps", hp.prj_layernorm_eps)
      .opt_bool("stt.granite_nar.projector.attn_bias", true, hp.prj_attn_bias)
      .opt_bool("stt.granite_nar.projector.mlp_bias", true, hp.prj_mlp_bias)
      .opt_bool("stt.granite_nar.scale_projected_embeddings", true, hp.scale_projected_embeddings);
  u("stt.granite_nar.text.n_layers", hp.dec_n_layers);
  u("stt.granite_nar.text.hidden", hp.dec_hidden);
  u("stt.granite_nar.text.intermediate", hp.dec_intermediate);
  u("stt.granite_nar.text.n_heads", hp.dec_n_heads);
  u("stt.granite_nar.text.n_kv_heads", hp.dec_n_kv_heads);
  u("stt.granite_nar.text.head_dim", hp.dec_head_dim);
  r.str("stt.granite_nar.text.hidden_act", hp.dec_hidden_act)
      .f32("stt.granite_nar.text.rms_norm_eps", hp.dec_rms_norm_eps)
      .f32("stt.granite_nar.text.rope_theta", hp.dec_rope_theta);
  u("stt.granite_nar.text.max_position_embeddings", hp.dec_max_position_embeddings);
  r.opt_bool("stt.granite_nar.text.tie_word_embeddings", true, hp.tie_word_embeddings);
  u("stt.granite_nar.text.vocab_size", hp.vocab_size);
  r.f32("stt.granite_nar.text.embedding_multiplier", hp.embedding_multiplier)
      .f32("stt.granite_nar.text.logits_scaling", hp.logits_scaling)
      .f32("stt.granite_nar.text.attention_multiplier", hp.attention_multiplier)
      .f32("stt.granite_nar.text.residual_multiplier", hp.residual_multiplier);
  u("stt.granite_nar.text.bos_id", hp.bos_id);
  u("stt.granite_nar.text.eos_id", hp.eos_id);
  u("stt.granite_nar.text.pad_id", hp.pad_id);
  read_mel_keys(r, hp, {MelKey::type});
  u("stt.frontend.sample_rate", hp.sample_rate);
  u("stt.frontend.num_mels", hp.num_mels);
  u("stt.frontend.n_fft", hp.n_fft);
  u("stt.frontend.win_length", hp.win_length);
  u("stt.frontend.hop_length", hp.hop_length);
  // Both optional keys have defaults with consequences: a file that names no mel_norm counts as
  // "htk", and load() then insists on a stored filter bank, since only Slaney banks can be
  // computed.
  if (auto st = read_mel_keys(r, hp,
                              {MelKey::window, MelKey::normalize, mel_optional(MelKey::pad_mode, "reflect"),
                               mel_optional(MelKey::mel_norm, "htk")}))
    return st;
  // Cleared first so that a file without the key ends with an empty list and not with whatever hp
  // held before. A key that is there but is not a string array is an error.
  hp.ctc_chars.clear();
  if (gguf_find_key(g, "stt.granite_nar.ctc_chars") >= 0 &&
      kv_get_str_array(g, "stt.granite_nar.ctc_chars", hp.ctc_chars) != 1)
    return refuse("%s: ctc_chars wrong type", kFamily);
  return TRANSCRIBE_OK;
}

// Values that would otherwise divide by zero, overrun a host buffer, index
// outside a table or size the layer lists from nothing.
transcribe_status check_values(const GraniteNarHparams& hp, int64_t n_file_tensors) {
  // The declared count sizes the projector's input and its list of layer norms, while
  // layer_indices says which layers feed it, so the two must agree. The count is widened to int64
  // so that it compares cleanly with the list's length.
  if (hp.prj_num_encoder_layers != static_cast<int64_t>(hp.layer_indices.size()))
    return refuse("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kFamily,
                  hp.prj_num_encoder_layers, hp.layer_indices.size());
  // The projector's last linear layer writes prj_llm_dim values and the decoder's embeddings are
  // dec_hidden wide; both must be the same to share one sequence.
  if (hp.dec_hidden != hp.prj_llm_dim)
    return refuse("%s: dec_hidden (%d) != prj_llm_dim (%d)", kFamily, hp.dec_hidden, hp.prj_llm_dim);
  // Zero is allowed for two of these. A bpe_output_dim of 0 means there is no BPE head, and
  // load_weights then binds no tensors for it; bpe_pool_window may be 0 as well. A negative blank
  // id is how read_keys reports one that was too large.
  if (hp.enc_n_layers < 1 || hp.enc_hidden < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
      hp.enc_input_dim < 1 || hp.enc_output_dim < 1 || hp.enc_feedforward_mult < 1 ||
      hp.enc_conv_kernel_size < 1 || hp.enc_conv_expansion < 1 || hp.enc_max_pos_emb < 1 ||
      hp.enc_context_size < 1 || hp.bpe_output_dim < 0 || hp.bpe_pool_window < 0 || hp.bpe_blank_id < 0)
    return refuse("granite_nar: encoder hparams must be positive");
  if (hp.enc_context_size > hp.enc_max_pos_emb)
    return refuse("granite_nar: context_size (%d) > max_pos_emb (%d)", hp.enc_context_size, hp.enc_max_pos_emb);
  // An even kernel would shorten the sequence inside the residual.
  if (hp.enc_conv_kernel_size % 2 == 0)
    return refuse("granite_nar: encoder conv_kernel_size (%d) must be odd", hp.enc_conv_kernel_size);
  // prj_n_layers may be 0, which gives a projector without blocks: the tensor count and the
  // binding loop both come to nothing. The other sizes are used as divisors or tensor dimensions
  // and must be at least 1.
  if (hp.prj_n_layers < 0 || hp.prj_hidden < 1 || hp.prj_mlp_ratio < 1 || hp.prj_n_heads < 1 ||
      hp.prj_encoder_dim < 1 || hp.prj_num_encoder_layers < 1 || hp.prj_block_size < 1 ||
      hp.prj_downsample_rate < 1 || hp.prj_llm_dim < 1)
    return refuse("granite_nar: projector hparams must be positive");
  // The width is split evenly among the heads: 2048 over 32 heads gives 64 each, while 2048 over
  // 30 would leave a remainder.
  if (hp.prj_hidden % hp.prj_n_heads != 0)
    return refuse("granite_nar: prj_hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden, hp.prj_n_heads);
  if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_intermediate < 1 || hp.dec_n_heads < 1 ||
      hp.dec_n_kv_heads < 1 || hp.dec_head_dim < 1)
    return refuse("granite_nar: text hparams must be positive");
  // Each key/value head serves a whole group of query heads, for example 32 query heads over 8
  // key/value heads makes groups of 4.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("granite_nar: text n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                  hp.dec_n_kv_heads);
  // Each selected encoder layer enters the projector at the encoder's own width, and the layer
  // norms and the layer projector are bound with prj_encoder_dim.
  if (hp.prj_encoder_dim != hp.enc_hidden)
    return refuse("granite_nar: prj_encoder_dim (%d) != encoder hidden (%d)", hp.prj_encoder_dim, hp.enc_hidden);
  // A block must shrink to a whole number of steps: 15 frames at a rate of 5 give 3, while 16
  // would leave one over.
  if (hp.prj_block_size % hp.prj_downsample_rate != 0)
    return refuse("granite_nar: block_size (%d) is not a multiple of downsample_rate (%d)", hp.prj_block_size,
                  hp.prj_downsample_rate);
  // With blank id 0 the head may have one class more than the vocabulary, the extra one being the
  // blank. For a vocabulary of 100 that allows 101 classes, but only 100 with any other blank id.
  // The sum is made in int64 so that the largest int32 vocabulary cannot overflow.
  const int64_t room = int64_t{hp.vocab_size} + (hp.bpe_blank_id == 0 ? 1 : 0);
  if (hp.bpe_output_dim > room)
    return refuse("granite_nar: bpe_output_dim (%d) does not fit the vocabulary (%d) with blank id %d",
                  hp.bpe_output_dim, hp.vocab_size, hp.bpe_blank_id);
  // One encoder input row holds two mel frames side by side, so 80 mels need an input of 160. The
  // same factor of two appears in max_audio_ms and in the budget's milliseconds per token.
  if (int64_t{hp.enc_input_dim} != 2 * int64_t{hp.num_mels})
    return refuse("granite_nar: encoder input_dim (%d) != 2 * frontend num_mels (%d)", hp.enc_input_dim, hp.num_mels);
  if (hp.n_fft < 2 || hp.n_fft % 2 != 0 || hp.n_fft > kMaxFft || hp.win_length < 1 || hp.win_length > hp.n_fft ||
      hp.hop_length < 1 || hp.num_mels < 1 || hp.sample_rate < 1)
    return refuse("granite_nar: frontend geometry does not fit (sample_rate %d, n_fft %d, win_length %d, hop_length "
                  "%d, num_mels %d)",
                  hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.num_mels);
  // Stored tensors: 6 (+2 BPE head) + 32 per encoder layer; 8 + 2 per
  // selected layer + 16 per projector layer; 2 + 9 per text layer.
  if (!tensors_fit(n_file_tensors,
                   {{32, hp.enc_n_layers}, {2, hp.prj_num_encoder_layers}, {16, hp.prj_n_layers}, {9, hp.dec_n_layers}},
                   16 + (hp.bpe_output_dim > 0 ? 2 : 0)))
    return refuse("granite_nar: %d encoder, %d projector and %d text layers need more tensors than the file holds "
                  "(%lld)",
                  hp.enc_n_layers, hp.prj_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  return TRANSCRIBE_OK;
}

// kMatrix goes with the linear and embedding weights below, kVector with biases and normalisation
// weights. They set which stored types a bind accepts.
const auto kMatrix = kMatrixTypes;
const auto kVector = kVectorTypes;
// The learned query and position tables.
const ggml_type kTable[] = {GGML_TYPE_F32, GGML_TYPE_BF16};

// Starts from the file's mel settings and then fixes three of them whatever the file says: no
// pre-emphasis, and a band from 0 Hz to half the sample rate, so 16000 Hz gives 8000 Hz.
MelConfig frontend_config(const GraniteNarHparams& hp) {
  MelConfig c = mel_config_from(hp);
  c.pre_emphasis = 0.0f;
  c.f_min = 0.0f;
  c.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
  return c;
}

}  // namespace

// The file mapping goes last, after the weights, the folded batch norm and the front end have been
// let go, because weight data may lie inside it. Keep unmap() at the end when adding a member that
// can refer to the weights.
GraniteNarModel::~GraniteNarModel() {
  release_model_weights(weights_ctx, storage, devices, primary_backend,
                        {.first = {ReleaseStep::call<&granite::FoldedBatchNorm::release>(folded_bn)}});
  mel_frontend.reset();
  storage.unmap();
}

// Longest audio whose projected tokens fit the decoder's context beside the output reserve. If 100
// blocks fit, with 15 encoder frames per block, a hop of 160 and 16000 Hz, the result is 100 * 15
// * 160 * 2000 / 16000 = 30000 ms. Unusable geometry, or a context no larger than the reserve,
// gives 0.
int64_t max_audio_ms(const GraniteNarHparams& hp) {
  const int32_t q = hp.queries_per_block();
  const int32_t context = hp.dec_max_position_embeddings;
  if (q <= 0 || hp.prj_block_size <= 0 || hp.hop_length < 1 || hp.sample_rate < 1 || context <= kOutputReserve)
    return 0;
  // Rounds down, so a block that would fit only in part is not counted. The int64 type also
  // carries the product on the next line.
  const int64_t blocks = (context - kOutputReserve) / q;
  // 2000 is 1000 ms times the two mel frames in each encoder frame. The division comes last so
  // that no fraction is dropped on the way.
  return blocks * hp.prj_block_size * hp.hop_length * 2000 / hp.sample_rate;
}

// The order matters: the node estimates take layer counts that check_values has already found to
// be in range and backed by enough tensors in the file. On failure hp may be partly filled.
transcribe_status load_hparams(const gguf_context* gguf, GraniteNarHparams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp, gguf_get_n_tensors(gguf))) return st;
  return check_graph_depths(
      kFamily, {{hp.enc_n_layers, encoder_graph_nodes(hp.enc_n_layers, static_cast<int64_t>(hp.layer_indices.size()))},
                {hp.prj_n_layers, projector_graph_nodes(hp.prj_n_layers, hp.prj_num_encoder_layers)},
                {hp.dec_n_layers, decoder_graph_nodes(hp.dec_n_layers)}});
}

// Looks up each tensor by name and checks its type and shape against hp, storing pointers to
// tensors that ctx owns. Shapes follow ggml's order, input width first. The hparams must have
// passed load_hparams, since they size the lists here. When tensors are added or dropped, the
// per-layer counts in check_values (32, 2, 16 and 9) have to follow.
transcribe_status load_weights(ggml_context* ctx, const GraniteNarHparams& hp, GraniteNarWeights& w) {
  // A named object, so that it lives until the function returns and covers the binds below; an
  // unnamed temporary would be gone at the end of this line.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorBinder bind(ctx, kFamily);
  // The attention width A is heads times head size and need not equal the model width D. One
  // factor is widened before multiplying so that the product is formed in int64.
  const int64_t D = hp.enc_hidden, A = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  const int64_t F = D * hp.enc_feedforward_mult, I = D * hp.enc_conv_expansion, K = hp.enc_conv_kernel_size;
  const int64_t m = hp.enc_max_pos_emb;
  const int64_t Pd = hp.prj_hidden, Ce = hp.prj_encoder_dim, L = hp.prj_num_encoder_layers;
  const int64_t R = Pd * hp.prj_mlp_ratio, S = hp.prj_block_size, q = hp.queries_per_block();
  const int64_t Lm = hp.prj_llm_dim, Dt = hp.dec_hidden, Ft = hp.dec_intermediate, V = hp.vocab_size;
  // Queries and key/value projections differ in width when heads are shared: 32 heads of 64 give
  // Aq = 2048, while 8 key/value heads give Akv = 512.
  const int64_t Aq = int64_t{hp.dec_n_heads} * hp.dec_head_dim, Akv = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;

  GraniteNarEncoderWeights& enc = w.enc;
  bind(enc.input_linear_w, "enc.input_linear.weight", kMatrix, {hp.enc_input_dim, D});
  bind(enc.input_linear_b, "enc.input_linear.bias", kVector, {D});
  bind(enc.ctc_proj_w, "enc.ctc_proj.weight", kMatrix, {D, hp.enc_output_dim});
  bind(enc.ctc_proj_b, "enc.ctc_proj.bias", kVector, {hp.enc_output_dim});
  // The reverse shape of ctc_proj: it brings the CTC output back to the encoder width D, so that
  // it can rejoin the layer stream.
  bind(enc.ctc_bypass_w, "enc.ctc_bypass.weight", kMatrix, {hp.enc_output_dim, D});
  bind(enc.ctc_bypass_b, "enc.ctc_bypass.bias", kVector, {D});
  if (hp.bpe_output_dim > 0) {
    bind(enc.bpe_w, "enc.ctc_bpe.weight", kMatrix, {D, hp.bpe_output_dim});
    bind(enc.bpe_b, "enc.ctc_bpe.bias", kVector, {hp.bpe_output_dim});
  }
  // The conformer layers are bound through ctx and not through this binder, so an earlier failure
  // has to be returned here or their success would hide it for a while.
  if (!bind.ok()) return bind.status();
  if (auto st = granite::bind_conformer_layers(ctx, kFamily, '_', {D, A, hp.enc_head_dim, F, I, K, m},
                                               hp.enc_n_layers, enc.layers))
    return st;

  NarProjectorWeights& prj = w.proj;
  // The selected encoder layers are joined along the feature axis before this projection, so four
  // layers of 1024 make an input of 4096.
  bind(prj.layer_projector_w, "prj.layer_projector.weight", kMatrix, {L * Ce, Pd});
  bind(prj.layer_projector_b, "prj.layer_projector.bias", kVector, {Pd});
  bind(prj.out_norm_w, "prj.out_norm.weight", kVector, {Pd});
  bind(prj.out_norm_b, "prj.out_norm.bias", kVector, {Pd});
  bind(prj.out_linear_w, "prj.out_linear.weight", kMatrix, {Pd, Lm});
  bind(prj.out_linear_b, "prj.out_linear.bias", kVector, {Lm});
  // One set of q queries and one of S positions is stored and shared by all blocks; the trailing 1
  // is the batch axis.
  bind(prj.query, "prj.query", kTable, {Pd, q, 1});
  bind(prj.window_positions, "prj.window_positions", kTable, {Pd, S, 1});
  if (!bind.ok()) return bind.status();
  // The lists get their final length first, because each bind writes into an existing slot.
  prj.layer_norm_w.assign(static_cast<size_t>(L), nullptr);
  prj.layer_norm_b.assign(static_cast<size_t>(L), nullptr);
  // The loop also stops at the first failed bind, and the check after it returns before the next
  // list is sized.
  for (int i = 0; i < L && bind.ok(); ++i) {
    bind.layer(prj.layer_norm_w[static_cast<size_t>(i)], "prj.layer_norms.%d.weight", i, kVector, {Ce});
    bind.layer(prj.layer_norm_b[static_cast<size_t>(i)], "prj.layer_norms.%d.bias", i, kVector, {Ce});
  }
  if (!bind.ok()) return bind.status();
  prj.layers.assign(static_cast<size_t>(hp.prj_n_layers), NarProjectorLayer{});
  for (int l = 0; l < hp.prj_n_layers && bind.ok(); ++l) {
    NarProjectorLayer& Ly = prj.layers[static_cast<size_t>(l)];
    bind.layer(Ly.norm_attn_w, "prj.blocks.%d.norm_attn.weight", l, kVector, {Pd});
    bind.layer(Ly.norm_attn_b, "prj.blocks.%d.norm_attn.bias", l, kVector, {Pd});
    bind.layer(Ly.norm_ffn_w, "prj.blocks.%d.norm_ffn.weight", l, kVector, {Pd});
    bind.layer(Ly.norm_ffn_b, "prj.blocks.%d.norm_ffn.bias", l, kVector, {Pd});
    // All four attention matrices are square: the layer projector has already reduced the joined
    // encoder features to Pd, so keys and values start from the same width as the queries.
    bind.layer(Ly.q_w, "prj.blocks.%d.cross_attn_q.weight", l, kMatrix, {Pd, Pd});
    bind.layer(Ly.k_w, "prj.blocks.%d.cross_attn_k.weight", l, kMatrix, {Pd, Pd});
    bind.layer(Ly.v_w, "prj.blocks.%d.cross_attn_v.weight", l, kMatrix, {Pd, Pd});
    bind.layer(Ly.o_w, "prj.blocks.%d.cross_attn_o.weight", l, kMatrix, {Pd, Pd});
    bind.layer(Ly.q_b, "prj.blocks.%d.cross_attn_q.bias", l, kVector, {Pd});
    bind.layer(Ly.k_b, "prj.blocks.%d.cross_attn_k.bias", l, kVector, {Pd});
    bind.layer(Ly.v_b, "prj.blocks.%d.cross_attn_v.bias", l, kVector, {Pd});
    bind.layer(Ly.o_b, "prj.blocks.%d.cross_attn_o.bias", l, kVector, {Pd});
    bind.layer(Ly.fc1_w, "prj.blocks.%d.ffn_fc1.weight", l, kMatrix, {Pd, R});
    bind.layer(Ly.fc1_b, "prj.blocks.%d.ffn_fc1.bias", l, kVector, {R});
    bind.layer(Ly.fc2_w, "prj.blocks.%d.ffn_fc2.weight", l, kMatrix, {R, Pd});
    bind.layer(Ly.fc2_b, "prj.blocks.%d.ffn_fc2.bias", l, kVector, {Pd});
  }
  if (!bind.ok()) return bind.status();

  NarDecoderWeights& dec = w.dec;
  // The row count V is the vocabulary size, which load() matches against the tokenizer so that
  // each token id has a row.
  bind(dec.token_embd, "dec.token_embd.weight", kMatrix, {Dt, V});
  if (!bind.ok()) return bind.status();
  dec.layers.assign(static_cast<size_t>(hp.dec_n_layers), NarDecoderLayer{});
  for (int l = 0; l < hp.dec_n_layers && bind.ok(); ++l) {
    NarDecoderLayer& Ly = dec.layers[static_cast<size_t>(l)];
    bind.layer(Ly.norm_attn, "dec.blocks.%d.norm_attn.weight", l, kVector, {Dt});
    bind.layer(Ly.norm_ffn, "dec.blocks.%d.norm_ffn.weight", l, kVector, {Dt});
    bind.layer(Ly.q, "dec.blocks.%d.attn.q.weight", l, kMatrix, {Dt, Aq});
    bind.layer(Ly.k, "dec.blocks.%d.attn.k.weight", l, kMatrix, {Dt, Akv});
    bind.layer(Ly.v, "dec.blocks.%d.attn.v.weight", l, kMatrix, {Dt, Akv});
    // The way back from the attention width to the model width, so its input is Aq and not Akv:
    // the output has one part per query head.
    bind.layer(Ly.o, "dec.blocks.%d.attn.o.weight", l, kMatrix, {Aq, Dt});
    bind.layer(Ly.gate, "dec.blocks.%d.ffn.gate.weight", l, kMatrix, {Dt, Ft});
    bind.layer(Ly.up, "dec.blocks.%d.ffn.up.weight", l, kMatrix, {Dt, Ft});
    bind.layer(Ly.down, "dec.blocks.%d.ffn.down.weight", l, kMatrix, {Ft, Dt});
  }
  bind(dec.output_norm, "dec.output_norm.weight", kVector, {Dt});
  // Answers for the layer loop as well as for the final norm, since the binder still holds a
  // failure from earlier.
  return bind.status();
}

transcribe_status fuse_batch_norm(GraniteNarModel& model) {
  ggml_backend_t cpu = model.devices.backends.empty() ? nullptr : model.devices.backends.back();
  return granite::fuse_batch_norm(model.weights.enc.layers, model.hparams.enc_hidden * model.hparams.enc_conv_expansion,
                                  cpu, model.folded_bn, kFamily);
}

// Runs in a fixed order: tokenizer, hparams, limits, front end, tensor directory, weight data,
// batch-norm folding. The model stays in a unique_ptr until the end, so an early return destroys
// it and leaves *out untouched.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<GraniteNarModel>();
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, kDefaultVariant, canary_qwen::set_capabilities))
    return st;
  const gguf_context* g = ctx->gguf.get();
  // The run reads no option: a translation or a detected language would be
  // answered with a plain transcription reported as success.
  if (model->caps.supports_translate != 0 || model->caps.supports_language_detect != 0) {
    model->caps.supports_translate = 0;
    model->caps.supports_language_detect = 0;
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "granite_nar: translation and language detection capabilities ignored (the run only transcribes)");
  }
  if (auto st = model->tokenizer_.load(g)) return st;
  GraniteNarHparams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  // The tokenizer's ids replace those read from the text keys. This must come after load_hparams,
  // which would overwrite them again.
  hp.bos_id = model->tokenizer_.bos_id;
  hp.eos_id = model->tokenizer_.eos_id;
  // A negative id means the tokenizer found none, and it must be caught before the upper bound is
  // tested below, which a negative id would pass.
  if (hp.eos_id < 0) return refuse("granite_nar: tokenizer has no eos_token_id");
  const int32_t n_vocab = static_cast<int32_t>(model->tokenizer_.tokens.size());
  if (n_vocab != hp.vocab_size)
    return refuse("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", n_vocab, hp.vocab_size);
  // Ids run from 0 to vocab_size - 1: with 100 tokens, 99 is the last one accepted.
  if (hp.eos_id >= hp.vocab_size)
    return refuse("granite_nar: eos_token_id %d is outside the vocabulary (%d)", hp.eos_id, hp.vocab_size);

  model->caps.max_audio_ms = max_audio_ms(hp);
  const int32_t q = hp.queries_per_block();
  const int32_t context = hp.dec_max_position_embeddings;
  if (q >= 1 && hp.prj_block_size > 0 && hp.hop_length > 0 && hp.sample_rate > 0 && context > 0) {
    // Values the decoder caches per token: key/value heads times head size, times 2 for keys and
    // values, times the layers. With 4 heads of 64 and 40 layers that is 256 * 80 = 20480. An
    // overflow in either product leaves the optional empty and the load is refused.
    const auto per_layer = checked_mul(int64_t{hp.dec_n_kv_heads}, int64_t{hp.dec_head_dim});
    const auto all = per_layer ? checked_mul(*per_layer, int64_t{2} * hp.dec_n_layers) : std::nullopt;
    if (!all) return refuse("granite_nar: decoder values per token overflow");
    model->budget.present = 1;
    model->budget.context_length = context;
    // No context is set aside for a prompt, in line with max_audio_ms, which subtracts only the
    // output reserve.
    model->budget.prompt_reserve = 0;
    model->budget.output_reserve = kOutputReserve;
    // Time covered by one projected token. A block of 15 with 3 queries gives 5 encoder frames,
    // and 5 * 2 * 160 * 1000 / 16000 = 100 ms, which agrees with the 30000 ms for 300 tokens in
    // the max_audio_ms example.
    model->budget.ms_per_audio_token = static_cast<double>(hp.prj_block_size / q) * 2.0 * hp.hop_length * 1000.0 /
                                       static_cast<double>(hp.sample_rate);
    model->budget.kv_values_per_token = *all;
  }

  // Only a stored bank gives filters other than Slaney's.
  char missing[1024];
  // The name comes from the file and can be of any length; snprintf cuts the message to the
  // buffer. The rules below keep a pointer to it, so the buffer must stay in scope until the
  // tables are read.
  std::snprintf(missing, sizeof missing,
                "granite_nar: frontend.mel_filterbank is required for mel_norm \"%s\" (the engine computes only "
                "Slaney filter banks)",
                hp.mel_norm.c_str());
  MelConfig mc = frontend_config(hp);
  const StoredTableRules tables{
      {TableNeed::kRequiredUnlessSlaney, missing}, {TableNeed::kOptional}, true, hp.mel_norm.c_str()};
  if (auto st = read_stored_tables(g, *ctx, kFamily, mc, tables)) return st;
  // mc is complete only after the stored tables have been read into it, and it is moved from here,
  // so it must not be used afterwards.
  model->mel_frontend = std::make_unique<MelFrontend>(std::move(mc));
  model->mel_present = true;

  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weights_ctx, second)) return st;
  // Works from the tensor directory alone, so a missing or misshapen tensor is reported before
  // place_weights deals with the data.
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;
  if (auto st = fuse_batch_norm(*model)) return st;
  // Timing stops once folding is done, while the unique_ptr still owns the model; nothing after
  // this point can fail.
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_nar

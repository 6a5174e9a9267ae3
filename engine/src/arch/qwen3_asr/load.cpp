// Loading a Qwen3-ASR GGUF file into a QwenAsrModel, and the session.
#include "arch/qwen3_asr/qwen3_asr.hpp"

#include "checked_math.hpp"
#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <initializer_list>
#include <memory>

namespace transcribe::qwen3_asr {
namespace {

// Longest FFT the front end is asked to plan: far above any speech model,
// low enough that its tables stay small.
constexpr int32_t kMaxFft = 65536;

// Brings a Qwen3-ASR model from a GGUF file to a usable state and opens sessions on it. load reads
// and checks the hyperparameters first, because the later shape products, divisions and layer
// counts rely on them. It then derives the context budget, matches the tokenizer to the decoder,
// sets up the mel front end, binds the tensors by name and shape, places their data and packs the
// gate and up projections. A step that fails returns its status and the half-built model is
// destroyed. init_context adds the session settings and a key/value cache.
transcribe_status read_keys(const gguf_context* g, QwenAsrHParams& hp) {
  KeyReader r(g, kFamily, "stt.qwen3_asr.");
  r.i32("encoder.n_layers", hp.enc_n_layers)
      .i32("encoder.d_model", hp.enc_d_model)
      .i32("encoder.n_heads", hp.enc_n_heads)
      .i32("encoder.ffn_dim", hp.enc_ffn_dim)
      .i32("encoder.num_mel_bins", hp.enc_num_mel_bins)
      .i32("encoder.downsample_hidden", hp.enc_downsample_hidden)
      .i32("encoder.output_dim", hp.enc_output_dim)
      .i32("encoder.max_source_positions", hp.enc_max_source_positions)
      .i32("encoder.n_window", hp.enc_n_window)
      .i32("encoder.n_window_infer", hp.enc_n_window_infer)
      .i32("encoder.conv_chunksize", hp.enc_conv_chunksize)
      .str("encoder.activation", hp.enc_activation)
      .i32("decoder.n_layers", hp.dec_n_layers)
      .i32("decoder.hidden_size", hp.dec_hidden)
      .i32("decoder.intermediate_size", hp.dec_intermediate)
      .i32("decoder.n_heads", hp.dec_n_heads)
      .i32("decoder.n_kv_heads", hp.dec_n_kv_heads)
      .i32("decoder.head_dim", hp.dec_head_dim)
      .str("decoder.hidden_act", hp.dec_hidden_act)
      .f32("decoder.rms_norm_eps", hp.dec_rms_norm_eps)
      .f32("decoder.rope_theta", hp.dec_rope_theta)
      .i32("decoder.rope_mrope_section_t", hp.dec_rope_mrope_section_t)
      .i32("decoder.rope_mrope_section_h", hp.dec_rope_mrope_section_h)
      .i32("decoder.rope_mrope_section_w", hp.dec_rope_mrope_section_w)
      .opt_bool("decoder.rope_mrope_interleaved", true, hp.dec_rope_mrope_interleaved)
      .i32("decoder.max_position_embeddings", hp.dec_max_position_embeddings)
      .opt_bool("decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings)
      .i32("decoder.vocab_size", hp.dec_vocab_size)
      .i32("audio_token_id", hp.audio_token_id)
      .i32("audio_start_token_id", hp.audio_start_token_id)
      .i32("audio_end_token_id", hp.audio_end_token_id);
  // A failure among the model keys ends the read here, before the front-end keys are looked at.
  if (auto st = r.status()) return st;
  // This reader has no key prefix, so the optional front-end keys below are spelled out in full.
  KeyReader front(g, kFamily);
  if (auto st = read_mel_keys(front, hp,
                              {{MelKey::type},
                               {MelKey::num_mels},
                               {MelKey::sample_rate},
                               {MelKey::n_fft},
                               {MelKey::win_length},
                               {MelKey::hop_length},
                               {MelKey::window},
                               {MelKey::normalize},
                               {MelKey::dither},
                               {MelKey::pre_emphasis},
                               {MelKey::f_min},
                               {MelKey::f_max},
                               mel_optional(MelKey::pad_mode, "reflect"),
                               mel_optional(MelKey::mel_norm, "slaney"),
                               mel_optional(MelKey::center, 1.0)}))
    return st;
  // Optional lengths without a default: an absent one leaves its field as it is.
  return front.keep_u32("stt.frontend.chunk_length", hp.chunk_length)
      .keep_u32("stt.frontend.n_samples", hp.n_samples)
      .keep_u32("stt.frontend.nb_max_frames", hp.nb_max_frames)
      .status();
}

// Refuses settings that the graphs cannot express. The positivity tests come before the remainders
// because a head count of 0 would divide by zero, and check_bounds relies on them as well.
transcribe_status check_values(const QwenAsrHParams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
      hp.enc_downsample_hidden < 1 || hp.enc_output_dim < 1 || hp.enc_num_mel_bins < 1)
    return refuse("qwen3_asr: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate < 1)
    return refuse("qwen3_asr: decoder hparams must be positive");
  // Query heads share key/value heads in equal groups, 16 over 8 giving pairs, so the division
  // must leave no remainder.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return refuse("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  if (hp.enc_activation != "gelu")
    return refuse("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  if (hp.frontend_type != "mel") return refuse("qwen3_asr: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  if (!hp.dec_tie_word_embeddings)
    return refuse(
        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
  // Summed in 64 bits so that large values from the file cannot wrap round to a matching total. A
  // head_dim of 128 needs sections that add up to 64, for example 24 + 20 + 20.
  const int64_t sections =
      int64_t{hp.dec_rope_mrope_section_t} + hp.dec_rope_mrope_section_h + hp.dec_rope_mrope_section_w;
  if (sections != hp.dec_head_dim / 2)
    return refuse(
        "qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer valid",
        static_cast<int>(sections), hp.dec_head_dim / 2);
  if (!hp.dec_rope_mrope_interleaved)
    return refuse(
        "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
        "MRoPE layout");
  if (hp.enc_output_dim != hp.dec_hidden)
    return refuse("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                  hp.enc_output_dim, hp.dec_hidden);
  return TRANSCRIBE_OK;
}

// Values that would otherwise over-read the mel rows, index outside the
// token table, divide by zero or size the layer lists from nothing.
transcribe_status check_bounds(const QwenAsrHParams& hp, int64_t n_file_tensors) {
  // check_values compares the sections with head_dim / 2 rounded down, so 129 with a sum of 64
  // would pass there. Rotation works on pairs of values, so an odd size is refused here.
  if (hp.dec_head_dim % 2 != 0) return refuse("qwen3_asr: decoder head_dim %d must be even", hp.dec_head_dim);
  // The limit of 1 << 20 on enc_n_window keeps 2 * enc_n_window, which the encoder computes in 32
  // bits, at 2097152 or less.
  if (hp.n_fft < 2 || hp.n_fft % 2 != 0 || hp.n_fft > kMaxFft || hp.win_length < 1 || hp.win_length > hp.n_fft ||
      hp.hop_length < 1 || hp.sample_rate < 1 || hp.enc_n_window < 1 || hp.enc_n_window > (1 << 20))
    return refuse("qwen3_asr: frontend geometry invalid (n_fft %d, win_length %d, hop_length %d, sample_rate %d)",
                  hp.n_fft, hp.win_length, hp.hop_length, hp.sample_rate);
  // The front end produces num_mels rows while the encoder input is sized by enc_num_mel_bins, so
  // the two must agree.
  if (hp.num_mels != hp.enc_num_mel_bins)
    return refuse("qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels, hp.enc_num_mel_bins);
  // These ids go into prompts and index the token table. Since an id must be at least 0 and below
  // dec_vocab_size, this loop also rules out a vocabulary size of zero or less.
  const struct {
    const char* key;
    int32_t value;
  } ids[] = {{"audio_token_id", hp.audio_token_id},
             {"audio_start_token_id", hp.audio_start_token_id},
             {"audio_end_token_id", hp.audio_end_token_id}};
  for (const auto& id : ids)
    if (id.value < 0 || id.value >= hp.dec_vocab_size)
      return refuse("qwen3_asr: %s %d is outside the vocabulary (%d)", id.key, id.value, hp.dec_vocab_size);
  // The counts mirror load_weights: 16 tensors per encoder block, 11 per decoder layer and 15
  // others (7 for the convolution stage, 6 for the encoder's final norm and head, the token table
  // and the decoder's output norm). 18 and 28 layers need 288 + 308 + 15 = 611. A made-up layer
  // count is thus refused before the layer lists are sized by it. Adding or dropping a tensor
  // there means changing these numbers.
  if (!tensors_fit(n_file_tensors, {{16, hp.enc_n_layers}, {11, hp.dec_n_layers}}, 15))
    return refuse("qwen3_asr: %d encoder and %d decoder layers need more tensors than the file holds (%lld)",
                  hp.enc_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  // Uses the node formulas that also size the encoder and prefill graphs, so depth is judged at
  // load rather than at the first run.
  return check_graph_depths(kFamily, {{hp.enc_n_layers, encoder_graph_nodes(hp.enc_n_layers)},
                                      {hp.dec_n_layers, chat_prefill_nodes(hp.dec_n_layers)}});
}

// Type lists for the binding calls in load_weights; kNorm serves the biases as well as the norms.
const auto kLinear = kMatrixTypes;
const auto kConv = kKernelTypes;
const auto kNorm = kVectorTypes;

// Combines the file's front-end keys with three values fixed for this family, which are set after
// mel_config_from so that they win. The two tables are moved in; load passes them empty and has
// read_stored_tables work on the config afterwards.
MelConfig frontend_config(const QwenAsrHParams& hp, std::vector<float> filterbank, std::vector<float> window) {
  MelConfig c = mel_config_from(hp);
  c.global_log_mel_max = 1.5f;
  c.log_clamp_min = 0.0f;
  c.top_db = 0.0f;
  c.mel_filterbank = std::move(filterbank);
  c.window_values = std::move(window);
  return c;
}

}  // namespace

QwenAsrModel::QwenAsrModel() { hparams = QwenAsrHParams{}; }

// The order matters: the packed gate/up context is released in the step after the storage, and the
// mapping is dropped only once release_model_weights is done with the tensors.
QwenAsrModel::~QwenAsrModel() {
  release_model_weights(weights_ctx, storage, devices, primary_backend,
                        {.after_storage = {ReleaseStep::call<&weights_ctx_free>(gate_up)}});
  storage.unmap();
  mel_frontend.reset();
}

// init_context sets up only kv, so a session can end without kv_batched ever having been created.
// The destructor also runs when the allocation of kv itself fails.
QwenAsrSession::~QwenAsrSession() {
  kv_cache_free(kv);
  kv_cache_free(kv_batched);
}

// Sets what does not depend on the file's hyperparameters, as load hands this function over before
// reading them; max_audio_ms is filled in later by load. The feature bits are added to those
// already set.
void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_translate = 0;
  model->features |= feature_set({kFeatureFamilyMark, kFeatureVocabulary, kFeatureContextPrompt});
}

// Reads, then checks values, then bounds, and stops at the first failure. hp may be partly filled
// when an error is returned, so it is usable only after TRANSCRIBE_OK. The tensor count comes from
// the GGUF header, so no weights are needed yet.
transcribe_status load_hparams(const gguf_context* gguf, QwenAsrHParams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp)) return st;
  return check_bounds(hp, gguf_get_n_tensors(gguf));
}

// Binds the slots of w to tensors of ctx by name, checking type and shape. The slots are plain
// pointers into ctx, so ctx must outlive w. hp must have passed load_hparams, since its values
// size the lists and shapes. After an error the slots bound so far stay set.
transcribe_status load_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w) {
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorBinder bind(ctx, kFamily);
  auto layer_bind = [&](int i, ggml_tensor*& slot, const char* pattern, std::span<const ggml_type> types,
                        std::initializer_list<int64_t> shape) { bind.layer(slot, pattern, i, types, shape); };
  const int64_t DH = hp.enc_downsample_hidden;
  const int64_t D = hp.enc_d_model;
  const int64_t F = hp.enc_ffn_dim;
  const int64_t O = hp.enc_output_dim;
  // The convolutions halve the mel axis three times, just as they do the frames: 128 bins leave
  // 16. conv_stack flattens channels times this count into one row, which is the input width of
  // conv_out.
  const int64_t Mp = frames_after_subsample(hp.enc_num_mel_bins);
  const int64_t h = hp.dec_hidden;
  const int64_t I = hp.dec_intermediate;
  const int64_t hd = hp.dec_head_dim;
  const int64_t nh = hp.dec_n_heads;
  const int64_t nkv = hp.dec_n_kv_heads;
  // Both factors derive from the file, so the product is checked before it is used as an expected
  // extent.
  const auto conv_in = checked_mul(DH, Mp);
  if (!conv_in) return refuse("qwen3_asr: encoder downsample width overflows");
  // Kernel shapes are [width, height, input channels, output channels]; the first convolution sees
  // the mel chunk as a single channel.
  bind(w.conv_w[0], "enc.conv.0.weight", kConv, {3, 3, 1, DH});
  bind(w.conv_b[0], "enc.conv.0.bias", kNorm, {DH});
  bind(w.conv_w[1], "enc.conv.1.weight", kConv, {3, 3, DH, DH});
  bind(w.conv_b[1], "enc.conv.1.bias", kNorm, {DH});
  bind(w.conv_w[2], "enc.conv.2.weight", kConv, {3, 3, DH, DH});
  bind(w.conv_b[2], "enc.conv.2.bias", kNorm, {DH});
  bind(w.conv_out, "enc.conv_out.weight", kLinear, {*conv_in, D});
  if (!bind.ok()) return bind.status();
  // Sized before the loop and not resized during it, because the binder writes through references
  // to the elements.
  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), QwenAsrEncoderBlock{});
  for (int i = 0; i < hp.enc_n_layers && bind.ok(); ++i) {
    QwenAsrEncoderBlock& b = w.enc_blocks[static_cast<size_t>(i)];
    layer_bind(i, b.norm_attn_w, "enc.blocks.%d.norm_attn.weight", kNorm, {D});
    layer_bind(i, b.norm_attn_b, "enc.blocks.%d.norm_attn.bias", kNorm, {D});
    // Linear weights are [input, output], the order ggml_mul_mat expects; the bias has the output
    // width, which is why fc1 has a bias of F and fc2 one of D.
    layer_bind(i, b.q_w, "enc.blocks.%d.attn.q.weight", kLinear, {D, D});
    layer_bind(i, b.q_b, "enc.blocks.%d.attn.q.bias", kNorm, {D});
    layer_bind(i, b.k_w, "enc.blocks.%d.attn.k.weight", kLinear, {D, D});
    layer_bind(i, b.k_b, "enc.blocks.%d.attn.k.bias", kNorm, {D});
    layer_bind(i, b.v_w, "enc.blocks.%d.attn.v.weight", kLinear, {D, D});
    layer_bind(i, b.v_b, "enc.blocks.%d.attn.v.bias", kNorm, {D});
    layer_bind(i, b.out_w, "enc.blocks.%d.attn.out.weight", kLinear, {D, D});
    layer_bind(i, b.out_b, "enc.blocks.%d.attn.out.bias", kNorm, {D});
    layer_bind(i, b.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", kNorm, {D});
    layer_bind(i, b.norm_ffn_b, "enc.blocks.%d.norm_ffn.bias", kNorm, {D});
    layer_bind(i, b.fc1_w, "enc.blocks.%d.ffn.fc1.weight", kLinear, {D, F});
    layer_bind(i, b.fc1_b, "enc.blocks.%d.ffn.fc1.bias", kNorm, {F});
    layer_bind(i, b.fc2_w, "enc.blocks.%d.ffn.fc2.weight", kLinear, {F, D});
    layer_bind(i, b.fc2_b, "enc.blocks.%d.ffn.fc2.bias", kNorm, {D});
  }
  bind(w.ln_post_w, "enc.ln_post.weight", kNorm, {D});
  bind(w.ln_post_b, "enc.ln_post.bias", kNorm, {D});
  bind(w.proj1_w, "enc.proj1.weight", kLinear, {D, D});
  bind(w.proj1_b, "enc.proj1.bias", kNorm, {D});
  bind(w.proj2_w, "enc.proj2.weight", kLinear, {D, O});
  bind(w.proj2_b, "enc.proj2.bias", kNorm, {O});
  if (!bind.ok()) return bind.status();

  // The token table is checked by hand, with a message for each extent. It serves as the output
  // head too, so its second extent also fixes the number of logits.
  ggml_tensor* embd = find_weight(ctx, "dec.token_embd.weight");
  if (embd == nullptr) return refuse("qwen3_asr: missing tensor \"dec.token_embd.weight\"");
  if (embd->ne[0] != h)
    return refuse("qwen3_asr: dec.token_embd.weight ne[0]=%lld, expected %lld", static_cast<long long>(embd->ne[0]),
                  static_cast<long long>(h));
  if (embd->ne[1] != hp.dec_vocab_size)
    return refuse("qwen3_asr: dec.token_embd.weight ne[1]=%lld, expected %lld", static_cast<long long>(embd->ne[1]),
                  static_cast<long long>(hp.dec_vocab_size));
  // The lookup and the tied head read it as one matrix of a type the
  // matrix products take.
  if (embd->ne[2] != 1 || embd->ne[3] != 1 || !is_matrix_type(embd->type))
    return refuse("qwen3_asr: dec.token_embd.weight has type %s or more than two dimensions",
                  ggml_type_name(embd->type));
  w.token_embd = embd;

  // The defaults already suit this family: the dec.blocks. prefix, per-head norms and the gate/up
  // type check. Only the type names in the mismatch message are switched on.
  DecoderLayerNaming naming;
  naming.name_gate_up_types = true;
  // The braces fill DecoderLayerShape in field order: hidden, q_width, kv_width, head_dim,
  // intermediate. With 16 heads, 8 key/value heads and a head size of 128, the widths are 2048 and
  // 1024.
  if (auto st = bind_decoder_layers(ctx, kFamily, naming, {h, nh * hd, nkv * hd, hd, I}, hp.dec_n_layers, w.dec_layers))
    return st;
  bind(w.output_norm, "dec.output_norm.weight", kNorm, {h});
  return bind.status();
}

// Builds the model in a unique_ptr and hands it over through out only at the very end, so an early
// return destroys it and leaves *out untouched.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<QwenAsrModel>();
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, "qwen3-asr", set_capabilities)) return st;
  const gguf_context* g = ctx->gguf.get();
  if (auto st = model->tokenizer_.load(g)) return st;
  if (auto st = look_up_chat_pieces(model->tokenizer_, kFamily, model->chat_ids)) return st;
  QwenAsrHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;

  // Context limits: 48 prompt and 256 output tokens are kept free; each
  // audio token covers 8 mel frames.
  const int64_t P = hp.dec_max_position_embeddings;
  const int64_t H = hp.hop_length;
  const int64_t R = hp.sample_rate;
  model->caps.max_audio_ms = 0;
  if (P > 304 && H >= 1 && R >= 1) {
    // The factor 8000 is 8 frames per token times 1000 ms. With 65536 positions, hop 160 and 16000
    // Hz, 65232 * 160 * 8000 / 16000 = 5218560 ms, about 87 minutes. An overflow falls back to the
    // largest value that fits. 304 is the written-out sum of both reserves and must follow them if
    // they change.
    const auto product = checked_mul(P - 304, H);
    const auto scaled = product ? checked_mul(*product, int64_t{8000}) : std::nullopt;
    model->caps.max_audio_ms = scaled ? *scaled / R : INT64_MAX / R;
  }
  if (P >= 1 && H >= 1 && R >= 1) {
    // One token stores a key and a value of head_dim for each key/value head in each layer: 128 *
    // 8 * 28 * 2 = 57344 values. The first product of two 32-bit numbers cannot overflow 64 bits;
    // the later ones are checked.
    const auto per_token = checked_mul(int64_t{hp.dec_head_dim} * hp.dec_n_kv_heads, int64_t{hp.dec_n_layers});
    const auto kv_values = per_token ? checked_mul(*per_token, int64_t{2}) : std::nullopt;
    if (!kv_values) return refuse("qwen3_asr: decoder cache size per token overflows");
    model->budget.present = 1;
    model->budget.context_length = static_cast<int32_t>(P);
    model->budget.prompt_reserve = 48;
    model->budget.output_reserve = kOutputReserve;
    // Kept as a double because hop and rate need not divide evenly; hop 160 at 16000 Hz gives 80
    // ms.
    model->budget.ms_per_audio_token = static_cast<double>(H) * 8.0 * 1000.0 / static_cast<double>(R);
    model->budget.kv_values_per_token = *kv_values;
  }

  // Token ids index both the tokenizer's list and the decoder's table, so unequal sizes would
  // leave some ids without a text or without an embedding.
  const int32_t n_tokens = static_cast<int32_t>(model->tokenizer_.tokens.size());
  if (n_tokens != hp.dec_vocab_size)
    return refuse("qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)", n_tokens, hp.dec_vocab_size);
  if (model->tokenizer_.eos_id < 0) return refuse("qwen3_asr: GGUF tokenizer has no eos_token_id");
  // An end id outside the table could never end a decode.
  if (model->tokenizer_.eos_id >= hp.dec_vocab_size)
    return refuse("qwen3_asr: %s %d is outside the vocabulary (%d)", "eos_token_id", model->tokenizer_.eos_id,
                  hp.dec_vocab_size);
  // The end id comes from the tokenizer rather than from the decoder keys, and is stored only
  // after it has passed both range checks.
  hp.eos_token_id = model->tokenizer_.eos_id;

  MelConfig mc = frontend_config(hp, {}, {});
  if (auto st = read_stored_tables(g, *ctx, kFamily, mc)) return st;
  model->mel_frontend = std::make_unique<MelFrontend>(std::move(mc));

  // Binding needs only the tensor descriptions, so wrong names, types or shapes are refused before
  // place_weights does the costly work. The second handle opened with the directory is passed on
  // to it.
  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weights_ctx, second)) return st;
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;

  std::vector<GateUpEntry> entries;
  // Each entry keeps the address of its layer's gate_up slot, so dec_layers must not be resized
  // until the packing is done. Packing follows placement because it works on the placed
  // projections.
  for (DecoderLayerWeights& l : model->weights.dec_layers) entries.push_back({l.ffn_gate, l.ffn_up, &l.gate_up});
  if (auto st = pack_gate_up(model->devices.primary, hp.dec_hidden, hp.dec_intermediate, entries, model->gate_up,
                             kFamily)) {
    weights_ctx_free(model->gate_up);
    return st;
  }
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

// The call is qualified because this overload hides the outer function of the same name inside the
// namespace.
ggml_type kv_element_type(const QwenAsrSession& s) { return transcribe::kv_element_type(s.kv_type); }

// Creates a session with a cache of 2048 positions. The session keeps a plain pointer to the
// model, which therefore has to outlive it. *out is written only on success.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The arch pointer is compared with this family's descriptor before the cast, so a model of
  // another family is refused here.
  if (out == nullptr || model == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* m = dynamic_cast<QwenAsrModel*>(model);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<QwenAsrSession>();
  session->model = model;
  // Must run before the cache is created, since the cache's element type is taken from the
  // session's kv_type.
  read_session_params(params, *session);
  session->encoder_use_flash = true;
  session->decoder_use_flash = true;
  // Takes both flags by reference and may change them, so the defaults have to be set first.
  flash_attn_env(session->encoder_use_flash, session->decoder_use_flash);
  const QwenAsrHParams& hp = m->hparams;
  // At 57344 values per token, 2048 positions hold 117440512 values, which is 224 MiB at two bytes
  // each.
  if (!kv_cache_init(session->kv, m->devices.primary, 2048, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                     kv_element_type(*session))) {
    transcribe_log(kLogError,
                   "qwen3_asr init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
                   "layers) — out of memory.",
                   hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr

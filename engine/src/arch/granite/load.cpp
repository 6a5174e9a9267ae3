// Loading a Granite speech GGUF file into a GraniteModel.
#include "arch/granite/granite.hpp"

#include "checked_math.hpp"
#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"

#include <memory>

namespace transcribe::granite {
namespace {

// Longest FFT the front end is asked to plan.
constexpr int32_t kMaxFft = 65536;

// One KeyReader carries all the reads and its status, so a missing or mistyped key is reported
// from the early return or from the last read. The values land in `hp` unchecked; load_hparams
// runs check_values and check_bounds on them afterwards.
transcribe_status read_keys(const gguf_context* g, GraniteHparams& hp) {
  KeyReader r(g, kFamily);
  // Counts beyond int32 are refused by the positivity checks.
  auto u = [&r](const char* key, int32_t& out) { r.i32(key, out, IntFit::kMinusOne); };
  r.opt_str("stt.variant", "", hp.variant);
  u("stt.granite.encoder.n_layers", hp.enc_n_layers);
  u("stt.granite.encoder.hidden", hp.enc_hidden);
  u("stt.granite.encoder.n_heads", hp.enc_n_heads);
  u("stt.granite.encoder.head_dim", hp.enc_head_dim);
  u("stt.granite.encoder.input_dim", hp.enc_input_dim);
  u("stt.granite.encoder.output_dim", hp.enc_output_dim);
  u("stt.granite.encoder.feedforward_mult", hp.enc_feedforward_mult);
  u("stt.granite.encoder.conv_kernel_size", hp.enc_conv_kernel_size);
  u("stt.granite.encoder.conv_expansion", hp.enc_conv_expansion);
  u("stt.granite.encoder.max_pos_emb", hp.enc_max_pos_emb);
  u("stt.granite.encoder.context_size", hp.enc_context_size);
  // Stops on a bad encoder key before the layer list is touched.
  if (!r.ok()) return r.status();
  // Cleared first so that a reused `hp` keeps no entries from an earlier read.
  hp.cat_hidden_layers.clear();
  r.opt_i32_array("stt.granite.encoder.cat_hidden_layers", hp.cat_hidden_layers, nullptr, "%s: %s has wrong type");
  u("stt.granite.projector.n_layers", hp.prj_n_layers);
  u("stt.granite.projector.hidden", hp.prj_hidden);
  u("stt.granite.projector.intermediate", hp.prj_intermediate);
  u("stt.granite.projector.n_heads", hp.prj_n_heads);
  u("stt.granite.projector.encoder_hidden_size", hp.prj_encoder_hidden_size);
  u("stt.granite.projector.cross_attn_frequency", hp.prj_cross_attn_frequency);
  r.str("stt.granite.projector.hidden_act", hp.prj_hidden_act)
      .f32("stt.granite.projector.layer_norm_eps", hp.prj_layer_norm_eps);
  u("stt.granite.projector.max_pos_emb", hp.prj_max_pos_emb);
  r.str("stt.granite.projector.position_embedding_type", hp.prj_position_embedding_type);
  u("stt.granite.decoder.n_layers", hp.dec_n_layers);
  u("stt.granite.decoder.hidden_size", hp.dec_hidden_size);
  u("stt.granite.decoder.intermediate_size", hp.dec_intermediate_size);
  u("stt.granite.decoder.n_heads", hp.dec_n_heads);
  u("stt.granite.decoder.n_kv_heads", hp.dec_n_kv_heads);
  u("stt.granite.decoder.head_dim", hp.dec_head_dim);
  r.str("stt.granite.decoder.hidden_act", hp.dec_hidden_act)
      .f32("stt.granite.decoder.rms_norm_eps", hp.dec_rms_norm_eps)
      .f32("stt.granite.decoder.rope_theta", hp.dec_rope_theta);
  u("stt.granite.decoder.max_position_embeddings", hp.dec_max_position_embeddings);
  r.opt_bool("stt.granite.decoder.tie_word_embeddings", false, hp.tie_word_embeddings);
  u("stt.granite.decoder.vocab_size", hp.vocab_size);
  r.f32("stt.granite.decoder.embedding_multiplier", hp.embedding_multiplier)
      .f32("stt.granite.decoder.logits_scaling", hp.logits_scaling)
      .f32("stt.granite.decoder.attention_multiplier", hp.attention_multiplier)
      .f32("stt.granite.decoder.residual_multiplier", hp.residual_multiplier);
  u("stt.granite.audio_token_id", hp.audio_token_id);
  u("stt.granite.downsample_rate", hp.downsample_rate);
  u("stt.granite.window_size", hp.window_size);
  // The front-end type is read ahead of the integer keys and the other mel keys after them, so a
  // file with several bad keys reports them in this order.
  read_mel_keys(r, hp, {MelKey::type});
  u("stt.frontend.num_mels", hp.num_mels);
  u("stt.frontend.sample_rate", hp.sample_rate);
  u("stt.frontend.n_fft", hp.n_fft);
  u("stt.frontend.win_length", hp.win_length);
  u("stt.frontend.hop_length", hp.hop_length);
  return read_mel_keys(r, hp,
                       {MelKey::window, MelKey::normalize, MelKey::dither, MelKey::pre_emphasis, MelKey::f_min,
                        MelKey::f_max, mel_optional(MelKey::pad_mode, "reflect"), mel_optional(MelKey::mel_norm, "htk"),
                        mel_optional(MelKey::center, 1.0)});
}

// Checks each value and the relations between values, refusing at the first mismatch. It runs
// before check_bounds, which can then take the layer counts as positive.
transcribe_status check_values(const GraniteHparams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_hidden <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
      hp.enc_input_dim <= 0 || hp.enc_output_dim <= 0 || hp.enc_feedforward_mult <= 0 ||
      hp.enc_conv_kernel_size <= 0 || hp.enc_conv_expansion <= 0 || hp.enc_max_pos_emb <= 0 ||
      hp.enc_context_size <= 0)
    return refuse("granite: encoder hparams must be positive");
  // The product is formed in 64 bits, so two large factors cannot wrap round to a matching value.
  // For example, 8 heads of 128 need a hidden size of 1024.
  if (int64_t{hp.enc_n_heads} * hp.enc_head_dim != hp.enc_hidden)
    return refuse("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads, hp.enc_head_dim,
                  hp.enc_hidden);
  // Frames in a block of c lie up to c - 1 apart, which makes 2c - 1 relative distances (c = 200
  // gives 399). The position table is sized by max_pos_emb, so the block may not be longer than
  // that.
  if (hp.enc_context_size > hp.enc_max_pos_emb)
    return refuse("granite: context_size (%d) > max_pos_emb (%d)", hp.enc_context_size, hp.enc_max_pos_emb);
  const int n_cat = static_cast<int>(hp.cat_hidden_layers.size());
  // Each captured layer is joined to the final encoder output along its width. With hidden 1024
  // and one captured layer the projector must expect 1024 * (1 + 1) = 2048.
  if (int64_t{hp.enc_hidden} * (1 + n_cat) != hp.prj_encoder_hidden_size)
    return refuse("granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) = %d",
                  hp.prj_encoder_hidden_size, hp.enc_hidden, n_cat, static_cast<int>(int64_t{hp.enc_hidden} * (1 + n_cat)));
  // Entries count layers from 1; an entry 0 or a repeat would make the
  // encoder output narrower than the projector reads.
  for (size_t i = 0; i < hp.cat_hidden_layers.size(); ++i) {
    // Both ends are valid: with 16 layers, 1 and 16 pass while 0 and 17 are refused.
    const int32_t e = hp.cat_hidden_layers[i];
    if (e < 1 || e > hp.enc_n_layers)
      return refuse("granite: cat_hidden_layers entry %d out of range [1, %d]", e, hp.enc_n_layers);
    // Compares with the earlier entries only, so each pair is looked at once.
    for (size_t j = 0; j < i; ++j)
      if (hp.cat_hidden_layers[j] == e) return refuse("granite: cat_hidden_layers entry %d is listed twice", e);
  }
  if (hp.prj_n_layers < 1 || hp.prj_hidden < 1 || hp.prj_intermediate < 1 || hp.prj_n_heads < 1 ||
      hp.prj_encoder_hidden_size < 1)
    return refuse("granite: projector hparams must be positive");
  // The projector has no head_dim key, unlike the encoder and decoder, so the width of a head can
  // only come from this division and must leave no remainder.
  if (hp.prj_hidden % hp.prj_n_heads != 0)
    return refuse("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden, hp.prj_n_heads);
  if (hp.prj_hidden_act != "gelu")
    return refuse("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
  if (hp.prj_position_embedding_type != "absolute")
    return refuse("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                  hp.prj_position_embedding_type.c_str());
  if (hp.dec_n_layers <= 0 || hp.dec_hidden_size <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate_size <= 0)
    return refuse("granite: decoder hparams must be positive");
  // Each key/value head is shared by n_heads / n_kv_heads query heads, which must be a whole
  // number: 32 and 8 give groups of 4.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  if (int64_t{hp.dec_n_heads} * hp.dec_head_dim != hp.dec_hidden_size)
    return refuse("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.dec_head_dim,
                  hp.dec_hidden_size);
  // Both names stand for the same function, x * sigmoid(x).
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return refuse("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  // Written as !(x > 0) rather than x <= 0 so that a NaN is refused too: every ordered comparison
  // with NaN is false.
  if (!(hp.embedding_multiplier > 0.0f) || !(hp.logits_scaling > 0.0f) || !(hp.attention_multiplier > 0.0f) ||
      !(hp.residual_multiplier > 0.0f))
    return refuse("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                  static_cast<double>(hp.embedding_multiplier), static_cast<double>(hp.logits_scaling),
                  static_cast<double>(hp.attention_multiplier), static_cast<double>(hp.residual_multiplier));
  if (hp.frontend_type != "mel") return refuse("granite: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  if (hp.normalize != "per_utterance")
    return refuse("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")", hp.normalize.c_str());
  // The same filter-bank convention is why load demands a stored filter bank.
  if (hp.mel_norm != "htk")
    return refuse("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
  return TRANSCRIBE_OK;
}

// Values that would otherwise break a graph or size the layer lists from
// nothing.
transcribe_status check_bounds(const GraniteHparams& hp, int64_t n_file_tensors) {
  // A q of 0 stands for a window or rate below 1 and avoids dividing by zero. The division
  // truncates: 15 / 5 gives 3 and passes, 15 / 2 gives 7 and is refused. The learned query tensor
  // bound in load_weights has 3 rows, hence the multiple of 3.
  const int32_t q = hp.window_size >= 1 && hp.downsample_rate >= 1 ? hp.window_size / hp.downsample_rate : 0;
  if (hp.window_size < 1 || hp.downsample_rate < 1 || q < 1 || q % 3 != 0)
    return refuse("granite: window_size (%d) / downsample_rate (%d) must give a positive multiple of 3 queries per "
                  "window",
                  hp.window_size, hp.downsample_rate);
  // An even kernel would shorten the sequence inside the residual.
  if (hp.enc_conv_kernel_size % 2 == 0)
    return refuse("granite: encoder conv_kernel_size (%d) must be odd", hp.enc_conv_kernel_size);
  // One encoder input row holds two mel frames side by side, so 80 mels need an input_dim of 160.
  // Doubling in 64 bits keeps a large num_mels from overflowing.
  if (int64_t{hp.enc_input_dim} != 2 * int64_t{hp.num_mels})
    return refuse("granite: encoder input_dim (%d) != 2 * frontend num_mels (%d)", hp.enc_input_dim, hp.num_mels);
  // The window has to fit inside the FFT: n_fft 512 with win_length 400 passes, the reverse does
  // not. The upper limit on n_fft bounds what the front end has to plan and allocate.
  if (hp.n_fft < 2 || hp.n_fft % 2 != 0 || hp.n_fft > kMaxFft || hp.win_length < 1 || hp.win_length > hp.n_fft ||
      hp.hop_length < 1 || hp.num_mels < 1 || hp.sample_rate < 1)
    return refuse("granite: frontend geometry does not fit (sample_rate %d, n_fft %d, win_length %d, hop_length %d, "
                  "num_mels %d)",
                  hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.num_mels);
  // The factors are tensors per layer, and 13 counts those outside the layers: 6 in the encoder, 5
  // in the projector, and the decoder's token embedding and output norm. With 16, 2 and 40 layers
  // that is 512 + 52 + 360 + 13 = 937. Adding a tensor to load_weights means updating these
  // numbers. The check keeps a false layer count from sizing the layer vectors.
  if (!tensors_fit(n_file_tensors, {{32, hp.enc_n_layers}, {26, hp.prj_n_layers}, {9, hp.dec_n_layers}}, 13))
    return refuse("granite: %d encoder, %d projector and %d decoder layers need more tensors than the file holds "
                  "(%lld)",
                  hp.enc_n_layers, hp.prj_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  return TRANSCRIBE_OK;
}

const auto kMatrix = kMatrixTypes;
const auto kVector = kVectorTypes;

}  // namespace

// Also runs on a half-loaded model, since load holds it in a unique_ptr and returns early on
// failure, so members may still be in their default state here. The tensors made at load time, the
// folded batch norm and the packed gate/up weights, are passed as the steps to release first.
GraniteModel::~GraniteModel() {
  release_model_weights(weights_ctx, storage, devices, primary_backend,
                        {.first = {ReleaseStep::call<&FoldedBatchNorm::release>(folded_bn),
                                   ReleaseStep::call<&weights_ctx_free>(gate_up)}});
  chat_template.clear();
  mel_frontend.reset();
  // The file mapping goes last, after release_model_weights has dealt with the weights context and
  // devices.
  storage.unmap();
}

// Gives the starting values that open_family_model is handed; read_feature_flags then narrows them
// by what the file says. A null model is ignored.
void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
  model->caps.supports_translate = 1;
  model->features |= kFamilyFeatures;
}

// The file's own capability flags (word timestamps and three features, all
// off when absent), read between the shared capability keys and the
// language keys.
transcribe_status read_feature_flags(const gguf_context* g, transcribe_model& model) {
  // A feature of -1 marks the one entry that governs the timestamp kind instead of a feature bit.
  const struct {
    const char* key;
    int feature;
  } flags[] = {{"stt.capability.word_timestamps", -1},
               {"stt.capability.speaker_diarization", static_cast<int>(kFeatureDiarization)},
               {"stt.capability.vocabulary", static_cast<int>(kFeatureVocabulary)},
               {"stt.capability.transcript_prefix", static_cast<int>(kFeatureTranscriptPrefix)}};
  for (const auto& f : flags) {
    bool on = false;
    if (auto st = kv_opt_bool(g, f.key, kFamily, false, on)) return st;
    if (f.feature < 0) {
      // This can only lower the limit. When the flag is on, the kind already in `model` stays, so
      // set_capabilities has to have run before.
      if (!on) model.caps.max_timestamp_kind = 0;
    } else if (on) {
      model.features |= feature_bit(static_cast<unsigned>(f.feature));
    } else {
      // Cleared as well as set, so for these three features the file decides and not
      // kFamilyFeatures. Other feature bits are left alone.
      model.features &= ~feature_bit(static_cast<unsigned>(f.feature));
    }
  }
  // No language is ever detected or written.
  if (model.caps.supports_language_detect != 0) {
    // The flag is dropped with a warning rather than refused, so such a file still loads.
    model.caps.supports_language_detect = 0;
    transcribe_log(TRANSCRIBE_LOG_WARN, "granite: stt.capability.lang_detect ignored (the model writes no language)");
  }
  return TRANSCRIBE_OK;
}

// Looks the special pieces up by their text, so the ids follow the file's own vocabulary. A
// negative id means that the tokenizer has no such piece.
transcribe_status chat_tokens(const Tokenizer& tokenizer, GraniteChatTokens& out) {
  const struct {
    const char* text;
    int32_t* id;
  } required[] = {{"<|audio|>", &out.audio_id}, {"<|end_of_text|>", &out.end_of_text_id}, {"<|pad|>", &out.pad_id}};
  for (const auto& r : required) {
    *r.id = tokenizer.token_id(r.text);
    // The id is stored before it is tested, so after a refusal `out` is only partly filled.
    if (*r.id < 0) return refuse("granite: tokenizer missing required piece \"%s\"", r.text);
  }
  // The two role markers are optional: a vocabulary without them still loads and leaves the ids
  // negative, so code that uses them must test them first.
  out.start_of_role_id = tokenizer.token_id("<|start_of_role|>");
  out.end_of_role_id = tokenizer.token_id("<|end_of_role|>");
  return TRANSCRIBE_OK;
}

// Works back from the decoder context: the tokens left after the two reserves are cut into windows
// of q, and each window is turned into time. With context 4096, q 3, window 15, hop 160 and 16000
// Hz, (4096 - 64 - 256) / 3 gives 1258 windows of 300 ms, or 377400 ms.
int64_t max_audio_ms(const GraniteHparams& hp) {
  const int32_t q = hp.queries_per_window();
  const int32_t context = hp.dec_max_position_embeddings;
  // A context of exactly the two reserves (64 + 256 = 320) leaves no room for audio and also gives
  // 0.
  if (q <= 0 || hp.window_size <= 0 || hp.hop_length < 1 || hp.sample_rate < 1 || context <= kPromptReserve + kOutputReserve)
    return 0;
  // Only whole windows count, because the projector emits q embeddings for each one; in the
  // example above 2 tokens stay unused.
  const int32_t windows = (context - kPromptReserve - kOutputReserve) / q;
  // The 2000 is 1000 ms times the two mel frames in each encoder frame. The division comes last,
  // so the result is rounded only once.
  return int64_t{windows} * hp.window_size * hp.hop_length * 2000 / hp.sample_rate;
}

// The order matters: positive values first, then the tensor count as a limit on the layer counts,
// and only then the graph sizes worked out from them. On failure `hp` keeps whatever had been
// read.
transcribe_status load_hparams(const gguf_context* gguf, GraniteHparams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp)) return st;
  if (auto st = check_bounds(hp, gguf_get_n_tensors(gguf))) return st;
  // The decoder is measured by its prefill graph, whose ordinary node count (16384) is twice that
  // of the step graph (8192).
  return check_graph_depths(kFamily, {{hp.enc_n_layers, encoder_graph_nodes(hp.enc_n_layers)},
                                      {hp.prj_n_layers, projector_graph_nodes(hp.prj_n_layers)},
                                      {hp.dec_n_layers, prefill_graph_nodes(hp.dec_n_layers)}});
}

// Matches each tensor by name, accepted types and shape, and stores plain pointers into `ctx`,
// which must outlive `w`. Shapes follow ggml, with the input width of a matrix first: {in, out}.
// `bind` remembers a failure, so it is tested after a group of binds rather than after each one.
transcribe_status load_weights(ggml_context* ctx, const GraniteHparams& hp, GraniteWeights& w) {
  // Has to be a named local: it covers the binds below until the function returns, while a
  // temporary would end at once.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorBinder bind(ctx, kFamily);
  const int64_t D = hp.enc_hidden, A = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  // D is already 64-bit, so these products are too. Hidden 1024 with multipliers 4 and 2 gives F =
  // 4096 and I = 2048.
  const int64_t F = D * hp.enc_feedforward_mult, I = D * hp.enc_conv_expansion, K = hp.enc_conv_kernel_size;
  const int64_t m = hp.enc_max_pos_emb, P = hp.prj_hidden, Pi = hp.prj_intermediate;
  const int64_t E = hp.prj_encoder_hidden_size, Dd = hp.dec_hidden_size, V = hp.vocab_size;
  // Aq equals Dd after check_values, while Akv shrinks with the key/value heads: 32 and 8 heads of
  // 128 give 4096 and 1024.
  const int64_t Aq = int64_t{hp.dec_n_heads} * hp.dec_head_dim, Akv = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
  const int64_t Fd = hp.dec_intermediate_size;

  GraniteEncoderWeights& enc = w.enc;
  bind(enc.input_linear_w, "enc.input_linear.weight", kMatrix, {hp.enc_input_dim, D});
  bind(enc.input_linear_b, "enc.input_linear.bias", kVector, {D});
  // The two CTC matrices have mirrored shapes: one goes from the hidden width to the CTC outputs,
  // the other back, so the feedback has the width of the encoder stream again.
  bind(enc.ctc_proj_w, "enc.ctc_proj.weight", kMatrix, {D, hp.enc_output_dim});
  bind(enc.ctc_proj_b, "enc.ctc_proj.bias", kVector, {hp.enc_output_dim});
  bind(enc.ctc_bypass_w, "enc.ctc_bypass.weight", kMatrix, {hp.enc_output_dim, D});
  bind(enc.ctc_bypass_b, "enc.ctc_bypass.bias", kVector, {D});
  // bind_conformer_layers reports through its own status, so a failure so far has to be returned
  // before it runs.
  if (!bind.ok()) return bind.status();
  if (auto st = bind_conformer_layers(ctx, kFamily, '.', {D, A, hp.enc_head_dim, F, I, K, m}, hp.enc_n_layers,
                                      enc.layers))
    return st;

  GraniteProjectorWeights& prj = w.proj;
  bind(prj.query, "proj.query", kMatrix, {P, 3, 1});
  bind(prj.linear_w, "proj.linear.weight", kMatrix, {P, Dd});
  bind(prj.linear_b, "proj.linear.bias", kVector, {Dd});
  bind(prj.final_norm_w, "proj.qformer.final_norm.weight", kVector, {P});
  bind(prj.final_norm_b, "proj.qformer.final_norm.bias", kVector, {P});
  if (!bind.ok()) return bind.status();
  // The layer count is already bounded by the file's tensor count, so this cannot be made to
  // allocate without limit.
  prj.layers.assign(static_cast<size_t>(hp.prj_n_layers), QFormerLayer{});
  for (int l = 0; l < hp.prj_n_layers && bind.ok(); ++l) {
    QFormerLayer& L = prj.layers[static_cast<size_t>(l)];
    // The slots point into this layer's struct, so the table is rebuilt on each pass and
    // prj.layers must not be resized meanwhile. For a vector, `in` is its length and `out` goes
    // unread. Cross-attention keys and values are E wide on input because they read encoder
    // frames, while their queries come from the P-wide stream. A bias is as long as its matrix's
    // output, which is why ffn.up has one of Pi.
    const struct {
      ggml_tensor** slot;
      const char* pattern;
      bool matrix;
      int64_t in, out;
    } specs[] = {
        {&L.self_q_w, "proj.qformer.blocks.%d.self_attn.q.weight", true, P, P},
        {&L.self_q_b, "proj.qformer.blocks.%d.self_attn.q.bias", false, P, 0},
        {&L.self_k_w, "proj.qformer.blocks.%d.self_attn.k.weight", true, P, P},
        {&L.self_k_b, "proj.qformer.blocks.%d.self_attn.k.bias", false, P, 0},
        {&L.self_v_w, "proj.qformer.blocks.%d.self_attn.v.weight", true, P, P},
        {&L.self_v_b, "proj.qformer.blocks.%d.self_attn.v.bias", false, P, 0},
        {&L.self_out_w, "proj.qformer.blocks.%d.self_attn.out.weight", true, P, P},
        {&L.self_out_b, "proj.qformer.blocks.%d.self_attn.out.bias", false, P, 0},
        {&L.norm_self_w, "proj.qformer.blocks.%d.norm_self_attn.weight", false, P, 0},
        {&L.norm_self_b, "proj.qformer.blocks.%d.norm_self_attn.bias", false, P, 0},
        {&L.cross_q_w, "proj.qformer.blocks.%d.cross_attn.q.weight", true, P, P},
        {&L.cross_q_b, "proj.qformer.blocks.%d.cross_attn.q.bias", false, P, 0},
        {&L.cross_k_w, "proj.qformer.blocks.%d.cross_attn.k.weight", true, E, P},
        {&L.cross_k_b, "proj.qformer.blocks.%d.cross_attn.k.bias", false, P, 0},
        {&L.cross_v_w, "proj.qformer.blocks.%d.cross_attn.v.weight", true, E, P},
        {&L.cross_v_b, "proj.qformer.blocks.%d.cross_attn.v.bias", false, P, 0},
        {&L.cross_out_w, "proj.qformer.blocks.%d.cross_attn.out.weight", true, P, P},
        {&L.cross_out_b, "proj.qformer.blocks.%d.cross_attn.out.bias", false, P, 0},
        {&L.norm_cross_w, "proj.qformer.blocks.%d.norm_cross_attn.weight", false, P, 0},
        {&L.norm_cross_b, "proj.qformer.blocks.%d.norm_cross_attn.bias", false, P, 0},
        {&L.ffn_up_w, "proj.qformer.blocks.%d.ffn.up.weight", true, P, Pi},
        {&L.ffn_up_b, "proj.qformer.blocks.%d.ffn.up.bias", false, Pi, 0},
        {&L.ffn_down_w, "proj.qformer.blocks.%d.ffn.down.weight", true, Pi, P},
        {&L.ffn_down_b, "proj.qformer.blocks.%d.ffn.down.bias", false, P, 0},
        {&L.norm_ffn_w, "proj.qformer.blocks.%d.norm_ffn.weight", false, P, 0},
        {&L.norm_ffn_b, "proj.qformer.blocks.%d.norm_ffn.bias", false, P, 0},
    };
    for (const auto& s : specs) {
      if (s.matrix)
        bind.layer(*s.slot, s.pattern, l, kMatrix, {s.in, s.out});
      else
        bind.layer(*s.slot, s.pattern, l, kVector, {s.in});
    }
  }
  if (!bind.ok()) return bind.status();

  GraniteDecoderWeights& dec = w.dec;
  bind(dec.token_embd, "dec.token_embd.weight", kMatrix, {Dd, V});
  if (!bind.ok()) return bind.status();
  dec.layers.assign(static_cast<size_t>(hp.dec_n_layers), GraniteDecoderLayer{});
  // Stops after the first layer with a failed bind; the final return reports it.
  for (int l = 0; l < hp.dec_n_layers && bind.ok(); ++l) {
    GraniteDecoderLayer& L = dec.layers[static_cast<size_t>(l)];
    bind.layer(L.norm_attn, "dec.blocks.%d.norm_attn.weight", l, kVector, {Dd});
    bind.layer(L.norm_ffn, "dec.blocks.%d.norm_ffn.weight", l, kVector, {Dd});
    bind.layer(L.q, "dec.blocks.%d.attn.q.weight", l, kMatrix, {Dd, Aq});
    bind.layer(L.k, "dec.blocks.%d.attn.k.weight", l, kMatrix, {Dd, Akv});
    bind.layer(L.v, "dec.blocks.%d.attn.v.weight", l, kMatrix, {Dd, Akv});
    bind.layer(L.o, "dec.blocks.%d.attn.o.weight", l, kMatrix, {Aq, Dd});
    bind.layer(L.gate, "dec.blocks.%d.ffn.gate.weight", l, kMatrix, {Dd, Fd});
    bind.layer(L.up, "dec.blocks.%d.ffn.up.weight", l, kMatrix, {Dd, Fd});
    bind.layer(L.down, "dec.blocks.%d.ffn.down.weight", l, kMatrix, {Fd, Dd});
    // pack_gate_up later joins the two into one tensor, and a ggml tensor has a single type.
    // bind.ok() is tested first because a failed bind may leave either pointer null.
    if (bind.ok() && L.gate->type != L.up->type)
      return refuse("granite: ffn gate/up dtype mismatch at dec layer %d", l);
  }
  bind(dec.output_norm, "dec.output_norm.weight", kVector, {Dd});
  // A tied file need not hold this tensor, which is why the fixed 13 in check_bounds leaves it
  // out.
  if (!hp.tie_word_embeddings) bind(dec.output, "dec.output.weight", kMatrix, {Dd, V});
  return bind.status();
}

transcribe_status fuse_batch_norm(GraniteModel& model) {
  ggml_backend_t cpu = model.devices.backends.empty() ? nullptr : model.devices.backends.back();
  return granite::fuse_batch_norm(model.weights.enc.layers, model.hparams.enc_hidden * model.hparams.enc_conv_expansion,
                                  cpu, model.folded_bn, kFamily);
}

// Metadata comes first, tensor data last, so a file with bad keys is refused before any weights
// are placed. `*out` is written only on success; on every other path the unique_ptr destroys the
// model.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<GraniteModel>();
  const gguf_context* g = ctx->gguf.get();
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, kDefaultVariant, set_capabilities,
                                  [g](transcribe_model& m) { return read_feature_flags(g, m); }))
    return st;
  // The tokenizer must be loaded before chat_tokens looks up pieces in it and before the
  // vocabulary checks below.
  if (auto st = model->tokenizer_.load(g)) return st;
  if (auto st = kv_opt_str(g, "tokenizer.chat_template", kFamily, "", model->chat_template)) return st;
  if (auto st = chat_tokens(model->tokenizer_, model->chat)) return st;
  GraniteHparams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;

  model->caps.max_audio_ms = max_audio_ms(hp);
  const int32_t q = hp.queries_per_window();
  const int32_t context = hp.dec_max_position_embeddings;
  // The context length is not tested for being positive in load_hparams, so the budget is left
  // unset here when it is not.
  if (q >= 1 && hp.window_size > 0 && hp.hop_length > 0 && hp.sample_rate > 0 && context > 0) {
    // Counts cache values per token: key/value heads times head width, times 2 for keys and
    // values, times the layers. 8 heads of 128 in 40 layers give 81920. The second product is
    // tried only if the first did not overflow.
    const auto per_layer = checked_mul(int64_t{hp.dec_n_kv_heads}, int64_t{hp.dec_head_dim});
    const auto all = per_layer ? checked_mul(*per_layer, int64_t{2} * hp.dec_n_layers) : std::nullopt;
    if (!all) return refuse("granite: decoder cache size per token overflows");
    model->budget.present = 1;
    model->budget.context_length = context;
    model->budget.prompt_reserve = kPromptReserve;
    model->budget.output_reserve = kOutputReserve;
    // With window 15, q 3, hop 160 and 16000 Hz this is 5 * 2 * 160 * 1000 / 16000 = 100 ms. The
    // cast to double keeps window_size / q from truncating.
    model->budget.ms_per_audio_token = static_cast<double>(hp.window_size) / q * 2.0 * hp.hop_length * 1000.0 /
                                       static_cast<double>(hp.sample_rate);
    model->budget.kv_values_per_token = *all;
  }

  hp.n_vocab = static_cast<int32_t>(model->tokenizer_.tokens.size());
  hp.bos_id = model->tokenizer_.bos_id;
  hp.eos_id = model->tokenizer_.eos_id;
  // The pad id comes from the required "<|pad|>" piece, not from the tokenizer's own settings as
  // the bos and eos ids do.
  hp.pad_id = model->chat.pad_id;
  // Token ids index the rows of the embedding, so the sizes must agree exactly. This also refuses
  // a vocab_size that read_keys turned into -1, which check_values does not look at.
  if (hp.n_vocab != hp.vocab_size)
    return refuse("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
  if (hp.eos_id < 0) return refuse("granite: tokenizer has no eos_token_id");
  if (hp.eos_id >= hp.vocab_size)
    return refuse("granite: eos_token_id %d is outside the vocabulary (%d)", hp.eos_id, hp.vocab_size);

  // Only a stored bank gives the HTK filters the model was trained on.
  MelConfig mc = mel_config_from(hp);
  // The first table must be present and the second may be missing.
  const StoredTableRules tables{{TableNeed::kRequired,
                                 "granite: frontend.mel_filterbank is required (mel_norm \"htk\"; the engine computes "
                                 "only Slaney filter banks)"},
                                {TableNeed::kOptional}};
  // Fills `mc` from the file, so it has to come before `mc` is moved into the front end; `mc` is
  // not to be used after that.
  if (auto st = read_stored_tables(g, *ctx, kFamily, mc, tables)) return st;
  model->mel_frontend.reset();
  model->mel_frontend = std::make_unique<MelFrontend>(std::move(mc));
  model->mel_present = true;

  // Declared here because open_tensor_directory fills it and place_weights still needs it after
  // load_weights has bound the tensors by name.
  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weights_ctx, second)) return st;
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;
  // Folding computes with the stored values, so it has to wait until place_weights has put the
  // data in place.
  if (auto st = fuse_batch_norm(*model)) return st;

  std::vector<GateUpEntry> entries;
  // Each entry holds the address of its layer's gate_up, so the layers vector must not grow before
  // pack_gate_up has filled them in.
  for (GraniteDecoderLayer& l : model->weights.dec.layers) entries.push_back({l.gate, l.up, &l.gate_up});
  if (auto st = pack_gate_up(model->devices.primary, hp.dec_hidden_size, hp.dec_intermediate_size, entries,
                             model->gate_up, kFamily)) {
    // The model's destructor calls weights_ctx_free on the same member again, so this path depends
    // on a second call doing no harm.
    weights_ctx_free(model->gate_up);
    return st;
  }
  // Needs the model while the unique_ptr still owns it; the release that follows hands ownership
  // to the caller.
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite

// Loading a Canary file: capabilities, tokenizer, hyper-parameters with the
// special and language token ids and the prefix tokenizer table, their
// checks, the front end, every tensor, the weight storage and the two
// load-time rewrites (BatchNorm fold, point-wise promotion).
#include "arch/canary/canary.hpp"

#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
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

// Short names for the two lists of element types that load_weights hands to the binder, kVector
// for biases, norms and the position table and kMatrix for the weight matrices.
const auto kVector = kVectorTypes;
const auto kMatrix = kMatrixTypes;

// Pairs the short name in a key with the CanaryHParams field that receives the id. The pointer to
// member lets read_specials fill the fields and check_ids test them from the same tables, so a
// token added to a table is both read and range-checked.
struct SpecialKey {
  const char* name;
  int32_t CanaryHParams::*slot;
};

// These keys must be present in the file. Presence is all that read_specials demands: a key
// holding -1 still passes here and in check_ids.
const SpecialKey kRequiredSpecials[] = {{"startoftranscript", &CanaryHParams::startoftranscript_id},
                                        {"endoftext", &CanaryHParams::endoftext_id},
                                        {"pad", &CanaryHParams::pad_id}};
// A missing key is accepted here and leaves the field at its default of -1, the value check_ids
// lets through as absent.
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

// Builds the full key from the short name, for example "pnc" gives "stt.canary.special.pnc_id".
// Reading and error messages share it, so a refusal names the key exactly as it was looked up.
std::string special_key(const char* name) { return std::string("stt.canary.special.") + name + "_id"; }

transcribe_status read_specials(const gguf_context* g, CanaryHParams& hp) {
  for (const SpecialKey& k : kRequiredSpecials) {
    const std::string key = special_key(k.name);
    // The reader returns 0 for a missing key, 1 for a value read and 2 for a value of the wrong
    // type. Both failures stop the load here, while the optional loop below stops only on 2.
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
  // Order matters because it becomes the order of hp.languages. With lang_codes {en, de} and
  // general.languages {de, fr} the candidates are en, de, fr.
  std::vector<std::string> candidates;
  for (const char* key : {"stt.canary.tokenizer.lang_codes", "general.languages"}) {
    std::vector<std::string> list;
    // An absent list, or one that can't be read as strings, is skipped without an error, so either
    // key alone is enough to supply languages.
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
    // A code without an id key is dropped silently, since no prompt token exists for it. The two
    // vectors grow together, so languages[i] always belongs to language_ids[i], which check_ids
    // relies on.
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
  // Valid ids run from 0 to V - 1. With V = 1000, id 999 passes and id 1000 is refused.
  const int32_t V = hp.vocab_size;
  auto outside = [V](int32_t id) { return id < 0 || id >= V; };
  // -1 is how a file says "absent"; the prompt builders refuse those.
  for (std::span<const SpecialKey> keys : {std::span<const SpecialKey>(kRequiredSpecials),
                                           std::span<const SpecialKey>(kOptionalSpecials)})
    for (const SpecialKey& k : keys)
      if (hp.*k.slot != -1 && outside(hp.*k.slot))
        return refuse("canary: %s %d is outside the vocabulary (%d)", special_key(k.name).c_str(), hp.*k.slot, V);
  // Language ids get no exemption for -1, unlike the special tokens above: a language is listed
  // only when its key was found, so a negative value there is a bad id and refuses the file.
  for (size_t i = 0; i < hp.languages.size(); ++i)
    if (outside(hp.language_ids[i])) {
      const std::string key = "stt.canary.special.lang." + hp.languages[i] + "_id";
      return refuse("canary: %s %d is outside the vocabulary (%d)", key.c_str(), hp.language_ids[i], V);
    }
  for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
    // Widened to 64 bits so that the sum of two large 32-bit values can't overflow and slip under
    // V. With V = 1000, offset 900 and size 100 pass because the last id is 999, while size 101 is
    // refused. Indexing all three vectors by i relies on load_hparams leaving them equally long.
    const int64_t offset = hp.lang_offsets[i], size = hp.lang_sizes[i];
    if (offset < 0 || size < 1 || offset + size > V)
      return refuse("canary: prefix tokenizer entry %zu ('%s') lies outside the vocabulary (%d)", i,
                    hp.lang_codes[i].c_str(), V);
  }
  return TRANSCRIBE_OK;
}

// Starts from the file's values and then sets the window and normalization names itself.
// load_hparams has already refused anything but "hann" and "per_feature", so the file's "hann" is
// what turns into "hann_symmetric" here.
MelConfig mel_config(const CanaryHParams& hp) {
  MelConfig c = mel_config_from(hp);
  c.window = "hann_symmetric";
  c.normalize = "per_feature";
  return c;
}

// A power of two has a single bit set, so clearing its lowest set bit gives zero: 512 & 511 is 0,
// but 400 & 399 is 384. The test v > 0 comes first because zero would otherwise pass.
bool power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Tensors the layer counts need at least: 28 per encoder block, 26 per
// decoder layer, the twelve pre-encode tensors, the embedding, its table
// and norm, the final norm and the head.
bool file_holds_counts(const CanaryHParams& hp, int64_t n_tensors) {
  // The 26 are three norms (6), two attentions of four weight and bias pairs (16) and the
  // feed-forward pair (4). For 32 encoder blocks and 8 decoder layers the minimum is 896 + 208 +
  // 20 = 1124 tensors. The optional encoder projection isn't counted, as this is a lower bound.
  return tensors_fit(n_tensors, {{28, hp.encoder.n_layers}, {26, hp.dec_n_layers}}, 12 + 8);
}

}  // namespace

// Also runs when load gives up halfway, because the model is held by a unique_ptr there; the raw
// handles of steps not yet reached are then still null. The contexts and buffers made by the two
// load-time rewrites are separate from the main weight storage and have to be listed here to be
// released.
CanaryModel::~CanaryModel() {
  release_model_weights(weight_ctx, storage, devices, primary_backend,
                        {.first = {ReleaseStep::context(bn_ctx), ReleaseStep::buffer(bn_buffer),
                                   ReleaseStep::context(promote_ctx), ReleaseStep::buffer(promote_buffer)}});
  frontend.reset();
}

// Gathers tensor handles and sizes without taking ownership. The tensors still belong to the
// model, so a view must not be used after the model is destroyed. It is meaningful only once
// load_weights has filled the weights.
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
  // False stands for both "silu" and "swish", two names for the same function. That is sound only
  // because load_hparams refuses every other activation; a new one would need its own case here.
  d.relu = m.hparams.activation == "relu";
  d.log_softmax = true;
  return d;
}

// Passed to open_family_model before any hyper-parameter is read, so it can only set what holds
// for the whole family. What depends on the file, namely the prefix feature, the audio limit and
// the budget, is settled later in load.
void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_translate = 1;
  model->features |= feature_set({kFeatureFamilyMark, kFeaturePnc});
}

transcribe_status load_hparams(const gguf_context* g, CanaryHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 1.
  FastConformerHParams& e = hp.encoder;
  KeyReader r(g, kFamily, "stt.canary.");
  // The reads are chained and their outcome is looked at once, through r.status() after the
  // tokenizer keys. None of these values may be relied on before that check.
  r.i32_checked("encoder.n_layers", e.n_layers)
      .i32_checked("encoder.d_model", e.d_model)
      .i32_checked("encoder.n_heads", e.n_heads)
      .i32_checked("encoder.d_ff", e.d_ff)
      .i32_checked("encoder.conv_kernel", e.conv_kernel)
      .i32_checked("encoder.subsampling_factor", e.subsampling_factor)
      .i32_checked("encoder.subsampling_channels", e.subsampling_channels)
      .i32_checked("encoder.pos_emb_max_len", e.pos_emb_max_len)
      .opt_bool("encoder.use_bias", false, e.use_bias);
  // 2.
  r.i32_checked("decoder.n_layers", hp.dec_n_layers)
      .i32_checked("decoder.d_model", hp.dec_d_model)
      .i32_checked("decoder.n_heads", hp.dec_n_heads)
      .i32_checked("decoder.d_ff", hp.dec_d_ff)
      .i32_checked("decoder.max_position", hp.max_position)
      .i32_checked("decoder.vocab_size", hp.vocab_size)
      .str("decoder.activation", hp.activation)
      .opt_bool("decoder.pre_ln", true, hp.pre_ln)
      .opt_bool("decoder.learn_positional_encodings", false, hp.learn_positional_encodings)
      .opt_bool("decoder.encoder_decoder_proj", false, hp.encoder_decoder_proj);
  // 3.
  r.str("tokenizer.prompt_format", hp.prompt_format).opt_bool("tokenizer.single_sp", false, hp.single_sp);
  if (auto st = r.status()) return st;
  // 4.
  if (!hp.single_sp && kv_get_str_array(g, "stt.canary.tokenizer.lang_codes", hp.lang_codes) == 1) {
    const bool offsets = kv_get_i32_array(g, "stt.canary.tokenizer.lang_offsets", hp.lang_offsets) == 1;
    const bool sizes = kv_get_i32_array(g, "stt.canary.tokenizer.lang_sizes", hp.lang_sizes) == 1;
    // An incomplete or uneven prefix table is discarded instead of refusing the file, which leaves
    // the three vectors either all empty or equally long. The cost is the transcript prefix:
    // without single_sp, an empty table makes load clear that feature. The language list is
    // unaffected, since read_languages reads the codes from the file again.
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
    // The pairs are optional: an absent key leaves translation_pairs empty, and only a wrong type
    // is an error.
    std::vector<std::string> pairs;
    const int got = kv_get_str_array(g, "stt.translation.pairs", pairs);
    if (got == 2) return refuse("%s: stt.translation.pairs wrong type", kFamily);
    if (got == 1) hp.translation_pairs = std::move(pairs);
  }
  // 9.
  KeyReader front(g, kFamily);
  // Only pad_mode has a fallback here, "reflect" when the key is absent. The values are merely
  // read at this point; the comparisons further down decide which of them are supported.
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

  // 10. The encoder's three checks (sizes, heads, odd kernel), then the rest.
  if (auto st = fastconformer_check_hparams(e, kFamily)) return st;
  // Has to come before the divisibility test below, which would otherwise divide by a zero head
  // count.
  if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_d_ff < 1 || hp.max_position < 1 ||
      hp.vocab_size < 1)
    return refuse("canary: decoder hparams must be positive");
  // Each head takes an equal share of the width: 1024 over 8 heads gives 128 each, while 1000 over
  // 16 leaves a remainder of 8 and is refused.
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
  // The format is needed again in load, where only "canary2" can enable the transcript prefix.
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

// Looks up every tensor by name, checks it against the sizes in hp and stores its pointer in w.
// The context keeps ownership. hp must already have passed load_hparams, because the expected
// shapes and the number of layers come straight from it.
transcribe_status load_weights(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w) {
  // Lives until the function returns, so it covers the shared encoder binding as well as the
  // decoder tensors.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = fastconformer_bind_weights(ctx, hp.encoder, hp.num_mels, FcBlockBiases::kRequired, "enc.", kFamily,
                                           w.encoder))
    return st;
  TensorBinder bind(ctx, kFamily);
  // Shapes below are in ggml order, with the input width of a matrix first and its output width
  // second. The projection {De, D} thus takes encoder frames of width De to the decoder width D,
  // and its bias has length D.
  const int64_t De = hp.encoder.d_model, D = hp.dec_d_model, F = hp.dec_d_ff, P = hp.max_position, V = hp.vocab_size;
  if (hp.encoder_decoder_proj) {
    bind(w.enc_proj_w, "enc.proj.weight", kMatrix, {De, D});
    bind(w.enc_proj_b, "enc.proj.bias", kVector, {D});
    if (!bind.ok()) return bind.status();
  }
  // Looked up by hand instead of through the binder. All four dimensions are compared, so a tensor
  // with extra axes is refused even when its first two sizes match.
  w.token_embd = find_weight(ctx, "dec.embed.token.weight");
  if (w.token_embd == nullptr) return refuse("canary: missing tensor \"dec.embed.token.weight\"");
  if (w.token_embd->ne[0] != D || w.token_embd->ne[1] != V || w.token_embd->ne[2] != 1 || w.token_embd->ne[3] != 1)
    return refuse("canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                  static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(w.token_embd->ne[1]),
                  static_cast<long long>(D), static_cast<long long>(V));
  bind(w.pos_enc, "dec.embed.pos_enc", kVector, {D, P});
  bind(w.embed_norm_w, "dec.embed.norm.weight", kVector, {D});
  bind(w.embed_norm_b, "dec.embed.norm.bias", kVector, {D});
  if (!bind.ok()) return bind.status();
  // Sized once before the loop, so the reference taken to each layer stays valid while it is
  // filled. In load, the layer count has by then been compared with the number of tensors in the
  // file, which keeps a false count from driving this allocation.
  w.layers.assign(static_cast<size_t>(hp.dec_n_layers), AedBlockWeights{});
  for (int l = 0; l < hp.dec_n_layers && bind.ok(); ++l) {
    AedBlockWeights& b = w.layers[static_cast<size_t>(l)];
    const std::string p = "dec.layer." + std::to_string(l) + ".";
    auto vec = [&](ggml_tensor*& slot, const char* s, int64_t n) { bind(slot, p + s, kVector, {n}); };
    auto mat = [&](ggml_tensor*& slot, const char* s, int64_t a, int64_t c) { bind(slot, p + s, kMatrix, {a, c}); };
    // Slots come as weight and bias pairs in the order q, k, v, o, so part i uses slots 2i and 2i
    // + 1. For i = 2 in layer 0 of the self attention, slots 4 and 5 receive
    // "dec.layer.0.self_attn.v.weight" and its bias. Swapping two entries of equal shape in a
    // caller's list would load without any error.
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
    // Keys and values are D wide here too, although they come from the encoder. This is why
    // load_hparams insists on a projection when the encoder and decoder widths differ.
    attn("cross_attn", {&b.cross_q_w, &b.cross_q_b, &b.cross_k_w, &b.cross_k_b, &b.cross_v_w, &b.cross_v_b,
                        &b.cross_out_w, &b.cross_out_b});
    vec(b.norm_ff_w, "norm3.weight", D);
    vec(b.norm_ff_b, "norm3.bias", D);
    // The feed-forward part widens from D to F and narrows back, so the first bias has length F
    // and the second D.
    mat(b.ff_in_w, "ffn.up.weight", D, F);
    vec(b.ff_in_b, "ffn.up.bias", F);
    mat(b.ff_out_w, "ffn.down.weight", F, D);
    vec(b.ff_out_b, "ffn.down.bias", D);
  }
  bind(w.final_norm_w, "dec.norm.weight", kVector, {D});
  bind(w.final_norm_b, "dec.norm.bias", kVector, {D});
  bind(w.head_w, "dec.head.weight", kMatrix, {D, V});
  bind(w.head_b, "dec.head.bias", kVector, {V});
  return bind.status();
}

transcribe_status fuse_batch_norm(CanaryModel& m) {
  if (m.weights.encoder.blocks.empty()) return TRANSCRIBE_OK;
  // back() on an empty vector is undefined, so a model without backends ends here with an error.
  // The folded tensors go to the last backend in the list, and the model owns the context and
  // buffer that come back.
  if (m.devices.backends.empty()) return TRANSCRIBE_ERR_BACKEND;
  return fastconformer_fuse_batch_norm(m.weights.encoder.blocks, m.hparams.encoder.d_model, m.devices.backends.back(),
                                       &m.bn_ctx, &m.bn_buffer);
}

transcribe_status promote_pointwise_f16(CanaryModel& m) {
  // Each entry holds the address of the weight slot and the tensor now in it, so the helper can
  // point the slot at a replacement. The addresses lead into encoder.blocks, which must not be
  // resized while the list is in use.
  std::vector<std::pair<ggml_tensor**, ggml_tensor*>> pairs;
  for (FastConformerBlockWeights& b : m.weights.encoder.blocks) {
    // Selection is per tensor: within one block, one point-wise weight may be F16 and promoted
    // while the other keeps its type. A file with no F16 weight here allocates nothing.
    for (ggml_tensor** slot : {&b.conv_pointwise1_weight, &b.conv_pointwise2_weight})
      if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) pairs.emplace_back(slot, *slot);
  }
  if (pairs.empty()) return TRANSCRIBE_OK;
  return promote_conv_pw_f16(m.devices, pairs, kFamily, &m.promote_ctx, &m.promote_buffer);
}

// Fills a model step by step and hands it over only at the end. Every early return destroys the
// partly built model through the unique_ptr and leaves *out untouched. The order is binding:
// hyper-parameters before the checks that use them, all checks before tensors are placed, and the
// rewrites last.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 1, 2.
  const LoadClock clock;
  auto model = std::make_unique<CanaryModel>();
  // 3.
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, "canary", set_capabilities)) return st;
  const gguf_context* g = ctx->gguf.get();
  // 4, 5.
  if (auto st = model->tokenizer_.load(g)) return st;
  CanaryHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  if (!file_holds_counts(hp, gguf_get_n_tensors(g)))
    return refuse("canary: %d encoder blocks and %d decoder layers need more tensors than the file holds (%lld)",
                  hp.encoder.n_layers, hp.dec_n_layers, static_cast<long long>(gguf_get_n_tensors(g)));
  if (auto st = check_graph_depths(kFamily, {{hp.encoder.n_layers, cohere::encoder_graph_nodes(hp.encoder)},
                                             {hp.dec_n_layers, cohere::decoder_graph_nodes(hp.dec_n_layers)}}))
    return st;
  // 6.
  const uint64_t prefix_bit = feature_bit(kFeatureTranscriptPrefix);
  // A prefix has to be turned into tokens, which needs either the single_sp tokenizer or a table
  // of language pieces. The other branch clears the bit explicitly, so the outcome doesn't depend
  // on what was set earlier.
  if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty()))
    model->features |= prefix_bit;
  else
    model->features &= ~prefix_bit;
  // 7.
  model->caps.max_audio_ms = fastconformer_max_audio_ms(hp.encoder.pos_emb_max_len, hp.encoder.subsampling_factor,
                                                        hp.hop_length, hp.sample_rate);
  if (hp.max_position > 0 && hp.encoder.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
    model->budget.present = 1;
    // The duration of one encoder frame. Subsampling 8 with a hop of 160 samples at 16000 Hz gives
    // 8 * 160 * 1000 / 16000 = 80 ms. Converting the first factor to double keeps the whole
    // product out of 32-bit arithmetic.
    model->budget.ms_per_audio_token = static_cast<double>(hp.encoder.subsampling_factor) * hp.hop_length * 1000.0 /
                                       static_cast<double>(hp.sample_rate);
  }
  // 8.
  const int32_t n_tokens = static_cast<int32_t>(model->tokenizer_.tokens.size());
  // An empty token list gives nothing to compare and is let through. Otherwise the counts must
  // agree, because the embedding and the head are both sized by vocab_size.
  if (n_tokens > 0 && n_tokens != hp.vocab_size)
    return refuse("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", n_tokens, hp.vocab_size);
  // 9.
  hp.bos_id = model->tokenizer_.bos_id;
  // The tokenizer's own end token wins, and endoftext_id is the fallback: with -1 and 5 the result
  // is 5. Since the endoftext key may itself hold -1, the result still has to be tested for a
  // negative value.
  hp.eos_id = model->tokenizer_.eos_id >= 0 ? model->tokenizer_.eos_id : hp.endoftext_id;
  if (hp.eos_id < 0)
    return refuse("canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");
  // check_ids doesn't look at eos_id, so its upper bound is tested here.
  if (hp.eos_id >= hp.vocab_size)
    return refuse("canary: %s %d is outside the vocabulary (%d)", "tokenizer.ggml.eos_token_id", hp.eos_id,
                  hp.vocab_size);
  if (auto st = check_ids(hp)) return st;
  // 10.
  MelConfig mc = mel_config(hp);
  // Receives the configuration before the front end is constructed from it, so this step can't
  // move below the emplace.
  if (auto st = read_stored_tables(g, *ctx, kFamily, mc)) return st;
  model->frontend.emplace(mc);
  // 11.
  GgufHandle second;
  // The context is stored directly in the model, so the destructor releases it if a later step
  // fails. The second handle stays open because place_weights needs it after load_weights has
  // bound the tensors.
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weight_ctx, second)) return st;
  if (auto st = load_weights(model->weight_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weight_ctx, *model, model->devices,
                              model->storage))
    return st;
  // 12.
  if (auto st = fuse_batch_norm(*model)) return st;
  // Like the BatchNorm fold before it, this works on weights already placed on the model's
  // devices, so both must follow place_weights.
  if (auto st = promote_pointwise_f16(*model)) return st;
  // 13.
  clock.finish(*model);
  *out = model.release();
  // Ownership has passed to the caller through *out; nothing after the release can fail.
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary

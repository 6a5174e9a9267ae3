// Loading a Voxtral GGUF file into a VoxtralModel: keys and their checks,
// the tokenizer's control tokens, the front end, the weights and the packed
// gate/up matrices; and the session.
#include "arch/voxtral/voxtral.hpp"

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
#include <utility>

namespace transcribe::voxtral {
namespace {

// Longest FFT the front end is asked to plan: far above any speech model,
// low enough that its tables stay small.
constexpr int32_t kMaxFft = 65536;

// Reads in two passes: the first reader prepends "stt.voxtral." to the model's own keys, the
// second takes the front end's keys under their full names. A failed first pass returns before the
// front end is looked at. Nothing is judged here beyond reading; ranges and relations are left to
// check_values and check_bounds.
transcribe_status read_keys(const gguf_context* g, HParams& hp) {
  KeyReader r(g, kFamily, "stt.voxtral.");
  r.i32("encoder.n_layers", hp.enc_n_layers)
      .i32("encoder.d_model", hp.enc_d_model)
      .i32("encoder.n_heads", hp.enc_n_heads)
      .i32("encoder.head_dim", hp.enc_head_dim)
      .i32("encoder.ffn_dim", hp.enc_ffn_dim)
      .i32("encoder.num_mel_bins", hp.num_mel_bins)
      .i32("encoder.max_source_positions", hp.max_source_positions)
      .str("encoder.activation", hp.enc_activation)
      .i32("projector.downsample_factor", hp.downsample_factor)
      .i32("projector.input_dim", hp.proj_input_dim)
      .str("projector.hidden_act", hp.proj_hidden_act)
      .i32("decoder.n_layers", hp.dec_n_layers)
      .i32("decoder.hidden_size", hp.hidden_size)
      .i32("decoder.intermediate_size", hp.intermediate_size)
      .i32("decoder.n_heads", hp.dec_n_heads)
      .i32("decoder.n_kv_heads", hp.n_kv_heads)
      .i32("decoder.head_dim", hp.dec_head_dim)
      .str("decoder.hidden_act", hp.dec_hidden_act)
      .f32("decoder.rms_norm_eps", hp.rms_norm_eps)
      .f32("decoder.rope_theta", hp.rope_theta)
      .i32("decoder.max_position_embeddings", hp.max_position_embeddings)
      .opt_bool("decoder.tie_word_embeddings", false, hp.tie_word_embeddings)
      .i32("decoder.vocab_size", hp.vocab_size)
      .i32("audio_token_id", hp.audio_token_id);
  // TRANSCRIBE_OK converts to false, so this form returns on an error and falls through on
  // success. The whole family relies on it.
  if (auto st = r.status()) return st;
  KeyReader front(g, kFamily);
  // The entries wrapped in mel_optional carry the value used when the file lacks the key; the
  // plain ones have no fallback.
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
  // The window keys: an absent one leaves its field unset (0).
  return front.keep_u32("stt.frontend.chunk_length", hp.chunk_length)
      .keep_u32("stt.frontend.n_samples", hp.n_samples)
      .keep_u32("stt.frontend.nb_max_frames", hp.nb_max_frames)
      .status();
}

// Checks each group for positive values before it divides by them, so the modulo and division
// tests below cannot hit zero. Keep that order when adding a check.
transcribe_status check_values(const HParams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
      hp.num_mel_bins < 1 || hp.max_source_positions < 1)
    return refuse("voxtral: encoder hparams must be positive");
  // The attention width is split evenly over the heads: 1280 over 20 heads gives 64 each, while
  // 1280 over 24 would leave a remainder and is refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads)
    return refuse("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                  hp.enc_d_model / hp.enc_n_heads);
  if (hp.downsample_factor < 1 || hp.proj_input_dim < 1) return refuse("voxtral: projector hparams must be positive");
  // The projector's input is as wide as downsample_factor encoder rows side by side: 1280 * 4 =
  // 5120. The product is taken in 64 bits so that large header values cannot wrap round to a
  // match.
  if (int64_t{hp.proj_input_dim} != int64_t{hp.enc_d_model} * hp.downsample_factor)
    return refuse("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                  static_cast<long long>(int64_t{hp.enc_d_model} * hp.downsample_factor));
  // tokens_per_window divides these two, so a remainder would silently drop encoder positions.
  // 1500 / 4 = 375 passes; 1500 with a factor of 7 is refused.
  if (hp.max_source_positions % hp.downsample_factor != 0)
    return refuse("voxtral: max_source_positions (%d) not divisible by downsample (%d)", hp.max_source_positions,
                  hp.downsample_factor);
  if (hp.dec_n_layers < 1 || hp.hidden_size < 1 || hp.dec_n_heads < 1 || hp.n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.intermediate_size < 1)
    return refuse("voxtral: decoder hparams must be positive");
  // Every key/value head serves the same number of query heads, for example 32 / 8 = 4.
  if (hp.dec_n_heads % hp.n_kv_heads != 0)
    return refuse("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.n_kv_heads);
  // "silu" and "swish" are two names of one function, so both are accepted.
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return refuse("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  if (hp.enc_activation != "gelu")
    return refuse("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  if (hp.proj_hidden_act != "gelu")
    return refuse("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
  if (hp.frontend_type != "mel") return refuse("voxtral: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  return TRANSCRIBE_OK;
}

// Values that would otherwise index outside the token table, break the
// front end, never encode a window, or size the layer lists from nothing.
transcribe_status check_bounds(const HParams& hp, int64_t n_file_tensors) {
  const struct {
    const char* key;
    int32_t value;
  } ids[] = {{"audio_token_id", hp.audio_token_id}};
  // A valid id lies in 0 to vocab_size - 1. The audio id is written into the prompt once per audio
  // embedding, so it has to be a real row of the token table.
  for (const auto& id : ids)
    if (id.value < 0 || id.value >= hp.vocab_size)
      return refuse("voxtral: %s %d is outside the vocabulary (%d)", id.key, id.value, hp.vocab_size);
  // An odd FFT size is refused, and the analysis window may be at most as long as the FFT: n_fft
  // 400 with win_length 400 passes, win_length 401 does not.
  if (hp.n_fft < 2 || hp.n_fft % 2 != 0 || hp.n_fft > kMaxFft || hp.win_length < 1 || hp.win_length > hp.n_fft ||
      hp.hop_length < 1 || hp.sample_rate < 1)
    return refuse("voxtral: frontend geometry invalid (n_fft %d, win_length %d, hop_length %d, sample_rate %d)",
                  hp.n_fft, hp.win_length, hp.hop_length, hp.sample_rate);
  // The first convolution's weight is bound with num_mel_bins input channels, so the front end
  // must produce exactly that many bins.
  if (hp.num_mels != hp.num_mel_bins)
    return refuse("voxtral: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels, hp.num_mel_bins);
  const int64_t ws = window_samples(hp);
  const int64_t fpw = frames_per_window(hp);
  const auto span = checked_mul(fpw, int64_t{hp.hop_length});
  // The encoder has one position for every two mel frames, and the frames times the hop must fit
  // in the window's samples. With 480000 samples and a hop of 160, 3000 frames span 480000 and
  // match 1500 positions. An overflowing product leaves span empty and is refused too.
  if (fpw != int64_t{2} * hp.max_source_positions || !span || *span > ws || ws > INT32_MAX)
    return refuse("voxtral: window geometry does not fit (window samples %lld, hop %d, frames %lld, "
                  "max_source_positions %d)",
                  static_cast<long long>(ws), hp.hop_length, static_cast<long long>(fpw), hp.max_source_positions);
  if (hp.max_position_embeddings < 1) return refuse("voxtral: max_position_embeddings must be positive");
  // 15 is the number of tensors load_weights binds for one encoder layer, so a tensor added to
  // that loop needs this count raised. The test runs before any layer list is allocated, which
  // keeps a huge layer count in a small file from asking for memory.
  if (!tensors_fit(n_file_tensors, {{15, hp.enc_n_layers}, {9, hp.dec_n_layers}}, 0))
    return refuse("voxtral: %d encoder and %d decoder layers need more tensors than the file holds (%lld)",
                  hp.enc_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  // The prefill's graph is the largest a decoder depth sizes.
  return check_graph_depths(kFamily, {{hp.enc_n_layers, encoder_budget(hp.enc_n_layers).nodes},
                                      {hp.dec_n_layers, prefill_budget(hp.dec_n_layers).nodes}});
}

// The tensor types a binding accepts, by role: weight matrices, convolution kernels, and the
// biases, norms and position table.
const auto kMatrix = kMatrixTypes;
const auto kConv = kKernelTypes;
const auto kF32 = kVectorTypes;

}  // namespace

// An explicit n_samples wins. Otherwise the length is chunk_length seconds, or 30 when that is
// unset, times the sample rate: 30 * 16000 = 480000. The product is 64-bit, since both factors
// come from the file.
int64_t window_samples(const HParams& hp) {
  if (hp.n_samples > 0) return hp.n_samples;
  return int64_t{hp.chunk_length > 0 ? hp.chunk_length : 30} * hp.sample_rate;
}

// An explicit nb_max_frames wins; otherwise the window is divided by the hop, 480000 / 160 = 3000.
// A hop of zero gives 0 instead of a division by zero.
int64_t frames_per_window(const HParams& hp) {
  if (hp.nb_max_frames > 0) return hp.nb_max_frames;
  return hp.hop_length > 0 ? window_samples(hp) / hp.hop_length : 0;
}

// The number of audio embeddings one window yields, 1500 / 4 = 375. Each takes one placeholder in
// the prompt. Values that cannot be divided give 0.
int32_t tokens_per_window(const HParams& hp) {
  if (hp.max_source_positions <= 0 || hp.downsample_factor <= 0) return 0;
  return hp.max_source_positions / hp.downsample_factor;
}

// The packed gate/up context is passed as a step that follows the storage release. The file
// mapping is dropped only after that call returns, so that no weight buffer over mapped pages
// outlives them.
VoxtralModel::~VoxtralModel() {
  release_model_weights(weights_ctx, storage, devices, primary_backend,
                        {.after_storage = {ReleaseStep::call<&weights_ctx_free>(gate_up)}});
  storage.unmap();
  mel_frontend.reset();
}

// The session owns both caches, one for single runs and one for batches. The model is only pointed
// to and is not freed here, so it has to outlive its sessions.
VoxtralSession::~VoxtralSession() {
  kv_cache_free(kv);
  kv_cache_free(kv_batched);
}

// Handed to open_family_model as the family's defaults. The timestamp kind of 0 agrees with
// make_result, which produces one segment for the whole audio.
void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_translate = 1;
  model->features |= feature_set({kFeatureFamilyMark, kFeatureInstruct});
}

// The order matters: check_bounds computes window sizes and graph budgets from values that
// check_values has already found positive and consistent.
transcribe_status load_hparams(const gguf_context* gguf, HParams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp)) return st;
  return check_bounds(hp, gguf_get_n_tensors(gguf));
}

// Fills the slots of w with tensors of ctx, matching each by name, accepted types and shape. The
// binder keeps its first failure, so groups of bindings run without single checks and are tested
// at the points where a list is about to be sized or another helper called.
transcribe_status load_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorBinder bind(ctx, kFamily);
  auto layer_bind = [&](int i, ggml_tensor*& slot, const char* pattern, std::span<const ggml_type> types,
                        std::initializer_list<int64_t> shape) { bind.layer(slot, pattern, i, types, shape); };
  const int64_t E = hp.enc_d_model;
  const int64_t F = hp.enc_ffn_dim;
  const int64_t M = hp.num_mel_bins;
  const int64_t P = hp.max_source_positions;
  const int64_t D = hp.hidden_size;
  const int64_t I = hp.intermediate_size;
  const int64_t V = hp.vocab_size;
  const int64_t X = hp.proj_input_dim;
  // Query and key/value widths come from the head counts and need not equal the hidden size: 32
  // heads of 128 give 4096 and 8 key/value heads give 1024, whatever hidden_size is.
  const int64_t qd = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
  const int64_t kd = int64_t{hp.n_kv_heads} * hp.dec_head_dim;
  // Shapes are in ggml order, fastest dimension first: a kernel is width, input channels, output
  // channels, and a matrix is input width, then output width.
  bind(w.conv0_w, "enc.conv.0.weight", kConv, {3, M, E});
  bind(w.conv0_b, "enc.conv.0.bias", kF32, {E});
  bind(w.conv1_w, "enc.conv.1.weight", kConv, {3, E, E});
  bind(w.conv1_b, "enc.conv.1.bias", kF32, {E});
  bind(w.pos_emb, "enc.pos_emb.weight", kF32, {E, P});
  bind(w.ln_post_w, "enc.ln_post.weight", kF32, {E});
  bind(w.ln_post_b, "enc.ln_post.bias", kF32, {E});
  if (!bind.ok()) return bind.status();
  // The list gets its full length once, before any slot is bound, so the references taken in the
  // loop stay valid.
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
  for (int i = 0; i < hp.enc_n_layers && bind.ok(); ++i) {
    EncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
    layer_bind(i, l.norm_attn_w, "enc.blocks.%d.norm_attn.weight", kF32, {E});
    layer_bind(i, l.norm_attn_b, "enc.blocks.%d.norm_attn.bias", kF32, {E});
    layer_bind(i, l.q_w, "enc.blocks.%d.attn.q.weight", kMatrix, {E, E});
    layer_bind(i, l.q_b, "enc.blocks.%d.attn.q.bias", kF32, {E});
    // The key projection has a weight but no bias, unlike query, value and output. That is why a
    // layer counts 15 tensors and not 16.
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
  // The projector has no biases. Its output width is the decoder's hidden size, which is what lets
  // an audio embedding stand in the place of a token embedding.
  bind(w.proj1_w, "proj.linear_1.weight", kMatrix, {X, D});
  bind(w.proj2_w, "proj.linear_2.weight", kMatrix, {D, D});
  bind(w.token_embd, "dec.token_embd.weight", kMatrix, {D, V});
  bind(w.output, "dec.output.weight", kMatrix, {D, V});
  if (!bind.ok()) return bind.status();
  DecoderLayerNaming naming;
  naming.head_norms = false;
  naming.name_gate_up_types = true;
  if (auto st = bind_decoder_layers(ctx, kFamily, naming, {D, qd, kd, hp.dec_head_dim, I}, hp.dec_n_layers,
                                    w.dec_layers))
    return st;
  bind(w.output_norm, "dec.output_norm.weight", kF32, {D});
  return bind.status();
}

// Resolves the control tokens by their text, so their ids may differ from file to file. A failure
// leaves out partly filled; load then discards the whole model.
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
    // token_id reports a missing piece as a negative id, which must not reach a prompt.
    if (*p.slot < 0) return refuse("voxtral: control token \"%s\" not in tokenizer", p.text);
  }
  out.bos_id = tokenizer.bos_id;
  out.eos_id = tokenizer.eos_id;
  if (out.bos_id < 0 || out.eos_id < 0) return refuse("voxtral: tokenizer missing bos/eos id");
  return TRANSCRIBE_OK;
}

// Builds the model under a unique_ptr, so each early return destroys whatever was loaded so far,
// and *out is written only at the end. The steps depend on each other: the hparams size the weight
// shapes, the weights must be placed before they are packed, and the tokenizer must be loaded
// before its ids are checked.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<VoxtralModel>();
  const auto no_language_detect = [](transcribe_model& m) {
    if (m.caps.supports_language_detect != 0) {
      // The prompts never ask for a language, so none is ever detected.
      transcribe_log(kLogWarn, "voxtral: the file announces language detection, which this family never does");
      m.caps.supports_language_detect = 0;
    }
    return TRANSCRIBE_OK;
  };
  // set_capabilities supplies the defaults, and no_language_detect takes back a claim the file may
  // make.
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, "voxtral-mini-3b-2507", set_capabilities,
                                  no_language_detect))
    return st;
  const gguf_context* g = ctx->gguf.get();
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
  // C > reserve keeps the multiplication below positive; a context no larger than the reserve
  // leaves the limit at 0.
  if (T > 0 && FPW > 0 && H > 0 && R > 0 && C > reserve) {
    const auto window_ms = checked_mul(FPW * H, int64_t{1000});
    // With 3000 frames of hop 160 at 16000 Hz a window lasts 30000 ms. If 3750 positions remain
    // after the reserve and a window takes 375, the limit is 30000 * 3750 / 375 = 300000 ms.
    // Multiplying before dividing keeps the precision.
    const auto total = window_ms ? checked_mul(*window_ms / R, C - reserve) : std::nullopt;
    // When the product does not fit in 64 bits, the limit saturates at a very large value instead
    // of wrapping.
    model->caps.max_audio_ms = total ? *total / T : INT64_MAX / T;
  }
  if (C > 0 && T > 0 && FPW > 0 && H > 0 && R > 0) {
    // One cached position holds a key and a value vector for each layer: 128 * 8 * 30 layers * 2 =
    // 61440 numbers. These are counts, not bytes, because the element type is chosen per session.
    const auto per_layer = checked_mul(int64_t{hp.dec_head_dim}, int64_t{hp.n_kv_heads});
    const auto per_token = per_layer ? checked_mul(*per_layer, int64_t{hp.dec_n_layers}) : std::nullopt;
    const auto kv_values = per_token ? checked_mul(*per_token, int64_t{2}) : std::nullopt;
    if (!kv_values) return refuse("voxtral: decoder cache size per token overflows");
    model->budget.present = 1;
    model->budget.context_length = static_cast<int32_t>(C);
    model->budget.prompt_reserve = kPromptOverhead;
    model->budget.output_reserve = kGenerationReserve;
    // The audio time one embedding stands for: 160 * 3000 * 1000 / 16000 / 375 = 80 ms.
    model->budget.ms_per_audio_token =
        static_cast<double>(H) * static_cast<double>(FPW) * 1000.0 / static_cast<double>(R) / static_cast<double>(T);
    model->budget.kv_values_per_token = *kv_values;
  }

  hp.n_vocab = static_cast<int32_t>(model->tokenizer_.tokens.size());
  hp.bos_id = model->tokenizer_.bos_id;
  hp.eos_id = model->tokenizer_.eos_id;
  // The decoder picks ids from its own vocab_size, and the tokenizer has to turn each of them into
  // text, so the two tables must be equally long.
  if (hp.n_vocab != hp.vocab_size)
    return refuse("voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
  // The decode loop ends on this id; without it only the budget or the repetition guard could stop
  // a run.
  if (hp.eos_id < 0) return refuse("voxtral: GGUF tokenizer has no eos_token_id");
  // The begin id is embedded and the end id fed back by the batched loop:
  // both index the token table.
  if (hp.bos_id >= hp.vocab_size)
    return refuse("voxtral: %s %d is outside the vocabulary (%d)", "bos_token_id", hp.bos_id, hp.vocab_size);
  if (hp.eos_id >= hp.vocab_size)
    return refuse("voxtral: %s %d is outside the vocabulary (%d)", "eos_token_id", hp.eos_id, hp.vocab_size);
  // The tests above bound the begin id from above only; a negative one is refused in this call.
  if (auto st = prompt_tokens(model->tokenizer_, model->control)) return st;

  // Built after the hparams are checked, then completed with tables stored in the file. The move
  // below hands it to the front end, so mc must not be read afterwards.
  MelConfig mc = mel_config_from(hp);
  if (auto st = read_stored_tables(g, *ctx, kFamily, mc)) return st;
  model->mel_frontend = std::make_unique<MelFrontend>(std::move(mc));

  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weights_ctx, second)) return st;
  // Binding precedes place_weights, so a wrong name, type or shape is refused before the weights
  // are placed.
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;

  // Each entry keeps the address of its layer's gate_up slot, so dec_layers must not be resized
  // until the packing is done.
  std::vector<GateUpEntry> entries;
  for (DecoderLayer& l : model->weights.dec_layers) entries.push_back({l.ffn_gate, l.ffn_up, &l.gate_up});
  if (auto st = pack_gate_up(model->devices.primary, hp.hidden_size, hp.intermediate_size, entries, model->gate_up,
                             kFamily)) {
    weights_ctx_free(model->gate_up);
    return st;
  }
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

// The qualified call reaches the shared function and not this one of the same name.
ggml_type kv_element_type(const VoxtralSession& s) { return transcribe::kv_element_type(s.kv_type); }

// The smaller of the model's limit and the session's; a session value of 0 or less sets no limit.
// With a model limit of 131072, n_ctx 8192 gives 8192 and n_ctx 200000 gives 131072.
int context_limit(const VoxtralSession& s, const VoxtralModel& m) {
  int C = m.hparams.max_position_embeddings;
  if (s.n_ctx > 0 && s.n_ctx < C) C = s.n_ctx;
  return C;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The descriptor's address identifies the family, so a model of another family is turned away
  // before the cast.
  if (out == nullptr || model == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* m = dynamic_cast<VoxtralModel*>(model);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<VoxtralSession>();
  session->model = model;
  // Has to come before the cache is created, because the cache's element type is taken from the
  // session.
  read_session_params(params, *session);
  // Flash attention starts switched on for both halves; flash_attn_env is given the two flags so
  // the environment can change them.
  session->flash_encoder = true;
  session->flash_decoder = true;
  flash_attn_env(session->flash_encoder, session->flash_decoder);
  const HParams& hp = m->hparams;
  // Only a starting size: prepare_cache replaces the cache when a run needs more positions, and
  // the decode loop can grow it further.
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

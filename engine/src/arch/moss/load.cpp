// Loading a MOSS GGUF file into a MossModel: keys, tensors, the front end,
// the packed gate/up projections, and the session.
#include "arch/moss/moss.hpp"

#include "checked_math.hpp"
#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <climits>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

namespace transcribe::moss {
namespace {

// Longest FFT the front end is asked to plan.
constexpr int32_t kMaxFft = 65536;

// Works in three stages: scalar keys through a reader that adds the "stt.moss." prefix, the id
// lists through get_i32_array, then the front-end keys through a second reader. Apart from the
// digit list's length it judges no value; load_hparams runs check_values and check_bounds
// afterwards, so hp must not be used straight from here. A failure part way leaves hp partly
// filled.
transcribe_status read_keys(const gguf_context* g, MossHParams& hp) {
  KeyReader r(g, kFamily, "stt.moss.");
  r.i32("encoder.n_layers", hp.enc_n_layers)
      .i32("encoder.d_model", hp.enc_d_model)
      .i32("encoder.n_heads", hp.enc_n_heads)
      .i32("encoder.ffn_dim", hp.enc_ffn_dim)
      .i32("encoder.num_mel_bins", hp.enc_num_mel_bins)
      .i32("encoder.max_source_positions", hp.enc_max_source_positions)
      .str("encoder.activation", hp.enc_activation)
      .i32("adaptor.input_dim", hp.adaptor_input_dim)
      .i32("audio_merge_size", hp.audio_merge_size)
      .i32("decoder.n_layers", hp.dec_n_layers)
      .i32("decoder.hidden_size", hp.dec_hidden_size)
      .i32("decoder.intermediate_size", hp.dec_intermediate_size)
      .i32("decoder.n_heads", hp.dec_n_heads)
      .i32("decoder.n_kv_heads", hp.dec_n_kv_heads)
      .i32("decoder.head_dim", hp.dec_head_dim)
      .str("decoder.hidden_act", hp.dec_hidden_act)
      .f32("decoder.rms_norm_eps", hp.dec_rms_norm_eps)
      .f32("decoder.rope_theta", hp.dec_rope_theta)
      .i32("decoder.max_position_embeddings", hp.dec_max_position_embeddings)
      .opt_bool("decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings)
      .i32("decoder.vocab_size", hp.dec_vocab_size)
      .i32("audio_token_id", hp.audio_token_id)
      .f32("audio_tokens_per_second", hp.audio_tokens_per_second)
      .i32("time_marker_every_seconds", hp.time_marker_every_seconds)
      .opt_bool("enable_time_marker", true, hp.enable_time_marker);
  // The outcome of the whole chain above is looked at only here. A status converts to true when it
  // is an error, so the pattern "if (auto st = ...) return st" passes on the first failure and
  // falls through on TRANSCRIBE_OK.
  if (auto st = r.status()) return st;
  // The id lists take INT32 only and refuse an empty list, which the
  // shared array reader allows.
  if (auto st = get_i32_array(g, "stt.moss.prompt_prefix_tokens", hp.prompt_prefix_tokens)) return st;
  if (auto st = get_i32_array(g, "stt.moss.prompt_suffix_tokens", hp.prompt_suffix_tokens)) return st;
  if (auto st = get_i32_array(g, "stt.moss.digit_tokens", hp.digit_tokens)) return st;
  // An absent instruction reads as an empty string, which suffix_matches_instruction later takes
  // as "no instruction".
  if (auto st = r.opt_str("prompt_instruction", "", hp.prompt_instruction).status()) return st;
  // All or nothing: an instruction is only usable with both id lists, and
  // a list of another type counts as absent rather than as an error.
  const bool whole =
      kv_get_i32_array(g, "stt.moss.prompt_instruction_head_tokens", hp.prompt_instruction_head_tokens) == 1 &&
      kv_get_i32_array(g, "stt.moss.prompt_instruction_tail_tokens", hp.prompt_instruction_tail_tokens) == 1;
  // The second read is skipped when the first fails, so the head list can be filled while the tail
  // list is not. Clearing all three fields removes such a half-read set.
  if (!whole) {
    hp.prompt_instruction.clear();
    hp.prompt_instruction_head_tokens.clear();
    hp.prompt_instruction_tail_tokens.clear();
  }
  // Only the length is checked here; check_bounds later checks that each id lies inside the
  // vocabulary.
  if (hp.digit_tokens.size() != 10)
    return refuse("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size());
  // This reader has no prefix, because the window keys below are spelled out in full from
  // "stt.frontend." on.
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
  // The window keys: an absent one leaves its field unset (0).
  return front.keep_u32("stt.frontend.chunk_length", hp.chunk_length)
      .keep_u32("stt.frontend.n_samples", hp.n_samples)
      .keep_u32("stt.frontend.nb_max_frames", hp.nb_max_frames)
      .status();
}

// Checks the values against each other and against what the graphs support. The order matters:
// each group of counts is proved positive before one of them is used as a divisor, so a file with
// zero heads gets an error message instead of a division by zero.
transcribe_status check_values(const MossHParams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
      hp.enc_num_mel_bins < 1)
    return refuse("moss: encoder hparams must be positive");
  // Every head takes an equal slice of the width: 1024 over 16 heads gives 64 each, while 1000
  // over 16 leaves a remainder and is refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.enc_activation != "gelu")
    return refuse("moss: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  // The product is formed in 64 bits because two 32-bit values from the file can overflow 32. With
  // a hidden size of 1024 and a merge of 4 the input width must be exactly 4096. A negative hidden
  // size with a matching negative width gets past this line and is caught by the next check.
  if (hp.audio_merge_size < 1 ||
      int64_t{hp.adaptor_input_dim} != int64_t{hp.dec_hidden_size} * int64_t{hp.audio_merge_size})
    return refuse("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", hp.adaptor_input_dim,
                  hp.dec_hidden_size, hp.audio_merge_size);
  if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1)
    return refuse("moss: decoder hparams must be positive");
  // Each key/value head is shared by a whole number of query heads: 16 heads with 8 key/value
  // heads share two to one, while 6 with 4 is refused.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("moss: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  // The two names stand for the same function, x * sigmoid(x), so both are accepted.
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return refuse("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  if (hp.frontend_type != "mel") return refuse("moss: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  // load_weights binds no separate output matrix; the token embedding serves as both lookup table
  // and head. A file with its own head would therefore have it ignored, so it is refused instead.
  if (!hp.dec_tie_word_embeddings)
    return refuse("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
  return TRANSCRIBE_OK;
}

// Values that would otherwise read outside the token table, break the
// window arithmetic, divide by zero or size the layer lists from nothing.
transcribe_status check_bounds(const MossHParams& hp, int64_t n_file_tensors) {
  // The ids index the token table of V rows, so the valid range is 0 to V - 1. The table of lists
  // keeps the key beside each list, so the message can name the one at fault.
  const int32_t V = hp.dec_vocab_size;
  const struct {
    const char* key;
    const std::vector<int32_t>* ids;
  } lists[] = {{"stt.moss.prompt_prefix_tokens", &hp.prompt_prefix_tokens},
               {"stt.moss.prompt_suffix_tokens", &hp.prompt_suffix_tokens},
               {"stt.moss.prompt_instruction_head_tokens", &hp.prompt_instruction_head_tokens},
               {"stt.moss.prompt_instruction_tail_tokens", &hp.prompt_instruction_tail_tokens},
               {"stt.moss.digit_tokens", &hp.digit_tokens}};
  // An empty list passes without a check, which is what the two instruction lists need after
  // read_keys has cleared them.
  for (const auto& l : lists)
    for (int32_t id : *l.ids)
      if (id < 0 || id >= V) return refuse("moss: %s holds id %d outside the vocabulary (%d)", l.key, id, V);
  if (hp.audio_token_id < 0 || hp.audio_token_id >= V)
    return refuse("moss: %s holds id %d outside the vocabulary (%d)", "stt.moss.audio_token_id", hp.audio_token_id, V);
  // Together with the adaptor check in check_values this makes the merge come out even: joining
  // audio_merge_size encoder frames of this width gives exactly adaptor_input_dim values.
  if (hp.enc_d_model != hp.dec_hidden_size)
    return refuse("moss: encoder d_model (%d) != decoder hidden_size (%d)", hp.enc_d_model, hp.dec_hidden_size);
  if (hp.num_mels != hp.enc_num_mel_bins)
    return refuse("moss: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels, hp.enc_num_mel_bins);
  // The isfinite test is needed as well as the comparison, because NaN <= 0 is false and would
  // pass the second test alone.
  if (!std::isfinite(hp.audio_tokens_per_second) || hp.audio_tokens_per_second <= 0.0f)
    return refuse("moss: audio_tokens_per_second %g must be finite and positive",
                  static_cast<double>(hp.audio_tokens_per_second));
  // The window must fit inside the transform, and n_fft must be even: 400 passes, 401 does not.
  // The sample rate is a divisor in the budget that load computes, so zero must stop here.
  if (hp.n_fft < 2 || hp.n_fft % 2 != 0 || hp.n_fft > kMaxFft || hp.win_length < 1 || hp.win_length > hp.n_fft ||
      hp.hop_length < 1 || hp.sample_rate < 1)
    return refuse("moss: frontend geometry invalid (n_fft %d, win_length %d, hop_length %d, sample_rate %d)", hp.n_fft,
                  hp.win_length, hp.hop_length, hp.sample_rate);
  // Rotary position encoding turns the values of a head in pairs, so an odd width would leave one
  // value without a partner.
  if (hp.dec_head_dim % 2 != 0) return refuse("moss: decoder head_dim %d must be even", hp.dec_head_dim);
  // The layer tensors alone bound the counts; a missing global tensor is
  // left to the binding, which names it.
  if (!tensors_fit(n_file_tensors, {{15, hp.enc_n_layers}, {11, hp.dec_n_layers}}, 0))
    return refuse("moss: %d encoder and %d decoder layers need more tensors than the file holds (%lld)",
                  hp.enc_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  // Runs after the tensor count check, so the layer counts given to the node formulas are already
  // limited by what the file holds.
  return check_graph_depths(kFamily, {{hp.enc_n_layers, encoder_graph_nodes(hp.enc_n_layers)},
                                      {hp.dec_n_layers, prefill_graph_nodes(hp.dec_n_layers)}});
}

// Every run pads its windows to the same length: the frames one window
// gives must fit the encoder and hold every placeholder's frames.
transcribe_status check_window(const MossHParams& hp, const MelFrontend& mel) {
  // L is 0 when the default window does not fit in 32 bits. The frame count is then taken as 0
  // without asking the front end, and the test below refuses the model.
  const int32_t L = window_samples(hp);
  const int frames = L > 0 ? mel.frame_count(static_cast<uint64_t>(L)) : 0;
  // Half the mel frames is taken as the encoder's length. If a window gives 3000 frames, the
  // encoder needs at least 1500 positions, and with a merge of 4 the window may hold at most 375
  // placeholders, since 375 * 4 = 1500. An odd frame count is refused because it cannot be halved
  // evenly.
  const int64_t need = int64_t{audio_tokens(L, hp)} * hp.audio_merge_size;
  if (L < 1 || frames < 2 || frames % 2 != 0 || frames / 2 > hp.enc_max_source_positions || need > frames / 2 ||
      need < 1)
    return refuse("moss: window geometry does not fit (n_samples %d, hop %d, merge %d, frames %d, "
                  "max_source_positions %d)",
                  L, hp.hop_length, hp.audio_merge_size, frames, hp.enc_max_source_positions);
  return TRANSCRIBE_OK;
}

// Short names for the tensor types the binder accepts: kW for matrices used in products, kConv for
// convolution kernels, and kF32 for biases, norms and the position table.
const auto kW = kMatrixTypes;
const auto kConv = kKernelTypes;
const auto kF32 = kVectorTypes;

}  // namespace

// The weights and the packed gate/up context go first and the file mapping last, because weight
// tensors may refer to mapped memory. Keep unmap at the end when adding members that hold tensors.
MossModel::~MossModel() {
  release_model_weights(weights_ctx, storage, devices, primary_backend,
                        {.after_storage = {ReleaseStep::call<&weights_ctx_free>(gate_up)}});
  mel_frontend.reset();
  storage.unmap();
}

// The batched cache may still be in its default state here, since init_context sets up kv alone.
// This also runs when kv_cache_init fails and the new session is dropped.
MossSession::~MossSession() {
  kv_cache_free(kv);
  kv_cache_free(kv_batched);
}

// A positive n_samples from the file wins; otherwise the window is 30 seconds, so 16000 Hz gives
// 480000 samples. The product is taken in 64 bits, and a rate above 71582788 Hz would exceed
// INT32_MAX, which is reported as 0 for check_window to refuse. chunk_length plays no part.
int32_t window_samples(const MossHParams& hp) {
  if (hp.n_samples > 0) return hp.n_samples;
  const int64_t L = int64_t{30} * hp.sample_rate;
  return L > INT32_MAX ? 0 : static_cast<int32_t>(L);
}

// Reads into a local vector and moves it to out only after every check has passed, so a refused
// key leaves out as it was. The key is looked up first to tell a missing list from one of the
// wrong type in the message.
transcribe_status get_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
  if (gguf_find_key(g, key) < 0) return refuse("moss: missing required KV %s", key);
  std::vector<int32_t> values;
  if (kv_get_i32_array(g, key, values) != 1) return refuse("moss: KV %s has wrong type (want i32 array)", key);
  if (values.empty()) return refuse("moss: KV %s is an empty array", key);
  out = std::move(values);
  return TRANSCRIBE_OK;
}

// Given to open_family_model as a callback. The values are fixed for the family and do not depend
// on the file's keys. Features are added with |= so that bits set elsewhere survive; load decides
// the vocabulary bit later.
void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 2;
  model->caps.supports_translate = 0;
  model->features |= feature_set({kFeatureFamilyMark, kFeatureDiarization});
}

// The order is required: check_bounds passes layer counts to the tensor and graph depth checks,
// and check_values has by then proved them positive.
transcribe_status load_hparams(const gguf_context* gguf, MossHParams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp)) return st;
  return check_bounds(hp, gguf_get_n_tensors(gguf));
}

// Tells whether the stored suffix can be rebuilt as head ids, encoded instruction, tail ids. With
// head {1, 2}, a text that encodes to {7} and tail {3}, the suffix must be exactly {1, 2, 7, 3}.
// load sets the vocabulary feature from the answer, so both the tokenizer and the hparams must be
// loaded before the call.
bool suffix_matches_instruction(const MossModel& m) {
  const MossHParams& hp = m.hparams;
  if (hp.prompt_instruction.empty() || !m.tokenizer_.can_encode()) return false;
  std::vector<int32_t> encoded;
  // The tokenizer throws on malformed UTF-8, which a model file may hold.
  try {
    // A failed or throwing encode answers false instead of failing the load: the model stays
    // usable, only without the vocabulary feature.
    if (m.tokenizer_.encode(hp.prompt_instruction, encoded) != TRANSCRIBE_OK) return false;
  } catch (const std::exception&) {
    return false;
  }
  std::vector<int32_t> whole = hp.prompt_instruction_head_tokens;
  whole.insert(whole.end(), encoded.begin(), encoded.end());
  whole.insert(whole.end(), hp.prompt_instruction_tail_tokens.begin(), hp.prompt_instruction_tail_tokens.end());
  return whole == hp.prompt_suffix_tokens;
}

// Fills w with pointers to tensors in ctx and copies no data, so w is valid only as long as ctx.
// Shapes are given in ggml order, with the input width of a matrix first. The hparams must have
// passed load_hparams, because the layer counts size the vectors and the loops.
transcribe_status load_weights(ggml_context* ctx, const MossHParams& hp, MossWeights& w) {
  // The object has a name so that it lasts until the function returns; an unnamed temporary would
  // end on this line, before any tensor is bound.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorBinder bind(ctx, kFamily);
  // Binds one tensor of layer i; the number takes the place of %d in the pattern.
  auto at = [&](int i, ggml_tensor*& slot, const char* pattern, std::span<const ggml_type> types,
                std::initializer_list<int64_t> shape) { bind.layer(slot, pattern, i, types, shape); };
  const int64_t D = hp.enc_d_model;
  const int64_t F = hp.enc_ffn_dim;
  const int64_t h = hp.dec_hidden_size;
  const int64_t I = hp.dec_intermediate_size;
  const int64_t hd = hp.dec_head_dim;
  const int64_t nh = hp.dec_n_heads;
  const int64_t nkv = hp.dec_n_kv_heads;
  // Kernel width 3, then input channels, then output channels: the first convolution turns mel
  // bins into D channels and the second keeps D.
  bind(w.conv0_w, "enc.conv.0.weight", kConv, {3, hp.enc_num_mel_bins, D});
  bind(w.conv0_b, "enc.conv.0.bias", kF32, {D});
  bind(w.conv1_w, "enc.conv.1.weight", kConv, {3, D, D});
  bind(w.conv1_b, "enc.conv.1.bias", kF32, {D});
  bind(w.pos_emb, "enc.pos_emb.weight", kF32, {D, hp.enc_max_source_positions});
  bind(w.final_norm_w, "enc.final_norm.weight", kF32, {D});
  bind(w.final_norm_b, "enc.final_norm.bias", kF32, {D});
  // Binding errors collect in the binder, so it is asked here, before the block list is allocated.
  if (!bind.ok()) return bind.status();
  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), MossEncoderBlock{});
  // Each pass binds 15 tensors, the figure check_bounds uses to compare the layer count with the
  // file. If a required tensor is added or removed here, change that figure too. The bind.ok()
  // test ends the loop at the first block that fails.
  for (int i = 0; i < hp.enc_n_layers && bind.ok(); ++i) {
    MossEncoderBlock& b = w.enc_blocks[static_cast<size_t>(i)];
    at(i, b.norm_attn_w, "enc.blocks.%d.norm_attn.weight", kF32, {D});
    at(i, b.norm_attn_b, "enc.blocks.%d.norm_attn.bias", kF32, {D});
    at(i, b.q_w, "enc.blocks.%d.attn.q.weight", kW, {D, D});
    at(i, b.q_b, "enc.blocks.%d.attn.q.bias", kF32, {D});
    // The key projection has no bias, unlike query, value and output.
    at(i, b.k_w, "enc.blocks.%d.attn.k.weight", kW, {D, D});
    at(i, b.v_w, "enc.blocks.%d.attn.v.weight", kW, {D, D});
    at(i, b.v_b, "enc.blocks.%d.attn.v.bias", kF32, {D});
    at(i, b.out_w, "enc.blocks.%d.attn.out.weight", kW, {D, D});
    at(i, b.out_b, "enc.blocks.%d.attn.out.bias", kF32, {D});
    at(i, b.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", kF32, {D});
    at(i, b.norm_ffn_b, "enc.blocks.%d.norm_ffn.bias", kF32, {D});
    // fc1 widens from D to F and fc2 goes back from F to D, so the two shapes mirror each other
    // and each bias has its matrix's output width.
    at(i, b.fc1_w, "enc.blocks.%d.ffn.fc1.weight", kW, {D, F});
    at(i, b.fc1_b, "enc.blocks.%d.ffn.fc1.bias", kF32, {F});
    at(i, b.fc2_w, "enc.blocks.%d.ffn.fc2.weight", kW, {F, D});
    at(i, b.fc2_b, "enc.blocks.%d.ffn.fc2.bias", kF32, {D});
  }
  bind(w.adaptor_fc1_w, "adaptor.fc1.weight", kW, {hp.adaptor_input_dim, h});
  bind(w.adaptor_fc1_b, "adaptor.fc1.bias", kF32, {h});
  bind(w.adaptor_fc2_w, "adaptor.fc2.weight", kW, {h, h});
  bind(w.adaptor_fc2_b, "adaptor.fc2.bias", kF32, {h});
  bind(w.adaptor_norm_w, "adaptor.norm_out.weight", kF32, {h});
  bind(w.adaptor_norm_b, "adaptor.norm_out.bias", kF32, {h});
  if (!bind.ok()) return bind.status();

  // Looked up by hand, not through the binder, so the type can be tested with is_matrix_type and
  // the messages can give the actual shape and type.
  ggml_tensor* embd = find_weight(ctx, "dec.token_embd.weight");
  if (embd == nullptr) return refuse("moss: missing tensor \"dec.token_embd.weight\"");
  // One row of h values per token id. Since check_bounds keeps the prompt ids below
  // dec_vocab_size, this shape keeps their lookups inside the table.
  if (embd->ne[0] != h || embd->ne[1] != hp.dec_vocab_size || embd->ne[2] != 1 || embd->ne[3] != 1)
    return refuse("moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                  static_cast<long long>(embd->ne[0]), static_cast<long long>(embd->ne[1]), static_cast<long long>(h),
                  static_cast<long long>(hp.dec_vocab_size));
  // The lookup and the tied head read it as a matrix of a type the
  // products take.
  if (!is_matrix_type(embd->type))
    return refuse("moss: dec.token_embd.weight has type %s, which the head cannot use", ggml_type_name(embd->type));
  w.token_embd = embd;

  // The projection widths come from heads times head_dim and need not equal h: 16 heads of 128
  // give 2048 even when the hidden size is 1024.
  if (auto st = bind_decoder_layers(ctx, kFamily, DecoderLayerNaming{}, {h, nh * hd, nkv * hd, hd, I},
                                    hp.dec_n_layers, w.dec_layers))
    return st;
  bind(w.output_norm, "dec.output_norm.weight", kF32, {h});
  return bind.status();
}

// Builds the model in a unique_ptr and hands it to *out only at the end, so every early return
// destroys what was built and leaves *out alone. Later steps use earlier results: the tokenizer
// and hparams come before the suffix comparison, the front end before the window check, and the
// bound weights before the gate/up packing.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<MossModel>();
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, "moss-transcribe-diarize", set_capabilities))
    return st;
  const gguf_context* g = ctx->gguf.get();

  // Must come before suffix_matches_instruction, which encodes with this tokenizer.
  if (auto st = model->tokenizer_.load(g)) return st;
  (void)kv_opt_str(g, "tokenizer.chat_template", kFamily, "", model->chat_template);
  MossHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  if (suffix_matches_instruction(*model))
    model->features |= feature_bit(kFeatureVocabulary);
  else
    model->features &= ~feature_bit(kFeatureVocabulary);
  hp.tokenizer_vocab = static_cast<int32_t>(model->tokenizer_.tokens.size());
  hp.bos_token_id = model->tokenizer_.bos_id;
  hp.eos_token_id = model->tokenizer_.eos_id;
  // Equal sizes mean that an id checked against the decoder's vocabulary is also valid for the
  // tokenizer.
  if (hp.tokenizer_vocab != hp.dec_vocab_size)
    return refuse("moss: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab, hp.dec_vocab_size);
  // A negative id means the tokenizer has none, which is refused for the end token. The start
  // token has no such check, so bos_token_id may stay negative.
  if (hp.eos_token_id < 0) return refuse("moss: GGUF tokenizer has no eos_token_id");
  if (hp.eos_token_id >= hp.dec_vocab_size)
    return refuse("moss: %s holds id %d outside the vocabulary (%d)", "tokenizer.ggml.eos_token_id", hp.eos_token_id,
                  hp.dec_vocab_size);

  // A file without a positive position limit gets no budget; load_hparams has already guaranteed
  // the other two conditions.
  if (hp.dec_max_position_embeddings > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
    // Each factor is a positive 32-bit value from the file: their product
    // may not fit in 64 bits.
    const auto per_token = checked_mul(int64_t{hp.dec_head_dim} * hp.dec_n_kv_heads, int64_t{hp.dec_n_layers});
    // Doubled because every cached position stores a key and a value. With head_dim 128, 8
    // key/value heads and 28 layers, that is 128 * 8 * 28 * 2 = 57344 values per token.
    const auto kv_values = per_token ? checked_mul(*per_token, int64_t{2}) : std::nullopt;
    if (!kv_values) return refuse("moss: decoder cache size per token overflows");
    model->budget.present = 1;
    model->budget.context_length = hp.dec_max_position_embeddings;
    // Counts the fixed ids around the audio only, not the placeholders or time markers between
    // them.
    model->budget.prompt_reserve =
        static_cast<int32_t>(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size());
    model->budget.output_reserve = kGenReserve;
    // One placeholder covers audio_merge_size encoder frames of two mel hops each, the same
    // halving as in check_window. A hop of 160, a merge of 4 and 16000 Hz give 160 * 2 * 4 * 1000
    // / 16000 = 80 ms.
    model->budget.ms_per_audio_token = static_cast<double>(hp.hop_length) * 2.0 * hp.audio_merge_size * 1000.0 /
                                       static_cast<double>(hp.sample_rate);
    model->budget.kv_values_per_token = *kv_values;
  }

  MelConfig config = mel_config_from(hp);
  if (auto st = read_stored_tables(g, *ctx, kFamily, config)) return st;
  model->mel_frontend.reset();
  // The front end is built from the config, so any tables stored in the file must already have
  // been read into it. check_window then asks this object for its frame count.
  model->mel_frontend.emplace(config);
  if (auto st = check_window(hp, *model->mel_frontend)) return st;

  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weights_ctx, second)) return st;
  // Names, shapes and types are checked before place_weights runs, so an unfit file is refused
  // before its weights are placed.
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;

  std::vector<GateUpEntry> entries;
  // Each entry holds the address of a field inside dec_layers, so the vector must not grow or move
  // until pack_gate_up has returned.
  for (DecoderLayerWeights& l : model->weights.dec_layers) entries.push_back({l.ffn_gate, l.ffn_up, &l.gate_up});
  if (auto st = pack_gate_up(model->devices.primary, hp.dec_hidden_size, hp.dec_intermediate_size, entries,
                             model->gate_up, kFamily)) {
    weights_ctx_free(model->gate_up);
    return st;
  }
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

// The qualified call is needed: inside this namespace the plain name would find this function
// first, not the shared one.
ggml_type kv_element_type(const MossSession& s) { return transcribe::kv_element_type(s.kv_type); }

// A session can lower the model's limit but never raise it. With a model limit of 40960, n_ctx
// 4096 gives 4096 and n_ctx 100000 gives 40960; zero or less counts as not set.
int context_limit(const MossSession& s, const MossModel& m) {
  int C = m.hparams.dec_max_position_embeddings;
  if (s.n_ctx > 0 && s.n_ctx < C) C = s.n_ctx;
  return C;
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The arch pointer identifies the family before the cast, so a model of another family is
  // refused as an invalid argument.
  if (out == nullptr || model == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* m = dynamic_cast<MossModel*>(model);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<MossSession>();
  session->model = model;
  // Must run before the cache is made, because the cache's element type is taken from the
  // session's kv_type.
  read_session_params(params, *session);
  bool enc = true;
  bool dec = true;
  flash_attn_env(enc, dec);
  session->encoder_use_flash = enc ? 1 : 0;
  session->decoder_use_flash = dec ? 1 : 0;
  const MossHParams& hp = m->hparams;
  // The single-sequence cache starts with 2048 positions whatever the context limit is. On failure
  // the unique_ptr frees the session and *out is not written.
  if (!kv_cache_init(session->kv, m->devices.primary, 2048, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                     kv_element_type(*session))) {
    transcribe_log(kLogError, "moss init_context: KV cache allocation failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moss

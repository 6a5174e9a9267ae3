// Loading a FunASR-Nano GGUF file into a FunAsrNanoModel, and the session.
#include "arch/funasr_nano/funasr_nano.hpp"

#include "checked_math.hpp"
#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <span>

namespace transcribe::funasr_nano {
namespace {

// Builds a ready model from an opened GGUF file and opens sessions on it. load runs in a fixed
// order: tokenizer and chat pieces, then hyperparameters, which are read and checked before a list
// is sized from them, then tensor binding, weight placement, the packed gate and up matrices, and
// last the front end. Each stage trusts the ones before it, so the later code divides, casts and
// indexes without testing again. A refusal returns early, and the half-built model is torn down by
// its destructor. init_context then hangs a session with its own decoder cache on the finished
// model.
const auto kMatrix = kMatrixTypes;
const auto kVector = kVectorTypes;

// Tensors outside the blocks and layers: two norms of two tensors each, the
// adaptor's two linear layers, the token table and the output norm.
constexpr int64_t kOtherTensors = 10;
// These three are multiplied by the depths the file declares in check_bounds. Set too high, they
// would refuse good files; set too low, they would let through a block count the file can't back.
constexpr int64_t kSanmTensors = 13;
// Equals the length of the slot table in load_adaptor_block_weights; change the two together.
constexpr int64_t kAdaptorTensors = 16;
constexpr int64_t kLayerTensors = 11;

// Uses two readers because the key names differ in form: the first puts the family prefix before
// each short name, the second has no prefix and takes names in full, such as
// "stt.frontend.apply_cmvn". Keys read with opt_bool may be absent and then take the default given
// in the call.
transcribe_status read_keys(const gguf_context* g, FunAsrNanoHParams& hp) {
  KeyReader r(g, kFamily, "stt.funasr_nano.");
  read_sanm_encoder_keys(r, hp)
      .i32("adaptor.n_blocks", hp.adaptor_n_blocks)
      .i32("adaptor.encoder_dim", hp.adaptor_encoder_dim)
      .i32("adaptor.llm_dim", hp.adaptor_llm_dim)
      .i32("adaptor.pre_ffn_dim", hp.adaptor_pre_ffn_dim)
      .i32("adaptor.block_ffn_dim", hp.adaptor_block_ffn_dim)
      .i32("adaptor.n_heads", hp.adaptor_n_heads)
      .i32("adaptor.d_head", hp.adaptor_d_head)
      .f32("adaptor.layer_norm_eps", hp.adaptor_layer_norm_eps)
      .str("adaptor.activation", hp.adaptor_activation)
      .i32("adaptor.downsample_rate", hp.adaptor_downsample_rate)
      .opt_bool("adaptor.use_low_frame_rate", true, hp.use_low_frame_rate)
      .i32("decoder.n_layers", hp.dec_n_layers)
      .i32("decoder.hidden_size", hp.dec_hidden)
      .i32("decoder.intermediate_size", hp.dec_intermediate)
      .i32("decoder.n_heads", hp.dec_n_heads)
      .i32("decoder.n_kv_heads", hp.dec_n_kv_heads)
      .i32("decoder.head_dim", hp.dec_head_dim)
      .i32("decoder.vocab_size", hp.dec_vocab_size)
      .i32("decoder.max_position_embeddings", hp.dec_max_position_embeddings)
      .f32("decoder.rms_norm_eps", hp.dec_rms_norm_eps)
      .f32("decoder.rope_theta", hp.dec_rope_theta)
      .opt_bool("decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings)
      .str("decoder.activation", hp.dec_activation);
  // The status of the whole chain is collected here, so a failed model key returns before the
  // front end's keys are read.
  if (auto st = r.status()) return st;
  KeyReader front(g, kFamily);
  return read_kaldi_fbank_keys(front, hp).opt_bool("stt.frontend.apply_cmvn", false, hp.apply_cmvn).status();
}

// The order of the tests matters: signs are tested before the remainders and products that use the
// same values, so no divisor is zero by the time it is used. The vocabulary size isn't tested
// here; load compares it with the tokenizer's count.
transcribe_status check_values(const FunAsrNanoHParams& hp) {
  // n_blocks counts the first block, which has its own input width, so a value of 2 is the least
  // that leaves one block for the main list. tp_blocks may be zero.
  if (hp.n_blocks <= 1 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.n_heads <= 0 ||
      hp.d_ff <= 0 || hp.kernel_size <= 0 || hp.kernel_size % 2 == 0)
    return refuse(
        "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d — kernel must be positive and odd)",
        hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
  if (hp.d_model % hp.n_heads != 0)
    return refuse("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  // A u32 above 2^31 reads as negative here: two of them would pass the
  // product below, and the front end sizes its tables from these values.
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.win_length <= 0 || hp.hop_length <= 0 || hp.lfr_m <= 0 ||
      hp.lfr_n <= 0)
    return refuse("funasr_nano: frontend dimensions must be positive");
  // Multiplied in 64 bits, since two 32-bit factors may overflow. With 80 mels and 7 stacked
  // frames the encoder must take rows of 560 values.
  const int64_t stacked = int64_t{hp.num_mels} * int64_t{hp.lfr_m};
  if (int64_t{hp.d_input} != stacked)
    return refuse("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", hp.d_input,
                  hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
  if (hp.attention_type != "sanm")
    return refuse("funasr_nano: unsupported encoder attention type \"%s\"", hp.attention_type.c_str());
  // The heads must split the width exactly: 8 heads of 128 need an llm_dim of 1024. The first
  // factor is widened, so the product is taken in 64 bits.
  if (hp.adaptor_n_heads <= 0 || hp.adaptor_d_head <= 0 ||
      int64_t{hp.adaptor_n_heads} * hp.adaptor_d_head != hp.adaptor_llm_dim)
    return refuse("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.adaptor_llm_dim,
                  hp.adaptor_n_heads, hp.adaptor_d_head);
  if (hp.adaptor_activation != "relu")
    return refuse("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                  hp.adaptor_activation.c_str());
  if (hp.dec_n_layers <= 0 || hp.dec_hidden <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate <= 0)
    return refuse("funasr_nano: decoder hparams must be positive");
  // Query heads share key/value heads in equal groups: 16 heads over 8 give groups of two, while
  // 16 over 6 can't be split.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  // Two names for one function, so both are accepted.
  if (hp.dec_activation != "silu" && hp.dec_activation != "swish")
    return refuse("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
  if (!hp.dec_tie_word_embeddings)
    return refuse(
        "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
        "lm_head)");
  // The adaptor's output rows stand in the prompt beside token embeddings, so both need the same
  // width.
  if (hp.adaptor_llm_dim != hp.dec_hidden)
    return refuse("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.adaptor_llm_dim, hp.dec_hidden);
  if (hp.frontend_type != "kaldi_fbank_lfr")
    return refuse("funasr_nano: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  if (hp.window != "hamming") return refuse("funasr_nano: unsupported frontend window \"%s\"", hp.window.c_str());
  if (hp.normalize != "none")
    return refuse(
        "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped at "
        "convert)",
        hp.normalize.c_str());
  if (hp.fbank_style != "kaldi_htk")
    return refuse("funasr_nano: unsupported fbank_style \"%s\"", hp.fbank_style.c_str());
  return TRANSCRIBE_OK;
}

// Refusals of values the graphs and the front end cannot serve: a front end
// asked to normalise with no values, an adaptor reading a width the encoder
// does not write, half-head rotation of an odd head, huge frames, and block
// counts beyond the file.
transcribe_status check_bounds(const FunAsrNanoHParams& hp, int64_t n_file_tensors) {
  if (hp.apply_cmvn) return refuse("funasr_nano: stt.frontend.apply_cmvn is set but the file carries no CMVN values");
  if (hp.adaptor_encoder_dim != hp.d_model)
    return refuse("funasr_nano: adaptor encoder_dim (%d) != encoder d_model (%d)", hp.adaptor_encoder_dim, hp.d_model);
  if (hp.dec_head_dim % 2 != 0) return refuse("funasr_nano: decoder head_dim %d must be even", hp.dec_head_dim);
  if (hp.win_length > kMaxFrameLength)
    return refuse("funasr_nano: frontend win_length %d exceeds the limit %d", hp.win_length, kMaxFrameLength);
  // A negative count would lower the tensor total below and later turn into a huge size when
  // load_weights casts it to size_t.
  if (hp.adaptor_n_blocks < 0) return refuse("funasr_nano: adaptor n_blocks %d is negative", hp.adaptor_n_blocks);
  const int64_t encoder_blocks = int64_t{hp.n_blocks} + int64_t{hp.tp_blocks};
  // A lower bound on the tensors the file must hold; extra ones are allowed. For 50 + 20 encoder
  // blocks, 2 adaptor blocks and 28 decoder layers: 70 × 13 + 2 × 16 + 28 × 11 + 10 = 1260. The
  // counts are 32-bit, so the 64-bit sum can't overflow.
  const int64_t needed = encoder_blocks * kSanmTensors +
                         int64_t{hp.adaptor_n_blocks} * kAdaptorTensors + int64_t{hp.dec_n_layers} * kLayerTensors +
                         kOtherTensors;
  if (needed > n_file_tensors)
    return refuse("funasr_nano: %lld encoder, %d adaptor and %d decoder blocks need %lld tensors, the file holds %lld",
                  static_cast<long long>(encoder_blocks), hp.adaptor_n_blocks, hp.dec_n_layers, static_cast<long long>(needed),
                  static_cast<long long>(n_file_tensors));
  int64_t layers = 0;
  // Kept as a statement of its own because it also writes layers, which the next line reads.
  const int64_t nodes = largest_graph_nodes(hp, &layers);
  return check_graph_depths(kFamily, {{layers, nodes}});
}

}  // namespace

// Also runs for a load that was refused midway, when weights_ctx may still be null. The packed
// gate and up context is passed as a step for after the storage release, and the file mapping is
// dropped only once release_model_weights has returned.
FunAsrNanoModel::~FunAsrNanoModel() {
  release_model_weights(weights_ctx, storage, devices, primary_backend,
                        {.after_storage = {ReleaseStep::call<&weights_ctx_free>(gate_up)}});
  storage.unmap();
  frontend.reset();
}

// init_context fills only kv, so kv_batched may still be in its default state here.
FunAsrNanoSession::~FunAsrNanoSession() {
  kv_cache_free(kv);
  kv_cache_free(kv_batched);
}

// Handed to open_family_model before the hyperparameters are read, so it sets only what doesn't
// depend on them; load fills in max_audio_ms later. Feature bits are added with |=, which keeps
// those already set.
void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_translate = 0;
  model->features |= feature_set({kFeatureFamilyMark, kFeatureItn, kFeatureVocabulary});
}

// check_bounds comes last because it relies on the signs check_values has tested. On failure hp
// may be partly filled and must not be used.
transcribe_status load_hparams(const gguf_context* gguf, FunAsrNanoHParams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp)) return st;
  return check_bounds(hp, gguf_get_n_tensors(gguf));
}

// Converts the positions left after the reserve of 304 into audio time. With 40960 positions, a
// hop of 160 samples, lfr_n 6, 16000 Hz and the low frame rate: 40656 × 8000 × 160 × 6 / 16000 =
// 19514880 ms, about 5.4 hours.
int64_t max_audio_ms(const FunAsrNanoHParams& hp) {
  const int64_t P = hp.dec_max_position_embeddings;
  // Returns 0 when the context can't hold more than the reserve; the same line keeps a zero sample
  // rate away from the division.
  if (P <= kContextReserve || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.lfr_n <= 0) return 0;
  // The factor 1000 for milliseconds goes in before the single division at the end, so rounding
  // loses less than one millisecond.
  const int64_t F = hp.use_low_frame_rate ? int64_t{kLfrPerToken} * 1000 : 1000;
  // Every factor is below 2^31 and P - 304 times hop times lfr_n below
  // 2^62 / F only when small enough; saturate rather than overflow.
  const auto a = checked_mul(F, P - kContextReserve);
  // An empty optional passes down the chain, so one overflow at an earlier product reaches the
  // return, which then gives the saturated value.
  const auto b = a ? checked_mul(*a, int64_t{hp.hop_length}) : std::nullopt;
  const auto c = b ? checked_mul(*b, int64_t{hp.lfr_n}) : std::nullopt;
  return c ? *c / hp.sample_rate : INT64_MAX / hp.sample_rate;
}

// With lfr_n 6, a hop of 160 and 16000 Hz, one token stands for 6 × 8 × 160 × 1000 / 16000 = 480
// ms, or 60 ms without the low frame rate. The first factor is a double, so nothing is cut off.
double ms_per_audio_token(const FunAsrNanoHParams& hp) {
  if (hp.sample_rate <= 0) return 0.0;
  return static_cast<double>(hp.lfr_n) * (hp.use_low_frame_rate ? kLfrPerToken : 1) *
         static_cast<double>(hp.hop_length) * 1000.0 / static_cast<double>(hp.sample_rate);
}

// W is the width the block reads: d_input for the first block, which takes the stacked features,
// and d_model for the others.
transcribe_status load_sanm_block_weights(ggml_context* ctx, const std::string& prefix, int64_t W, int64_t d,
                                          int64_t d_ff, int64_t kernel_size, SanmBlockWeights& out) {
  return sanm_bind_block(ctx, prefix, W, d, d_ff, kernel_size, kFamily, out) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Binds from a table: each row gives the field to fill, the name after the prefix, the kind of
// type allowed and the expected shape. Shapes are in ggml order, input width first, so fc1 as {D,
// F} takes D values and gives F.
transcribe_status load_adaptor_block_weights(ggml_context* ctx, const std::string& prefix, int64_t D, int64_t F,
                                             AdaptorBlockWeights& out) {
  struct Slot {
    ggml_tensor** slot;
    const char* suffix;
    bool matrix;
    std::vector<int64_t> shape;
  };
  const Slot slots[16] = {
      {&out.norm_attn_w, ".norm_attn.weight", false, {D}}, {&out.norm_attn_b, ".norm_attn.bias", false, {D}},
      {&out.q_w, ".attn.q.weight", true, {D, D}},          {&out.q_b, ".attn.q.bias", false, {D}},
      {&out.k_w, ".attn.k.weight", true, {D, D}},          {&out.k_b, ".attn.k.bias", false, {D}},
      {&out.v_w, ".attn.v.weight", true, {D, D}},          {&out.v_b, ".attn.v.bias", false, {D}},
      {&out.out_w, ".attn.out.weight", true, {D, D}},      {&out.out_b, ".attn.out.bias", false, {D}},
      {&out.norm_ffn_w, ".norm_ffn.weight", false, {D}},   {&out.norm_ffn_b, ".norm_ffn.bias", false, {D}},
      {&out.fc1_w, ".ffn.fc1.weight", true, {D, F}},       {&out.fc1_b, ".ffn.fc1.bias", false, {F}},
      {&out.fc2_w, ".ffn.fc2.weight", true, {F, D}},       {&out.fc2_b, ".ffn.fc2.bias", false, {D}},
  };
  TensorBinder bind(ctx, kFamily, prefix);
  for (const Slot& s : slots) bind(*s.slot, s.suffix, s.matrix ? kMatrix : kVector, s.shape);
  return bind.status();
}

transcribe_status load_weights(ggml_context* ctx, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w) {
  // A named local, so its scope lasts until the function returns and covers each bind below; an
  // unnamed temporary would end on this line.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorBinder bind(ctx, kFamily);
  const int64_t Din = hp.d_input, d = hp.d_model, F = hp.d_ff, K = hp.kernel_size;
  // load_hparams has checked that the file holds every block's tensors, so
  // the lists below are sized from counts the file backs.
  if (auto st = load_sanm_block_weights(ctx, "enc.encoders0.0", Din, d, F, K, w.encoders0)) return st;
  // The first block is held apart in encoders0, so 50 blocks give 49 entries here, named
  // enc.encoders.0 to enc.encoders.48.
  w.encoders.assign(static_cast<size_t>(hp.n_blocks - 1), SanmBlockWeights{});
  for (int i = 0; i + 1 < hp.n_blocks; ++i)
    if (auto st = load_sanm_block_weights(ctx, "enc.encoders." + std::to_string(i), d, d, F, K,
                                          w.encoders[static_cast<size_t>(i)]))
      return st;
  bind(w.after_norm_w, "enc.after_norm.weight", kVector, {d});
  bind(w.after_norm_b, "enc.after_norm.bias", kVector, {d});
  if (!bind.ok()) return bind.status();
  // May stay empty when tp_blocks is 0; the tp_norm tensors are bound all the same, so a file must
  // carry them.
  w.tp_encoders.assign(static_cast<size_t>(hp.tp_blocks), SanmBlockWeights{});
  for (int i = 0; i < hp.tp_blocks; ++i)
    if (auto st = load_sanm_block_weights(ctx, "enc.tp_encoders." + std::to_string(i), d, d, F, K,
                                          w.tp_encoders[static_cast<size_t>(i)]))
      return st;
  bind(w.tp_norm_w, "enc.tp_norm.weight", kVector, {d});
  bind(w.tp_norm_b, "enc.tp_norm.bias", kVector, {d});
  // The widths form a chain from E through P to D. The earlier checks have made E equal to the
  // encoder's d_model and D to the decoder's hidden size.
  const int64_t E = hp.adaptor_encoder_dim, P = hp.adaptor_pre_ffn_dim, D = hp.adaptor_llm_dim;
  bind(w.linear1_w, "adaptor.linear1.weight", kMatrix, {E, P});
  bind(w.linear1_b, "adaptor.linear1.bias", kVector, {P});
  bind(w.linear2_w, "adaptor.linear2.weight", kMatrix, {P, D});
  bind(w.linear2_b, "adaptor.linear2.bias", kVector, {D});
  if (!bind.ok()) return bind.status();
  w.adaptor_blocks.assign(static_cast<size_t>(hp.adaptor_n_blocks), AdaptorBlockWeights{});
  for (int i = 0; i < hp.adaptor_n_blocks; ++i)
    if (auto st = load_adaptor_block_weights(ctx, "adaptor.blocks." + std::to_string(i), D, hp.adaptor_block_ffn_dim,
                                             w.adaptor_blocks[static_cast<size_t>(i)]))
      return st;

  const int64_t h = hp.dec_hidden;
  ggml_tensor* embd = find_weight(ctx, "dec.token_embd.weight");
  if (embd == nullptr) return refuse("funasr_nano: missing tensor \"dec.token_embd.weight\"");
  // ne[0] is the width of one embedding and ne[1] the number of tokens, so this table has one row
  // for each token id.
  if (embd->ne[0] != h)
    return refuse("funasr_nano: dec.token_embd.weight ne[0]=%lld, expected %lld", static_cast<long long>(embd->ne[0]),
                  static_cast<long long>(h));
  if (embd->ne[1] != hp.dec_vocab_size)
    return refuse("funasr_nano: dec.token_embd.weight ne[1]=%lld, expected %lld", static_cast<long long>(embd->ne[1]),
                  static_cast<long long>(hp.dec_vocab_size));
  // The lookup and the tied head read it as one matrix of a type the
  // matrix products take.
  if (embd->ne[2] != 1 || embd->ne[3] != 1 || !is_matrix_type(embd->type))
    return refuse("funasr_nano: dec.token_embd.weight has type %s or more than two dimensions",
                  ggml_type_name(embd->type));
  w.token_embd = embd;

  // The attention width nh × hd is taken from the head sizes and needn't equal the hidden size: 16
  // heads of 128 give 2048 beside a hidden size of 1024. The variables are 64-bit, so the products
  // don't overflow.
  const int64_t I = hp.dec_intermediate, hd = hp.dec_head_dim, nh = hp.dec_n_heads, nkv = hp.dec_n_kv_heads;
  DecoderLayerNaming naming;
  naming.prefix = "dec.layers.";
  if (auto st = bind_decoder_layers(ctx, kFamily, naming, {h, nh * hd, nkv * hd, hd, I}, hp.dec_n_layers, w.dec_layers))
    return st;
  bind(w.output_norm, "dec.output_norm.weight", kVector, {h});
  return bind.status();
}

// The model stays in the unique_ptr until the end, and *out is written only on success, so a
// caller must not read it after an error.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<FunAsrNanoModel>();
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, kDefaultVariant, set_capabilities)) return st;
  const gguf_context* g = ctx->gguf.get();
  if (auto st = model->tokenizer_.load(g)) return st;
  // The template is kept for reference only: a value of another type is
  // reported by the reader and the load goes on without it.
  if (kv_opt_str(g, "tokenizer.chat_template", kFamily, "", model->chat_template) != TRANSCRIBE_OK)
    model->chat_template.clear();
  // Needs the tokenizer loaded above, as the ids are looked up in its vocabulary.
  if (auto st = look_up_chat_pieces(model->tokenizer_, kFamily, model->chat_ids)) return st;
  FunAsrNanoHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;

  model->caps.max_audio_ms = max_audio_ms(hp);
  // When one of these is not positive the budget is left unset, rather than filled with figures
  // that mean nothing.
  if (hp.dec_max_position_embeddings > 0 && hp.hop_length > 0 && hp.sample_rate > 0 && hp.lfr_n > 0) {
    // Each factor is a positive 32-bit value from the file: their product
    // may not fit in 64 bits.
    const auto per_token = checked_mul(int64_t{hp.dec_head_dim} * hp.dec_n_kv_heads, int64_t{hp.dec_n_layers});
    // Doubled because a cache holds both keys and values. For 8 heads of 128 over 28 layers: 1024
    // × 28 × 2 = 57344 numbers per token.
    const auto kv_values = per_token ? checked_mul(*per_token, int64_t{2}) : std::nullopt;
    if (!kv_values) return refuse("funasr_nano: decoder cache size per token overflows");
    model->budget.present = 1;
    model->budget.context_length = hp.dec_max_position_embeddings;
    model->budget.prompt_reserve = kPromptReserve;
    model->budget.output_reserve = kOutputReserve;
    model->budget.ms_per_audio_token = ms_per_audio_token(hp);
    model->budget.kv_values_per_token = *kv_values;
  }

  hp.n_vocab = static_cast<int32_t>(model->tokenizer_.tokens.size());
  hp.bos_token_id = model->tokenizer_.bos_id;
  hp.eos_token_id = model->tokenizer_.eos_id;
  // Token ids pick rows of the embedding table, whose row count load_weights holds to
  // dec_vocab_size. With both counts equal, an id from the tokenizer's table has a row.
  if (hp.n_vocab != hp.dec_vocab_size)
    return refuse("funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.dec_vocab_size);
  if (hp.eos_token_id < 0) return refuse("funasr_nano: GGUF tokenizer has no eos_token_id");
  // An end id outside the table could never end a decode.
  if (hp.eos_token_id >= hp.dec_vocab_size)
    return refuse("funasr_nano: eos_token_id %d is outside the vocabulary (%d)", hp.eos_token_id, hp.dec_vocab_size);

  // Declared out here because open_tensor_directory fills it and place_weights still needs it; it
  // is released when load returns.
  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weights_ctx, second)) return st;
  // Binding checks names, types and shapes from the directory, so a file that doesn't fit is
  // refused before its weights are placed on devices.
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;

  std::vector<GateUpEntry> entries;
  // Each entry holds the address of a field inside dec_layers, so that vector must not be resized
  // while pack_gate_up uses the entries.
  for (DecoderLayerWeights& l : model->weights.dec_layers) entries.push_back({l.ffn_gate, l.ffn_up, &l.gate_up});
  if (auto st = pack_gate_up(model->devices.primary, hp.dec_hidden, hp.dec_intermediate, entries, model->gate_up,
                             kFamily)) {
    // The model's destructor passes gate_up to weights_ctx_free once more after this return, so
    // that function must leave it fit for a second call.
    weights_ctx_free(model->gate_up);
    return st;
  }

  // The files carry no CMVN values (normalize is "none"; apply_cmvn was
  // refused above), so the front end gets none.
  KaldiFbankConfig config;
  config.num_mels = hp.num_mels;
  config.sample_rate = hp.sample_rate;
  // Window and hop are counted in samples, as the time formulas above take them: a hop of 160 at
  // 16000 Hz is 10 ms.
  config.frame_length = hp.win_length;
  config.frame_shift = hp.hop_length;
  config.lfr_m = hp.lfr_m;
  config.lfr_n = hp.lfr_n;
  // check_values has made this equal to num_mels × lfr_m, so the rows the front end writes have
  // the width the first encoder block reads.
  config.feature_dim = hp.d_input;
  config.upscale_samples = hp.upscale_samples ? 1 : 0;
  config.apply_cmvn = hp.apply_cmvn ? 1 : 0;
  model->frontend.reset();
  model->frontend = std::make_unique<KaldiFbankFrontend>(std::move(config));

  // Has to come before release(), which leaves the unique_ptr empty and *model without an object.
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

// The qualifier reaches the shared function that takes the requested type; without it, name lookup
// would stop at this overload.
ggml_type kv_element_type(const FunAsrNanoSession& s) { return transcribe::kv_element_type(s.kv_type); }

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The descriptor is compared before the cast, so a model of another family is turned away as an
  // invalid argument.
  if (out == nullptr || model == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* m = dynamic_cast<FunAsrNanoModel*>(model);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<FunAsrNanoSession>();
  session->model = model;
  // Comes before the cache is allocated, because the session's kv_type decides the element type of
  // that cache.
  read_session_params(params, *session);
  session->encoder_use_flash = true;
  session->decoder_use_flash = true;
  // Both flags start as true, and this call may change them, so it has to follow the two
  // assignments.
  flash_attn_env(session->encoder_use_flash, session->decoder_use_flash);
  const FunAsrNanoHParams& hp = m->hparams;
  // Allocates room for 2048 positions up front. With 8 heads of 128 over 28 layers that is 2048 ×
  // 57344, about 117 million values, or 224 MiB at 16 bits each. If it fails, the unique_ptr frees
  // the session and *out is left unwritten.
  if (!kv_cache_init(session->kv, m->devices.primary, 2048, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                     kv_element_type(*session))) {
    transcribe_log(kLogError,
                   "funasr_nano init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
                   "layers) — out of memory.",
                   hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano

// Loading a Canary-Qwen file: capabilities, tokenizer, hyper-parameters and
// their checks, the chat template encoded at load, the front end, every
// tensor, the weight storage and the load-time rewrites (BatchNorm fold,
// F32 copies of F16 convolution and BF16 linear weights, gate/up packing).
// Also the session's creation.
#include "arch/canary_qwen/canary_qwen.hpp"

#include "checked_math.hpp"
#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <climits>
#include <memory>
#include <utility>

namespace transcribe::canary_qwen {
namespace {

// Accepted element types for the tensor checks in load_weights: the first set for biases and
// norms, the second for projections and the token table.
const auto kVector = kVectorTypes;
const auto kMatrix = kMatrixTypes;

// Tensors in the file per encoder block (the folded pair is made at load)
// and per decoder layer. The bound leaves the other tensors out, so that a
// file short of one of them gets the tensor check's message.
constexpr int64_t kBlockTensors = 39;
constexpr int64_t kLayerTensors = 11;

// Reads the keys in groups and asks for the reader's status after each group, so hp may be partly
// filled when this fails. Relations between the values are left to check_values.
transcribe_status read_keys(const gguf_context* g, CanaryQwenHParams& hp) {
  FastConformerHParams& enc = hp.encoder;
  KeyReader r(g, kFamily, "stt.canary_qwen.");
  r.i32_checked("encoder.n_layers", enc.n_layers)
      .i32_checked("encoder.d_model", enc.d_model)
      .i32_checked("encoder.n_heads", enc.n_heads)
      .i32_checked("encoder.d_ff", enc.d_ff)
      .i32_checked("encoder.conv_kernel", enc.conv_kernel)
      .i32_checked("encoder.subsampling_factor", enc.subsampling_factor)
      .i32_checked("encoder.subsampling_channels", enc.subsampling_channels)
      .i32_checked("encoder.pos_emb_max_len", enc.pos_emb_max_len);
  if (auto st = r.status()) return st;
  // A missing width logs the getter's line and falls back to the hidden
  // size below.
  {
    // A width above INT32_MAX, say 3000000000, becomes -1 rather than 0. The fallback below
    // replaces only 0, so such a file is refused by check_values instead of silently getting the
    // hidden size.
    uint32_t v = 0;
    if (kv_req_u32(g, "stt.canary_qwen.perception.output_dim", kFamily, v) == TRANSCRIBE_OK)
      hp.output_dim = v > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(v);
  }
  if (kv_get_int(g, "stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id) != 1)
    return refuse("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kFamily);
  r.i32_checked("decoder.n_layers", hp.dec_n_layers)
      .i32_checked("decoder.hidden_size", hp.hidden_size)
      .i32_checked("decoder.intermediate_size", hp.intermediate_size)
      .i32_checked("decoder.n_heads", hp.dec_n_heads)
      .i32_checked("decoder.n_kv_heads", hp.dec_n_kv_heads)
      .i32_checked("decoder.head_dim", hp.head_dim)
      .i32_checked("decoder.max_position_embeddings", hp.max_position_embeddings)
      .i32_checked("decoder.vocab_size", hp.vocab_size)
      .f32("decoder.rms_norm_eps", hp.rms_norm_eps)
      .f32("decoder.rope_theta", hp.rope_theta)
      .opt_bool("decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
  if (auto st = r.status()) return st;
  // This has to follow the decoder keys, since hidden_size is still 0 before them. A stored width
  // of 0 is treated like a missing one.
  if (hp.output_dim == 0) hp.output_dim = hp.hidden_size;
  // The front-end keys do not sit under the "stt.canary_qwen." prefix, hence a second reader
  // without it.
  KeyReader front(g, kFamily);
  return read_mel_keys(front, hp,
                       {mel_checked(MelKey::sample_rate),
                        mel_checked(MelKey::num_mels),
                        mel_checked(MelKey::n_fft),
                        mel_checked(MelKey::win_length),
                        mel_checked(MelKey::hop_length),
                        {MelKey::pre_emphasis},
                        {MelKey::f_min},
                        {MelKey::f_max},
                        {MelKey::pad_mode},
                        {MelKey::normalize}});
}

// The tests are ordered so that a later one can lean on an earlier one. All of them must pass
// before any size is used for a division, a shape or an index.
transcribe_status check_values(const CanaryQwenHParams& hp) {
  // The zero test comes first because the remainder by zero is undefined. With 16 heads, 4
  // key/value heads pass, while 6 are refused (16 % 6 = 4).
  if (hp.dec_n_kv_heads <= 0 || hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kFamily, hp.dec_n_heads,
                  hp.dec_n_kv_heads);
  // The product is taken in 64 bits: 65536 heads of size 65536 would not fit in 32. An accepted
  // example is 16 heads of 128 with a hidden size of 2048.
  if (int64_t{hp.dec_n_heads} * hp.head_dim != hp.hidden_size)
    return refuse("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kFamily, hp.dec_n_heads, hp.head_dim,
                  hp.hidden_size);
  if (hp.output_dim != hp.hidden_size)
    return refuse("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
                  kFamily, hp.output_dim, hp.hidden_size);
  if (hp.audio_locator_id < 0) return refuse("%s: audio_locator_id must be >= 0", kFamily);
  if (hp.encoder.subsampling_factor != 8 || hp.num_mels != 128)
    return refuse("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kFamily,
                  hp.encoder.subsampling_factor, hp.num_mels);
  // Sizes that later divide, shape a tensor or index the token table.
  if (auto st = fastconformer_check_hparams(hp.encoder, kFamily)) return st;
  // Rotary embeddings turn the values of a head in pairs, so an odd head size cannot work. The
  // head count needs no test of its own: its product with a positive head_dim already equals
  // hidden_size, which is positive here.
  if (hp.dec_n_layers < 1 || hp.hidden_size < 1 || hp.intermediate_size < 1 || hp.head_dim < 1 ||
      hp.max_position_embeddings < 1 || hp.vocab_size < 1 || hp.head_dim % 2 != 0)
    return refuse("canary_qwen: decoder hparams must be positive (and head_dim even)");
  // Together with the earlier test for a negative id, this keeps the placeholder a real row of the
  // token table: 0 to 999 for a vocabulary of 1000.
  if (hp.audio_locator_id >= hp.vocab_size)
    return refuse("canary_qwen: audio_locator_id %d is outside the vocabulary (%d)", hp.audio_locator_id,
                  hp.vocab_size);
  // The front end divides by these and windows with win_length samples.
  if (hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1 || hp.win_length > hp.n_fft)
    return refuse("canary_qwen: frontend dimensions must be positive with win_length (%d) <= n_fft (%d)",
                  hp.win_length, hp.n_fft);
  return TRANSCRIBE_OK;
}

// Compares the claimed layer counts with the tensors present, so that a small file claiming a
// million layers is refused before anything is sized by them. For 32 blocks and 28 layers the need
// is 32 * 39 + 28 * 11 = 1556 tensors.
bool file_holds_counts(const CanaryQwenHParams& hp, int64_t n_tensors) {
  return tensors_fit(n_tensors, {{kBlockTensors, hp.encoder.n_layers}, {kLayerTensors, hp.dec_n_layers}}, 0);
}

// The window is not among the keys read from the file, so it is set here for every model of the
// family.
MelConfig mel_config(const CanaryQwenHParams& hp) {
  MelConfig c = mel_config_from(hp);
  c.window = "hann_symmetric";
  return c;
}

// Log lines that differ between the two promotions; the copying itself is shared. `done` is used
// as a format string, so it must hold exactly that one conversion.
struct PromotionText {
  const char* buffer_failed;
  const char* no_trait;
  const char* done;  // one %zu
};

// F32 copies of `slots` (all of type `from`) on `backend`, each slot
// re-pointed at its copy; the copies' context and buffer go to the model.
transcribe_status promote_to_f32(ggml_backend_t backend, ggml_type from, const std::vector<ggml_tensor**>& slots,
                                 const PromotionText& text, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer) {
  // With nothing to widen, the output context and buffer are not written and the model's members
  // stay null.
  if (slots.empty()) return TRANSCRIBE_OK;
  ggml_context* ctx = new_tensor_context(slots.size(), 0, true, nullptr);
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<ggml_tensor*> copies;
  copies.reserve(slots.size());
  for (ggml_tensor** slot : slots) {
    // The copy has the same shape in all dimensions and keeps the source's name, so graphs and
    // logs that use the tensor see only another element type.
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, (*slot)->ne);
    ggml_set_name(t, ggml_get_name(*slot));
    copies.push_back(t);
  }
  // All copies are declared before this call, so one buffer holds them and the model has a single
  // pair to free.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buffer == nullptr) {
    transcribe_log(kLogError, "%s", text.buffer_failed);
    ggml_free(ctx);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Marks the copies as weights, which the ggml scheduler takes into account when it picks the
  // backend for an operation.
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(from);
  // Widening is not required for loading: the slots still point at the original tensors here, so
  // the unused copies are dropped and loading goes on with the narrow weights.
  if (traits == nullptr || traits->to_float == nullptr) {
    transcribe_log(kLogWarn, "%s", text.no_trait);
    safe_buffer_free(buffer);
    ggml_free(ctx);
    return TRANSCRIBE_OK;
  }
  // Scratch space shared by all the tensors; it is resized for each one.
  std::vector<uint8_t> raw;
  std::vector<float> full;
  for (size_t i = 0; i < slots.size(); ++i) {
    ggml_tensor* source = *slots[i];
    const int64_t n = ggml_nelements(source);
    // The values travel through host memory because the source may live in a device buffer. For
    // 1024 F16 elements, 2048 bytes are read and 4096 bytes of F32 are written.
    raw.resize(ggml_nbytes(source));
    full.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(source, raw.data(), 0, raw.size());
    // The whole tensor is converted as one run of n elements. That holds for F16 and BF16, which
    // store each element by itself; a block-quantised type would need its rows respected.
    traits->to_float(raw.data(), full.data(), n);
    // The slot moves to the copy only once the copy has its data. The original stays in the weight
    // storage and is not freed here, so both take up memory.
    ggml_backend_tensor_set(copies[i], full.data(), 0, full.size() * sizeof(float));
    *slots[i] = copies[i];
  }
  *out_ctx = ctx;
  *out_buffer = buffer;
  transcribe_log(kLogInfo, text.done, slots.size());
  return TRANSCRIBE_OK;
}

// Gathers addresses of weight fields, not tensors, so that promote_to_f32 can re-point them. They
// lead into the block and layer vectors, which must not be resized until the promotion is done.
// Absent tensors and other types are skipped, so a file of mixed types is handled tensor by
// tensor.
void collect(std::vector<ggml_tensor**>& out, ggml_type type, std::initializer_list<ggml_tensor**> slots) {
  for (ggml_tensor** s : slots)
    if (*s != nullptr && (*s)->type == type) out.push_back(s);
}

}  // namespace

// Frees the file's weights first and then the tensors made at load, each buffer listed before the
// context that describes its tensors. Models without F16 or BF16 weights reach this with null
// pairs, and so do models whose loading stopped early.
CanaryQwenModel::~CanaryQwenModel() {
  release_model_weights(
      weights_ctx, storage, devices, primary_backend,
      {.after_storage = {ReleaseStep::buffer(bn_buffer), ReleaseStep::context(bn_ctx), ReleaseStep::buffer(conv_buffer),
                         ReleaseStep::context(conv_ctx), ReleaseStep::buffer(linear_buffer),
                         ReleaseStep::context(linear_ctx), ReleaseStep::call<&weights_ctx_free>(gate_up)}});
  prefix_ids.clear();
  suffix_ids.clear();
  frontend.reset();
  // The file mapping goes last, since tensors freed above may have pointed into it.
  storage.unmap();
}

// Both caches belong to the session. `trace` is borrowed and therefore left alone.
CanaryQwenSession::~CanaryQwenSession() {
  kv_cache_free(kv);
  kv_cache_free(kv_batched);
  features = {};
  pos_table = {};
  inv_freq = {};
  audio_embd = {};
}

// Fills only what the file's own keys give; n_vocab, bos_id and eos_id are set by load from the
// tokenizer. On failure hp must not be used.
transcribe_status load_hparams(const gguf_context* gguf, CanaryQwenHParams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  return check_values(hp);
}

// Each position left beside the reserve holds one encoder frame of subsampling_factor * hop_length
// samples. With 4096 positions, factor 8, hop 160 and 16000 Hz, 3808 positions of 80 ms give
// 304640 ms.
int64_t max_audio_ms(const CanaryQwenHParams& hp) {
  const int64_t P = hp.max_position_embeddings;
  // At 288 positions or fewer the prompt and the shortest output take everything, so the answer is
  // 0; at 289 one frame fits.
  if (P <= kContextReserve || hp.encoder.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0)
    return 0;
  // Each factor is below 2^31, so the product of the first three stays
  // below 2^93 only in theory: saturate rather than overflow.
  const auto a = checked_mul(int64_t{hp.encoder.subsampling_factor}, P - kContextReserve);
  // A product that overflows yields an empty optional, which the following steps pass on. The
  // division comes last so that a frame length that is not a whole number of milliseconds is not
  // rounded early.
  const auto b = a ? checked_mul(*a, int64_t{hp.hop_length}) : std::nullopt;
  const auto c = b ? checked_mul(*b, int64_t{1000}) : std::nullopt;
  return c ? *c / hp.sample_rate : INT64_MAX / hp.sample_rate;
}

// Encodes the fixed text around the audio once per model, so that a run only has to put
// placeholders between the two lists. The ids of the chat markers must be looked up before this,
// because they are inserted directly and not through the encoder.
transcribe_status build_chat_template(CanaryQwenModel& m) {
  const Tokenizer& tok = m.tokenizer_;
  if (!tok.can_encode())
    return refuse("canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time");
  std::vector<int32_t> piece;
  m.prefix_ids = {m.im_start_id};
  // `piece` is reused for all three texts without being cleared, so each encode has to replace its
  // contents.
  if (auto st = tok.encode(kPrefixText, piece)) {
    transcribe_log(kLogError, "canary_qwen: prefix BPE encode failed");
    m.prefix_ids.clear();
    return st;
  }
  m.prefix_ids.insert(m.prefix_ids.end(), piece.begin(), piece.end());
  // The suffix closes the user turn, then opens the assistant turn: end marker, newline, start
  // marker, "assistant\n". The prompt thus stops exactly where the transcript is to begin.
  m.suffix_ids = {m.im_end_id};
  // A failure from here on leaves the lists partly built, which does no harm in load because it
  // then discards the model.
  if (auto st = tok.encode(kNewlineText, piece)) return st;
  m.suffix_ids.insert(m.suffix_ids.end(), piece.begin(), piece.end());
  m.suffix_ids.push_back(m.im_start_id);
  if (auto st = tok.encode(kAssistantText, piece)) return st;
  m.suffix_ids.insert(m.suffix_ids.end(), piece.begin(), piece.end());
  return TRANSCRIBE_OK;
}

// Only finds tensors and checks their types and shapes; load brings in their data afterwards with
// place_weights. A shape or type error therefore ends loading before that work.
transcribe_status load_weights(ggml_context* ctx, const CanaryQwenHParams& hp, CanaryQwenWeights& w) {
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = fastconformer_bind_weights(ctx, hp.encoder, hp.num_mels, FcBlockBiases::kRequired, "enc.", kFamily,
                                           w.encoder))
    return st;
  TensorBinder bind(ctx, kFamily);
  const int64_t D = hp.encoder.d_model, O = hp.output_dim, h = hp.hidden_size, I = hp.intermediate_size;
  // Keys and values may be narrower than queries: 8 key/value heads of 128 give 1024 beside a
  // hidden size of 2048.
  const int64_t hd = hp.head_dim, kv = int64_t{hp.dec_n_kv_heads} * hd;
  // Shapes are in ggml order, input width first, so {D, O} maps an encoder frame of D values to O
  // values.
  bind(w.proj_w, "enc.proj.weight", kMatrix, {D, O});
  bind(w.proj_b, "enc.proj.bias", kVector, {O});
  bind(w.token_embd, "dec.token_embd.weight", kMatrix, {h, hp.vocab_size});
  bind(w.output_norm, "dec.output_norm.weight", kVector, {h});
  if (!bind.ok()) return bind.status();
  // The query width is the hidden size: the hyper-parameter checks hold
  // heads x head size to it. Mismatched gate and up types are left to the
  // packing.
  DecoderLayerNaming naming;
  naming.check_gate_up = false;
  return bind_decoder_layers(ctx, kFamily, naming, {h, h, kv, hd, I}, hp.dec_n_layers, w.layers);
}

// Needs the weights' data in place, because the fold computes new values from them. The result
// goes to the last backend in the list, unlike the promotions, which use the primary one.
transcribe_status fuse_batch_norm(CanaryQwenModel& m) {
  if (m.weights.encoder.blocks.empty()) return TRANSCRIBE_OK;
  if (m.devices.backends.empty()) return TRANSCRIBE_ERR_BACKEND;
  return fastconformer_fuse_batch_norm(m.weights.encoder.blocks, m.hparams.encoder.d_model, m.devices.backends.back(),
                                       &m.bn_ctx, &m.bn_buffer);
}

// Covers the three convolutions inside each encoder block, whatever kind of device is primary. The
// subsampling convolutions are not collected and keep their type.
transcribe_status promote_conv_f16(CanaryQwenModel& m) {
  if (m.devices.primary == nullptr) return TRANSCRIBE_OK;
  std::vector<ggml_tensor**> slots;
  for (FastConformerBlockWeights& b : m.weights.encoder.blocks)
    collect(slots, GGML_TYPE_F16, {&b.conv_pointwise1_weight, &b.conv_depthwise_weight, &b.conv_pointwise2_weight});
  const PromotionText text{"canary_qwen: conv F16->F32 promotion buffer alloc failed",
                           "canary_qwen: no f16 to_float trait — skipping conv promotion",
                           "canary_qwen: promoted %zu F16 conv weights to F32"};
  return promote_to_f32(m.devices.primary, GGML_TYPE_F16, slots, text, &m.conv_ctx, &m.conv_buffer);
}

transcribe_status promote_linear_bf16(CanaryQwenModel& m) {
  // Other primary devices keep the BF16 weights, which take half the memory of the copies.
  if (m.devices.primary == nullptr || m.devices.primary_kind != kKindCpu) return TRANSCRIBE_OK;
  CanaryQwenWeights& w = m.weights;
  std::vector<ggml_tensor**> slots;
  const ggml_type bf16 = GGML_TYPE_BF16;
  collect(slots, bf16, {&w.encoder.pre_encode.out_weight});
  for (FastConformerBlockWeights& b : w.encoder.blocks)
    collect(slots, bf16,
            {&b.ff1_linear1_weight, &b.ff1_linear2_weight, &b.attn_linear_q_weight, &b.attn_linear_k_weight,
             &b.attn_linear_v_weight, &b.attn_linear_out_weight, &b.attn_linear_pos_weight, &b.ff2_linear1_weight,
             &b.ff2_linear2_weight});
  // The token table is also the output head, so widening it serves both the embedding lookup and
  // the final multiplication.
  collect(slots, bf16, {&w.proj_w, &w.token_embd});
  // Gate and up are widened like the rest, which is why the packing in load has to wait for this
  // function.
  for (CanaryQwenLayerWeights& l : w.layers)
    collect(slots, bf16,
            {&l.attn_q, &l.attn_k, &l.attn_v, &l.attn_o, &l.ffn_gate, &l.ffn_up, &l.ffn_down});
  const PromotionText text{"canary_qwen: BF16→F32 linear promotion buffer alloc failed",
                           "canary_qwen: no bf16 to_float trait — skipping linear promotion",
                           "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend"};
  return promote_to_f32(m.devices.primary, bf16, slots, text, &m.linear_ctx, &m.linear_buffer);
}

// Runs the numbered steps in an order where each relies on earlier ones: checked sizes before
// tensors are bound, data in place before weights are rewritten, and packing last. `*out` is
// written only on success.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 1, 2.
  const LoadClock clock;
  // Owned here until the end, so each early return destroys the model and with it whatever
  // contexts and buffers it has gathered so far.
  auto model = std::make_unique<CanaryQwenModel>();
  // 3.
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, kDefaultVariant, set_capabilities)) return st;
  const gguf_context* g = ctx->gguf.get();
  // 4, 5.
  if (auto st = model->tokenizer_.load(g)) return st;
  CanaryQwenHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  if (!file_holds_counts(hp, gguf_get_n_tensors(g)))
    return refuse("canary_qwen: %d encoder blocks and %d decoder layers need more tensors than the file holds (%lld)",
                  hp.encoder.n_layers, hp.dec_n_layers, static_cast<long long>(gguf_get_n_tensors(g)));
  if (auto st = check_graph_depths(kFamily, {{hp.encoder.n_layers, cohere::encoder_graph_nodes(hp.encoder)},
                                             {hp.dec_n_layers, chat_prefill_nodes(hp.dec_n_layers)}}))
    return st;
  // 6.
  model->caps.max_audio_ms = max_audio_ms(hp);
  if (hp.max_position_embeddings > 0 && hp.encoder.subsampling_factor > 0 && hp.hop_length > 0 &&
      hp.sample_rate > 0) {
    model->budget.present = 1;
    // The audio time covered by one prompt position: 160 * 8 * 1000 / 16000 = 80 ms. It is kept as
    // a double since other rates need not give whole milliseconds.
    model->budget.ms_per_audio_token = static_cast<double>(hp.hop_length) * hp.encoder.subsampling_factor * 1000.0 /
                                       static_cast<double>(hp.sample_rate);
  }
  // 7.
  hp.n_vocab = static_cast<int32_t>(model->tokenizer_.tokens.size());
  hp.bos_id = model->tokenizer_.bos_id;
  hp.eos_id = model->tokenizer_.eos_id;
  // The decoder scores vocab_size ids and the tokenizer must have a text for each; with unequal
  // sizes some ids would lack a token or some tokens a row.
  if (hp.n_vocab != hp.vocab_size)
    return refuse("canary_qwen: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
  if (hp.eos_id < 0) return refuse("canary_qwen: GGUF tokenizer has no eos_token_id");
  // 8.
  const std::pair<const char*, int32_t*> pieces[] = {{kImStartPiece, &model->im_start_id},
                                                     {kImEndPiece, &model->im_end_id},
                                                     {kUserPiece, &model->user_id},
                                                     {kAssistantPiece, &model->assistant_id}};
  // A negative id means the piece is not a single token of this vocabulary. All four must exist,
  // and the two markers are needed by build_chat_template next.
  for (const auto& [piece, slot] : pieces) {
    *slot = model->tokenizer_.token_id(piece);
    if (*slot < 0) return refuse("canary_qwen: chat-template piece \"%s\" not in tokenizer", piece);
  }
  // 9.
  if (auto st = build_chat_template(*model)) return st;
  // 10.
  MelConfig mc = mel_config(hp);
  // Reads tables stored in the file into the configuration, so it has to come before the front end
  // is built from it.
  if (auto st = read_stored_tables(g, *ctx, kFamily, mc)) return st;
  model->frontend.reset();
  model->frontend.emplace(mc);
  // 11.
  GgufHandle second;
  // `second` is handed on to place_weights, so it must stay open beyond this call.
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weights_ctx, second)) return st;
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;
  // 12.
  if (auto st = fuse_batch_norm(*model)) return st;
  // Both promotions read tensor values and re-point fields, so they belong after place_weights and
  // before the packing.
  if (auto st = promote_conv_f16(*model)) return st;
  if (auto st = promote_linear_bf16(*model)) return st;
  // 13.
  std::vector<GateUpEntry> entries;
  // The entries copy the current gate and up pointers. Gathered before the BF16 promotion, they
  // would name the narrow originals and the packed tensor would miss the widening.
  for (CanaryQwenLayerWeights& l : model->weights.layers) entries.push_back({l.ffn_gate, l.ffn_up, &l.gate_up});
  if (auto st = pack_gate_up(model->devices.primary, hp.hidden_size, hp.intermediate_size, entries, model->gate_up,
                             kFamily)) {
    weights_ctx_free(model->gate_up);
    return st;
  }
  // 14.
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

// The qualification is needed because this function hides the shared one of the same name.
ggml_type kv_element_type(const CanaryQwenSession& s) { return transcribe::kv_element_type(s.kv_type); }

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The descriptor's address identifies the family, so a model of another family is refused before
  // the cast.
  if (out == nullptr || model == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* m = dynamic_cast<CanaryQwenModel*>(model);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<CanaryQwenSession>();
  session->model = model;
  session->enc_flash = false;
  session->dec_flash = true;
  // The defaults are set first because this call receives them by reference and may change them.
  flash_attn_env(session->enc_flash, session->dec_flash);
  // Must precede the cache allocation, which takes its element type from the session's kv_type.
  read_session_params(params, *session);
  const CanaryQwenHParams& hp = m->hparams;
  // Only the single-run cache is allocated here; the batched one stays empty. For 8 heads of 128,
  // 28 layers and F16, keys and values take 2048 * 1024 * 28 * 2 * 2 bytes, or 224 MiB. The log
  // text below spells out 2048, so it has to follow kInitialCache.
  if (!kv_cache_init(session->kv, m->devices.primary, kInitialCache, hp.head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                     kv_element_type(*session))) {
    transcribe_log(kLogError,
                   "canary_qwen init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
                   "layers) — out of memory.",
                   hp.dec_n_kv_heads, hp.head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen

// Loading a realtime Voxtral GGUF file into a Model, and the session.
#include "arch/voxtral_realtime/voxtral_realtime.hpp"

#include "checked_math.hpp"
#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <cstdio>
#include <initializer_list>
#include <memory>

namespace transcribe::voxtral_realtime {
namespace {

// Longest FFT the front end is asked to plan.
constexpr int32_t kMaxFft = 65536;
// Tensors outside the layers, and per layer.
constexpr int64_t kGlobalTensors = 10;
// These counts must match the binds in load_weights. An encoder layer has 13: two norms, four
// attention weights, three attention biases (the key projection has none), three feed-forward
// weights and one bias on down. A tensor added to a layer there has to be counted here too, or
// check_bounds accepts files that are too small.
constexpr int64_t kEncLayerTensors = 13;
constexpr int64_t kDecLayerTensors = 11;

// Copies the file's metadata into hp and reports missing or mistyped keys, without judging the
// values. Each reader is asked for its status once, after its whole chain, so hp may be partly
// filled when an error is returned.
transcribe_status read_keys(const gguf_context* g, HParams& hp) {
  // Values above INT32_MAX would turn negative; the checks refuse them.
  KeyReader r(g, kFamily, "stt.voxtral_realtime.");
  r.i32("encoder.n_layers", hp.enc_n_layers, IntFit::kMinusOne)
      .i32("encoder.d_model", hp.enc_d_model, IntFit::kMinusOne)
      .i32("encoder.n_heads", hp.enc_n_heads, IntFit::kMinusOne)
      .i32("encoder.n_kv_heads", hp.enc_n_kv_heads, IntFit::kMinusOne)
      .i32("encoder.head_dim", hp.enc_head_dim, IntFit::kMinusOne)
      .i32("encoder.ffn_dim", hp.enc_ffn_dim, IntFit::kMinusOne)
      .i32("encoder.num_mel_bins", hp.enc_num_mel_bins, IntFit::kMinusOne)
      .i32("encoder.max_position_embeddings", hp.enc_max_position, IntFit::kMinusOne)
      .i32("encoder.sliding_window", hp.enc_sliding_window, IntFit::kMinusOne)
      .f32("encoder.rope_theta", hp.enc_rope_theta)
      .f32("encoder.rms_norm_eps", hp.enc_rms_norm_eps)
      .str("encoder.hidden_act", hp.enc_hidden_act)
      .i32("projector.downsample_factor", hp.downsample_factor, IntFit::kMinusOne)
      .i32("projector.input_dim", hp.input_dim, IntFit::kMinusOne)
      .str("projector.hidden_act", hp.proj_hidden_act)
      .i32("projector.audio_length_per_tok", hp.audio_length_per_tok, IntFit::kMinusOne)
      .i32("decoder.n_layers", hp.dec_n_layers, IntFit::kMinusOne)
      .i32("decoder.hidden_size", hp.hidden_size, IntFit::kMinusOne)
      .i32("decoder.intermediate_size", hp.intermediate_size, IntFit::kMinusOne)
      .i32("decoder.n_heads", hp.dec_n_heads, IntFit::kMinusOne)
      .i32("decoder.n_kv_heads", hp.dec_n_kv_heads, IntFit::kMinusOne)
      .i32("decoder.head_dim", hp.dec_head_dim, IntFit::kMinusOne)
      .str("decoder.hidden_act", hp.dec_hidden_act)
      .f32("decoder.rms_norm_eps", hp.dec_rms_norm_eps)
      .f32("decoder.rope_theta", hp.dec_rope_theta)
      .i32("decoder.sliding_window", hp.dec_sliding_window, IntFit::kMinusOne)
      .i32("decoder.max_position_embeddings", hp.dec_max_position, IntFit::kMinusOne)
      .opt_bool("decoder.tie_word_embeddings", true, hp.tie_word_embeddings)
      .i32("decoder.vocab_size", hp.vocab_size, IntFit::kMinusOne)
      .i32("time.default_num_delay_tokens", hp.default_num_delay_tokens, IntFit::kMinusOne)
      .f32("time.embed_theta", hp.embed_theta)
      .i32("time.embed_dim", hp.embed_dim, IntFit::kMinusOne)
      .i32("time.ada_hidden", hp.ada_hidden, IntFit::kMinusOne);
  // An absent key gives 32. A value too large for int32 becomes -1, which passes the upper-bound
  // test in check_bounds and is then refused by load, where negative pad ids are rejected.
  r.opt_u32("streaming_pad_token_id", 32, hp.streaming_pad_token_id, IntFit::kMinusOne,
            "%s: streaming_pad_token_id wrong type");
  if (auto st = r.status()) return st;
  // This reader has no prefix, so the front-end keys are spelled out in full. It keeps its own
  // status, which is why the first reader's had to be returned before it.
  KeyReader front(g, kFamily);
  front.str("stt.frontend.type", hp.frontend_type)
      .i32("stt.frontend.num_mels", hp.num_mels, IntFit::kMinusOne)
      .i32("stt.frontend.sample_rate", hp.sample_rate, IntFit::kMinusOne)
      .i32("stt.frontend.n_fft", hp.n_fft, IntFit::kMinusOne)
      .i32("stt.frontend.win_length", hp.win_length, IntFit::kMinusOne)
      .i32("stt.frontend.hop_length", hp.hop_length, IntFit::kMinusOne)
      .str("stt.frontend.window", hp.window)
      .str("stt.frontend.normalize", hp.normalize)
      .f32("stt.frontend.global_log_mel_max", hp.global_log_mel_max)
      .f32("stt.frontend.dither", hp.dither)
      .f32("stt.frontend.pre_emphasis", hp.pre_emphasis)
      .f32("stt.frontend.f_min", hp.f_min)
      .f32("stt.frontend.f_max", hp.f_max)
      .opt_str("stt.frontend.pad_mode", "reflect", hp.pad_mode)
      .opt_str("stt.frontend.mel_norm", "slaney", hp.mel_norm)
      .opt_bool("stt.frontend.center", true, hp.center);
  return front.status();
}

// Two names for the same function, x * sigmoid(x). The match is exact, so a different letter case
// is refused.
bool silu_like(const std::string& act) { return act == "silu" || act == "swish"; }

// Refuses configurations that the fixed tensor layout in load_weights or the supported activations
// can't represent. It runs before check_bounds, which relies on the layer and head counts already
// being positive.
transcribe_status check_values(const HParams& hp) {
  // The layer count later sizes a vector through a cast to size_t, where a negative number would
  // turn into a huge one.
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
      hp.enc_ffn_dim < 1 || hp.enc_num_mel_bins < 1 || hp.enc_sliding_window < 1)
    return refuse("voxtral_realtime: encoder hparams must be positive");
  // load_weights binds the encoder's query, key and value matrices with one common width, so there
  // is no room for fewer key/value heads.
  if (hp.enc_n_heads != hp.enc_n_kv_heads) return refuse("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  // Widened before multiplying, because downsample_factor has not been bounded yet and an int32
  // product could overflow. For example, a d_model of 1280 with a factor of 4 requires an
  // input_dim of exactly 5120.
  const int64_t product = int64_t{hp.enc_d_model} * hp.downsample_factor;
  if (hp.input_dim != product)
    return refuse("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%d)", hp.input_dim,
                static_cast<int>(product));
  if (hp.dec_n_layers < 1 || hp.hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.intermediate_size < 1)
    return refuse("voxtral_realtime: decoder hparams must be positive");
  // Needs the positive check above, since zero key/value heads would divide by zero here. With 32
  // heads, 8 key/value heads pass and each serves 4 query heads, while 12 are refused.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
    return refuse("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  // No separate output matrix is bound in load_weights, so token_embd has to serve both ends of
  // the decoder. A file without the key counts as tied.
  if (!hp.tie_word_embeddings) return refuse("voxtral_realtime: decoder expects tied lm_head");
  if (!silu_like(hp.dec_hidden_act))
    return refuse("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
  if (!silu_like(hp.enc_hidden_act))
    return refuse("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
  if (hp.proj_hidden_act != "gelu")
    return refuse("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
  // The inverse frequencies are bound with embed_dim / 2 entries, while the ada matrices take
  // hidden_size inputs, so the two widths have to agree.
  if (hp.embed_dim != hp.hidden_size)
    return refuse("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.embed_dim, hp.hidden_size);
  if (hp.frontend_type != "mel") return refuse("voxtral_realtime: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  return TRANSCRIBE_OK;
}

// Values the graphs divide by, index with or size buffers from.
transcribe_status check_bounds(const HParams& hp, int64_t n_file_tensors) {
  if (hp.downsample_factor < 1 || hp.downsample_factor > kMaxDownsample)
    return refuse("voxtral_realtime: downsample_factor %d outside 1..%d", hp.downsample_factor, kMaxDownsample);
  if (hp.audio_length_per_tok < 1)
    return refuse("voxtral_realtime: audio_length_per_tok %d must be at least 1", hp.audio_length_per_tok);
  // Token ids run from 0 to vocab_size - 1, so the size must be strictly greater than kFillerDraft
  // for that id to be a valid one.
  if (hp.vocab_size <= kFillerDraft)
    return refuse("voxtral_realtime: vocab_size %d must exceed %d", hp.vocab_size, kFillerDraft);
  if (hp.streaming_pad_token_id >= hp.vocab_size)
    return refuse("voxtral_realtime: streaming_pad_token_id %d is outside the vocabulary (%d)", hp.streaming_pad_token_id,
                hp.vocab_size);
  // The FFT length must be even and the window may not be longer than it. For example, n_fft 400
  // with win_length 400 passes, n_fft 401 is refused as odd, and win_length 512 with n_fft 400 is
  // refused as too long.
  if (hp.n_fft < 2 || hp.n_fft % 2 != 0 || hp.n_fft > kMaxFft || hp.win_length < 1 || hp.win_length > hp.n_fft ||
      hp.hop_length < 1 || hp.sample_rate < 1 || hp.num_mels < 1)
    return refuse("voxtral_realtime: frontend geometry invalid (n_fft %d, win_length %d, hop_length %d, sample_rate %d)",
                hp.n_fft, hp.win_length, hp.hop_length, hp.sample_rate);
  // The front end and the encoder state their mel counts under separate keys. The first
  // convolution is bound with the encoder's count as its input channels, so the features must have
  // the same number of rows.
  if (hp.num_mels != hp.enc_num_mel_bins)
    return refuse("voxtral_realtime: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                hp.enc_num_mel_bins);
  if (hp.dec_sliding_window < 1) return refuse("voxtral_realtime: decoder sliding_window must be at least 1");
  if (hp.default_num_delay_tokens > kMaxDelay)
    return refuse("voxtral_realtime: default_num_delay_tokens %d exceeds %d", hp.default_num_delay_tokens, kMaxDelay);
  // Rotary embedding works on pairs of values, so head widths must be even. An even embed_dim also
  // makes the halving for inv_freq exact, for example 3072 to 1536.
  if (hp.dec_head_dim % 2 != 0 || hp.enc_head_dim % 2 != 0 || hp.embed_dim % 2 != 0 || hp.ada_hidden < 1)
    return refuse("voxtral_realtime: head and time-embedding widths must be even and ada_hidden positive");
  // Zero is accepted. A negative count is what remains of a file value that did not fit in int32.
  if (hp.dec_max_position < 0 || hp.enc_max_position < 0)
    return refuse("voxtral_realtime: position counts out of range");
  // Ties the layer counts to the size of the file before load_weights allocates a vector entry per
  // layer. For example, 32 encoder and 26 decoder layers need 32 * 13 + 26 * 11 + 10 = 712
  // tensors.
  if (!tensors_fit(n_file_tensors, {{kEncLayerTensors, hp.enc_n_layers}, {kDecLayerTensors, hp.dec_n_layers}},
                   kGlobalTensors))
    return refuse("voxtral_realtime: %d encoder and %d decoder layers need more tensors than the file holds (%lld)",
                hp.enc_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  // Widths whose products size the graphs.
  const auto a = checked_mul(int64_t{hp.enc_n_heads}, int64_t{hp.enc_head_dim});
  // The key/value width needs no test of its own: the key/value heads divide dec_n_heads, so their
  // width can't exceed this one.
  const auto q = checked_mul(int64_t{hp.dec_n_heads}, int64_t{hp.dec_head_dim});
  // An empty result means the multiplication overflowed, and it has to be tested before the value
  // is read. The cap is 16777216 for either width.
  if (!a || !q || *a > (int64_t{1} << 24) || *q > (int64_t{1} << 24))
    return refuse("voxtral_realtime: attention widths overflow");
  // The prefill's graph is the largest a decoder depth sizes.
  return check_graph_depths(kFamily, {{hp.enc_n_layers, encoder_budget(hp.enc_n_layers).nodes},
                                      {hp.dec_n_layers, prefill_budget(hp.dec_n_layers).nodes}});
}

// Lists of the storage types a tensor may have, by role: matrices, convolution kernels and
// vectors. Each bind in load_weights names one of them.
const auto kMatrix = kMatrixTypes;
const auto kKernel = kKernelTypes;
const auto kVector = kVectorTypes;

// Adds to the shared settings what this family needs on top. The tables are taken by value and
// moved in; load passes both empty and hands the result to read_stored_tables before the front end
// is built.
MelConfig frontend_config(const HParams& hp, std::vector<float> filterbank, std::vector<float> window) {
  MelConfig c = mel_config_from(hp);
  c.global_log_mel_max = hp.global_log_mel_max;
  c.mel_filterbank = std::move(filterbank);
  c.window_values = std::move(window);
  return c;
}

}  // namespace

// An id of -1 means not set. load overwrites both and refuses the model if either is still
// negative.
Model::Model() {
  hparams = HParams{};
  bos_id = -1;
  eos_id = -1;
  n_left_pad_tokens = kLeftPadTokens;
}

// Also runs when load returns early and drops a half-built model, so it must cope with members
// that were never filled.
Model::~Model() {
  // The packed gate/up tensors are freed as a step inside this call, after the storage, so that
  // their place in the teardown order is fixed.
  release_model_weights(weights_ctx, storage, devices, primary_backend,
                        {.after_storage = {ReleaseStep::call<&weights_ctx_free>(gate_up)}});
  mel_frontend.reset();
  // The file mapping goes last, after everything above that could still point into it.
  storage.unmap();
}

// The model is only borrowed and is not freed here. The session's cache is allocated on the
// model's primary device, so a session must be destroyed before its model.
Session::~Session() {
  kv_cache_free(kv);
  kv_cache_free(enc_kv);
  kv_cache_free(kv_batched);
  // The buffer holds the tensor data and the context holds the tensor descriptions, so the data
  // goes first. Either may be null if it was never created.
  if (ada_buffer != nullptr) ggml_backend_buffer_free(ada_buffer);
  ada_buffer = nullptr;
  if (ada_ctx != nullptr) ggml_free(ada_ctx);
  ada_ctx = nullptr;
}

// Passed to open_family_model as a callback, so it sets the starting capabilities before load goes
// on to adjust them. A null model is ignored.
void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_language_detect = 0;
  model->caps.supports_translate = 0;
  model->caps.supports_streaming = 1;
  model->caps.supports_spec_decode = 1;
  model->caps.max_audio_ms = 0;
  // Or-ed in, so features that are already set on the model are kept.
  model->features |= kFamilyFeatures;
}

// The order matters: check_bounds does arithmetic on values that check_values has already shown to
// be positive. The tensor count comes from the file itself and serves as the limit on the layer
// counts.
transcribe_status load_hparams(const gguf_context* gguf, HParams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp)) return st;
  return check_bounds(hp, gguf_get_n_tensors(gguf));
}

// Looks up each tensor by name, checks its type and shape, and stores the pointer in w. The
// tensors belong to ctx, so ctx must outlive w. Shapes follow ggml's order, with the input width
// first: {D, A} maps D values to A. hp must have passed load_hparams, because its counts size the
// vectors here.
transcribe_status load_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  // Held until the function returns, so it covers every bind below.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorBinder bind(ctx, kFamily);
  // Puts the layer index first to keep the tables below readable. The index fills the %d in the
  // name pattern.
  auto layer_bind = [&](int i, ggml_tensor*& slot, const char* pattern, std::span<const ggml_type> types,
                        std::initializer_list<int64_t> shape) { bind.layer(slot, pattern, i, types, shape); };
  const int64_t D = hp.enc_d_model;
  const int64_t A = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  const int64_t F = hp.enc_ffn_dim;
  const int64_t M = hp.enc_num_mel_bins;
  const int64_t H = hp.hidden_size;
  const int64_t I = hp.intermediate_size;
  const int64_t Q = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
  // Smaller than the query width when key/value heads are shared. For example, with a head_dim of
  // 128, 32 heads give 4096 and 8 key/value heads give 1024.
  const int64_t K = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
  const int64_t V = hp.vocab_size;
  const int64_t R = hp.ada_hidden;
  // Kernel shapes are width, input channels, output channels: this one spans 3 frames and turns
  // the mel bins into the encoder width.
  bind(w.conv0_w, "enc.conv.0.weight", kKernel, {3, M, D});
  bind(w.conv0_b, "enc.conv.0.bias", kVector, {D});
  bind(w.conv1_w, "enc.conv.1.weight", kKernel, {3, D, D});
  bind(w.conv1_b, "enc.conv.1.bias", kVector, {D});
  bind(w.enc_final_norm, "enc.final_norm.weight", kVector, {D});
  if (!bind.ok()) return bind.status();
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
  // A failed bind ends the loop, and its status is returned after the projector and embedding
  // binds that follow.
  for (int i = 0; i < hp.enc_n_layers && bind.ok(); ++i) {
    EncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
    layer_bind(i, l.norm_attn, "enc.blocks.%d.norm_attn.weight", kVector, {D});
    layer_bind(i, l.q_w, "enc.blocks.%d.attn.q.weight", kMatrix, {D, A});
    layer_bind(i, l.q_b, "enc.blocks.%d.attn.q.bias", kVector, {A});
    layer_bind(i, l.k_w, "enc.blocks.%d.attn.k.weight", kMatrix, {D, A});
    layer_bind(i, l.v_w, "enc.blocks.%d.attn.v.weight", kMatrix, {D, A});
    layer_bind(i, l.v_b, "enc.blocks.%d.attn.v.bias", kVector, {A});
    layer_bind(i, l.out_w, "enc.blocks.%d.attn.out.weight", kMatrix, {A, D});
    layer_bind(i, l.out_b, "enc.blocks.%d.attn.out.bias", kVector, {D});
    layer_bind(i, l.norm_ffn, "enc.blocks.%d.norm_ffn.weight", kVector, {D});
    layer_bind(i, l.gate, "enc.blocks.%d.ffn.gate.weight", kMatrix, {D, F});
    layer_bind(i, l.up, "enc.blocks.%d.ffn.up.weight", kMatrix, {D, F});
    layer_bind(i, l.down, "enc.blocks.%d.ffn.down.weight", kMatrix, {F, D});
    layer_bind(i, l.down_b, "enc.blocks.%d.ffn.down.bias", kVector, {D});
    // The pointers may be read only once the binds have succeeded, hence the ok() test first.
    if (bind.ok() && l.gate->type != l.up->type) return refuse("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
  }
  bind(w.proj_1, "proj.linear_1.weight", kMatrix, {hp.input_dim, H});
  bind(w.proj_2, "proj.linear_2.weight", kMatrix, {H, H});
  // One row of hidden_size values per token id, which is why load insists that the tokenizer and
  // the decoder agree on the vocabulary size.
  bind(w.token_embd, "dec.token_embd.weight", kMatrix, {H, V});
  if (!bind.ok()) return bind.status();
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
  for (int i = 0; i < hp.dec_n_layers && bind.ok(); ++i) {
    DecoderLayer& l = w.dec_layers[static_cast<size_t>(i)];
    layer_bind(i, l.norm_attn, "dec.blocks.%d.norm_attn.weight", kVector, {H});
    layer_bind(i, l.norm_ffn, "dec.blocks.%d.norm_ffn.weight", kVector, {H});
    layer_bind(i, l.q, "dec.blocks.%d.attn.q.weight", kMatrix, {H, Q});
    layer_bind(i, l.k, "dec.blocks.%d.attn.k.weight", kMatrix, {H, K});
    layer_bind(i, l.v, "dec.blocks.%d.attn.v.weight", kMatrix, {H, K});
    layer_bind(i, l.o, "dec.blocks.%d.attn.o.weight", kMatrix, {Q, H});
    layer_bind(i, l.gate, "dec.blocks.%d.ffn.gate.weight", kMatrix, {H, I});
    layer_bind(i, l.up, "dec.blocks.%d.ffn.up.weight", kMatrix, {H, I});
    layer_bind(i, l.down, "dec.blocks.%d.ffn.down.weight", kMatrix, {I, H});
    // load later packs each of these pairs into a single gate_up tensor, and a ggml tensor has
    // just one type.
    if (bind.ok() && l.gate->type != l.up->type) return refuse("voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", i);
    // The ada pair narrows hidden_size to ada_hidden and widens it again, so its output matches
    // the layer's width.
    layer_bind(i, l.ada_1, "dec.blocks.%d.ada.linear_1.weight", kMatrix, {H, R});
    layer_bind(i, l.ada_2, "dec.blocks.%d.ada.linear_2.weight", kMatrix, {R, H});
  }
  bind(w.output_norm, "dec.output_norm.weight", kVector, {H});
  bind(w.inv_freq, "dec.time_embed.inv_freq", kVector, {hp.embed_dim / 2});
  return bind.status();
}

// Builds the model in stages and gives it to the caller only at the end. Any earlier return
// destroys it through the unique_ptr and leaves *out untouched.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<Model>();
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, kDefaultVariant, set_capabilities)) return st;
  const gguf_context* g = ctx->gguf.get();
  // The run reads no task: a translation or language-detection request
  // would be answered with a plain transcription reported as success.
  if (model->caps.supports_translate != 0 || model->caps.supports_language_detect != 0) {
    // The file is still loaded, with a warning, because plain transcription works without these
    // two.
    transcribe_log(kLogWarn, "voxtral_realtime: translation and language detection are not served; capabilities cleared");
    model->caps.supports_translate = 0;
    model->caps.supports_language_detect = 0;
  }
  if (auto st = model->tokenizer_.load(g)) return st;
  HParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  // Set again so that 0 holds whatever open_family_model left there.
  model->caps.max_audio_ms = 0;

  // The tokenizer's own count is compared with the decoder's because token ids index the rows of
  // the embedding matrix. This needs both the tokenizer and the hyperparameters to be loaded.
  hp.n_vocab = static_cast<int32_t>(model->tokenizer_.tokens.size());
  hp.bos_id = model->tokenizer_.bos_id;
  hp.eos_id = model->tokenizer_.eos_id;
  if (hp.n_vocab != hp.vocab_size)
    return refuse("voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.vocab_size);
  model->bos_id = hp.bos_id;
  model->eos_id = hp.eos_id;
  model->streaming_pad_id = hp.streaming_pad_token_id;
  model->n_left_pad_tokens = kLeftPadTokens;
  if (model->bos_id < 0 || model->eos_id < 0) return refuse("voxtral_realtime: tokenizer missing bos/eos id");
  if (model->streaming_pad_id < 0) return refuse("voxtral_realtime: invalid streaming_pad token id");
  // Both reach the embedding lookup.
  if (model->bos_id >= hp.vocab_size || model->eos_id >= hp.vocab_size)
    return refuse("voxtral_realtime: bos/eos id outside the vocabulary (%d)", hp.vocab_size);

  // Starts with empty tables, which read_stored_tables gets the chance to fill from the file. The
  // config is then moved into the front end and must not be used afterwards.
  MelConfig mc = frontend_config(hp, {}, {});
  if (auto st = read_stored_tables(g, *ctx, kFamily, mc)) return st;
  model->mel_frontend.reset();
  model->mel_frontend = std::make_unique<MelFrontend>(std::move(mc));

  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weights_ctx, second)) return st;
  // Binding comes before placement, so a wrong name, type or shape is reported before any weights
  // are placed.
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;

  std::vector<GateUpEntry> entries;
  // The loop must use a reference, because each entry keeps the address of the layer's gate_up
  // slot. dec_layers may not be resized until packing is done. Packing also has to follow
  // place_weights, since it needs the primary device and the placed weights.
  for (DecoderLayer& l : model->weights.dec_layers) entries.push_back({l.gate, l.up, &l.gate_up});
  if (auto st = pack_gate_up(model->devices.primary, hp.hidden_size, hp.intermediate_size, entries, model->gate_up,
                             kFamily)) {
    weights_ctx_free(model->gate_up);
    return st;
  }
  // Has to come before release(), which leaves the unique_ptr empty.
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

// The qualified call reaches the shared function of the same name, which works from the session's
// kv_type.
ggml_type kv_element_type(const Session& s) { return transcribe::kv_element_type(s.kv_type); }

// Creates a session that borrows the model. Until the cache is allocated the unique_ptr owns it,
// so a failure frees it and *out is not written.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The descriptor's address identifies the family, so a model of another architecture is turned
  // away before the cast.
  if (out == nullptr || model == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* m = dynamic_cast<Model*>(model);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<Session>();
  session->model = model;
  read_session_params(params, *session);
  session->kv.n_seq = 1;
  session->kv_batched.n_seq = 1;
  session->enc_kv.n_seq = 1;
  // These three start at -1, which no real count or delay takes, so that it can't be mistaken for
  // a genuine 0.
  session->stream_delay = -1;
  session->final_tokens = -1;
  session->ada_delay = -1;
  // Both default to on and must be set before flash_attn_env, which may change them from the
  // environment.
  session->flash_encoder = true;
  session->flash_decoder = true;
  flash_attn_env(session->flash_encoder, session->flash_decoder);
  const HParams& hp = m->hparams;
  // Of the three caches, only this one is allocated here, starting at kInitialKv. It is sized by
  // key/value heads, not query heads, so 8 instead of 32 need a quarter of the memory. The element
  // type depends on kv_type, so the session parameters must have been read first.
  if (!kv_cache_init(session->kv, m->devices.primary, kInitialKv, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                     kv_element_type(*session))) {
    transcribe_log(kLogError, "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime

// Loading a streaming Moonshine GGUF file into a MoonshineStreamingModel.
#include "arch/moonshine_streaming/moonshine_streaming.hpp"

#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"

#include <climits>
#include <memory>

namespace transcribe::moonshine_streaming {
namespace {

const auto kMatrix = kMatrixTypes;
const auto kConv = kKernelTypes;
const auto kVector = kVectorTypes;

// Only reads; the values are judged later by check_values and check_bounds. The reads are chained
// and the status is looked at once per reader, so a new key needs no error test of its own, but hp
// must not be used until the status has been returned as good.
transcribe_status read_keys(const gguf_context* g, Hparams& hp) {
  KeyReader r(g, kFamily, "stt.moonshine_streaming.");
  // An absent key/value head count or encoder width defaults to a value
  // read before it, so each of those reads starts a statement of its own.
  r.i32("encoder.n_layers", hp.enc_n_layers)
      .i32("encoder.d_model", hp.enc_d_model)
      .i32("encoder.n_heads", hp.enc_n_heads);
  r.opt_u32("encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads)
      .i32("encoder.head_dim", hp.enc_head_dim)
      .i32("encoder.ffn_dim", hp.enc_ffn_dim)
      .str("encoder.activation", hp.enc_activation)
      .f32("encoder.frame_ms", hp.frame_ms)
      .i32("encoder.frame_len", hp.frame_len)
      .i32_array("encoder.sliding_windows", hp.sliding_windows)
      .i32("decoder.n_layers", hp.dec_n_layers)
      .i32("decoder.d_model", hp.dec_d_model)
      .i32("decoder.n_heads", hp.dec_n_heads);
  r.opt_u32("decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads)
      .i32("decoder.head_dim", hp.dec_head_dim)
      .i32("decoder.ffn_dim", hp.dec_ffn_dim)
      .str("decoder.activation", hp.dec_activation)
      .i32("decoder.vocab_size", hp.vocab_size)
      .i32("decoder.max_position_embeddings", hp.max_position_embeddings)
      .opt_bool("decoder.tie_word_embeddings", false, hp.tie_word_embeddings)
      .i32("bos_token_id", hp.bos_token_id)
      .i32("eos_token_id", hp.eos_token_id)
      .i32("pad_token_id", hp.pad_token_id)
      .i32("decoder_start_token_id", hp.decoder_start_token_id)
      .opt_f32("partial_rotary_factor", 0.8f, hp.partial_rotary_factor)
      .opt_f32("rope_theta", 10000.0f, hp.rope_theta)
      .opt_bool("attention_bias", false, hp.attention_bias)
      .opt_u32("pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of)
      .opt_f32("cmvn_eps", 1e-6f, hp.cmvn_eps);
  // An absent encoder_hidden_size takes the encoder width and so passes the equality test in
  // check_values. Only a file that states a different number is refused.
  r.opt_u32("encoder_hidden_size", hp.enc_d_model, hp.encoder_hidden_size)
      .opt_bool("adapter_has_proj", false, hp.adapter_has_proj);
  if (auto st = r.status()) return st;
  // The frontend and capability keys lie outside the family's prefix, so this reader has none and
  // their names are written out in full.
  KeyReader shared(g, kFamily);
  return shared.str("stt.frontend.type", hp.fe_type)
      .i32("stt.frontend.sample_rate", hp.fe_sample_rate)
      .opt_bool("stt.capability.lang_detect", false, hp.cap_lang_detect)
      .opt_bool("stt.capability.translate", false, hp.cap_translate)
      .opt_bool("stt.capability.timestamps", false, hp.cap_timestamps)
      .opt_bool("stt.capability.streaming", true, hp.cap_streaming)
      .status();
}

// Tests what each value may be and how values must agree. It has to run before check_bounds, which
// relies on positive layer counts and on sliding_windows having two entries per layer.
transcribe_status check_values(const Hparams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
      hp.enc_ffn_dim <= 0)
    return refuse("moonshine_streaming: encoder hparams must be positive");
  // The encoder's attention may be narrower than its model width, because load_weights binds the
  // projections as d_model to n_heads * head_dim and back. With d_model 320, 8 heads of 32 give
  // 256 and pass, while 8 heads of 48 give 384 and are refused. The product is taken in 64 bits
  // since two int32 factors can overflow 32.
  if (int64_t{hp.enc_d_model} < int64_t{hp.enc_n_heads} * hp.enc_head_dim)
    return refuse("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                  hp.enc_n_heads, hp.enc_head_dim);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_head_dim <= 0 ||
      hp.dec_ffn_dim <= 0 || hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
    return refuse("moonshine_streaming: decoder hparams must be positive");
  // The decoder is stricter than the encoder: its head widths must fill d_model exactly, so 8
  // heads of 32 pass for 256 and fail for 320.
  if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim)
    return refuse("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                  hp.dec_n_heads, hp.dec_head_dim);
  if (hp.enc_activation != "gelu")
    return refuse("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                  hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return refuse("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                  hp.dec_activation.c_str());
  if (hp.tie_word_embeddings)
    return refuse(
        "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
        "proj_out.weight)");
  if (hp.attention_bias) return refuse("moonshine_streaming: attention_bias=true is not supported");
  // Written as a negated range test so that a NaN, for which both comparisons are false, is
  // refused too.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return refuse("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                  static_cast<double>(hp.partial_rotary_factor));
  if (hp.fe_type != "raw")
    return refuse("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.fe_type.c_str());
  if (hp.fe_sample_rate != kSampleRate)
    return refuse("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.fe_sample_rate);
  if (hp.frame_len <= 0) return refuse("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
  // The layer count is known to be positive here, so the cast cannot wrap. With 6 layers the array
  // must hold 12 numbers; check_bounds indexes it without testing its length.
  if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
    return refuse("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                  hp.sliding_windows.size(), hp.enc_n_layers);
  if (hp.encoder_hidden_size != hp.enc_d_model)
    return refuse("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                  hp.encoder_hidden_size, hp.enc_d_model);
  // Only the lower end is tested here, which also catches the -1 that Hparams starts with. The
  // upper end is compared with the vocabulary in check_bounds.
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return refuse("moonshine_streaming: special token IDs must be set");
  return TRANSCRIBE_OK;
}

// Refusals of values that would give a file that loads but cannot run, read
// outside the model or drive huge allocations.
transcribe_status check_bounds(const Hparams& hp, int64_t n_file_tensors) {
  // Without a projection the encoder's frames reach the decoder at their own width, so the two
  // widths have to be equal.
  if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model)
    return refuse("moonshine_streaming: encoder d_model (%d) != decoder d_model (%d) but adapter_has_proj=false",
                  hp.enc_d_model, hp.dec_d_model);
  // The sums are kept in 64 bits because many layers with large windows could pass the int32 range
  // before the limit below is tested.
  int64_t left = 0;
  int64_t right = 0;
  for (int l = 0; l < hp.enc_n_layers; ++l) {
    const int32_t a = hp.sliding_windows[2 * static_cast<size_t>(l)];
    const int32_t b = hp.sliding_windows[2 * static_cast<size_t>(l) + 1];
    if (a < 1 || b < 0)
      return refuse("moonshine_streaming: encoder layer %d sliding window (%d, %d) must have left >= 1 and right >= 0",
                    l, a, b);
    // A left size counts the query frame itself, as fill_window_mask defines it, so it reaches a -
    // 1 frames back. A right size of b reaches b - 1 frames ahead, which makes 0 and 1 both mean
    // no look-ahead. Reach adds up through stacked layers: two layers of (16, 4) give left 15 + 15
    // = 30 and right 3 + 3 = 6.
    left += a - 1;
    right += b > 0 ? b - 1 : 0;
  }
  // The contexts become frame counts and sample offsets of the slices.
  if (left + 4 > INT32_MAX / 2 || right > INT32_MAX / 2)
    return refuse("moonshine_streaming: encoder sliding windows sum to a context too large (%lld, %lld)",
                  static_cast<long long>(left), static_cast<long long>(right));
  const struct {
    const char* key;
    int32_t value;
  } ids[] = {{"bos_token_id", hp.bos_token_id},
             {"eos_token_id", hp.eos_token_id},
             {"pad_token_id", hp.pad_token_id},
             {"decoder_start_token_id", hp.decoder_start_token_id}};
  for (const auto& id : ids) {
    // The embedding and the output head have vocab_size rows, so an id equal to vocab_size is
    // already one past the end.
    if (id.value >= hp.vocab_size)
      return refuse("moonshine_streaming: %s %d is outside the vocabulary (%d)", id.key, id.value, hp.vocab_size);
  }
  // Layer counts come straight from the file, so they are weighed against its tensor count before
  // load_weights allocates an entry for each encoder layer.
  if (!tensors_fit(n_file_tensors, {{10, hp.enc_n_layers}, {15, hp.dec_n_layers}}, hp.adapter_has_proj ? 11 : 10))
    return refuse("moonshine_streaming: %d encoder and %d decoder layers need more tensors than the file holds (%lld)",
                  hp.enc_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  // check_graph_sizes has already given its message when it fails, so its status is passed on
  // without another refusal.
  if (auto st = check_graph_sizes(hp)) return st;
  if (hp.max_position_embeddings > moonshine::kMaxPositions)
    return refuse("moonshine_streaming: decoder.max_position_embeddings=%d exceeds the limit %d",
                  hp.max_position_embeddings, moonshine::kMaxPositions);
  if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > kMaxPadMultiple)
    return refuse("moonshine_streaming: pad_head_dim_to_multiple_of=%d exceeds the limit %d",
                  hp.pad_head_dim_to_multiple_of, kMaxPadMultiple);
  return TRANSCRIBE_OK;
}

}  // namespace

MoonshineStreamingModel::MoonshineStreamingModel() { hparams = Hparams{}; }

// Also runs for a model that load abandons half way, when weights_ctx may still be null. The
// weights are released first and the storage is unmapped last, so that no weight outlives a
// mapping it may refer to.
MoonshineStreamingModel::~MoonshineStreamingModel() {
  release_model_weights(weights_ctx, storage, devices, primary_backend);
  storage.unmap();
}

// load hands this to open_model before any hyperparameter is read, so it sets only what is
// constant for the family. The length limit depends on the file and is filled in by load
// afterwards.
void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = kSampleRate;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_translate = 0;
  model->caps.supports_streaming = 1;
  model->features |= kFamilyFeatures;
}

// The longest audio the decoder's position table can cover, counting four frames of frame_len
// samples to a position. With 4096 positions and frames of 80 samples, 4096 * 80 * 4000 / 16000
// gives 81920 ms, or 20 ms a position. The second term caps a position at 250 ms and takes over
// once frame_len exceeds 1000. Unset hyperparameters give 0.
int64_t max_audio_ms(const Hparams& hp) {
  const int64_t P = hp.max_position_embeddings;
  const int64_t L = hp.frame_len;
  if (P <= 0 || L <= 0) return 0;
  return std::min(P * L * 4000 / kSampleRate, P * 250);
}

transcribe_status load_hparams(const gguf_context* gguf, Hparams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp)) return st;
  return check_bounds(hp, gguf_get_n_tensors(gguf));
}

// Ties each named tensor to its field with the types and shape it must have. Shapes are in ggml
// order, so a matrix lists its input width first. The pointers belong to ctx, and after a failure
// w may be partly filled.
transcribe_status load_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorBinder bind(ctx, kFamily);
  const int64_t de = hp.enc_d_model;
  const int64_t a = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  const int64_t fe = hp.enc_ffn_dim;
  const int64_t d = hp.dec_d_model;
  const int64_t f = hp.dec_ffn_dim;
  bind(w.comp_log_k, "enc.embedder.comp.log_k", kVector, {1});
  bind(w.linear_w, "enc.embedder.linear.weight", kMatrix, {hp.frame_len, de});
  // Kernels are listed as width, input channels, output channels: the first convolution doubles
  // the channels and the second brings them back to the encoder width.
  bind(w.conv1_w, "enc.embedder.conv1.weight", kConv, {5, de, 2 * de});
  bind(w.conv1_b, "enc.embedder.conv1.bias", kVector, {2 * de});
  bind(w.conv2_w, "enc.embedder.conv2.weight", kConv, {5, 2 * de, de});
  bind(w.conv2_b, "enc.embedder.conv2.bias", kVector, {de});
  bind(w.enc_final_norm, "enc.final_norm.weight", kVector, {de});
  if (!bind.ok()) return bind.status();
  // assign clears entries left by an earlier call as well as setting the size, so each layer
  // starts with null pointers.
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
  // The loop ends at the first layer that fails to bind; the status is returned by the test after
  // the decoder's own tensors.
  for (int i = 0; i < hp.enc_n_layers && bind.ok(); ++i) {
    EncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
    bind.layer(l.norm_attn, "enc.blocks.%d.norm_attn.weight", i, kVector, {de});
    bind.layer(l.attn_q, "enc.blocks.%d.attn.q.weight", i, kMatrix, {de, a});
    bind.layer(l.attn_k, "enc.blocks.%d.attn.k.weight", i, kMatrix, {de, a});
    bind.layer(l.attn_v, "enc.blocks.%d.attn.v.weight", i, kMatrix, {de, a});
    bind.layer(l.attn_out, "enc.blocks.%d.attn.out.weight", i, kMatrix, {a, de});
    bind.layer(l.norm_ffn, "enc.blocks.%d.norm_ffn.weight", i, kVector, {de});
    bind.layer(l.fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, kMatrix, {de, fe});
    bind.layer(l.fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, kVector, {fe});
    bind.layer(l.fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, kMatrix, {fe, de});
    bind.layer(l.fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, kVector, {de});
  }
  // Positions have the encoder's width, so they fit the frames before the optional projection to
  // the decoder's width.
  bind(w.pos_emb, "adapter.pos_emb.weight", kMatrix, {de, hp.max_position_embeddings});
  // Without a projection adapter_proj stays null, and graph code has to test for that.
  if (hp.adapter_has_proj) bind(w.adapter_proj, "adapter.proj.weight", kMatrix, {de, d});
  bind(w.token_embd, "dec.token_embd.weight", kMatrix, {d, hp.vocab_size});
  bind(w.dec_final_norm, "dec.final_norm.weight", kVector, {d});
  bind(w.lm_head, "dec.lm_head.weight", kMatrix, {d, hp.vocab_size});
  if (!bind.ok()) return bind.status();
  return moonshine::bind_decoder_layers(ctx, kFamily, d, f, hp.dec_n_layers, w.dec_layers);
}

// The model is held by a unique_ptr until the end, so each early return destroys it and leaves
// *out untouched.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<MoonshineStreamingModel>();
  if (auto st = moonshine::open_model(*ctx, *model, &kDescriptor, kDefaultVariant, set_capabilities, kFamily))
    return st;
  const gguf_context* g = ctx->gguf.get();
  if (auto st = model->tokenizer_.load(g)) return st;
  if (auto st = load_hparams(g, model->hparams)) return st;
  const Hparams& hp = model->hparams;
  model->caps.max_audio_ms = max_audio_ms(hp);

  GgufHandle second;
  // The order matters: the tensor directory supplies weights_ctx, load_weights checks names and
  // shapes against it, and only then does place_weights do its work. A file with a missing or
  // misshapen tensor is thus refused before its weights are placed.
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weights_ctx, second)) return st;
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;
  // Has to come before release(), after which the unique_ptr is null and can no longer be
  // dereferenced.
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming

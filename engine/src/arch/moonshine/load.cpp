// Loading a Moonshine GGUF file into a MoonshineModel.
#include "arch/moonshine/moonshine.hpp"

#include "arch/cohere/set_capabilities.hpp"
#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <span>

namespace transcribe::moonshine {
namespace {

// Turns an opened GGUF file into a ready MoonshineModel, or returns the status of the first step
// that fails. Control enters at load, which sets up the model's common records, loads the
// tokenizer, reads and checks the hyperparameters, binds every expected tensor to a slot in
// Weights, and only then places the weights. The steps build on each other: the bounds checks rely
// on the value checks, and the tensor shapes and layer counts used for binding come from the
// checked hyperparameters. open_model and bind_decoder_layers take the family name and their
// targets as arguments, so they do not depend on MoonshineModel.
const auto kMatrix = kMatrixTypes;
const auto kConv = kKernelTypes;
const auto kVector = kVectorTypes;

// Fills hp in two passes, one for keys under the "stt.moonshine." prefix and one for keys outside
// it. Nothing is judged here beyond the reads themselves; check_values and check_bounds do that
// afterwards.
transcribe_status read_keys(const gguf_context* g, Hparams& hp) {
  KeyReader r(g, kFamily, "stt.moonshine.");
  // An absent key/value head count defaults to the head count read just
  // before it, so each of those reads starts a statement of its own.
  r.i32("encoder.n_layers", hp.enc_n_layers)
      .i32("encoder.d_model", hp.enc_d_model)
      .i32("encoder.n_heads", hp.enc_n_heads);
  // For example, a file with 8 encoder heads and no n_kv_heads key ends up with enc_n_kv_heads =
  // 8.
  r.opt_u32("encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads)
      .i32("encoder.ffn_dim", hp.enc_ffn_dim)
      .str("encoder.activation", hp.enc_activation)
      .i32("decoder.n_layers", hp.dec_n_layers)
      .i32("decoder.d_model", hp.dec_d_model)
      .i32("decoder.n_heads", hp.dec_n_heads);
  r.opt_u32("decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads)
      .i32("decoder.ffn_dim", hp.dec_ffn_dim)
      .str("decoder.activation", hp.dec_activation)
      .i32("decoder.vocab_size", hp.vocab_size)
      .i32("decoder.max_position_embeddings", hp.max_position_embeddings)
      .opt_bool("decoder.tie_word_embeddings", true, hp.tie_word_embeddings)
      .i32("bos_token_id", hp.bos_token_id)
      .i32("eos_token_id", hp.eos_token_id)
      .i32("pad_token_id", hp.pad_token_id)
      .i32("decoder_start_token_id", hp.decoder_start_token_id)
      .opt_f32("partial_rotary_factor", 0.9f, hp.partial_rotary_factor)
      .opt_f32("rope_theta", 10000.0f, hp.rope_theta)
      .opt_bool("attention_bias", false, hp.attention_bias)
      .opt_u32("pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of)
      .i32_array("conv_stem.channels", hp.conv_channels)
      .i32_array("conv_stem.kernel_sizes", hp.conv_kernel_sizes)
      .i32_array("conv_stem.strides", hp.conv_strides)
      .opt_u32("conv_stem.groupnorm_num_groups", 1, hp.groupnorm_num_groups)
      .opt_f32("conv_stem.groupnorm_eps", 1e-5f, hp.groupnorm_eps);
  // One status check covers all the chained reads above, so a failure among them returns before
  // the shared keys are read.
  if (auto st = r.status()) return st;
  // These keys carry their full names, so this reader is made without the family prefix.
  KeyReader shared(g, kFamily);
  // The cap_ fields record what the file claims. open_model clears unsupported claims in the
  // model's caps only, so the two can differ.
  return shared.str("stt.frontend.type", hp.fe_type)
      .i32("stt.frontend.sample_rate", hp.fe_sample_rate)
      .opt_bool("stt.capability.lang_detect", false, hp.cap_lang_detect)
      .opt_bool("stt.capability.translate", false, hp.cap_translate)
      .opt_bool("stt.capability.timestamps", false, hp.cap_timestamps)
      .status();
}

// Refuses configurations that the tensor layout or the graphs do not support. The order matters:
// signs are tested before the remainders, and array sizes before any element is read.
transcribe_status check_values(const Hparams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0)
    return refuse("moonshine: encoder hparams must be positive");
  // The head count is known to be positive here, so the remainder cannot divide by zero. A width
  // of 288 with 8 heads gives 36 per head; 290 with 8 is refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
      hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
    return refuse("moonshine: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return refuse("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  // load_weights binds the cross-attention key and value matrices as square in the decoder width,
  // so encoder frames of another width could not be multiplied by them.
  if (hp.enc_d_model != hp.dec_d_model)
    return refuse("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch", hp.enc_d_model,
                  hp.dec_d_model);
  if (hp.enc_activation != "gelu")
    return refuse("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")", hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return refuse("moonshine: only \"silu\" decoder activation is supported (got \"%s\")", hp.dec_activation.c_str());
  // Weights has no slot for a separate output head; the token embedding serves as the head.
  if (!hp.tie_word_embeddings)
    return refuse(
        "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
  if (hp.attention_bias)
    return refuse("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return refuse("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                  static_cast<double>(hp.partial_rotary_factor));
  if (hp.fe_type != "raw")
    return refuse("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.fe_type.c_str());
  if (hp.fe_sample_rate != 16000)
    return refuse("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.fe_sample_rate);
  // Later code indexes entries 0 to 2 of these vectors without testing their size, here, in
  // check_bounds and in load_weights.
  if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
    return refuse("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                  hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
  // The convolution norm and the encoder blocks are bound with width enc_d_model, so the first and
  // last channel counts must equal it. The middle one is free, and check_bounds tests it.
  if (hp.conv_channels[0] != hp.enc_d_model || hp.conv_channels[2] != hp.enc_d_model)
    return refuse("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", hp.conv_channels[0],
                  hp.conv_channels[1], hp.conv_channels[2], hp.enc_d_model);
  if (hp.groupnorm_num_groups != 1)
    return refuse("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
  // The fields start at -1, so an ID that was never filled in is caught here along with negative
  // ones from the file. The upper limit is tested in check_bounds.
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return refuse("moonshine: special token IDs must be set");
  return TRANSCRIBE_OK;
}

// Refusals of values that would divide by zero, address outside the model
// or drive huge allocations.
transcribe_status check_bounds(const Hparams& hp, int64_t n_file_tensors) {
  // Needs the three-entry rule from check_values. A zero stride would otherwise become a divisor
  // when the frame count is derived.
  for (int i = 0; i < 3; ++i) {
    if (hp.conv_kernel_sizes[static_cast<size_t>(i)] < 1 || hp.conv_strides[static_cast<size_t>(i)] < 1)
      return refuse(
          "moonshine: conv stem kernel sizes and strides must be at least 1 (kernel_sizes [%d, %d, %d], strides "
          "[%d, %d, %d])",
          hp.conv_kernel_sizes[0], hp.conv_kernel_sizes[1], hp.conv_kernel_sizes[2], hp.conv_strides[0],
          hp.conv_strides[1], hp.conv_strides[2]);
  }
  // Entries 0 and 2 equal the positive enc_d_model by now, so only the middle entry can still be
  // below 1.
  if (hp.conv_channels[1] < 1)
    return refuse("moonshine: conv stem channels [%d, %d, %d] must be at least 1", hp.conv_channels[0],
                  hp.conv_channels[1], hp.conv_channels[2]);
  const struct {
    const char* key;
    int32_t value;
  } ids[] = {{"bos_token_id", hp.bos_token_id},
             {"eos_token_id", hp.eos_token_id},
             {"pad_token_id", hp.pad_token_id},
             {"decoder_start_token_id", hp.decoder_start_token_id}};
  // Valid IDs run from 0 to vocab_size - 1: with a vocabulary of 32768, 32767 passes and 32768 is
  // refused.
  for (const auto& id : ids) {
    if (id.value >= hp.vocab_size)
      return refuse("moonshine: %s %d is outside the vocabulary (%d)", id.key, id.value, hp.vocab_size);
  }
  // An encoder layer binds 10 tensors and a decoder layer 15. The last 10 are the eight
  // convolution and encoder norm tensors plus the token embedding and the decoder's final norm.
  // Six layers of each need 60 + 90 + 10 = 160. The test comes before load_weights sizes its layer
  // vectors, so a huge claimed layer count fails here. Keep the numbers in step with the binding
  // code.
  if (!tensors_fit(n_file_tensors, {{10, hp.enc_n_layers}, {15, hp.dec_n_layers}}, 10))
    return refuse("moonshine: %d encoder and %d decoder layers need more tensors than the file holds (%lld)",
                  hp.enc_n_layers, hp.dec_n_layers, static_cast<long long>(n_file_tensors));
  const auto enc = static_cast<size_t>(hp.enc_n_layers), dec = static_cast<size_t>(hp.dec_n_layers);
  // The decoder is measured by the batched step budget, which has the highest node floor of the
  // decoder budgets (16384 against 8192) and the same growth per layer.
  if (auto st = check_graph_depths(kFamily, {{hp.enc_n_layers, encoder_budget(enc).nodes},
                                             {hp.dec_n_layers, batched_step_budget(dec).nodes}}))
    return st;
  if (hp.max_position_embeddings > kMaxPositions)
    return refuse("moonshine: decoder.max_position_embeddings=%d exceeds the limit %d", hp.max_position_embeddings,
                  kMaxPositions);
  // Zero, the default for an absent key, is accepted.
  if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > kMaxPadMultiple)
    return refuse("moonshine: pad_head_dim_to_multiple_of=%d exceeds the limit %d", hp.pad_head_dim_to_multiple_of,
                  kMaxPadMultiple);
  return TRANSCRIBE_OK;
}

}  // namespace

MoonshineModel::MoonshineModel() { hparams = Hparams{}; }

// Also runs when load fails partway, so it must cope with a model that is only partly filled. The
// storage is unmapped last, after the release that still receives it.
MoonshineModel::~MoonshineModel() {
  release_model_weights(weights_ctx, storage, devices, primary_backend);
  storage.unmap();
}

// Hands the shared loader a hook that adjusts the capabilities read from the file.
transcribe_status open_model(const LoadContext& ctx, transcribe_model& model, const transcribe_arch* arch,
                             const char* default_variant, void (*set_capabilities)(transcribe_model*),
                             const char* family) {
  // No task path translates and nothing ever writes a language: a file
  // claiming either would have the core accept requests the run cannot
  // honour.
  return open_family_model(ctx, model, arch, default_variant, set_capabilities, [family](transcribe_model& m) {
    if (m.caps.supports_translate != 0) {
      m.caps.supports_translate = 0;
      transcribe_log(kLogWarn, "%s: stt.capability.translate is not supported by this family; cleared", family);
    }
    if (m.caps.supports_language_detect != 0) {
      m.caps.supports_language_detect = 0;
      transcribe_log(kLogWarn, "%s: stt.capability.lang_detect is not supported by this family; cleared", family);
    }
    // An unsupported claim is no error: the flag is cleared, a warning is logged and loading
    // continues.
    return TRANSCRIBE_OK;
  });
}

// Reads, then checks values, then bounds, stopping at the first failure. On failure hp may be
// partly filled and should not be used.
transcribe_status load_hparams(const gguf_context* gguf, Hparams& hp) {
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = read_keys(gguf, hp)) return st;
  if (auto st = check_values(hp)) return st;
  return check_bounds(hp, gguf_get_n_tensors(gguf));
}

// Binds each tensor by name, with its allowed types and expected shape, into w. Shapes follow ggml
// order, fastest dimension first, so a matrix is {inputs, outputs}.
transcribe_status load_weights(ggml_context* ctx, const Hparams& hp, Weights& w) {
  // Held in a named local so that it stays in force until the function returns, including the call
  // to bind_decoder_layers.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorBinder bind(ctx, kFamily);
  const int64_t de = hp.enc_d_model;
  const int64_t fe = hp.enc_ffn_dim;
  const int64_t d = hp.dec_d_model;
  const int64_t f = hp.dec_ffn_dim;
  const auto& c = hp.conv_channels;
  const auto& k = hp.conv_kernel_sizes;
  // Kernels are {width, input channels, output channels}, and the first reads one channel of raw
  // samples. With kernel sizes [127, 7, 3] and channels [288, 576, 288] the three are {127, 1,
  // 288}, {7, 288, 576} and {3, 576, 288}. The first convolution has no bias slot.
  bind(w.conv0_w, "enc.conv.0.weight", kConv, {k[0], 1, c[0]});
  bind(w.conv1_w, "enc.conv.1.weight", kConv, {k[1], c[0], c[1]});
  bind(w.conv1_b, "enc.conv.1.bias", kVector, {c[1]});
  bind(w.conv2_w, "enc.conv.2.weight", kConv, {k[2], c[1], c[2]});
  bind(w.conv2_b, "enc.conv.2.bias", kVector, {c[2]});
  bind(w.conv_norm_w, "enc.conv.norm.weight", kVector, {de});
  bind(w.conv_norm_b, "enc.conv.norm.bias", kVector, {de});
  bind(w.enc_final_norm, "enc.final_norm.weight", kVector, {de});
  if (!bind.ok()) return bind.status();
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
  // A failed bind ends the loop before the next layer; the status is returned by the check after
  // the decoder's two single tensors.
  for (int i = 0; i < hp.enc_n_layers && bind.ok(); ++i) {
    EncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
    bind.layer(l.norm_attn, "enc.blocks.%d.norm_attn.weight", i, kVector, {de});
    bind.layer(l.attn_q, "enc.blocks.%d.attn.q.weight", i, kMatrix, {de, de});
    bind.layer(l.attn_k, "enc.blocks.%d.attn.k.weight", i, kMatrix, {de, de});
    bind.layer(l.attn_v, "enc.blocks.%d.attn.v.weight", i, kMatrix, {de, de});
    bind.layer(l.attn_out, "enc.blocks.%d.attn.out.weight", i, kMatrix, {de, de});
    bind.layer(l.norm_ffn, "enc.blocks.%d.norm_ffn.weight", i, kVector, {de});
    bind.layer(l.fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, kMatrix, {de, fe});
    bind.layer(l.fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, kVector, {fe});
    bind.layer(l.fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, kMatrix, {fe, de});
    bind.layer(l.fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, kVector, {de});
  }
  // One row of width d per token. This tensor is also the output head, which is why its shape must
  // match the vocabulary exactly.
  bind(w.token_embd, "dec.token_embd.weight", kMatrix, {d, hp.vocab_size});
  bind(w.dec_final_norm, "dec.final_norm.weight", kVector, {d});
  if (!bind.ok()) return bind.status();
  return bind_decoder_layers(ctx, kFamily, d, f, hp.dec_n_layers, w.dec_layers);
}

// Builds a table of slots, names and shapes for each layer and walks it in order, returning at the
// first failure. Earlier contents of layers are discarded, and after a failure the remaining slots
// stay null. n_layers must not be negative, as it is cast to size_t.
transcribe_status bind_decoder_layers(const ggml_context* weights, const char* family, int64_t d, int64_t ffn_dim,
                                      int32_t n_layers, std::vector<DecoderLayer>& layers) {
  // For a vector the second extent is a 0 placeholder that is never passed on.
  struct LayerTensor {
    ggml_tensor** slot;
    const char* part;
    bool matrix;
    std::array<int64_t, 2> ne;
  };
  const int64_t f = ffn_dim;
  layers.assign(static_cast<size_t>(n_layers), DecoderLayer{});
  TensorBinder bind(weights, family);
  char name[128];
  for (int i = 0; i < n_layers; ++i) {
    DecoderLayer& l = layers[static_cast<size_t>(i)];
    // Rebuilt for each layer because the slots point into that layer's record; the vector must not
    // be resized while they are in use. fc1 is twice as wide as fc2's input because it yields
    // value and gate halves: with d = 288 and ffn_dim = 1152, fc1 is {288, 2304} and fc2 {1152,
    // 288}.
    const LayerTensor table[] = {
        {&l.norm_self, "norm_self.weight", false, {d, 0}},
        {&l.self_q, "self_attn.q.weight", true, {d, d}},
        {&l.self_k, "self_attn.k.weight", true, {d, d}},
        {&l.self_v, "self_attn.v.weight", true, {d, d}},
        {&l.self_out, "self_attn.out.weight", true, {d, d}},
        {&l.norm_cross, "norm_cross.weight", false, {d, 0}},
        {&l.cross_q, "cross_attn.q.weight", true, {d, d}},
        {&l.cross_k, "cross_attn.k.weight", true, {d, d}},
        {&l.cross_v, "cross_attn.v.weight", true, {d, d}},
        {&l.cross_out, "cross_attn.out.weight", true, {d, d}},
        {&l.norm_ffn, "norm_ffn.weight", false, {d, 0}},
        {&l.fc1_w, "ffn.fc1.weight", true, {d, 2 * f}},
        {&l.fc1_b, "ffn.fc1.bias", false, {2 * f, 0}},
        {&l.fc2_w, "ffn.fc2.weight", true, {f, d}},
        {&l.fc2_b, "ffn.fc2.bias", false, {d, 0}},
    };
    for (const LayerTensor& t : table) {
      // The longest name, with a ten-digit index and "cross_attn.out.weight", takes 43 characters,
      // well within the buffer.
      std::snprintf(name, sizeof name, "dec.blocks.%d.%s", i, t.part);
      // The span's length tells a matrix from a vector: two extents or just the first.
      bind(*t.slot, name, t.matrix ? kMatrix : kVector, std::span<const int64_t>(t.ne.data(), t.matrix ? 2 : 1));
      if (!bind.ok()) return bind.status();
    }
  }
  return TRANSCRIBE_OK;
}

// Runs the whole load and hands the caller ownership through *out. On any failure *out is left
// untouched and the unique_ptr destroys the partial model.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<MoonshineModel>();
  // kFamily is passed twice: first as the variant for a file that names none, then as the start of
  // messages.
  if (auto st = open_model(*ctx, *model, &kDescriptor, kFamily, cohere::set_capabilities, kFamily)) return st;
  const gguf_context* g = ctx->gguf.get();
  if (auto st = model->tokenizer_.load(g)) return st;
  if (auto st = load_hparams(g, model->hparams)) return st;
  const Hparams& hp = model->hparams;
  // Each decoder position stands for 250 ms of audio, so 194 positions give 48500 ms. The product
  // is taken in 64 bits. It is set after open_model, which fills the capabilities, and after
  // load_hparams, which supplies the count.
  model->caps.max_audio_ms = hp.max_position_embeddings > 0 ? int64_t{hp.max_position_embeddings} * 250 : 0;

  // Filled by the directory step and needed again by place_weights, so it has to outlive both
  // calls.
  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weights_ctx, second)) return st;
  // Names, types and shapes are checked before place_weights runs, so a mismatched file fails
  // before that step.
  if (auto st = load_weights(model->weights_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;
  // Reached only when every step has succeeded, and called while the unique_ptr still owns the
  // model.
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine

// Loading the diarizer: its keys with their checks, the encoder and head
// tensors (under a prefix for an embedded diarizer), the BatchNorm fold and
// the standalone model with its front end and devices.
#include "arch/sortformer/sortformer.hpp"

#include "family_loading.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <cstdio>
#include <cstring>
#include <span>

namespace transcribe::sortformer {
namespace {

// Turns a GGUF file, or the diarizer part of another family's file, into bound and checked network
// weights. Keys are read and validated first, the encoder's own parameters are derived from them,
// the tensor count is compared with the layer counts, and then the encoder and head tensors are
// bound by name and shape. A standalone load goes on to place the weights on a device and fold the
// batch norms; an embedded one stops after binding and leaves those steps to its caller. A failing
// step returns its status at once.
constexpr auto kVector = kVectorTypes;
constexpr auto kMatrix = kMatrixTypes;

// Puts the broken rule into the family's message and returns the refusal status, so a check fits
// on one line.
transcribe_status invalid(const char* rule) { return refuse("sortformer: invalid hparams: %s", rule); }

// Every key is read by its exact type, with the diarizer's own texts.
constexpr KeyTexts kKeyTexts{"%s: missing KV %s", "%s: KV %s has wrong type",
                             "%s: invalid hparams: %s=%u above 2147483647"};

// Halves three times, rounding up: 80 bins become 40, 20 and 10, and 81 become 41, 21 and 11.
// These three steps are why the subsampling factor must be 8.
int64_t freq_after_front(int64_t bins) {
  for (int i = 0; i < 3; ++i) bins = (bins - 1) / 2 + 1;
  return bins;
}

// Binds head tensors with the family's shape check on the first two
// extents; further extents must be 1 and the type one the graphs take.
// Not the kit's TensorBinder: only this head reports both extents of a
// mismatch in one line, and its messages stay as they are.
struct HeadBinder {
  ggml_context* ctx;
  const char* prefix;
  // Stays false after the first failure, so later calls do nothing and the log holds the first
  // cause alone.
  bool ok = true;

  // A negative want1 asks for a vector, and a negative want0 accepts any first extent.
  void operator()(ggml_tensor*& slot, const char* suffix, int64_t want0, int64_t want1) {
    if (!ok) return;
    char name[160];
    std::snprintf(name, sizeof name, "%s%s", prefix, suffix);
    ggml_tensor* t = find_weight(ctx, name);
    // Cleared before the checks, so a tensor that fails them leaves null behind.
    slot = nullptr;
    if (t == nullptr) {
      transcribe_log(kLogError, "sortformer: missing tensor %s", name);
      ok = false;
      return;
    }
    // A vector must have 1 as its second extent, so a matrix with the right first extent is still
    // refused.
    const bool vector = want1 < 0;
    if ((want0 >= 0 && t->ne[0] != want0) || (!vector && t->ne[1] != want1) || (vector && t->ne[1] != 1) ||
        t->ne[2] != 1 || t->ne[3] != 1) {
      transcribe_log(kLogError, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]", name,
                     static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                     static_cast<long long>(want0), static_cast<long long>(want1));
      ok = false;
      return;
    }
    // Under the family's table a matrix it does not name takes the float
    // types alone.
    const QuantisableTable* table = active_quantisable_table();
    // Applies while a quantisable table is active. With none active, a matrix may have any type in
    // kMatrix.
    const bool floats_only = !vector && table != nullptr && !quantisable(*table, name);
    bool allowed = false;
    for (ggml_type type : vector ? kVector : kMatrix)
      allowed = allowed || (t->type == type && (!floats_only || type == GGML_TYPE_F32 || type == GGML_TYPE_F16 ||
                                                type == GGML_TYPE_BF16));
    if (!allowed) {
      transcribe_log(kLogError, "sortformer: tensor %s has unsupported type %s", name, ggml_type_name(t->type));
      ok = false;
      return;
    }
    slot = t;
  }
};

}  // namespace

SortformerModel::~SortformerModel() {
  // The folded batch-norm tensors have a buffer and a context of their own, apart from the loaded
  // weights. The buffer was allocated on one of the model's backends, so both are passed as the
  // steps to run first.
  release_model_weights(weights_ctx, storage, devices, primary_backend,
                        {.first = {ReleaseStep::buffer(bn_buffer), ReleaseStep::context(bn_ctx)}});
  frontend.reset();
}

// Reads the keys in groups and checks them in two stages: presence and type through the reader,
// then the rules between values. The order of the rules decides which message a file with several
// faults gets. On failure hp may be partly filled.
transcribe_status load_hparams(const gguf_context* g, SortformerHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  struct IntKey {
    const char* key;
    // A pointer to member lets one loop fill the fields from a table; a new integer key needs a
    // table line and a field.
    int32_t SortformerHParams::*field;
  };
  static constexpr IntKey kEncoder[] = {
      {"stt.sortformer.max_speakers", &SortformerHParams::max_speakers},
      {"stt.sortformer.frame_hop", &SortformerHParams::frame_hop},
      {"stt.sortformer.encoder.n_layers", &SortformerHParams::enc_n_layers},
      {"stt.sortformer.encoder.d_model", &SortformerHParams::enc_d_model},
      {"stt.sortformer.encoder.n_heads", &SortformerHParams::enc_n_heads},
      {"stt.sortformer.encoder.d_ff", &SortformerHParams::enc_d_ff},
      {"stt.sortformer.encoder.conv_kernel", &SortformerHParams::enc_conv_kernel},
      {"stt.sortformer.encoder.subsampling_factor", &SortformerHParams::enc_subsampling_factor},
      {"stt.sortformer.encoder.subsampling_channels", &SortformerHParams::enc_subsampling_channels},
      {"stt.sortformer.encoder.feat_in", &SortformerHParams::enc_feat_in},
      {"stt.sortformer.encoder.pos_emb_max_len", &SortformerHParams::enc_pos_emb_max_len},
  };
  static constexpr IntKey kTransformer[] = {
      {"stt.sortformer.transformer.n_layers", &SortformerHParams::tf_n_layers},
      {"stt.sortformer.transformer.d_model", &SortformerHParams::tf_d_model},
      {"stt.sortformer.transformer.n_heads", &SortformerHParams::tf_n_heads},
      {"stt.sortformer.transformer.d_ff", &SortformerHParams::tf_d_ff},
  };
  static constexpr IntKey kFrontend[] = {
      {"stt.frontend.num_mels", &SortformerHParams::num_mels},
      {"stt.frontend.sample_rate", &SortformerHParams::sample_rate},
      {"stt.frontend.n_fft", &SortformerHParams::n_fft},
      {"stt.frontend.win_length", &SortformerHParams::win_length},
      {"stt.frontend.hop_length", &SortformerHParams::hop_length},
  };
  static constexpr IntKey kStream[] = {
      {"stt.sortformer.stream.chunk_len", &SortformerHParams::stream_chunk_len},
      {"stt.sortformer.stream.spkcache_len", &SortformerHParams::stream_spkcache_len},
      {"stt.sortformer.stream.fifo_len", &SortformerHParams::stream_fifo_len},
      {"stt.sortformer.stream.spkcache_update_period", &SortformerHParams::stream_update_period},
  };
  KeyReader r(g, kFamily, "", kKeyTexts);
  auto ints = [&](std::span<const IntKey> keys) {
    // Stored values are unsigned, and those above 2147483647 are refused, so the fields are not
    // negative afterwards.
    for (const IntKey& k : keys) r.i32_checked(k.key, hp.*(k.field));
  };
  ints(kEncoder);
  r.str("stt.sortformer.encoder.conv_norm_type", hp.enc_conv_norm_type);
  ints(kTransformer);
  r.str("stt.sortformer.transformer.activation", hp.tf_activation);
  // An optional key: a file without it counts as post-LN, the form accepted below.
  r.opt_bool("stt.sortformer.transformer.pre_ln", false, hp.tf_pre_ln);
  ints(kFrontend);
  r.str("stt.frontend.window", hp.window).str("stt.frontend.normalize", hp.normalize);
  r.f32("stt.frontend.dither", hp.dither).f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
  ints(kStream);
  // The reader gathers failures, so one test after the last key is enough. It must precede the
  // rules, which use the values.
  if (!r.ok()) return r.status();

  // Zero heads are caught first, because the remainder would divide by zero.
  if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0)
    return refuse("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model, hp.tf_n_heads);
  if (hp.tf_pre_ln) return refuse("sortformer: pre_ln=true transformer not supported (post-LN only)");
  // Values that divide, size or shape something later.
  if (hp.max_speakers < 1) return invalid("max_speakers must be at least 1");
  if (hp.frame_hop < 1) return invalid("frame_hop must be at least 1");
  if (hp.sample_rate < 1) return invalid("sample_rate must be at least 1");
  if (hp.enc_d_model < 1) return invalid("encoder d_model must be at least 1");
  if (hp.enc_n_heads < 1 || hp.enc_d_model % hp.enc_n_heads != 0)
    return invalid("encoder n_heads must be at least 1 and divide d_model");
  if (hp.enc_d_ff < 1) return invalid("encoder d_ff must be at least 1");
  if (hp.enc_subsampling_channels < 1) return invalid("encoder subsampling_channels must be at least 1");
  if (hp.tf_d_model < 1) return invalid("transformer d_model must be at least 1");
  if (hp.tf_d_ff < 1) return invalid("transformer d_ff must be at least 1");
  // An odd kernel has a centre step with equal sides, such as 4 + 1 + 4 for 9.
  if (hp.enc_conv_kernel < 1 || hp.enc_conv_kernel % 2 == 0) return invalid("encoder conv_kernel must be odd");
  if (hp.enc_subsampling_factor != 8) return invalid("encoder subsampling_factor must be 8");
  if (hp.num_mels < 1) return invalid("num_mels must be at least 1");
  if (hp.n_fft < 2) return invalid("n_fft must be at least 2");
  // The window is laid inside one transform, so it cannot be longer than n_fft.
  if (hp.win_length < 1 || hp.win_length > hp.n_fft) return invalid("win_length must be between 1 and n_fft");
  if (hp.hop_length < 1) return invalid("hop_length must be at least 1");
  return TRANSCRIBE_OK;
}

// Fills the parameter set that the shared encoder code expects. It copies without checking, so
// load_hparams must have succeeded before.
void derive_encoder_hparams(const SortformerHParams& hp, parakeet::ParakeetHParams& e) {
  e.n_layers = hp.enc_n_layers;
  e.d_model = hp.enc_d_model;
  e.n_heads = hp.enc_n_heads;
  e.d_ff = hp.enc_d_ff;
  e.conv_kernel = hp.enc_conv_kernel;
  e.subsampling_factor = hp.enc_subsampling_factor;
  e.subsampling_channels = hp.enc_subsampling_channels;
  e.pos_emb_max_len = hp.enc_pos_emb_max_len;
  // From here to the norm type, the settings are constants of this family and not values from the
  // file.
  e.use_bias = true;
  e.xscaling = true;
  e.att_context_left = -1;
  e.att_context_right = -1;
  e.att_context_style = parakeet::kStyleRegular;
  e.conv_context_left = -1;
  e.conv_context_right = -1;
  e.conv_norm_type = parakeet::kBatchNorm;
  e.num_mels = hp.num_mels;
  e.sample_rate = hp.sample_rate;
  e.n_fft = hp.n_fft;
  e.win_length = hp.win_length;
  e.hop_length = hp.hop_length;
  e.normalize = hp.normalize;
  e.dither = hp.dither;
  e.pre_emphasis = hp.pre_emphasis;
}

// Compares the layer counts with the tensors present before anything is sized by them. A header
// that claims a huge number of layers is refused here, ahead of the resize in load_weights.
transcribe_status check_tensor_count(const ggml_context* weights, const SortformerHParams& hp, const char* prefix) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const char* p = prefix != nullptr ? prefix : "";
  const size_t plen = std::strlen(p);
  int64_t held = 0;
  auto* ctx = const_cast<ggml_context*>(weights);
  // An empty prefix has length 0 and matches every name, so a standalone file has all its tensors
  // counted; an embedded network counts its own alone.
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t))
    if (std::strncmp(ggml_get_name(t), p, plen) == 0) ++held;
  // A transformer layer binds 16 tensors, and the final 8 are the head's weights and biases. Two
  // encoder layers and one transformer layer need 12 + 78 + 16 + 8 = 114. The 64-bit factors keep
  // large counts from overflowing.
  const int64_t needed = 12 + 39 * int64_t{hp.enc_n_layers} + 16 * int64_t{hp.tf_n_layers} + 8;
  // More tensors than needed are accepted; fewer are not.
  if (held < needed)
    return refuse("sortformer: invalid hparams: %d encoder and %d transformer layers need %lld tensors, the file "
                  "holds %lld",
                  hp.enc_n_layers, hp.tf_n_layers, static_cast<long long>(needed), static_cast<long long>(held));
  return check_graph_depths(kFamily, {{int64_t{hp.enc_n_layers} + hp.tf_n_layers, graph_nodes(hp)}});
}

transcribe_status load_conformer_weights(ggml_context* ctx, const parakeet::ParakeetHParams& hp,
                                         parakeet::ParakeetEncoderWeights& w, const char* prefix) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  FcBinder bind{ctx, kFamily, prefix, "sortformer: missing conformer tensor %s"};
  // The frequency extent left after the three halvings fixes the shape expected of the front
  // part's projection.
  if (auto st = fastconformer_bind_pre_encode(bind, "enc.", hp.subsampling_channels, freq_after_front(hp.num_mels),
                                              hp.d_model, w.pre_encode))
    return st;
  return fastconformer_bind_blocks(bind, "enc.", parakeet::encoder_hparams(hp), FcBlockOptions{}, w.blocks);
}

transcribe_status load_weights(ggml_context* ctx, const SortformerHParams& hp, SortformerHeadWeights& w,
                               const char* prefix) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  HeadBinder bind{ctx, prefix != nullptr ? prefix : ""};
  // In ggml the first extent is the input width, so a matrix from E to D is asked for as (E, D).
  const int64_t D = hp.tf_d_model, E = hp.enc_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
  bind(w.encoder_proj_weight, "diar.encoder_proj.weight", E, D);
  bind(w.encoder_proj_bias, "diar.encoder_proj.bias", D, -1);
  w.layers.resize(static_cast<size_t>(hp.tf_n_layers));
  // Stops at the first layer that fails, instead of walking through the rest with a binder that no
  // longer acts.
  for (int32_t l = 0; l < hp.tf_n_layers && bind.ok; ++l) {
    SortformerLayerWeights& lw = w.layers[static_cast<size_t>(l)];
    // One buffer serves the whole layer, since the binder copies the name into its own before it
    // looks the tensor up.
    char name[96];
    auto t = [&](ggml_tensor*& slot, const char* suffix, int64_t a, int64_t b) {
      std::snprintf(name, sizeof name, "tf.blocks.%d.%s", l, suffix);
      bind(slot, name, a, b);
    };
    t(lw.norm_1_weight, "norm_1.weight", D, -1);
    t(lw.norm_1_bias, "norm_1.bias", D, -1);
    t(lw.q_weight, "attn.q.weight", D, D);
    t(lw.q_bias, "attn.q.bias", D, -1);
    t(lw.k_weight, "attn.k.weight", D, D);
    t(lw.k_bias, "attn.k.bias", D, -1);
    t(lw.v_weight, "attn.v.weight", D, D);
    t(lw.v_bias, "attn.v.bias", D, -1);
    t(lw.out_weight, "attn.out.weight", D, D);
    t(lw.out_bias, "attn.out.bias", D, -1);
    t(lw.norm_2_weight, "norm_2.weight", D, -1);
    t(lw.norm_2_bias, "norm_2.bias", D, -1);
    // The feed-forward part widens from D to F and returns to D, so the two matrices have swapped
    // extents and the first bias has F values.
    t(lw.ff_in_weight, "ff.in.weight", D, F);
    t(lw.ff_in_bias, "ff.in.bias", F, -1);
    t(lw.ff_out_weight, "ff.out.weight", F, D);
    t(lw.ff_out_bias, "ff.out.bias", D, -1);
  }
  bind(w.fc1_weight, "diar.fc1.weight", D, D);
  bind(w.fc1_bias, "diar.fc1.bias", D, -1);
  bind(w.single_spk_head_weight, "diar.single_spk_head.weight", D, S);
  bind(w.single_spk_head_bias, "diar.single_spk_head.bias", S, -1);
  // Takes 2 * D inputs where single_spk_head takes D: with D = 192 that is 384 against 192.
  bind(w.spk_head_weight, "diar.spk_head.weight", 2 * D, S);
  bind(w.spk_head_bias, "diar.spk_head.bias", S, -1);
  return bind.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status fuse_batch_norm(std::vector<FastConformerBlockWeights>& blocks, int32_t channels,
                                  ggml_backend_t backend, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer) {
  return fastconformer_fuse_batch_norm(blocks, channels, backend, out_ctx, out_buffer);
}

// Fills a network from tensors that another family's loader has already opened. It neither places
// weights nor folds batch norms; the caller does that with fuse_net_batch_norm once the tensor
// data is in place.
transcribe_status load_embedded(const gguf_context* gguf, ggml_context* weights, const char* prefix,
                                SortformerNet& net) {
  if (gguf == nullptr || weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = load_hparams(gguf, net.hparams)) return st;
  derive_encoder_hparams(net.hparams, net.encoder);
  if (auto st = check_tensor_count(weights, net.hparams, prefix)) return st;
  if (auto st = load_conformer_weights(weights, net.encoder, net.weights, prefix)) return st;
  return load_weights(weights, net.hparams, net.head, prefix);
}

transcribe_status fuse_net_batch_norm(SortformerNet& net, ggml_backend_t backend, ggml_context** out_ctx,
                                      ggml_backend_buffer_t* out_buffer) {
  // The batch norms work on the encoder's width, so enc_d_model is the channel count. The new
  // context and buffer go back through the out pointers, and whoever receives them has to release
  // them.
  return fuse_batch_norm(net.weights.blocks, net.hparams.enc_d_model, backend, out_ctx, out_buffer);
}

bool supports_ext(const transcribe_model* model, int32_t kind, uint32_t tag) {
  // Checks for null before anything else and answers true for a single combination of kind and
  // tag.
  return model != nullptr && kind == 2 && tag == kExtTag;
}

// Starts from the values in the file and then overrides those this network fixes: a range of 0 to
// 8000, constant padding and a frame count that is rounded up.
MelConfig frontend_config(const SortformerHParams& hp) {
  MelConfig c = mel_config_from(hp);
  c.f_min = 0.0f;
  c.f_max = 8000.0f;
  // The stored window name is not used: the network was trained on this one.
  c.window = "hann_symmetric";
  c.pad_mode = "constant";
  c.ceil_frames = true;
  return c;
}

// Builds the standalone model step by step and writes to out after the last one, so a failed load
// leaves the caller's pointer as it was.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  // Owned here until the end, so an early return destroys the partly built model through its
  // destructor.
  auto model = std::make_unique<SortformerModel>();
  // A diarizer serves no transcription: its head reads no capability keys.
  open_family_descriptor(*ctx, *model, &kDescriptor, kDefaultVariant);
  SortformerNet& net = model->net;
  if (auto st = load_hparams(ctx->gguf.get(), net.hparams)) return st;
  derive_encoder_hparams(net.hparams, net.encoder);
  model->frontend.reset();
  MelConfig mel = frontend_config(net.hparams);
  // Checks the geometry before the front end is built, because the configuration is moved into it
  // on the next line.
  if (auto st = check_mel_geometry(kFamily, mel)) return st;
  model->frontend = std::make_unique<MelFrontend>(std::move(mel));

  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weights_ctx, second)) return st;
  // Precedes the binding, which sizes the layer list by the counts in the header.
  if (auto st = check_tensor_count(model->weights_ctx, net.hparams, nullptr)) return st;
  {
    // A file of its own: its names are the table's. A network embedded in
    // another family's file carries that file's prefix and keeps the type
    // lists of the binders.
    const QuantisableScope quantisable(kQuantisable);
    // The table stays active for both calls and ends with this block; the head's binder looks it
    // up for each tensor.
    if (auto st = load_conformer_weights(model->weights_ctx, net.encoder, net.weights, nullptr)) return st;
    if (auto st = load_weights(model->weights_ctx, net.hparams, net.head, nullptr)) return st;
  }

  // Comes after the binding, so a file with missing or misshapen tensors is refused before any
  // device memory is filled.
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weights_ctx, *model, model->devices,
                              model->storage))
    return st;
  // Folding reads the stored batch-norm values, so the weights must already be placed. The results
  // go into the model's own context and buffer, which its destructor releases.
  if (auto st = fuse_batch_norm(net.weights.blocks, net.hparams.enc_d_model, model->devices.backends.back(),
                                &model->bn_ctx, &model->bn_buffer))
    return st;
  model->roles = TRANSCRIBE_ROLE_DIARIZE;
  model->features |= kFamilyFeatures;
  // Stops the clock while the model is still owned here, after the last step that takes time.
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sortformer

// Loading a Granite CTC file: capabilities, tokenizer, every key with its
// checks, the front end from the stored filter bank and window, every
// tensor, the weight storage and the BatchNorm fold; the session.
#include "arch/granite5_ctc/granite5_ctc.hpp"

#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>

namespace transcribe::granite5_ctc {
namespace {

// Turns an opened GGUF file into a ready model, and a model into a session. load drives the
// sequence: load_hparams reads the keys and ends in check_hparams, the stored filter bank and
// window complete the mel settings the front end is built from, load_weights binds and
// shape-checks the tensors, place_weights gives them storage, and fuse_batch_norm runs last on the
// placed values. Later steps size arrays and shapes from the hyperparameters, so these must have
// passed their checks first. A refusal at any step returns its status and leaves the caller's
// output pointer unwritten.
const auto kVector = kVectorTypes;
const auto kKernel = kKernelTypes;
const auto kMatrix = kMatrixTypes;

// Stored tensors per layer (the two folded slots are made at load).
constexpr int64_t kLayerTensors = 32;

// Walks the tensor list of the context; load_weights uses the total as an upper bound on how many
// layers the file can really describe.
int64_t count_tensors(ggml_context* ctx) {
  int64_t n = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) ++n;
  return n;
}

// The checks the format itself states, then the ones that keep the graph
// and the front end inside what they can index and divide.
transcribe_status check_hparams(const Granite5CtcHparams& hp) {
  // The front end has one implementation for each of these settings, so another value is refused
  // here instead of yielding features the encoder would read wrongly.
  if (hp.normalize != "per_utterance")
    return refuse("granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")", hp.normalize.c_str());
  if (hp.window != "hann_periodic")
    return refuse("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")", hp.window.c_str());
  if (hp.mel_norm != "htk")
    return refuse("granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
  if (hp.stack_factor != 2) return refuse("granite5_ctc: unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
  if (hp.delta_win_length != 3)
    return refuse("granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                  "win_length=3 special case)",
                  hp.delta_win_length);
  const int32_t delta_factor = hp.deltas ? 2 : 1;
  // Widened to 64 bits before multiplying, so a huge num_mels from the file cannot overflow. With
  // 80 mels, deltas on and two stacked frames this gives 80 * 2 * 2 = 320, which input_dim must
  // equal. The final 2 is the stack factor fixed by the check above.
  const int64_t produced = int64_t{hp.num_mels} * delta_factor * 2;
  if (produced != hp.input_dim)
    return refuse("granite5_ctc: frontend produces %d features (%d mel x %d delta x %d stack) but encoder.input_dim is %d",
                  static_cast<int>(produced), hp.num_mels, delta_factor, 2, hp.input_dim);
  // An odd kernel pads evenly, 15 taps needing 7 on each side. Zero counts as even and stops here,
  // while a negative odd size passes and is caught by the positive-value loop below.
  if (hp.conv_kernel_size % 2 == 0)
    return refuse("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel", hp.conv_kernel_size);
  if (hp.context_size <= 0) return refuse("granite5_ctc: context_size must be positive, got %d", hp.context_size);
  // Both ends are accepted: 0 and n_layers itself pass, unlike a subsample_layers entry, which
  // must be below n_layers.
  if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers)
    return refuse("granite5_ctc: self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);

  // Without a layer there are no input-stage masks, and a zero size makes
  // ggml assert while the graph is built.
  for (int32_t v : {hp.n_layers, hp.hidden, hp.n_heads, hp.head_dim, hp.intermediate, hp.input_dim, hp.output_dim,
                    hp.conv_kernel_size, hp.conv_expansion, hp.max_pos_emb})
    if (v < 1) return refuse("granite5_ctc: encoder hparams must be positive");
  // The position rows reach m +- (C - 1) of a table of 2m + 1 rows.
  if (hp.context_size - 1 > hp.max_pos_emb)
    return refuse("granite5_ctc: context_size (%d) - 1 exceeds max_pos_emb (%d)", hp.context_size, hp.max_pos_emb);
  // The file stores the id unsigned: compare that value, as one from 2^31 on
  // is negative once held in 32 signed bits and would pass a signed check.
  const uint32_t stored_blank = static_cast<uint32_t>(hp.blank_id);
  // The loop above has shown output_dim to be at least 1, so its cast is exact. With 100 classes,
  // id 99 passes and 100 is refused; an id held as -1 compares as 4294967295 and is refused too.
  if (stored_blank >= static_cast<uint32_t>(hp.output_dim))
    return refuse("granite5_ctc: blank_id %u is outside the %d CTC classes", stored_blank, hp.output_dim);
  // An even n_fft of at least 2 makes n_fft / 2 + 1 a proper bin count, as load_weights expects
  // for the filter bank, and the window may not be longer than the transform it is applied to.
  const bool frontend_ok = hp.n_fft >= 2 && hp.n_fft % 2 == 0 && hp.win_length >= 1 && hp.win_length <= hp.n_fft &&
                           hp.hop_length >= 1 && hp.num_mels >= 1 && hp.sample_rate >= 1;
  if (!frontend_ok)
    return refuse("granite5_ctc: frontend geometry does not fit (sample_rate %d, n_fft %d, win_length %d, hop_length %d, "
                  "num_mels %d)",
                  hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.num_mels);
  return TRANSCRIBE_OK;
}

}  // namespace

// The binary search needs ascending order, which load_hparams establishes by sorting. Code that
// fills subsample_layers another way must sort it as well. An empty list answers false for every
// layer.
bool Granite5CtcHparams::subsamples_at(int32_t layer) const {
  return std::binary_search(subsample_layers.begin(), subsample_layers.end(), layer);
}

// The folded BatchNorm tensors are handed to the shared teardown as a step of their own, because
// members are destroyed only after this body ends, when the backends have already been dealt with.
Granite5CtcModel::~Granite5CtcModel() {
  release_model_weights(weight_ctx, storage, devices, primary_backend,
                        {.after_storage = {ReleaseStep::call<&granite::FoldedBatchNorm::release>(folded)}});
  frontend.reset();
}

// The feature bits are OR-ed in, so bits already set on the model survive. load passes this
// function to open_family_model instead of calling it directly.
void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.supports_translate = 0;
  model->features |= kFamilyFeatures;
}

// Fills hp from the file and validates it as the last step, so callers may use the sizes without
// checking again once this returns OK. On failure hp can be partly filled and must not be used.
transcribe_status load_hparams(const gguf_context* g, Granite5CtcHparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (auto st = kv_opt_str(g, "stt.variant", kFamily, "", hp.variant)) return st;
  const std::string e = "stt.granite5_ctc.encoder.";
  // This reader carries the encoder prefix, so its keys are given by their short names; the second
  // reader further down has no prefix and takes full key names.
  KeyReader r(g, kFamily, e);
  r.i32("n_layers", hp.n_layers)
      .i32("hidden", hp.hidden)
      .i32("n_heads", hp.n_heads)
      .i32("head_dim", hp.head_dim)
      .i32("intermediate", hp.intermediate)
      .i32("input_dim", hp.input_dim)
      .i32("output_dim", hp.output_dim)
      .i32("conv_kernel_size", hp.conv_kernel_size)
      .i32("conv_expansion", hp.conv_expansion)
      .i32("context_size", hp.context_size)
      .i32("max_pos_emb", hp.max_pos_emb)
      .i32("self_cond_layer", hp.self_cond_layer);
  // The chained reads above report through this one status, so it has to be tested before n_layers
  // is used to judge the subsampling entries.
  if (auto st = r.status()) return st;
  hp.subsample_layers.clear();
  if (auto st = r.opt_i32_array("subsample_layers", hp.subsample_layers, nullptr, "%s: %s has wrong type").status())
    return st;
  // Sorted for the binary search in subsamples_at: a file listing 8, 4 ends up as 4, 8. A layer
  // listed twice still answers simply true, so duplicates do not halve twice.
  std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
  // Entries are zero-based layer indices, so with 16 layers 0 to 15 pass and 16 is refused. When
  // n_layers is 0 or negative, any entry is refused here, before check_hparams sees the count.
  for (int32_t entry : hp.subsample_layers)
    if (entry < 0 || entry >= hp.n_layers)
      return refuse("granite5_ctc: subsample_layers entry %d out of range [0, %d)", entry, hp.n_layers);

  KeyReader keys(g, kFamily);
  keys.i32("stt.granite5_ctc.blank_id", hp.blank_id);
  read_mel_keys(keys, hp,
                {{MelKey::type},
                 {MelKey::sample_rate},
                 {MelKey::num_mels},
                 {MelKey::n_fft},
                 {MelKey::win_length},
                 {MelKey::hop_length}});
  keys.i32("stt.frontend.delta_win_length", hp.delta_win_length).i32("stt.frontend.stack_factor", hp.stack_factor);
  // Files may omit pad_mode and mel_norm. The default for mel_norm is the one value check_hparams
  // accepts, so a file without that key still loads.
  read_mel_keys(keys, hp,
                {{MelKey::window},
                 {MelKey::normalize},
                 mel_optional(MelKey::pad_mode, "reflect"),
                 mel_optional(MelKey::mel_norm, "htk"),
                 {MelKey::dither}});
  // A missing deltas key means deltas are on, which doubles the feature count that check_hparams
  // compares with input_dim.
  keys.f32("stt.frontend.logmel_floor_db", hp.logmel_floor_db).opt_bool("stt.frontend.deltas", true, hp.deltas);
  if (auto st = keys.status()) return st;
  return check_hparams(hp);
}

// Binds each stored tensor to its slot by name, allowed types and exact shape. Shapes follow
// ggml's order with the input width first, so {input_dim, D} maps input_dim values to D. It works
// on tensor descriptions alone and runs before place_weights, so a mismatch is found before weight
// storage is made.
transcribe_status load_weights(ggml_context* ctx, const Granite5CtcHparams& hp, Granite5CtcEncoderWeights& w) {
  // Lives until the function returns, so the family's table of quantisable names covers every bind
  // below.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Products are formed in 64 bits because their factors come straight from the file. A, the total
  // attention width, need not equal D: the query projection goes from D to A and the output
  // projection returns from A to D.
  const int64_t D = hp.hidden, A = int64_t{hp.n_heads} * hp.head_dim, F = hp.intermediate, V = hp.output_dim;
  const int64_t K = hp.conv_kernel_size, I = int64_t{hp.hidden} * hp.conv_expansion, m = hp.max_pos_emb;
  TensorBinder bind(ctx, kFamily);
  bind(w.input_linear_w, "enc.input_linear.weight", kMatrix, {int64_t{hp.input_dim}, D});
  bind(w.input_linear_b, "enc.input_linear.bias", kVector, {D});
  bind(w.ctc_proj_w, "enc.ctc_proj.weight", kMatrix, {D, V});
  bind(w.ctc_proj_b, "enc.ctc_proj.bias", kVector, {V});
  // Runs opposite to ctc_proj, from the V classes back to the hidden width, hence the swapped
  // shape.
  bind(w.ctc_bypass_w, "enc.ctc_bypass.weight", kMatrix, {V, D});
  bind(w.ctc_bypass_b, "enc.ctc_bypass.bias", kVector, {D});
  if (!bind.ok()) return bind.status();
  // The layer count comes from the file: size nothing it cannot hold.
  const int64_t held = count_tensors(ctx);
  // At 32 tensors a layer, 16 layers need 512. A file holding fewer is refused before the layer
  // vector is allocated.
  if (!tensors_fit(held, {{kLayerTensors, hp.n_layers}}, 0))
    return refuse("granite5_ctc: %d layers need more tensors than the file holds (%lld)", hp.n_layers,
                  static_cast<long long>(held));
  if (auto st = check_graph_depths(kFamily, {{hp.n_layers, encoder_graph_nodes(hp.n_layers)}})) return st;
  // Layers start with empty slots. The table below fills 32 of them, and the two for the folded
  // BatchNorm stay empty until fuse_batch_norm.
  w.layers.assign(static_cast<size_t>(hp.n_layers), GraniteConformerLayer{});
  // One row of the per-layer table. The type list is a borrowed span into the constants at the
  // top, which outlive it; the shape is owned by the row.
  struct Slot {
    int index;
    const char* suffix;
    std::span<const ggml_type> types;
    std::vector<int64_t> shape;
  };
  const std::vector<Slot> table = {
      {kGcNormFf1W, "norm_ff1.weight", kVector, {D}},
      {kGcNormFf1B, "norm_ff1.bias", kVector, {D}},
      {kGcFf1UpW, "ff1.linear1.weight", kMatrix, {D, F}},
      {kGcFf1UpB, "ff1.linear1.bias", kVector, {F}},
      {kGcFf1DownW, "ff1.linear2.weight", kMatrix, {F, D}},
      {kGcFf1DownB, "ff1.linear2.bias", kVector, {D}},
      {kGcNormAttnW, "norm_attn.weight", kVector, {D}},
      {kGcNormAttnB, "norm_attn.bias", kVector, {D}},
      {kGcAttnQW, "attn.q.weight", kMatrix, {D, A}},
      {kGcAttnKvW, "attn.kv.weight", kMatrix, {D, 2 * A}},
      {kGcAttnOutW, "attn.out.weight", kMatrix, {A, D}},
      {kGcAttnOutB, "attn.out.bias", kVector, {D}},
      {kGcRelPosEmb, "attn.rel_pos_emb.weight", kMatrix, {int64_t{hp.head_dim}, 2 * m + 1}},
      {kGcNormConvW, "norm_conv.weight", kVector, {D}},
      {kGcNormConvB, "norm_conv.bias", kVector, {D}},
      {kGcPw1W, "conv.pointwise1.weight", kMatrix, {D, 2 * I}},
      {kGcPw1B, "conv.pointwise1.bias", kVector, {2 * I}},
      {kGcDwW, "conv.depthwise.weight", kKernel, {K, 1, I}},
      {kGcBnW, "conv.bn.weight", kVector, {I}},
      {kGcBnB, "conv.bn.bias", kVector, {I}},
      {kGcBnMean, "conv.bn.running_mean", kVector, {I}},
      {kGcBnVar, "conv.bn.running_var", kVector, {I}},
      {kGcPw2W, "conv.pointwise2.weight", kMatrix, {I, D}},
      {kGcPw2B, "conv.pointwise2.bias", kVector, {D}},
      {kGcNormFf2W, "norm_ff2.weight", kVector, {D}},
      {kGcNormFf2B, "norm_ff2.bias", kVector, {D}},
      {kGcFf2UpW, "ff2.linear1.weight", kMatrix, {D, F}},
      {kGcFf2UpB, "ff2.linear1.bias", kVector, {F}},
      {kGcFf2DownW, "ff2.linear2.weight", kMatrix, {F, D}},
      {kGcFf2DownB, "ff2.linear2.bias", kVector, {D}},
      {kGcNormPostW, "norm_out.weight", kVector, {D}},
      {kGcNormPostB, "norm_out.bias", kVector, {D}},
  };
  // The longest name, the position table with a ten-digit layer number, takes 45 characters, so
  // nothing is truncated. A much longer suffix would need this size looked at again.
  char name[128];
  for (int32_t l = 0; l < hp.n_layers; ++l) {
    GraniteConformerLayer& layer = w.layers[static_cast<size_t>(l)];
    for (const Slot& s : table) {
      std::snprintf(name, sizeof name, "enc.blocks.%d.%s", l, s.suffix);
      if (bind(layer.slot[static_cast<size_t>(s.index)], name, s.types, std::span<const int64_t>(s.shape)) == nullptr)
        return bind.status();
    }
  }
  // A real transform of n_fft points has n_fft / 2 + 1 distinct bins, 257 for 512. Binding both
  // front-end tables here puts them through the same type and shape checks as the weights.
  const int64_t bins = hp.n_fft / 2 + 1;
  bind(w.mel_filterbank, "frontend.mel_filterbank", kVector, {bins, int64_t{hp.num_mels}});
  bind(w.window, "frontend.window", kVector, {int64_t{hp.win_length}});
  return bind.status();
}

// Hands over the last backend in the model's list, or null when the list is empty. It must follow
// place_weights, since the fold computes from BatchNorm values that have to be in storage by then.
transcribe_status fuse_batch_norm(Granite5CtcModel& model) {
  ggml_backend_t backend = model.devices.backends.empty() ? nullptr : model.devices.backends.back();
  return granite::fuse_batch_norm(model.weights.layers, model.hparams.inner(), backend, model.folded, kFamily);
}

// These three values are not read from the file. The upper band edge is half the sample rate, 8000
// Hz at 16000 Hz, so it follows the rate in the file.
MelConfig mel_config(const Granite5CtcHparams& hp) {
  MelConfig c = mel_config_from(hp);
  c.pre_emphasis = 0.0f;
  c.f_min = 0.0f;
  c.f_max = static_cast<float>(hp.sample_rate) / 2.0f;
  return c;
}

// The model stays in a unique_ptr until the end, so each early return destroys whatever has been
// built so far through the destructor above.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<Granite5CtcModel>();
  const auto transcribe_only = [](transcribe_model& m) {
    // The run reads no option: a translation or language-detection request
    // would be answered with a plain transcription reported as success.
    if (m.caps.supports_translate != 0 || m.caps.supports_language_detect != 0) {
      transcribe_log(kLogWarn, "granite5_ctc: the file claims translation or language detection; this family only "
                               "transcribes, the capabilities are cleared");
      m.caps.supports_translate = 0;
      m.caps.supports_language_detect = 0;
    }
    return TRANSCRIBE_OK;
  };
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, kDefaultVariant, set_capabilities, transcribe_only))
    return st;
  const gguf_context* g = ctx->gguf.get();
  if (auto st = model->tokenizer_.load(g)) return st;
  Granite5CtcHparams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;

  MelConfig mc = mel_config(hp);
  const StoredTableRules tables{
      {TableNeed::kRequired, "granite5_ctc: frontend.mel_filterbank is missing or unreadable", true},
      {TableNeed::kRequired, "granite5_ctc: frontend.window is missing or unreadable", true},
      true,
      nullptr};
  // Must come before the front end is constructed, because mc is what it is built from and the
  // stored tables have to be in it by then.
  if (auto st = read_stored_tables(g, *ctx, kFamily, mc, tables)) return st;
  model->frontend.reset();
  model->frontend.emplace(mc);

  // Second handle on the file, filled by open_tensor_directory and used by place_weights, so it
  // has to stay open across load_weights.
  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weight_ctx, second)) return st;
  if (auto st = load_weights(model->weight_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weight_ctx, *model, model->devices,
                              model->storage))
    return st;
  if (auto st = fuse_batch_norm(*model)) return st;
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

// The descriptor comparison rejects models of another family before the cast confirms the concrete
// type. The session keeps a plain pointer to the model and does not own it, so the model must
// outlive the session.
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr || model == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (dynamic_cast<Granite5CtcModel*>(model) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<Granite5CtcSession>();
  session->model = model;
  read_session_params(params, *session, ContextLength::kLeaveZero);
  // A negative thread count is kept as the default (0) here, as this family always did.
  session->n_threads = std::max(session->n_threads, 0);
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite5_ctc

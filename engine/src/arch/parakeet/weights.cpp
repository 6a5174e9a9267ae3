// Binding a Parakeet file's tensors, the BatchNorm fold and the promotion
// of F16 point-wise kernels.
#include "arch/parakeet/parakeet.hpp"

#include "family_loading.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"

#include <cstdint>

namespace transcribe::parakeet {

namespace {

constexpr const char* kOwner = "parakeet";

const auto kVector = kVectorTypes;
const auto kKernel = kKernelTypes;
const auto kMatrix = kMatrixTypes;

// Follows the mel bin count through three halvings. The causal form gives f / 2 + 1, the other
// rounds up to half. With 80 bins the causal path goes 41, 21, 11 and the other 40, 20, 10, so the
// wrong choice makes the expected pre-encode shape differ from the file's.
int64_t freq_after_front(int32_t bins, bool causal) {
  int64_t f = bins;
  for (int i = 0; i < 3; ++i) f = causal ? f / 2 + 1 : (f - 1) / 2 + 1;
  return f;
}

}  // namespace

// Copies the fields the shared FastConformer binder needs out of the family's own parameters. A
// field left out here keeps the default of the shared struct.
FastConformerHParams encoder_hparams(const ParakeetHParams& hp) {
  FastConformerHParams e;
  e.n_layers = hp.n_layers;
  e.d_model = hp.d_model;
  e.n_heads = hp.n_heads;
  e.d_ff = hp.d_ff;
  e.conv_kernel = hp.conv_kernel;
  e.subsampling_factor = hp.subsampling_factor;
  e.subsampling_channels = hp.subsampling_channels;
  e.pos_emb_max_len = hp.pos_emb_max_len;
  e.use_bias = hp.use_bias;
  return e;
}

// Binds the encoder first, then the one head the file has, then the optional parts its flags
// announce. Shapes come from `hp`, except the CTC class count, which is read from the file and
// written back to `hp`. An error can leave `w` partly bound, so the caller must not use it after a
// failure.
transcribe_status load_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w) {
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 1.
  FcBinder encoder{ctx, kOwner};
  // The chunked-limited attention style selects the causal size of the front end.
  const int64_t Fp = freq_after_front(hp.num_mels, hp.att_context_style == kStyleChunkedLimited);
  if (auto st = fastconformer_bind_pre_encode(encoder, "enc.", hp.subsampling_channels, Fp, hp.d_model, w.pre_encode))
    return st;
  // 2.
  FcBlockOptions blocks;
  // These two options tell the block binder which optional tensors to expect: biases, and the
  // BatchNorm statistics when that is the convolution's norm.
  blocks.biases = hp.use_bias;
  blocks.batch_norm_stats = hp.conv_norm_type == kBatchNorm;
  if (auto st = fastconformer_bind_blocks(encoder, "enc.", encoder_hparams(hp), blocks, w.blocks)) return st;
  TensorBinder bind(ctx, kOwner);
  const int64_t D = hp.d_model;
  // 3.
  if (hp.head_kind == kHeadCtc) {
    // The tensor is looked up before it is bound because its third extent supplies the class count
    // that the bind then uses as the expected shape.
    ggml_tensor* ctc = find_weight(ctx, "head.ctc.weight");
    if (ctc == nullptr) return refuse("parakeet: missing tensor \"head.ctc.weight\"");
    const int64_t classes = ctc->ne[2];
    // The upper limit keeps the later cast to `int32_t` from losing bits, and the lower one
    // demands at least one class besides the extra one.
    if (classes <= 1 || classes > INT32_MAX)
      return refuse("parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(classes));
    bind(w.ctc.weight, "head.ctc.weight", kMatrix, {1, D, classes});
    bind(w.ctc.bias, "head.ctc.bias", kVector, {classes});
    if (!bind.ok()) return bind.status();
    // Stored only once both tensors have bound, so a refused head leaves the old count in `hp`.
    hp.ctc_classes = static_cast<int32_t>(classes);
  } else {
    const int64_t P = hp.predictor_hidden, V = hp.predictor_vocab, J = hp.joint_hidden;
    const int64_t E = hp.joint_num_extra_outputs;
    bind(w.pred_embed, "pred.embed.weight", kMatrix, {P, V});
    w.pred_lstm.assign(static_cast<size_t>(hp.predictor_n_layers), PredictorLstmWeights{});
    // The loop stops at the first failed layer, and the status check after the joint tensors
    // reports it.
    for (int l = 0; l < hp.predictor_n_layers && bind.ok(); ++l) {
      PredictorLstmWeights& lw = w.pred_lstm[static_cast<size_t>(l)];
      // The factor 4 holds the LSTM's three gates and its cell candidate in one matrix. With P =
      // 640, each product gives 2560 values. Both matrices take P inputs, as the embedding and the
      // hidden state have the same width.
      bind.layer(lw.wx, "pred.lstm.%d.Wx", l, kMatrix, {P, 4 * P});
      bind.layer(lw.wh, "pred.lstm.%d.Wh", l, kMatrix, {P, 4 * P});
      bind.layer(lw.bias, "pred.lstm.%d.bias", l, kVector, {4 * P});
    }
    bind(w.joint.enc_weight, "joint.enc.weight", kMatrix, {D, J});
    bind(w.joint.enc_bias, "joint.enc.bias", kVector, {J});
    bind(w.joint.pred_weight, "joint.pred.weight", kMatrix, {P, J});
    bind(w.joint.pred_bias, "joint.pred.bias", kVector, {J});
    // The output row covers the predictor's vocabulary plus the extra outputs: V = 1025 and E = 5
    // need 1030 columns.
    bind(w.joint.out_weight, "joint.out.weight", kMatrix, {J, V + E});
    bind(w.joint.out_bias, "joint.out.bias", kVector, {V + E});
    if (!bind.ok()) return bind.status();
  }
  // 4.
  if (hp.has_prompt) {
    // The first layer takes an encoder-width frame widened by N values, and the second returns to
    // width D, so the result fits wherever an encoder frame did.
    const int64_t N = hp.num_prompts, Q = hp.prompt_hidden;
    bind(w.prompt_mlp.w0, "prompt.mlp.0.weight", kMatrix, {D + N, Q});
    bind(w.prompt_mlp.b0, "prompt.mlp.0.bias", kVector, {Q});
    bind(w.prompt_mlp.w2, "prompt.mlp.2.weight", kMatrix, {Q, D});
    bind(w.prompt_mlp.b2, "prompt.mlp.2.bias", kVector, {D});
    if (!bind.ok()) return bind.status();
  }
  // 5.
  if (hp.has_spk_kernel) {
    // Clearing first keeps a repeated load from appending a second set of kernels.
    w.spk_kernels.clear();
    w.spk_kernels.reserve(hp.spk_kernel_layers.size());
    // Tensor names use the listed layer number, not the position in the list: layers {0, 3} look
    // for `enc.spk_kernel.0` and `enc.spk_kernel.3`.
    for (int32_t layer : hp.spk_kernel_layers) {
      SpeakerKernelWeights k;
      k.layer = layer;
      bind.layer(k.w0, "enc.spk_kernel.%d.0.weight", layer, kMatrix, {D, D});
      bind.layer(k.b0, "enc.spk_kernel.%d.0.bias", layer, kVector, {D});
      bind.layer(k.w3, "enc.spk_kernel.%d.3.weight", layer, kMatrix, {D, D});
      bind.layer(k.b3, "enc.spk_kernel.%d.3.bias", layer, kVector, {D});
      k.has_bg = hp.add_bg_spk_kernel;
      if (k.has_bg) {
        bind.layer(k.bg_w0, "enc.bg_spk_kernel.%d.0.weight", layer, kMatrix, {D, D});
        bind.layer(k.bg_b0, "enc.bg_spk_kernel.%d.0.bias", layer, kVector, {D});
        bind.layer(k.bg_w3, "enc.bg_spk_kernel.%d.3.weight", layer, kMatrix, {D, D});
        bind.layer(k.bg_b3, "enc.bg_spk_kernel.%d.3.bias", layer, kVector, {D});
      }
      // Checked before the push, so the list holds only kernels whose tensors have all bound.
      if (!bind.ok()) return bind.status();
      w.spk_kernels.push_back(k);
    }
  }
  // 6.
  if (hp.has_vad_head) {
    // Width 1 projects D channels to A, width W mixes neighbouring frames, and a last width 1
    // leaves one channel.
    const int64_t A = hp.vad_hidden, W = hp.vad_context_kernel;
    bind(w.vad.proj_weight, "vad.proj.weight", kKernel, {1, D, A});
    bind(w.vad.proj_bias, "vad.proj.bias", kVector, {A});
    bind(w.vad.ctx_weight, "vad.ctx.weight", kKernel, {W, A, A});
    bind(w.vad.ctx_bias, "vad.ctx.bias", kVector, {A});
    bind(w.vad.out_weight, "vad.out.weight", kKernel, {1, A, 1});
    bind(w.vad.out_bias, "vad.out.bias", kVector, {1});
  }
  // Reports a failed bind in the VAD head, which has no check of its own.
  return bind.status();
}

// Having no blocks counts as success. The backend list must not be empty, because `back()` on an
// empty vector is undefined. The new context and buffer are handed out through the model's own
// fields.
transcribe_status fuse_batch_norm(ParakeetModel& model) {
  if (model.weights.blocks.empty()) return TRANSCRIBE_OK;
  if (model.devices.backends.empty()) return TRANSCRIBE_ERR_BACKEND;
  return fastconformer_fuse_batch_norm(model.weights.blocks, model.hparams.d_model, model.devices.backends.back(),
                                       &model.bn_ctx, &model.bn_buffer);
}

transcribe_status promote_conv_weights(ParakeetModel& model) {
  // Each pair holds the address of a weight's slot and the tensor now in it. The addresses point
  // into `model.weights.blocks`, so that vector must not be resized before the promotion call
  // returns.
  std::vector<std::pair<ggml_tensor**, ggml_tensor*>> pairs;
  for (FastConformerBlockWeights& b : model.weights.blocks) {
    // The null test comes first because the type is read through the same pointer. Kernels of
    // other types are left out of the list.
    if (b.conv_pointwise1_weight != nullptr && b.conv_pointwise1_weight->type == GGML_TYPE_F16)
      pairs.emplace_back(&b.conv_pointwise1_weight, b.conv_pointwise1_weight);
    if (b.conv_pointwise2_weight != nullptr && b.conv_pointwise2_weight->type == GGML_TYPE_F16)
      pairs.emplace_back(&b.conv_pointwise2_weight, b.conv_pointwise2_weight);
  }
  return promote_conv_pw_f16(model.devices, pairs, kOwner, &model.promote_ctx, &model.promote_buffer);
}

}  // namespace transcribe::parakeet

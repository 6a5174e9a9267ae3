// Binding a Parakeet file's tensors, the BatchNorm fold and the promotion
// of F16 point-wise kernels.
#include "arch/parakeet/parakeet.hpp"

#include "graph_helpers.hpp"
#include "log.hpp"

#include <cstdio>
#include <span>

namespace transcribe::parakeet {

namespace {

constexpr const char* kOwner = "parakeet";

const ggml_type kVector[] = {GGML_TYPE_F32};
const ggml_type kKernel[] = {GGML_TYPE_F32, GGML_TYPE_F16};
const ggml_type kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                             GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                             GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

struct Binder {
  explicit Binder(ggml_context* c) : ctx(c) {}
  ggml_context* ctx;
  bool ok = true;
  char name[160] = {};

  void operator()(ggml_tensor*& slot, const char* tensor, std::span<const ggml_type> types,
                  std::initializer_list<int64_t> shape) {
    if (!ok) return;
    slot = check_tensor(ctx, tensor, types, std::span<const int64_t>(shape.begin(), shape.size()), kOwner);
    ok = slot != nullptr;
  }
  template <class... A>
  const char* fmt(const char* pattern, A... args) {
    std::snprintf(name, sizeof name, pattern, args...);
    return name;
  }
};

int64_t freq_after_front(int32_t bins, bool causal) {
  int64_t f = bins;
  for (int i = 0; i < 3; ++i) f = causal ? f / 2 + 1 : (f - 1) / 2 + 1;
  return f;
}

}  // namespace

transcribe_status load_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder bind{ctx};
  const int64_t C = hp.subsampling_channels, D = hp.d_model, F = hp.d_ff, K = hp.conv_kernel;
  const int64_t Fp = freq_after_front(hp.num_mels, hp.att_context_style == kStyleChunkedLimited);
  // 1.
  PreEncodeWeights& pe = w.pre_encode;
  bind(pe.conv0_weight, "enc.pre_encode.conv.0.weight", kKernel, {3, 3, 1, C});
  bind(pe.conv0_bias, "enc.pre_encode.conv.0.bias", kVector, {C});
  bind(pe.conv2_weight, "enc.pre_encode.conv.2.weight", kKernel, {3, 3, 1, C});
  bind(pe.conv2_bias, "enc.pre_encode.conv.2.bias", kVector, {C});
  bind(pe.conv3_weight, "enc.pre_encode.conv.3.weight", kKernel, {1, 1, C, C});
  bind(pe.conv3_bias, "enc.pre_encode.conv.3.bias", kVector, {C});
  bind(pe.conv5_weight, "enc.pre_encode.conv.5.weight", kKernel, {3, 3, 1, C});
  bind(pe.conv5_bias, "enc.pre_encode.conv.5.bias", kVector, {C});
  bind(pe.conv6_weight, "enc.pre_encode.conv.6.weight", kKernel, {1, 1, C, C});
  bind(pe.conv6_bias, "enc.pre_encode.conv.6.bias", kVector, {C});
  bind(pe.out_weight, "enc.pre_encode.out.weight", kMatrix, {C * Fp, D});
  bind(pe.out_bias, "enc.pre_encode.out.bias", kVector, {D});
  if (!bind.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  // 2.
  w.blocks.assign(static_cast<size_t>(hp.n_layers), FastConformerBlockWeights{});
  const int64_t dk = D / hp.n_heads, H = hp.n_heads;
  for (int i = 0; i < hp.n_layers && bind.ok; ++i) {
    FastConformerBlockWeights& b = w.blocks[static_cast<size_t>(i)];
    auto t = [&](ggml_tensor*& slot, const char* suffix, std::span<const ggml_type> types,
                 std::initializer_list<int64_t> shape) { bind(slot, bind.fmt("enc.blocks.%d.%s", i, suffix), types, shape); };
    t(b.norm_ff1_weight, "norm_ff1.weight", kVector, {D});
    t(b.norm_ff1_bias, "norm_ff1.bias", kVector, {D});
    t(b.ff1_linear1_weight, "ff1.linear1.weight", kMatrix, {D, F});
    t(b.ff1_linear2_weight, "ff1.linear2.weight", kMatrix, {F, D});
    t(b.norm_attn_weight, "norm_attn.weight", kVector, {D});
    t(b.norm_attn_bias, "norm_attn.bias", kVector, {D});
    t(b.attn_linear_q_weight, "attn.linear_q.weight", kMatrix, {D, D});
    t(b.attn_linear_k_weight, "attn.linear_k.weight", kMatrix, {D, D});
    t(b.attn_linear_v_weight, "attn.linear_v.weight", kMatrix, {D, D});
    t(b.attn_linear_out_weight, "attn.linear_out.weight", kMatrix, {D, D});
    t(b.attn_linear_pos_weight, "attn.linear_pos.weight", kMatrix, {D, D});
    t(b.attn_pos_bias_u, "attn.pos_bias_u", kVector, {dk, H});
    t(b.attn_pos_bias_v, "attn.pos_bias_v", kVector, {dk, H});
    t(b.norm_conv_weight, "norm_conv.weight", kVector, {D});
    t(b.norm_conv_bias, "norm_conv.bias", kVector, {D});
    t(b.conv_pointwise1_weight, "conv.pointwise1.weight", kKernel, {1, D, 2 * D});
    t(b.conv_depthwise_weight, "conv.depthwise.weight", kKernel, {K, 1, D});
    t(b.conv_pointwise2_weight, "conv.pointwise2.weight", kKernel, {1, D, D});
    t(b.conv_bn_weight, "conv.bn.weight", kVector, {D});
    t(b.conv_bn_bias, "conv.bn.bias", kVector, {D});
    if (hp.conv_norm_type == kBatchNorm) {
      t(b.conv_bn_running_mean, "conv.bn.running_mean", kVector, {D});
      t(b.conv_bn_running_var, "conv.bn.running_var", kVector, {D});
    }
    t(b.norm_ff2_weight, "norm_ff2.weight", kVector, {D});
    t(b.norm_ff2_bias, "norm_ff2.bias", kVector, {D});
    t(b.ff2_linear1_weight, "ff2.linear1.weight", kMatrix, {D, F});
    t(b.ff2_linear2_weight, "ff2.linear2.weight", kMatrix, {F, D});
    t(b.norm_out_weight, "norm_out.weight", kVector, {D});
    t(b.norm_out_bias, "norm_out.bias", kVector, {D});
    if (hp.use_bias) {
      t(b.ff1_linear1_bias, "ff1.linear1.bias", kVector, {F});
      t(b.ff1_linear2_bias, "ff1.linear2.bias", kVector, {D});
      t(b.attn_linear_q_bias, "attn.linear_q.bias", kVector, {D});
      t(b.attn_linear_k_bias, "attn.linear_k.bias", kVector, {D});
      t(b.attn_linear_v_bias, "attn.linear_v.bias", kVector, {D});
      t(b.attn_linear_out_bias, "attn.linear_out.bias", kVector, {D});
      t(b.conv_pointwise1_bias, "conv.pointwise1.bias", kVector, {2 * D});
      t(b.conv_depthwise_bias, "conv.depthwise.bias", kVector, {D});
      t(b.conv_pointwise2_bias, "conv.pointwise2.bias", kVector, {D});
      t(b.ff2_linear1_bias, "ff2.linear1.bias", kVector, {F});
      t(b.ff2_linear2_bias, "ff2.linear2.bias", kVector, {D});
    }
  }
  if (!bind.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  // 3.
  if (hp.head_kind == kHeadCtc) {
    ggml_tensor* ctc = ggml_get_tensor(ctx, "head.ctc.weight");
    if (ctc == nullptr) {
      transcribe_log(kLogError, "parakeet: missing tensor \"head.ctc.weight\"");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t classes = ctc->ne[2];
    if (classes <= 1 || classes > INT32_MAX) {
      transcribe_log(kLogError, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(classes));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    bind(w.ctc.weight, "head.ctc.weight", kMatrix, {1, D, classes});
    bind(w.ctc.bias, "head.ctc.bias", kVector, {classes});
    if (!bind.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    hp.ctc_classes = static_cast<int32_t>(classes);
  } else {
    const int64_t P = hp.predictor_hidden, V = hp.predictor_vocab, J = hp.joint_hidden;
    const int64_t E = hp.joint_num_extra_outputs;
    bind(w.pred_embed, "pred.embed.weight", kMatrix, {P, V});
    w.pred_lstm.assign(static_cast<size_t>(hp.predictor_n_layers), PredictorLstmWeights{});
    for (int l = 0; l < hp.predictor_n_layers && bind.ok; ++l) {
      PredictorLstmWeights& lw = w.pred_lstm[static_cast<size_t>(l)];
      bind(lw.wx, bind.fmt("pred.lstm.%d.Wx", l), kMatrix, {P, 4 * P});
      bind(lw.wh, bind.fmt("pred.lstm.%d.Wh", l), kMatrix, {P, 4 * P});
      bind(lw.bias, bind.fmt("pred.lstm.%d.bias", l), kVector, {4 * P});
    }
    bind(w.joint.enc_weight, "joint.enc.weight", kMatrix, {D, J});
    bind(w.joint.enc_bias, "joint.enc.bias", kVector, {J});
    bind(w.joint.pred_weight, "joint.pred.weight", kMatrix, {P, J});
    bind(w.joint.pred_bias, "joint.pred.bias", kVector, {J});
    bind(w.joint.out_weight, "joint.out.weight", kMatrix, {J, V + E});
    bind(w.joint.out_bias, "joint.out.bias", kVector, {V + E});
    if (!bind.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // 4.
  if (hp.has_prompt) {
    const int64_t N = hp.num_prompts, Q = hp.prompt_hidden;
    bind(w.prompt_mlp.w0, "prompt.mlp.0.weight", kMatrix, {D + N, Q});
    bind(w.prompt_mlp.b0, "prompt.mlp.0.bias", kVector, {Q});
    bind(w.prompt_mlp.w2, "prompt.mlp.2.weight", kMatrix, {Q, D});
    bind(w.prompt_mlp.b2, "prompt.mlp.2.bias", kVector, {D});
    if (!bind.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // 5.
  if (hp.has_spk_kernel) {
    w.spk_kernels.clear();
    w.spk_kernels.reserve(hp.spk_kernel_layers.size());
    for (int32_t layer : hp.spk_kernel_layers) {
      SpeakerKernelWeights k;
      k.layer = layer;
      bind(k.w0, bind.fmt("enc.spk_kernel.%d.0.weight", layer), kMatrix, {D, D});
      bind(k.b0, bind.fmt("enc.spk_kernel.%d.0.bias", layer), kVector, {D});
      bind(k.w3, bind.fmt("enc.spk_kernel.%d.3.weight", layer), kMatrix, {D, D});
      bind(k.b3, bind.fmt("enc.spk_kernel.%d.3.bias", layer), kVector, {D});
      k.has_bg = hp.add_bg_spk_kernel;
      if (k.has_bg) {
        bind(k.bg_w0, bind.fmt("enc.bg_spk_kernel.%d.0.weight", layer), kMatrix, {D, D});
        bind(k.bg_b0, bind.fmt("enc.bg_spk_kernel.%d.0.bias", layer), kVector, {D});
        bind(k.bg_w3, bind.fmt("enc.bg_spk_kernel.%d.3.weight", layer), kMatrix, {D, D});
        bind(k.bg_b3, bind.fmt("enc.bg_spk_kernel.%d.3.bias", layer), kVector, {D});
      }
      if (!bind.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
      w.spk_kernels.push_back(k);
    }
  }
  // 6.
  if (hp.has_vad_head) {
    const int64_t A = hp.vad_hidden, W = hp.vad_context_kernel;
    bind(w.vad.proj_weight, "vad.proj.weight", kKernel, {1, D, A});
    bind(w.vad.proj_bias, "vad.proj.bias", kVector, {A});
    bind(w.vad.ctx_weight, "vad.ctx.weight", kKernel, {W, A, A});
    bind(w.vad.ctx_bias, "vad.ctx.bias", kVector, {A});
    bind(w.vad.out_weight, "vad.out.weight", kKernel, {1, A, 1});
    bind(w.vad.out_bias, "vad.out.bias", kVector, {1});
  }
  return bind.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status fuse_batch_norm(ParakeetModel& model) {
  if (model.weights.blocks.empty()) return TRANSCRIBE_OK;
  if (model.devices.backends.empty()) return TRANSCRIBE_ERR_BACKEND;
  return fastconformer_fuse_batch_norm(model.weights.blocks, model.hparams.d_model, model.devices.backends.back(),
                                       &model.bn_ctx, &model.bn_buffer);
}

transcribe_status promote_conv_weights(ParakeetModel& model) {
  std::vector<std::pair<ggml_tensor**, ggml_tensor*>> pairs;
  for (FastConformerBlockWeights& b : model.weights.blocks) {
    if (b.conv_pointwise1_weight != nullptr && b.conv_pointwise1_weight->type == GGML_TYPE_F16)
      pairs.emplace_back(&b.conv_pointwise1_weight, b.conv_pointwise1_weight);
    if (b.conv_pointwise2_weight != nullptr && b.conv_pointwise2_weight->type == GGML_TYPE_F16)
      pairs.emplace_back(&b.conv_pointwise2_weight, b.conv_pointwise2_weight);
  }
  return promote_conv_pw_f16(model.devices, pairs, kOwner, &model.promote_ctx, &model.promote_buffer);
}

}  // namespace transcribe::parakeet

// Loading a GigaAM file: capabilities, tokenizer, the keys of its head and
// front end with their checks, every tensor, the weight storage, the host
// copies of the head and the front-end tables; the session and its release
// hook.
#include "arch/gigaam/gigaam.hpp"

#include "family_loading.hpp"
#include "gguf_readers.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "registry.hpp"
#include "teardown.hpp"

#include <climits>
#include <cstdio>
#include <memory>
#include <span>

namespace transcribe::gigaam {
namespace {

const auto kVector = kVectorTypes;
const auto kConv = kKernelTypes;
const auto kMatrix = kMatrixTypes;

int as_int(uint32_t v) { return static_cast<int>(v); }

// The widths the graph and the host head index by must fit an int and be
// positive; the rotation turns half-heads, so the head size must be even.
transcribe_status check_sizes(const GigaamHParams& hp) {
  // The limit is tested first because later checks and their messages cast these values to int.
  // This message prints with %u since the value may not fit %d.
  const uint32_t limit = static_cast<uint32_t>(INT32_MAX);
  for (uint32_t v : {hp.n_layers, hp.d_model, hp.n_heads, hp.d_ff, hp.conv_kernel, hp.subs_kernel_size, hp.feat_in,
                     hp.pred_hidden, hp.pred_n_layers, hp.pred_vocab, hp.joint_hidden, hp.joint_num_classes,
                     hp.head_feat_in, hp.head_num_classes, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length})
    if (v > limit) return refuse("gigaam: a model dimension (%u) exceeds %d", v, INT32_MAX);
  // The first stem convolution is bound with feat_in input channels, and the front end delivers
  // num_mels of them.
  if (hp.feat_in != hp.num_mels)
    return refuse("gigaam: encoder feat_in (%d) != frontend num_mels (%d)", as_int(hp.feat_in), as_int(hp.num_mels));
  // With an odd kernel K and (K - 1) / 2 frames of padding, a stride-2 convolution turns T frames
  // into (T - 1) / 2 + 1, the form that encoder_frames in the run code counts on. K = 5 and T =
  // 100 give 50, then 25.
  if (hp.subs_kernel_size % 2 == 0)
    return refuse("gigaam: subs_kernel_size %d must be odd", as_int(hp.subs_kernel_size));
  // The window must fit in one transform, so win_length may equal n_fft but not exceed it. A zero
  // hop would never advance through the samples.
  if (hp.hop_length < 1 || hp.win_length < 1 || hp.win_length > hp.n_fft || hp.num_mels < 1)
    return refuse("gigaam: frontend geometry invalid (n_fft %d, win_length %d, hop_length %d, num_mels %d)",
                  as_int(hp.n_fft), as_int(hp.win_length), as_int(hp.hop_length), as_int(hp.num_mels));
  const bool rnnt = hp.head == HeadKind::kRnnt;
  // pred_hidden and joint_hidden stay zero in a CTC file, so they are tested for RNN-T alone.
  // num_classes() picks the active head's count.
  if (hp.d_model < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 || hp.num_classes() < 1 ||
      (rnnt && (hp.pred_hidden < 1 || hp.joint_hidden < 1)))
    return refuse("gigaam: model widths must be positive (d_model %d, d_ff %d, conv_kernel %d, classes %d)",
                  as_int(hp.d_model), as_int(hp.d_ff), as_int(hp.conv_kernel), hp.num_classes());
  // load_hparams has already made sure that n_heads is at least 1 and divides d_model; without
  // that this line could divide by zero. For example, d_model 768 with 16 heads gives 48 and
  // passes, while 36 with 4 heads gives 9 and is refused.
  if ((hp.d_model / hp.n_heads) % 2 != 0)
    return refuse("gigaam: head size %d (d_model %d / n_heads %d) must be even", as_int(hp.d_model / hp.n_heads),
                  as_int(hp.d_model), as_int(hp.n_heads));
  // The convolution module pads (kernel - 1) / 2 frames on each side: an even
  // kernel would shorten the sequence and the residual sum could not be made.
  if (hp.conv_kernel % 2 == 0) return refuse("gigaam: conv_kernel %d must be odd", as_int(hp.conv_kernel));
  if (rnnt && hp.pred_n_layers < 1) return refuse("gigaam: predictor n_layers must be at least 1");
  return TRANSCRIBE_OK;
}

// Tensors the counts need: front end, pre-encode, 34 per block, the head.
bool file_holds_counts(const GigaamHParams& hp, int64_t n_tensors) {
  // The 6 are the filterbank, the window and the two stem convolutions with their biases; the 2
  // are the CTC weight and bias. With 16 blocks that makes 34 * 16 + 8 = 552 tensors.
  if (hp.head == HeadKind::kCtc) return tensors_fit(n_tensors, {{34, hp.n_layers}}, 6 + 2);
  // Each predictor layer adds Wx, Wh and a bias; the 7 are the embedding and three joint weight
  // and bias pairs. With 16 blocks and 1 layer: 544 + 3 + 13 = 560.
  return tensors_fit(n_tensors, {{34, hp.n_layers}, {3, hp.pred_n_layers}}, 6 + 7);
}

// The host copy of a tensor, which must end up holding every element.
bool host_copy(const ggml_tensor* t, std::vector<float>& out) {
  // tensor_to_f32 reports no status, so comparing sizes afterwards is what detects a failed
  // conversion.
  tensor_to_f32(t, out);
  if (t != nullptr && static_cast<int64_t>(out.size()) == ggml_nelements(t)) return true;
  transcribe_log(kLogError, "gigaam: host copy of \"%s\" holds %zu of %lld values", t ? ggml_get_name(t) : "(null)",
                 out.size(), t ? static_cast<long long>(ggml_nelements(t)) : 0LL);
  return false;
}

}  // namespace

GigaamModel::~GigaamModel() { release_model_weights(weight_ctx, storage, devices, primary_backend); }

void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 4;
  model->caps.supports_translate = 0;
  model->caps.max_audio_ms = 0;
  model->features |= feature_set({kFeatureLongForm, kFeatureFamilyMark});
}

transcribe_status load_hparams(const gguf_context* g, GigaamHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  KeyReader r(g, kFamily, "stt.gigaam.");
  std::string kind;
  if (auto st = r.str("head_kind", kind).status()) return st;
  if (kind == "ctc")
    hp.head = HeadKind::kCtc;
  else if (kind == "rnnt")
    hp.head = HeadKind::kRnnt;
  else
    return refuse("gigaam: unsupported stt.gigaam.head_kind=%s", kind.c_str());
  // The reads are chained and their status is tested once at the end, so nothing may use these
  // fields before that test.
  r.u32("encoder.n_layers", hp.n_layers)
      .u32("encoder.d_model", hp.d_model)
      .u32("encoder.n_heads", hp.n_heads)
      .u32("encoder.d_ff", hp.d_ff)
      .u32("encoder.conv_kernel", hp.conv_kernel)
      .u32("encoder.subsampling_factor", hp.subsampling_factor)
      .u32("encoder.subs_kernel_size", hp.subs_kernel_size)
      .u32("encoder.pos_emb_max_len", hp.pos_emb_max_len)
      .u32("encoder.feat_in", hp.feat_in)
      .str("encoder.self_attention_model", hp.self_attention_model)
      .str("encoder.conv_norm_type", hp.conv_norm_type);
  if (auto st = r.status()) return st;
  // n_heads is tested before the modulo, which would otherwise divide by zero. check_sizes relies
  // on this when it computes the head size.
  if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0)
    return refuse("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", as_int(hp.d_model),
                  as_int(hp.n_heads));
  // The encoder builds rotary attention and binds a layer norm inside the convolution module, so
  // other variants are refused here rather than run with the wrong arithmetic.
  if (hp.self_attention_model != "rotary")
    return refuse("gigaam: unsupported self_attention_model=%s (expected rotary)", hp.self_attention_model.c_str());
  if (hp.conv_norm_type != "layer_norm")
    return refuse("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
  if (hp.head == HeadKind::kCtc) {
    if (auto st = r.u32("head.feat_in", hp.head_feat_in).u32("head.num_classes", hp.head_num_classes).status())
      return st;
    if (hp.head_feat_in != hp.d_model)
      return refuse("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", as_int(hp.head_feat_in),
                    as_int(hp.d_model));
  } else {
    r.u32("predictor.hidden", hp.pred_hidden)
        .u32("predictor.n_layers", hp.pred_n_layers)
        .u32("predictor.vocab", hp.pred_vocab)
        .u32("joint.hidden", hp.joint_hidden)
        .u32("joint.num_classes", hp.joint_num_classes)
        .str("joint.activation", hp.joint_activation);
    if (auto st = r.status()) return st;
    // A token id selects both an embedding row and a joint class, so the two counts must be equal.
    // load_weights sizes pred_embed by the first and joint_out by the second.
    if (hp.pred_vocab != hp.joint_num_classes)
      return refuse("gigaam: pred_vocab (%d) != joint_n_classes (%d)", as_int(hp.pred_vocab),
                    as_int(hp.joint_num_classes));
  }
  KeyReader front(g, kFamily);
  // center is the one key marked optional here, with 0 as its value when the file omits it.
  read_mel_keys(front, hp,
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
                 mel_optional(MelKey::center, 0.0),
                 {MelKey::mel_norm}});
  front.f32("stt.frontend.log_clamp_min", hp.log_clamp_min).f32("stt.frontend.log_clamp_max", hp.log_clamp_max);
  if (auto st = front.status()) return st;
  return check_sizes(hp);
}

// Shapes are in ggml order, innermost dimension first, so {d, f} is a matrix with d inputs and f
// outputs. The binder keeps the outcome of the calls, and its status is read once at the end.
transcribe_status load_block_weights(ggml_context* ctx, const GigaamHParams& hp, int i, GigaamBlockWeights& b) {
  TensorBinder bind(ctx, kFamily);
  const int64_t d = hp.d_model, f = hp.d_ff, k = hp.conv_kernel;
  const std::string p = "enc.blocks." + std::to_string(i) + ".";
  auto vec = [&](ggml_tensor*& slot, const char* s, int64_t n) { bind(slot, p + s, kVector, {n}); };
  auto mat = [&](ggml_tensor*& slot, const char* s, int64_t a, int64_t c) { bind(slot, p + s, kMatrix, {a, c}); };
  vec(b.norm_ff1_w, "norm_ff1.weight", d);
  vec(b.norm_ff1_b, "norm_ff1.bias", d);
  mat(b.ff1_linear1_w, "ff1.linear1.weight", d, f);
  vec(b.ff1_linear1_b, "ff1.linear1.bias", f);
  mat(b.ff1_linear2_w, "ff1.linear2.weight", f, d);
  vec(b.ff1_linear2_b, "ff1.linear2.bias", d);
  vec(b.norm_conv_w, "norm_conv.weight", d);
  vec(b.norm_conv_b, "norm_conv.bias", d);
  // Kernel width 1 with d inputs and 2 * d outputs. The doubled channels are the two halves of a
  // gated linear unit, which brings them back to the d channels that the depthwise convolution
  // takes.
  bind(b.conv_pw1_w, p + "conv.pointwise1.weight", kConv, {1, d, 2 * d});
  vec(b.conv_pw1_b, "conv.pointwise1.bias", 2 * d);
  // The middle dimension is 1 because a depthwise kernel sees one channel at a time: there is one
  // kernel of k taps for each of the d channels.
  bind(b.conv_dw_w, p + "conv.depthwise.weight", kConv, {k, 1, d});
  vec(b.conv_dw_b, "conv.depthwise.bias", d);
  vec(b.conv_ln_w, "conv.ln.weight", d);
  vec(b.conv_ln_b, "conv.ln.bias", d);
  bind(b.conv_pw2_w, p + "conv.pointwise2.weight", kConv, {1, d, d});
  vec(b.conv_pw2_b, "conv.pointwise2.bias", d);
  vec(b.norm_attn_w, "norm_attn.weight", d);
  vec(b.norm_attn_b, "norm_attn.bias", d);
  mat(b.attn_q_w, "attn.linear_q.weight", d, d);
  vec(b.attn_q_b, "attn.linear_q.bias", d);
  mat(b.attn_k_w, "attn.linear_k.weight", d, d);
  vec(b.attn_k_b, "attn.linear_k.bias", d);
  mat(b.attn_v_w, "attn.linear_v.weight", d, d);
  vec(b.attn_v_b, "attn.linear_v.bias", d);
  mat(b.attn_out_w, "attn.linear_out.weight", d, d);
  vec(b.attn_out_b, "attn.linear_out.bias", d);
  vec(b.norm_ff2_w, "norm_ff2.weight", d);
  vec(b.norm_ff2_b, "norm_ff2.bias", d);
  mat(b.ff2_linear1_w, "ff2.linear1.weight", d, f);
  vec(b.ff2_linear1_b, "ff2.linear1.bias", f);
  mat(b.ff2_linear2_w, "ff2.linear2.weight", f, d);
  vec(b.ff2_linear2_b, "ff2.linear2.bias", d);
  vec(b.norm_out_w, "norm_out.weight", d);
  vec(b.norm_out_b, "norm_out.bias", d);
  return bind.status();
}

transcribe_status load_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights& w) {
  // Lives until the function returns, so it also covers the block tensors bound through
  // load_block_weights.
  const QuantisableScope quantisable(kQuantisable);
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorBinder bind(ctx, kFamily);
  const int64_t K = hp.subs_kernel_size, d = hp.d_model, C = hp.num_classes();
  // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins, for example 161 for 320.
  // init_frontend computes n_bins by the same formula, and the two must agree.
  bind(w.mel_filterbank, "frontend.mel_filterbank", kVector, {int64_t{hp.n_fft} / 2 + 1, hp.num_mels});
  bind(w.window, "frontend.window", kVector, {hp.win_length});
  bind(w.conv0_w, "enc.pre_encode.conv.0.weight", kConv, {K, hp.feat_in, d});
  bind(w.conv0_b, "enc.pre_encode.conv.0.bias", kVector, {d});
  bind(w.conv2_w, "enc.pre_encode.conv.2.weight", kConv, {K, d, d});
  bind(w.conv2_b, "enc.pre_encode.conv.2.bias", kVector, {d});
  if (!bind.ok()) return bind.status();
  w.blocks.assign(hp.n_layers, GigaamBlockWeights{});
  for (uint32_t i = 0; i < hp.n_layers; ++i)
    if (auto st = load_block_weights(ctx, hp, static_cast<int>(i), w.blocks[i])) return st;
  if (hp.head == HeadKind::kCtc) {
    // A convolution of kernel width 1 is the same as a matrix with d inputs and C outputs, so the
    // host copy can be applied to each encoder row as a plain matrix product.
    bind(w.ctc_w, "head.ctc.weight", kConv, {1, d, C});
    bind(w.ctc_b, "head.ctc.bias", kVector, {C});
    return bind.status();
  }
  const int64_t H = hp.pred_hidden, V = hp.pred_vocab, J = hp.joint_hidden;
  bind(w.pred_embed, "pred.embed.weight", kMatrix, {H, V});
  if (!bind.ok()) return bind.status();
  w.pred_layers.assign(hp.pred_n_layers, GigaamLstmWeights{});
  for (uint32_t l = 0; l < hp.pred_n_layers && bind.ok(); ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    // The four gates take H rows each: with H = 320 both matrices have 320 inputs and 1280
    // outputs, and the bias has 1280 values.
    bind(w.pred_layers[l].wx, p + "Wx", kMatrix, {H, 4 * H});
    bind(w.pred_layers[l].wh, p + "Wh", kMatrix, {H, 4 * H});
    bind(w.pred_layers[l].bias, p + "bias", kVector, {4 * H});
  }
  bind(w.joint_enc_w, "joint.enc.weight", kMatrix, {d, J});
  bind(w.joint_enc_b, "joint.enc.bias", kVector, {J});
  bind(w.joint_pred_w, "joint.pred.weight", kMatrix, {H, J});
  bind(w.joint_pred_b, "joint.pred.bias", kVector, {J});
  bind(w.joint_out_w, "joint.out.weight", kMatrix, {J, C});
  bind(w.joint_out_b, "joint.out.bias", kVector, {C});
  return bind.status();
}

// Leaves out empty when the tensor is null or its type has no conversion to float, so callers must
// compare the size with the element count. The bytes come through the backend, which also works
// for weights in device memory, but the weights must have been placed first.
void tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
  out.clear();
  if (t == nullptr) return;
  const int64_t n = ggml_nelements(t);
  if (t->type == GGML_TYPE_F32) {
    out.assign(static_cast<size_t>(n), 0.0f);
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    transcribe_log(kLogError, "gigaam decoder: tensor \"%s\" type %s has no to_float", ggml_get_name(t),
                   ggml_type_name(t->type));
    return;
  }
  out.assign(static_cast<size_t>(n), 0.0f);
  // Sized with ggml_nbytes and not by an element size, because a quantised type packs several
  // values into one block.
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  traits->to_float(raw.data(), out.data(), n);
}

transcribe_status copy_host_head(const GigaamWeights& w, const GigaamHParams& hp, GigaamHostHead& head) {
  bool ok = true;
  // After the first failure ok stays false and the remaining copies are skipped.
  auto copy = [&](const ggml_tensor* t, std::vector<float>& out) { ok = ok && host_copy(t, out); };
  if (hp.head == HeadKind::kCtc) {
    copy(w.ctc_w, head.ctc_w);
    copy(w.ctc_b, head.ctc_b);
  } else {
    copy(w.pred_embed, head.pred_embed);
    const size_t L = w.pred_layers.size();
    head.lstm_wx.assign(L, {});
    head.lstm_wh.assign(L, {});
    head.lstm_bias.assign(L, {});
    for (size_t l = 0; l < L; ++l) {
      copy(w.pred_layers[l].wx, head.lstm_wx[l]);
      copy(w.pred_layers[l].wh, head.lstm_wh[l]);
      copy(w.pred_layers[l].bias, head.lstm_bias[l]);
    }
    copy(w.joint_enc_w, head.joint_enc_w);
    copy(w.joint_enc_b, head.joint_enc_b);
    copy(w.joint_pred_w, head.joint_pred_w);
    copy(w.joint_pred_b, head.joint_pred_b);
    copy(w.joint_out_w, head.joint_out_w);
    copy(w.joint_out_b, head.joint_out_b);
  }
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Reads tensor data through the backend, so it must run after place_weights. The buffers are sized
// from the same hparams that load_weights used as the tensors' shapes; 64 mels of 161 bins, for
// example, make 10304 floats.
void init_frontend(GigaamMelConfig& mel, const GigaamHParams& hp, const GigaamWeights& w) {
  mel.num_mels = as_int(hp.num_mels);
  mel.n_fft = as_int(hp.n_fft);
  mel.win_length = as_int(hp.win_length);
  mel.hop_length = as_int(hp.hop_length);
  mel.n_bins = mel.n_fft / 2 + 1;
  mel.window.assign(static_cast<size_t>(mel.win_length), 0.0f);
  mel.filterbank.assign(static_cast<size_t>(mel.n_bins) * static_cast<size_t>(mel.num_mels), 0.0f);
  ggml_backend_tensor_get(w.window, mel.window.data(), 0, mel.window.size() * sizeof(float));
  ggml_backend_tensor_get(w.mel_filterbank, mel.filterbank.data(), 0, mel.filterbank.size() * sizeof(float));
}

// The order matters: the hparams give the shapes, load_weights binds the tensors by them,
// place_weights gives the tensors their data, and only then can the head and the front-end tables
// be copied to the host. The unique_ptr owns the model until release(), so an early return
// destroys what was built and leaves *out untouched.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out) {
  if (ctx == nullptr || out == nullptr || !ctx->gguf) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  auto model = std::make_unique<GigaamModel>();
  if (auto st = open_family_model(*ctx, *model, &kDescriptor, "gigaam-v3-e2e-rnnt", set_capabilities)) return st;
  const gguf_context* g = ctx->gguf.get();
  if (auto st = model->tokenizer_.load(g)) return st;
  GigaamHParams& hp = model->hparams;
  if (auto st = load_hparams(g, hp)) return st;
  // Compares the counts with the file's own tensor total before load_weights sizes its vectors by
  // them, so a corrupt n_layers is refused instead of causing a huge allocation.
  if (!file_holds_counts(hp, gguf_get_n_tensors(g)))
    return refuse("gigaam: %u blocks and %u predictor layers need more tensors than the file holds (%lld)",
                  hp.n_layers, hp.pred_n_layers, static_cast<long long>(gguf_get_n_tensors(g)));
  if (auto st = check_graph_depths(kFamily, {{hp.n_layers, encoder_graph_nodes(hp)}})) return st;
  model->caps.max_audio_ms = 0;
  GgufHandle second;
  if (auto st = open_tensor_directory(*ctx, kFamily, model->weight_ctx, second)) return st;
  if (auto st = load_weights(model->weight_ctx, hp, model->weights)) return st;
  if (auto st = place_weights(*ctx, params, kFamily, second, model->weight_ctx, *model, model->devices,
                              model->storage))
    return st;
  if (auto st = copy_host_head(model->weights, hp, model->head)) return st;
  init_frontend(model->mel, hp, model->weights);
  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

void trim_buffer(std::vector<float>& buffer) {
  // clear() would keep the capacity; swapping with an empty temporary gives the memory back. A
  // buffer of exactly kTrimFloats is kept.
  if (buffer.capacity() > kTrimFloats) std::vector<float>().swap(buffer);
}

GigaamSession::~GigaamSession() {
  mel_buf = {};
  window_buf = {};
  enc_buf = {};
}

// Clears the pointer so that nothing follows it into the compute context after the release.
// Buffers within the trim limit keep their capacity, which spares the next run an allocation.
void GigaamSession::on_release() {
  last_output = nullptr;
  trim_buffer(mel_buf);
  trim_buffer(window_buf);
  trim_buffer(enc_buf);
}

transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* m = dynamic_cast<GigaamModel*>(model);
  if (m == nullptr || model->arch != &kDescriptor) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto s = std::make_unique<GigaamSession>();
  s->model = model;
  read_session_params(params, *s, ContextLength::kLeaveZero);
  *out = s.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam

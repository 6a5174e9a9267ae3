/*
 * Builds a GigaAM model in memory: metadata first, then the tokenizer arrays, then the tensors,
 * all collected in one GgufBuilder that the caller can still change or write. Shapes and keys come
 * from the same fixture fields, so the two agree. The head kind picks both the keys and the last
 * group of tensors. Tensor values depend on a running seed, which makes the order of the tensor
 * calls part of the result.
 */
#include "kit/engine/gigaam_gguf.hpp"

#include "kit/engine/fastconformer_gguf.hpp"

#include <cmath>
#include <cstdio>

namespace testkit {

// Fills ids 0 to classes - 2 from the word list and gives the last id to the blank. With the
// default 12 classes the eleven listed pieces fit exactly; with 14, ids 11 and 12 become numbered
// pieces ending in "11" and "12". A smaller count cuts the list short, so the id constants in the
// header need at least 4 classes to name their words.
std::vector<std::string> gigaam_tokens(int classes) {
  const std::vector<std::string> words = {"<unk>",           "\xE2\x96\x81привет", "\xE2\x96\x81мир",
                                          "\xE2\x96\x81да",  "\xE2\x96\x81нет",    "\xE2\x96\x81как",
                                          "\xE2\x96\x81дела", "\xE2\x96\x81хорошо", "\xE2\x96\x81спасибо",
                                          "\xE2\x96\x81пока", "\xE2\x96\x81"};
  std::vector<std::string> t;
  // The bound i + 1 < classes leaves one place for the blank, which keeps the total at `classes`
  // when that is 1 or more.
  for (int i = 0; i + 1 < classes; ++i)
    t.push_back(i < static_cast<int>(words.size()) ? words[static_cast<size_t>(i)]
                                                   : "\xE2\x96\x81с" + std::to_string(i));
  t.push_back("<blk>");
  return t;
}

GgufBuilder gigaam_gguf(const GigaamFixture& f) {
  GgufBuilder b;
  const bool ctc = f.head == GigaamHead::kCtc;
  b.str("general.architecture", "gigaam");
  if (f.variant) b.str("stt.variant", ctc ? "gigaam-v3-e2e-ctc" : "gigaam-v3-e2e-rnnt");
  b.str("stt.gigaam.head_kind", ctc ? "ctc" : "rnnt");
  b.u32("stt.gigaam.encoder.n_layers", static_cast<uint32_t>(f.layers));
  b.u32("stt.gigaam.encoder.d_model", static_cast<uint32_t>(f.d_model));
  b.u32("stt.gigaam.encoder.n_heads", static_cast<uint32_t>(f.heads));
  b.u32("stt.gigaam.encoder.d_ff", static_cast<uint32_t>(f.d_ff));
  b.u32("stt.gigaam.encoder.conv_kernel", static_cast<uint32_t>(f.conv_kernel));
  b.u32("stt.gigaam.encoder.subsampling_factor", 4);
  b.u32("stt.gigaam.encoder.subs_kernel_size", static_cast<uint32_t>(f.subs_kernel));
  b.u32("stt.gigaam.encoder.pos_emb_max_len", 5000);
  b.u32("stt.gigaam.encoder.feat_in", static_cast<uint32_t>(f.mels));
  b.str("stt.gigaam.encoder.self_attention_model", "rotary");
  b.str("stt.gigaam.encoder.conv_norm_type", "layer_norm");
  // The keys written here must match the head tensors added at the end, which branch on the same
  // flag.
  if (ctc) {
    b.u32("stt.gigaam.head.feat_in", static_cast<uint32_t>(f.d_model));
    b.u32("stt.gigaam.head.num_classes", static_cast<uint32_t>(f.classes));
  } else {
    b.u32("stt.gigaam.predictor.hidden", static_cast<uint32_t>(f.pred_hidden));
    b.u32("stt.gigaam.predictor.n_layers", static_cast<uint32_t>(f.pred_layers));
    b.u32("stt.gigaam.predictor.vocab", static_cast<uint32_t>(f.classes));
    b.u32("stt.gigaam.joint.hidden", static_cast<uint32_t>(f.joint_hidden));
    b.u32("stt.gigaam.joint.num_classes", static_cast<uint32_t>(f.classes));
    b.str("stt.gigaam.joint.activation", "relu");
  }
  b.str("stt.frontend.type", "log_mel");
  b.u32("stt.frontend.num_mels", static_cast<uint32_t>(f.mels));
  b.u32("stt.frontend.sample_rate", 16000);
  b.u32("stt.frontend.n_fft", static_cast<uint32_t>(f.n_fft));
  b.u32("stt.frontend.win_length", static_cast<uint32_t>(f.win_length));
  b.u32("stt.frontend.hop_length", static_cast<uint32_t>(f.hop_length));
  b.str("stt.frontend.window", "hann");
  b.str("stt.frontend.normalize", "none");
  b.f32("stt.frontend.dither", 0.0f);
  b.f32("stt.frontend.pre_emphasis", 0.0f);
  b.f32("stt.frontend.f_min", 0.0f);
  b.f32("stt.frontend.f_max", 8000.0f);
  b.str("stt.frontend.mel_norm", "slaney");
  b.f32("stt.frontend.log_clamp_min", 1e-9f);
  b.f32("stt.frontend.log_clamp_max", 1e9f);

  const std::vector<std::string> tokens = gigaam_tokens(f.classes);
  // Type 1 marks a normal piece, 2 the unknown piece and 3 a control piece, so the blank is not
  // taken for text.
  std::vector<int32_t> types(tokens.size(), 1);
  types[0] = 2;
  types.back() = 3;
  // Scores fall by one per id (0, -1, -2, ...), so no two pieces tie and an earlier piece outranks
  // a later one.
  std::vector<float> scores(tokens.size());
  for (size_t i = 0; i < scores.size(); ++i) scores[i] = -static_cast<float>(i);
  b.str("tokenizer.ggml.model", "unigram");
  b.arr_str("tokenizer.ggml.tokens", tokens);
  b.arr_i32("tokenizer.ggml.token_type", types);
  b.arr_f32("tokenizer.ggml.scores", scores);
  b.u32("tokenizer.ggml.unknown_token_id", 0);

  // Incremented before each generated tensor, so tensors of equal shape get different seeds.
  // Adding or moving a `t` call shifts the seeds of the tensors after it; with the default seed of
  // 3 the first tensor uses 23758.
  uint32_t seed = f.seed * 7919u;
  // Takes `ne` in ggml order, fastest dimension first. The element count is worked out before `ne`
  // is moved into the builder call.
  auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
    size_t n = 1;
    for (int64_t x : ne) n *= static_cast<size_t>(x);
    b.tensor_values(name, type, std::move(ne), fastconformer_values(n, ++seed, scale, center));
  };
  // A real FFT of n_fft samples has n_fft / 2 + 1 bins, 201 for the default 400. The short names
  // follow ggml's 64-bit dimensions.
  const int64_t bins = f.n_fft / 2 + 1, M = f.mels, d = f.d_model, F = f.d_ff, k = f.conv_kernel,
                K = f.subs_kernel;
  // A filter bank of small positive weights and a Hann window.
  t("frontend.mel_filterbank", GGML_TYPE_F32, {bins, M}, 0.005f, 0.005f);
  std::vector<float> window(static_cast<size_t>(f.win_length));
  // Dividing by win_length and not win_length - 1 gives the periodic Hann form: for 320 samples,
  // entry 0 is 0 and entry 160 is 1, and the closing zero is left out.
  for (int i = 0; i < f.win_length; ++i)
    window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / f.win_length);
  b.tensor_values("frontend.window", GGML_TYPE_F32, {f.win_length}, window);
  // `pw` is used for convolution kernels of all kinds, the pre-encode, depthwise and CTC head ones
  // included, while `m` covers the linear layers. Biases and norms stay F32 whatever the fixture
  // asks for.
  const ggml_type pw = f.pointwise, m = f.matrix, v = GGML_TYPE_F32;
  // Scaling by one over the root of the input width keeps a layer's output from growing with its
  // size: 0.25 for 16 inputs, about 0.18 for 32.
  const float ds = 1.0f / std::sqrt(static_cast<float>(d)), fs = 1.0f / std::sqrt(static_cast<float>(F));
  t("enc.pre_encode.conv.0.weight", pw, {K, M, d}, 0.1f);
  t("enc.pre_encode.conv.0.bias", v, {d}, 0.1f);
  t("enc.pre_encode.conv.2.weight", pw, {K, d, d}, 0.3f * ds);
  t("enc.pre_encode.conv.2.bias", v, {d}, 0.1f);
  // One buffer serves all layers. `t` takes a std::string, so the name is copied out before the
  // next call overwrites it.
  char name[96];
  for (int l = 0; l < f.layers; ++l) {
    auto lt = [&](const char* suffix, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
      std::snprintf(name, sizeof name, "enc.blocks.%d.%s", l, suffix);
      t(name, type, std::move(ne), scale, center);
    };
    // Norm weights are centred on 1 and their biases on 0, which keeps the norms near the
    // identity.
    lt("norm_ff1.weight", v, {d}, 0.2f, 1.0f);
    lt("norm_ff1.bias", v, {d}, 0.1f);
    lt("ff1.linear1.weight", m, {d, F}, ds);
    lt("ff1.linear1.bias", v, {F}, 0.1f);
    lt("ff1.linear2.weight", m, {F, d}, fs);
    lt("ff1.linear2.bias", v, {d}, 0.1f);
    lt("norm_conv.weight", v, {d}, 0.2f, 1.0f);
    lt("norm_conv.bias", v, {d}, 0.1f);
    lt("conv.pointwise1.weight", pw, {1, d, 2 * d}, ds);
    lt("conv.pointwise1.bias", v, {2 * d}, 0.1f);
    // The middle dimension of 1 makes this a depthwise kernel: k taps for each of d channels, with
    // no mixing between channels.
    lt("conv.depthwise.weight", pw, {k, 1, d}, 0.5f);
    lt("conv.depthwise.bias", v, {d}, 0.1f);
    lt("conv.ln.weight", v, {d}, 0.2f, 1.0f);
    lt("conv.ln.bias", v, {d}, 0.1f);
    lt("conv.pointwise2.weight", pw, {1, d, d}, ds);
    lt("conv.pointwise2.bias", v, {d}, 0.1f);
    lt("norm_attn.weight", v, {d}, 0.2f, 1.0f);
    lt("norm_attn.bias", v, {d}, 0.1f);
    for (const char* p : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      lt((std::string("attn.") + p + ".weight").c_str(), m, {d, d}, ds);
      lt((std::string("attn.") + p + ".bias").c_str(), v, {d}, 0.1f);
    }
    lt("norm_ff2.weight", v, {d}, 0.2f, 1.0f);
    lt("norm_ff2.bias", v, {d}, 0.1f);
    lt("ff2.linear1.weight", m, {d, F}, ds);
    lt("ff2.linear1.bias", v, {F}, 0.1f);
    lt("ff2.linear2.weight", m, {F, d}, fs);
    lt("ff2.linear2.bias", v, {d}, 0.1f);
    lt("norm_out.weight", v, {d}, 0.2f, 1.0f);
    lt("norm_out.bias", v, {d}, 0.1f);
  }
  const int64_t C = f.classes;
  // The CTC file ends here, so it carries no predictor or joint tensors.
  if (ctc) {
    t("head.ctc.weight", pw, {1, d, C}, ds);
    t("head.ctc.bias", v, {C}, 0.1f);
    return b;
  }
  const int64_t H = f.pred_hidden, J = f.joint_hidden;
  const float hs = 1.0f / std::sqrt(static_cast<float>(H)), js = 1.0f / std::sqrt(static_cast<float>(J));
  // One row of pred_hidden values per class, the blank's row included.
  t("pred.embed.weight", m, {H, C}, 1.0f);
  for (int l = 0; l < f.pred_layers; ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    // The four LSTM gates are stacked in one matrix of 4 * H rows, for the input (Wx) and the
    // previous state (Wh) alike. Both take H values because embeddings and states have the same
    // width.
    t(p + "Wx", m, {H, 4 * H}, hs);
    t(p + "Wh", m, {H, 4 * H}, hs);
    t(p + "bias", v, {4 * H}, 0.1f);
  }
  t("joint.enc.weight", m, {d, J}, ds);
  t("joint.enc.bias", v, {J}, 0.1f);
  t("joint.pred.weight", m, {H, J}, hs);
  t("joint.pred.bias", v, {J}, 0.1f);
  t("joint.out.weight", m, {J, C}, js);
  t("joint.out.bias", v, {C}, 0.1f);
  return b;
}

}  // namespace testkit

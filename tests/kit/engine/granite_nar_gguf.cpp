/*
 * Builds synthetic model files for the non-autoregressive speech family, either with seeded values
 * throughout or with scripted weights whose transcript can be foreseen. Keys are written first;
 * then a single routine walks the tensors and hands each to a sink together with a function that
 * makes its values. The in-memory builder calls that function at once, while the streamed writer
 * stores it for later, so both follow one table. Scripted weights turn the encoder and decoder
 * layers into near pass-throughs, so that energy in certain mel bands votes directly for certain
 * tokens. A matching clip of two tones is generated at the end.
 */
#include "kit/engine/granite_nar_gguf.hpp"

#include "kit/engine/granite_gguf.hpp"
#include "kit/engine/gguf_streamed.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <gguf.h>

#include <cmath>
#include <cstdio>
#include <functional>

namespace testkit {
namespace {

// The salt of this kit's value sequence.
constexpr uint32_t kSalt = 12345u;

// Uses the slot order of the shared layer writer with this family's spelling. emit_tensors finds
// the scripted layers' tensors by parts of these names, such as ff1_down and attn_out, so a new
// spelling here must be carried over there.
const ConformerNameTable& nar_conformer_names() {
  static const ConformerNameTable names = {
      "enc.blocks.%d.norm_ff1.weight",         "enc.blocks.%d.norm_ff1.bias",
      "enc.blocks.%d.ff1_up.weight",           "enc.blocks.%d.ff1_up.bias",
      "enc.blocks.%d.ff1_down.weight",         "enc.blocks.%d.ff1_down.bias",
      "enc.blocks.%d.norm_attn.weight",        "enc.blocks.%d.norm_attn.bias",
      "enc.blocks.%d.attn_q.weight",           "enc.blocks.%d.attn_kv.weight",
      "enc.blocks.%d.attn_out.weight",         "enc.blocks.%d.attn_out.bias",
      "enc.blocks.%d.attn_rel_pos_emb.weight", "enc.blocks.%d.norm_conv.weight",
      "enc.blocks.%d.norm_conv.bias",          "enc.blocks.%d.conv_pointwise1.weight",
      "enc.blocks.%d.conv_pointwise1.bias",    "enc.blocks.%d.conv_depthwise.weight",
      "enc.blocks.%d.conv_bn.weight",          "enc.blocks.%d.conv_bn.bias",
      "enc.blocks.%d.conv_bn.running_mean",    "enc.blocks.%d.conv_bn.running_var",
      "enc.blocks.%d.conv_pointwise2.weight",  "enc.blocks.%d.conv_pointwise2.bias",
      nullptr,                                 nullptr,
      "enc.blocks.%d.norm_ff2.weight",         "enc.blocks.%d.norm_ff2.bias",
      "enc.blocks.%d.ff2_up.weight",           "enc.blocks.%d.ff2_up.bias",
      "enc.blocks.%d.ff2_down.weight",         "enc.blocks.%d.ff2_down.bias",
      "enc.blocks.%d.norm_post.weight",        "enc.blocks.%d.norm_post.bias",
  };
  return names;
}

// Emits tensors in table order; `sink` receives (name, type, extents,
// values-maker) so the streamed writer can make values one at a time.
using Maker = std::function<std::vector<float>()>;
using Sink = std::function<void(const std::string&, ggml_type, std::vector<int64_t>, const Maker&)>;

// An empty list of extents counts as one value.
int64_t count(const std::vector<int64_t>& ne) {
  int64_t n = 1;
  for (int64_t e : ne) n *= e;
  return n;
}

// The keys of the fixture, in the family's order.
void write_keys(const GraniteNarFixture& f, GgufBuilder& b) {
  b.str("general.architecture", "granite_speech_nar");
  ChatVocabOptions vo;
  vo.extra = {byte_level("Hello")};
  // Fillers only pad: a vocabulary size at or below kNarTokens adds none.
  for (int i = kNarTokens; i < f.vocab; ++i) vo.extra_control.push_back("<filler:" + std::to_string(i) + ">");
  GgufPtr tok = chat_vocab(vo);
  copy_tokenizer_keys(tok.get(), b);
  b.u32("tokenizer.ggml.bos_token_id", kNarBos);
  b.u32("tokenizer.ggml.eos_token_id", kNarEos);

  const std::string e = "stt.granite_nar.encoder.";
  b.u32(e + "n_layers", f.enc_layers);
  b.u32(e + "hidden", f.enc_hidden);
  b.u32(e + "n_heads", f.enc_heads);
  b.u32(e + "head_dim", f.enc_head_dim);
  b.u32(e + "input_dim", 2 * f.mels);
  b.u32(e + "output_dim", f.ctc_classes);
  b.u32(e + "bpe_output_dim", f.bpe_dim());
  b.u32(e + "bpe_pool_window", f.bpe_pool_window);
  // The blank id is written as a number, written with the wrong type, or left out when neither
  // case holds, so a loader can be tested on all three.
  if (f.blank == GraniteNarFixture::Blank::kPresent) b.u32(e + "bpe_blank_id", f.bpe_blank_id);
  if (f.blank == GraniteNarFixture::Blank::kMistyped) b.str(e + "bpe_blank_id", "0");
  // Integer half of the depth: 16 layers give 8.
  b.u32(e + "self_cond_layer", f.enc_layers / 2);
  b.u32(e + "feedforward_mult", f.ff_mult);
  b.u32(e + "conv_kernel_size", f.kernel);
  b.u32(e + "conv_expansion", f.expansion);
  b.u32(e + "max_pos_emb", f.max_pos_emb);
  b.u32(e + "context_size", f.context);
  if (f.layer_indices) b.arr_i32(e + "layer_indices", *f.layer_indices);
  // Without a layer list the key is left out and one encoder layer is counted. emit_tensors works
  // out the same number again for the projector shapes, so the two must change together.
  const int L = f.layer_indices ? static_cast<int>(f.layer_indices->size()) : 1;
  const std::string p = "stt.granite_nar.projector.";
  b.u32(p + "n_layers", f.prj_layers);
  b.u32(p + "hidden", f.prj_hidden);
  b.u32(p + "mlp_ratio", f.mlp_ratio);
  b.u32(p + "n_heads", f.prj_heads);
  b.u32(p + "encoder_dim", f.enc_hidden);
  b.u32(p + "num_encoder_layers", L);
  b.u32(p + "block_size", f.block);
  b.u32(p + "downsample_rate", f.downsample);
  b.u32(p + "llm_dim", f.dec_hidden);
  b.f32(p + "layernorm_eps", 1e-5f);
  b.boolean(p + "attn_bias", true);
  b.boolean(p + "mlp_bias", true);
  b.boolean("stt.granite_nar.scale_projected_embeddings", true);
  const std::string t = "stt.granite_nar.text.";
  b.u32(t + "n_layers", f.dec_layers);
  b.u32(t + "hidden", f.dec_hidden);
  b.u32(t + "intermediate", f.dec_ffn);
  b.u32(t + "n_heads", f.dec_heads);
  b.u32(t + "n_kv_heads", f.dec_kv_heads);
  b.u32(t + "head_dim", f.dec_head_dim);
  b.str(t + "hidden_act", "silu");
  b.f32(t + "rms_norm_eps", 1e-5f);
  b.f32(t + "rope_theta", 10000.0f);
  b.u32(t + "max_position_embeddings", f.positions);
  // The flag is fixed to true because emit_tensors writes no separate output matrix.
  b.boolean(t + "tie_word_embeddings", true);
  b.u32(t + "vocab_size", f.n_vocab());
  b.f32(t + "embedding_multiplier", f.embedding_multiplier);
  b.f32(t + "logits_scaling", f.logits_scaling);
  b.f32(t + "attention_multiplier", f.attention_multiplier);
  b.f32(t + "residual_multiplier", f.residual_multiplier);
  b.u32(t + "bos_id", kNarBos);
  b.u32(t + "eos_id", kNarEos);
  b.u32(t + "pad_id", kNarEos);
  b.str("stt.frontend.type", "mel");
  b.u32("stt.frontend.sample_rate", f.sample_rate);
  b.u32("stt.frontend.num_mels", f.mels);
  b.u32("stt.frontend.n_fft", f.n_fft);
  b.u32("stt.frontend.win_length", f.win_length);
  b.u32("stt.frontend.hop_length", f.hop_length);
  b.str("stt.frontend.window", "hann_periodic");
  b.str("stt.frontend.normalize", "none");
  b.str("stt.frontend.pad_mode", "reflect");
  b.str("stt.frontend.mel_norm", "htk");
  if (f.ctc_chars) {
    std::vector<std::string> chars;
    // Index 0 is the blank and the rest cycle through the alphabet by i % 26: 1 is b, 25 is z, 26
    // is a. With more than 26 classes, characters therefore repeat.
    for (int i = 0; i < f.ctc_classes; ++i) chars.push_back(i == 0 ? "<blank>" : std::string(1, static_cast<char>('a' + i % 26)));
    b.arr_str("stt.granite_nar.ctc_chars", chars);
  }
}

// Every tensor of the table (with the filter bank and window first).
void emit_tensors(const GraniteNarFixture& f, const Sink& sink) {
  // Counts up with each random() call, in emission order; values() leaves it alone. Moving a
  // tensor thus changes the values of those around it.
  uint32_t seed = f.seed;
  // A row that does not fill whole blocks cannot be stored in a block type, so it becomes F16.
  // With Q8_0's blocks of 32, a row of 48 falls back and one of 64 does not.
  auto mtype = [](ggml_type t, int64_t in) {
    return ggml_blck_size(t) > 1 && in % ggml_blck_size(t) != 0 ? GGML_TYPE_F16 : t;
  };
  // The seed is taken now and the values are made later, so the order in which the makers run does
  // not matter. The lambda captures copies because the streamed writer calls it after emit_tensors
  // has returned.
  auto random = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float offset) {
    const uint32_t s = ++seed;
    const size_t n = static_cast<size_t>(count(ne));
    sink(name, type, std::move(ne), [=] { return scaled(n, s, kSalt, scale, offset); });
  };
  // The maker owns the table and returns a copy on each call, so the caller's vector may go out of
  // scope.
  auto values = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, std::vector<float> v) {
    sink(name, type, std::move(ne), [v = std::move(v)] { return v; });
  };
  auto matrix = [&](const std::string& name, int64_t in, int64_t out, ggml_type type) {
    random(name, mtype(type, in), {in, out}, 1.2f / std::sqrt(static_cast<float>(in)), 0.0f);
  };
  auto vec = [&](const std::string& name, int64_t n, float scale, float offset) {
    random(name, GGML_TYPE_F32, {n}, scale, offset);
  };
  auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
  // GGML_TYPE_COUNT means that the decoder uses the encoder's matrix type.
  const ggml_type M = f.matrix, Md = f.dec_matrix == GGML_TYPE_COUNT ? f.matrix : f.dec_matrix;
  const int64_t D = f.enc_hidden, C = f.ctc_classes, B = f.bpe_dim(), V = f.n_vocab();

  // Rectangular bands of four bins each from bin 1; the window a periodic Hann.
  const int bins = f.n_fft / 2 + 1;
  std::vector<float> bank(static_cast<size_t>(bins) * f.mels, 0.0f);
  // At least one bin per band, even with more bands than bins; the loop's bin check then leaves
  // the bands past the end empty. An FFT size of 512 with 80 bands gives 256 / 80 = 3 bins each,
  // so band 0 covers bins 1 to 3.
  const int width = std::max(1, (bins - 1) / f.mels);
  for (int m = 0; m < f.mels; ++m)
    for (int k = 1 + m * width; k < 1 + (m + 1) * width && k < bins; ++k) bank[static_cast<size_t>(m) * bins + k] = 1.0f;
  values("frontend.mel_filterbank", GGML_TYPE_F32, {bins, f.mels}, bank);
  // The window is optional, so a file can also be made without a stored one.
  if (f.store_window) {
    std::vector<float> win(static_cast<size_t>(f.win_length));
    for (int i = 0; i < f.win_length; ++i)
      win[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * i / f.win_length);
    values("frontend.window", GGML_TYPE_F32, {f.win_length}, win);
  }

  if (f.scripted) {
    // Each input value lifts to its own hidden direction.
    std::vector<float> eye(static_cast<size_t>(2 * f.mels * D), 0.0f);
    // Rows have 2 * mels entries, so input i meets hidden value i at i * (2 * mels) + i. Inputs
    // beyond the hidden size are dropped, and surplus hidden values stay zero.
    for (int i = 0; i < 2 * f.mels && i < D; ++i) eye[static_cast<size_t>(i) * (2 * f.mels) + i] = 1.0f;
    values("enc.input_linear.weight", GGML_TYPE_F32, {2 * f.mels, D}, eye);
    values("enc.input_linear.bias", GGML_TYPE_F32, {D}, zeros(D));
    // Flat CTC head with an improbable blank; the bypass adds nothing.
    values("enc.ctc_proj.weight", GGML_TYPE_F32, {D, C}, zeros(D * C));
    std::vector<float> cb = zeros(C);
    // With zero weights the logits equal this bias: -30 for the blank and 0 for the others. The
    // blank is then about 1e-13 times as likely as any other class, whatever the audio.
    cb[0] = -30.0f;
    values("enc.ctc_proj.bias", GGML_TYPE_F32, {C}, cb);
    values("enc.ctc_bypass.weight", GGML_TYPE_F32, {C, D}, zeros(C * D));
    values("enc.ctc_bypass.bias", GGML_TYPE_F32, {D}, zeros(D));
    if (B > 0) {
      // Class t + 1 proposes token t; a band's two directions (first and
      // second frame of a pair) vote for its token; silence leaves the blank.
      std::vector<float> w = zeros(D * B);
      // Each row of w holds the D hidden weights of one class, and class 0 is the blank, hence
      // token + 1. The second direction is f.mels further on because a stacked input row holds two
      // frames one after the other. Directions or classes outside the matrix are skipped.
      auto vote = [&](int band, int token) {
        for (int dir : {band, f.mels + band})
          if (dir < D && token + 1 < B) w[static_cast<size_t>(token + 1) * D + dir] = 10.0f;
      };
      // With bands of four bins, band 2 covers bins 9 to 12 and band 5 covers bins 21 to 24.
      vote(2, kNarHello);
      vote(5, kNarWorld);
      std::vector<float> bb = zeros(B);
      // The blank's bias of 1 is the level a vote must beat: at a weight of 10, the two directions
      // of a band must add up to more than 0.1 in the hidden state.
      bb[0] = 1.0f;
      values("enc.ctc_bpe.weight", GGML_TYPE_F32, {D, B}, w);
      values("enc.ctc_bpe.bias", GGML_TYPE_F32, {B}, bb);
    }
  } else {
    matrix("enc.input_linear.weight", 2 * f.mels, D, M);
    vec("enc.input_linear.bias", D, 0.05f, 0.0f);
    matrix("enc.ctc_proj.weight", D, C, M);
    vec("enc.ctc_proj.bias", C, 0.05f, 0.0f);
    matrix("enc.ctc_bypass.weight", C, D, M);
    vec("enc.ctc_bypass.bias", D, 0.05f, 0.0f);
    if (B > 0) {
      matrix("enc.ctc_bpe.weight", D, B, M);
      vec("enc.ctc_bpe.bias", B, 0.05f, 0.0f);
    }
  }
  {
    // The shared layer writer, deferred so that big shapes stay unmade
    // until written; scripted layers zero every branch's last product and
    // make the closing norm plain.
    GgufBuilder unused;
    // In deferred mode the layer writer only fills this list, so the builder passed along with it
    // stays empty.
    std::vector<GraniteDeferredTensor> layers;
    write_granite_conformer_layers(unused, nar_conformer_names(), f.enc_layers, f.enc_hidden, f.enc_heads,
                                   f.enc_head_dim, f.ff_mult, f.expansion, f.kernel, f.max_pos_emb,
                                   f.scripted ? GGML_TYPE_F32 : M, f.seed + 500, &layers);
    const bool scripted = f.scripted;
    for (GraniteDeferredTensor& t : layers) {
      const std::string& name = t.name;
      // These are the last weights and biases of the two feed-forwards, the attention and the
      // convolution. At zero, each branch adds nothing to its residual, so the layer's input
      // reaches the closing norm unchanged. That norm's bias is zeroed as well.
      const bool zero = name.find("ff1_down") != std::string::npos || name.find("ff2_down") != std::string::npos ||
                        name.find("attn_out") != std::string::npos ||
                        name.find("conv_pointwise2") != std::string::npos ||
                        name.find("norm_post.bias") != std::string::npos;
      // A weight of one with the zero bias leaves only the normalisation itself in the closing
      // norm.
      const bool one = name.find("norm_post.weight") != std::string::npos;
      // The recipe is captured by copy because the list is gone when a streamed maker runs.
      sink(t.name, t.type, t.ne, [t, scripted, zero, one] {
        std::vector<float> v =
            t.values.empty() ? scaled(static_cast<size_t>(count(t.ne)), t.seed, kSalt, t.scale, t.offset) : t.values;
        // The values are made first even when they are replaced, which gives the vector its
        // length. Outside scripted mode both flags are ignored.
        if (scripted && (zero || one)) v.assign(v.size(), one ? 1.0f : 0.0f);
        return v;
      });
    }
  }

  const int64_t Pd = f.prj_hidden, L = f.layer_indices ? static_cast<int64_t>(f.layer_indices->size()) : 1;
  // Queries per block are the block size over the downsample rate, so 15 and 5 give 3. A rate of 0
  // would divide by zero, so the count is then set to 3, and a file with that bad key can still be
  // built.
  const int64_t R = Pd * f.mlp_ratio, S = f.block, q = f.downsample > 0 ? f.block / f.downsample : 3;
  const int64_t Lm = f.dec_hidden;
  // The chosen encoder layers are joined along the hidden axis before this matrix: four layers of
  // 1024 make rows of 4096.
  matrix("prj.layer_projector.weight", L * D, Pd, M);
  vec("prj.layer_projector.bias", Pd, 0.05f, 0.0f);
  vec("prj.out_norm.weight", Pd, 0.1f, 1.0f);
  vec("prj.out_norm.bias", Pd, 0.05f, 0.0f);
  matrix("prj.out_linear.weight", Pd, Lm, M);
  vec("prj.out_linear.bias", Lm, 0.05f, 0.0f);
  // Both tables take f.table as it is, without the fallback for partial blocks that mtype gives
  // the matrices.
  random("prj.query", f.table, {Pd, q, 1}, 0.5f, 0.0f);
  random("prj.window_positions", f.table, {Pd, S, 1}, 0.5f, 0.0f);
  // One norm per chosen encoder layer, each as wide as the encoder's hidden size and not the
  // projector's.
  for (int i = 0; i < L; ++i) {
    vec(fmt("prj.layer_norms.%d.weight", i), D, 0.1f, 1.0f);
    vec(fmt("prj.layer_norms.%d.bias", i), D, 0.05f, 0.0f);
  }
  for (int l = 0; l < f.prj_layers; ++l) {
    const std::string pre = fmt("prj.blocks.%d.", l);
    vec(pre + "norm_attn.weight", Pd, 0.1f, 1.0f);
    vec(pre + "norm_attn.bias", Pd, 0.05f, 0.0f);
    vec(pre + "norm_ffn.weight", Pd, 0.1f, 1.0f);
    vec(pre + "norm_ffn.bias", Pd, 0.05f, 0.0f);
    // The four weights come before the four biases, not in pairs, and the seeds follow this order.
    for (const char* part : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"})
      matrix(pre + part + ".weight", Pd, Pd, M);
    for (const char* part : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"})
      vec(pre + part + ".bias", Pd, 0.05f, 0.0f);
    matrix(pre + "ffn_fc1.weight", Pd, R, M);
    vec(pre + "ffn_fc1.bias", R, 0.05f, 0.0f);
    matrix(pre + "ffn_fc2.weight", R, Pd, M);
    vec(pre + "ffn_fc2.bias", Pd, 0.05f, 0.0f);
  }

  const int64_t Dt = f.dec_hidden, Aq = int64_t{f.dec_heads} * f.dec_head_dim;
  const int64_t Akv = int64_t{f.dec_kv_heads} * f.dec_head_dim, Ft = f.dec_ffn;
  if (f.scripted) {
    // Sign vectors: every token's own row has the largest product with it.
    std::vector<float> e = scaled(static_cast<size_t>(Dt * V), f.seed + 7, kSalt, 1.0f);
    // Zero counts as positive, so every entry is 1 or -1 and all rows have equal length. A row of
    // 64 scores 64 against itself and 64 - 2k against a row that differs in k places, so a tie
    // needs two equal rows.
    for (float& x : e) x = x >= 0.0f ? 1.0f : -1.0f;
    values("dec.token_embd.weight", mtype(Md, Dt), {Dt, V}, e);
  } else {
    matrix("dec.token_embd.weight", Dt, V, Md);
  }
  for (int l = 0; l < f.dec_layers; ++l) {
    const std::string pre = fmt("dec.blocks.%d.", l);
    vec(pre + "norm_attn.weight", Dt, 0.1f, 1.0f);
    vec(pre + "norm_ffn.weight", Dt, 0.1f, 1.0f);
    matrix(pre + "attn.q.weight", Dt, Aq, Md);
    matrix(pre + "attn.k.weight", Dt, Akv, Md);
    matrix(pre + "attn.v.weight", Dt, Akv, Md);
    // Zero output matrices here and in ffn.down stop the layer from adding anything, so the token
    // embedding passes through the scripted decoder. The other matrices stay random, as their
    // results are multiplied by zero.
    if (f.scripted) values(pre + "attn.o.weight", mtype(Md, Aq), {Aq, Dt}, zeros(Aq * Dt));
    else matrix(pre + "attn.o.weight", Aq, Dt, Md);
    matrix(pre + "ffn.gate.weight", Dt, Ft, Md);
    matrix(pre + "ffn.up.weight", Dt, Ft, Md);
    if (f.scripted) values(pre + "ffn.down.weight", mtype(Md, Ft), {Ft, Dt}, zeros(Ft * Dt));
    else matrix(pre + "ffn.down.weight", Ft, Dt, Md);
  }
  // Weights of one leave the direction of the hidden state as it is, so the embedding's own row
  // keeps the largest product.
  if (f.scripted) values("dec.output_norm.weight", GGML_TYPE_F32, {Dt}, std::vector<float>(static_cast<size_t>(Dt), 1.0f));
  else vec("dec.output_norm.weight", Dt, 0.1f, 1.0f);
}

}  // namespace

// Changes only the flag; the shapes are the fixture's defaults.
GraniteNarFixture granite_nar_scripted_fixture() {
  GraniteNarFixture f;
  f.scripted = true;
  return f;
}

// Four layer indices make the projector's input 4 * 1024 = 4096 wide. Decoder rows of 2048 and
// 8192 divide by 32, so they are stored as Q8_0 without falling back to F16. Fields not set here,
// the seed among them, keep their defaults.
GraniteNarFixture granite_nar_bench_fixture() {
  GraniteNarFixture f;
  f.enc_layers = 16;
  f.enc_hidden = 1024;
  f.enc_heads = 8;
  f.enc_head_dim = 128;
  f.ff_mult = 4;
  f.kernel = 15;
  f.expansion = 2;
  f.context = 200;
  f.max_pos_emb = 512;
  f.mels = 80;
  f.ctc_classes = 256;
  f.bpe_output_dim = 4097;
  f.bpe_pool_window = 4;
  f.prj_layers = 2;
  f.prj_hidden = 1024;
  f.prj_heads = 16;
  f.mlp_ratio = 4;
  f.layer_indices = std::vector<int32_t>{4, 8, 12, -1};
  f.dec_layers = 24;
  f.dec_hidden = 2048;
  f.dec_heads = 32;
  f.dec_kv_heads = 8;
  f.dec_head_dim = 64;
  f.dec_ffn = 8192;
  f.positions = 4096;
  f.vocab = 49152;
  f.n_fft = 512;
  f.win_length = 400;
  f.matrix = GGML_TYPE_F16;
  f.dec_matrix = GGML_TYPE_Q8_0;
  return f;
}

// Each maker is called as soon as its tensor is emitted, so the returned builder holds the values
// of the whole model.
GgufBuilder granite_nar_gguf(const GraniteNarFixture& f) {
  GgufBuilder b;
  write_keys(f, b);
  emit_tensors(f, [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, const Maker& make) {
    b.tensor_values(name, type, std::move(ne), make());
  });
  return b;
}

// Collects makers, not values, and gives them to the streamed writer with a builder that holds
// only keys. The makers own their data, so they remain usable after emit_tensors has returned.
void write_granite_nar_gguf_streamed(const GraniteNarFixture& f, const std::filesystem::path& path) {
  GgufBuilder keys;
  write_keys(f, keys);
  std::vector<StreamedTensor> tensors;
  emit_tensors(f, [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, const Maker& make) {
    tensors.push_back({name, type, std::move(ne), make});
  });
  write_gguf_streamed(keys, tensors, path);
}

std::vector<float> granite_nar_tone_clip() {
  const int rate = 16000;
  std::vector<float> pcm;
  // The sample index restarts with each tone, so each begins at phase zero; the peak is 0.5, half
  // of full scale.
  auto tone = [&](float hz, float seconds) {
    const int n = static_cast<int>(seconds * rate);
    for (int i = 0; i < n; ++i) pcm.push_back(0.5f * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) / rate));
  };
  auto pause = [&](float seconds) { pcm.insert(pcm.end(), static_cast<size_t>(seconds * rate), 0.0f); };
  tone(kNarHelloHz, 0.4f);
  pause(0.3f);
  tone(kNarWorldHz, 0.4f);
  pause(0.2f);
  return pcm;
}

}  // namespace testkit

/*
 * Builds synthetic MedASR model files from a fixture of sizes and options. Weights are drawn from
 * one seeded generator, written as named tensors next to the metadata and vocabulary, and can be
 * read back from the builder in the form they were stored. The writer and the reader use the same
 * tensor names and block prefix, so a renamed tensor has to change in both. The generator state
 * runs through the draws in sequence, which makes the order of the drawing statements part of the
 * result.
 */
#include "kit/engine/medasr_gguf.hpp"

#include "mel.hpp"

#include <cmath>

namespace testkit {
namespace {

// Draws n values with a xorshift generator and leaves the advanced state with the caller, so
// consecutive calls continue one sequence. The remainder maps to steps of 0.0001 in [-1, 1): 15000
// becomes 0.5, which with scale 0.2 and center 1 gives 1.1. The state must not be zero, since
// xorshift would then stay at zero.
std::vector<float> uniform(size_t n, uint32_t& state, float scale, float center = 0.0f) {
  std::vector<float> v(n);
  for (float& x : v) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    x = center + scale * (static_cast<float>(state % 20000u) / 10000.0f - 1.0f);
  }
  return v;
}

std::string block_prefix(int l) { return "enc.blocks." + std::to_string(l) + "."; }

}  // namespace

// Block-quantised types can only store rows made of whole blocks. Q8_0 has blocks of 32 values, so
// a row of 16 falls back to F32 while a row of 64 stays Q8_0. F32 and F16 have a block size of 1
// and pass through unchanged.
ggml_type medasr_matrix_type(ggml_type wanted, int64_t row) {
  const int64_t block = ggml_blck_size(wanted);
  return block > 1 && row % block != 0 ? GGML_TYPE_F32 : wanted;
}

std::vector<std::string> medasr_pieces(int vocab) {
  std::vector<std::string> p = {"<blank>", "<unk>", "<s>", "</s>", "\u2581hello", "\u2581world", "\u2581", "h",
                                "e",       "l",     "o",   "w",    "r",           "d",           "\u2581a", "b"};
  // A small vocabulary cuts the fixed list short, and a larger one is filled with unique
  // placeholders: vocab = 18 adds "[p16]" and "[p17]".
  p.resize(std::min<size_t>(p.size(), static_cast<size_t>(vocab)));
  for (int i = static_cast<int>(p.size()); i < vocab; ++i) p.push_back("[p" + std::to_string(i) + "]");
  return p;
}

// Fields not set here, such as the front-end sizes and the subsampling kernel, keep their
// defaults. The matrix row lengths 128, 512 and 2048 are multiples of 32, so no matrix falls back
// to F32 under Q8_0.
MedAsrFixture medasr_bench_fixture() {
  MedAsrFixture f;
  f.n_layers = 17;
  f.hidden = 512;
  f.n_heads = 8;
  f.intermediate = 2048;
  f.conv_kernel = 31;
  f.num_mels = 128;
  f.sub_channels = 512;
  f.vocab = 512;
  f.max_pos_emb = 5000;
  f.matrix = GGML_TYPE_Q8_0;
  f.kernel = GGML_TYPE_F16;
  f.batch_norm = MedAsrBatchNorm::kRandom;
  return f;
}

// Fills the weights in a fixed order from a single state. Inserting, removing or resizing a draw
// changes the weights drawn after it, and with them any expected value a test derived from a given
// seed.
MedAsrKitWeights medasr_random_weights(const MedAsrFixture& f) {
  MedAsrKitWeights w;
  const size_t H = static_cast<size_t>(f.hidden), I = static_cast<size_t>(f.intermediate);
  const size_t M = static_cast<size_t>(f.num_mels), S = static_cast<size_t>(f.sub_kernel);
  const size_t C = static_cast<size_t>(f.sub_channels), K = static_cast<size_t>(f.conv_kernel);
  const size_t bins = static_cast<size_t>(f.n_fft / 2 + 1);
  // Unsigned arithmetic wraps, so the multiplication spreads neighbouring seeds across the 32-bit
  // range.
  uint32_t state = f.seed * 2654435761u + 5u;
  std::vector<float> rows;
  // The bank comes back with the bins of one band next to each other, while the file keeps the
  // bands of one bin together. The loop below transposes it: with 8 mels, band 2 of bin 3 goes to
  // index 3 * 8 + 2 = 26.
  transcribe::build_mel_filterbank(f.sample_rate, f.n_fft, f.num_mels, 0.0, f.sample_rate / 2.0, rows);
  w.filterbank.assign(M * bins, 0.0f);
  for (size_t m = 0; m < M; ++m)
    for (size_t k = 0; k < bins; ++k) w.filterbank[k * M + m] = rows[m * bins + k];
  w.window.resize(static_cast<size_t>(f.win_length));
  // The window is symmetric, dividing by win_length - 1, so both its ends are about zero. A length
  // of 1 would divide by zero and gets a plain 1 instead.
  for (int n = 0; n < f.win_length; ++n)
    w.window[static_cast<size_t>(n)] =
        f.win_length > 1 ? static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * n / (f.win_length - 1))) : 1.0f;
  // The half-width shrinks with the square root of the input count, which keeps activations at a
  // similar size for any width. A half-width of 1.5 / sqrt(in) has variance 0.75 / in, so summing
  // `in` independent inputs of unit variance gives about 0.75.
  auto mat = [&](size_t in, size_t out) { return uniform(in * out, state, 1.5f / std::sqrt(float(in))); };
  w.dense0_w = uniform(M * H, state, 0.3f / std::sqrt(float(M)));
  w.dense0_b = uniform(H, state, 0.2f);
  // The input count of a convolution is the kernel width times the input channels, as both are
  // summed over for one output value.
  w.conv0_w = mat(S * H, H);
  w.conv0_b = uniform(H, state, 0.2f);
  w.conv1_w = mat(S * H, C);
  w.conv1_b = uniform(C, state, 0.2f);
  w.dense1_w = mat(C, H);
  w.dense1_b = uniform(H, state, 0.2f);
  for (int l = 0; l < f.n_layers; ++l) {
    MedAsrKitBlock b;
    b.norm_ff1 = uniform(H, state, 0.2f, 1.0f);
    b.ff1_up = mat(H, I);
    b.ff1_down = mat(I, H);
    b.norm_attn = uniform(H, state, 0.2f, 1.0f);
    b.q = mat(H, H);
    b.k = mat(H, H);
    b.v = mat(H, H);
    b.o = mat(H, H);
    b.norm_conv = uniform(H, state, 0.2f, 1.0f);
    b.pw1 = mat(H, 2 * H);
    // One kernel of K taps per channel, without mixing between channels, hence K * H values.
    b.dw = uniform(K * H, state, 0.5f);
    b.pw2 = mat(H, H);
    // The identity statistics are assigned rather than drawn, so they leave the generator where it
    // was. The same seed therefore gives different weights from norm_ff2 onwards than it does with
    // random statistics.
    if (f.batch_norm == MedAsrBatchNorm::kIdentity) {
      b.bn_w.assign(H, 1.0f);
      b.bn_b.assign(H, 0.0f);
      b.bn_mean.assign(H, 0.0f);
      b.bn_var.assign(H, 1.0f);
    } else {
      b.bn_w = uniform(H, state, 0.3f, 1.0f);
      b.bn_b = uniform(H, state, 0.2f);
      b.bn_mean = uniform(H, state, 0.3f);
      b.bn_var = uniform(H, state, 0.4f, 1.0f);
      // The value is overwritten after the draw, so the other weights equal those of kRandom for
      // the same seed. Drawn variances lie in [0.6, 1.4); this one channel, index 8 when H is 16,
      // is the only negative one, and its square root in medasr_ref_fold is not a number.
      if (f.batch_norm == MedAsrBatchNorm::kNegativeVariance) b.bn_var[H / 2] = -0.5f;
    }
    b.norm_ff2 = uniform(H, state, 0.2f, 1.0f);
    b.ff2_up = mat(H, I);
    b.ff2_down = mat(I, H);
    b.norm_post = uniform(H, state, 0.2f, 1.0f);
    w.blocks.push_back(std::move(b));
  }
  w.out_norm = uniform(H, state, 0.2f, 1.0f);
  w.ctc_w = mat(H, static_cast<size_t>(f.vocab));
  w.ctc_b = uniform(static_cast<size_t>(f.vocab), state, 0.3f);
  return w;
}

// Writes the metadata first, then the vocabulary, then the tensors. Keys come from the fixture and
// values from w, so w must have been made for the same sizes. Option strings such as hidden_act
// and pad_mode are copied as given, which lets a test write a value a loader should refuse.
GgufBuilder medasr_gguf(const MedAsrFixture& f, const MedAsrKitWeights& w) {
  GgufBuilder b;
  const std::string e = "stt.medasr.encoder.";
  b.str("general.architecture", "medasr");
  if (f.variant) b.str("stt.variant", *f.variant);
  const auto u = [](int v) { return static_cast<uint32_t>(v); };
  b.u32(e + "n_layers", u(f.n_layers));
  b.u32(e + "hidden", u(f.hidden));
  b.u32(e + "n_heads", u(f.n_heads));
  b.u32(e + "n_kv_heads", u(f.n_kv_heads > 0 ? f.n_kv_heads : f.n_heads));
  // The guard lets a fixture with zero heads still be written instead of dividing by zero here.
  b.u32(e + "head_dim", u(f.n_heads > 0 ? f.hidden / f.n_heads : 0));
  b.u32(e + "intermediate", u(f.intermediate));
  b.str(e + "hidden_act", f.hidden_act);
  b.u32(e + "conv_kernel", u(f.conv_kernel));
  b.f32(e + "conv_residual_w0", f.conv_w0);
  b.f32(e + "conv_residual_w1", f.conv_w1);
  b.f32(e + "ff_residual_w0", f.ff_w0);
  b.f32(e + "ff_residual_w1", f.ff_w1);
  b.f32(e + "layer_norm_eps", 1e-5f);
  b.u32(e + "max_pos_emb", u(f.max_pos_emb));
  b.f32(e + "batch_norm_momentum", 0.01f);
  b.f32(e + "rope_theta", f.rope_theta);
  b.str(e + "rope_type", "default");
  b.u32(e + "num_mel_bins", u(f.num_mels));
  b.u32(e + "sub_kernel", u(f.sub_kernel));
  b.u32(e + "sub_stride", 2);
  b.u32(e + "sub_channels", u(f.sub_channels));
  b.u32(e + "sub_n_layers", 2);
  b.u32("stt.medasr.ctc.vocab_size", u(f.vocab));
  b.u32("stt.medasr.ctc.blank_id", kMaBlank);
  b.str("stt.frontend.type", "mel");
  b.u32("stt.frontend.sample_rate", u(f.sample_rate));
  b.u32("stt.frontend.num_mels", u(f.num_mels));
  b.u32("stt.frontend.n_fft", u(f.n_fft));
  b.u32("stt.frontend.win_length", u(f.win_length));
  b.u32("stt.frontend.hop_length", u(f.hop_length));
  b.str("stt.frontend.window", f.window);
  b.str("stt.frontend.normalize", f.normalize);
  b.str("stt.frontend.pad_mode", f.pad_mode);
  b.str("stt.frontend.mel_norm", "slaney");
  b.f32("stt.frontend.log_clamp_min", f.log_clamp_min);
  b.f32("stt.frontend.mel_lower_hz", 0.0f);
  b.f32("stt.frontend.mel_upper_hz", static_cast<float>(f.sample_rate) / 2.0f);

  const std::vector<std::string> pieces = medasr_pieces(f.vocab);
  // Token types follow the GGUF convention: 1 is normal, 2 unknown and 3 control. The four
  // assignments need a vocabulary of at least four pieces.
  std::vector<int32_t> types(pieces.size(), 1);
  types[kMaBlank] = 3;
  types[kMaUnk] = 2;
  types[kMaBos] = 3;
  types[kMaEos] = 3;
  std::vector<float> scores(pieces.size());
  for (size_t i = 0; i < scores.size(); ++i) scores[i] = -static_cast<float>(i);
  b.str("tokenizer.ggml.model", "unigram");
  b.arr_str("tokenizer.ggml.tokens", pieces);
  b.arr_i32("tokenizer.ggml.token_type", types);
  b.arr_f32("tokenizer.ggml.scores", scores);
  b.u32("tokenizer.ggml.unknown_token_id", kMaUnk);
  b.u32("tokenizer.ggml.bos_token_id", kMaBos);
  b.u32("tokenizer.ggml.eos_token_id", kMaEos);

  const int64_t H = f.hidden, I = f.intermediate, M = f.num_mels, S = f.sub_kernel, C = f.sub_channels;
  const int64_t K = f.conv_kernel, V = f.vocab;
  const ggml_type v = GGML_TYPE_F32, k = f.kernel;
  // The type depends on the row length, which is the first dimension. With hidden 16, intermediate
  // 32 and Q8_0, ff1_down is quantised while ff1_up stays F32.
  auto mt = [&](int64_t row) { return medasr_matrix_type(f.matrix, row); };
  b.tensor_values("frontend.mel_filterbank", v, {M, f.n_fft / 2 + 1}, w.filterbank);
  b.tensor_values("frontend.window", v, {f.win_length}, w.window);
  b.tensor_values("enc.subsampling.dense_0.weight", mt(M), {M, H}, w.dense0_w);
  b.tensor_values("enc.subsampling.dense_0.bias", v, {H}, w.dense0_b);
  b.tensor_values("enc.subsampling.conv_0.weight", k, {S, H, H}, w.conv0_w);
  b.tensor_values("enc.subsampling.conv_0.bias", v, {H}, w.conv0_b);
  b.tensor_values("enc.subsampling.conv_1.weight", k, {S, H, C}, w.conv1_w);
  b.tensor_values("enc.subsampling.conv_1.bias", v, {C}, w.conv1_b);
  b.tensor_values("enc.subsampling.dense_1.weight", mt(C), {C, H}, w.dense1_w);
  b.tensor_values("enc.subsampling.dense_1.bias", v, {H}, w.dense1_b);
  // The loop follows the blocks in w, while the n_layers key follows the fixture. The two must
  // agree for a consistent file.
  for (size_t l = 0; l < w.blocks.size(); ++l) {
    const MedAsrKitBlock& x = w.blocks[l];
    const std::string p = block_prefix(static_cast<int>(l));
    b.tensor_values(p + "norm_ff1.weight", v, {H}, x.norm_ff1);
    b.tensor_values(p + "ff1_up.weight", mt(H), {H, I}, x.ff1_up);
    b.tensor_values(p + "ff1_down.weight", mt(I), {I, H}, x.ff1_down);
    b.tensor_values(p + "norm_attn.weight", v, {H}, x.norm_attn);
    b.tensor_values(p + "attn_q.weight", mt(H), {H, H}, x.q);
    b.tensor_values(p + "attn_k.weight", mt(H), {H, H}, x.k);
    b.tensor_values(p + "attn_v.weight", mt(H), {H, H}, x.v);
    b.tensor_values(p + "attn_o.weight", mt(H), {H, H}, x.o);
    b.tensor_values(p + "norm_conv.weight", v, {H}, x.norm_conv);
    // Pointwise convolutions are stored as kernels of width 1 and so take the kernel type, not the
    // matrix type. The first doubles the channels to 2 * H and the second takes H.
    b.tensor_values(p + "conv_pointwise1.weight", k, {1, H, 2 * H}, x.pw1);
    b.tensor_values(p + "conv_depthwise.weight", k, {K, 1, H}, x.dw);
    b.tensor_values(p + "conv_pointwise2.weight", k, {1, H, H}, x.pw2);
    b.tensor_values(p + "conv_bn.weight", v, {H}, x.bn_w);
    b.tensor_values(p + "conv_bn.bias", v, {H}, x.bn_b);
    b.tensor_values(p + "conv_bn.running_mean", v, {H}, x.bn_mean);
    b.tensor_values(p + "conv_bn.running_var", v, {H}, x.bn_var);
    b.tensor_values(p + "norm_ff2.weight", v, {H}, x.norm_ff2);
    b.tensor_values(p + "ff2_up.weight", mt(H), {H, I}, x.ff2_up);
    b.tensor_values(p + "ff2_down.weight", mt(I), {I, H}, x.ff2_down);
    b.tensor_values(p + "norm_post.weight", v, {H}, x.norm_post);
  }
  b.tensor_values("enc.out_norm.weight", v, {H}, w.out_norm);
  b.tensor_values("ctc.proj.weight", k, {1, H, V}, w.ctc_w);
  b.tensor_values("ctc.proj.bias", v, {V}, w.ctc_b);
  return b;
}

GgufBuilder medasr_gguf(const MedAsrFixture& f) { return medasr_gguf(f, medasr_random_weights(f)); }

// Gives a reference the same rounded numbers the engine loads, so F16 or Q8_0 storage error does
// not show up as a difference between them. The fixture must be the one the file was built from,
// as its n_layers decides which block names are looked up.
MedAsrKitWeights medasr_stored_weights(const GgufBuilder& b, const MedAsrFixture& f) {
  MedAsrKitWeights w;
  auto get = [&](const std::string& n) { return b.stored_values(n); };
  w.filterbank = get("frontend.mel_filterbank");
  w.window = get("frontend.window");
  w.dense0_w = get("enc.subsampling.dense_0.weight");
  w.dense0_b = get("enc.subsampling.dense_0.bias");
  w.conv0_w = get("enc.subsampling.conv_0.weight");
  w.conv0_b = get("enc.subsampling.conv_0.bias");
  w.conv1_w = get("enc.subsampling.conv_1.weight");
  w.conv1_b = get("enc.subsampling.conv_1.bias");
  w.dense1_w = get("enc.subsampling.dense_1.weight");
  w.dense1_b = get("enc.subsampling.dense_1.bias");
  for (int l = 0; l < f.n_layers; ++l) {
    const std::string p = block_prefix(l);
    MedAsrKitBlock x;
    x.norm_ff1 = get(p + "norm_ff1.weight");
    x.ff1_up = get(p + "ff1_up.weight");
    x.ff1_down = get(p + "ff1_down.weight");
    x.norm_attn = get(p + "norm_attn.weight");
    x.q = get(p + "attn_q.weight");
    x.k = get(p + "attn_k.weight");
    x.v = get(p + "attn_v.weight");
    x.o = get(p + "attn_o.weight");
    x.norm_conv = get(p + "norm_conv.weight");
    x.pw1 = get(p + "conv_pointwise1.weight");
    x.dw = get(p + "conv_depthwise.weight");
    x.pw2 = get(p + "conv_pointwise2.weight");
    x.bn_w = get(p + "conv_bn.weight");
    x.bn_b = get(p + "conv_bn.bias");
    x.bn_mean = get(p + "conv_bn.running_mean");
    x.bn_var = get(p + "conv_bn.running_var");
    x.norm_ff2 = get(p + "norm_ff2.weight");
    x.ff2_up = get(p + "ff2_up.weight");
    x.ff2_down = get(p + "ff2_down.weight");
    x.norm_post = get(p + "norm_post.weight");
    w.blocks.push_back(std::move(x));
  }
  w.out_norm = get("enc.out_norm.weight");
  w.ctc_w = get("ctc.proj.weight");
  w.ctc_b = get("ctc.proj.bias");
  return w;
}

}  // namespace testkit

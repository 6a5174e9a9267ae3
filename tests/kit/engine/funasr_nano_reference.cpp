/*
 * Recomputes the encoder, adaptor and decoder results with plain loops in double precision, for
 * tests to hold a graph's output against. Weights are looked up by tensor name through the
 * builder's stored_values, so a quantized or half-float matrix enters with the rounding the
 * written file has. Data are T rows laid end to end; the adaptor takes the encoder's rows as they
 * come, while the decoder wants its audio rows as floats, so the caller converts them. The SAN-M
 * layers and the decoder are left to the kit's shared references, and only the adaptor's steps are
 * written out here.
 */
#include "kit/engine/funasr_nano_reference.hpp"

#include "arch/sensevoice/sanm.hpp"
#include "kit/engine/qwen3_asr_reference.hpp"
#include "kit/engine/sanm_gguf.hpp"
#include "kit/engine/sanm_reference.hpp"

#include <algorithm>
#include <cmath>

namespace testkit {
namespace {

using Vec = std::vector<double>;

// W is the width of the rows going in: d_input for the first block and d_model for the later ones,
// 12 and 16 with the fixture's defaults.
SanmReferenceWeights block(const GgufBuilder& b, const std::string& prefix, int W, const FunAsrNanoFixture& f) {
  SanmReferenceWeights shape;
  shape.W = W, shape.d = f.d_model, shape.d_ff = f.d_ff, shape.heads = f.enc_heads, shape.kernel = f.kernel;
  return stored_sanm_block(b, prefix, shape);
}

// y = W x + b over T rows of `in` values; W stored [in, out].
Vec linear(const GgufBuilder& b, const std::string& name, const Vec& x, int T) {
  const std::vector<float> w = b.stored_values(name + ".weight");
  const std::vector<float> bias = b.stored_values(name + ".bias");
  // The widths come from the tensors, not from the fixture: one bias per output, so 512 weights
  // with 32 biases give in = 16. The bias has to exist, since its size is the divisor.
  const size_t out = bias.size();
  const size_t in = w.size() / out;
  Vec y(out * static_cast<size_t>(T));
  for (size_t t = 0; t < static_cast<size_t>(T); ++t)
    for (size_t o = 0; o < out; ++o) {
      double s = bias[o];
      for (size_t i = 0; i < in; ++i) s += static_cast<double>(w[o * in + i]) * x[t * in + i];
      y[t * out + o] = s;
    }
  return y;
}

// Each row is normalized on its own, with the variance divided by width and not by width - 1. eps
// sits inside the square root, so a row of equal values comes out as just the bias.
Vec layer_norm(const GgufBuilder& b, const std::string& name, const Vec& x, int width, double eps) {
  const std::vector<float> w = b.stored_values(name + ".weight");
  const std::vector<float> bias = b.stored_values(name + ".bias");
  Vec y(x.size());
  for (size_t t = 0; t < x.size() / width; ++t) {
    double mean = 0, var = 0;
    for (int i = 0; i < width; ++i) mean += x[t * width + i];
    mean /= width;
    for (int i = 0; i < width; ++i) var += (x[t * width + i] - mean) * (x[t * width + i] - mean);
    var /= width;
    for (int i = 0; i < width; ++i)
      y[t * width + i] = (x[t * width + i] - mean) / std::sqrt(var + eps) * w[static_cast<size_t>(i)] + bias[static_cast<size_t>(i)];
  }
  return y;
}

void relu(Vec& x) {
  for (double& v : x) v = std::max(v, 0.0);
}

}  // namespace

Vec funasr_ref_encoder(const GgufBuilder& b, const FunAsrNanoFixture& f, const std::vector<float>& features, int T) {
  const int D = f.d_input(), d = f.d_model;
  // The position table is the engine's, checked on its own by the SAN-M
  // tests.
  std::vector<float> pe;
  transcribe::sanm_position_encoding(pe, D, T);
  Vec x(static_cast<size_t>(D) * T);
  // The features are scaled by sqrt(d_model), not by the root of their own width D, before the
  // positions are added; d = 16 gives a factor of 4.
  for (size_t i = 0; i < x.size(); ++i) x[i] = features[i] * std::sqrt(static_cast<double>(d)) + pe[i];
  // The first block turns rows of D values into rows of d and has its own name, encoders0. It
  // counts towards n_blocks, so the default 3 leaves enc.encoders.0 and enc.encoders.1 to the
  // loop.
  Vec h = sanm_reference_layer(block(b, "enc.encoders0.0", D, f), x, T, 1, {}, true);
  for (int i = 0; i + 1 < f.n_blocks; ++i)
    h = sanm_reference_layer(block(b, "enc.encoders." + std::to_string(i), d, f), h, T, 1, {}, false);
  h = sanm_reference_norm(h, d, b.stored_values("enc.after_norm.weight"), b.stored_values("enc.after_norm.bias"));
  for (int i = 0; i < f.tp_blocks; ++i)
    h = sanm_reference_layer(block(b, "enc.tp_encoders." + std::to_string(i), d, f), h, T, 1, {}, false);
  return sanm_reference_norm(h, d, b.stored_values("enc.tp_norm.weight"), b.stored_values("enc.tp_norm.bias"));
}

Vec funasr_ref_adaptor(const GgufBuilder& b, const FunAsrNanoFixture& f, const Vec& enc, int T) {
  const int D = f.llm_dim(), H = f.adaptor_heads, dh = f.adaptor_d_head;
  const double eps = f.adaptor_eps;
  Vec h = linear(b, "adaptor.linear1", enc, T);
  relu(h);
  h = linear(b, "adaptor.linear2", h, T);
  for (int k = 0; k < f.adaptor_blocks; ++k) {
    const std::string p = "adaptor.blocks." + std::to_string(k);
    // Only the attention branch sees the normalized rows; h stays as it is for the residual sum.
    const Vec a = layer_norm(b, p + ".norm_attn", h, D, eps);
    const Vec q = linear(b, p + ".attn.q", a, T), kk = linear(b, p + ".attn.k", a, T), v = linear(b, p + ".attn.v", a, T);
    Vec o(static_cast<size_t>(D) * T, 0.0);
    for (int head = 0; head < H; ++head)
      for (int t = 0; t < T; ++t) {
        Vec s(static_cast<size_t>(T));
        // Subtracting the largest score makes the largest term exp(0) = 1, so exp cannot overflow
        // and the sum is at least 1; the softmax ratios do not change.
        double top = -1e300;
        for (int u = 0; u < T; ++u) {
          double dot = 0;
          for (int i = 0; i < dh; ++i)
            dot += q[static_cast<size_t>(t) * D + head * dh + i] * kk[static_cast<size_t>(u) * D + head * dh + i];
          s[static_cast<size_t>(u)] = dot / std::sqrt(static_cast<double>(dh));
          top = std::max(top, s[static_cast<size_t>(u)]);
        }
        double sum = 0;
        // Each score is overwritten by its exponential while being summed; the division by sum
        // follows below. There is no mask, so each frame attends to all T frames.
        for (double& e : s) sum += (e = std::exp(e - top));
        for (int u = 0; u < T; ++u)
          for (int i = 0; i < dh; ++i)
            o[static_cast<size_t>(t) * D + head * dh + i] += s[static_cast<size_t>(u)] / sum * v[static_cast<size_t>(u) * D + head * dh + i];
      }
    const Vec att = linear(b, p + ".attn.out", o, T);
    for (size_t i = 0; i < h.size(); ++i) h[i] += att[i];
    Vec ff = linear(b, p + ".ffn.fc1", layer_norm(b, p + ".norm_ffn", h, D, eps), T);
    relu(ff);
    ff = linear(b, p + ".ffn.fc2", ff, T);
    for (size_t i = 0; i < h.size(); ++i) h[i] += ff[i];
  }
  return h;
}

std::vector<double> funasr_ref_logits(const GgufBuilder& b, const FunAsrNanoFixture& f,
                                      const std::vector<int32_t>& ids, const std::vector<float>& audio,
                                      int prefix_len) {
  return qwen3_ref_decode(b, funasr_nano_decoder_shape(f), ids, audio, prefix_len, "dec.layers.%d.").logits;
}

}  // namespace testkit

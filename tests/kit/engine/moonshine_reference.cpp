/*
 * Works out encoder and decoder outputs with plain loops in double precision, reading weights from
 * a by-name copy taken in the constructor. encode turns samples into frames with three strided
 * convolutions, passes them through pre-norm residual layers and keeps the intermediate stages for
 * comparison. decode takes token ids plus encoder rows from the caller, so the encoder output must
 * exist first. Both rest on linear, norm and attention, which look tensors up by name. Nothing is
 * cached between calls: the shared state is the weights, the fixture sizes and the head name,
 * which set_head must change before decode runs.
 */
#include "kit/engine/moonshine_reference.hpp"

#include "kit/engine/whisper_reference.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace testkit {
namespace {

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Subtracting the maximum makes the largest exponent exp(0) = 1, so the sum stays finite and at
// least 1. Two equal inputs give log(1/2), about -0.693 each. The input must not be empty, as x[0]
// is read first.
std::vector<double> log_softmax(const std::vector<double>& x) {
  double m = x[0];
  for (double v : x) m = std::max(m, v);
  double s = 0;
  for (double v : x) s += std::exp(v - m);
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] - m - std::log(s);
  return out;
}

}  // namespace

// Turns pairs (0,1), (2,3) and so on in place, by p * theta^(-i/r), so later pairs turn more
// slowly when theta is above 1. Position 0 changes nothing, and values from index r on pass
// through unrotated.
void rope_adjacent(std::vector<double>& head, int r, int p, double theta) {
  for (int i = 0; i + 1 < r; i += 2) {
    const double angle = p * std::pow(theta, -static_cast<double>(i) / r);
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    // Both old values are saved first because each new value needs both.
    const double x0 = head[static_cast<size_t>(i)];
    const double x1 = head[static_cast<size_t>(i) + 1];
    head[static_cast<size_t>(i)] = x0 * c - x1 * s;
    head[static_cast<size_t>(i) + 1] = x0 * s + x1 * c;
  }
}

MoonshineReference::MoonshineReference(const GgufBuilder& file, const MoonshineFixture& fixture)
    : fixture_(fixture) {
  // The values are copied, so changing the builder afterwards does not alter this reference.
  for (const std::string& n : file.tensor_names()) weights_[n] = file.stored_values(n);
}

// The reference points into weights_ and lives as long as this object. A misspelt name throws
// instead of reading as an empty tensor.
const std::vector<float>& MoonshineReference::w(const std::string& n) const {
  auto it = weights_.find(n);
  if (it == weights_.end()) throw std::invalid_argument("MoonshineReference: no tensor " + n);
  return it->second;
}

std::string MoonshineReference::name(const char* pattern, int layer) const {
  char buf[128];
  std::snprintf(buf, sizeof buf, pattern, layer);
  return buf;
}

// The input width comes from x, and the input index runs fastest in the weight: with 32 inputs,
// W[33] joins input 1 to output 1. An empty bias name means no bias.
std::vector<double> MoonshineReference::linear(const std::vector<double>& x, const std::string& weight,
                                               const std::string& bias, int out) const {
  const std::vector<float>& W = w(weight);
  const size_t in = x.size();
  std::vector<double> y(static_cast<size_t>(out), 0.0);
  for (int o = 0; o < out; ++o) {
    double s = 0;
    for (size_t i = 0; i < in; ++i) s += W[static_cast<size_t>(o) * in + i] * x[i];
    y[static_cast<size_t>(o)] = s + (bias.empty() ? 0.0 : w(bias)[static_cast<size_t>(o)]);
  }
  return y;
}

// Layer norm over a single row, with a learned scale and no bias. The variance divides by n, not n
// - 1, and the 1e-5 inside the root makes a constant row come out as zeros instead of dividing by
// zero.
std::vector<double> MoonshineReference::norm(const std::vector<double>& x, const std::string& weight) const {
  double mean = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  double var = 0;
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  const std::vector<float>& g = w(weight);
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * g[i];
  return y;
}

// With the default kernels and strides, 32 samples are the shortest input that fills every stage:
// 32 samples give 7, then 3, then 1 frame.
MoonshineRefEncoder MoonshineReference::encode(const std::vector<float>& samples) const {
  const MoonshineFixture& f = fixture_;
  MoonshineRefEncoder r;
  auto conv_layer = [&](const RefRows& in, const std::string& kernel, int K, int c_in, int c_out, int stride) {
    const std::vector<float>& W = w(kernel);
    const int L = static_cast<int>(in.size());
    // There is no padding, so a last window that does not fit whole is dropped: 1280 samples with
    // K = 8 and stride 4 give 1272 / 4 + 1 = 319 frames. The input needs at least K rows.
    const int out_len = (L - K) / stride + 1;
    RefRows out(static_cast<size_t>(out_len), std::vector<double>(static_cast<size_t>(c_out), 0.0));
    // In the kernel tensor the position j runs fastest, then the input channel, then the output
    // channel. No bias is added here; the later two convolutions get theirs in bias_gelu.
    for (int t = 0; t < out_len; ++t)
      for (int co = 0; co < c_out; ++co) {
        double s = 0;
        for (int ci = 0; ci < c_in; ++ci)
          for (int j = 0; j < K; ++j)
            s += W[static_cast<size_t>(j + K * (ci + c_in * co))] * in[static_cast<size_t>(t * stride + j)][static_cast<size_t>(ci)];
        out[static_cast<size_t>(t)][static_cast<size_t>(co)] = s;
      }
    return out;
  };
  RefRows x(samples.size(), std::vector<double>(1));
  for (size_t i = 0; i < samples.size(); ++i) x[i][0] = samples[i];
  r.conv1 = conv_layer(x, "enc.conv.0.weight", f.kernels[0], 1, f.channels[0], f.strides[0]);
  for (auto& row : r.conv1)
    for (double& v : row) v = std::tanh(v);
  // One mean and one variance cover all frames and channels together, so a change in any sample
  // can shift every frame. Only the scale and bias below are per channel.
  double mean = 0, count = 0;
  for (auto& row : r.conv1)
    for (double v : row) mean += v, count += 1;
  mean /= count;
  double var = 0;
  for (auto& row : r.conv1)
    for (double v : row) var += (v - mean) * (v - mean);
  var /= count;
  // Copied so that conv1 keeps the tanh output from before the normalisation.
  r.groupnorm = r.conv1;
  const std::vector<float>& gw = w("enc.conv.norm.weight");
  const std::vector<float>& gb = w("enc.conv.norm.bias");
  for (auto& row : r.groupnorm)
    for (size_t c = 0; c < row.size(); ++c) row[c] = (row[c] - mean) / std::sqrt(var + 1e-5) * gw[c] + gb[c];
  // Works in place, so the stored conv2 and conv3 are the values after bias and GELU.
  auto bias_gelu = [&](RefRows& rows, const std::string& bias) {
    const std::vector<float>& b = w(bias);
    for (auto& row : rows)
      for (size_t c = 0; c < row.size(); ++c) row[c] = gelu_exact(row[c] + b[c]);
  };
  r.conv2 = conv_layer(r.groupnorm, "enc.conv.1.weight", f.kernels[1], f.channels[0], f.channels[1], f.strides[1]);
  bias_gelu(r.conv2, "enc.conv.1.bias");
  r.conv3 = conv_layer(r.conv2, "enc.conv.2.weight", f.kernels[2], f.channels[1], f.channels[2], f.strides[2]);
  bias_gelu(r.conv3, "enc.conv.2.bias");
  const int d = f.d_model;
  // n_heads must divide d_model, because attention rebuilds the width as heads times hd. The last
  // stem channel count must equal d_model too, as conv3 rows enter the layers directly.
  const int hd = d / f.n_heads;
  RefRows h = r.conv3;
  for (int l = 0; l < f.enc_layers; ++l) {
    RefRows n(h.size());
    for (size_t t = 0; t < h.size(); ++t) n[t] = norm(h[t], name("enc.blocks.%d.norm_attn.weight", l));
    RefRows a = attention(n, n, name("enc.blocks.%d.attn.", l), false, true, f.n_heads, hd, f.partial_rotary,
                          nullptr);
    // Attention has already finished for all frames, so its residual and the feed-forward step,
    // which looks at one frame at a time, can share this loop.
    for (size_t t = 0; t < h.size(); ++t) {
      for (int i = 0; i < d; ++i) h[t][static_cast<size_t>(i)] += a[t][static_cast<size_t>(i)];
      std::vector<double> y = linear(norm(h[t], name("enc.blocks.%d.norm_ffn.weight", l)),
                                     name("enc.blocks.%d.ffn.fc1.weight", l), name("enc.blocks.%d.ffn.fc1.bias", l),
                                     f.enc_ffn);
      for (double& v : y) v = gelu_exact(v);
      y = linear(y, name("enc.blocks.%d.ffn.fc2.weight", l), name("enc.blocks.%d.ffn.fc2.bias", l), d);
      for (int i = 0; i < d; ++i) h[t][static_cast<size_t>(i)] += y[static_cast<size_t>(i)];
    }
    r.blocks.push_back(h);
  }
  r.final_out.resize(h.size());
  for (size_t t = 0; t < h.size(); ++t) r.final_out[t] = norm(h[t], "enc.final_norm.weight");
  return r;
}

// q_in attends over kv_in with the projections under `prefix` (q, k, v,
// out weights); rotary on q and k at the row positions when asked.
RefRows MoonshineReference::attention(const RefRows& q_in, const RefRows& kv_in, const std::string& prefix, bool causal,
                                      bool rotary, int h, int hd, double factor, RefRows* keys) const {
  const int d = h * hd;
  // The rotated part is cut to a whole, even count so that it splits into pairs: hd 16 with factor
  // 0.9 gives 14.4, then 14; hd 64 with 0.8 gives 51.2, then 51, then 50.
  int r = static_cast<int>(std::trunc(hd * factor)) & ~1;
  RefRows Q, K, V;
  for (const auto& x : q_in) Q.push_back(linear(x, prefix + "q.weight", "", d));
  for (const auto& x : kv_in) {
    K.push_back(linear(x, prefix + "k.weight", "", d));
    V.push_back(linear(x, prefix + "v.weight", "", d));
  }
  // Each head is rotated as its own slice, so the pair angles start afresh per head. Values are
  // never rotated; position only affects the scores.
  if (rotary) {
    for (size_t t = 0; t < Q.size(); ++t)
      for (int j = 0; j < h; ++j) {
        std::vector<double> head(Q[t].begin() + j * hd, Q[t].begin() + (j + 1) * hd);
        rope_adjacent(head, r, static_cast<int>(t), fixture_.rope_theta);
        std::copy(head.begin(), head.end(), Q[t].begin() + j * hd);
      }
    for (size_t t = 0; t < K.size(); ++t)
      for (int j = 0; j < h; ++j) {
        std::vector<double> head(K[t].begin() + j * hd, K[t].begin() + (j + 1) * hd);
        rope_adjacent(head, r, static_cast<int>(t), fixture_.rope_theta);
        std::copy(head.begin(), head.end(), K[t].begin() + j * hd);
      }
  }
  // Taken after any rotation, with the heads side by side in each row.
  if (keys != nullptr) *keys = K;
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  RefRows out;
  for (size_t t = 0; t < Q.size(); ++t) {
    std::vector<double> o(static_cast<size_t>(d), 0.0);
    // A causal row t sees keys 0 to t only, so row 0 attends just to itself. This replaces a mask
    // and needs at least as many key rows as query rows.
    const size_t n_keys = causal ? t + 1 : K.size();
    for (int j = 0; j < h; ++j) {
      std::vector<double> s(n_keys);
      double m = -1e300;
      for (size_t u = 0; u < n_keys; ++u) {
        double dot = 0;
        for (int i = 0; i < hd; ++i) dot += Q[t][static_cast<size_t>(j * hd + i)] * K[u][static_cast<size_t>(j * hd + i)];
        s[u] = dot * scale;
        m = std::max(m, s[u]);
      }
      double z = 0;
      // Replaces each score by its exponential while summing; with the maximum subtracted, the sum
      // is at least 1.
      for (double& v : s) z += (v = std::exp(v - m));
      for (size_t u = 0; u < n_keys; ++u)
        for (int i = 0; i < hd; ++i)
          o[static_cast<size_t>(j * hd + i)] += s[u] / z * V[u][static_cast<size_t>(j * hd + i)];
    }
    out.push_back(linear(o, prefix + "out.weight", "", d));
  }
  return out;
}

// Applies the same unrotated projection that decode's cross-attention computes internally, so
// these rows are the keys it attends to.
RefRows MoonshineReference::cross_k(int layer, const RefRows& enc) const {
  RefRows out;
  for (const auto& x : enc) out.push_back(linear(x, name("dec.blocks.%d.cross_attn.k.weight", layer), "", fixture_.d_model));
  return out;
}

RefRows MoonshineReference::cross_v(int layer, const RefRows& enc) const {
  RefRows out;
  for (const auto& x : enc) out.push_back(linear(x, name("dec.blocks.%d.cross_attn.v.weight", layer), "", fixture_.d_model));
  return out;
}

// Recomputes the whole sequence from position 0 on each call. Row t depends on tokens 0 to t and
// scores the token that follows. Ids must lie in [0, vocab), since they pick embedding rows by
// offset: id 259 at width 32 starts at value 8288.
RefRows MoonshineReference::decode(const std::vector<int>& tokens, const RefRows& enc, std::vector<RefRows>* keys) const {
  const MoonshineFixture& f = fixture_;
  const int d = f.d_model;
  const int hd = d / f.n_heads;
  const std::vector<float>& E = w("dec.token_embd.weight");
  RefRows x;
  for (int tok : tokens) x.emplace_back(E.begin() + static_cast<ptrdiff_t>(tok) * d, E.begin() + static_cast<ptrdiff_t>(tok + 1) * d);
  if (keys != nullptr) keys->clear();
  for (int l = 0; l < f.dec_layers; ++l) {
    RefRows n(x.size());
    for (size_t t = 0; t < x.size(); ++t) n[t] = norm(x[t], name("dec.blocks.%d.norm_self.weight", l));
    RefRows k;
    RefRows a = attention(n, n, name("dec.blocks.%d.self_attn.", l), true, true, f.n_heads, hd, f.partial_rotary,
                          &k);
    if (keys != nullptr) keys->push_back(k);
    for (size_t t = 0; t < x.size(); ++t)
      for (int i = 0; i < d; ++i) x[t][static_cast<size_t>(i)] += a[t][static_cast<size_t>(i)];
    // n is reused, but must be recomputed here because x now includes the self-attention residual.
    for (size_t t = 0; t < x.size(); ++t) n[t] = norm(x[t], name("dec.blocks.%d.norm_cross.weight", l));
    // Cross-attention: queries from the decoder, keys and values from the
    // encoder frames, no rotary, no mask.
    a = attention(n, enc, name("dec.blocks.%d.cross_attn.", l), false, false, f.n_heads, hd, 1.0, nullptr);
    for (size_t t = 0; t < x.size(); ++t) {
      for (int i = 0; i < d; ++i) x[t][static_cast<size_t>(i)] += a[t][static_cast<size_t>(i)];
      std::vector<double> y = linear(norm(x[t], name("dec.blocks.%d.norm_ffn.weight", l)),
                                     name("dec.blocks.%d.ffn.fc1.weight", l), name("dec.blocks.%d.ffn.fc1.bias", l),
                                     2 * f.dec_ffn);
      std::vector<double> z(static_cast<size_t>(f.dec_ffn));
      // fc1 yields twice the feed-forward width: the first half holds values, the second half
      // their gates. With dec_ffn 32, z[0] is y[0] * silu(y[32]).
      for (int i = 0; i < f.dec_ffn; ++i)
        z[static_cast<size_t>(i)] = silu(y[static_cast<size_t>(f.dec_ffn + i)]) * y[static_cast<size_t>(i)];
      z = linear(z, name("dec.blocks.%d.ffn.fc2.weight", l), name("dec.blocks.%d.ffn.fc2.bias", l), d);
      for (int i = 0; i < d; ++i) x[t][static_cast<size_t>(i)] += z[static_cast<size_t>(i)];
    }
  }
  // Row v of the head scores token v by a dot product without bias, so the tied embedding and a
  // separate head share one layout.
  const std::vector<float>& head = w(head_);
  RefRows out;
  for (const auto& row : x) {
    const std::vector<double> h = norm(row, "dec.final_norm.weight");
    std::vector<double> logits(static_cast<size_t>(f.vocab));
    for (int v = 0; v < f.vocab; ++v) {
      double s = 0;
      for (int i = 0; i < d; ++i) s += head[static_cast<size_t>(v) * d + i] * h[static_cast<size_t>(i)];
      logits[static_cast<size_t>(v)] = s;
    }
    out.push_back(log_softmax(logits));
  }
  return out;
}

}  // namespace testkit

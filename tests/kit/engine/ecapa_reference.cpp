/*
 * Recomputes the network in double precision with plain loops and stores the main intermediate
 * results, so each stage can be compared separately. The mel frames pass through a first
 * convolution and three residual blocks, whose outputs are summed through separate weights, pooled
 * over time into one vector and classified. Every helper takes and returns flat arrays with the
 * channel index running fastest, so the output of one step is the input of the next. Weights are
 * fetched from the builder by name at each use.
 */
#include "kit/engine/ecapa_reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace testkit {
namespace {

using Vec = std::vector<double>;

// Keeps only a reference, so the builder must outlive it. Each call returns a fresh copy widened
// from float to double.
struct Weights {
  const GgufBuilder& file;
  Vec operator()(const std::string& name) const {
    const std::vector<float> v = file.stored_values(name);
    return Vec(v.begin(), v.end());
  }
};

size_t at(int64_t i) { return static_cast<size_t>(i); }

// Mirrors about the edge frame without repeating it: with T = 10, frame -2 becomes 2 and frame 11
// becomes 2 · 9 - 11 = 7. It folds once, so the padding must be smaller than T or the index stays
// out of range.
int64_t reflect(int64_t f, int64_t T) { return f < 0 ? -f : (f >= T ? 2 * (T - 1) - f : f); }

// W [in, out] times x [in, T] plus bias.
Vec dense(const Vec& W, const Vec& bias, const Vec& x, int64_t in, int64_t out, int64_t T) {
  Vec y(at(out * T), 0.0);
  for (int64_t t = 0; t < T; ++t)
    for (int64_t o = 0; o < out; ++o) {
      // An empty bias means none. Callers use this when several products are summed and the bias
      // may enter only once.
      double s = bias.empty() ? 0.0 : bias[at(o)];
      for (int64_t i = 0; i < in; ++i) s += W[at(i + in * o)] * x[at(i + in * t)];
      y[at(o + out * t)] = s;
    }
  return y;
}

// relu(v) · scale + shift per channel.
void bn_relu(Vec& v, const Vec& scale, const Vec& shift, int64_t channels) {
  for (size_t i = 0; i < v.size(); ++i) {
    // Channels run fastest, so the remainder is the channel: with 16 channels, element 35 is
    // channel 3 of frame 2.
    const size_t c = i % static_cast<size_t>(channels);
    v[i] = std::max(0.0, v[i]) * scale[c] + shift[c];
  }
}

Vec unit(const Weights& W, const std::string& p, const Vec& x, int64_t in, int64_t out, int64_t T) {
  Vec y = dense(W(p + ".weight"), W(p + ".bias"), x, in, out, T);
  bn_relu(y, W(p + ".bn.scale"), W(p + ".bn.shift"), out);
  return y;
}

// Dilated convolution with reflect padding: kernel [in, out, k].
Vec conv(const Vec& K, const Vec& bias, const Vec& x, int64_t in, int64_t out, int64_t k, int64_t d, int64_t T) {
  // Padding on both sides keeps T frames. Kernel 3 with dilation 4 gives pad 4, so frame 0 reads
  // frames -4, 0 and 4, which reflect to 4, 0 and 4.
  const int64_t pad = (k - 1) * d / 2;
  Vec y(at(out * T), 0.0);
  for (int64_t t = 0; t < T; ++t)
    for (int64_t o = 0; o < out; ++o) {
      double s = bias[at(o)];
      for (int64_t j = 0; j < k; ++j) {
        const int64_t f = reflect(t - pad + j * d, T);
        for (int64_t i = 0; i < in; ++i) s += K[at(i + in * (o + out * j))] * x[at(i + in * f)];
      }
      y[at(o + out * t)] = s;
    }
  return y;
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

}  // namespace

EcapaReference ecapa_reference(const EcapaShape& s, const GgufBuilder& file, const std::vector<float>& frames,
                               int64_t T) {
  const Weights W{file};
  const int64_t M = s.num_mels, C = s.C, Cm = s.mfa(), w = s.width(), A = s.attention;
  EcapaReference ref;
  const Vec mel(frames.begin(), frames.end());  // [M, T] in ggml order
  Vec x = conv(W("blk.0.conv.weight"), W("blk.0.conv.bias"), mel, M, C, s.kernels[0], s.dilations[0], T);
  bn_relu(x, W("blk.0.bn.scale"), W("blk.0.bn.shift"), C);
  ref.blk0 = x;
  for (int n = 1; n <= 3; ++n) {
    const std::string blk = "blk." + std::to_string(n);
    const Vec a = unit(W, blk + ".tdnn1", x, C, C, T);
    Vec res(a.size());
    Vec previous;
    // The channels are split into 8 groups of w. Group 0 passes unchanged, group 1 goes through
    // branch 0 alone, and groups 2 to 7 first add the output of the group before them.
    for (int k = 0; k < 8; ++k) {
      Vec z(at(w * T));
      for (int64_t t = 0; t < T; ++t)
        for (int64_t i = 0; i < w; ++i)
          z[at(i + w * t)] = a[at(k * w + i + C * t)] + (k >= 2 ? previous[at(i + w * t)] : 0.0);
      Vec y = z;
      if (k >= 1) {
        const std::string br = blk + ".res2." + std::to_string(k - 1);
        // Block n takes entry n of the kernels and dilations, because entry 0 belongs to the first
        // convolution.
        y = conv(W(br + ".conv.weight"), W(br + ".conv.bias"), z, w, w, s.kernels[static_cast<size_t>(n)],
                 s.dilations[static_cast<size_t>(n)], T);
        bn_relu(y, W(br + ".bn.scale"), W(br + ".bn.shift"), w);
      }
      for (int64_t t = 0; t < T; ++t)
        for (int64_t i = 0; i < w; ++i) res[at(k * w + i + C * t)] = y[at(i + w * t)];
      previous = y;
    }
    Vec t2 = unit(W, blk + ".tdnn2", res, C, C, T);
    // The mean over time is a single frame, so both gate layers run with T = 1 and one gate value
    // per channel scales all frames.
    Vec mean(at(C), 0.0);
    for (int64_t t = 0; t < T; ++t)
      for (int64_t c = 0; c < C; ++c) mean[at(c)] += t2[at(c + C * t)] / static_cast<double>(T);
    Vec h = dense(W(blk + ".se.c1.weight"), W(blk + ".se.c1.bias"), mean, C, s.se, 1);
    for (double& v : h) v = std::max(0.0, v);
    Vec gate = dense(W(blk + ".se.c2.weight"), W(blk + ".se.c2.bias"), h, s.se, C, 1);
    for (int64_t t = 0; t < T; ++t)
      for (int64_t c = 0; c < C; ++c) t2[at(c + C * t)] *= sigmoid(gate[at(c)]);
    Vec out(t2.size());
    // The residual adds the block's input, so x must stay unchanged until the sum is done.
    for (size_t i = 0; i < out.size(); ++i) out[i] = t2[i] + x[i];
    if (n == 1) {
      ref.blk1_tdnn1 = a;
      ref.blk1_res2 = res;
      ref.blk1_se = t2;
    }
    ref.blk_out[static_cast<size_t>(n - 1)] = out;
    x = out;
  }

  // The aggregation over the three block outputs stacked.
  Vec g(at(Cm * T), 0.0);
  // Each part has its own weight, and summing the three products equals one product over the
  // stacked channels. The bias is added after the sum; given to each product it would count three
  // times.
  const Vec bias = W("mfa.bias");
  for (int part = 0; part < 3; ++part) {
    const Vec p = dense(W("mfa.w" + std::to_string(part + 1) + ".weight"), {}, ref.blk_out[static_cast<size_t>(part)],
                        C, Cm, T);
    for (size_t i = 0; i < g.size(); ++i) g[i] += p[i];
  }
  for (size_t i = 0; i < g.size(); ++i) g[i] += bias[i % static_cast<size_t>(Cm)];
  bn_relu(g, W("mfa.bn.scale"), W("mfa.bn.shift"), Cm);
  ref.mfa = g;

  // Floor for the variance, not an added term: with 1e-12, a channel constant over time gets a
  // deviation of 1e-6.
  const double eps = s.asp_eps;
  Vec mu(at(Cm), 0.0), sigma(at(Cm), 0.0);
  for (int64_t c = 0; c < Cm; ++c) {
    for (int64_t t = 0; t < T; ++t) mu[at(c)] += g[at(c + Cm * t)] / static_cast<double>(T);
    double var = 0.0;
    for (int64_t t = 0; t < T; ++t) var += std::pow(g[at(c + Cm * t)] - mu[at(c)], 2) / static_cast<double>(T);
    sigma[at(c)] = std::sqrt(std::max(var, eps));
  }
  // The frame, mean and deviation terms form one layer split into three weights. Only the
  // deviation term carries the bias, so it counts once, and both context terms are the same for
  // each frame.
  const Vec ctx_mean = dense(W("asp.tdnn.mean.weight"), {}, mu, Cm, A, 1);
  const Vec ctx_std = dense(W("asp.tdnn.std.weight"), W("asp.tdnn.bias"), sigma, Cm, A, 1);
  Vec h = dense(W("asp.tdnn.x.weight"), {}, g, Cm, A, T);
  for (int64_t t = 0; t < T; ++t)
    for (int64_t i = 0; i < A; ++i) h[at(i + A * t)] += ctx_mean[at(i)] + ctx_std[at(i)];
  bn_relu(h, W("asp.tdnn.bn.scale"), W("asp.tdnn.bn.shift"), A);
  for (double& v : h) v = std::tanh(v);
  const Vec L = dense(W("asp.attn.weight"), W("asp.attn.bias"), h, A, Cm, T);
  ref.attn_logits = L;
  ref.asp_out.assign(at(2 * Cm), 0.0);
  for (int64_t c = 0; c < Cm; ++c) {
    // Softmax over time, separately for each channel. Subtracting the largest logit makes the
    // largest exponential 1, so nothing overflows and the total is at least 1: logits 1000 and 999
    // give weights of about 0.731 and 0.269.
    double top = -std::numeric_limits<double>::infinity();
    for (int64_t t = 0; t < T; ++t) top = std::max(top, L[at(c + Cm * t)]);
    double total = 0.0;
    for (int64_t t = 0; t < T; ++t) total += std::exp(L[at(c + Cm * t)] - top);
    double mean = 0.0;
    for (int64_t t = 0; t < T; ++t) mean += std::exp(L[at(c + Cm * t)] - top) / total * g[at(c + Cm * t)];
    double var = 0.0;
    for (int64_t t = 0; t < T; ++t)
      var += std::exp(L[at(c + Cm * t)] - top) / total * std::pow(g[at(c + Cm * t)] - mean, 2);
    // Means fill the first Cm entries and deviations the next Cm, the order in which fc.weight
    // reads them.
    ref.asp_out[at(c)] = mean;
    ref.asp_out[at(Cm + c)] = std::sqrt(std::max(var, eps));
  }
  const double slope = s.leaky_slope;
  // Takes its argument by value, so ref.emb keeps the embedding before activation, while
  // ref.hidden is stored after it.
  auto leaky = [slope](Vec v) {
    for (double& e : v) e = e > 0 ? e : e * slope;
    return v;
  };
  ref.emb = dense(W("fc.weight"), W("fc.bias"), ref.asp_out, 2 * Cm, s.embedding, 1);
  ref.hidden = leaky(dense(W("cls.l1.weight"), W("cls.l1.bias"), leaky(ref.emb), s.embedding, s.hidden, 1));
  ref.logits = dense(W("cls.out.weight"), W("cls.out.bias"), ref.hidden, s.hidden, s.n_labels(), 1);
  return ref;
}

}  // namespace testkit

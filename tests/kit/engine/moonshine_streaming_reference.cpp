/*
 * Runs the streaming Moonshine encoder and adapter as plain loops over doubles and keeps the
 * result of each stage. The constructor copies the builder's tensors into a map, and the later
 * steps find their weights there by name through w(). encode() cuts samples into frames and takes
 * them through the embedder, the layers and the final norm, using linear(), norm() and
 * causal_conv(); adapt() then adds positions to encoder rows. Neither keeps anything between
 * calls, so a caller that works in chunks has to pass the position of its first row. The decoder
 * is a separate reference object built from the same file.
 */
#include "kit/engine/moonshine_streaming_reference.hpp"

#include "kit/engine/whisper_reference.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace testkit {
namespace {

// SiLU, x * sigmoid(x). For very negative x the exponential overflows to infinity and the quotient
// becomes -0, which is the right limit.
double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Puts the layer index into a tensor name: "enc.blocks.%d.attn.q.weight" with 1 gives
// "enc.blocks.1.attn.q.weight". Names are cut at 127 characters, and a cut name would fail the
// lookup in w().
std::string layer(const char* pattern, int l) {
  char buf[128];
  std::snprintf(buf, sizeof buf, pattern, l);
  return buf;
}

}  // namespace

// Fields not copied here keep MoonshineFixture's defaults, so a new decoder setting in the
// streaming fixture reaches the decoder reference only once it is added to this list.
MoonshineFixture moonshine_streaming_decoder_fixture(const MoonshineStreamingFixture& f) {
  MoonshineFixture m;
  m.d_model = f.d_model;
  m.n_heads = f.dec_heads;
  m.dec_layers = f.dec_layers;
  m.dec_ffn = f.dec_ffn;
  m.vocab = f.vocab;
  m.partial_rotary = f.partial_rotary;
  m.rope_theta = f.rope_theta;
  return m;
}

MoonshineStreamingReference::MoonshineStreamingReference(const GgufBuilder& file,
                                                         const MoonshineStreamingFixture& fixture)
    : fixture_(fixture), decoder_(file, moonshine_streaming_decoder_fixture(fixture)) {
  // Values are copied in the form stored_values() returns them, so encode() and adapt() do not go
  // back to the builder.
  for (const std::string& n : file.tensor_names()) weights_[n] = file.stored_values(n);
  decoder_.set_head("dec.lm_head.weight");
}

// Throws on an unknown name instead of handing back an empty vector, so a misspelt tensor stops
// the test. The reference points into weights_, which is filled only in the constructor.
const std::vector<float>& MoonshineStreamingReference::w(const std::string& n) const {
  auto it = weights_.find(n);
  if (it == weights_.end()) throw std::invalid_argument("MoonshineStreamingReference: no tensor " + n);
  return it->second;
}

// One vector through a weight matrix stored output row by output row: with 3 inputs, output 2
// reads W[6] to W[8]. The input width is taken from x itself, so x must have exactly the width the
// tensor was written with. An empty bias name adds nothing.
std::vector<double> MoonshineStreamingReference::linear(const std::vector<double>& x, const std::string& weight,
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

// Layer norm with a gain and no bias. The variance divides by the count, not the count minus one,
// and 1e-5 sits inside the root, so a constant row gives zeros rather than a division by zero.
std::vector<double> MoonshineStreamingReference::norm(const std::vector<double>& x, const std::string& weight) const {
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

RefRows MoonshineStreamingReference::causal_conv(const RefRows& in, const std::string& kernel,
                                                 const std::string& bias, int c_in, int c_out) const {
  const std::vector<float>& W = w(kernel);
  const std::vector<float>& b = w(bias);
  const int L = static_cast<int>(in.size());
  // One output per two inputs, rounded up: 5 frames give 3 outputs, 4 give 2. The last output of
  // an even-length input ends one frame before the end.
  const int out_len = (L + 1) / 2;
  RefRows out(static_cast<size_t>(out_len), std::vector<double>(static_cast<size_t>(c_out), 0.0));
  for (int t = 0; t < out_len; ++t)
    for (int co = 0; co < c_out; ++co) {
      double s = b[static_cast<size_t>(co)];
      for (int j = 0; j < 5; ++j) {
        // Output t sees frames 2t - 4 to 2t and nothing later: t = 0 reads only frame 0 (j = 4), t
        // = 1 reads frames 0 to 2. Skipped indices count as zeros.
        const int u = 2 * t + j - 4;  // four zero frames on the left
        if (u < 0 || u >= L) continue;
        for (int ci = 0; ci < c_in; ++ci)
          s += W[static_cast<size_t>(j + 5 * (ci + c_in * co))] * in[static_cast<size_t>(u)][static_cast<size_t>(ci)];
      }
      out[static_cast<size_t>(t)][static_cast<size_t>(co)] = s;
    }
  return out;
}

MoonshineStreamingRefEncoder MoonshineStreamingReference::encode(const std::vector<float>& samples) const {
  const MoonshineStreamingFixture& f = fixture_;
  const int N = f.frame_len;
  const int de = f.enc_d_model;
  // Whole frames only; the division drops a remainder.
  const int F = static_cast<int>(samples.size()) / N;
  MoonshineStreamingRefEncoder r;
  const double k = std::exp(static_cast<double>(w("enc.embedder.comp.log_k")[0]));
  for (int i = 0; i < F; ++i) {
    std::vector<double> x(samples.begin() + static_cast<ptrdiff_t>(i) * N,
                          samples.begin() + static_cast<ptrdiff_t>(i + 1) * N);
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= N;
    for (double v : x) var += (v - mean) * (v - mean);
    var /= N;
    for (double& v : x) v = (v - mean) / std::sqrt(var + static_cast<double>(f.cmvn_eps));
    // Pushed as a copy, because the next step compresses x in place and the normalised frame would
    // be lost.
    r.cmvn.push_back(x);
    for (double& v : x) v = std::asinh(k * v);
    r.comp.push_back(x);
    std::vector<double> y = linear(x, "enc.embedder.linear.weight", "", de);
    for (double& v : y) v = silu(v);
    r.linear.push_back(y);
  }
  // conv1 is kept after its SiLU, while conv2 has no activation and is kept as the convolution
  // leaves it. The two strides together turn 8 frames into 4 and then 2 rows.
  r.conv1 = causal_conv(r.linear, "enc.embedder.conv1.weight", "enc.embedder.conv1.bias", de, 2 * de);
  for (auto& row : r.conv1)
    for (double& v : row) v = silu(v);
  r.conv2 = causal_conv(r.conv1, "enc.embedder.conv2.weight", "enc.embedder.conv2.bias", 2 * de, de);
  RefRows h = r.conv2;
  const int T = static_cast<int>(h.size());
  const int hd = f.enc_head_dim;
  const int heads = f.enc_heads;
  const int a = heads * hd;
  for (int l = 0; l < f.enc_layers; ++l) {
    const auto [left, right] = f.windows[static_cast<size_t>(l)];
    // Queries, keys and values of all rows are computed before any row of h changes. That is what
    // lets the loop below add its result to h in place without later rows seeing updated ones.
    RefRows n(h.size()), Q, K, V;
    for (int t = 0; t < T; ++t) {
      n[static_cast<size_t>(t)] = norm(h[static_cast<size_t>(t)], layer("enc.blocks.%d.norm_attn.weight", l));
      Q.push_back(linear(n[static_cast<size_t>(t)], layer("enc.blocks.%d.attn.q.weight", l), "", a));
      K.push_back(linear(n[static_cast<size_t>(t)], layer("enc.blocks.%d.attn.k.weight", l), "", a));
      V.push_back(linear(n[static_cast<size_t>(t)], layer("enc.blocks.%d.attn.v.weight", l), "", a));
    }
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    for (int i = 0; i < T; ++i) {
      std::vector<double> o(static_cast<size_t>(a), 0.0);
      for (int j = 0; j < heads; ++j) {
        std::vector<double> s(static_cast<size_t>(T), 0.0);
        std::vector<char> open(static_cast<size_t>(T), 0);
        // The largest open score is subtracted before the exponential, so the biggest term is
        // exp(0) = 1 and large scores cannot overflow: 1000 and 999 become 1 and about 0.37.
        double m = -1e300;
        for (int c = 0; c < T; ++c) {
          const int back = i - c;
          // The left count includes the row itself, the right bound is exclusive. With left = 3
          // and right = 2, row 5 attends to rows 3, 4, 5 and 6.
          open[static_cast<size_t>(c)] = (back >= 0 && back < left) || (back < 0 && -back < right);
          if (open[static_cast<size_t>(c)] == 0) continue;
          double dot = 0;
          for (int e = 0; e < hd; ++e)
            dot += Q[static_cast<size_t>(i)][static_cast<size_t>(j * hd + e)] *
                   K[static_cast<size_t>(c)][static_cast<size_t>(j * hd + e)];
          s[static_cast<size_t>(c)] = dot * scale;
          m = std::max(m, s[static_cast<size_t>(c)]);
        }
        double z = 0;
        for (int c = 0; c < T; ++c)
          if (open[static_cast<size_t>(c)] != 0) z += (s[static_cast<size_t>(c)] = std::exp(s[static_cast<size_t>(c)] - m));
        for (int c = 0; c < T; ++c) {
          if (open[static_cast<size_t>(c)] == 0) continue;
          for (int e = 0; e < hd; ++e)
            o[static_cast<size_t>(j * hd + e)] +=
                s[static_cast<size_t>(c)] / z * V[static_cast<size_t>(c)][static_cast<size_t>(j * hd + e)];
        }
      }
      // The heads' joint width a = heads * hd need not equal the model width; this projection
      // brings it back to de before the residual sum.
      const std::vector<double> proj = linear(o, layer("enc.blocks.%d.attn.out.weight", l), "", de);
      for (int e = 0; e < de; ++e) h[static_cast<size_t>(i)][static_cast<size_t>(e)] += proj[static_cast<size_t>(e)];
    }
    for (int t = 0; t < T; ++t) {
      std::vector<double> y = linear(norm(h[static_cast<size_t>(t)], layer("enc.blocks.%d.norm_ffn.weight", l)),
                                     layer("enc.blocks.%d.ffn.fc1.weight", l), layer("enc.blocks.%d.ffn.fc1.bias", l),
                                     f.enc_ffn);
      for (double& v : y) v = gelu_exact(v);
      y = linear(y, layer("enc.blocks.%d.ffn.fc2.weight", l), layer("enc.blocks.%d.ffn.fc2.bias", l), de);
      for (int e = 0; e < de; ++e) h[static_cast<size_t>(t)][static_cast<size_t>(e)] += y[static_cast<size_t>(e)];
    }
    // Rows after both residual sums of the layer, before the final norm, which goes only into
    // final_out.
    r.blocks.push_back(h);
  }
  for (const auto& row : h) r.final_out.push_back(norm(row, "enc.final_norm.weight"));
  return r;
}

// Row t takes position first + t, so adapting a second chunk with first = 4 starts at table row 4
// and continues the numbering of the first chunk. The table must reach first + frames.size() rows.
// Without a projection the rows keep the encoder width.
RefRows MoonshineStreamingReference::adapt(const RefRows& frames, int first) const {
  const MoonshineStreamingFixture& f = fixture_;
  const std::vector<float>& P = w("adapter.pos_emb.weight");
  RefRows out;
  for (size_t t = 0; t < frames.size(); ++t) {
    std::vector<double> s = frames[t];
    for (int e = 0; e < f.enc_d_model; ++e)
      s[static_cast<size_t>(e)] += P[(static_cast<size_t>(first) + t) * static_cast<size_t>(f.enc_d_model) + static_cast<size_t>(e)];
    out.push_back(f.adapter_proj ? linear(s, "adapter.proj.weight", "", f.d_model) : s);
  }
  return out;
}

}  // namespace testkit

/*
 * Recomputes Whisper's encoder and decoder in double precision from the tensors of a fixture file,
 * as expected values for an engine under test. The constructor copies the weights by name; encode
 * turns mel frames into encoder rows, and decode takes those rows with a token list and returns
 * one row of scores per token. Two rounding settings, every_ and steps_, can imitate the narrower
 * operands of a device. They act through round_input, weight_value and linear, so a matrix product
 * that bypasses these also bypasses the rounding.
 */
#include "kit/engine/whisper_reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace testkit {

double gelu_exact(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// The name lists must match those written by whisper_gguf, and the layer counts come from the
// fixture, so it has to be the one the file was built from.
WhisperReference::WhisperReference(const GgufBuilder& file, const WhisperFixture& fixture)
    : fixture_(fixture), d_(fixture.d_model) {
  auto take = [&](const std::string& name) {
    weights_[name] = file.stored_values(name);
    // Q8_0 tensors go into both sets: q8_weights_ selects block rounding of inputs, and
    // narrow_weights_ selects rounding of partial sums.
    if (file.tensor_type(name) == GGML_TYPE_Q8_0) q8_weights_.insert(name);
    if (file.tensor_type(name) == GGML_TYPE_Q8_0 || file.tensor_type(name) == GGML_TYPE_F16)
      narrow_weights_.insert(name);
  };
  for (const char* n : {"enc.conv.0.weight", "enc.conv.0.bias", "enc.conv.1.weight", "enc.conv.1.bias",
                        "enc.pos_emb.weight", "enc.final_norm.weight", "enc.final_norm.bias", "dec.token_embd.weight",
                        "dec.pos_emb.weight", "dec.final_norm.weight", "dec.final_norm.bias"})
    take(n);
  const char* enc[] = {"norm_attn.weight", "norm_attn.bias", "attn.q.weight", "attn.q.bias", "attn.k.weight",
                       "attn.v.weight", "attn.v.bias", "attn.out.weight", "attn.out.bias", "norm_ffn.weight",
                       "norm_ffn.bias", "ffn.fc1.weight", "ffn.fc1.bias", "ffn.fc2.weight", "ffn.fc2.bias"};
  for (int i = 0; i < fixture.enc_layers; ++i)
    for (const char* n : enc) take("enc.blocks." + std::to_string(i) + "." + n);
  const char* dec[] = {"norm_self.weight",      "norm_self.bias",       "self_attn.q.weight",  "self_attn.q.bias",
                       "self_attn.k.weight",    "self_attn.v.weight",   "self_attn.v.bias",    "self_attn.out.weight",
                       "self_attn.out.bias",    "norm_cross.weight",    "norm_cross.bias",     "cross_attn.q.weight",
                       "cross_attn.q.bias",     "cross_attn.k.weight",  "cross_attn.v.weight", "cross_attn.v.bias",
                       "cross_attn.out.weight", "cross_attn.out.bias",  "norm_ffn.weight",     "norm_ffn.bias",
                       "ffn.fc1.weight",        "ffn.fc1.bias",         "ffn.fc2.weight",      "ffn.fc2.bias"};
  for (int i = 0; i < fixture.dec_layers; ++i)
    for (const char* n : dec) take("dec.blocks." + std::to_string(i) + "." + n);
}

// Throws for an unknown or empty tensor, so a misspelt name fails at once and does not count as
// zeros.
const std::vector<float>& WhisperReference::w(const std::string& name) const {
  auto it = weights_.find(name);
  if (it == weights_.end() || it->second.empty()) throw std::runtime_error("reference: no weight " + name);
  return it->second;
}

// every_ takes precedence and rounds the input of any matrix. The block rounding of steps_ applies
// only in a decode step, and only when the weight itself is stored as Q8_0.
std::vector<double> WhisperReference::round_input(const std::vector<double>& x, const std::string& weight,
                                                  bool step) const {
  if (every_ == OperandRounding::kF16 || every_ == OperandRounding::kF16Sums) return round_f16(x);
  if (step && steps_ == OperandRounding::kQ8Blocks && q8_weights_.contains(weight)) return round_q8_blocks(x);
  return x;
}

// Weights are rounded to F16 only under the two F16 modes of every_; steps_ leaves them as stored.
double WhisperReference::weight_value(const std::vector<float>& W, size_t i) const {
  return every_ == OperandRounding::kF16 || every_ == OperandRounding::kF16Sums ? round_f16(W[i])
                                                                                : static_cast<double>(W[i]);
}

// The input width is taken from x, so W must hold out * x.size() values with the inputs of one
// output lying together. An empty bias name means no bias.
std::vector<double> WhisperReference::linear(const std::vector<double>& x_in, const std::string& weight,
                                             const std::string& bias, int out, bool step) const {
  const std::vector<float>& W = w(weight);
  const std::vector<double> x = round_input(x_in, weight, step);
  const size_t in = x.size();
  // A decode step is a matrix times a vector, which the device sums in F32.
  const bool half_sums = every_ == OperandRounding::kF16Sums && !step && narrow_weights_.contains(weight);
  std::vector<double> y(static_cast<size_t>(out), 0.0);
  for (size_t o = 0; o < y.size(); ++o) {
    double s = 0.0;
    for (size_t i = 0; i < in; ++i) {
      s += weight_value(W, o * in + i) * x[i];
      // Rounding after each addition makes the result depend on the order of summation, so this
      // loop must not be reordered or split.
      if (half_sums) s = round_f16(s);
    }
    // The bias joins after the loop and is not rounded, even when the partial sums are.
    y[o] = s + (bias.empty() ? 0.0 : static_cast<double>(w(bias)[o]));
  }
  return y;
}

// Works on one row with the population variance, and stays in double precision under every
// rounding mode.
std::vector<double> WhisperReference::norm(const std::vector<double>& x, const std::string& weight,
                                           const std::string& bias) const {
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  double var = 0.0;
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  const std::vector<float>& g = w(weight);
  const std::vector<float>& b = w(bias);
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i];
  return y;
}

// prefix: "enc.blocks.0.attn", "dec.blocks.1.self_attn", ...
WhisperReference::Rows WhisperReference::attention(const Rows& x, const Rows& src, const std::string& p,
                                                   bool causal, bool step) const {
  const int H = fixture_.n_heads;
  const int hd = d_ / H;
  // Keys and values of the encoder's rows are computed once, from all rows.
  const bool src_step = step && &src == &x;
  Rows q, k, v;
  for (const auto& r : x) q.push_back(linear(r, p + ".q.weight", p + ".q.bias", d_, step));
  for (const auto& r : src) {
    k.push_back(linear(r, p + ".k.weight", "", d_, src_step));
    v.push_back(linear(r, p + ".v.weight", p + ".v.bias", d_, src_step));
  }
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  Rows out;
  for (size_t t = 0; t < x.size(); ++t) {
    std::vector<double> o(static_cast<size_t>(d_), 0.0);
    // Causal attention lets row t see rows 0 to t, so the first token attends only to itself. This
    // needs src to have at least as many rows as x.
    const size_t n_keys = causal ? t + 1 : src.size();
    for (int h = 0; h < H; ++h) {
      std::vector<double> s(n_keys);
      double mx = -std::numeric_limits<double>::infinity();
      for (size_t j = 0; j < n_keys; ++j) {
        double dot = 0.0;
        for (int e = 0; e < hd; ++e) dot += q[t][static_cast<size_t>(h * hd + e)] * k[j][static_cast<size_t>(h * hd + e)];
        s[j] = dot * scale;
        mx = std::max(mx, s[j]);
      }
      double z = 0.0;
      // Replaces each score by its exponential relative to the maximum and sums them in one pass.
      // The largest term is 1, so z cannot be zero and nothing overflows.
      for (double& e : s) z += (e = std::exp(e - mx));
      for (size_t j = 0; j < n_keys; ++j)
        for (int e = 0; e < hd; ++e) o[static_cast<size_t>(h * hd + e)] += s[j] / z * v[j][static_cast<size_t>(h * hd + e)];
    }
    // The heads have written to separate slices of o, so the output projection sees them already
    // joined.
    out.push_back(linear(o, p + ".out.weight", p + ".out.bias", d_, step));
  }
  return out;
}

// Rows are handled independently; the GELU between the two products is not rounded, but its result
// is rounded again as the input of the second product if a mode asks for it.
WhisperReference::Rows WhisperReference::ffn(const Rows& x, const std::string& p, int ffn_dim, bool step) const {
  Rows out;
  for (const auto& r : x) {
    std::vector<double> h = linear(r, p + ".fc1.weight", p + ".fc1.bias", ffn_dim, step);
    for (double& e : h) e = gelu_exact(e);
    out.push_back(linear(h, p + ".fc2.weight", p + ".fc2.bias", d_, step));
  }
  return out;
}

std::vector<std::vector<double>> WhisperReference::encode(const std::vector<float>& mel, int n_frames,
                                                          std::map<std::string, Rows>* taps) const {
  const int M = fixture_.n_mels;
  // Convolutions have their own loop and do not go through linear, so the kF16Sums mode rounds
  // their operands but not their running sums.
  auto conv = [&](const Rows& x, int c_in, const std::string& wn, const std::string& bn, int stride) {
    const std::vector<float>& W = w(wn);
    const std::vector<float>& B = w(bn);
    const int T_in = static_cast<int>(x.size());
    // With padding 1 and kernel 3, 200 frames stay 200 at stride 1 and become 100 at stride 2.
    const int T_out = (T_in + 2 - 3) / stride + 1;
    Rows y(static_cast<size_t>(T_out), std::vector<double>(static_cast<size_t>(d_), 0.0));
    for (int t = 0; t < T_out; ++t)
      for (int o = 0; o < d_; ++o) {
        double s = B[static_cast<size_t>(o)];
        for (int c = 0; c < c_in; ++c)
          for (int kk = 0; kk < 3; ++kk) {
            const int src = t * stride + kk - 1;
            // Positions before the first and after the last row count as zeros.
            if (src < 0 || src >= T_in) continue;
            s += weight_value(W, static_cast<size_t>((o * c_in + c) * 3 + kk)) *
                 (every_ != OperandRounding::kNone ? round_f16(x[static_cast<size_t>(src)][static_cast<size_t>(c)])
                                                   : x[static_cast<size_t>(src)][static_cast<size_t>(c)]);
          }
        y[static_cast<size_t>(t)][static_cast<size_t>(o)] = gelu_exact(s);
      }
    return y;
  };
  Rows x0(static_cast<size_t>(n_frames), std::vector<double>(static_cast<size_t>(M)));
  // mel must hold n_frames * M values, frame after frame.
  for (int t = 0; t < n_frames; ++t)
    for (int m = 0; m < M; ++m) x0[static_cast<size_t>(t)][static_cast<size_t>(m)] = mel[static_cast<size_t>(t * M + m)];
  Rows x = conv(conv(x0, M, "enc.conv.0.weight", "enc.conv.0.bias", 1), d_, "enc.conv.1.weight", "enc.conv.1.bias", 2);
  const std::vector<float>& pos = w("enc.pos_emb.weight");
  // Only the first x.size() rows of the table are used, so an input shorter than the window works,
  // while a longer one would read past the end.
  for (size_t t = 0; t < x.size(); ++t)
    for (int j = 0; j < d_; ++j) x[t][static_cast<size_t>(j)] += pos[t * static_cast<size_t>(d_) + static_cast<size_t>(j)];
  if (taps != nullptr) (*taps)["enc.embed.out"] = x;
  for (int l = 0; l < fixture_.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    Rows n;
    for (const auto& r : x) n.push_back(norm(r, p + "norm_attn.weight", p + "norm_attn.bias"));
    // n is passed as both arguments, which makes this self-attention; false lets each row see all
    // the others.
    Rows a = attention(n, n, p + "attn", false);
    for (size_t t = 0; t < x.size(); ++t)
      for (int j = 0; j < d_; ++j) x[t][static_cast<size_t>(j)] += a[t][static_cast<size_t>(j)];
    n.clear();
    // The second norm reads x after the attention was added, so the two halves of the block cannot
    // be swapped or run side by side.
    for (const auto& r : x) n.push_back(norm(r, p + "norm_ffn.weight", p + "norm_ffn.bias"));
    Rows f = ffn(n, p + "ffn", fixture_.ffn_dim);
    for (size_t t = 0; t < x.size(); ++t)
      for (int j = 0; j < d_; ++j) x[t][static_cast<size_t>(j)] += f[t][static_cast<size_t>(j)];
    // Assigning copies the rows, so later blocks do not alter what was recorded.
    if (taps != nullptr) (*taps)["enc.block." + std::to_string(l) + ".out"] = x;
  }
  for (auto& r : x) r = norm(r, "enc.final_norm.weight", "enc.final_norm.bias");
  if (taps != nullptr) (*taps)["enc.final"] = x;
  return x;
}

// Projects the encoder rows with the weight that decode's cross attention uses for its keys, so
// cached keys can be compared separately. Like there, no bias is added.
std::vector<std::vector<double>> WhisperReference::cross_k(int layer, const Rows& enc) const {
  Rows out;
  const std::string p = "dec.blocks." + std::to_string(layer) + ".cross_attn.k.weight";
  for (const auto& r : enc) out.push_back(linear(r, p, "", d_));
  return out;
}

// The counterpart for values, which do have a bias.
std::vector<std::vector<double>> WhisperReference::cross_v(int layer, const Rows& enc) const {
  Rows out;
  const std::string p = "dec.blocks." + std::to_string(layer) + ".cross_attn.v.";
  for (const auto& r : enc) out.push_back(linear(r, p + "weight", p + "bias", d_));
  return out;
}

// Runs the whole token list at once without a cache; because self-attention is causal, row i
// depends only on tokens 0 to i and scores what follows token i. The list must not be longer than
// the position table, and each id must lie within the vocabulary, since neither is checked.
std::vector<std::vector<double>> WhisperReference::decode(const std::vector<int>& tokens, const Rows& enc,
                                                          bool log_softmax) const {
  const std::vector<float>& E = w("dec.token_embd.weight");
  const std::vector<float>& P = w("dec.pos_emb.weight");
  const size_t D = static_cast<size_t>(d_);
  Rows x;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::vector<double> r(D);
    for (size_t j = 0; j < D; ++j) r[j] = static_cast<double>(E[static_cast<size_t>(tokens[i]) * D + j]) + P[i * D + j];
    x.push_back(r);
  }
  for (int l = 0; l < fixture_.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    // Adds a sublayer's output to x in place. Its argument is computed in full before x changes.
    auto add = [&](const Rows& a) {
      for (size_t t = 0; t < x.size(); ++t)
        for (size_t j = 0; j < D; ++j) x[t][j] += a[t][j];
    };
    Rows n;
    for (const auto& r : x) n.push_back(norm(r, p + "norm_self.weight", p + "norm_self.bias"));
    // The last argument marks these products as decode steps, which is what makes the steps_
    // rounding apply.
    add(attention(n, n, p + "self_attn", true, true));
    n.clear();
    for (const auto& r : x) n.push_back(norm(r, p + "norm_cross.weight", p + "norm_cross.bias"));
    // Queries come from the decoder and count as a step; enc is another object, so its keys and
    // values do not.
    add(attention(n, enc, p + "cross_attn", false, true));
    n.clear();
    for (const auto& r : x) n.push_back(norm(r, p + "norm_ffn.weight", p + "norm_ffn.bias"));
    add(ffn(n, p + "ffn", fixture_.ffn_dim, true));
  }
  Rows out;
  for (const auto& r : x) {
    // The embedding table doubles as the output matrix, so the final row is rounded as an input to
    // that tensor before the scores are formed.
    const std::vector<double> h =
        round_input(norm(r, "dec.final_norm.weight", "dec.final_norm.bias"), "dec.token_embd.weight", true);
    std::vector<double> logits(static_cast<size_t>(kWhisperVocab));
    double mx = -std::numeric_limits<double>::infinity();
    for (size_t v = 0; v < logits.size(); ++v) {
      double s = 0.0;
      // Row v of the table gives the score of token v. These sums are kept in double, as linear
      // does for steps.
      for (size_t j = 0; j < D; ++j) s += weight_value(E, v * D + j) * h[j];
      logits[v] = s;
      mx = std::max(mx, s);
    }
    if (log_softmax) {
      double z = 0.0;
      for (double l : logits) z += std::exp(l - mx);
      // Subtracting the log of the summed exponentials turns scores into log probabilities. Taking
      // the maximum out first avoids overflow: mx = 2 and z = 1.5 give lz = 2 + 0.405 = 2.405.
      const double lz = mx + std::log(z);
      for (double& l : logits) l -= lz;
    }
    out.push_back(std::move(logits));
  }
  return out;
}

}  // namespace testkit

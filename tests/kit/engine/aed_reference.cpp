/*
 * Recomputes a decoder's logits with plain loops over rows of doubles, giving numbers an engine's
 * output can be compared with. aed_ref_cohere_weights copies the tensors out of a builder into
 * numbered slots, aed_ref_logits walks those slots layer by layer, and aed_ref_greedy calls it
 * again for each new token. Nothing is cached between calls, so a result depends on the arguments
 * alone.
 */
#include "kit/engine/aed_reference.hpp"

#include "kit/engine/fastconformer_reference.hpp"

#include <algorithm>
#include <cmath>

namespace testkit {

namespace {

// Takes rows that are already projected and splits them into `heads` slices of hd columns, so D
// must be a multiple of `heads`; q needs at least one row because D is read from q[0].
Rows attention(const Rows& q, const Rows& k, const Rows& v, int heads, bool causal) {
  const size_t nq = q.size(), nk = k.size(), D = q[0].size(), hd = D / static_cast<size_t>(heads);
  Rows out(nq, std::vector<double>(D, 0.0));
  for (int h = 0; h < heads; ++h)
    for (size_t i = 0; i < nq; ++i) {
      std::vector<double> s(nk, -INFINITY);
      double mx = -INFINITY;
      for (size_t j = 0; j < nk; ++j) {
        // A masked key keeps its -INFINITY score: row 1 of 3 scores keys 0 and 1, and key 2 ends
        // with weight 0.
        if (causal && j > i) continue;
        double acc = 0.0;
        for (size_t c = 0; c < hd; ++c) acc += q[i][h * hd + c] * k[j][h * hd + c];
        s[j] = acc / std::sqrt(static_cast<double>(hd));
        mx = std::max(mx, s[j]);
      }
      double sum = 0.0;
      // Subtracting the largest score keeps exp from overflowing and leaves the weights unchanged:
      // scores 2 and 1 become 1 and 0.368, sum 1.368, weights 0.731 and 0.269.
      for (double& x : s) sum += (x = std::isinf(x) ? 0.0 : std::exp(x - mx));
      for (size_t j = 0; j < nk; ++j)
        for (size_t c = 0; c < hd; ++c) out[i][h * hd + c] += s[j] / sum * v[j][h * hd + c];
    }
  return out;
}

void add(Rows& x, const Rows& y) {
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t i = 0; i < x[t].size(); ++i) x[t][i] += y[t][i];
}

}  // namespace

AedRefWeights aed_ref_cohere_weights(const GgufBuilder& b, int layers, int d, int heads, int inner, bool relu) {
  AedRefWeights w;
  w.d = d;
  w.heads = heads;
  w.inner = inner;
  w.relu = relu;
  w.embed = builder_values(b, "dec.embed.token.weight");
  // The embedding holds one row of d values per token, so 96 values with d 8 mean 12 tokens.
  w.vocab = static_cast<int>(w.embed.size() / static_cast<size_t>(d));
  w.pos = builder_values(b, "dec.embed.pos_enc");
  w.embed_norm_w = builder_values(b, "dec.embed.norm.weight");
  w.embed_norm_b = builder_values(b, "dec.embed.norm.bias");
  w.final_norm_w = builder_values(b, "dec.final_norm.weight");
  w.final_norm_b = builder_values(b, "dec.final_norm.bias");
  w.head_w = w.embed;
  w.head_b = builder_values(b, "head.bias");
  // The position in this list is the slot number that aed_ref_logits reads, so the two must change
  // together.
  const char* const names[26] = {"norm_self.weight",      "norm_self.bias",       "self_attn.q.weight",
                                 "self_attn.q.bias",      "self_attn.k.weight",   "self_attn.k.bias",
                                 "self_attn.v.weight",    "self_attn.v.bias",     "self_attn.out.weight",
                                 "self_attn.out.bias",    "norm_cross.weight",    "norm_cross.bias",
                                 "cross_attn.q.weight",   "cross_attn.q.bias",    "cross_attn.k.weight",
                                 "cross_attn.k.bias",     "cross_attn.v.weight",  "cross_attn.v.bias",
                                 "cross_attn.out.weight", "cross_attn.out.bias",  "norm_ff.weight",
                                 "norm_ff.bias",          "ff.dense_in.weight",   "ff.dense_in.bias",
                                 "ff.dense_out.weight",   "ff.dense_out.bias"};
  for (int l = 0; l < layers; ++l) {
    AedRefLayer L;
    for (int i = 0; i < 26; ++i)
      L.t[static_cast<size_t>(i)] = builder_values(b, "dec.blocks." + std::to_string(l) + "." + names[i]);
    w.layers.push_back(std::move(L));
  }
  return w;
}

// `ids` must not be empty, each id must lie below w.vocab, and the position table must have a row
// for each token, since both tables are indexed without a check.
Rows aed_ref_logits(const AedRefWeights& w, const std::vector<int32_t>& ids, const Rows& enc, bool log_softmax) {
  const size_t n = ids.size(), D = static_cast<size_t>(w.d);
  Rows x(n, std::vector<double>(D));
  for (size_t t = 0; t < n; ++t)
    for (size_t i = 0; i < D; ++i)
      x[t][i] = w.embed[static_cast<size_t>(ids[t]) * D + i] + w.pos[t * D + i];
  x = ref_layer_norm(x, w.embed_norm_w, w.embed_norm_b);
  for (const AedRefLayer& L : w.layers) {
    const auto& T = L.t;
    Rows h = ref_layer_norm(x, T[0], T[1]);
    Rows sa = attention(ref_linear(h, T[2], T[3], w.d), ref_linear(h, T[4], T[5], w.d), ref_linear(h, T[6], T[7], w.d),
                        w.heads, true);
    // The residual is added to the unnormalised x; only the input of each sublayer goes through a
    // norm.
    add(x, ref_linear(sa, T[8], T[9], w.d));
    h = ref_layer_norm(x, T[10], T[11]);
    // Queries come from the decoder, keys and values from the encoder rows, and no mask applies
    // because the whole utterance is already known.
    Rows ca = attention(ref_linear(h, T[12], T[13], w.d), ref_linear(enc, T[14], T[15], w.d),
                        ref_linear(enc, T[16], T[17], w.d), w.heads, false);
    add(x, ref_linear(ca, T[18], T[19], w.d));
    h = ref_linear(ref_layer_norm(x, T[20], T[21]), T[22], T[23], w.inner);
    for (auto& r : h)
      for (double& v : r) v = w.relu ? std::max(v, 0.0) : v / (1.0 + std::exp(-v));
    add(x, ref_linear(h, T[24], T[25], w.d));
  }
  Rows logits = ref_linear(ref_layer_norm(x, w.final_norm_w, w.final_norm_b), w.head_w, w.head_b, w.vocab);
  if (log_softmax)
    for (auto& r : logits) {
      // Works relative to the largest logit so that exp cannot overflow: 2 and 1 give s = 1.368
      // and the results -0.313 and -1.313.
      const double mx = *std::max_element(r.begin(), r.end());
      double s = 0.0;
      for (double v : r) s += std::exp(v - mx);
      for (double& v : r) v = v - mx - std::log(s);
    }
  return logits;
}

// Runs the whole sequence again for each step and does not stop at an end token: 4 prompt ids and
// 3 steps run 4, 5 and 6 tokens and return 7. On a tie the lowest id wins.
std::vector<int32_t> aed_ref_greedy(const AedRefWeights& w, std::vector<int32_t> ids, const Rows& enc, int steps) {
  for (int s = 0; s < steps; ++s) {
    const Rows l = aed_ref_logits(w, ids, enc, false);
    const auto& last = l.back();
    ids.push_back(static_cast<int32_t>(std::max_element(last.begin(), last.end()) - last.begin()));
  }
  return ids;
}

}  // namespace testkit

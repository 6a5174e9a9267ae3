/*
 * Recomputes the diarizer with plain loops from the weights a test put into its builder, so that
 * graph results have something to be compared with. Each weight is looked up by tensor name under
 * the caller's prefix. sortformer_ref_stream cuts the mel features into chunks with context,
 * pre-encodes each one, puts the cached and FIFO frames in front, runs the network over the joined
 * rows and hands the probabilities to the cache update. That update changes the state the next
 * chunk reads, so chunks have to run in time order.
 */
#include "kit/engine/sortformer_reference.hpp"

#include "kit/engine/parakeet_reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace testkit {

namespace {

// Searches the name list first and returns an empty vector for an absent tensor, so a wrong prefix
// or suffix shows up as empty weights and not as an error from here.
std::vector<float> values(const GgufBuilder& b, const std::string& name) {
  for (const std::string& n : b.tensor_names())
    if (n == name) return b.stored_values(name);
  return {};
}

PreEncodeRefWeights front(const GgufBuilder& b, const SortformerFixture& f, const std::string& prefix) {
  PreEncodeRefWeights w;
  w.channels = f.enc.channels;
  const std::string p = prefix + "enc.pre_encode.";
  // Pairs the address of each field with its name suffix. A weight added to the struct needs an
  // entry here too, or its field stays empty.
  std::pair<std::vector<float>*, const char*> slots[] = {
      {&w.conv0_w, "conv.0.weight"}, {&w.conv0_b, "conv.0.bias"}, {&w.conv2_w, "conv.2.weight"},
      {&w.conv2_b, "conv.2.bias"},   {&w.conv3_w, "conv.3.weight"}, {&w.conv3_b, "conv.3.bias"},
      {&w.conv5_w, "conv.5.weight"}, {&w.conv5_b, "conv.5.bias"}, {&w.conv6_w, "conv.6.weight"},
      {&w.conv6_b, "conv.6.bias"},   {&w.out_w, "out.weight"},     {&w.out_b, "out.bias"}};
  for (auto& [slot, name] : slots) *slot = values(b, p + name);
  return w;
}

// The block with its BatchNorm folded as the loader does, in single
// precision.
ConformerRefWeights block(const GgufBuilder& b, const std::string& prefix, int i) {
  ConformerRefWeights w;
  // snprintf keeps at most 95 characters; a longer prefix would cut the name short and the lookups
  // below would find nothing.
  char head[96];
  std::snprintf(head, sizeof head, "%senc.blocks.%d.", prefix.c_str(), i);
  const std::string p = head;
  static const std::pair<int, const char*> kNames[] = {
      {kNormFf1W, "norm_ff1.weight"}, {kNormFf1B, "norm_ff1.bias"}, {kFf1W1, "ff1.linear1.weight"},
      {kFf1B1, "ff1.linear1.bias"}, {kFf1W2, "ff1.linear2.weight"}, {kFf1B2, "ff1.linear2.bias"},
      {kNormAttW, "norm_attn.weight"}, {kNormAttB, "norm_attn.bias"}, {kQW, "attn.linear_q.weight"},
      {kQB, "attn.linear_q.bias"}, {kKW, "attn.linear_k.weight"}, {kKB, "attn.linear_k.bias"},
      {kVW, "attn.linear_v.weight"}, {kVB, "attn.linear_v.bias"}, {kOutW, "attn.linear_out.weight"},
      {kOutB, "attn.linear_out.bias"}, {kPosW, "attn.linear_pos.weight"}, {kPosU, "attn.pos_bias_u"},
      {kPosV, "attn.pos_bias_v"}, {kNormConvW, "norm_conv.weight"}, {kNormConvB, "norm_conv.bias"},
      {kPw1W, "conv.pointwise1.weight"}, {kPw1B, "conv.pointwise1.bias"}, {kDwW, "conv.depthwise.weight"},
      {kDwB, "conv.depthwise.bias"}, {kPw2W, "conv.pointwise2.weight"}, {kPw2B, "conv.pointwise2.bias"},
      {kNormFf2W, "norm_ff2.weight"}, {kNormFf2B, "norm_ff2.bias"}, {kFf2W1, "ff2.linear1.weight"},
      {kFf2B1, "ff2.linear1.bias"}, {kFf2W2, "ff2.linear2.weight"}, {kFf2B2, "ff2.linear2.bias"},
      {kNormOutW, "norm_out.weight"}, {kNormOutB, "norm_out.bias"}};
  for (const auto& [slot, name] : kNames) w.slot[static_cast<size_t>(slot)] = values(b, p + name);
  const std::vector<float> g = values(b, p + "conv.bn.weight"), be = values(b, p + "conv.bn.bias");
  const std::vector<float> mu = values(b, p + "conv.bn.running_mean"), var = values(b, p + "conv.bn.running_var");
  std::vector<float> scale(g.size()), shift(g.size());
  // Folds g * (x - mu) / sqrt(var + eps) + be into scale * x + shift. With g = 2, var = 4, mu = 3,
  // be = 1 the scale is about 1 and the shift about -2, so x = 5 gives 3 both ways. The other
  // three vectors must be as long as g.
  for (size_t c = 0; c < g.size(); ++c) {
    scale[c] = g[c] / std::sqrt(var[c] + 1e-5f);
    shift[c] = be[c] - mu[c] * scale[c];
  }
  w.slot[kBnScale] = scale;
  w.slot[kBnShift] = shift;
  return w;
}

Rows relu(Rows x) {
  for (auto& r : x)
    for (double& v : r) v = std::max(v, 0.0);
  return x;
}

// The result takes its shape from a, so b needs at least as many rows and columns.
Rows plus(const Rows& a, const Rows& b) {
  Rows y = a;
  for (size_t t = 0; t < y.size(); ++t)
    for (size_t i = 0; i < y[t].size(); ++i) y[t][i] += b[t][i];
  return y;
}

std::string layer_name(const std::string& prefix, int l, const char* suffix) {
  char name[128];
  std::snprintf(name, sizeof name, "%stf.blocks.%d.%s", prefix.c_str(), l, suffix);
  return name;
}

}  // namespace

Rows sortformer_ref_pre_encode(const GgufBuilder& b, const SortformerFixture& f,
                               const std::vector<std::vector<double>>& mel, const std::string& prefix) {
  return ref_pre_encode(front(b, f, prefix), mel, f.enc.d_model, false, false, nullptr);
}

Rows sortformer_ref_transformer_layer(const GgufBuilder& b, const SortformerFixture& f, int l, const Rows& x,
                                      const std::string& prefix) {
  const int D = f.tf_d_model, H = f.tf_heads, hd = D / H, T = static_cast<int>(x.size());
  auto w = [&](const char* s) { return values(b, layer_name(prefix, l, s)); };
  const Rows q = ref_linear(x, w("attn.q.weight"), w("attn.q.bias"), D);
  const Rows k = ref_linear(x, w("attn.k.weight"), w("attn.k.bias"), D);
  const Rows v = ref_linear(x, w("attn.v.weight"), w("attn.v.bias"), D);
  // The fourth root goes on q and on k, so their product is divided by sqrt(hd): for hd = 16 each
  // side gets 0.5 and the product 0.25.
  const double scale = 1.0 / std::sqrt(std::sqrt(static_cast<double>(hd)));
  Rows o(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(D), 0.0));
  std::vector<double> p(static_cast<size_t>(T));
  for (int h = 0; h < H; ++h)
    for (int i = 0; i < T; ++i) {
      // The largest score is subtracted before exp, which keeps big scores from overflowing and
      // makes the sum at least 1. Scores 2 and 0 become 1 and 0.135, hence weights of about 0.88
      // and 0.12.
      double top = -INFINITY;
      for (int j = 0; j < T; ++j) {
        double s = 0;
        for (int c = h * hd; c < (h + 1) * hd; ++c) s += q[i][c] * scale * k[j][c] * scale;
        p[static_cast<size_t>(j)] = s;
        top = std::max(top, s);
      }
      double sum = 0;
      for (double& e : p) sum += (e = std::exp(e - top));
      for (int j = 0; j < T; ++j)
        for (int c = h * hd; c < (h + 1) * hd; ++c) o[i][c] += p[static_cast<size_t>(j)] / sum * v[j][c];
    }
  const Rows att = ref_linear(o, w("attn.out.weight"), w("attn.out.bias"), D);
  const Rows y = ref_layer_norm(plus(x, att), w("norm_1.weight"), w("norm_1.bias"));
  const Rows ff = ref_linear(relu(ref_linear(y, w("ff.in.weight"), w("ff.in.bias"), f.tf_d_ff)), w("ff.out.weight"),
                             w("ff.out.bias"), D);
  return ref_layer_norm(plus(y, ff), w("norm_2.weight"), w("norm_2.bias"));
}

Rows sortformer_ref_network(const GgufBuilder& b, const SortformerFixture& f, const Rows& in,
                            const std::string& prefix) {
  const int E = f.enc.d_model, T = static_cast<int>(in.size());
  Rows x = in;
  // Scaling by sqrt(E) happens here on a copy, a factor of 4 for E = 16. The stream driver caches
  // unscaled frames, so frames that return from the cache are scaled once per pass and not again
  // and again.
  for (auto& r : x)
    for (double& v : r) v *= std::sqrt(static_cast<double>(E));
  // Two of T frames lie at most T - 1 apart in either direction, which makes 2T - 1 offsets: 5 for
  // T = 3. T includes the cached and FIFO frames, so the table is rebuilt on each call.
  const Rows pos = parakeet_ref_positions(E, 2 * T - 1, T - 1);
  ConformerRefDims d;
  d.d_model = E;
  d.n_head = f.enc.heads;
  d.d_ff = f.enc.d_ff;
  d.kernel = f.enc.kernel;
  for (int i = 0; i < f.enc.layers; ++i) x = ref_conformer_block(d, block(b, prefix, i), x, pos, BlockRef{});
  const std::string p = prefix + "diar.";
  Rows h = ref_linear(x, values(b, p + "encoder_proj.weight"), values(b, p + "encoder_proj.bias"), f.tf_d_model);
  for (int l = 0; l < f.tf_layers; ++l) h = sortformer_ref_transformer_layer(b, f, l, h, prefix);
  h = relu(ref_linear(relu(h), values(b, p + "fc1.weight"), values(b, p + "fc1.bias"), f.tf_d_model));
  h = ref_linear(h, values(b, p + "single_spk_head.weight"), values(b, p + "single_spk_head.bias"), f.speakers);
  // Each speaker gets its own sigmoid, so a row need not sum to 1 and several speakers can be
  // active in one frame. A logit of 0 gives 0.5.
  for (auto& r : h)
    for (double& v : r) v = 1.0 / (1.0 + std::exp(-v));
  return h;
}

std::vector<float> sortformer_ref_stream(const GgufBuilder& b, const SortformerFixture& f,
                                         const std::vector<float>& features, int n_mels, int n,
                                         const transcribe::sortformer::SortformerStreamParams& params,
                                         std::vector<int>* chunk_T, const std::string& prefix) {
  // Mel frames per encoder frame; context and chunk lengths in params count encoder frames and are
  // multiplied by it.
  const int sub = 8, d = f.enc.d_model, S = f.speakers;
  transcribe::sortformer::SortformerCacheState cache;
  cache.reset(d);
  // The step is m = end at the bottom, so params.chunk_len must be positive for the loop to
  // advance. With n = 0 it does not run at all.
  for (int m = 0; m < n;) {
    // Context is clipped at both ends of the features. With chunk_len 4, one context frame per
    // side and n = 70, the chunks 0..32, 32..64 and 64..70 read the windows 0..40, 24..70 and
    // 56..70 (ends excluded).
    const int left_mel = std::min(m, sub * params.left_context);
    const int end = std::min(n, m + sub * params.chunk_len);
    const int right_mel = std::min(n - end, sub * params.right_context);
    const int begin = m - left_mel, stop = end + right_mel;
    std::vector<std::vector<double>> mel(static_cast<size_t>(stop - begin), std::vector<double>(static_cast<size_t>(n_mels)));
    for (int t = begin; t < stop; ++t)
      for (int r = 0; r < n_mels; ++r) mel[static_cast<size_t>(t - begin)][static_cast<size_t>(r)] = features[static_cast<size_t>(r) * n + t];
    const Rows pre = sortformer_ref_pre_encode(b, f, mel, prefix);
    std::vector<float> chunk;
    for (const auto& row : pre)
      for (double v : row) chunk.push_back(static_cast<float>(v));
    Rows x;
    // The order is speaker cache, FIFO, then the new chunk with its context; the probabilities
    // passed to the update below come out in this same row order.
    for (int i = 0; i < cache.spkcache_frames; ++i)
      x.emplace_back(cache.spkcache.begin() + i * d, cache.spkcache.begin() + (i + 1) * d);
    for (int i = 0; i < cache.fifo_frames; ++i) x.emplace_back(cache.fifo.begin() + i * d, cache.fifo.begin() + (i + 1) * d);
    for (const auto& row : pre) x.push_back(row);
    // The engine feeds the cache its own single-precision values.
    for (auto& r : x)
      for (double& v : r) v = static_cast<float>(v);
    const int T = static_cast<int>(x.size());
    if (chunk_T != nullptr) chunk_T->push_back(T);
    const Rows probs = sortformer_ref_network(b, f, x, prefix);
    std::vector<float> flat;
    for (const auto& row : probs)
      for (double v : row) flat.push_back(static_cast<float>(v));
    // Converts the context actually used back to encoder frames. m is a multiple of 8 at the top
    // of each pass, so the left side is exact; the right side rounds up, so the 6 mel frames left
    // over in the example above count as 1.
    const int lc = (left_mel + sub / 2) / sub, rc = (right_mel + sub - 1) / sub;
    transcribe::sortformer_update_speaker_cache(cache, params, S, d, chunk.data(), static_cast<int>(pre.size()),
                                                flat.data(), T, lc, rc);
    m = end;
  }
  return cache.out_probs;
}

}  // namespace testkit

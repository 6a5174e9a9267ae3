/*
 * Computes MOSS's encoder, adaptor and decoder from the weights of a fixture file. The encoder and
 * adaptor are written out here over flat double vectors, with affine(), norm_rows() and conv() as
 * shared steps. The decoder only prepares its input embeddings and leaves the layers to the
 * Qwen3-ASR reference. The three functions are meant to be chained by the caller, encoder rows
 * into the adaptor and adaptor rows into the decoder, with a conversion to float in between. No
 * state is kept between them.
 */
#include "kit/engine/moss_reference.hpp"

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/qwen3_asr_reference.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace testkit {
namespace {

using Vec = std::vector<double>;

// The exact form with erf, not the tanh approximation, which would differ by more than rounding.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Rows of `in` values through [in, out] weights plus an optional bias.
Vec affine(const Vec& x, const std::vector<float>& w, const std::vector<float>& bias, size_t in, size_t out) {
  // Whole rows only: values left over at the end are ignored. In the adaptor this drops frames
  // that do not fill a merge group, so 5 frames of 16 values with merge 2 give 80 / 32 = 2 rows.
  const size_t rows = x.size() / in;
  Vec y(rows * out, 0.0);
  for (size_t r = 0; r < rows; ++r)
    for (size_t o = 0; o < out; ++o) {
      double acc = bias.empty() ? 0.0 : bias[o];
      for (size_t i = 0; i < in; ++i) acc += static_cast<double>(w[o * in + i]) * x[r * in + i];
      y[r * out + o] = acc;
    }
  return y;
}

// Normalises each row of n values by itself, with gain and optional bias. The caller chooses eps,
// since the encoder norms and the adaptor norm use different ones.
Vec norm_rows(const Vec& x, size_t n, const std::vector<float>& w, const std::vector<float>& bias, double eps) {
  Vec y(x.size());
  for (size_t r = 0; r < x.size() / n; ++r) {
    double mean = 0.0, var = 0.0;
    for (size_t i = 0; i < n; ++i) mean += x[r * n + i];
    mean /= static_cast<double>(n);
    for (size_t i = 0; i < n; ++i) var += (x[r * n + i] - mean) * (x[r * n + i] - mean);
    var /= static_cast<double>(n);
    // With eps under the root, a constant row has a finite scale and comes out as just the bias.
    const double s = 1.0 / std::sqrt(var + eps);
    for (size_t i = 0; i < n; ++i)
      y[r * n + i] = (x[r * n + i] - mean) * s * w[i] + (bias.empty() ? 0.0 : bias[i]);
  }
  return y;
}

// x: channel-major (c * T + t); kernel [3, C_in, C_out]; padding 1.
Vec conv(const Vec& x, int T, int C_in, const std::vector<float>& k, const std::vector<float>& bias, int C_out,
         int stride, int& T_out) {
  // Stride 1 keeps the length and stride 2 halves it, rounding up: 8 frames give 7 / 2 + 1 = 4,
  // and 7 frames give 6 / 2 + 1 = 4.
  T_out = (T + 2 - 3) / stride + 1;
  Vec y(static_cast<size_t>(C_out) * T_out);
  for (int o = 0; o < C_out; ++o)
    for (int t = 0; t < T_out; ++t) {
      double acc = bias[static_cast<size_t>(o)];
      for (int c = 0; c < C_in; ++c)
        for (int j = 0; j < 3; ++j) {
          const int src = t * stride + j - 1;
          // Skipping is the zero padding: at t = 0 the first kernel tap would read frame -1.
          if (src < 0 || src >= T) continue;
          acc += static_cast<double>(k[static_cast<size_t>(j + 3 * (c + C_in * o))]) *
                 x[static_cast<size_t>(c) * T + src];
        }
      // The activation is part of this step, so callers must not apply it again. The output is
      // channel-major like the input, so one convolution can feed the next.
      y[static_cast<size_t>(o) * T_out + t] = gelu(acc);
    }
  return y;
}

}  // namespace

std::vector<double> moss_ref_encoder(const GgufBuilder& b, const MossFixture& f, const std::vector<float>& mel,
                                     int frames) {
  const int D = f.d_model;
  const size_t Dz = static_cast<size_t>(D);
  Vec x(mel.begin(), mel.end());
  int T1 = 0;
  int T = 0;
  x = conv(x, frames, f.mel_bins, b.stored_values("enc.conv.0.weight"), b.stored_values("enc.conv.0.bias"), D, 1, T1);
  x = conv(x, T1, D, b.stored_values("enc.conv.1.weight"), b.stored_values("enc.conv.1.bias"), D, 2, T);
  const std::vector<float> pos = b.stored_values("enc.pos_emb.weight");
  // The convolutions work channel by channel, the layers frame by frame, so the values are
  // transposed here while the positions are added. Frame t takes position row t, so T may not
  // exceed max_source_positions.
  Vec h(static_cast<size_t>(T) * Dz);  // frame-major
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < D; ++c)
      h[static_cast<size_t>(t) * Dz + c] = x[static_cast<size_t>(c) * T + t] + pos[static_cast<size_t>(t) * Dz + c];
  const int H = f.enc_heads;
  // d_model must divide evenly by the head count. Head j owns columns j * hd to (j + 1) * hd - 1
  // of each row, so with 16 values and 2 heads, head 1 has columns 8 to 15.
  const size_t hd = Dz / static_cast<size_t>(H);
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  for (int l = 0; l < f.enc_layers; ++l) {
    // Reads a tensor of the current layer from the builder by the part of its name after the block
    // index.
    auto v = [&](const char* part) { return b.stored_values(fmt((std::string("enc.blocks.%d.") + part).c_str(), l)); };
    const Vec n1 = norm_rows(h, Dz, v("norm_attn.weight"), v("norm_attn.bias"), 1e-5);
    const Vec q = affine(n1, v("attn.q.weight"), v("attn.q.bias"), Dz, Dz);
    // Keys have no bias, unlike queries, values and the output.
    const Vec k = affine(n1, v("attn.k.weight"), {}, Dz, Dz);
    const Vec vv = affine(n1, v("attn.v.weight"), v("attn.v.bias"), Dz, Dz);
    Vec a(h.size(), 0.0);
    for (int head = 0; head < H; ++head)
      for (int t = 0; t < T; ++t) {
        Vec s(static_cast<size_t>(T));
        // Every frame attends to all T frames, without a mask. The maximum is subtracted before
        // the exponential, so the largest weight is 1 and the sum cannot overflow or be zero.
        double mx = -std::numeric_limits<double>::infinity();
        for (int u = 0; u < T; ++u) {
          double dot = 0.0;
          for (size_t i = 0; i < hd; ++i)
            dot += q[static_cast<size_t>(t) * Dz + head * hd + i] * k[static_cast<size_t>(u) * Dz + head * hd + i];
          s[static_cast<size_t>(u)] = dot * scale;
          mx = std::max(mx, s[static_cast<size_t>(u)]);
        }
        double sum = 0.0;
        for (double& e : s) sum += (e = std::exp(e - mx));
        for (int u = 0; u < T; ++u)
          for (size_t i = 0; i < hd; ++i)
            a[static_cast<size_t>(t) * Dz + head * hd + i] +=
                s[static_cast<size_t>(u)] / sum * vv[static_cast<size_t>(u) * Dz + head * hd + i];
      }
    const Vec o = affine(a, v("attn.out.weight"), v("attn.out.bias"), Dz, Dz);
    // The residual is added before the second norm, which therefore has to see the updated h and
    // cannot be computed together with the first.
    for (size_t i = 0; i < h.size(); ++i) h[i] += o[i];
    const Vec n2 = norm_rows(h, Dz, v("norm_ffn.weight"), v("norm_ffn.bias"), 1e-5);
    const size_t F = static_cast<size_t>(f.enc_ffn);
    Vec m = affine(n2, v("ffn.fc1.weight"), v("ffn.fc1.bias"), Dz, F);
    for (double& e : m) e = gelu(e);
    const Vec y = affine(m, v("ffn.fc2.weight"), v("ffn.fc2.bias"), F, Dz);
    for (size_t i = 0; i < h.size(); ++i) h[i] += y[i];
  }
  return norm_rows(h, Dz, b.stored_values("enc.final_norm.weight"), b.stored_values("enc.final_norm.bias"), 1e-5);
}

// Two affine maps with a SiLU between them, then a layer norm that takes its eps from rms_eps
// (1e-6 by default) rather than the encoder's 1e-5.
std::vector<double> moss_ref_adaptor(const GgufBuilder& b, const MossFixture& f, const std::vector<float>& frames) {
  // Consecutive frames side by side: the row-major frame list read in rows
  // of merge * d_model values.
  const size_t in = static_cast<size_t>(f.d_model) * static_cast<size_t>(f.merge);
  const size_t h = static_cast<size_t>(f.hidden);
  Vec x(frames.begin(), frames.end());
  Vec y = affine(x, b.stored_values("adaptor.fc1.weight"), b.stored_values("adaptor.fc1.bias"), in, h);
  for (double& e : y) e = e / (1.0 + std::exp(-e));
  y = affine(y, b.stored_values("adaptor.fc2.weight"), b.stored_values("adaptor.fc2.bias"), h, h);
  return norm_rows(y, h, b.stored_values("adaptor.norm_out.weight"), b.stored_values("adaptor.norm_out.bias"),
                   f.rms_eps);
}

// Audio rows replace embeddings instead of being added to them, and the positions need not be
// adjacent, so other tokens may stand between them.
MossRefDecode moss_ref_decode(const GgufBuilder& b, const MossFixture& f, const std::vector<int32_t>& ids,
                              const std::vector<int32_t>& audio_positions, const std::vector<float>& features) {
  const size_t h = static_cast<size_t>(f.hidden);
  const std::vector<float> embd = b.stored_values("dec.token_embd.weight");
  // The injected input of every position, handed to the chat reference as
  // one audio run over the whole prompt.
  std::vector<float> x(ids.size() * h);
  // Every id is looked up, including those at audio positions, so placeholders also need a valid
  // embedding row.
  for (size_t t = 0; t < ids.size(); ++t)
    for (size_t i = 0; i < h; ++i) x[t * h + i] = embd[static_cast<size_t>(ids[t]) * h + i];
  // Feature rows are used in list order: positions {3, 4, 7} take rows 0, 1 and 2. There must be
  // at least as many rows as positions.
  for (size_t k = 0; k < audio_positions.size(); ++k)
    for (size_t i = 0; i < h; ++i) x[static_cast<size_t>(audio_positions[k]) * h + i] = features[k * h + i];
  // Only the decoder's dimensions and constants are carried over; the remaining fields keep their
  // defaults. A new decoder setting in MossFixture has to be copied here too, or the reference
  // computes a different network.
  Qwen3AsrFixture q;
  q.hidden = f.hidden;
  q.dec_heads = f.dec_heads;
  q.kv_heads = f.kv_heads;
  q.head_dim = f.head_dim;
  q.ffn = f.ffn;
  q.rms_eps = f.rms_eps;
  q.rope_theta = f.rope_theta;
  q.dec_layers = f.dec_layers;
  // The run starts at 0 and x has one row per id, so the prepared inputs cover the prompt from its
  // first token to its last.
  const Qwen3RefDecode r = qwen3_ref_decode(b, q, ids, x, 0);
  return MossRefDecode{r.logits, r.keys};
}

}  // namespace testkit

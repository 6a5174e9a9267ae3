/*
 * Builds MedASR weights by hand so that the first and last frames yield a word each and the others
 * a blank. Random weights supply the tensor sizes, then the layers that decide the output are
 * overwritten.
 */
#include "kit/medasr_scripted/medasr_scripted.hpp"

#include <algorithm>

namespace testkit {
namespace {

void fill(std::vector<float>& v, float x) { std::fill(v.begin(), v.end(), x); }

}  // namespace

MedAsrFixture medasr_scripted_fixture(const MedAsrScript& s) {
  MedAsrFixture f;
  f.n_layers = s.n_layers;
  f.hidden = s.hidden;
  f.n_heads = s.n_heads;
  // Must equal `K` in `medasr_scripted_weights`, which indexes the depth-wise taps by it.
  f.conv_kernel = 3;
  f.max_pos_emb = s.max_pos_emb;
  f.ff_w0 = 1.0f;
  f.ff_w1 = 0.5f;
  f.matrix = s.matrix;
  f.kernel = s.matrix;
  return f;
}

MedAsrKitWeights medasr_scripted_weights(const MedAsrScript& s) {
  const MedAsrFixture f = medasr_scripted_fixture(s);
  // Tensors not overwritten below keep random values; the zeroed output weights stop them from
  // reaching the result.
  MedAsrKitWeights w = medasr_random_weights(f);
  const size_t H = static_cast<size_t>(f.hidden), K = 3;
  fill(w.dense0_w, 0.0f);
  fill(w.dense0_b, 1.0f);
  fill(w.conv0_w, 0.0f);
  fill(w.conv0_b, 1.0f);
  fill(w.conv1_w, 0.0f);
  fill(w.conv1_b, 1.0f);
  fill(w.dense1_w, 0.0f);
  for (size_t c = 0; c < H; ++c) w.dense1_b[c] = c < H / 2 ? 1.0f : -1.0f;
  for (size_t l = 0; l < w.blocks.size(); ++l) {
    MedAsrKitBlock& b = w.blocks[l];
    for (auto* g : {&b.norm_ff1, &b.norm_attn, &b.norm_conv, &b.norm_ff2, &b.norm_post}) fill(*g, 1.0f);
    fill(b.ff1_down, 0.0f);
    fill(b.ff2_down, 0.0f);
    fill(b.o, 0.0f);
    fill(b.pw1, 0.0f);
    fill(b.dw, 0.0f);
    fill(b.pw2, 0.0f);
    fill(b.bn_w, 1.0f);
    fill(b.bn_b, 0.0f);
    fill(b.bn_mean, 0.0f);
    fill(b.bn_var, 1.0f);
    if (l != 0) continue;
    // GLU channels 0-2 carry channel 0 of the normalised input (+1).
    for (size_t c = 0; c < 3; ++c) {
      // Rows 0 to H - 1 are the GLU's values, the next H its gates. A gate input of 10 gives
      // sigmoid(10), about 0.99995, so the value passes almost unchanged.
      b.pw1[c * H + 0] = 1.0f;
      b.pw1[(H + c) * H + 0] = 10.0f;
    }
    b.dw[0 * K + 0] = 1.0f;  // previous frame: zero on the first
    b.dw[1 * K + 2] = 1.0f;  // next frame: zero on the last
    b.dw[2 * K + 1] = 1.0f;  // current frame
    const float A = 3.0f;
    // Current minus previous frame: equal values cancel in the middle, while on the first frame
    // the previous one is zero and +A remains. The next pair does the same with the following
    // frame.
    b.pw2[(H / 2) * H + 2] = A;
    b.pw2[(H / 2) * H + 0] = -A;
    b.pw2[(H / 2 + 1) * H + 2] = A;
    b.pw2[(H / 2 + 1) * H + 1] = -A;
  }
  fill(w.out_norm, 1.0f);
  fill(w.ctc_w, 0.0f);
  fill(w.ctc_b, -5.0f);
  w.ctc_b[kMaBlank] = 1.0f;
  w.ctc_b[kMaHello] = 0.0f;
  w.ctc_b[kMaWorld] = 0.0f;
  if (!s.all_blank) {
    // The word's score is 4x for channel value x, so it beats the blank's 1 once x exceeds 0.25;
    // at the resting value of -1 it is -4.
    w.ctc_w[static_cast<size_t>(kMaHello) * H + H / 2] = 4.0f;
    w.ctc_w[static_cast<size_t>(kMaWorld) * H + H / 2 + 1] = 4.0f;
  }
  return w;
}

GgufBuilder medasr_scripted_gguf(const MedAsrScript& s) {
  return medasr_gguf(medasr_scripted_fixture(s), medasr_scripted_weights(s));
}

}  // namespace testkit

/*
 * Builds a small SenseVoice GGUF whose weights alone fix the transcript. The script first becomes
 * a fixture holding the shape; every weight vector is then sized from that fixture, and
 * sensevoice_gguf gets both. A spike in a prefix row of the embedding passes unchanged through the
 * blocks to the head, which turns its channel into one token's logit.
 */
#include "kit/sensevoice_scripted/sensevoice_scripted.hpp"

#include <cmath>

namespace testkit {
namespace {

SanmReferenceWeights pass_through(int d, int d_ff, int heads, int kernel, bool first) {
  SanmReferenceWeights w;
  w.W = d, w.d = d, w.d_ff = d_ff, w.heads = heads, w.kernel = kernel;
  const auto zeros = [](size_t n) { return std::vector<float>(n, 0.0f); };
  const size_t D = static_cast<size_t>(d);
  w.norm_attn_w.assign(D, 1.0f);
  w.norm_attn_b = zeros(D);
  w.qkv_w = zeros(D * 3 * D);
  // The last third of the QKV rows is V: with d = 16, row 32 + j reads input channel j. Q and K
  // stay zero.
  if (first)
    for (size_t j = 0; j < D; ++j) w.qkv_w[(2 * D + j) * D + j] = 1.0f;
  w.qkv_b = zeros(3 * D);
  w.out_w = zeros(D * D);
  w.out_b = zeros(D);
  w.fsmn_w = zeros(static_cast<size_t>(kernel) * D);
  w.norm_ffn_w.assign(D, 1.0f);
  w.norm_ffn_b = zeros(D);
  w.fc1_w = zeros(D * static_cast<size_t>(d_ff));
  w.fc1_b = zeros(static_cast<size_t>(d_ff));
  w.fc2_w = zeros(static_cast<size_t>(d_ff) * D);
  w.fc2_b = zeros(D);
  return w;
}

}  // namespace

SenseVoiceFixture sensevoice_scripted_fixture(const SenseVoiceScript& s) {
  SenseVoiceFixture f;
  f.num_mels = s.num_mels;
  // 16 / 8 stacks 2 mel frames per row. d_model must be a multiple of num_mels, or the stacked row
  // would be narrower than the model.
  f.lfr_m = s.d_model / s.num_mels;
  f.lfr_n = 2;
  f.d_model = s.d_model;
  f.n_heads = s.n_heads;
  f.d_ff = 32;
  f.kernel = 3;
  f.n_blocks = 3;
  f.tp_blocks = 1;
  f.matrix = s.matrix;
  f.kernel_type = s.matrix == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  return f;
}

GgufBuilder sensevoice_scripted_gguf(const SenseVoiceScript& s) {
  const SenseVoiceFixture f = sensevoice_scripted_fixture(s);
  const int d = f.d_model, V = f.vocab;
  const size_t D = static_cast<size_t>(d);
  SenseVoiceKitWeights w;
  w.cmvn_shift.assign(D, 0.0f);
  w.cmvn_scale.assign(D, 0.0f);
  // Prefix row -> the channel it spikes and the token that channel names.
  struct Spike {
    int row;
    int channel;
    int token;
  };
  const Spike spikes[] = {{0, 2, kSvEn},  {1, 3, kSvHello},    {2, 4, kSvWorld},
                          {3, 5, kSvZh},  {14, 6, kSvWithItn}, {15, 7, kSvWoItn}};
  // Sixteen rows of D values. Channel 7 is the highest spiked, so d_model must be at least 8 for a
  // spike to stay in its own row.
  w.embed.assign(D * 16, 0.0f);
  for (const Spike& sp : spikes) w.embed[static_cast<size_t>(sp.row) * D + static_cast<size_t>(sp.channel)] = 10.0f;
  for (int i = 0; i < f.n_blocks; ++i) w.blocks.push_back(pass_through(d, f.d_ff, f.n_heads, f.kernel, i == 0));
  for (int i = 0; i < f.tp_blocks; ++i) w.tp_blocks.push_back(pass_through(d, f.d_ff, f.n_heads, f.kernel, false));
  w.after_norm_w.assign(D, 1.0f);
  w.after_norm_b.assign(D, 0.0f);
  w.tp_norm_w.assign(D, 1.0f);
  w.tp_norm_b.assign(D, 0.0f);
  // A spiked frame normalises to about sqrt(d - 1) in its channel; a
  // position row stays near 2 or below in every channel. The blank bias
  // lies between the two, times the head's gain.
  const float gain = 12.0f;
  // For d = 16 a spike gives 12 x 3.87 = 46 and a position row at most about 24; the blank is
  // round(12 x 6.07 / 2) = 36, between them.
  const float blank = s.all_blank ? 1000.0f : std::round(gain * (std::sqrt(static_cast<float>(d - 1)) + 2.2f) / 2.0f);
  w.head_w.assign(D * static_cast<size_t>(V), 0.0f);
  // Tokens without a spike have zero weights, so their logit is -50 on every frame and the blank
  // beats them.
  w.head_b.assign(static_cast<size_t>(V), -50.0f);
  w.head_b[kSvBlank] = blank;
  for (const Spike& sp : spikes) {
    w.head_w[static_cast<size_t>(sp.token) * D + static_cast<size_t>(sp.channel)] = gain;
    w.head_b[static_cast<size_t>(sp.token)] = 0.0f;
  }
  return sensevoice_gguf(f, w);
}

}  // namespace testkit

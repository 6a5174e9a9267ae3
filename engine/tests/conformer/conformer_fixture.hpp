// Weights and sequences of the conformer tests: the reference weights as
// ggml tensors and [channels, time, batch] conversions.
#pragma once

#include "conformer/conformer.hpp"
#include "kit/engine/block_rig.hpp"
#include "kit/engine/causal_reference.hpp"
#include "kit/engine/conformer_reference.hpp"

#include <vector>

namespace conformer_test {

using testkit::ConformerRefDims;
using testkit::ConformerRefWeights;
using testkit::Rows;

// Matrices of `type` (F32 or F16), vectors F32.
inline transcribe::ConformerBlockWeights upload(testkit::Rig& rig, const ConformerRefDims& d,
                                                const ConformerRefWeights& ref, ggml_type type) {
  transcribe::ConformerBlockWeights w;
  ggml_tensor** slots = &w.norm_ff1_weight;
  static_assert(sizeof(transcribe::ConformerBlockWeights) == testkit::kConformerSlots * sizeof(ggml_tensor*));
  for (int s = 0; s < testkit::kConformerSlots; ++s) {
    const std::vector<int64_t> ne = ConformerRefWeights::extents(d, s);
    const bool matrix = ne.size() == 2 && s != testkit::kPosU && s != testkit::kPosV && s != testkit::kDwW;
    slots[s] = rig.weight(matrix ? type : GGML_TYPE_F32, ne, ref.slot[static_cast<size_t>(s)]);
  }
  rig.commit();
  return w;
}

// Batch items of T frames -> floats [D, T, B].
inline std::vector<float> flatten(const std::vector<Rows>& items) {
  std::vector<float> out;
  for (const Rows& item : items)
    for (const auto& row : item)
      for (double v : row) out.push_back(static_cast<float>(v));
  return out;
}

inline std::vector<double> flatten_d(const std::vector<Rows>& items) {
  std::vector<double> out;
  for (const Rows& item : items)
    for (const auto& row : item) out.insert(out.end(), row.begin(), row.end());
  return out;
}

inline Rows random_rows(int T, int D, uint32_t seed) {
  const std::vector<float> v = testkit::random_values(static_cast<size_t>(T) * D, seed);
  Rows r(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(D)));
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < D; ++i) r[static_cast<size_t>(t)][static_cast<size_t>(i)] = v[static_cast<size_t>(t * D + i)];
  return r;
}

// What the reference sees of rows uploaded as floats.
inline Rows as_float(const Rows& r) {
  Rows out = r;
  for (auto& row : out)
    for (double& v : row) v = static_cast<float>(v);
  return out;
}

inline transcribe::ConformerBlockParams params(const ConformerRefDims& d) {
  transcribe::ConformerBlockParams p;
  p.d_model = d.d_model;
  p.n_head = d.n_head;
  p.conv_kernel = d.kernel;
  return p;
}

}  // namespace conformer_test

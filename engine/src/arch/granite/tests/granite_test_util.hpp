// Uploads reference weights into a test rig as Granite weight views.
#pragma once

#include "arch/granite/granite.hpp"
#include "kit/engine/block_rig.hpp"
#include "kit/engine/causal_reference.hpp"
#include "kit/engine/granite_reference.hpp"

#include <vector>

namespace granite_test {

inline transcribe::GraniteConformerLayer upload_layer(testkit::Rig& rig, const testkit::GraniteRefDims& d,
                                                      const testkit::GraniteRefLayer& w,
                                                      ggml_type matrix = GGML_TYPE_F32) {
  transcribe::GraniteConformerLayer L;
  for (int s = 0; s < transcribe::kGraniteConformerSlots; ++s) {
    const std::vector<int64_t> ne = testkit::GraniteRefLayer::extents(d, s);
    const bool is_matrix = ne.size() >= 2 && ne[0] % 32 == 0 && s != transcribe::kGcPw1W && s != transcribe::kGcPw2W;
    L.slot[static_cast<size_t>(s)] = rig.weight(is_matrix ? matrix : GGML_TYPE_F32, ne, w.slot[static_cast<size_t>(s)]);
  }
  return L;
}

inline std::vector<float> flatten(const testkit::Rows& rows) {
  std::vector<float> v;
  for (const auto& r : rows)
    for (double x : r) v.push_back(static_cast<float>(x));
  return v;
}

inline std::vector<double> flatten_d(const testkit::Rows& rows) {
  std::vector<double> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  return v;
}

inline testkit::Rows random_rows(int T, int D, uint32_t seed) {
  std::vector<float> v = testkit::random_values(static_cast<size_t>(T) * D, seed);
  testkit::Rows r(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(D)));
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < D; ++i) r[t][i] = v[static_cast<size_t>(t) * D + i];
  return r;
}

}  // namespace granite_test

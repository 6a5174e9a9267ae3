// A decoder layer of the reference weights as ggml tensors, masks and
// cache read-back for the decoder block tests.
#pragma once

#include "causal_lm/causal_lm.hpp"
#include "kit/engine/block_rig.hpp"
#include "kit/engine/causal_reference.hpp"

#include <limits>
#include <vector>

namespace causal_test {

using namespace transcribe;
using testkit::CausalRefDims;
using testkit::CausalRefWeights;
using testkit::Rig;

constexpr int kLayers = 2;

struct Layer {
  CausalRefDims dims;
  CausalRefWeights ref;
  CausalLayerWeights w;
  CausalLmHParams hp;
};

// The layer's ggml weights: matrices of `type`, norms F32.
inline Layer make_layer(Rig& rig, ggml_type type, bool qk_norm, bool ffn_scale, uint32_t seed = 3) {
  Layer l;
  const CausalRefDims& d = l.dims;
  l.ref = testkit::causal_ref_weights(d, seed, qk_norm, ffn_scale);
  const int q = d.n_head * d.head_dim, kv = d.n_kv_head * d.head_dim;
  l.w.attn_norm = rig.weight(GGML_TYPE_F32, {d.n_embd}, l.ref.attn_norm);
  l.w.ffn_norm = rig.weight(GGML_TYPE_F32, {d.n_embd}, l.ref.ffn_norm);
  l.w.wq = rig.weight(type, {d.n_embd, q}, l.ref.wq);
  l.w.wk = rig.weight(type, {d.n_embd, kv}, l.ref.wk);
  l.w.wv = rig.weight(type, {d.n_embd, kv}, l.ref.wv);
  l.w.wo = rig.weight(type, {q, d.n_embd}, l.ref.wo);
  l.w.q_norm = rig.weight(GGML_TYPE_F32, {d.head_dim}, l.ref.q_norm);
  l.w.k_norm = rig.weight(GGML_TYPE_F32, {d.head_dim}, l.ref.k_norm);
  std::vector<float> gate_up = l.ref.gate;
  gate_up.insert(gate_up.end(), l.ref.up.begin(), l.ref.up.end());
  l.w.gate_up = rig.weight(type, {d.n_embd, 2 * d.n_ff}, gate_up);
  l.w.down = rig.weight(type, {d.n_ff, d.n_embd}, l.ref.down);
  l.w.ffn_scale = rig.weight(GGML_TYPE_F32, {d.n_embd}, l.ref.ffn_scale);
  rig.commit();
  l.hp = {d.n_head, d.n_kv_head, d.head_dim, 4096, static_cast<float>(d.eps), static_cast<float>(d.rope_base)};
  return l;
}

// Rows of n_kv values: row i open for positions 0..first + i.
inline std::vector<float> causal_mask(int n_kv, int T, int first) {
  std::vector<float> m(static_cast<size_t>(n_kv) * T, -std::numeric_limits<float>::infinity());
  for (int i = 0; i < T; ++i)
    for (int p = 0; p <= first + i && p < n_kv; ++p) m[static_cast<size_t>(i) * n_kv + p] = 0.0f;
  return m;
}

inline std::vector<int> iota(int n, int first = 0) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = first + i;
  return v;
}

inline std::vector<float> slice(const std::vector<float>& x, int from, int count, int width) {
  return {x.begin() + static_cast<ptrdiff_t>(from) * width, x.begin() + static_cast<ptrdiff_t>(from + count) * width};
}

inline std::vector<double> slice_d(const std::vector<double>& x, int from, int count, int width) {
  return {x.begin() + static_cast<ptrdiff_t>(from) * width, x.begin() + static_cast<ptrdiff_t>(from + count) * width};
}

// Keys (or values) of (layer, sequence, positions from..from+count-1) read
// back through the layout rule.
inline std::vector<float> cache_rows(const KvCache& kv, ggml_tensor* t, const CausalLmHParams& hp, int layer, int seq,
                              int from, int count) {
  const std::vector<float> all = testkit::get_floats(t);
  std::vector<float> out;
  for (int p = from; p < from + count; ++p)
    for (int h = 0; h < hp.n_kv_head; ++h) {
      const int64_t o = kv_element_offset(layer, seq, p, h, kv.n_seq, kv.n_ctx, hp.head_dim, hp.n_kv_head);
      out.insert(out.end(), all.begin() + o, all.begin() + o + hp.head_dim);
    }
  return out;
}

// Inputs of a batched prefill of B sequences of T tokens at positions
// 0..T-1: causal masks, rotary positions and cache rows.
struct BatchedPrefill {
  std::vector<float> mask;
  std::vector<int32_t> pos;
  std::vector<int64_t> rows;
};
inline BatchedPrefill batched_prefill(int T, int B) {
  BatchedPrefill in;
  const std::vector<float> one = causal_mask(T, T, 0);
  for (int b = 0; b < B; ++b) {
    in.mask.insert(in.mask.end(), one.begin(), one.end());
    for (int t = 0; t < T; ++t) {
      in.pos.push_back(t);
      in.rows.push_back(t);
    }
  }
  return in;
}

}  // namespace causal_test

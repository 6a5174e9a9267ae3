// Computing one graph of a Whisper session on the model's backends.
#pragma once

#include "whisper_test_util.hpp"

#include "threads.hpp"

#include <ggml-backend.h>

#include <cmath>
#include <limits>
#include <vector>

namespace whisper_test {

inline void ensure_sched(WhisperSession& s, const WhisperModel& m) {
  if (s.sched != nullptr) return;
  std::vector<ggml_backend_t> backends = m.devices.backends;
  s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
  ASSERT_NE(s.sched, nullptr);
  transcribe::sched_set_n_threads(s.sched, 2);
}

inline bool alloc(WhisperSession& s, const WhisperModel& m, ggml_cgraph* g) {
  ensure_sched(s, m);
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, g);
}

inline bool compute(WhisperSession& s, ggml_cgraph* g) {
  return ggml_backend_sched_graph_compute(s.sched, g) == GGML_STATUS_SUCCESS;
}

using testkit::family::upload;

inline std::vector<float> download(const ggml_tensor* t) { return testkit::family::read_f32_or_f16(t); }

// The largest absolute difference between a row of floats and a reference row.
inline double max_diff(const float* a, const std::vector<double>& ref) {
  double m = 0.0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - ref[i]);
    m = std::isnan(d) ? std::numeric_limits<double>::infinity() : std::max(m, d);
  }
  return m;
}

// Causal F32 mask [n_kv_pad, n_tokens]: token i (position n_past + i) sees
// positions 0 .. n_past + i.
inline std::vector<float> causal_mask(int n_kv_pad, int n_tokens, int n_past) {
  std::vector<float> m(static_cast<size_t>(n_kv_pad) * n_tokens, -1e9f);
  for (int i = 0; i < n_tokens; ++i)
    for (int j = 0; j <= n_past + i && j < n_kv_pad; ++j) m[static_cast<size_t>(i * n_kv_pad + j)] = 0.0f;
  return m;
}

inline std::vector<float> cross_mask(int n_cross, int n_tokens, int T_enc) {
  std::vector<float> m(static_cast<size_t>(n_cross) * n_tokens, -1e9f);
  for (int i = 0; i < n_tokens; ++i)
    for (int j = 0; j < T_enc; ++j) m[static_cast<size_t>(i * n_cross + j)] = 0.0f;
  return m;
}

}  // namespace whisper_test

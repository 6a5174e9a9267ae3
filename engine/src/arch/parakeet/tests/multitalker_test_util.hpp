// Shared pieces of the multi-speaker tests: diarized run parameters,
// scoped environment switches and hand-made probability matrices.
#pragma once

#include "parakeet_test_util.hpp"

#include <cstdlib>
#include <vector>

namespace multitalker_test {

using namespace parakeet_test;

inline constexpr int kRate = 16000;

// Sets an environment variable for one scope.
struct EnvScope {
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  EnvScope(const char* name, const char* value) : name(name) {
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvScope() { unsetenv(name); }
  const char* name;
};

inline transcribe_run_params diarized(int32_t timestamps = TRANSCRIBE_TIMESTAMPS_AUTO) {
  transcribe_run_params p = run_params(timestamps);
  p.diarize = 2;
  return p;
}

// A frame-major F x S matrix with the given speakers active over [from, to).
struct Probs {
  int32_t F, S;
  std::vector<float> v;
  Probs(int32_t f, int32_t s, float fill = 0.0f) : F(f), S(s), v(static_cast<size_t>(f * s), fill) {}
  Probs& on(int32_t speaker, int32_t from, int32_t to, float p = 0.9f) {
    for (int32_t f = from; f < to; ++f) v[static_cast<size_t>(f * S + speaker)] = p;
    return *this;
  }
};

}  // namespace multitalker_test

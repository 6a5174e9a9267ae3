// The stacked features of one utterance: per-utterance log-mel frames over
// a frame count rounded up to whole pairs, three-tap deltas with clamped
// edges, and pairs of [mel, delta] frames side by side.
#include "arch/granite5_ctc/granite5_ctc.hpp"

#include "checked_math.hpp"
#include "log.hpp"

#include <algorithm>
#include <cstring>

namespace transcribe::granite5_ctc {

transcribe_status compute_features(const MelFrontend& frontend, const Granite5CtcHparams& hp, const float* pcm,
                                   int64_t n, int n_threads, std::vector<float>& out, int32_t* E_out) {
  if (pcm == nullptr || n <= 0 || hp.hop_length <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t s = 2, h = hp.hop_length, M = hp.num_mels;
  const int64_t k = n / h;
  if (k <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t T = (k + s - 1) / s * s;
  if (T > INT32_MAX) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The samples that give exactly T centred frames; an odd frame count from
  // an exact multiple of the hop needs one more (zero) sample.
  const int64_t o = h * (T - 1) + 1;
  std::vector<float> padded;
  const float* samples = pcm;
  int64_t count = n;
  if (n < o) {
    padded.assign(static_cast<size_t>(o), 0.0f);
    std::memcpy(padded.data(), pcm, static_cast<size_t>(n) * sizeof(float));
    samples = padded.data();
    count = o;
  }
  std::vector<float> mel;
  int bands = 0, frames = 0;
  if (auto st = frontend.compute(samples, static_cast<uint64_t>(count), mel, &bands, &frames, n_threads,
                                 static_cast<int>(T)))
    return st;
  if (bands != M || frames != T) {
    transcribe_log(kLogError, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]", bands, frames,
                   static_cast<int>(M), static_cast<int>(T));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t B = hp.deltas ? M : 0;
  const int64_t width = (M + B) * s;
  if (width != hp.input_dim) {
    transcribe_log(kLogError, "granite5_ctc: stacked width %d != encoder input_dim %d", static_cast<int>(width),
                   hp.input_dim);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t E = T / s;
  if (E <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto total = checked_mul(E, width);
  if (!total) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  std::vector<float> delta;
  if (B > 0) {
    delta.resize(mel.size());
    for (int64_t b = 0; b < M; ++b) {
      const float* x = mel.data() + b * T;
      float* d = delta.data() + b * T;
      for (int64_t t = 0; t < T; ++t) d[t] = (x[std::min(t + 1, T - 1)] - x[std::max<int64_t>(t - 1, 0)]) * 0.5f;
    }
  }
  out.assign(static_cast<size_t>(*total), 0.0f);
  for (int64_t e = 0; e < E; ++e) {
    float* row = out.data() + e * width;
    for (int64_t half = 0; half < s; ++half) {
      const int64_t t = e * s + half;
      float* part = row + half * (M + B);
      for (int64_t b = 0; b < M; ++b) part[b] = mel[static_cast<size_t>(b * T + t)];
      for (int64_t b = 0; b < B; ++b) part[M + b] = delta[static_cast<size_t>(b * T + t)];
    }
  }
  *E_out = static_cast<int32_t>(E);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite5_ctc

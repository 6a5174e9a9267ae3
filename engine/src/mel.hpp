// Log-mel front end: mono float PCM to the band-major log-mel matrix an
// encoder consumes. One implementation serves every family's convention:
// Whisper-style log10 with a dynamic-range clamp, per-feature normalised
// natural-log energies, decibels with mean subtraction, and plain logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

namespace transcribe {

// Filled by the family loaders from the model file; they also check it
// (even n_fft >= 2, 1 <= win_length <= n_fft, hop_length >= 1, stored
// tensors of the right sizes) before building a front end.
struct MelConfig {
  std::int32_t sample_rate = 16000;
  std::int32_t n_mels = 128;
  std::int32_t n_fft = 512;
  std::int32_t win_length = 400;
  std::int32_t hop_length = 160;
  float pre_emphasis = 0.97f;  // exactly 0 disables it
  float f_min = 0.0f;
  float f_max = 8000.0f;
  std::string pad_mode = "reflect";        // "none", "constant", else reflect
  std::string window = "hann_symmetric";   // "hann_periodic", "hamming_periodic", else symmetric Hann
  std::string normalize = "per_feature";   // "per_utterance", "global", "sentence_mean", "none", else per-feature
  float global_log_mel_max = 1.5f;
  std::vector<float> mel_filterbank;       // n_mels rows of n_fft/2+1; empty: computed
  float log_clamp_min = 0.0f;              // <= 0: unset
  float top_db = 0.0f;                     // <= 0: no clamp
  std::vector<float> window_values;        // win_length values; empty: computed
  bool ceil_frames = false;
};

// Immutable after construction; compute() may run on many threads at once.
class MelFrontend {
 public:
  explicit MelFrontend(const MelConfig& config);
  // Out of line: inlined into every family model's destructor through
  // std::optional, the vectors' destructors drew false "may be used
  // uninitialized" warnings from GCC.
  ~MelFrontend();
  MelFrontend(const MelFrontend&) = default;
  MelFrontend(MelFrontend&&) noexcept = default;
  MelFrontend& operator=(const MelFrontend&) = default;
  MelFrontend& operator=(MelFrontend&&) noexcept = default;

  // Replaces `out` with n_mels x frames values (value of band m, frame t at
  // m * frames + t) and writes both counts; returns 1 and touches nothing
  // when the input cannot give features. `n_threads` below 1 means up to 8;
  // `wanted_frames` is used by "per_utterance" and "global" only.
  transcribe_status compute(const float* samples, std::uint64_t n_samples, std::vector<float>& out,
                            int* n_mels_out, int* n_frames_out, int n_threads,
                            int wanted_frames = 0) const;

  // Frames compute() returns for n_samples samples with wanted_frames 0
  // ("global" and "per_utterance" give one fewer than they frame); 0 when
  // the input cannot give features.
  int frame_count(std::uint64_t n_samples) const;

  MelConfig config;
  std::int32_t n_bins = 0;
  std::vector<double> analysis_window;  // n_fft entries, window placed inside
  std::vector<float> filterbank;        // rows x n_bins, row-major
  std::vector<std::int32_t> mel_start;  // non-zero span of each row, start a multiple of 4
  std::vector<std::int32_t> mel_end;
  std::vector<float> dft_cos;  // only when n_fft is not a power of two
  std::vector<float> dft_sin;
};

// Slaney mel scale with Slaney area normalisation; n_mels x (n_fft/2+1).
void build_mel_filterbank(int sample_rate, int n_fft, int n_mels, double f_min, double f_max,
                          std::vector<float>& out);

// In-place forward FFT of n interleaved (re, im) pairs, n a power of two.
void fft_inplace(double* data, int n);

// FFT of n real samples into n complex outputs (interleaved), for any n
// whose odd factor the tables divide. `frame` holds the n samples and must
// have room for 2n values; `out` must have room for 4n complex values. The
// tables hold cos and sin of 2*pi*i/table_size.
void fft_real_recursive(float* frame, int n, const float* cos_table, const float* sin_table,
                        int table_size, float* out);

// Direct DFT of n real samples (n odd) into n complex outputs.
void dft_direct(const float* frame, int n, const float* cos_table, const float* sin_table,
                int table_size, float* out);

}  // namespace transcribe

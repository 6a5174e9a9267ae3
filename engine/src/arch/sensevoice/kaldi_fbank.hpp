// Kaldi-style log mel filter banks stacked into low-frame-rate rows and
// optionally normalised per dimension: the acoustic front end of the
// SenseVoice and FunASR-Nano families. It runs on the host, one utterance
// per call; the numbers (corner frequencies, window, pre-emphasis, summation
// order) are part of the models and are reproduced exactly.
#pragma once

#include "family_loading.hpp"

#include <cstdint>
#include <vector>

namespace transcribe {

// The front end's keys, in their order, into the like-named fields of
// `hp`; the reader (without a prefix) stops at the first failure.
template <typename HP>
KeyReader& read_kaldi_fbank_keys(KeyReader& front, HP& hp) {
  read_mel_keys(front, hp,
                {{MelKey::type},
                 {MelKey::num_mels},
                 {MelKey::sample_rate},
                 {MelKey::n_fft},
                 {MelKey::win_length},
                 {MelKey::hop_length},
                 {MelKey::window},
                 {MelKey::normalize}});
  return front.str("stt.frontend.fbank_style", hp.fbank_style)
      .f32("stt.frontend.dither", hp.dither)
      .opt_bool("stt.frontend.upscale_samples", true, hp.upscale_samples)
      .opt_bool("stt.frontend.snip_edges", true, hp.snip_edges)
      .i32("stt.frontend.lfr_m", hp.lfr_m)
      .i32("stt.frontend.lfr_n", hp.lfr_n);
}

struct KaldiFbankConfig {
  int32_t num_mels = 0;
  int32_t sample_rate = 0;    // Hz; only the mel-bank frequencies use it
  int32_t frame_length = 0;   // samples per analysis frame
  int32_t frame_shift = 0;    // samples between frame starts
  int32_t lfr_m = 0;          // frames stacked into one output row
  int32_t lfr_n = 0;          // frames advanced between rows
  int32_t feature_dim = 0;    // num_mels x lfr_m
  uint8_t upscale_samples = 0;  // samples times 32768 before framing
  uint8_t apply_cmvn = 0;
  std::vector<float> cmvn_shift;  // feature_dim values, added
  std::vector<float> cmvn_scale;  // feature_dim values, multiplied
};

// Read-only after construction: calls on different utterances may run at
// the same time.
class KaldiFbankFrontend {
 public:
  // kaldi_fbank_init: takes the config over, sets n_fft, builds the mel
  // banks (20 Hz to half the sample rate) and the Hamming window.
  explicit KaldiFbankFrontend(KaldiFbankConfig config);

  // Leaves T_lfr x feature_dim floats in `out`, row after row, and returns
  // T_lfr; 0 with `out` empty for null input, fewer samples than one frame,
  // or no whole frame. CMVN is applied only when both vectors hold
  // feature_dim values, so a config asking for it without values never
  // reads past them.
  int32_t compute(const float* pcm, int64_t n_samples, std::vector<float>& out) const;

  KaldiFbankConfig config;
  int32_t n_fft = 1;             // smallest power of two >= frame_length
  std::vector<float> mel_banks;  // num_mels x (n_fft / 2 + 1), row-major
  std::vector<float> window;     // frame_length values
};

// num_mels x (n_fft / 2 + 1) triangles, straight in Hz between mel-spaced
// corners; high_hz <= 0 means half the sample rate.
std::vector<float> kaldi_mel_banks(int32_t sample_rate, int32_t n_fft, int32_t num_mels, float low_hz, float high_hz);

inline int32_t kaldi_fbank_lfr(const KaldiFbankFrontend& frontend, const float* pcm, int64_t n_samples,
                               std::vector<float>& out) {
  return frontend.compute(pcm, n_samples, out);
}

}  // namespace transcribe

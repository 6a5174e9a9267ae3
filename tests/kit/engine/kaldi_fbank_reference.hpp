// The Kaldi-style filter-bank front end in double precision with a direct
// DFT: the independent pass the engine's front end is compared with.
#pragma once

#include <cstdint>
#include <vector>

namespace testkit {

struct KaldiFbankReferenceConfig {
  int num_mels = 0;
  int sample_rate = 16000;
  int frame_length = 0;
  int frame_shift = 0;
  int lfr_m = 1;
  int lfr_n = 1;
  bool upscale_samples = true;
  std::vector<double> cmvn_shift;  // empty: no CMVN
  std::vector<double> cmvn_scale;
};

// Rows of num_mels x lfr_m values (T_lfr of them, flattened); empty when no
// whole frame fits.
std::vector<double> kaldi_fbank_reference(const KaldiFbankReferenceConfig& c, const std::vector<float>& pcm);

}  // namespace testkit

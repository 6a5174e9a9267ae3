// A naive double-precision forward pass of the streaming Moonshine encoder
// and adapter over a fixture file's weights: per-frame normalisation, the
// learned compression (asinh of exp(log_k) x), the SiLU linear map, the two
// causal kernel-5 stride-2 convolutions with four zero frames on the left,
// the window-masked encoder layers without rotary, the final norm and the
// adapter's positions (and projection). The decoder is Moonshine's
// reference with the separate head (`decoder()`).
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/moonshine_reference.hpp"
#include "kit/engine/moonshine_streaming_gguf.hpp"

#include <map>
#include <string>
#include <vector>

namespace testkit {

struct MoonshineStreamingRefEncoder {
  RefRows cmvn, comp, linear, conv1, conv2;  // cmvn and comp: one row per input frame
  std::vector<RefRows> blocks;
  RefRows final_out;
};

class MoonshineStreamingReference {
 public:
  MoonshineStreamingReference(const GgufBuilder& file, const MoonshineStreamingFixture& fixture);

  // `samples` must be a multiple of the frame length.
  MoonshineStreamingRefEncoder encode(const std::vector<float>& samples) const;
  // Positions first, first + 1, ... added, then the projection when present.
  RefRows adapt(const RefRows& frames, int first) const;
  // The decoder reference with the lm_head.
  const MoonshineReference& decoder() const { return decoder_; }

 private:
  const std::vector<float>& w(const std::string& name) const;
  std::vector<double> linear(const std::vector<double>& x, const std::string& weight, const std::string& bias,
                             int out) const;
  std::vector<double> norm(const std::vector<double>& x, const std::string& weight) const;
  RefRows causal_conv(const RefRows& in, const std::string& kernel, const std::string& bias, int c_in,
                      int c_out) const;

  std::map<std::string, std::vector<float>> weights_;
  MoonshineStreamingFixture fixture_;
  MoonshineReference decoder_;
};

// The fixture's decoder sizes in the Moonshine reference's terms.
MoonshineFixture moonshine_streaming_decoder_fixture(const MoonshineStreamingFixture& fixture);

}  // namespace testkit

// A naive double-precision FunASR-Nano encoder, adaptor and decoder for
// checking the graphs; weights are read from the fixture's builder as the
// file stores them.
#pragma once

#include "kit/engine/funasr_nano_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"

#include <cstdint>
#include <vector>

namespace testkit {

// features: T rows of d_input values. Returns T rows of d_model values.
std::vector<double> funasr_ref_encoder(const GgufBuilder& b, const FunAsrNanoFixture& f,
                                       const std::vector<float>& features, int T);

// enc: T rows of d_model values. Returns T rows of llm_dim values.
std::vector<double> funasr_ref_adaptor(const GgufBuilder& b, const FunAsrNanoFixture& f, const std::vector<double>& enc,
                                       int T);

// The logits after a prompt whose ids at [prefix_len, prefix_len + A) are
// replaced by the `audio` rows (A rows of hidden values).
std::vector<double> funasr_ref_logits(const GgufBuilder& b, const FunAsrNanoFixture& f,
                                      const std::vector<int32_t>& ids, const std::vector<float>& audio,
                                      int prefix_len);

}  // namespace testkit

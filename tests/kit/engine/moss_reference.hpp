// A naive double-precision MOSS encoder, frame merge and adaptor, and the
// decoder with keep-mask audio injection, written from the model's
// description, for checking the graphs. Weights are read from the
// fixture's builder as the file stores them.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/moss_gguf.hpp"

#include <cstdint>
#include <vector>

namespace testkit {

// The encoder over one window's features (band-major: band m, frame t at
// m * frames + t): frames / 2 rows of d_model values.
std::vector<double> moss_ref_encoder(const GgufBuilder& b, const MossFixture& f, const std::vector<float>& mel,
                                     int frames);

// The merge and the adaptor over T_trim encoder rows of d_model values:
// T_trim / merge rows of hidden values.
std::vector<double> moss_ref_adaptor(const GgufBuilder& b, const MossFixture& f, const std::vector<float>& frames);

// The decoder over a prompt whose audio positions take the feature rows
// (hidden values each, in order): the logits after the last position and
// every layer's keys (token-major).
struct MossRefDecode {
  std::vector<double> logits;
  std::vector<std::vector<double>> keys;
};
MossRefDecode moss_ref_decode(const GgufBuilder& b, const MossFixture& f, const std::vector<int32_t>& ids,
                              const std::vector<int32_t>& audio_positions, const std::vector<float>& features);

}  // namespace testkit

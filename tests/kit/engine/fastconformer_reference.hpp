// A naive double-precision FastConformer encoder of the Canary family for
// checking the graph: the conformer reference's subsampling front and
// blocks (BatchNorm folded here from the raw statistics), no x-scaling,
// full attention, and an optional output projection. Weights are read back
// from the fixture's builder under a prefix as the file stores them.
#pragma once

#include "kit/engine/conformer_reference.hpp"
#include "kit/engine/fastconformer_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"

#include <string>
#include <vector>

namespace testkit {

// The relative positional table of the graph: 2T - 1 rows from +(T - 1)
// down to -(T - 1), sin at 2j and cos at 2j + 1 (an odd width keeps its
// last column 0).
Rows fastconformer_ref_positions(int D, int T);

// mel [time][bins] -> [T'][D], then through "<proj>.weight" / ".bias" when
// `proj` is not empty (the projected width is the bias length).
Rows fastconformer_ref_encoder(const GgufBuilder& b, const FastConformerFixture& f,
                               const std::vector<std::vector<double>>& mel, const std::string& prefix = "enc.",
                               const std::string& proj = "", int max_blocks = -1);

// A builder tensor's values (empty when absent).
std::vector<float> builder_values(const GgufBuilder& b, const std::string& name);

}  // namespace testkit

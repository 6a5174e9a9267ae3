// A naive double-precision Sortformer for checking the graphs: the shared
// subsampling front and blocks of conformer_reference, then the projection,
// the post-LN transformer, ReLU, fc1, ReLU, the single-speaker head and the
// sigmoid. Weights are read back from the fixture's builder as the file
// stores them. The driver runs the chunk loop of context chunking with this
// network and the engine's own host cache functions.
#pragma once

#include "arch/sortformer/sortformer.hpp"
#include "kit/engine/conformer_reference.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/sortformer_gguf.hpp"

#include <string>
#include <vector>

namespace testkit {

// mel [time][bins] -> pre-encoded frames [frames][E] (before x-scaling).
Rows sortformer_ref_pre_encode(const GgufBuilder& b, const SortformerFixture& f,
                               const std::vector<std::vector<double>>& mel, const std::string& prefix = "");

// One transformer layer over x [T][D].
Rows sortformer_ref_transformer_layer(const GgufBuilder& b, const SortformerFixture& f, int layer, const Rows& x,
                                      const std::string& prefix = "");

// The network over concatenated pre-encoded frames [T][E]: probabilities
// [T][S].
Rows sortformer_ref_network(const GgufBuilder& b, const SortformerFixture& f, const Rows& x,
                            const std::string& prefix = "");

// The chunk loop over mel-major features with context chunking; the output
// probabilities (out_frames rows of S) and, per chunk, the T the network saw.
std::vector<float> sortformer_ref_stream(const GgufBuilder& b, const SortformerFixture& f, const std::vector<float>& features,
                                         int n_mels, int n_frames,
                                         const transcribe::sortformer::SortformerStreamParams& params,
                                         std::vector<int>* chunk_T = nullptr, const std::string& prefix = "");

}  // namespace testkit

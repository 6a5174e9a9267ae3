// A naive double-precision GigaAM encoder for checking the graph: the two
// stride-2 convolutions of the pre-encode stage with their ReLUs, and
// conformer blocks whose self-attention rotates its input (NeoX halves,
// base 5000) before the query and key projections; the feed-forward and
// convolution modules come from the conformer reference. Reads the
// weights as a fixture file stores them.
#pragma once

#include "kit/engine/conformer_reference.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/gigaam_gguf.hpp"

#include <map>
#include <string>
#include <vector>

namespace testkit {

// mel: num_mels rows of T values (band-major). valid: the utterance's mel
// frames inside T (the rest padding, masked as a padded batch masks it);
// 0 means all T. Returns T' rows of d_model values. With `taps`, also the
// rows at the encoder's dump taps "enc.subsample.out",
// "enc.block.0.after_attn", "enc.block.0.after_conv" and "enc.block.<i>.out".
Rows gigaam_ref_encoder(const GgufBuilder& b, const GigaamFixture& f, const std::vector<float>& mel, int T,
                        int valid = 0, std::map<std::string, Rows>* taps = nullptr);

}  // namespace testkit

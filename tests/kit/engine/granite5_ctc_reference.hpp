// A naive double-precision Granite CTC encoder for one utterance over the
// weights a kit file stores: deltas and stacking of the front end's
// log-mel output, the Granite reference's conformer layer pieces with the
// stride-2 convolution and the averaged residual, the mid-network
// self-conditioning and the final CTC head. Sequences are frame-major.
#pragma once

#include "kit/engine/conformer_reference.hpp"
#include "kit/engine/granite5_ctc_gguf.hpp"
#include "kit/engine/granite_reference.hpp"

#include <vector>

namespace testkit {

struct Granite5CtcRef {
  GraniteRefDims dims;
  int input_dim = 0, output_dim = 0, F = 0, self_cond_layer = 0;
  std::vector<int32_t> subsample_layers;
  std::vector<float> in_w, in_b, ctc_w, ctc_b, bypass_w, bypass_b;
  std::vector<GraniteRefLayer> layers;
};
Granite5CtcRef granite5_ctc_ref(const GgufBuilder& file, const Granite5CtcFixture& f);

struct Granite5CtcRefOut {
  Rows out, logits;
  std::vector<Rows> block_out;  // every layer's output (before self-conditioning)
};
Granite5CtcRefOut ref_granite5_ctc_encoder(const Granite5CtcRef& e, const Rows& features);

// Stacked rows from the front end's band-major output [M][T]: deltas with
// clamped edges when wanted, then [mel, delta] of frames 2e and 2e + 1.
Rows ref_granite5_ctc_stack(const std::vector<float>& mel, int M, int T, bool deltas);

}  // namespace testkit

// MedASR model files whose text does not depend on the audio.
//
// The subsampling's dense and convolution weights are zero, so every frame
// leaves it as the second dense layer's bias: +1 on the first half of the
// channels, -1 on the second. The blocks pass their input on (zero
// feed-forward down and attention output weights) except the first block's
// convolution module: three GLU channels go through depth-wise taps on the
// previous, the next and the current frame, so the zero padding shows at
// the first and the last frame, and the second point-wise convolution
// raises channel H/2 on the first frame and H/2 + 1 on the last. The CTC
// projection reads those two channels into "▁hello" and "▁world"; the
// blank's bias wins on every other frame. The margins survive F16.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/medasr_gguf.hpp"

#include <ggml.h>

namespace testkit {

struct MedAsrScript {
  bool all_blank = false;  // the blank wins on every frame
  int n_layers = 2;         // blocks after the first pass their input on
  int hidden = 16;
  int n_heads = 2;
  int max_pos_emb = 512;
  ggml_type matrix = GGML_TYPE_F32;  // F32 or F16
};

MedAsrFixture medasr_scripted_fixture(const MedAsrScript& s = {});
MedAsrKitWeights medasr_scripted_weights(const MedAsrScript& s = {});
GgufBuilder medasr_scripted_gguf(const MedAsrScript& s = {});

}  // namespace testkit

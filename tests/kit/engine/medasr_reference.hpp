// A naive double-precision MedASR encoder for checking the graph: the
// subsampling (dense, two valid stride-2 convolutions, dense), the blocks
// with their weighted residuals and NeoX rotary attention, the convolution
// module through the conformer reference in its affine form, the output
// norm and the CTC projection. Sequences are frame-major rows.
#pragma once

#include "kit/engine/conformer_reference.hpp"
#include "kit/engine/medasr_gguf.hpp"

namespace testkit {

Rows medasr_ref_subsampling(const MedAsrFixture& f, const MedAsrKitWeights& w, const Rows& features);
Rows medasr_ref_block(const MedAsrFixture& f, const MedAsrKitBlock& b, const Rows& x);
// Frame-major logits [T][vocab] of frame-major features [F][num_mels].
Rows medasr_ref_logits(const MedAsrFixture& f, const MedAsrKitWeights& w, const Rows& features);
// The folded BatchNorm pair of one block, in f32 as the loader folds it.
void medasr_ref_fold(const MedAsrKitBlock& b, std::vector<float>& scale, std::vector<float>& shift);

}  // namespace testkit

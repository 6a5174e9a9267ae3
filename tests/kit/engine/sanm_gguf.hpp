// Writes one SAN-M block (the thirteen tensors under a prefix) into a model
// file being built, and reads a block back as the file stores it; shared by
// the kits of the families built on these layers.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/sanm_reference.hpp"

#include <ggml.h>

#include <string>

namespace testkit {

// Matrices take `matrix` when their rows suit the type (quantised types
// need rows of 32), else F32; the FSMN kernel takes `kernel` (F32 or F16).
void write_sanm_block(GgufBuilder& b, const std::string& prefix, const SanmReferenceWeights& w, ggml_type matrix,
                      ggml_type kernel);

// The block's values as written (after the storage type's rounding), with
// the shape fields of `shape`.
SanmReferenceWeights stored_sanm_block(const GgufBuilder& b, const std::string& prefix,
                                       const SanmReferenceWeights& shape);

// The storage type write_sanm_block picks for a matrix with rows of `row`.
ggml_type sanm_matrix_type(ggml_type wanted, int64_t row);

}  // namespace testkit

// Writes a GGUF file one tensor at a time, for fixtures whose values do not
// fit in memory at once (the benchmarks' shapes): the keys come from a
// builder, each tensor's values are made just before they are written.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testkit {

struct StreamedTensor {
  std::string name;
  ggml_type type = GGML_TYPE_F32;
  std::vector<int64_t> ne;
  std::function<std::vector<float>()> make;  // the F32 values, converted to `type` when written
};

// Throws std::runtime_error when the file cannot be written.
void write_gguf_streamed(const GgufBuilder& keys, const std::vector<StreamedTensor>& tensors,
                         const std::filesystem::path& path);

}  // namespace testkit

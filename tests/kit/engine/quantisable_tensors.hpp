// Writing a model file with the tensors its family's table lets it quantise
// in a quantised type.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// Whether the engine's table of `family` names the tensor; false for a
// family without a table.
bool quantisable_tensor(std::string_view family, std::string_view name);

// Sets every tensor of the file the family's table names to `type` where
// its rows hold whole blocks of it; the names set.
std::vector<std::string> quantise_allowed_tensors(GgufBuilder& b, std::string_view family, ggml_type type);

}  // namespace testkit

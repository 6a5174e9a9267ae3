// Which tensors of the catalog's Q8_0 families a model file may hold in a
// quantised type: the "matrix" (or "linear") entries of each family's
// weight tables, and the token embeddings whose type the families do not
// check. Names are patterns where "%d" stands for a layer number.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// The family's patterns; empty for a family without a table here.
const std::vector<std::string>& quantisable_tensor_patterns(std::string_view family);

// Whether `name` is the pattern with a decimal number for each "%d".
bool matches_tensor_pattern(std::string_view pattern, std::string_view name);
bool quantisable_tensor(std::string_view family, std::string_view name);

// Sets every tensor of the file the family's table names to `type` where
// its rows hold whole blocks of it; the names set.
std::vector<std::string> quantise_allowed_tensors(GgufBuilder& b, std::string_view family, ggml_type type);

}  // namespace testkit

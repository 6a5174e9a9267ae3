/*
 * Finds the tensors that a family's table allows to be quantised and converts them in a builder.
 */
#include "kit/engine/quantisable_tensors.hpp"

#include "quantisable.hpp"

namespace testkit {

bool quantisable_tensor(std::string_view family, std::string_view name) {
  const transcribe::QuantisableTable* table = transcribe::quantisable_table(family);
  return table != nullptr && transcribe::quantisable(*table, name);
}

std::vector<std::string> quantise_allowed_tensors(GgufBuilder& b, std::string_view family, ggml_type type) {
  std::vector<std::string> set;
  for (const std::string& name : b.tensor_names()) {
    if (!quantisable_tensor(family, name)) continue;
    const std::vector<int64_t> ne = b.extents(name);
    // Rows must fill whole blocks: with blocks of 32, a row of 24 keeps its type and is not
    // reported. A tensor already of the type is.
    if (ne.empty() || ne[0] % ggml_blck_size(type) != 0) continue;
    if (b.tensor_type(name) != type) b.set_type(name, type);
    set.push_back(name);
  }
  return set;
}

}  // namespace testkit

// Small helpers shared by the fuzz targets: a scratch folder of the
// process (removed at exit) and whole-file writes into it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace fuzzkit {

// The process's scratch folder, created on first use under $TMPDIR.
const std::filesystem::path& scratch();

// Writes `bytes` to scratch()/name, replacing it; aborts when it cannot
// (a broken scratch folder would make every later input meaningless).
std::filesystem::path write_scratch(std::string_view name, std::span<const std::uint8_t> bytes);

// Removes everything inside the scratch folder (the folder stays).
void clear_scratch();

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether a JSON value (of any nlohmann JSON type) holds a number beyond
// single precision. Such a number reads into a float field as an infinity,
// which is written as null, and null reads into no float field: a record
// holding one does not read back, and is not meant to.
template <class Json>
bool beyond_single_precision(const Json& value) {
  if (value.is_number_float()) return std::fabs(value.template get<double>()) > std::numeric_limits<float>::max();
  if (value.is_structured())
    for (const auto& element : value)
      if (beyond_single_precision(element)) return true;
  return false;
}

// A check that failing means a fault of the reader: prints and aborts, so
// the fuzzer keeps the input.
#define FUZZ_CHECK(cond, what)                                                      \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

}  // namespace fuzzkit

// The legacy Silero .bin file for tests, written from the same weights as
// the GGUF fixtures, with its structural faults as options.
#pragma once

#include "kit/engine/silero_gguf.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// The legacy file, from standard-geometry weights.
struct SileroLegacyOptions {
  std::array<uint32_t, 3> version = {6, 2, 0};
  int changed_geometry = -1;      // index of one of the 19 values to change
  bool f16 = false;               // every record as F16
  std::vector<int> order;         // record order (table indices); empty: table order
  bool extra_record = false;      // a sixteenth record with an unknown name
  bool repeated_record = false;   // the first record written twice
  bool nan = false;               // a NaN in the LSTM input weights
  bool unknown_name = false;      // the first record renamed
  bool wrong_dim = false;         // the first record with another extent
  int stray_bytes = 0;            // bytes appended after the last record
  int64_t truncate_at = -1;       // file cut to this many bytes
};
std::string silero_legacy_bytes(const SileroHostWeights& w, const SileroLegacyOptions& options = {});
// Byte offsets inside each header field and inside the first record's
// header and data, for truncation cases.
std::vector<int64_t> silero_legacy_cut_points();

}  // namespace testkit

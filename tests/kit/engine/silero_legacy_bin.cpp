/*
 * Serializes the weights into the legacy binary layout: a fixed header, then one self-describing
 * record per tensor. A table of names and extents is paired by index with the weight vectors, and
 * the writer walks those indices in the requested order. Faults are applied to copies while
 * writing, and truncation comes last. The extents are constants, so the weights must come from the
 * standard geometry.
 */
#include "kit/engine/silero_legacy_bin.hpp"

#include <ggml.h>

#include <limits>

namespace testkit {
namespace {

// Writes the low byte first whatever the host order, so 0x67676d6c becomes the bytes 6c 6d 67 67.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

constexpr std::array<uint32_t, 19> kGeometry = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64,
                                                64,  3,  64, 128, 3,  128, 128, 128, 1};

struct LegacyRecord {
  const char* name;
  std::vector<uint32_t> dims;
};

// The position in this table is the index used by the order option and by legacy_values(), so the
// two must be changed together.
const std::array<LegacyRecord, 15>& legacy_records() {
  static const std::array<LegacyRecord, 15> records = {{
      {"_model.encoder.0.reparam_conv.weight", {3, 129, 128}},
      {"_model.encoder.0.reparam_conv.bias", {128}},
      {"_model.encoder.1.reparam_conv.weight", {3, 128, 64}},
      {"_model.encoder.1.reparam_conv.bias", {64}},
      {"_model.encoder.2.reparam_conv.weight", {3, 64, 64}},
      {"_model.encoder.2.reparam_conv.bias", {64}},
      {"_model.encoder.3.reparam_conv.weight", {3, 64, 128}},
      {"_model.encoder.3.reparam_conv.bias", {128}},
      {"_model.decoder.rnn.weight_ih", {128, 512}},
      {"_model.decoder.rnn.weight_hh", {128, 512}},
      {"_model.decoder.rnn.bias_ih", {512}},
      {"_model.decoder.rnn.bias_hh", {512}},
      {"_model.decoder.decoder.2.weight", {128}},
      {"_model.decoder.decoder.2.bias", {}},
      {"_model.stft.forward_basis_buffer", {256, 1, 258}},
  }};
  return records;
}

// The first eight entries alternate weight and bias per stage: index 5 is odd and gives enc_b[2].
// The reference points into w and lives no longer than it.
const std::vector<float>& legacy_values(const SileroHostWeights& w, size_t i) {
  if (i < 8) return i % 2 == 0 ? w.enc_w[i / 2] : w.enc_b[i / 2];
  switch (i) {
    case 8: return w.w_ih;
    case 9: return w.w_hh;
    case 10: return w.b_ih;
    case 11: return w.b_hh;
    case 12: return w.head_w;
    case 13: return w.head_b;
    default: return w.basis;
  }
}

// Does not compare the extents with the number of values, so the caller has to keep them
// consistent.
void put_record(std::string& out, const std::string& name, const std::vector<uint32_t>& dims,
                const std::vector<float>& values, bool f16) {
  put_u32(out, static_cast<uint32_t>(dims.size()));
  put_u32(out, static_cast<uint32_t>(name.size()));
  put_u32(out, f16 ? 1 : 0);
  for (uint32_t d : dims) put_u32(out, d);
  out += name;
  for (float v : values) {
    if (f16) {
      const ggml_fp16_t h = ggml_fp32_to_fp16(v);
      out.append(reinterpret_cast<const char*>(&h), sizeof h);
    } else {
      out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
}

}  // namespace

std::string silero_legacy_bytes(const SileroHostWeights& w, const SileroLegacyOptions& o) {
  std::string out;
  put_u32(out, 0x67676d6c);
  put_u32(out, 10);
  out += "silero-16k";
  for (uint32_t v : o.version) put_u32(out, v);
  for (size_t i = 0; i < kGeometry.size(); ++i)
    put_u32(out, static_cast<int>(i) == o.changed_geometry ? kGeometry[i] + 1 : kGeometry[i]);
  std::vector<int> order = o.order;
  if (order.empty())
    for (int i = 0; i < 15; ++i) order.push_back(i);
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const size_t i = static_cast<size_t>(order[pos]);
    const LegacyRecord& rec = legacy_records()[i];
    std::string name = rec.name;
    std::vector<uint32_t> dims = rec.dims;
    std::vector<float> values = legacy_values(w, i);
    if (pos == 0 && o.unknown_name) name += "x";
    // The values are resized along with the extent, so the record still parses and only its shape
    // is wrong. {3, 129, 128} becomes {3, 129, 129}, and 49536 values grow to 49923. A scalar
    // record has no extent to change and is left alone.
    if (pos == 0 && o.wrong_dim && !dims.empty()) {
      dims.back() += 1;
      size_t count = 1;
      for (uint32_t d : dims) count *= d;
      values.resize(count, 0.0f);
    }
    // Tests the table index, not the position, so the NaN follows the LSTM input weights under any
    // record order.
    if (i == 8 && o.nan) values[values.size() / 2] = std::numeric_limits<float>::quiet_NaN();
    put_record(out, name, dims, values, o.f16);
    if (pos == 0 && o.repeated_record) put_record(out, name, dims, values, o.f16);
  }
  if (o.extra_record) put_record(out, "_model.extra", {4}, {1, 2, 3, 4}, false);
  out.append(static_cast<size_t>(o.stray_bytes), '\0');
  // Runs after the stray bytes are added, so the limit counts them too. A limit at or past the end
  // leaves the file whole.
  if (o.truncate_at >= 0 && static_cast<size_t>(o.truncate_at) < out.size()) out.resize(static_cast<size_t>(o.truncate_at));
  return out;
}

std::vector<int64_t> silero_legacy_cut_points() {
  // magic, tag length, tag, version, geometry, then the first record's
  // header (n_dims, name length, type, a dimension, the name) and its data.
  const int64_t records = 4 + 4 + 10 + 12 + 19 * 4;
  // The records start at byte 106. The first header takes 24 bytes of numbers and a 36-character
  // name, so records + 60 cuts just before the data and records + 400 within it.
  return {0, 2, 6, 12, 24, 60, records + 2, records + 6, records + 10, records + 14, records + 30, records + 60,
          records + 400};
}

}  // namespace testkit

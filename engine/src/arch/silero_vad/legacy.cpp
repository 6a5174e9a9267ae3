// The self-contained legacy Silero file: a fixed geometry and fifteen
// tensor records, read front to back with a count of the bytes left.
#include "silero_vad.hpp"

#include "graph_helpers.hpp"
#include "log.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace transcribe {
namespace {

using silero_vad::kFamily;
using silero_vad::Model;

// A weight file of one fixed layout becomes the same Model that the GGUF loader builds.
// read_structure checks the header and walks the records, keeping just the place, type and size of
// their values, before any tensor is created. The loader then creates and names the tensors, binds
// them, has the backend give them memory, uploads the values and builds the derived weights. That
// order is needed: binding goes by name, uploading needs memory, and the derived weights are
// computed from the uploaded values.
constexpr uint32_t kMagic = 0x67676d6c;
// A file must match these values word for word, which is why set_fixed_geometry can use constants
// and take nothing from the file.
constexpr std::array<uint32_t, 19> kGeometry = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64,
                                                64,  3,  64, 128, 3,  128, 128, 128, 1};

// Links a record's name in the file to the name that load_weights binds. Unused extents are 1, so
// the three can go to the tensor constructor whatever `n_dims` is.
struct LegacyTensor {
  const char* legacy_name;
  const char* name;
  uint32_t n_dims;
  std::array<uint32_t, 3> dims;
};

// Records are found by name, so the file may hold them in another order. The order here still
// matters to the loader, which treats index 14 apart.
constexpr std::array<LegacyTensor, 15> kTensors = {{
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128, 1, 1}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64, 1, 1}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64, 1, 1}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128, 1, 1}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", 2, {128, 512, 1}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", 2, {128, 512, 1}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", 1, {512, 1, 1}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", 1, {512, 1, 1}},
    {"_model.decoder.decoder.2.weight", "head.weight", 1, {128, 1, 1}},
    {"_model.decoder.decoder.2.bias", "head.bias", 0, {1, 1, 1}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", 3, {256, 1, 258}},
}};

struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};

// Reads with a count of the bytes left, so that no read goes past the end
// the file had when it was opened.
class Reader {
 public:
  // The file must stand at its start, since the position is counted from 0.
  Reader(std::FILE* file, uint64_t size) : file_(file), left_(size) {}
  uint64_t left() const { return left_; }
  uint64_t position() const { return position_; }
  bool bytes(void* out, uint64_t n) {
    // Refused before the file is touched, so the counts still match the file position.
    if (n > left_) return false;
    if (n > 0 && std::fread(out, 1, static_cast<size_t>(n), file_) != n) return false;
    left_ -= n;
    position_ += n;
    return true;
  }
  bool u32(uint32_t& out) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    // Put together byte by byte, low byte first, so the result does not depend on the host's byte
    // order: 6c 6d 67 67 gives 0x67676d6c.
    out = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    return true;
  }
  bool skip(uint64_t n) {
    // fseek can succeed beyond the end of a file, so the bound has to be checked here.
    if (n > left_) return false;
    if (std::fseek(file_, static_cast<long>(n), SEEK_CUR) != 0) return false;
    left_ -= n;
    position_ += n;
    return true;
  }

 private:
  std::FILE* file_;
  uint64_t left_;
  uint64_t position_ = 0;
};

// Where one tensor's values lie: `offset` counts from the start of the file, `count` is in
// elements, and `type` is 0 for F32 and 1 for half precision.
struct Record {
  bool seen = false;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t count = 0;
};

// Reads the header and the record directory; false for any structural
// fault. `version6` tells the version apart.
bool read_structure(Reader& r, bool& version6, std::array<Record, 15>& records) {
  uint32_t v = 0;
  if (!r.u32(v) || v != kMagic) return false;
  if (!r.u32(v) || v != 10) return false;
  char tag[10];
  if (!r.bytes(tag, sizeof tag) || std::memcmp(tag, "silero-16k", sizeof tag) != 0) return false;
  uint32_t version[3];
  for (uint32_t& part : version)
    if (!r.u32(part)) return false;
  const bool v5 = version[0] == 5 && version[1] == 1 && version[2] == 2;
  const bool v6 = version[0] == 6 && version[1] == 2 && version[2] == 0;
  if (!v5 && !v6) return false;
  version6 = v6;
  for (uint32_t want : kGeometry)
    if (!r.u32(v) || v != want) return false;

  // No record count is stored; the directory ends where the bytes end. Leftover bytes are
  // therefore taken for another record and fail the load.
  while (r.left() > 0) {
    uint32_t n_dims = 0;
    uint32_t name_len = 0;
    uint32_t type = 0;
    if (!r.u32(n_dims) || !r.u32(name_len) || !r.u32(type)) return false;
    // These bounds come before the reads that depend on them: `dims` has room for 3 values and
    // `name` for 128 bytes, with no terminator.
    if (n_dims > 3 || name_len < 1 || name_len > 128 || type > 1) return false;
    uint32_t dims[3] = {1, 1, 1};
    for (uint32_t d = 0; d < n_dims; ++d)
      if (!r.u32(dims[d])) return false;
    char name[128];
    if (!r.bytes(name, name_len)) return false;
    size_t index = kTensors.size();
    for (size_t i = 0; i < kTensors.size(); ++i) {
      if (std::strlen(kTensors[i].legacy_name) == name_len &&
          std::memcmp(kTensors[i].legacy_name, name, name_len) == 0)
        index = i;
    }
    // Refusing repeats here and gaps after the loop leaves exactly one record per table entry.
    if (index == kTensors.size() || records[index].seen) return false;
    const LegacyTensor& t = kTensors[index];
    if (n_dims != t.n_dims) return false;
    // A scalar such as head.bias has no extents and keeps the count of 1.
    uint64_t count = 1;
    for (uint32_t d = 0; d < n_dims; ++d) {
      if (dims[d] != t.dims[d]) return false;
      count *= dims[d];
    }
    // The first weight has 3 * 129 * 128 = 49536 values, so 198144 bytes as F32 or 99072 as half
    // precision. The extents already equal the table's, so the product cannot overflow.
    const uint64_t bytes = count * (type == 0 ? 4 : 2);
    records[index] = Record{true, type, r.position(), count};
    // The values are passed over, which also proves that they lie inside the file.
    if (!r.skip(bytes)) return false;
  }
  for (const Record& rec : records)
    if (!rec.seen) return false;
  return true;
}

// Reads one record's values as F32; false for a short read or a value that
// is not finite.
bool read_values(std::FILE* file, const Record& rec, std::vector<float>& out) {
  // The directory walk left the file at its end, so the values are reached by their absolute
  // offset.
  if (std::fseek(file, static_cast<long>(rec.offset), SEEK_SET) != 0) return false;
  out.resize(static_cast<size_t>(rec.count));
  if (rec.type == 0) {
    if (std::fread(out.data(), sizeof(float), out.size(), file) != out.size()) return false;
  } else {
    std::vector<ggml_fp16_t> half(out.size());
    if (std::fread(half.data(), sizeof(ggml_fp16_t), half.size(), file) != half.size()) return false;
    for (size_t i = 0; i < half.size(); ++i) out[i] = ggml_fp16_to_fp32(half[i]);
  }
  for (float value : out)
    if (!std::isfinite(value)) return false;
  return true;
}

// Structural faults, failed reads and values that are not finite share this one message and
// status.
transcribe_status refuse() {
  transcribe_log(kLogError, "%s: invalid or unsupported Silero .bin", kFamily);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// The lengths follow from the strides by (length - 1) / stride + 1: 4 stays 4 at stride 1, then 2,
// then 1, then 1. 136 is 129 rounded up to a multiple of 8. Fields not set here keep the values
// that SileroHParams starts with.
void set_fixed_geometry(silero_vad::SileroHParams& hp) {
  const int32_t channels[5] = {129, 128, 64, 64, 128};
  const int32_t strides[4] = {1, 2, 2, 1};
  const int32_t lengths[5] = {4, 4, 2, 1, 1};
  std::memcpy(hp.encoder_channels, channels, sizeof channels);
  std::memcpy(hp.encoder_strides, strides, sizeof strides);
  std::memcpy(hp.stage_lengths, lengths, sizeof lengths);
  hp.n_freq = 129;
  hp.n_freq_padded = 136;
  hp.window = 576;
  hp.padded_window = 640;
}

}  // namespace

transcribe_status silero_vad_load_legacy_bin(const char* path, const transcribe_load_params* params,
                                             transcribe_model** out) {
  if (path == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const LoadClock clock;
  // The error code form reports a missing or unreadable path without throwing.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return refuse();
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
  if (file == nullptr) return refuse();
  Reader reader(file.get(), size);
  bool version6 = false;
  std::array<Record, 15> records{};
  if (!read_structure(reader, version6, records)) return refuse();

  auto model = std::make_unique<Model>();
  model->arch = &silero_vad::kDescriptor;
  model->variant = version6 ? "silero-vad-v6.2.0" : "silero-vad-v5.1.2";
  model->metadata["general.architecture"] = kFamily;
  model->metadata["general.version"] = version6 ? "6.2.0" : "5.1.2";
  model->metadata["stt.variant"] = model->variant;
  set_fixed_geometry(model->hparams);

  model->weights_ctx = new_tensor_context(kTensors.size(), 0, true, nullptr);
  if (model->weights_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // Shares its index with kTensors and `records`, which the upload loop relies on.
  std::array<ggml_tensor*, 15> tensors{};
  for (size_t i = 0; i < kTensors.size(); ++i) {
    const LegacyTensor& t = kTensors[i];
    // The basis is stored [256, 1, 258]; its middle extent goes.
    tensors[i] = i == 14 ? ggml_new_tensor_2d(model->weights_ctx, GGML_TYPE_F32, 256, 258)
                         : ggml_new_tensor_3d(model->weights_ctx, GGML_TYPE_F32, t.dims[0], t.dims[1], t.dims[2]);
    ggml_set_name(tensors[i], t.name);
  }
  if (auto st = silero_vad::load_weights(model->weights_ctx, model->hparams, model->weights)) return st;
  // With no GGUF to map, the null arguments make select_backend allocate a buffer, which the loop
  // below fills.
  if (auto st = silero_vad::select_backend(*model, params, nullptr, nullptr)) return st;
  std::vector<float> values;
  for (size_t i = 0; i < kTensors.size(); ++i) {
    if (!read_values(file.get(), records[i], values)) return refuse();
    // The tensors are F32 whatever the file holds, as read_values has already widened half
    // precision.
    ggml_backend_tensor_set(tensors[i], values.data(), 0, values.size() * sizeof(float));
  }
  file.reset();
  if (auto st = silero_vad::build_derived_weights(*model)) {
    transcribe_log(kLogError, "%s: derived weight allocation failed", kFamily);
    return st;
  }
  // `out` is written only after this step. An earlier return leaves it untouched and the
  // unique_ptr frees the unfinished model.
  silero_vad::finish_model(*model, clock);
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe

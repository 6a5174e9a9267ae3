// Writes small GGUF model files for tests with ggml's own GGUF writer, and
// malformed ones byte by byte. Files go to a per-test temporary folder.
#pragma once

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace testkit {

// A temporary folder named after the running test, removed at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class GgufBuilder {
 public:
  // Typed keys, in the order they are set (setting a key again replaces it
  // in place).
  GgufBuilder& u8(const std::string& key, uint8_t v);
  GgufBuilder& u32(const std::string& key, uint32_t v);
  GgufBuilder& i32(const std::string& key, int32_t v);
  GgufBuilder& f32(const std::string& key, float v);
  GgufBuilder& f64(const std::string& key, double v);
  GgufBuilder& boolean(const std::string& key, bool v);
  GgufBuilder& str(const std::string& key, const std::string& v);
  GgufBuilder& arr_i32(const std::string& key, std::vector<int32_t> v);
  GgufBuilder& arr_u32(const std::string& key, std::vector<uint32_t> v);
  GgufBuilder& arr_f32(const std::string& key, std::vector<float> v);
  GgufBuilder& arr_str(const std::string& key, std::vector<std::string> v);
  // "general.alignment" of the data section (a power of two).
  GgufBuilder& alignment(uint32_t bytes) { return u32("general.alignment", bytes); }

  // A tensor of F32, F16, BF16, Q8_0 or Q5_K with extents in ggml order, filled
  // with a deterministic sequence from `seed` (or the given values).
  GgufBuilder& tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne, uint32_t seed = 1);
  GgufBuilder& tensor_values(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                             std::vector<float> values);
  // Replaces a tensor's values where it stands (the count must not change).
  GgufBuilder& replace_values(const std::string& name, std::vector<float> values);
  // A filler tensor of `bytes` I8 elements, to keep the next tensor apart.
  GgufBuilder& gap(int64_t bytes);

  // Mutators for tables of bad files.
  GgufBuilder& drop_key(const std::string& key);
  // Replaces the key's value with one of another type (a fixed value).
  GgufBuilder& retype_key(const std::string& key, gguf_type type);
  GgufBuilder& set_extent(const std::string& tensor, int dim, int64_t extent);
  GgufBuilder& set_type(const std::string& tensor, ggml_type type);
  // Appends a dimension of the given extent (> 1 makes the rank higher).
  GgufBuilder& add_dim(const std::string& tensor, int64_t extent);
  GgufBuilder& drop_tensor(const std::string& tensor);

  // Writes the file; throws std::runtime_error when ggml cannot.
  std::filesystem::path write(const std::filesystem::path& path) const;

  // The tensor's values as the file stores them, read back as floats.
  std::vector<float> stored_values(const std::string& tensor) const;
  // The tensor's extents as they will be written.
  std::vector<int64_t> extents(const std::string& tensor) const;
  // Read access for writers of other formats: the tensor's bytes as the
  // file stores them, its type, the tensor names in order, and key values.
  std::vector<uint8_t> stored_bytes(const std::string& tensor) const;
  ggml_type tensor_type(const std::string& tensor) const;
  std::vector<std::string> tensor_names() const;
  // A u32 key's value (0 when absent or of another type).
  uint32_t key_u32(const std::string& key) const;
  // A string-array key's value (empty when absent or of another type).
  std::vector<std::string> key_strings(const std::string& key) const;

 private:
  using Value = std::variant<uint8_t, uint32_t, int32_t, float, double, bool, std::string, std::vector<int32_t>,
                             std::vector<uint32_t>, std::vector<float>, std::vector<std::string>>;
  struct Key {
    std::string name;
    Value value;
  };
  struct Tensor {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
    std::vector<float> values;
  };
  GgufBuilder& set(const std::string& key, Value v);
  Tensor* find_tensor(const std::string& name);
  const Tensor* find_tensor(const std::string& name) const;

  std::vector<Key> keys_;
  std::vector<Tensor> tensors_;
  int gaps_ = 0;
};

// Deterministic values offset + scale * u, u in [-1, 1) in steps of 1/1000,
// from the xorshift generator the kit writers share. Each writer keeps its
// own `salt` (and seeds), so the files it writes keep their bytes.
std::vector<float> scaled(size_t n, uint32_t seed, uint32_t salt, float scale = 1.0f, float offset = 0.0f);

// A per-layer tensor name: `pattern` with `i` put in ("enc.blocks.%d.norm.weight").
std::string fmt(const char* pattern, int i);

// Raw bytes for what the writer cannot make.
namespace raw {
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The legacy model magic (6C 6D 67 67).
std::string legacy_magic();
// The legacy magic, the u32 10 and "silero-16k".
std::string legacy_silero_header();
std::string u32_le(uint32_t v);
std::string u64_le(uint64_t v);
// GGUF v3 with two string keys of the same name.
std::string gguf_duplicate_keys(const std::string& key, const std::string& first, const std::string& second);
// GGUF v3 with one F32 tensor of 4 elements at a data offset that breaks the
// file's alignment.
std::string gguf_misaligned_tensor();
// A valid GGUF v3 file of alignment 1 whose two F32 tensors "t.a" (values
// 0, 1, 2) and "t.b" (3 .. 7) sit at offsets 0 and 12, so that they are not
// aligned in memory.
std::string gguf_unaligned_tensors();
}  // namespace raw

}  // namespace testkit

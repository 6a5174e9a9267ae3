/*
 * Collects GGUF keys and tensors in memory and turns them into a file through ggml's writer.
 * Tensor values stay floats until write, stored_values or stored_bytes encodes them, so type and
 * extents can still be changed before that, and all three yield the same bytes because they share
 * encode. Keys and tensors are written in the order of their lists. The functions in raw go round
 * ggml and put files together byte by byte, and TempFolder gives a test a place to write to.
 */
#include "kit/engine/gguf_builder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testkit {

// mkdtemp picks a unique suffix, so parallel runs of one test get separate folders. Outside a
// running test the label stays "engine-test".
TempFolder::TempFolder() {
  std::string label = "engine-test";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    label = std::string(info->test_suite_name()) + "." + info->name();
  // Names of parameterized tests contain '/', which would act as a path separator:
  // "Suite/Case.Works/0" becomes "Suite_Case.Works_0".
  for (char& c : label)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
  // mkdtemp replaces the XXXXXX in place, so the string must be writable and path_ is set only
  // afterwards.
  std::string tmpl = (fs::temp_directory_path() / (label + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// The builder's own values: the shared generator at salt 12345.
std::vector<float> seeded(size_t n, uint32_t seed) { return scaled(n, seed, 12345u); }

size_t element_count(const std::vector<int64_t>& ne) {
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  return n;
}

// Encodes floats into the tensor type's bytes.
std::vector<uint8_t> encode(ggml_type type, const std::vector<int64_t>& ne, const std::vector<float>& values) {
  const size_t n = values.size();
  const int64_t row = ne.empty() ? 1 : ne[0];
  // Quantized types pack whole blocks along ne[0], so the size is counted by rows and ne[0] must
  // be a multiple of the block length. A Q8_0 tensor of {32, 2} takes 2 * 34 = 68 bytes.
  const size_t bytes = ggml_row_size(type, row) * (n / static_cast<size_t>(row));
  std::vector<uint8_t> out(bytes);
  switch (type) {
    case GGML_TYPE_F32: std::memcpy(out.data(), values.data(), n * sizeof(float)); break;
    case GGML_TYPE_F16: ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(out.data()), n); break;
    case GGML_TYPE_BF16: ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(out.data()), n); break;
    case GGML_TYPE_I8:
      // The cast drops the fraction, so 1.9 is stored as 1, and the values must fit an int8; the
      // zeros from gap do.
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(static_cast<int8_t>(values[i]));
      break;
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q5_K:
      // One call covers the whole tensor from its start: n / row rows of `row` values, without an
      // importance matrix.
      ggml_quantize_chunk(type, values.data(), out.data(), 0, static_cast<int64_t>(n) / row, row, nullptr);
      break;
    default: throw std::invalid_argument("GgufBuilder: unsupported tensor type");
  }
  return out;
}

}  // namespace

std::vector<float> scaled(size_t n, uint32_t seed, uint32_t salt, float scale, float offset) {
  std::vector<float> v(n);
  // The multiplication wraps modulo 2^32 and spreads neighbouring seeds apart. The state must not
  // start at 0, because xorshift never leaves 0 and each value would be offset - scale.
  uint32_t x = seed * 2654435761u + salt;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The remainder runs from 0 to 1999. For example 1500 gives u = 0.5, which scale 2 and offset
    // 1 turn into 2.
    v[i] = offset + scale * (static_cast<float>(x % 2000u) / 1000.0f - 1.0f);
  }
  return v;
}

// The first snprintf only measures and the second writes; the terminating NUL goes into the place
// std::string keeps past its end. The pattern must hold exactly one int conversion.
std::string fmt(const char* pattern, int i) {
  const int n = std::snprintf(nullptr, 0, pattern, i);
  if (n < 0) throw std::invalid_argument("fmt: bad pattern");
  std::string name(static_cast<size_t>(n), '\0');
  std::snprintf(name.data(), name.size() + 1, pattern, i);
  return name;
}

// A key name occurs at most once in a builder, which is why a file with duplicate keys has to come
// from raw. The new value may be of another type than the old one; retype_key relies on that.
GgufBuilder& GgufBuilder::set(const std::string& key, Value v) {
  for (Key& k : keys_) {
    if (k.name == key) {
      k.value = std::move(v);
      return *this;
    }
  }
  keys_.push_back({key, std::move(v)});
  return *this;
}

// The setters pass their parameter types on unchanged, because the alternative the variant holds
// decides the key's type in write.
GgufBuilder& GgufBuilder::u8(const std::string& key, uint8_t v) { return set(key, v); }
GgufBuilder& GgufBuilder::u32(const std::string& key, uint32_t v) { return set(key, v); }
GgufBuilder& GgufBuilder::i32(const std::string& key, int32_t v) { return set(key, v); }
GgufBuilder& GgufBuilder::f32(const std::string& key, float v) { return set(key, v); }
GgufBuilder& GgufBuilder::f64(const std::string& key, double v) { return set(key, v); }
GgufBuilder& GgufBuilder::boolean(const std::string& key, bool v) { return set(key, v); }
GgufBuilder& GgufBuilder::str(const std::string& key, const std::string& v) { return set(key, v); }
GgufBuilder& GgufBuilder::arr_i32(const std::string& key, std::vector<int32_t> v) { return set(key, std::move(v)); }
GgufBuilder& GgufBuilder::arr_u32(const std::string& key, std::vector<uint32_t> v) { return set(key, std::move(v)); }
GgufBuilder& GgufBuilder::arr_f32(const std::string& key, std::vector<float> v) { return set(key, std::move(v)); }
GgufBuilder& GgufBuilder::arr_str(const std::string& key, std::vector<std::string> v) {
  return set(key, std::move(v));
}

GgufBuilder& GgufBuilder::tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne, uint32_t seed) {
  // The count is taken before the call below, since ne is moved there and the order in which
  // arguments are evaluated is not fixed.
  const size_t n = element_count(ne);
  return tensor_values(name, type, std::move(ne), seeded(n, seed));
}

GgufBuilder& GgufBuilder::tensor_values(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                                        std::vector<float> values) {
  if (ne.empty() || ne.size() > GGML_MAX_DIMS || element_count(ne) != values.size())
    throw std::invalid_argument("GgufBuilder: extents and values disagree for " + name);
  // Dropping first keeps tensor names unique, but a tensor defined again moves to the end of the
  // order. Use replace_values to keep its place.
  drop_tensor(name);
  tensors_.push_back({name, type, std::move(ne), std::move(values)});
  return *this;
}

GgufBuilder& GgufBuilder::replace_values(const std::string& name, std::vector<float> values) {
  Tensor* t = find_tensor(name);
  if (t == nullptr || t->values.size() != values.size())
    throw std::invalid_argument("GgufBuilder: no tensor of that size to replace: " + name);
  t->values = std::move(values);
  return *this;
}

// The counter gives each filler a new name; with a repeated name tensor_values would drop the
// earlier filler and its gap with it.
GgufBuilder& GgufBuilder::gap(int64_t bytes) {
  return tensor_values("gap." + std::to_string(gaps_++), GGML_TYPE_I8, {bytes},
                       std::vector<float>(static_cast<size_t>(bytes), 0.0f));
}

GgufBuilder& GgufBuilder::drop_key(const std::string& key) {
  std::erase_if(keys_, [&](const Key& k) { return k.name == key; });
  return *this;
}

// Goes through set, so an existing key keeps its place and an absent one is added. An array is
// always a float array of one element.
GgufBuilder& GgufBuilder::retype_key(const std::string& key, gguf_type type) {
  switch (type) {
    case GGUF_TYPE_UINT8: return set(key, uint8_t{1});
    case GGUF_TYPE_UINT32: return set(key, uint32_t{1});
    case GGUF_TYPE_INT32: return set(key, int32_t{1});
    case GGUF_TYPE_FLOAT32: return set(key, 1.0f);
    case GGUF_TYPE_FLOAT64: return set(key, 1.0);
    case GGUF_TYPE_BOOL: return set(key, true);
    case GGUF_TYPE_STRING: return set(key, std::string("text"));
    case GGUF_TYPE_ARRAY: return set(key, std::vector<float>{1.0f});
    default: throw std::invalid_argument("GgufBuilder: unsupported key type");
  }
}

// The pointer is valid only until tensors_ gains or loses an entry, so callers use it at once.
GgufBuilder::Tensor* GgufBuilder::find_tensor(const std::string& name) {
  for (Tensor& t : tensors_)
    if (t.name == name) return &t;
  return nullptr;
}

const GgufBuilder::Tensor* GgufBuilder::find_tensor(const std::string& name) const {
  for (const Tensor& t : tensors_)
    if (t.name == name) return &t;
  return nullptr;
}

GgufBuilder& GgufBuilder::set_extent(const std::string& name, int dim, int64_t extent) {
  Tensor* t = find_tensor(name);
  if (t == nullptr || dim < 0 || static_cast<size_t>(dim) >= t->ne.size()) throw std::invalid_argument("set_extent");
  t->ne[static_cast<size_t>(dim)] = extent;
  // The count follows the new extents, as encode needs it to: growing appends zeros, shrinking
  // cuts the end. Values are not rearranged by row, so {4, 2} cut to {3, 2} keeps the first six,
  // and its second row starts with the old fourth value.
  t->values.resize(element_count(t->ne));
  return *this;
}

// The floats stay as they are and are encoded in the new type later. A quantized type again needs
// ne[0] to be a multiple of its block length.
GgufBuilder& GgufBuilder::set_type(const std::string& name, ggml_type type) {
  Tensor* t = find_tensor(name);
  if (t == nullptr) throw std::invalid_argument("set_type");
  t->type = type;
  return *this;
}

GgufBuilder& GgufBuilder::add_dim(const std::string& name, int64_t extent) {
  Tensor* t = find_tensor(name);
  if (t == nullptr || t->ne.size() >= GGML_MAX_DIMS) throw std::invalid_argument("add_dim");
  t->ne.push_back(extent);
  // The values are repeated once per index of the new outermost dimension, so {4, 2} with extent 3
  // becomes {4, 2, 3} with 24 values. The copy is needed because the original is cleared before
  // the loop.
  const std::vector<float> base = t->values;
  t->values.clear();
  for (int64_t i = 0; i < extent; ++i) t->values.insert(t->values.end(), base.begin(), base.end());
  return *this;
}

GgufBuilder& GgufBuilder::drop_tensor(const std::string& name) {
  std::erase_if(tensors_, [&](const Tensor& t) { return t.name == name; });
  return *this;
}

std::vector<int64_t> GgufBuilder::extents(const std::string& name) const {
  const Tensor* t = find_tensor(name);
  return t != nullptr ? t->ne : std::vector<int64_t>{};
}

// Encodes and then decodes with ggml's own routine, so the result includes the type's rounding
// loss. An absent tensor gives an empty vector, and a type other than F32 without a to_float gives
// zeros.
std::vector<float> GgufBuilder::stored_values(const std::string& name) const {
  const Tensor* t = find_tensor(name);
  if (t == nullptr) return {};
  const std::vector<uint8_t> bytes = encode(t->type, t->ne, t->values);
  std::vector<float> out(t->values.size());
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (t->type == GGML_TYPE_F32)
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  else if (traits->to_float != nullptr)
    traits->to_float(bytes.data(), out.data(), static_cast<int64_t>(out.size()));
  return out;
}

std::vector<uint8_t> GgufBuilder::stored_bytes(const std::string& name) const {
  const Tensor* t = find_tensor(name);
  return t != nullptr ? encode(t->type, t->ne, t->values) : std::vector<uint8_t>{};
}

ggml_type GgufBuilder::tensor_type(const std::string& name) const {
  const Tensor* t = find_tensor(name);
  // GGML_TYPE_COUNT is not a real tensor type and stands for an absent tensor.
  return t != nullptr ? t->type : GGML_TYPE_COUNT;
}

std::vector<std::string> GgufBuilder::tensor_names() const {
  std::vector<std::string> names;
  for (const Tensor& t : tensors_) names.push_back(t.name);
  return names;
}

uint32_t GgufBuilder::key_u32(const std::string& key) const {
  for (const Key& k : keys_)
    if (k.name == key && std::holds_alternative<uint32_t>(k.value)) return std::get<uint32_t>(k.value);
  return 0;
}

std::vector<std::string> GgufBuilder::key_strings(const std::string& key) const {
  for (const Key& k : keys_)
    if (k.name == key && std::holds_alternative<std::vector<std::string>>(k.value))
      return std::get<std::vector<std::string>>(k.value);
  return {};
}

fs::path GgufBuilder::write(const fs::path& path) const {
  struct GgufFree {
    void operator()(gguf_context* c) const { gguf_free(c); }
  };
  struct CtxFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
  };
  // Both contexts are held by unique_ptr, so they are also freed when a check below throws.
  std::unique_ptr<gguf_context, GgufFree> g(gguf_init_empty());
  for (const Key& k : keys_) {
    const char* key = k.name.c_str();
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The tests match exact types, and the final else takes what remains, the string array.
          // A new alternative in Value needs its own branch before it.
          if constexpr (std::is_same_v<T, uint8_t>) gguf_set_val_u8(g.get(), key, v);
          else if constexpr (std::is_same_v<T, uint32_t>) gguf_set_val_u32(g.get(), key, v);
          else if constexpr (std::is_same_v<T, int32_t>) gguf_set_val_i32(g.get(), key, v);
          else if constexpr (std::is_same_v<T, float>) gguf_set_val_f32(g.get(), key, v);
          else if constexpr (std::is_same_v<T, double>) gguf_set_val_f64(g.get(), key, v);
          else if constexpr (std::is_same_v<T, bool>) gguf_set_val_bool(g.get(), key, v);
          else if constexpr (std::is_same_v<T, std::string>) gguf_set_val_str(g.get(), key, v.c_str());
          else if constexpr (std::is_same_v<T, std::vector<int32_t>>)
            gguf_set_arr_data(g.get(), key, GGUF_TYPE_INT32, v.data(), v.size());
          else if constexpr (std::is_same_v<T, std::vector<uint32_t>>)
            gguf_set_arr_data(g.get(), key, GGUF_TYPE_UINT32, v.data(), v.size());
          else if constexpr (std::is_same_v<T, std::vector<float>>)
            gguf_set_arr_data(g.get(), key, GGUF_TYPE_FLOAT32, v.data(), v.size());
          else {
            // ggml wants an array of C strings. The pointers refer into v and are needed only
            // during the call, as ggml copies the strings.
            std::vector<const char*> ptrs;
            for (const auto& s : v) ptrs.push_back(s.c_str());
            gguf_set_arr_str(g.get(), key, ptrs.data(), ptrs.size());
          }
        },
        k.value);
  }
  // Everything is encoded first because a ggml context is a pool of fixed size that must be known
  // at ggml_init. The 64 bytes per tensor leave room for alignment padding.
  size_t data_bytes = 0;
  std::vector<std::vector<uint8_t>> encoded;
  for (const Tensor& t : tensors_) {
    encoded.push_back(encode(t.type, t.ne, t.values));
    data_bytes += encoded.back().size() + 64;
  }
  // The last field is no_alloc: false makes ggml_new_tensor reserve data memory in the pool, which
  // the memcpy below fills.
  ggml_init_params params{ggml_tensor_overhead() * (tensors_.size() + 1) + data_bytes + 1024, nullptr, false};
  std::unique_ptr<ggml_context, CtxFree> ctx(ggml_init(params));
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const Tensor& t = tensors_[i];
    ggml_tensor* tensor = ggml_new_tensor(ctx.get(), t.type, static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(tensor, t.name.c_str());
    // Guards the memcpy: ggml's size for the extents must equal what encode produced.
    if (ggml_nbytes(tensor) != encoded[i].size()) throw std::runtime_error("GgufBuilder: size mismatch " + t.name);
    std::memcpy(tensor->data, encoded[i].data(), encoded[i].size());
    // Only the pointer to the data is recorded here, so ctx must stay alive until the file is
    // written.
    gguf_add_tensor(g.get(), tensor);
  }
  // The false asks for the tensor data too, not just the metadata.
  if (!gguf_write_to_file(g.get(), path.c_str(), false))
    throw std::runtime_error("GgufBuilder: cannot write " + path.string());
  return path;
}

namespace raw {

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check is enough: a stream that failed to open stays failed through the write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string u32_le(uint32_t v) {
  std::string s(4, '\0');
  // Shifting puts the low byte first whatever the host's byte order, so 10 becomes 0A 00 00 00.
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string u64_le(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string legacy_magic() { return u32_le(0x67676D6C); }

std::string legacy_silero_header() { return legacy_magic() + u32_le(10) + "silero-16k"; }

namespace {
// A GGUF string is a u64 length and then the bytes, without a terminator.
std::string gguf_string(const std::string& s) { return u64_le(s.size()) + s; }
// The two counts must match the tensor infos and key pairs the caller appends.
std::string gguf_header(uint64_t n_tensors, uint64_t n_kv) {
  return std::string("GGUF") + u32_le(3) + u64_le(n_tensors) + u64_le(n_kv);
}
std::string string_kv(const std::string& key, const std::string& value) {
  return gguf_string(key) + u32_le(GGUF_TYPE_STRING) + gguf_string(value);
}
}  // namespace

std::string gguf_duplicate_keys(const std::string& key, const std::string& first, const std::string& second) {
  return gguf_header(0, 2) + string_kv(key, first) + string_kv(key, second);
}

std::string gguf_misaligned_tensor() {
  std::string s = gguf_header(1, 1) + string_kv("general.architecture", "fake");
  // tensor info: name, n_dims, ne, type, offset (3: not a multiple of 32)
  s += gguf_string("w") + u32_le(1) + u64_le(4) + u32_le(GGML_TYPE_F32) + u64_le(3);
  // Pads to the next multiple of 32, GGUF's default alignment, where the data section starts: a
  // size of 100 becomes 131 / 32 * 32 = 128.
  s.resize((s.size() + 31) / 32 * 32, '\0');
  // Three bytes lead up to the offset and 16 hold the four floats, so the data are complete and
  // only the offset breaks the rule.
  s += std::string(3 + 16, '\0');
  return s;
}

std::string gguf_unaligned_tensors() {
  std::string s = gguf_header(2, 2) + string_kv("general.architecture", "fake");
  // With alignment 1 the data may start right after the tensor infos, without padding, and any
  // offset is allowed.
  s += gguf_string("general.alignment") + u32_le(GGUF_TYPE_UINT32) + u32_le(1);
  s += gguf_string("t.a") + u32_le(1) + u64_le(3) + u32_le(GGML_TYPE_F32) + u64_le(0);
  // Offset 12 is the end of the three floats of "t.a", so the single run of eight floats below
  // fills both tensors.
  s += gguf_string("t.b") + u32_le(1) + u64_le(5) + u32_le(GGML_TYPE_F32) + u64_le(12);
  for (int i = 0; i < 8; ++i) {
    const float v = static_cast<float>(i);
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return s;
}

}  // namespace raw

}  // namespace testkit

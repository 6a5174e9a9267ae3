/*
 * Turns the builder's keys into a complete GGUF header by passing them through a temporary ".keys"
 * file, then appends the tensor data one tensor at a time. The header is built from shapes alone
 * and fixes the data offsets, so the data loop must follow the same order and padding as the loop
 * that registered the tensors.
 */
#include "kit/engine/gguf_streamed.hpp"

#include <gguf.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testkit {

void write_gguf_streamed(const GgufBuilder& keys, const std::vector<StreamedTensor>& tensors,
                         const std::filesystem::path& path) {
  const std::filesystem::path key_file = path.string() + ".keys";
  keys.write(key_file);
  gguf_init_params kp{true, nullptr};
  gguf_context* src = gguf_init_from_file(key_file.string().c_str(), kp);
  std::filesystem::remove(key_file);
  if (src == nullptr) throw std::runtime_error("write_gguf_streamed: cannot reread the keys");
  gguf_context* dst = gguf_init_empty();
  gguf_set_kv(dst, src);
  gguf_free(src);
  // The no_alloc flag keeps this context to tensor descriptions, so its size depends on the tensor
  // count and not on their data.
  ggml_init_params mp{ggml_tensor_overhead() * (tensors.size() + 1), nullptr, true};
  ggml_context* meta = ggml_init(mp);
  for (const StreamedTensor& t : tensors) {
    ggml_tensor* x = ggml_new_tensor(meta, t.type, static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(x, t.name.c_str());
    gguf_add_tensor(dst, x);
  }
  std::vector<uint8_t> header(gguf_get_meta_size(dst));
  gguf_get_meta_data(dst, header.data());
  const size_t alignment = gguf_get_alignment(dst);
  std::FILE* out = std::fopen(path.string().c_str(), "wb");
  bool ok = out != nullptr && std::fwrite(header.data(), 1, header.size(), out) == header.size();
  std::vector<uint8_t> bytes;
  for (const StreamedTensor& t : tensors) {
    if (!ok) break;
    int64_t n = 1;
    for (int64_t e : t.ne) n *= e;
    const std::vector<float> v = t.make();
    const int64_t row = t.ne[0], rows = n / row;
    bytes.assign(ggml_row_size(t.type, row) * static_cast<size_t>(rows), 0);
    if (t.type == GGML_TYPE_F32)
      std::memcpy(bytes.data(), v.data(), bytes.size());
    else
      ggml_quantize_chunk(t.type, v.data(), bytes.data(), 0, rows, row, nullptr);
    // Offsets in the header count padded sizes, so with an alignment of 32, 100 bytes of data are
    // written as 128.
    bytes.resize((bytes.size() + alignment - 1) / alignment * alignment, 0);
    ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  }
  // fclose stands first so that the file is closed even after a failed write, and a failed final
  // flush also counts as an error.
  if (out != nullptr) ok = std::fclose(out) == 0 && ok;
  ggml_free(meta);
  gguf_free(dst);
  if (!ok) throw std::runtime_error("write_gguf_streamed: write failed for " + path.string());
}

}  // namespace testkit

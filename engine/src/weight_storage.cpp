/*
 * Gives a model's weight tensors their memory and their bytes. Loading runs in a fixed order:
 * matrices suited to the processor's product layout are picked and marked, tensors stored as-is
 * are pointed into a file mapping, the rest get a buffer on the primary backend, and read_file
 * then fills what is not mapped. The picked matrices move later, when settle_product_layout sees a
 * first graph on a scheduler holding the model's backend. A process-wide list under one mutex
 * links the two phases, and a storage leaves it when it is settled or released. Two helpers stand
 * apart: one widens F16 convolution weights to F32, the other reads a small F32 table straight
 * from the file.
 */
#include "weight_storage.hpp"

#include "checked_math.hpp"
#include "env.hpp"
#include "log.hpp"
#include "teardown.hpp"

#include <ggml-alloc.h>

#include <algorithm>
#include <string_view>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace transcribe {
namespace {

// Upper bound of the staging block, 16 MiB: read_file sends a larger tensor to device memory in
// several chunks instead of buffering it whole.
constexpr size_t kStagingMax = size_t{16} << 20;
// Factor to multiply a byte count by for the log lines: 3145728 bytes * kMiB = 3.0 MiB.
constexpr double kMiB = 1.0 / (1024.0 * 1024.0);

// Lets the early error returns of read_file and read_f32_tensor close the file without a cleanup
// path of their own.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Moves to data_offset + offset, since gguf tensor offsets count from the start of the data
// section: 4096 + 128 seeks to byte 4224. The sum comes from header values, so it is checked for
// overflow and against the signed 64-bit range before the cast to off_t; a wrapped position would
// silently read other bytes.
bool seek_to(std::FILE* f, uint64_t data_offset, uint64_t offset) {
  const auto pos = checked_add(data_offset, offset);
  if (!pos || *pos > static_cast<uint64_t>(INT64_MAX)) return false;
  return fseeko(f, static_cast<off_t>(*pos), SEEK_SET) == 0;
}

// The first tensor of the context that still needs memory.
bool needs_memory(ggml_context* weights) {
  // Views are passed over because their memory is that of view_src; a context whose remaining
  // tensors are views needs no buffer.
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t))
    if (t->data == nullptr && t->view_src == nullptr) return true;
  return false;
}

// The "-" stands in the log when no buffer was made, as when alloc_weight_buffer found nothing
// left to allocate.
const char* buffer_name(ggml_backend_buffer_t buffer) {
  return buffer != nullptr ? ggml_backend_buffer_name(buffer) : "-";
}


// Whether a layout holds `w` (a 2-D quantized matrix) for the device's
// product with F32 activations. Float matrices stay: the layouts are made
// for quantized blocks.
bool multiplies_in(ggml_backend_dev_t dev, const ProductLayout& layout, const ggml_tensor* w,
                   ggml_backend_buffer_t probe) {
  // ggml_n_dims ignores trailing dimensions of 1, so a matrix stored with ne = [n, m, 1, 1] still
  // counts as 2-D.
  if (!ggml_is_quantized(w->type) || ggml_n_dims(w) > 2 || !ggml_is_contiguous(w)) return false;
  ggml_init_params params{3 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return false;
  ggml_tensor* a = ggml_new_tensor_2d(ctx, w->type, w->ne[0], w->ne[1]);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, w->ne[0], 32);
  const bool ok = layout_accepts(dev, layout, ggml_mul_mat(ctx, a, x), a, probe);
  ggml_free(ctx);
  return ok;
}


// Whether `t` is a candidate for a layout only products understand: a
// matrix that the graphs are built to read only as the weight operand of a
// matrix product. The first graph decides (settle_pending), but a matrix it
// does not read may be read otherwise by a later one, and families do read
// some of their ".weight" matrices by rows, casts, views with an offset or
// as a product's activations. So candidates are only the matrices of the
// shared FastConformer blocks (bound by fastconformer_bind_blocks, used only
// by the products of conformer/block.cpp and conformer/attention.cpp): the
// feed-forward and attention projections of "<...>blocks.<i>.", never a
// tensor that another tensor of the context views.
bool product_only(const ggml_tensor* t, const std::vector<const ggml_tensor*>& viewed) {
  const std::string_view name = ggml_get_name(t);
  static constexpr std::string_view kBlockProducts[] = {
      "ff1.linear1.weight",     "ff1.linear2.weight",     "ff2.linear1.weight",
      "ff2.linear2.weight",     "attn.linear_q.weight",   "attn.linear_k.weight",
      "attn.linear_v.weight",   "attn.linear_out.weight", "attn.linear_pos.weight"};
  // Example: in "encoder.blocks.3.ff1.linear1.weight" the last "blocks." is found, the rest is
  // "3.ff1.linear1.weight", its first dot is at 1, the index "3" is all digits, and the suffix
  // "ff1.linear1.weight" is in the list. Taking the last match keeps an outer "blocks." in a
  // nested name from hiding the inner index.
  const size_t blocks = name.rfind("blocks.");
  if (blocks == std::string_view::npos) return false;
  const std::string_view rest = name.substr(blocks + 7);
  const size_t dot = rest.find('.');
  // Refuses an empty index ("blocks..ff1"), a name that ends after the index, and a part that is
  // not a number ("blocks.norm.weight").
  if (dot == 0 || dot == std::string_view::npos ||
      rest.substr(0, dot).find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const std::string_view suffix = rest.substr(dot + 1);
  // The whole suffix must match, not just its end, so a deeper name such as
  // "3.extra.ff1.linear1.weight" is refused.
  if (std::find(std::begin(kBlockProducts), std::end(kBlockProducts), suffix) == std::end(kBlockProducts))
    return false;
  // A tensor that another one views must keep its plain bytes: the view addresses them by offset,
  // which has no meaning once the layout has rearranged them.
  return std::find(viewed.begin(), viewed.end(), t) == viewed.end();
}

// Whether the request lets the processor's own layout hold weights: a
// processor primary that the request did not get in place of a GPU.
bool layout_request(const ModelDevices& devices) {
  if (devices.primary == nullptr || devices.primary_kind != kKindCpu) return false;
  return devices.request == TRANSCRIBE_BACKEND_AUTO || devices.request == TRANSCRIBE_BACKEND_CPU ||
         devices.request == TRANSCRIBE_BACKEND_CPU_ACCEL;
}

}  // namespace

// The order matters. Marks and the layout registration are keyed by tensor and buffer pointers, so
// they go while those pointers are still valid; the mapped buffer wraps addresses of the file
// view, so it is freed before unmap. forget_pending comes first to take this storage off the
// shared list, which would otherwise keep a dangling pointer. The members are set to null so that
// the destructor can follow an explicit call.
void WeightStorage::release() noexcept {
  forget_pending();
  for (const ggml_tensor* t : placed_) unmark_in_product_layout(t);
  placed_.clear();
  if (product_buffer_ != nullptr) forget_layout_buffer(product_buffer_);
  safe_buffer_free(product_buffer_);
  product_buffer_ = nullptr;
  safe_buffer_free(mapped_buffer_);
  mapped_buffer_ = nullptr;
  safe_buffer_free(weight_buffer_);
  weight_buffer_ = nullptr;
  unmap();
}

// Call it only when no buffer wraps the view any more: tensors allocated in mapped_buffer_ point
// straight into these pages.
void WeightStorage::unmap() noexcept { platform::unmap_file_view(view_); }

bool WeightStorage::holds(const ggml_tensor* tensor) const noexcept {
  // The test of mapped_buffer_ is needed: without a mapping it is null, and a tensor that has no
  // buffer yet would compare equal and be skipped by read_file.
  return tensor != nullptr && mapped_buffer_ != nullptr && tensor->buffer == mapped_buffer_;
}

transcribe_status alloc_weight_buffer(ggml_context* weights, const ModelDevices& devices, const char* name,
                                      WeightStorage& storage) {
  // Success with no buffer when every tensor already has memory, for instance after a complete
  // mapping; weight_buffer_ then stays null.
  if (weights == nullptr || !needs_memory(weights)) return TRANSCRIBE_OK;
  // One storage owns one weight buffer. A second allocation would overwrite the only pointer to
  // the first, which release could then no longer free.
  if (storage.weight_buffer_ != nullptr || devices.primary == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: weight storage already allocated or no primary backend", name);
    return TRANSCRIBE_ERR_BACKEND;
  }
  // ggml passes over tensors that already have data, so those mapped earlier stay in the mapping
  // and only the remainder is sized and placed here.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(weights, devices.primary);
  if (buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", name);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  storage.weight_buffer_ = buffer;
  return TRANSCRIBE_OK;
}

// Works in two passes: first it collects the tensors whose file bytes equal their memory form,
// then it wraps the whole view in one device buffer and allocates each candidate at its own
// address. Failing to map or to wrap is no error: the function returns OK with `reason` set and
// the tensors without memory, and alloc_weight_buffer takes them. On success `reason` is left
// alone.
transcribe_status map_tensors_in_place(const LoadContext& ctx, const gguf_context* gguf, ggml_context* weights,
                                       ggml_backend_dev_t device, const char* name, WeightStorage& storage,
                                       WeightStorage::Counters& counters, std::string& reason) {
  std::string error;
  storage.unmap();
  if (!platform::map_file_view(ctx.path, storage.view_, error)) {
    transcribe_log(TRANSCRIBE_LOG_WARN, "%s: cannot memory-map %s (%s); copying weights instead", name,
                   ctx.path.c_str(), error.c_str());
    reason = "memory mapping failed";
    return TRANSCRIBE_OK;
  }
  const uint64_t view_size = storage.view_.size;
  const uint64_t data_offset = gguf_get_data_offset(gguf);
  auto* base = static_cast<const uint8_t*>(storage.view_.data);

  struct Candidate {
    ggml_tensor* tensor;
    const uint8_t* address;
  };
  std::vector<Candidate> candidates;
  size_t largest = 0;
  // Guards the unsigned subtraction below: for a file shorter than its data offset, `room` would
  // wrap to a huge value.
  if (view_size >= data_offset) {
    const uint64_t room = view_size - data_offset;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
      if (t->data != nullptr || t->buffer != nullptr || t->view_src != nullptr) continue;
      const int64_t id = find_file_tensor(gguf, ggml_get_name(t));
      // A tensor the file lacks is passed over here without a message; read_file reports it and
      // fails the load.
      if (id < 0) continue;
      const size_t bytes = ggml_nbytes(t);
      // A mapping can only show the file's bytes unchanged, so type, size and contiguous layout
      // must all agree; otherwise the tensor goes to the weight buffer and is counted for the log.
      if (t->type != gguf_get_tensor_type(gguf, id) || bytes != gguf_get_tensor_size(gguf, id) ||
          !ggml_is_contiguous(t)) {
        ++counters.converted;
        continue;
      }
      const uint64_t offset = gguf_get_tensor_offset(gguf, id);
      // Compared by subtraction so that offset + bytes cannot overflow. With room = 1000, offset =
      // 900 and bytes = 200, 200 > 100 and the tensor is left out; the first test keeps room -
      // offset from wrapping.
      if (offset > room || bytes > room - offset) continue;  // outside the file
      candidates.push_back({t, base + data_offset + offset});
      largest = std::max(largest, bytes);
    }
  }
  if (candidates.empty()) {
    storage.unmap();
    reason = "no tensor is stored as-is in the file";
    return TRANSCRIBE_OK;
  }

  // The device gets the view from its first byte, header included, so each tensor's address is
  // simply base + data_offset + offset. `largest` tells it the biggest single tensor it must be
  // able to address.
  ggml_backend_buffer_t buffer = ggml_backend_dev_buffer_from_host_ptr(
      device, const_cast<uint8_t*>(base), static_cast<size_t>(view_size), largest);
  if (buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_WARN, "%s: %s cannot wrap the memory-mapped file; copying weights instead", name,
                   ggml_backend_dev_name(device));
    storage.unmap();
    reason = "device could not wrap the mapping";
    return TRANSCRIBE_OK;
  }
  const size_t alignment = ggml_backend_buffer_get_alignment(buffer);
  for (const Candidate& c : candidates) {
    // The address itself must be aligned, not just the offset in the file. With an alignment of
    // 32, an address ending in 0x50 leaves 80 % 32 = 16, so that tensor is copied while its
    // neighbours may still be mapped.
    if (alignment > 1 && reinterpret_cast<uintptr_t>(c.address) % alignment != 0) {
      ++counters.misaligned;
      continue;
    }
    const size_t bytes = ggml_nbytes(c.tensor);
    // A device that wants more bytes than the tensor has, for padding say, cannot get them here:
    // what follows in the file belongs to the next tensor.
    if (ggml_backend_buffer_get_alloc_size(buffer, c.tensor) != bytes) {
      ++counters.converted;
      continue;
    }
    if (ggml_backend_tensor_alloc(buffer, c.tensor, const_cast<uint8_t*>(c.address)) != GGML_STATUS_SUCCESS) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s rejected memory-mapped tensor \"%s\"", name,
                     ggml_backend_dev_name(device), ggml_get_name(c.tensor));
      // Earlier candidates may already point into this buffer, so it is kept rather than freed at
      // once.
      storage.mapped_buffer_ = buffer;  // released with the storage
      return TRANSCRIBE_ERR_BACKEND;
    }
    ++counters.mapped;
    counters.mapped_bytes += bytes;
  }
  if (counters.mapped > 0) {
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    storage.mapped_buffer_ = buffer;
    return TRANSCRIBE_OK;
  }
  // No candidate was placed, so nothing refers to the buffer. It still goes before the view whose
  // memory it wraps.
  safe_buffer_free(buffer);
  storage.unmap();
  reason = counters.misaligned > 0 ? "tensors misaligned in the file" : "no tensor is stored as-is in the file";
  return TRANSCRIBE_OK;
}

namespace {

// The storages with matrices waiting for the layout, by their model's
// primary backend.
std::mutex& pending_mutex() {
  static std::mutex m;
  return m;
}
// The pointers do not own their storages. Take pending_mutex before touching the list; an entry
// lives from choose_products until settle_product_layout erases it or forget_pending removes it.
std::vector<std::pair<ggml_backend_t, WeightStorage*>>& pending_storages() {
  static std::vector<std::pair<ggml_backend_t, WeightStorage*>> list;
  return list;
}

// Gives the pages wholly inside [data, data + bytes) of the read-only file
// mapping back to the system: a later read (an alias made at load) faults
// them in again from the file.
void release_mapped_pages(void* data, size_t bytes) noexcept {
#if __has_include(<sys/mman.h>)
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so pages shared with neighbouring tensors stay. With
  // 4096-byte pages, data at 5000 and 10000 bytes, begin is 8192 and end is 12288: one page goes.
  // A tensor that covers no whole page gives end <= begin and nothing happens.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace

void WeightStorage::choose_products(const gguf_context* gguf, ggml_context* weights, const ModelDevices& devices,
                                    const char* name) {
  // One layout per storage: a second call while matrices wait, or after some were placed, changes
  // nothing.
  if (!layout_request(devices) || !pending_.empty() || product_buffer_ != nullptr) return;
  pending_name_ = name != nullptr ? name : "";
  ggml_backend_dev_t dev = ggml_backend_get_device(devices.primary);
  // Gathered once up front, because a view may come later in the context than the matrix it views.
  std::vector<const ggml_tensor*> viewed;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t))
    if (t->view_src != nullptr) viewed.push_back(t->view_src);
  for (const ProductLayout& layout : product_layouts(dev)) {
    // A small buffer of the layout's type, used only to ask layout_accepts; no matrix is placed in
    // it. A type that cannot allocate even this is passed over.
    ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(layout.type, 4096);
    if (probe == nullptr) continue;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
      // Only tensors without memory qualify, which is why map_file calls this before mapping.
      // Picking does not allocate: the matrices are still mapped or copied like the others and
      // move afterwards.
      if (t->data != nullptr || t->buffer != nullptr || t->view_src != nullptr) continue;
      const int64_t id = find_file_tensor(gguf, ggml_get_name(t));
      if (id < 0 || gguf_get_tensor_type(gguf, id) != t->type || gguf_get_tensor_size(gguf, id) != ggml_nbytes(t))
        continue;
      if (product_only(t, viewed) && multiplies_in(dev, layout, t, probe)) pending_.push_back(t);
    }
    ggml_backend_buffer_free(probe);
    if (pending_.empty()) continue;
    pending_layout_ = layout;
    pending_device_ = dev;
    // From now on every graph builder multiplies these with ggml's own
    // products, which the layout's buffer type answers for.
    for (const ggml_tensor* t : pending_) mark_in_product_layout(t);
    // Keyed by the primary backend, which is how settle_product_layout finds this storage from a
    // scheduler.
    std::lock_guard lock(pending_mutex());
    pending_storages().emplace_back(devices.primary, this);
    return;
  }
}

// Takes pending_mutex, which is not recursive, so it must not be called from settle_pending or
// place_pending: both run while settle_product_layout holds it.
void WeightStorage::forget_pending() noexcept {
  for (const ggml_tensor* t : pending_) unmark_in_product_layout(t);
  pending_.clear();
  std::lock_guard lock(pending_mutex());
  std::erase_if(pending_storages(), [this](const auto& entry) { return entry.second == this; });
}

// Runs with pending_mutex held by settle_product_layout. Each matrix starts as kNone, becomes
// kAccepted at its first accepted reader, and turns kRefused for good at the first other one, so
// the order of the nodes does not matter: two accepted products and one refused read give
// kRefused.
void WeightStorage::settle_pending(const ggml_cgraph* graph) {
  // Every node that reads a chosen matrix in the model's first graph must be
  // a product the layout accepts; a matrix read otherwise, or not read at
  // all, stays where it is.
  enum class Reads { kNone, kAccepted, kRefused };
  std::unordered_map<const ggml_tensor*, Reads> reads;
  for (const ggml_tensor* t : pending_) reads.emplace(t, Reads::kNone);
  ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(pending_layout_.type, 4096);
  auto* g = const_cast<ggml_cgraph*>(graph);
  const int n_nodes = graph != nullptr ? ggml_graph_n_nodes(g) : 0;
  for (int i = 0; i < n_nodes; ++i) {
    const ggml_tensor* node = ggml_graph_node(g, i);
    for (const ggml_tensor* src : node->src) {
      if (src == nullptr) continue;
      // A read through a view counts as a read of the viewed matrix, since both share the same
      // bytes.
      const auto it = reads.find(src->view_src != nullptr ? src->view_src : src);
      if (it == reads.end() || it->second == Reads::kRefused) continue;
      // Without a probe buffer nothing can be asked, so every matrix that is read counts as
      // refused and stays plain.
      it->second = probe != nullptr && layout_accepts(pending_device_, pending_layout_, node, it->first, probe)
                       ? Reads::kAccepted
                       : Reads::kRefused;
    }
    // A node that is itself a view of the matrix exposes its plain bytes to later readers, so it
    // refuses the matrix whatever operation it is.
    if (node->view_src != nullptr) {
      const auto it = reads.find(node->view_src);
      if (it != reads.end()) it->second = Reads::kRefused;
    }
  }
  if (probe != nullptr) ggml_backend_buffer_free(probe);
  // Compacts in place; kept never passes the reading position. For [A, B, C] with B refused, A and
  // C land in slots 0 and 1, kept = 2 and left = 1. Each matrix dropped loses its mark, so later
  // graphs treat it as plain again.
  size_t kept = 0;
  for (ggml_tensor* t : pending_) {
    if (reads[t] == Reads::kAccepted) {
      pending_[kept++] = t;
    } else {
      unmark_in_product_layout(t);
    }
  }
  const size_t left = pending_.size() - kept;
  pending_.resize(kept);
  if (left > 0)
    transcribe_log(TRANSCRIBE_LOG_INFO, "%s: %zu matrices stay out of the processor's %s layout (read otherwise than "
                   "by its products, or not by the first graph)",
                   pending_name_.c_str(), left, ggml_backend_buft_name(pending_layout_.type));
  place_pending();
}

void WeightStorage::place_pending() {
  const char* name = pending_name_.c_str();
  std::vector<ggml_tensor*> taken;
  // Empties pending_ at once: from here a matrix is either recorded in placed_, whose marks
  // release removes, or unmarked on the spot. None may keep a mark without being in one of the two
  // lists.
  taken.swap(pending_);
  ggml_backend_buffer_type_t buft = pending_layout_.type;
  const auto stay = [&taken](size_t from) {
    for (size_t i = from; i < taken.size(); ++i) unmark_in_product_layout(taken[i]);
  };
  if (taken.empty()) return;
  const size_t alignment = ggml_backend_buft_get_alignment(buft);
  size_t size = 0;
  // Sizes come from the buffer type, as the layout may need more than ggml_nbytes, and each is
  // padded as the allocator will pad it: with an alignment of 64, 100 bytes take 128. A sum
  // without padding could run out before the last matrix.
  for (ggml_tensor* t : taken) size += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), alignment);
  ggml_backend_buffer_t buffer = size > 0 ? ggml_backend_buft_alloc_buffer(buft, size) : nullptr;
  if (buffer == nullptr) {
    if (size > 0)
      transcribe_log(TRANSCRIBE_LOG_WARN, "%s: no memory for the %s layout; matrices stay as loaded", name,
                     ggml_backend_buft_name(buft));
    stay(0);
    return;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  product_buffer_ = buffer;
  // Registered before any tensor is placed in it, and removed by release before the buffer is
  // freed.
  register_layout_buffer(buffer, pending_layout_);
  ggml_tallocr alloc = ggml_tallocr_new(buffer);
  std::vector<uint8_t> bytes;
  size_t moved = 0;
  for (ggml_tensor* t : taken) {
    ggml_backend_buffer_t old_buffer = t->buffer;
    void* old_data = t->data;
    // Only matrices in this storage's own two buffers are moved; one without data or placed
    // elsewhere keeps its place and loses its mark.
    if (old_data == nullptr || (old_buffer != mapped_buffer_ && old_buffer != weight_buffer_)) {
      unmark_in_product_layout(t);
      continue;
    }
    const size_t n = ggml_nbytes(t);
    bytes.resize(n);
    // The plain bytes are copied out while the tensor still points at its old place; after the
    // switch there would be no way to reach them through it.
    ggml_backend_tensor_get(t, bytes.data(), 0, n);
    // ggml allocates only tensors whose buffer and data are null, so both are cleared first. The
    // saved values are put back if the allocation fails, which leaves the tensor usable as loaded.
    t->buffer = nullptr;
    t->data = nullptr;
    if (ggml_tallocr_alloc(&alloc, t) != GGML_STATUS_SUCCESS) {
      t->buffer = old_buffer;
      t->data = old_data;
      unmark_in_product_layout(t);
      continue;
    }
    // The buffer type lays the bytes out for its products as they arrive.
    ggml_backend_tensor_set(t, bytes.data(), 0, n);
    // Done only after the bytes have arrived in the new buffer. A matrix from weight_buffer_ gives
    // nothing back, since that buffer is one block shared with other tensors.
    if (old_buffer == mapped_buffer_) release_mapped_pages(old_data, n);
    placed_.push_back(t);
    ++moved;
  }
  transcribe_log(TRANSCRIBE_LOG_INFO, "%s: %zu matrices (%.1f MiB) in the processor's %s layout", name, moved,
                 static_cast<double>(size) * kMiB, ggml_backend_buft_name(buft));
}

void settle_product_layout(ggml_backend_sched_t sched, const ggml_cgraph* graph) {
  if (sched == nullptr) return;
  // Held for the whole walk, so a storage on the list cannot take itself off it while it is being
  // settled.
  std::lock_guard lock(pending_mutex());
  auto& list = pending_storages();
  if (list.empty()) return;
  const int n = ggml_backend_sched_get_n_backends(sched);
  for (auto it = list.begin(); it != list.end();) {
    bool ours = false;
    // A scheduler may hold several backends; a storage is ours when its model's primary is one of
    // them. Storages of other models stay listed for their own scheduler.
    for (int i = 0; i < n && !ours; ++i) ours = ggml_backend_sched_get_backend(sched, i) == it->first;
    if (!ours) {
      ++it;
      continue;
    }
    it->second->settle_pending(graph);
    // Erased whether or not anything moved, so later graphs of this model do not reopen the
    // decision.
    it = list.erase(it);
  }
}

transcribe_status WeightStorage::map_file(const LoadContext& ctx, const gguf_context* gguf, ggml_context* weights,
                                          const ModelDevices& devices, const transcribe_load_params* params,
                                          const char* name) {
  if (devices.primary == nullptr || gguf == nullptr || weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ggml_backend_dev_t device = ggml_backend_get_device(devices.primary);

  // Chosen before the mapping takes the tensors; they move when the model's
  // first scheduler is made, after every read of the weights at load.
  choose_products(gguf, weights, devices, name);

  Counters counters;
  std::string reason;
  if (params != nullptr && params->no_mmap != 0) {
    reason = "memory mapping disabled";
  } else if (env_flag("TRANSCRIBE_NO_MMAP")) {
    reason = "memory mapping disabled";
  } else if (!platform::kFileMappingAvailable) {
    reason = "memory mapping unsupported on this platform";
  } else {
    ggml_backend_dev_props props{};
    if (device != nullptr) ggml_backend_dev_get_props(device, &props);
    // Both capabilities are needed: the device must wrap memory it did not allocate, and must be
    // able to compute from mapped file pages.
    const bool wraps_host = device != nullptr && props.caps.buffer_from_host_ptr && props.caps.mmap_support;
    const bool metal_unfit =
        devices.primary_kind == kKindMetal && device != nullptr && metal_lacks_simdgroup_mm(ggml_backend_dev_name(device));
    if (!wraps_host || metal_unfit) {
      reason = "device keeps weights in its own memory";
    } else if (const transcribe_status s =
                   map_tensors_in_place(ctx, gguf, weights, device, name, *this, counters, reason)) {
      return s;
    }
  }

  // Runs on each path that has not failed and covers what the mapping did not take: from no tensor
  // at all to the whole context.
  if (const transcribe_status s = alloc_weight_buffer(weights, devices, name, *this)) return s;

  size_t copied = 0;
  uint64_t copied_bytes = 0;
  if (weight_buffer_ != nullptr) {
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
      // Views are left out of the count, since their bytes are already counted with the tensor
      // they view.
      if (t->buffer == weight_buffer_ && t->view_src == nullptr) {
        ++copied;
        copied_bytes += ggml_nbytes(t);
      }
    }
  }
  if (counters.mapped == 0) {
    transcribe_log(TRANSCRIBE_LOG_INFO, "%s: weights copied: %.1f MiB in %s (%s)", name,
                   static_cast<double>(copied_bytes) * kMiB, buffer_name(weight_buffer_), reason.c_str());
  } else if (copied > 0) {
    char detail[96];
    if (counters.converted > 0 && counters.misaligned > 0)
      std::snprintf(detail, sizeof detail, "%zu converted at load, %zu misaligned in the file", counters.converted,
                    counters.misaligned);
    else if (counters.misaligned > 0)
      std::snprintf(detail, sizeof detail, "misaligned in the file");
    else
      std::snprintf(detail, sizeof detail, "converted at load");
    transcribe_log(TRANSCRIBE_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s; %zu tensors (%.1f MiB) copied (%s)",
                   name, static_cast<double>(counters.mapped_bytes) * kMiB, buffer_name(mapped_buffer_), copied,
                   static_cast<double>(copied_bytes) * kMiB, detail);
  } else {
    transcribe_log(TRANSCRIBE_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s", name,
                   static_cast<double>(counters.mapped_bytes) * kMiB, buffer_name(mapped_buffer_));
  }
  return TRANSCRIBE_OK;
}

transcribe_status WeightStorage::read_file(const LoadContext& ctx, const gguf_context* gguf, ggml_context* weights,
                                           const char* name) {
  File file(std::fopen(ctx.path.c_str(), "rb"));
  if (file == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", name, ctx.path.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const uint64_t data_offset = gguf_get_data_offset(gguf);
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    // Mapped tensors already show the file's bytes, and their pages are read-only, so reading into
    // them would fault. Views are filled through the tensor they view.
    if (holds(t) || t->view_src != nullptr) continue;
    const char* tname = ggml_get_name(t);
    const int64_t id = find_file_tensor(gguf, tname);
    if (id < 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", name, tname);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!seek_to(file.get(), data_offset, gguf_get_tensor_offset(gguf, id))) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", name, tname);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t bytes = ggml_nbytes(t);
    bool complete = true;
    // Host memory is read into directly, which saves the staging copy; other buffers can only be
    // written through the backend.
    if (t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer)) {
      complete = std::fread(t->data, 1, bytes, file.get()) == bytes;
    } else {
      // The block grows to the largest need seen so far and never beyond kStagingMax. A 40 MiB
      // tensor goes up in chunks of 16, 16 and 8 MiB, each written at its offset `done`; a short
      // read ends the loop before its chunk is uploaded.
      const size_t block = std::min(bytes, kStagingMax);
      if (staging_.size() < block) staging_.resize(block);
      for (size_t done = 0; done < bytes && complete;) {
        const size_t chunk = std::min(staging_.size(), bytes - done);
        complete = std::fread(staging_.data(), 1, chunk, file.get()) == chunk;
        if (complete) ggml_backend_tensor_set(t, staging_.data(), done, chunk);
        done += chunk;
      }
    }
    if (!complete) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", name, tname, bytes);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // The staging block is not needed once every tensor is in place.
  std::vector<uint8_t>().swap(staging_);
  return TRANSCRIBE_OK;
}

transcribe_status load_weights(const LoadContext& ctx, const gguf_context* gguf, ggml_context* weights,
                               const ModelDevices& devices, const transcribe_load_params* params, const char* name,
                               WeightStorage& storage) {
  // When map_file fails, no byte is read; what it had mapped or allocated stays in `storage` until
  // release.
  if (const transcribe_status s = storage.map_file(ctx, gguf, weights, devices, params, name)) return s;
  return storage.read_file(ctx, gguf, weights, name);
}

// Allocates and checks everything first and repoints the model's slots only in the last loop, so
// an early return leaves the model on its F16 tensors. out_ctx and out_buffer are written only
// when a promotion took place; the caller should set them to null beforehand. The sources must
// already hold their data, as their bytes are read here, and must be F16, because that conversion
// is applied to each of them.
transcribe_status promote_conv_pw_f16(const ModelDevices& devices,
                                      std::span<const std::pair<ggml_tensor**, ggml_tensor*>> pairs,
                                      const char* name, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer) {
  if (devices.primary == nullptr || devices.primary_kind != kKindCpu || pairs.empty()) return TRANSCRIBE_OK;
  // Space for the tensor descriptions only; no_alloc leaves the data to the backend buffer made
  // below.
  ggml_init_params params{ggml_tensor_overhead() * pairs.size() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<ggml_tensor*> promoted;
  promoted.reserve(pairs.size());
  for (const auto& [slot, source] : pairs) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(source), source->ne);
    if (t == nullptr) {
      ggml_free(ctx);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The copy keeps the source's name, so lookups and messages by name still fit.
    ggml_set_name(t, ggml_get_name(source));
    promoted.push_back(t);
  }
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, devices.primary);
  if (buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", name);
    ggml_free(ctx);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(GGML_TYPE_F16);
  // Not an error: the model still works with its F16 weights, so the fresh buffer and context are
  // dropped and the slots stay as they were.
  if (traits == nullptr || traits->to_float == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", name);
    safe_buffer_free(buffer);
    ggml_free(ctx);
    return TRANSCRIBE_OK;
  }
  std::vector<uint8_t> half;
  std::vector<float> full;
  // promoted[i] was created from pairs[i], so the index ties copy, source and slot together. For
  // 1000 elements, `half` holds 2000 bytes and `full` 4000; both vectors are reused across the
  // pairs. Going through the backend's get and set makes this independent of where the source
  // lies, mapping or weight buffer.
  for (size_t i = 0; i < pairs.size(); ++i) {
    ggml_tensor* source = pairs[i].second;
    const int64_t n = ggml_nelements(source);
    half.resize(ggml_nbytes(source));
    full.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(source, half.data(), 0, half.size());
    traits->to_float(half.data(), full.data(), n);
    ggml_backend_tensor_set(promoted[i], full.data(), 0, full.size() * sizeof(float));
    *pairs[i].first = promoted[i];
  }
  *out_ctx = ctx;
  *out_buffer = buffer;
  transcribe_log(TRANSCRIBE_LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", name,
                 pairs.size());
  return TRANSCRIBE_OK;
}

// `out` is cleared at the start and again after a short read, so it holds data only when 0 is
// returned. A null gguf counts as an absent tensor and gives 1.
int read_f32_tensor(const gguf_context* gguf, const LoadContext& ctx, const char* tensor, size_t expected,
                    const char* name, std::vector<float>& out) {
  out.clear();
  const int64_t id = gguf != nullptr ? find_file_tensor(gguf, tensor) : -1;
  if (id < 0) return 1;
  const int type = static_cast<int>(gguf_get_tensor_type(gguf, id));
  if (type != GGML_TYPE_F32) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", name, tensor, type,
                   static_cast<int>(GGML_TYPE_F32));
    return 2;
  }
  const size_t bytes = gguf_get_tensor_size(gguf, id);
  // An empty tensor is refused as well, so a return of 0 means at least one value. 320 bytes give
  // 80 floats; 322 would leave half a float and return 3.
  if (bytes == 0 || bytes % sizeof(float) != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", name, tensor,
                   bytes, sizeof(float));
    return 3;
  }
  const size_t count = bytes / sizeof(float);
  if (expected != 0 && expected != count) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", name, tensor, count,
                   expected);
    return 3;
  }
  File file(std::fopen(ctx.path.c_str(), "rb"));
  if (file == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", name, ctx.path.c_str(), tensor);
    return 4;
  }
  if (!seek_to(file.get(), gguf_get_data_offset(gguf), gguf_get_tensor_offset(gguf, id))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", name, tensor);
    return 4;
  }
  out.resize(count);
  const size_t got = std::fread(out.data(), 1, bytes, file.get());
  if (got != bytes) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", name, tensor, got,
                   bytes);
    out.clear();
    return 4;
  }
  return 0;
}

}  // namespace transcribe

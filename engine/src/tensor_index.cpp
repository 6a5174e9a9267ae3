#include "tensor_index.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace transcribe {

TensorIndex::TensorIndex(const gguf_context* gguf) {
  const int64_t n = gguf != nullptr ? gguf_get_n_tensors(gguf) : 0;
  positions_.reserve(static_cast<size_t>(n));
  for (int64_t id = 0; id < n; ++id) positions_.emplace(gguf_get_tensor_name(gguf, id), id);
}

TensorIndex::TensorIndex(const ggml_context* weights) : weights_(weights) { catch_up(); }

void TensorIndex::catch_up() {
  auto* ctx = const_cast<ggml_context*>(weights_);
  if (ctx == nullptr) return;
  ggml_tensor* t = tensors_.empty() ? ggml_get_first_tensor(ctx) : ggml_get_next_tensor(ctx, tensors_.back());
  for (; t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
    positions_.emplace(ggml_get_name(t), static_cast<int64_t>(tensors_.size()));
    tensors_.push_back(t);
  }
}

int64_t TensorIndex::find(std::string_view name) const noexcept {
  const auto it = positions_.find(name);
  return it != positions_.end() ? it->second : -1;
}

ggml_tensor* TensorIndex::tensor(std::string_view name) const noexcept {
  const int64_t at = find(name);
  return at >= 0 && static_cast<size_t>(at) < tensors_.size() ? tensors_[static_cast<size_t>(at)] : nullptr;
}

namespace {

// A registered context; its index is built at its first look-up past
// kSearchesBeforeIndex.
struct Entry {
  const void* context;
  const LoadIndexes* owner;
  bool is_directory;
  int searches = 0;
  std::unique_ptr<TensorIndex> index;
};

// Few entries at a time (two or three per load in progress): a list.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Entry>& registry() {
  static std::vector<Entry> entries;
  return entries;
}

Entry* entry_of(const void* context) {
  for (Entry& e : registry())
    if (e.context == context) return &e;
  return nullptr;
}

// The context's index, built now when this look-up is one too many for
// ggml's search; null while the search still answers (and for a context
// without an entry). Called under the registry's lock.
TensorIndex* index_for(const void* context) {
  Entry* e = entry_of(context);
  if (e == nullptr) return nullptr;
  if (e->index == nullptr) {
    if (e->searches < kSearchesBeforeIndex) {
      ++e->searches;
      return nullptr;
    }
    e->index = e->is_directory ? std::make_unique<TensorIndex>(static_cast<const gguf_context*>(context))
                               : std::make_unique<TensorIndex>(static_cast<const ggml_context*>(context));
  }
  return e->index.get();
}

void register_context(const LoadIndexes* owner, const void* context, bool is_directory) {
  if (context == nullptr) return;
  std::lock_guard lock(registry_mutex());
  if (entry_of(context) != nullptr) return;
  registry().push_back({context, owner, is_directory, 0, nullptr});
}

}  // namespace

LoadIndexes::~LoadIndexes() {
  std::lock_guard lock(registry_mutex());
  std::erase_if(registry(), [this](const Entry& e) { return e.owner == this; });
}

void LoadIndexes::add(const gguf_context* gguf) { register_context(this, gguf, true); }

void LoadIndexes::add(const ggml_context* weights) { register_context(this, weights, false); }

void forget_tensor_index(const void* context) noexcept {
  if (context == nullptr) return;
  std::lock_guard lock(registry_mutex());
  std::erase_if(registry(), [context](const Entry& e) { return e.context == context; });
}

int64_t find_file_tensor(const gguf_context* gguf, const char* name) noexcept {
  if (gguf == nullptr || name == nullptr) return -1;
  {
    std::lock_guard lock(registry_mutex());
    if (const TensorIndex* index = index_for(gguf)) return index->find(name);
  }
  return gguf_find_tensor(gguf, name);
}

ggml_tensor* find_weight(const ggml_context* weights, const char* name) noexcept {
  if (weights == nullptr || name == nullptr) return nullptr;
  {
    std::lock_guard lock(registry_mutex());
    if (TensorIndex* index = index_for(weights)) {
      // A context only grows: tensors made after the index was built join it.
      index->catch_up();
      return index->tensor(name);
    }
  }
  return ggml_get_tensor(const_cast<ggml_context*>(weights), name);
}

}  // namespace transcribe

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

struct Entry {
  const void* context;
  const LoadIndexes* owner;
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

TensorIndex* index_of(const void* context) {
  for (Entry& e : registry())
    if (e.context == context) return e.index.get();
  return nullptr;
}

template <typename Context>
void register_index(const LoadIndexes* owner, const Context* context) {
  if (context == nullptr) return;
  {
    std::lock_guard lock(registry_mutex());
    if (index_of(context) != nullptr) return;
  }
  // Built outside the lock: one pass over the context, which only this load
  // reads.
  auto index = std::make_unique<TensorIndex>(context);
  std::lock_guard lock(registry_mutex());
  if (index_of(context) != nullptr) return;
  registry().push_back({context, owner, std::move(index)});
}

}  // namespace

LoadIndexes::~LoadIndexes() {
  std::lock_guard lock(registry_mutex());
  std::erase_if(registry(), [this](const Entry& e) { return e.owner == this; });
}

void LoadIndexes::add(const gguf_context* gguf) { register_index(this, gguf); }

void LoadIndexes::add(const ggml_context* weights) { register_index(this, weights); }

void forget_tensor_index(const void* context) noexcept {
  if (context == nullptr) return;
  std::lock_guard lock(registry_mutex());
  std::erase_if(registry(), [context](const Entry& e) { return e.context == context; });
}

int64_t find_file_tensor(const gguf_context* gguf, const char* name) noexcept {
  if (gguf == nullptr || name == nullptr) return -1;
  {
    std::lock_guard lock(registry_mutex());
    if (const TensorIndex* index = index_of(gguf)) return index->find(name);
  }
  return gguf_find_tensor(gguf, name);
}

ggml_tensor* find_weight(const ggml_context* weights, const char* name) noexcept {
  if (weights == nullptr || name == nullptr) return nullptr;
  {
    std::lock_guard lock(registry_mutex());
    if (TensorIndex* index = index_of(weights)) {
      // A context only grows: tensors made after the index was built join it.
      index->catch_up();
      return index->tensor(name);
    }
  }
  return ggml_get_tensor(const_cast<ggml_context*>(weights), name);
}

}  // namespace transcribe

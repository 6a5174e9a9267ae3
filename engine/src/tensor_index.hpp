// Tensors found by name in constant time during a model load. ggml's own
// look-ups (gguf_find_tensor, ggml_get_tensor) compare the name with every
// tensor before the one they find, so a loader that looks each of a file's
// tensors up by name spends time quadratic in the tensor count: a crafted
// file of 100,000 tensors held the loading thread for minutes. A load
// instead indexes each tensor directory and weight context it searches
// often, once, in one pass, and every look-up of the engine goes through
// find_file_tensor or find_weight, which answer from that index while the
// load lasts.
#pragma once

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace transcribe {

// Name to position over one tensor directory or weight context. The keys
// point into the context's own names, so an index lives no longer than its
// context, and no loader renames a tensor it indexed. The first of two
// tensors of one name wins, as in ggml's search.
class TensorIndex {
 public:
  TensorIndex() = default;
  // The tensor directory of a GGUF file: a name's tensor id.
  explicit TensorIndex(const gguf_context* gguf);
  // A weight context: a name's tensor, in the order of the context.
  explicit TensorIndex(const ggml_context* weights);

  // The id (directory) or position (context), -1 when no tensor has the name.
  int64_t find(std::string_view name) const noexcept;
  // The context's tensor of that name, null when none (context indexes only).
  ggml_tensor* tensor(std::string_view name) const noexcept;
  size_t size() const noexcept { return positions_.size(); }

  // Adds the tensors made in the weight context since the index last saw
  // it (ggml appends them); nothing for a directory index.
  void catch_up();

 private:
  const ggml_context* weights_ = nullptr;
  std::unordered_map<std::string_view, int64_t> positions_;
  std::vector<ggml_tensor*> tensors_;
};

// A context's first look-ups go through ggml's search, each as costly as
// building its index; the next one builds the index. So a load pays for no
// index of a context it hardly searches (a file refused before its tensors
// are bound, the front-end tables of a directory), and never more than a
// few searches on top of one pass.
inline constexpr int kSearchesBeforeIndex = 8;

// The indexes of one load. While it lives, find_file_tensor and find_weight
// answer for the contexts added to it from their index (once built); a
// context freed before it is withdrawn by forget_tensor_index (the GGUF
// handles' deleter and the weight release do that). Not copyable: the
// registration belongs to this object.
class LoadIndexes {
 public:
  LoadIndexes() = default;
  ~LoadIndexes();
  LoadIndexes(const LoadIndexes&) = delete;
  LoadIndexes& operator=(const LoadIndexes&) = delete;

  // Registers the context for indexing; one already registered, or null,
  // is left.
  void add(const gguf_context* gguf);
  void add(const ggml_context* weights);
};

// Withdraws the index of a context that is about to be freed, whichever
// load added it; nothing for a context without one.
void forget_tensor_index(const void* context) noexcept;

// The tensor's id in the directory, -1 when absent. Through the load's
// index when the directory has one, else ggml's search.
int64_t find_file_tensor(const gguf_context* gguf, const char* name) noexcept;
// The context's tensor of that name, null when absent (or no context).
// Through the load's index when the context has one, else ggml's search.
ggml_tensor* find_weight(const ggml_context* weights, const char* name) noexcept;

}  // namespace transcribe

// Placing a family's weight tensors: tensors stored in the file exactly as
// needed in memory point into a read-only mapping of the file when the
// primary device computes from host memory; all others get a buffer on the
// primary backend and are copied from the file.
#pragma once

#include "devices.hpp"
#include "model_loading.hpp"
#include "platform/file_map.hpp"
#include "product_layout.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace transcribe {

// One model's weights. Released by the model's destructor (also after a
// load that failed half-way).
class WeightStorage {
 public:
  WeightStorage() = default;
  WeightStorage(const WeightStorage&) = delete;
  WeightStorage& operator=(const WeightStorage&) = delete;
  ~WeightStorage() { release(); }

  // Maps what can be mapped and allocates the weight buffer for the rest;
  // copies nothing. 0, 1 (missing inputs), 7 or 8.
  transcribe_status map_file(const LoadContext& ctx, const gguf_context* gguf, ggml_context* weights,
                             const ModelDevices& devices, const transcribe_load_params* params, const char* name);
  // Copies the bytes of every tensor not in the mapping; 0 or 4.
  transcribe_status read_file(const LoadContext& ctx, const gguf_context* gguf, ggml_context* weights,
                              const char* name);
  // Frees the product buffer, the mapped buffer, then the weight buffer, then unmaps; a second
  // call does nothing.
  void release() noexcept;
  void unmap() noexcept;
  // Whether the tensor's bytes are the mapped file's (never to be written).
  bool holds(const ggml_tensor* tensor) const noexcept;

  const void* mapped_view() const noexcept { return view_.data; }
  uint64_t mapped_size() const noexcept { return view_.size; }
  ggml_backend_buffer_t mapped_buffer() const noexcept { return mapped_buffer_; }
  ggml_backend_buffer_t weight_buffer() const noexcept { return weight_buffer_; }
  // The buffer of the processor's own product layout; null when nothing is
  // in it.
  ggml_backend_buffer_t product_buffer() const noexcept { return product_buffer_; }

  // Per-load counts and the reason weights were copied.
  struct Counters {
    size_t mapped = 0;
    uint64_t mapped_bytes = 0;
    size_t converted = 0;
    size_t misaligned = 0;
  };

 private:
  friend transcribe_status map_tensors_in_place(const LoadContext&, const gguf_context*, ggml_context*,
                                                ggml_backend_dev_t, const char*, WeightStorage&, Counters&,
                                                std::string&);
  friend transcribe_status alloc_weight_buffer(ggml_context*, const ModelDevices&, const char*, WeightStorage&);

  friend void settle_product_layout(ggml_backend_sched_t sched, const ggml_cgraph* graph);
  // On a processor primary (a request of 0, 1 or 4) whose device offers a
  // buffer type of its own layout for matrix products (AMX tiles, or the
  // CPU's repacked blocks), picks the quantized matrices of the shared
  // FastConformer blocks that the layout multiplies, and marks them so that
  // every graph multiplies them with ggml's products (in_product_layout).
  // The first buffer type that takes any matrix takes all it can.
  void choose_products(const gguf_context* gguf, ggml_context* weights, const ModelDevices& devices,
                       const char* name);
  // With the model's first graph: keeps the picked matrices whose every
  // reader there is a product the layout accepts, then moves them.
  void settle_pending(const ggml_cgraph* graph);
  // Moves the kept matrices into a buffer of the layout's type; on no
  // memory they stay where they are.
  void place_pending();
  void forget_pending() noexcept;

  platform::FileView view_;
  std::vector<ggml_tensor*> pending_;
  std::vector<ggml_tensor*> placed_;
  ProductLayout pending_layout_;
  ggml_backend_dev_t pending_device_ = nullptr;
  std::string pending_name_;
  ggml_backend_buffer_t product_buffer_ = nullptr;
  ggml_backend_buffer_t mapped_buffer_ = nullptr;
  ggml_backend_buffer_t weight_buffer_ = nullptr;
  // Staging block for uploads to device memory, reused for all tensors.
  std::vector<uint8_t> staging_;
};

// Settles the layout of the matrices that the loads of models whose primary
// backend is in the scheduler picked, with the first graph allocated on it
// (after everything a family reads of its weights at load): a matrix moves
// only when every node of the graph that reads it is a product the layout
// accepts; those the graph reads otherwise, or not at all, stay plain for
// good. Those moved from the file's mapping give their pages back; those
// copied at load keep their first copy. Once per load; alloc_graph_logged
// calls it.
void settle_product_layout(ggml_backend_sched_t sched, const ggml_cgraph* graph);

// map_file, then read_file: what every family's load hook calls once its
// weight tensors exist and its devices are chosen.
transcribe_status load_weights(const LoadContext& ctx, const gguf_context* gguf, ggml_context* weights,
                               const ModelDevices& devices, const transcribe_load_params* params, const char* name,
                               WeightStorage& storage);

// The mapping attempt of map_file: 0, or 8 when the device accepted the
// mapping and then refused a tensor.
transcribe_status map_tensors_in_place(const LoadContext& ctx, const gguf_context* gguf, ggml_context* weights,
                                       ggml_backend_dev_t device, const char* name, WeightStorage& storage,
                                       WeightStorage::Counters& counters, std::string& reason);

// Allocates the weight buffer alone for every tensor without memory (legacy
// loaders fill the tensors themselves): 0, 7 or 8.
transcribe_status alloc_weight_buffer(ggml_context* weights, const ModelDevices& devices, const char* name,
                                      WeightStorage& storage);

// On a CPU primary, replaces F16 point-wise convolution weights by F32
// copies: each pair is (the model's tensor slot, its F16 tensor); the slot
// is repointed. The new tensors' context and buffer go to the caller. 0 or 7.
transcribe_status promote_conv_pw_f16(const ModelDevices& devices,
                                      std::span<const std::pair<ggml_tensor**, ggml_tensor*>> pairs,
                                      const char* name, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer);

// Reads a small F32 table from the file: 0 read, 1 absent (no message),
// 2 wrong type, 3 wrong size, 4 input failure. expected 0 takes any count.
int read_f32_tensor(const gguf_context* gguf, const LoadContext& ctx, const char* tensor, size_t expected,
                    const char* name, std::vector<float>& out);

}  // namespace transcribe

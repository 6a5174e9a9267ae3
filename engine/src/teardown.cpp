/*
 * Frees ggml backends, buffers and schedulers without letting an exception out, and runs a layout
 * step and a placement check before a graph is allocated or reserved. The alloc path also reports
 * compute-buffer sizes, comparing them with a table keyed by scheduler address. That table is
 * shared by all threads under one mutex. release_sched ties the two halves together: it frees the
 * scheduler and then drops its row from the table.
 */
#include "teardown.hpp"

#include "env.hpp"
#include "log.hpp"
#include "product_layout.hpp"
#include "weight_storage.hpp"

#include <cstddef>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace transcribe {
namespace {

// The callers are noexcept, so an exception leaving free() would end the process; both handlers
// turn it into a warning instead. The injected fault is thrown after free() has run, so testing
// the handler leaks nothing.
template <class Free>
void teardown_guard(const char* name, Free&& free) noexcept {
  try {
    free();
    if (env_str("TRANSCRIBE_TEST_TEARDOWN_THROW") != nullptr)
      throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
  } catch (const std::exception& e) {
    transcribe_log(TRANSCRIBE_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", name,
                   e.what());
  } catch (...) {
    transcribe_log(TRANSCRIBE_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)",
                   name);
  }
}

// Marks a backend whose size was not reported yet. Zero would not do, because a first real size of
// 0 bytes would then look unchanged and go unlogged.
constexpr size_t kNotReported = std::numeric_limits<size_t>::max();

std::mutex g_sched_mutex;
std::unordered_map<const void*, std::vector<size_t>> g_sched_sizes;

}  // namespace

void safe_backend_free(ggml_backend_t backend) noexcept {
  if (backend == nullptr) return;
  teardown_guard("ggml_backend_free", [backend] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer_t buffer) noexcept {
  if (buffer == nullptr) return;
  teardown_guard("ggml_backend_buffer_free", [buffer] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched_t sched) noexcept {
  if (sched == nullptr) return;
  teardown_guard("ggml_backend_sched_free", [sched] { ggml_backend_sched_free(sched); });
}

void release_sched(ggml_backend_sched_t& sched, ggml_context*& ctx) noexcept {
  if (sched != nullptr) {
    safe_sched_free(sched);
    // The freed pointer is used only as a map key here. This must come before the slot is cleared,
    // or the key would be lost.
    forget_sched_buffers(sched);
    sched = nullptr;
  }
  if (ctx != nullptr) {
    ggml_free(ctx);
    ctx = nullptr;
  }
}

namespace {

// ggml's split asserts on a node that no backend accepts: such a graph is
// refused here, with the node named.
bool settle_and_check(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* log_name, int site) {
  settle_product_layout(sched, graph);
  std::string why;
  if (graph_placeable(sched, graph, why)) return true;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s@%d: the graph cannot be scheduled: %s", log_name, site, why.c_str());
  return false;
}

}  // namespace

bool alloc_graph_logged(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* log_name, int site,
                        long long extent) {
  if (!settle_and_check(sched, graph, log_name, site)) return false;
  if (!ggml_backend_sched_alloc_graph(sched, graph)) return false;
  log_sched_buffers(sched, log_name, site, extent);
  return true;
}

bool reserve_graph_logged(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* log_name, int site) {
  return settle_and_check(sched, graph, log_name, site) && ggml_backend_sched_reserve(sched, graph);
}

void log_sched_buffers(ggml_backend_sched_t sched, const char* log_name, int site, long long extent) {
  // Changes are gathered under the lock and logged after it is released, so no log call runs while
  // the mutex is held. Being thread_local, the vector keeps its capacity between calls.
  thread_local std::vector<std::pair<const char*, size_t>> changes;
  changes.clear();
  {
    std::lock_guard lock(g_sched_mutex);
    std::vector<size_t>& record = g_sched_sizes[sched];
    const int n = ggml_backend_sched_get_n_backends(sched);
    // A new row is empty, so its length differs from n and every slot is set to kNotReported; each
    // backend is then reported once.
    if (record.size() != static_cast<size_t>(n)) record.assign(static_cast<size_t>(n), kNotReported);
    for (int i = 0; i < n; ++i) {
      ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
      const size_t size = ggml_backend_sched_get_buffer_size(sched, backend);
      if (record[static_cast<size_t>(i)] == size) continue;
      record[static_cast<size_t>(i)] = size;
      changes.emplace_back(ggml_backend_name(backend), size);
    }
  }
  for (const auto& [name, size] : changes) {
    // Decimal megabytes: 52,428,800 bytes is shown as 52.4 MB.
    const double mb = static_cast<double>(size) / 1e6;
    if (extent < 0)
      transcribe_log(TRANSCRIBE_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB", log_name, site, name, mb);
    else
      transcribe_log(TRANSCRIBE_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB (extent %lld)", log_name, site, name,
                     mb, extent);
  }
}

void forget_sched_buffers(ggml_backend_sched_t sched) noexcept {
  try {
    std::lock_guard lock(g_sched_mutex);
    g_sched_sizes.erase(sched);
  } catch (...) {
    // A mutex that cannot be locked leaves the record; nothing to report.
  }
}

}  // namespace transcribe

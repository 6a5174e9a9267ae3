// The self- and cross-attention cache of a Moonshine session, in its plain
// and batched forms: four tensors in one cleared backend buffer.
#include "arch/moonshine/moonshine.hpp"

#include "checked_math.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"

#include <cstdio>

namespace transcribe::moonshine {
namespace {

// Sets up the cache in a fixed order: release the old one, size the tensors, create a context,
// describe the four tensors, allocate one buffer for them, then clear it. Every failure returns
// false and leaves the cache released, never half built. The batched flag changes only the
// logging: a batched failure stays quiet here.
bool make_cache(SelfCrossKvCache& cache, ggml_backend_t backend, int n_ctx, int cross_len, int d, int n_layers,
                int n_batch, ggml_type type, const char* family, bool batched) {
  // Releasing first means a repeated init does not leak the earlier buffer and context.
  kv_cache_free(cache);
  const auto width = checked_mul(int64_t{d}, int64_t{n_layers});
  const auto rows = width ? checked_mul(*width, int64_t{n_batch}) : std::nullopt;
  const auto self_n = rows ? checked_mul(*rows, int64_t{n_ctx}) : std::nullopt;
  const auto cross_n = rows ? checked_mul(*rows, int64_t{cross_len}) : std::nullopt;
  // Four bytes is the F32 element size, so an F16 cache is checked against twice its real need.
  // With d 288, 6 layers, one batch and n_ctx 448, self_n is 774144 elements, or 3096576 bytes.
  // The later doubling counts K and V.
  const auto self_bytes = self_n ? checked_mul(*self_n, int64_t{4}) : std::nullopt;
  const auto cross_bytes = cross_n ? checked_mul(*cross_n, int64_t{4}) : std::nullopt;
  const auto total = self_bytes && cross_bytes ? checked_add(*self_bytes, *cross_bytes) : std::nullopt;
  const auto twice = total ? checked_mul(*total, int64_t{2}) : std::nullopt;
  // Sizes that cannot be represented fail like an allocation (the caller
  // reports out of memory).
  if (backend == nullptr || n_ctx < 1 || cross_len < 1 || d < 1 || n_layers < 1 || n_batch < 1 || !twice)
    return false;
  char message[96];
  std::snprintf(message, sizeof message, "%s kv_cache: ggml_init failed", family);
  cache.ctx = new_tensor_context(4, 0, true, batched ? nullptr : message);
  if (cache.ctx == nullptr) return false;
  cache.self_k = ggml_new_tensor_1d(cache.ctx, type, *self_n);
  cache.self_v = ggml_new_tensor_1d(cache.ctx, type, *self_n);
  cache.cross_k = ggml_new_tensor_1d(cache.ctx, type, *cross_n);
  cache.cross_v = ggml_new_tensor_1d(cache.ctx, type, *cross_n);
  ggml_set_name(cache.self_k, "kv_self_k");
  ggml_set_name(cache.self_v, "kv_self_v");
  ggml_set_name(cache.cross_k, "kv_cross_k");
  ggml_set_name(cache.cross_v, "kv_cross_v");
  // This call allocates for the tensors the context already holds, so all four must be created
  // before it.
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
  if (cache.buffer == nullptr) {
    if (!batched) transcribe_log(kLogError, "%s kv_cache: buffer alloc failed", family);
    kv_cache_free(cache);
    return false;
  }
  // A step reads a fixed window that can include rows not written yet. Stray memory there could
  // hold a NaN, which would survive even a masked score.
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_ctx = n_ctx;
  cache.cross_len = cross_len;
  cache.n_batch = n_batch;
  cache.n_past = cache.n_written = 0;
  cache.cross_ready = false;
  return true;
}

}  // namespace

bool kv_cache_init(SelfCrossKvCache& cache, ggml_backend_t backend, int n_ctx, int cross_len, int d, int n_layers,
                   ggml_type type, const char* family) {
  // The type is tested before make_cache runs, so a refused type leaves an existing cache
  // untouched.
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    transcribe_log(kLogError, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", family, static_cast<int>(type));
    return false;
  }
  return make_cache(cache, backend, n_ctx, cross_len, d, n_layers, 1, type, family, false);
}

bool kv_cache_init_batched(SelfCrossKvCache& cache, ggml_backend_t backend, int n_ctx, int cross_len, int d,
                           int n_layers, int n_batch, ggml_type type, const char* family) {
  // A batch of one, zero or less becomes a plain cache with n_batch 1, and its failures are
  // logged.
  if (n_batch <= 1) return kv_cache_init(cache, backend, n_ctx, cross_len, d, n_layers, type, family);
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    transcribe_log(kLogError, "%s kv_cache(batched): unsupported kv_type", family);
    return false;
  }
  return make_cache(cache, backend, n_ctx, cross_len, d, n_layers, n_batch, type, family, true);
}

void kv_cache_free(SelfCrossKvCache& cache) noexcept {
  safe_buffer_free(cache.buffer);
  if (cache.ctx != nullptr) ggml_free(cache.ctx);
  // The tensors lived in the freed context, so the assignment drops their pointers together with
  // the sizes and counters.
  cache = SelfCrossKvCache{};
}

void kv_cache_reset(SelfCrossKvCache& cache) noexcept {
  // The allocation and its sizes stay, so the same cache can serve another run. Without a buffer
  // only the counters and the flag are reset.
  if (cache.buffer != nullptr) ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_past = cache.n_written = 0;
  cache.cross_ready = false;
}

}  // namespace transcribe::moonshine

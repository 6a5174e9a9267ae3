/*
 * Creates, grows and frees the key/value cache and picks its sizes. Keys and values are two flat
 * tensors of equal length, laid out layer by layer. Both init functions end in kv_allocate, which
 * replaces the old cache only once the new one is complete; kv_cache_grow uses the same path and
 * carries the stored positions over. A successful init or grow changes the tensor pointers, so
 * graphs built on the old ones must be rebuilt.
 */
#include "causal_lm/causal_lm.hpp"

#include "checked_math.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace transcribe {

namespace {

constexpr int kDefaultPrefillChunk = 2048;
constexpr int kMaxPrefillChunk = 32768;

// type is passed as the format string itself and must hold exactly one %d; alloc is printed
// through %s and also heads the message for bad dimensions.
struct KvMessages {
  const char* type;
  const char* init;
  const char* alloc;
};

constexpr KvMessages kPlainMessages{"causal_lm kv_init: unsupported kv_type=%d", "causal_lm kv_init: ggml_init failed",
                                    "causal_lm kv_init: buffer alloc failed"};
constexpr KvMessages kBatchedMessages{"causal_lm kv_init_batched: unsupported kv_type=%d",
                                      "causal_lm kv_init_batched: ggml_init failed",
                                      "causal_lm kv_init_batched: buffer alloc failed"};

bool kv_allocate(KvCache& kv, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_head, int n_layers, int n_seq,
                 ggml_type type, const KvMessages& msg) {
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    transcribe_log(kLogError, msg.type, static_cast<int>(type));
    return false;
  }
  // Elements per tensor; an overflow leaves n empty and is rejected below. 4096 positions * 128 *
  // 8 heads * 28 layers * 1 sequence gives 117440512, which is 224 MiB as F16, for k and again for
  // v.
  std::optional<int64_t> n = checked_mul(int64_t{n_ctx}, int64_t{head_dim});
  if (n) n = checked_mul(*n, int64_t{n_kv_head});
  if (n) n = checked_mul(*n, int64_t{n_layers});
  if (n) n = checked_mul(*n, int64_t{n_seq});
  if (backend == nullptr || n_ctx <= 0 || head_dim <= 0 || n_kv_head <= 0 || n_layers <= 0 || !n) {
    transcribe_log(kLogError, "%s (n_ctx=%d head_dim=%d n_kv_head=%d layers=%d seqs=%d)", msg.alloc, n_ctx, head_dim,
                   n_kv_head, n_layers, n_seq);
    return false;
  }
  ggml_context* ctx = new_tensor_context(2, 0, true, msg.init);
  if (ctx == nullptr) return false;
  ggml_tensor* k = ggml_new_tensor_1d(ctx, type, *n);
  ggml_tensor* v = ggml_new_tensor_1d(ctx, type, *n);
  ggml_set_name(k, n_seq > 1 ? "kv_self_k_batched" : "kv_self_k");
  ggml_set_name(v, n_seq > 1 ? "kv_self_v_batched" : "kv_self_v");
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buffer == nullptr) {
    transcribe_log(kLogError, "%s", msg.alloc);
    ggml_free(ctx);
    return false;
  }
  // Attention may cover positions not yet written. Leftover bytes that read as NaN would survive
  // adding a mask of minus infinity, zeros do not disturb it.
  ggml_backend_buffer_clear(buffer, 0);
  kv_cache_free(kv);
  kv.k = k;
  kv.v = v;
  kv.ctx = ctx;
  kv.buffer = buffer;
  kv.n_ctx = n_ctx;
  kv.n_past = kv.n_filled = 0;
  kv.n_seq = n_seq;
  return true;
}

}  // namespace

bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_head, int n_layers,
                   ggml_type type) {
  return kv_allocate(kv, backend, n_ctx, head_dim, n_kv_head, n_layers, 1, type, kPlainMessages);
}

bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_head,
                           int n_layers, int n_seq, ggml_type type) {
  // Zero or negative counts are treated as one sequence, so kv_allocate, which does not test n_seq
  // for sign, receives a positive value.
  if (n_seq <= 1) return kv_cache_init(kv, backend, n_ctx, head_dim, n_kv_head, n_layers, type);
  return kv_allocate(kv, backend, n_ctx, head_dim, n_kv_head, n_layers, n_seq, type, kBatchedMessages);
}

bool kv_cache_grow(KvCache& kv, ggml_backend_t backend, int new_n_ctx, int head_dim, int n_kv_head, int n_layers) {
  if (kv.k == nullptr || kv.v == nullptr || kv.n_seq > 1 || kv.n_ctx >= new_n_ctx) {
    transcribe_log(kLogError, "causal_lm kv_grow: refused (n_ctx=%d new=%d seqs=%d)", kv.n_ctx, new_n_ctx, kv.n_seq);
    return false;
  }
  const int64_t width = int64_t{head_dim} * n_kv_head;
  if (head_dim <= 0 || n_kv_head <= 0 || n_layers <= 0 ||
      width * kv.n_ctx * n_layers != ggml_nelements(kv.k)) {
    transcribe_log(kLogError, "causal_lm kv_grow: geometry does not match the cache (head_dim=%d n_kv_head=%d layers=%d)",
                   head_dim, n_kv_head, n_layers);
    return false;
  }
  KvCache grown;
  if (!kv_cache_init(grown, backend, new_n_ctx, head_dim, n_kv_head, n_layers, kv.k->type)) return false;
  const size_t elem = ggml_type_size(kv.k->type);
  // The clamp keeps the copy inside one layer of the old cache; an empty cache gives 0 bytes and
  // skips the copying.
  const int64_t positions = std::clamp<int64_t>(kv.n_past, 0, kv.n_ctx);
  const size_t bytes = static_cast<size_t>(width * positions) * elem;
  std::vector<uint8_t> scratch(bytes);
  // Each layer is moved on its own because its start depends on n_ctx: with width 1024, growing
  // from 1024 to 2048 positions moves layer 1 from element 1048576 to 2097152. Positions past the
  // copied ones keep the zeros of the fresh buffer.
  for (auto [from, to] : {std::pair{kv.k, grown.k}, std::pair{kv.v, grown.v}}) {
    for (int j = 0; j < n_layers && bytes > 0; ++j) {
      ggml_backend_tensor_get(from, scratch.data(), static_cast<size_t>(j * kv.n_ctx * width) * elem, bytes);
      ggml_backend_tensor_set(to, scratch.data(), static_cast<size_t>(j * grown.n_ctx * width) * elem, bytes);
    }
  }
  grown.n_past = kv.n_past;
  grown.n_filled = kv.n_filled;
  kv_cache_free(kv);
  // The struct copy hands buffer and context over to kv, so grown is not freed here.
  kv = grown;
  return true;
}

// n_ctx and n_seq keep their old values; an empty cache is recognised by its null pointers.
void kv_cache_free(KvCache& kv) noexcept {
  if (kv.buffer != nullptr) ggml_backend_buffer_free(kv.buffer);
  if (kv.ctx != nullptr) ggml_free(kv.ctx);
  kv.buffer = nullptr;
  kv.ctx = nullptr;
  kv.k = kv.v = nullptr;
  kv.n_past = kv.n_filled = 0;
}

// Rounds up to 1024, 2048, 4096 or a multiple of 4096, then caps at maximum: 3000 gives 4096, 5000
// gives 8192, but 6000 if that is the maximum. The cap can leave less than needed, so callers must
// compare.
int kv_capacity_for(int needed, int maximum) noexcept {
  if (maximum <= 0) return 0;
  if (needed > 4096) {
    const int64_t rounded = (int64_t{needed} + 4095) / 4096 * 4096;
    return static_cast<int>(std::min<int64_t>(maximum, rounded));
  }
  const int size = needed <= 1024 ? 1024 : needed <= 2048 ? 2048 : 4096;
  return std::min(size, maximum);
}

int prefill_chunk_size() {
  const char* text = env_str("TRANSCRIBE_PREFILL_CHUNK");
  if (text == nullptr) return kDefaultPrefillChunk;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Text without digits and values beyond long become 0, which fails the range test, so they share
  // the warning and the default with inputs such as -5 or 40000.
  const long parsed = end == text || errno == ERANGE ? 0 : value;
  if (parsed >= 1 && parsed <= kMaxPrefillChunk) return static_cast<int>(parsed);
  transcribe_log(kLogWarn, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) — using %d", text, kMaxPrefillChunk,
                 kDefaultPrefillChunk);
  return kDefaultPrefillChunk;
}

}  // namespace transcribe

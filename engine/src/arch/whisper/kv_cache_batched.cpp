// The batched form of a session's attention caches: one row of positions
// per utterance in every layer, in one cleared backend buffer.
#include "whisper.hpp"

#include "checked_math.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

namespace transcribe::whisper {

// Allocates self- and cross-attention key and value storage for n_seq utterances as four flat
// tensors in one backend buffer, or hands over to kv_cache_init when there is a single row or
// none. A false result means no new cache was set up. On success the counters describe an empty
// cache whose cross part still has to be filled.
bool kv_cache_init_batched(WhisperKvCache& kv, ggml_backend_t backend, int n_ctx, int T, int d_model, int n_layers,
                           int n_seq, ggml_type type) {
  if (n_seq <= 1) return kv_cache_init(kv, backend, n_ctx, T, d_model, n_layers, type);
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    transcribe_log(kLogError, "whisper kv_cache(batched): unsupported kv_type=%d", static_cast<int>(type));
    return false;
  }
  // An unsupported type has already returned above with the old cache untouched; from here on the
  // old cache is given up, even if the sizes turn out invalid.
  kv_cache_free(kv);
  const auto width = checked_mul(int64_t{d_model}, int64_t{n_layers});
  const auto rows = width ? checked_mul(*width, int64_t{n_seq}) : std::nullopt;
  // With d_model 384, 4 layers, 2 rows and n_ctx 448 this is 384 * 4 * 2 * 448 = 1376256 elements.
  // An overflow in one product leaves the later ones empty, so the test below sees it.
  const auto self_n = rows ? checked_mul(*rows, int64_t{n_ctx}) : std::nullopt;
  const auto cross_n = rows ? checked_mul(*rows, int64_t{T}) : std::nullopt;
  if (backend == nullptr || n_ctx <= 0 || T <= 0 || d_model <= 0 || n_layers <= 0 || !self_n || !cross_n) {
    transcribe_log(kLogError, "whisper kv_cache(batched): invalid sizes (n_ctx %d, T %d, d_model %d, n_layers %d, n_seq %d)",
                   n_ctx, T, d_model, n_layers, n_seq);
    return false;
  }
  kv.ctx = new_tensor_context(4, 0, true, "whisper kv_cache(batched): ggml_init failed");
  if (kv.ctx == nullptr) return false;
  kv.kv_self_k = ggml_new_tensor_1d(kv.ctx, type, *self_n);
  kv.kv_self_v = ggml_new_tensor_1d(kv.ctx, type, *self_n);
  kv.kv_cross_k = ggml_new_tensor_1d(kv.ctx, type, *cross_n);
  kv.kv_cross_v = ggml_new_tensor_1d(kv.ctx, type, *cross_n);
  ggml_set_name(kv.kv_self_k, "kv_self_k_b");
  ggml_set_name(kv.kv_self_v, "kv_self_v_b");
  ggml_set_name(kv.kv_cross_k, "kv_cross_k_b");
  ggml_set_name(kv.kv_cross_v, "kv_cross_v_b");
  kv.buffer = ggml_backend_alloc_ctx_tensors(kv.ctx, backend);
  if (kv.buffer == nullptr) {
    transcribe_log(kLogError, "whisper kv_cache(batched): buffer alloc failed");
    kv_cache_free(kv);
    return false;
  }
  ggml_backend_buffer_clear(kv.buffer, 0);
  kv.n_ctx = n_ctx;
  kv.n_seq = n_seq;
  kv.n_past = kv.n_filled = 0;
  kv.n_cross = kv.n_cross_padded = T;
  kv.cross_filled = false;
  return true;
}

}  // namespace transcribe::whisper

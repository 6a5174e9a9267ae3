// The chat-model decoder shared by the families that decode text with a
// causal transformer (rotary positions, grouped key/value heads): the layer
// in its prefill and step forms, the KV cache, the packed gate/up weights
// and the batched greedy continuation after a batched prefill.
#pragma once

#include "batch.hpp"
#include "session.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe {

struct CausalLmHParams {
  int32_t n_head = 0;
  int32_t n_kv_head = 0;  // divides n_head; n_head / n_kv_head query heads share one KV head
  int32_t head_dim = 0;
  int32_t n_ctx_orig = 0;  // context the rotary frequency scaling refers to
  float rms_eps = 0.0f;
  float rope_base = 0.0f;
  float attn_scale = 0.0f;      // > 0: the score scale in place of 1/sqrt(head_dim)
  float residual_scale = 1.0f;  // factor on the attention and feed-forward outputs before each residual add
};

// One layer's tensors; owned by the model's weight storage or, for the
// packed gate/up matrix, by a WeightsCtx.
struct CausalLayerWeights {
  ggml_tensor* attn_norm = nullptr;  // [n_embd]
  ggml_tensor* ffn_norm = nullptr;   // [n_embd]
  ggml_tensor* wq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* wo = nullptr;
  ggml_tensor* q_norm = nullptr;     // [head_dim], optional
  ggml_tensor* k_norm = nullptr;     // [head_dim], optional
  ggml_tensor* gate_up = nullptr;    // [n_embd, 2 * n_ff], gate rows first
  ggml_tensor* down = nullptr;
  ggml_tensor* ffn_scale = nullptr;  // [n_embd], optional factor after the FFN norm
};

struct CausalBlockOptions {
  bool use_flash = false;
  bool last_only = false;  // keep only the last position after the attention residual
  int32_t slot = 0;        // sequence inside a cache of several sequences
  int32_t n_slots = 1;     // sequences per layer in that cache
};

// Keys and values of every layer, position-major: layer, sequence,
// position, KV head, head_dim values (see kv_element_offset).
struct KvCache {
  ggml_tensor* k = nullptr;  // 1-D, n_ctx * n_kv_head * head_dim * layers * n_seq
  ggml_tensor* v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;     // positions per sequence and layer
  int32_t n_past = 0;    // maintained by the family; bounds the copy of kv_cache_grow
  int32_t n_filled = 0;  // maintained by the family
  int32_t n_seq = 1;
};

// Element offset of (layer, sequence, position, KV head) in a cache of
// n_seq sequences of n_ctx positions each.
inline int64_t kv_element_offset(int64_t layer, int64_t seq, int64_t pos, int64_t head, int64_t n_seq,
                                 int64_t n_ctx, int64_t head_dim, int64_t n_kv_head) {
  return ((layer * n_seq + seq) * n_ctx + pos) * (n_kv_head * head_dim) + head * head_dim;
}

// Extra weight tensors (the packed gate/up matrices) and their buffer.
struct WeightsCtx {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

struct GateUpEntry {
  ggml_tensor* gate = nullptr;   // [n_embd, n_ff]
  ggml_tensor* up = nullptr;     // [n_embd, n_ff]
  ggml_tensor** dest = nullptr;  // receives the packed [n_embd, 2 * n_ff] tensor
};

struct BatchedDecodeStart {
  std::vector<char> active;
  std::vector<int32_t> first_token;  // first generated token of each row
  std::vector<int32_t> position;     // where that token is written (the prompt length)
};

struct BatchedDecodeStats {
  int32_t steps = 0;
  int64_t elapsed_us = 0;
};

// --- decoder layer -------------------------------------------------------
// Common arguments: graph context, graph, input hidden states [n_embd,
// tokens], weights, hyper-parameters, cache, layer index. The result is the
// layer's output (null on refusal). Masks are F16 and added to the scores;
// positions are int32, one per token; row indices are int64 positions
// inside each sequence ([tokens per sequence, sequences]). The KV writes
// are expanded into the graph before the attention reads them.

// T tokens of one sequence at cache positions 0..T-1 of (layer, slot);
// mask [T, T].
ggml_tensor* causal_lm_block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLayerWeights& w,
                                     const CausalLmHParams& hp, const KvCache& kv, int layer, int T,
                                     ggml_tensor* mask, ggml_tensor* positions, const CausalBlockOptions& opts);

// T tokens of each of B sequences (x [n_embd, T * B], sequence-major);
// mask [T, T, 1, B]; flash attention only.
ggml_tensor* causal_lm_block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                             const CausalLayerWeights& w, const CausalLmHParams& hp,
                                             const KvCache& kv, int layer, int T, int B, ggml_tensor* mask,
                                             ggml_tensor* positions, ggml_tensor* rows, bool use_flash);

// One token of a one-sequence cache, attending over positions 0..n_kv-1;
// mask [n_kv, 1].
ggml_tensor* causal_lm_block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLayerWeights& w,
                                  const CausalLmHParams& hp, const KvCache& kv, int layer, int n_kv,
                                  ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row, bool use_flash);

// One token of each of B sequences; mask [n_kv, B] (row-major per row);
// flash attention only.
ggml_tensor* causal_lm_block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                          const CausalLayerWeights& w, const CausalLmHParams& hp, const KvCache& kv,
                                          int layer, int n_kv, int B, ggml_tensor* mask, ggml_tensor* positions,
                                          ggml_tensor* rows, bool use_flash);

// T_chunk tokens written at rows n_past..n_past+T_chunk-1 (given by the
// indices) of a one-sequence cache, attending over 0..n_kv-1; mask
// [n_kv, T_chunk] from causal_lm_prefill_mask.
ggml_tensor* causal_lm_block_prefill_chunk(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                           const CausalLayerWeights& w, const CausalLmHParams& hp,
                                           const KvCache& kv, int layer, int T_chunk, int n_kv, ggml_tensor* mask,
                                           ggml_tensor* positions, ggml_tensor* rows, bool use_flash);

// Row i of the T_chunk rows of max_n_kv values: 0 for positions
// 0..n_past+i, minus infinity after. False (buffer untouched) on bad
// geometry.
bool causal_lm_prefill_mask(ggml_fp16_t* mask, int max_n_kv, int T_chunk, int n_past);

// --- KV cache ------------------------------------------------------------
bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_head, int n_layers,
                   ggml_type type);
bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_head,
                           int n_layers, int n_seq, ggml_type type);
// Grows a one-sequence cache, keeping the first min(n_ctx, n_past)
// positions of every layer; false with the old cache kept.
bool kv_cache_grow(KvCache& kv, ggml_backend_t backend, int new_n_ctx, int head_dim, int n_kv_head, int n_layers);
// Frees buffer then context; n_ctx and n_seq keep their values.
void kv_cache_free(KvCache& kv) noexcept;

// KV capacity in coarse sizes (1024, 2048, 4096, then multiples of 4096),
// capped at `maximum`; 0 when maximum <= 0.
int kv_capacity_for(int needed, int maximum) noexcept;
// Tokens per prefill chunk: TRANSCRIBE_PREFILL_CHUNK in 1..32768, else 2048.
int prefill_chunk_size();

// --- gate/up packing -----------------------------------------------------
void weights_ctx_free(WeightsCtx& wctx) noexcept;

// Why a packed gate/up tensor cannot point at the existing weight memory
// (0: it can). Queries the weight buffer's type for its limits.
enum GateUpReason : int {
  kGateUpAlias = 0,
  kGateUpDisabled = 1,
  kGateUpDifferentBuffers = 2,
  kGateUpView = 3,
  kGateUpNotContiguous = 4,
  kGateUpNotAdjacent = 5,
  kGateUpSplitMapping = 6,
  kGateUpPadded = 7,
};
const char* gate_up_reason_text(int reason) noexcept;
int gate_up_alias_reason(const ggml_tensor* gate, const ggml_tensor* up, const ggml_tensor* packed,
                         bool disabled) noexcept;
// The last two checks on their own, for the buffer's reported limits:
// max_size 0 means no limit.
int gate_up_buffer_reason(size_t max_size, size_t buffer_size, size_t packed_alloc, size_t packed_bytes) noexcept;

transcribe_status pack_gate_up(ggml_backend_t backend, int n_embd, int n_ff, const std::vector<GateUpEntry>& entries,
                               WeightsCtx& out, const char* tag);

// --- batched greedy continuation -----------------------------------------
// Continues B rows after the family's batched prefill with the step graph
// in `io` (mask row length n_kv), which the caller has built and allocated
// on `sched`; every step only writes the inputs and computes, allocating
// nothing. Outputs receive every generated token, end-of-text included. A
// failed compute returns TRANSCRIBE_ERR_BACKEND without a message.
transcribe_status causal_lm_batched_decode(SessionCore& session, ggml_backend_sched_t sched, const EncDecStepIO& io,
                                           int B, int n_kv, int end_of_text, int max_tokens,
                                           const BatchedDecodeStart& start,
                                           std::vector<std::vector<int32_t>>& outputs,
                                           BatchedDecodeStats* stats = nullptr,
                                           std::vector<char>* stop_reasons = nullptr);

}  // namespace transcribe

// The encoder-decoder transformer decoder of Cohere and Canary: the KV
// cache (single and batched), the cross-KV projection, the prompt graph,
// the one-token step graph, the batched step graph and the four layer
// pieces. The two families differ only in the rows of `AedVariant` and in
// where their tensors come from (`AedDecoder`).
#pragma once

#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace transcribe::cohere {

// One decoder layer's 26 tensors.
struct AedBlockWeights {
  ggml_tensor* norm_self_w = nullptr;
  ggml_tensor* norm_self_b = nullptr;
  ggml_tensor* self_q_w = nullptr;
  ggml_tensor* self_q_b = nullptr;
  ggml_tensor* self_k_w = nullptr;
  ggml_tensor* self_k_b = nullptr;
  ggml_tensor* self_v_w = nullptr;
  ggml_tensor* self_v_b = nullptr;
  ggml_tensor* self_out_w = nullptr;
  ggml_tensor* self_out_b = nullptr;
  ggml_tensor* norm_cross_w = nullptr;
  ggml_tensor* norm_cross_b = nullptr;
  ggml_tensor* cross_q_w = nullptr;
  ggml_tensor* cross_q_b = nullptr;
  ggml_tensor* cross_k_w = nullptr;
  ggml_tensor* cross_k_b = nullptr;
  ggml_tensor* cross_v_w = nullptr;
  ggml_tensor* cross_v_b = nullptr;
  ggml_tensor* cross_out_w = nullptr;
  ggml_tensor* cross_out_b = nullptr;
  ggml_tensor* norm_ff_w = nullptr;
  ggml_tensor* norm_ff_b = nullptr;
  ggml_tensor* ff_in_w = nullptr;
  ggml_tensor* ff_in_b = nullptr;
  ggml_tensor* ff_out_w = nullptr;
  ggml_tensor* ff_out_b = nullptr;
};

// Where the families' decoders differ.
struct AedVariant {
  const char* family;             // "cohere" or "canary"
  const char* kv_type_refusal;    // one %d: the kv_type
  bool three_taps;                // layers 0, n/2, n-1 with three outputs each; else every layer's output
  bool always_log_softmax;        // else only with the head's switch
};

inline constexpr AedVariant kCohereDecoder{"cohere", "cohere kv_cache: unsupported kv_type=%d (only F16/F32)", false,
                                           false};
inline constexpr AedVariant kCanaryDecoder{"canary", "canary kv_cache: unsupported kv_type=%d", true, true};

// A decoder's tensors and sizes as the builders read them.
struct AedDecoder {
  const AedVariant* variant = &kCohereDecoder;
  ggml_tensor* token_embd = nullptr;  // [D, V]
  ggml_tensor* pos_enc = nullptr;     // [D, P]
  ggml_tensor* embed_norm_w = nullptr;
  ggml_tensor* embed_norm_b = nullptr;
  std::span<const AedBlockWeights> layers;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  ggml_tensor* head_w = nullptr;  // the token embedding when tied
  ggml_tensor* head_b = nullptr;
  int32_t d = 0;
  int32_t n_heads = 0;
  bool relu = false;         // else SiLU
  bool log_softmax = false;  // the head's switch
};

struct EncDecKvCache {
  ggml_tensor* k_self = nullptr;
  ggml_tensor* v_self = nullptr;
  ggml_tensor* k_cross = nullptr;
  ggml_tensor* v_cross = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t n_filled = 0;
  int32_t t_enc = 0;
  int32_t n_batch = 1;
  bool cross_ready = false;
};

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

inline constexpr int kMaxRecordedLayers = 64;

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* causal_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_norm = nullptr;
  std::array<ggml_tensor*, kMaxRecordedLayers> layer_out{};  // Cohere: every layer's output
  std::vector<ggml_tensor*> taps;                             // Canary: the three of each chosen layer
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* logits_named = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor* token_id = nullptr;
  ggml_tensor* pos_id = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* argmax = nullptr;
  int32_t max_n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* self_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* argmax = nullptr;
  int32_t max_n_kv = 0;
  int32_t n = 0;
  ggml_cgraph* graph = nullptr;
};

// kv_type: 0 F32, 1 F16; anything else is refused with the variant's text.
bool kv_cache_init(EncDecKvCache& cache, ggml_backend_t backend, int n_ctx, int t_enc, int d, int n_layers,
                   int kv_type, const AedVariant& variant = kCohereDecoder);
bool kv_cache_init_batched(EncDecKvCache& cache, ggml_backend_t backend, int n_ctx, int t_enc, int d, int n_layers,
                           int n_batch, int kv_type, const AedVariant& variant = kCohereDecoder);
void kv_cache_free(EncDecKvCache& cache) noexcept;

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const AedDecoder& dec, const EncDecKvCache& cache, int T_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const AedDecoder& dec, const EncDecKvCache& cache,
                                          int T_max, int n);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const AedDecoder& dec, const EncDecKvCache& cache, int n_tokens,
                                    int n_past, int T_enc, bool want_argmax, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const AedDecoder& dec, const EncDecKvCache& cache, int max_n_kv,
                           int T_enc, bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const AedDecoder& dec, const EncDecKvCache& cache,
                                          int max_n_kv, int T_max, int n, bool flash);

// Layer pieces: each returns the attention sub-layer output [D, tokens].
ggml_tensor* aed_self_attention_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                        const EncDecKvCache& cache, ggml_tensor* mask, const AedBlockWeights& w,
                                        int n_heads, int d, int layer, int n_past, int n_tokens, bool flash);
ggml_tensor* aed_self_attention_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                                     ggml_tensor* mask, ggml_tensor* kv_idx, const AedBlockWeights& w, int n_heads,
                                     int d, int layer, int max_n_kv, bool flash);
ggml_tensor* aed_self_attention_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                             const EncDecKvCache& cache, ggml_tensor* mask, ggml_tensor* kv_idx,
                                             const AedBlockWeights& w, int n_heads, int d, int layer, int max_n_kv,
                                             int n);
ggml_tensor* aed_cross_attention(ggml_context* ctx, ggml_tensor* x, const EncDecKvCache& cache, ggml_tensor* q_w,
                                 ggml_tensor* q_b, ggml_tensor* out_w, ggml_tensor* out_b, int n_heads, int d,
                                 int layer, int T_enc, bool flash);

// The causal mask of a prompt graph: -1e9 where the key follows the query.
std::vector<float> causal_mask(int n_past, int n_tokens);

}  // namespace transcribe::cohere

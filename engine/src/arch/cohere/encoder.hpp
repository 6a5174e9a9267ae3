// The FastConformer encoder of the Canary family (Cohere, Canary,
// Canary-Qwen): the graph over 128-bin log-mel frames subsampled by 8, the
// single-utterance encode of the batched runs, and the load-time weight
// rewrites. The families differ only in the rows of `EncoderVariant`.
#pragma once

#include "conformer/conformer.hpp"
#include "conformer/fastconformer.hpp"
#include "graph_helpers.hpp"
#include "transcribe.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe {
struct ModelDevices;
class SessionCore;
}  // namespace transcribe

namespace transcribe::cohere {

struct CohereModel;
class CohereSession;

// Where a family's encoder differs from the others.
struct EncoderVariant {
  const char* family;          // begins every message ("cohere", "canary", "canary_qwen")
  bool dw_default_all;         // the depth-wise switch defaults on for every backend
  bool dw_pre_encode;          // the pre-encode follows the depth-wise switch (else off)
  const char* stack_name;      // after the blocks
  const char* output_name;     // the graph's output
  bool transposed_stack;       // the stack name goes on a transposed copy, also computed
  int32_t mid_offset;          // middle block = n_layers / 2 + mid_offset
  bool geometry_suffix;        // "(only 8/128 implemented)" ends the geometry refusal
};

inline constexpr EncoderVariant kCohereEncoder{"cohere", false, true, "enc.final", "enc_dec_proj.out", false, -1, true};
inline constexpr EncoderVariant kCanaryEncoder{"canary", true, false, "enc.native", "enc.final", false, 0, true};
inline constexpr EncoderVariant kCanaryQwenEncoder{"canary_qwen", true,  false, "enc.final", "perception.proj.out",
                                                   true,          0,     false};

// The builder's result; every member null when it refuses.
struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* pre_encode_in = nullptr;
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;
  ggml_tensor* last_out = nullptr;
  ggml_tensor* final_out = nullptr;
  ggml_tensor* proj_out = nullptr;
  ggml_cgraph* graph = nullptr;
};

// The attention cast code of a session kv_type: 1 F32, 2 F16, else automatic.
int32_t attn_cast_code(int32_t kv_type) noexcept;

// Sizes for the file's encoder blocks and decoder layers, the ordinary ones
// for ordinary files: the encoder graph's capacity, the largest decoder
// graph's (the batched step), the scheduler's graph size over both, a
// compute context's MiB (at least `floor_mib`) for either, and the budget
// of such a context (the larger capacity, those MiB). The loaders check
// the first two against the ceiling.
int64_t encoder_graph_nodes(const FastConformerHParams& encoder) noexcept;
int64_t decoder_graph_nodes(int64_t dec_layers) noexcept;
int64_t sched_size(const FastConformerHParams& encoder, int64_t dec_layers) noexcept;
int compute_ctx_mib(const FastConformerHParams& encoder, int64_t dec_layers, int floor_mib) noexcept;
GraphBudget compute_budget(const FastConformerHParams& encoder, int64_t dec_layers, int floor_mib) noexcept;

// The conv switches of a variant for a backend name, environment overrides
// (TRANSCRIBE_CONV_DIRECT_DW / TRANSCRIBE_CONV_NO_DIRECT_DW) applied.
PreEncodeOptions encoder_conv_options(const EncoderVariant& variant, const char* backend_name);

// The shared builder. `proj_w` null: no projection (the stack is the
// output). `num_mels` must be 128 and the factor 8.
EncoderGraph build_fastconformer_encoder(ggml_context* ctx, const EncoderVariant& variant,
                                         const FastConformerWeights& weights, const FastConformerHParams& hp,
                                         int32_t num_mels, ggml_tensor* proj_w, ggml_tensor* proj_b,
                                         int32_t n_mel_frames, int32_t attn_type, bool flash,
                                         const char* backend_name);

// Cohere's: the projection enc_dec_proj always applies.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereModel& model, int32_t n_mel_frames, int32_t attn_type,
                                 bool flash, const char* backend_name);

// Runs the encoder over one utterance's features and copies its output
// (T_enc rows of the decoder width) to `out_host`.
transcribe_status encode_one_to_host(CohereSession& session, const CohereModel& model, const float* features,
                                     int32_t n_mel_frames, std::vector<float>& out_host, int32_t& out_t_enc,
                                     int64_t& encode_us);

// Load-time rewrites.
transcribe_status fuse_batch_norm(CohereModel& model);
transcribe_status promote_pointwise_f16(CohereModel& model);

// Uploads the graph's features and positional table, filling the session's
// host vectors.
void upload_encoder_inputs(const EncoderGraph& g, const float* features, int32_t d_model, std::vector<float>& table,
                           std::vector<float>& inv_freq);

}  // namespace transcribe::cohere

// SAN-M encoder layers, shared by the SenseVoice and FunASR-Nano families:
// layer norm, multi-head self-attention whose value path also feeds an FSMN
// memory (a depth-wise convolution over time), and a ReLU feed-forward
// network. Activations are F32 [width, T, B] (or [width, T]).
#pragma once

#include "family_loading.hpp"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

// The encoder keys under the reader's prefix ("encoder.n_blocks" ...), in
// their order, into the like-named fields of `hp`.
template <typename HP>
KeyReader& read_sanm_encoder_keys(KeyReader& r, HP& hp) {
  return r.i32("encoder.n_blocks", hp.n_blocks)
      .i32("encoder.tp_blocks", hp.tp_blocks)
      .i32("encoder.d_model", hp.d_model)
      .i32("encoder.d_input", hp.d_input)
      .i32("encoder.n_heads", hp.n_heads)
      .i32("encoder.d_ff", hp.d_ff)
      .i32("encoder.kernel_size", hp.kernel_size)
      .i32("encoder.sanm_shift", hp.sanm_shift)
      .str("encoder.attention_type", hp.attention_type)
      .opt_bool("encoder.normalize_before", true, hp.normalize_before);
}

// One layer's tensors; names are the block prefix plus the suffixes of
// sanm_block_suffixes.
struct SanmBlockWeights {
  ggml_tensor* norm_attn_w = nullptr;  // [W]
  ggml_tensor* norm_attn_b = nullptr;  // [W]
  ggml_tensor* qkv_w = nullptr;        // [W, 3 d]
  ggml_tensor* qkv_b = nullptr;        // [3 d]
  ggml_tensor* out_w = nullptr;        // [d, d]
  ggml_tensor* out_b = nullptr;        // [d]
  ggml_tensor* fsmn_w = nullptr;       // [K, 1, d], F32 or F16
  ggml_tensor* norm_ffn_w = nullptr;   // [d]
  ggml_tensor* norm_ffn_b = nullptr;   // [d]
  ggml_tensor* fc1_w = nullptr;        // [d, d_ff]
  ggml_tensor* fc1_b = nullptr;        // [d_ff]
  ggml_tensor* fc2_w = nullptr;        // [d_ff, d]
  ggml_tensor* fc2_b = nullptr;        // [d]
};

// The thirteen name suffixes in member order.
inline constexpr const char* kSanmSuffixes[13] = {
    ".norm_attn.weight", ".norm_attn.bias", ".attn.qkv.weight", ".attn.qkv.bias", ".attn.out.weight",
    ".attn.out.bias",    ".attn.fsmn.weight", ".norm_ffn.weight", ".norm_ffn.bias", ".ffn.fc1.weight",
    ".ffn.fc1.bias",     ".ffn.fc2.weight",   ".ffn.fc2.bias"};

// Binds a block's thirteen tensors under `prefix` from a model's metadata
// context, each with its shape (input width W for the first norm and the
// packed projection) and its types; `owner` opens the messages. False at
// the first tensor that is missing or misshapen.
bool sanm_bind_block(const ggml_context* ctx, const std::string& prefix, int64_t input_width, int64_t d_model,
                     int64_t d_ff, int64_t kernel_size, const char* owner, SanmBlockWeights& out);

struct SanmAttentionParams {
  int32_t n_heads = 0;
  int32_t d_model = 0;
  int32_t kernel_size = 0;                // odd
  ggml_tensor* attn_pad_mask = nullptr;   // F32 [T, 1, 1, B]: 0 valid keys, -1e30 beyond
  ggml_tensor* conv_pad_mask = nullptr;   // F32 [1, T, B]: 1 valid frames, 0 beyond
  bool allow_flash = true;                // used only without an attention mask
};

// The SAN-M blocks' layer-norm epsilon.
inline constexpr float kSanmNormEps = 1e-12f;
// Attention output plus the FSMN memory, [d_model, T, B].
ggml_tensor* sanm_self_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w,
                                 const SanmAttentionParams& p);
ggml_tensor* sanm_feed_forward(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w);
// The first layer has no residual around the attention (its input width may
// differ from d_model); every later layer has both residuals.
ggml_tensor* sanm_first_layer(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w,
                              const SanmAttentionParams& p);
ggml_tensor* sanm_layer(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w, const SanmAttentionParams& p);

// The sinusoidal table of n_positions rows of dim values, positions from 1:
// sines in the first half of a row, cosines in the second; all zeros for
// dim < 4 or no positions; an odd dim leaves its last column 0.
void sanm_position_encoding(std::vector<float>& out, int dim, int n_positions);

}  // namespace transcribe

/*
 * Moves one attention block between a weight struct and named tensors in a builder. Writing and
 * reading use the same names under one prefix, and those names are the only link between them, so
 * both lists must change together.
 */
#include "kit/engine/sanm_gguf.hpp"

namespace testkit {

// Falls back to F32 when a row does not fill whole blocks: with blocks of 32, a row of 80 leaves
// 16 and becomes F32, while 64 keeps the wanted type. F16 has a block of 1 and is always kept.
ggml_type sanm_matrix_type(ggml_type wanted, int64_t row) {
  const int64_t block = ggml_blck_size(wanted);
  return block > 1 && row % block != 0 ? GGML_TYPE_F32 : wanted;
}

void write_sanm_block(GgufBuilder& b, const std::string& p, const SanmReferenceWeights& w, ggml_type matrix,
                      ggml_type kernel) {
  const int64_t W = w.W, d = w.d, f = w.d_ff;
  const ggml_type v = GGML_TYPE_F32;
  b.tensor_values(p + ".norm_attn.weight", v, {W}, w.norm_attn_w);
  b.tensor_values(p + ".norm_attn.bias", v, {W}, w.norm_attn_b);
  // The type is chosen per matrix from its input width, so matrices of one block can end up with
  // different types when W, d and d_ff differ.
  b.tensor_values(p + ".attn.qkv.weight", sanm_matrix_type(matrix, W), {W, 3 * d}, w.qkv_w);
  b.tensor_values(p + ".attn.qkv.bias", v, {3 * d}, w.qkv_b);
  b.tensor_values(p + ".attn.out.weight", sanm_matrix_type(matrix, d), {d, d}, w.out_w);
  b.tensor_values(p + ".attn.out.bias", v, {d}, w.out_b);
  // One filter of w.kernel taps per channel, hence the middle dimension of 1.
  b.tensor_values(p + ".attn.fsmn.weight", kernel, {w.kernel, 1, d}, w.fsmn_w);
  b.tensor_values(p + ".norm_ffn.weight", v, {d}, w.norm_ffn_w);
  b.tensor_values(p + ".norm_ffn.bias", v, {d}, w.norm_ffn_b);
  b.tensor_values(p + ".ffn.fc1.weight", sanm_matrix_type(matrix, d), {d, f}, w.fc1_w);
  b.tensor_values(p + ".ffn.fc1.bias", v, {f}, w.fc1_b);
  b.tensor_values(p + ".ffn.fc2.weight", sanm_matrix_type(matrix, f), {f, d}, w.fc2_w);
  b.tensor_values(p + ".ffn.fc2.bias", v, {d}, w.fc2_b);
}

// Only the five sizes of shape are used; its weight vectors are ignored and may be empty.
SanmReferenceWeights stored_sanm_block(const GgufBuilder& b, const std::string& p, const SanmReferenceWeights& shape) {
  SanmReferenceWeights w;
  w.W = shape.W, w.d = shape.d, w.d_ff = shape.d_ff, w.heads = shape.heads, w.kernel = shape.kernel;
  w.norm_attn_w = b.stored_values(p + ".norm_attn.weight");
  w.norm_attn_b = b.stored_values(p + ".norm_attn.bias");
  w.qkv_w = b.stored_values(p + ".attn.qkv.weight");
  w.qkv_b = b.stored_values(p + ".attn.qkv.bias");
  w.out_w = b.stored_values(p + ".attn.out.weight");
  w.out_b = b.stored_values(p + ".attn.out.bias");
  w.fsmn_w = b.stored_values(p + ".attn.fsmn.weight");
  w.norm_ffn_w = b.stored_values(p + ".norm_ffn.weight");
  w.norm_ffn_b = b.stored_values(p + ".norm_ffn.bias");
  w.fc1_w = b.stored_values(p + ".ffn.fc1.weight");
  w.fc1_b = b.stored_values(p + ".ffn.fc1.bias");
  w.fc2_w = b.stored_values(p + ".ffn.fc2.weight");
  w.fc2_b = b.stored_values(p + ".ffn.fc2.bias");
  return w;
}

}  // namespace testkit

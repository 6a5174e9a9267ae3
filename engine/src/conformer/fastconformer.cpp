/*
 * Takes a FastConformer encoder from named tensors to what a graph builder needs: checked sizes,
 * bound weights, folded batch-norm constants, node budgets and a sinusoidal position table.
 * Binding runs the pre-encode first and then the blocks through one binder, whose first fault
 * turns its later calls into no-ops. The fold reads tensor data, so the bound weights must already
 * sit in a backend buffer. A block view copies the scale and shift pointers as they are at that
 * moment, so it has to be taken after the fold. The length, budget and table functions keep no
 * state.
 */
#include "conformer/fastconformer.hpp"

#include "family_loading.hpp"
#include "log.hpp"
#include "teardown.hpp"

#include "graph_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>

namespace transcribe {

namespace {

// Drops the leading 1 of a stored point-wise kernel, so [1, 512, 1024] becomes the matrix [512,
// 1024] over the same data. A kernel of another shape, a null kernel or a null context comes back
// unchanged, which lets the caller pass optional tensors straight through.
ggml_tensor* as_matrix(ggml_context* ctx, ggml_tensor* kernel) {
  if (ctx == nullptr || kernel == nullptr || kernel->ne[0] != 1 || kernel->ne[3] != 1) return kernel;
  return ggml_reshape_2d(ctx, kernel, kernel->ne[1], kernel->ne[2]);
}

// Copies exactly n floats off the tensor's backend. The bytes are taken as they are, without
// conversion, so any type but F32 is refused, and so is a tensor that has no buffer yet. On false,
// `out` keeps its old contents.
bool read_floats(const ggml_tensor* t, int64_t n, std::vector<float>& out) {
  if (t == nullptr || t->type != GGML_TYPE_F32 || ggml_nelements(t) != n || t->buffer == nullptr) return false;
  out.resize(static_cast<size_t>(n));
  ggml_backend_tensor_get(t, out.data(), 0, static_cast<size_t>(n) * sizeof(float));
  return true;
}

}  // namespace

ConformerBlockWeights conformer_block_view(const FastConformerBlockWeights& b, ggml_context* graph_ctx) {
  ConformerBlockWeights v;
  v.norm_ff1_weight = b.norm_ff1_weight;
  v.norm_ff1_bias = b.norm_ff1_bias;
  v.ff1_linear1_weight = b.ff1_linear1_weight;
  v.ff1_linear1_bias = b.ff1_linear1_bias;
  v.ff1_linear2_weight = b.ff1_linear2_weight;
  v.ff1_linear2_bias = b.ff1_linear2_bias;
  v.norm_attn_weight = b.norm_attn_weight;
  v.norm_attn_bias = b.norm_attn_bias;
  v.attn_linear_q_weight = b.attn_linear_q_weight;
  v.attn_linear_q_bias = b.attn_linear_q_bias;
  v.attn_linear_k_weight = b.attn_linear_k_weight;
  v.attn_linear_k_bias = b.attn_linear_k_bias;
  v.attn_linear_v_weight = b.attn_linear_v_weight;
  v.attn_linear_v_bias = b.attn_linear_v_bias;
  v.attn_linear_out_weight = b.attn_linear_out_weight;
  v.attn_linear_out_bias = b.attn_linear_out_bias;
  v.attn_linear_pos_weight = b.attn_linear_pos_weight;
  v.attn_pos_bias_u = b.attn_pos_bias_u;
  v.attn_pos_bias_v = b.attn_pos_bias_v;
  v.norm_conv_weight = b.norm_conv_weight;
  v.norm_conv_bias = b.norm_conv_bias;
  // Without a graph context both point-wise kernels stay in their stored three-dimensional form.
  v.conv_pointwise1_weight = as_matrix(graph_ctx, b.conv_pointwise1_weight);
  v.conv_pointwise1_bias = b.conv_pointwise1_bias;
  v.conv_depthwise_weight = b.conv_depthwise_weight;
  v.conv_depthwise_bias = b.conv_depthwise_bias;
  v.conv_pointwise2_weight = as_matrix(graph_ctx, b.conv_pointwise2_weight);
  v.conv_pointwise2_bias = b.conv_pointwise2_bias;
  v.conv_bn_scale = b.conv_bn_scale;
  v.conv_bn_shift = b.conv_bn_shift;
  // The same tensors serve either normalisation: they feed the fold as gamma and beta, and the
  // layer norm directly. The view fills both sets of slots and leaves the choice to the block
  // parameters.
  v.conv_ln_weight = b.conv_bn_weight;
  v.conv_ln_bias = b.conv_bn_bias;
  v.norm_ff2_weight = b.norm_ff2_weight;
  v.norm_ff2_bias = b.norm_ff2_bias;
  v.ff2_linear1_weight = b.ff2_linear1_weight;
  v.ff2_linear1_bias = b.ff2_linear1_bias;
  v.ff2_linear2_weight = b.ff2_linear2_weight;
  v.ff2_linear2_bias = b.ff2_linear2_bias;
  v.norm_out_weight = b.norm_out_weight;
  v.norm_out_bias = b.norm_out_bias;
  return v;
}

// Replaces gamma * (x - mean) / sqrt(var + eps) + beta by x * scale + shift, so the graph needs
// one multiply and one add. With gamma 2, var 4, mean 3 and beta 1, scale is about 1 and shift
// about 1 - 3 = -2. The contents of the new tensors are complete only when the result is
// TRANSCRIBE_OK.
transcribe_status fastconformer_fuse_batch_norm(std::vector<FastConformerBlockWeights>& blocks, int64_t channels,
                                                ggml_backend_t backend, ggml_context** out_ctx,
                                                ggml_backend_buffer_t* out_buffer) {
  // With no blocks neither out parameter is written, so the caller has to initialise both before
  // the call.
  if (blocks.empty()) return TRANSCRIBE_OK;
  if (backend == nullptr || out_ctx == nullptr || out_buffer == nullptr || channels < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Two tensors per block, the scale and the shift. They are described here first and get their
  // memory together from the single buffer allocated below.
  ggml_context* ctx = new_tensor_context(blocks.size() * 2, 0, true, nullptr);
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  for (FastConformerBlockWeights& b : blocks) {
    b.conv_bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    b.conv_bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    if (b.conv_bn_scale == nullptr || b.conv_bn_shift == nullptr) {
      // Blocks handled earlier in the loop already point into ctx, so every pointer is cleared
      // before the context is freed; otherwise they would dangle.
      for (FastConformerBlockWeights& c : blocks) c.conv_bn_scale = c.conv_bn_shift = nullptr;
      ggml_free(ctx);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buffer == nullptr) {
    // The tensor records die with the context here too, so the blocks must let go of them first.
    for (FastConformerBlockWeights& c : blocks) c.conv_bn_scale = c.conv_bn_shift = nullptr;
    ggml_free(ctx);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out_ctx = ctx;
  *out_buffer = buffer;
  // Context and buffer now belong to the caller, also when a statistic is refused below, so that
  // path frees nothing here. The vectors are shared by all blocks to avoid allocating again for
  // each one.
  std::vector<float> g, beta, mean, var, scale(static_cast<size_t>(channels)), shift(static_cast<size_t>(channels));
  for (FastConformerBlockWeights& b : blocks) {
    if (!read_floats(b.conv_bn_weight, channels, g) || !read_floats(b.conv_bn_bias, channels, beta) ||
        !read_floats(b.conv_bn_running_mean, channels, mean) || !read_floats(b.conv_bn_running_var, channels, var))
      return refuse("fastconformer: batch-norm statistics missing or not F32 [%lld]", static_cast<long long>(channels));
    // Each of the four vectors holds exactly `channels` values once read_floats has succeeded, so
    // one index serves them all.
    for (size_t c = 0; c < scale.size(); ++c) {
      scale[c] = g[c] / std::sqrt(var[c] + 1e-5f);
      // Uses the scale just computed, so the two lines cannot be swapped.
      shift[c] = beta[c] - mean[c] * scale[c];
    }
    ggml_backend_tensor_set(b.conv_bn_scale, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(b.conv_bn_shift, shift.data(), 0, shift.size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe

namespace transcribe {

namespace {

const auto kFcVector = kVectorTypes;
const auto kFcKernel = kKernelTypes;
const auto kFcMatrix = kMatrixTypes;

// The suffixes of a block's linear and convolution biases.
constexpr std::string_view kFcBlockBiasSuffixes[] = {
    "ff1.linear1.bias",     "ff1.linear2.bias",     "attn.linear_q.bias",   "attn.linear_k.bias",
    "attn.linear_v.bias",   "attn.linear_out.bias", "conv.pointwise1.bias", "conv.depthwise.bias",
    "conv.pointwise2.bias", "ff2.linear1.bias",     "ff2.linear2.bias",
};

// True when `ctx` holds any "<prefix>blocks.<n>.<bias suffix>" tensor.
bool holds_block_bias(const ggml_context* ctx, std::string_view prefix) {
  // The walk only reads names, so dropping const changes nothing in the context.
  auto* c = const_cast<ggml_context*>(ctx);
  for (ggml_tensor* t = ggml_get_first_tensor(c); t != nullptr; t = ggml_get_next_tensor(c, t)) {
    std::string_view name = ggml_get_name(t);
    if (!name.starts_with(prefix)) continue;
    name.remove_prefix(prefix.size());
    if (!name.starts_with("blocks.")) continue;
    // Skips the seven characters of "blocks.". With the prefix "enc.", the name
    // "enc.blocks.12.ff1.linear1.bias" is now "12.ff1.linear1.bias"; two digits and the dot go
    // next, leaving "ff1.linear1.bias" to compare.
    name.remove_prefix(7);
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    // A block index needs at least one digit and a dot right after it; other names are passed
    // over.
    if (digits == 0 || digits >= name.size() || name[digits] != '.') continue;
    name.remove_prefix(digits + 1);
    // The comparison is exact, so "norm_ff1.bias" or "conv.bn.bias" does not count. Those are
    // bound whatever the answer here and say nothing about the optional biases.
    for (std::string_view suffix : kFcBlockBiasSuffixes)
      if (name == suffix) return true;
  }
  return false;
}

}  // namespace

transcribe_status fastconformer_check_hparams(const FastConformerHParams& hp, const char* family) {
  // Runs before the divisibility check, which would otherwise divide by a zero n_heads.
  if (hp.n_layers <= 0 || hp.d_model <= 0 || hp.n_heads <= 0 || hp.d_ff <= 0 || hp.conv_kernel <= 0 ||
      hp.subsampling_factor <= 0 || hp.subsampling_channels <= 0)
    return refuse("%s: encoder hparams must be positive", family);
  if (hp.d_model % hp.n_heads != 0)
    return refuse("%s: encoder d_model (%d) not divisible by n_heads (%d)", family, hp.d_model, hp.n_heads);
  if (hp.conv_kernel % 2 == 0) return refuse("%s: encoder conv_kernel (%d) must be odd", family, hp.conv_kernel);
  return TRANSCRIBE_OK;
}

// Keeps the three strings as bare pointers, so they must outlive the binder. A null prefix becomes
// an empty one, because it is later printed with %s.
FcLocalBinder::FcLocalBinder(const ggml_context* ctx, const char* family, const char* prefix,
                             const char* missing_format)
    : ctx_(ctx), family_(family), prefix_(prefix != nullptr ? prefix : ""), missing_format_(missing_format) {}

// Failure is sticky: once ok_ is false a call returns at once and leaves its slot alone. Callers
// can therefore list their tensors without testing each one and ask for status() at the end.
void FcLocalBinder::operator()(ggml_tensor*& slot, const char* name, std::span<const ggml_type> types,
                               std::initializer_list<int64_t> shape) {
  if (!ok_) return;
  std::snprintf(name_, sizeof name_, "%s%s", prefix_, name);
  // Only absence gets the caller's wording. A tensor that is present with a wrong type or shape
  // still goes to check_tensor, which reports under the family name.
  if (missing_format_ != nullptr && find_weight(ctx_, name_) == nullptr) {
    transcribe_log(kLogError, missing_format_, name_);
    slot = nullptr;
    ok_ = false;
    return;
  }
  slot = check_tensor(ctx_, name_, types, std::span<const int64_t>(shape.begin(), shape.size()), family_);
  ok_ = slot != nullptr;
}

// Builds full names from its own `prefix`, and the binder puts its prefix in front of those. One
// of the two should be empty, or the prefix appears twice.
transcribe_status fastconformer_bind_pre_encode(FcBinder& bind, const char* prefix, int64_t channels,
                                                int64_t freq_extent, int64_t d_model, PreEncodeWeights& pe) {
  const std::string p = std::string(prefix != nullptr ? prefix : "") + "pre_encode.";
  const int64_t C = channels, D = d_model;
  // The joined string is a temporary that lives until bind returns; that is enough, since the
  // binder prints it into its own buffer.
  auto t = [&](ggml_tensor*& slot, const char* suffix, std::span<const ggml_type> types,
               std::initializer_list<int64_t> shape) { bind(slot, (p + suffix).c_str(), types, shape); };
  // Shapes are in ggml order, fastest dimension first: {3, 3, 1, C} is a 3x3 kernel with one input
  // channel per output, {1, 1, C, C} a point-wise mix of all channels.
  t(pe.conv0_weight, "conv.0.weight", kFcKernel, {3, 3, 1, C});
  t(pe.conv0_bias, "conv.0.bias", kFcVector, {C});
  t(pe.conv2_weight, "conv.2.weight", kFcKernel, {3, 3, 1, C});
  t(pe.conv2_bias, "conv.2.bias", kFcVector, {C});
  t(pe.conv3_weight, "conv.3.weight", kFcKernel, {1, 1, C, C});
  t(pe.conv3_bias, "conv.3.bias", kFcVector, {C});
  t(pe.conv5_weight, "conv.5.weight", kFcKernel, {3, 3, 1, C});
  t(pe.conv5_bias, "conv.5.bias", kFcVector, {C});
  t(pe.conv6_weight, "conv.6.weight", kFcKernel, {1, 1, C, C});
  t(pe.conv6_bias, "conv.6.bias", kFcVector, {C});
  // Channels and remaining mel bins are flattened into one vector per frame: 256 channels and 10
  // bins give 2560 inputs.
  t(pe.out_weight, "out.weight", kFcMatrix, {C * freq_extent, D});
  t(pe.out_bias, "out.bias", kFcVector, {D});
  return bind.status();
}

transcribe_status fastconformer_bind_blocks(FcBinder& bind, const char* prefix, const FastConformerHParams& hp,
                                            const FcBlockOptions& options,
                                            std::vector<FastConformerBlockWeights>& blocks) {
  const std::string p = prefix != nullptr ? prefix : "";
  const int64_t D = hp.d_model, F = hp.d_ff, K = hp.conv_kernel;
  // The counts were checked against the file's tensor count by the caller.
  blocks.assign(static_cast<size_t>(std::max(hp.n_layers, 0)), FastConformerBlockWeights{});
  // dk is the width of one head: 1024 over 8 heads gives 128, so each positional bias is [128, 8].
  // The fallback to 1 keeps the division defined when n_heads is not positive.
  const int64_t H = hp.n_heads > 0 ? hp.n_heads : 1, dk = D / H;
  // The records already exist with null slots, so after a fault the remaining blocks are simply
  // left empty.
  for (int i = 0; i < hp.n_layers && bind.ok(); ++i) {
    FastConformerBlockWeights& b = blocks[static_cast<size_t>(i)];
    const std::string bp = p + "blocks." + std::to_string(i) + ".";
    auto t = [&](ggml_tensor*& slot, const char* suffix, std::span<const ggml_type> types,
                 std::initializer_list<int64_t> shape) { bind(slot, (bp + suffix).c_str(), types, shape); };
    // When biases are switched off the slot keeps its null and no tensor is looked up.
    auto bias = [&](ggml_tensor*& slot, const char* suffix, int64_t n) {
      if (options.biases) t(slot, suffix, kFcVector, {n});
    };
    t(b.norm_ff1_weight, "norm_ff1.weight", kFcVector, {D});
    t(b.norm_ff1_bias, "norm_ff1.bias", kFcVector, {D});
    t(b.ff1_linear1_weight, "ff1.linear1.weight", kFcMatrix, {D, F});
    bias(b.ff1_linear1_bias, "ff1.linear1.bias", F);
    t(b.ff1_linear2_weight, "ff1.linear2.weight", kFcMatrix, {F, D});
    bias(b.ff1_linear2_bias, "ff1.linear2.bias", D);
    t(b.norm_attn_weight, "norm_attn.weight", kFcVector, {D});
    t(b.norm_attn_bias, "norm_attn.bias", kFcVector, {D});
    t(b.attn_linear_q_weight, "attn.linear_q.weight", kFcMatrix, {D, D});
    bias(b.attn_linear_q_bias, "attn.linear_q.bias", D);
    t(b.attn_linear_k_weight, "attn.linear_k.weight", kFcMatrix, {D, D});
    bias(b.attn_linear_k_bias, "attn.linear_k.bias", D);
    t(b.attn_linear_v_weight, "attn.linear_v.weight", kFcMatrix, {D, D});
    bias(b.attn_linear_v_bias, "attn.linear_v.bias", D);
    t(b.attn_linear_out_weight, "attn.linear_out.weight", kFcMatrix, {D, D});
    bias(b.attn_linear_out_bias, "attn.linear_out.bias", D);
    t(b.attn_linear_pos_weight, "attn.linear_pos.weight", kFcMatrix, {D, D});
    t(b.attn_pos_bias_u, "attn.pos_bias_u", kFcVector, {dk, H});
    t(b.attn_pos_bias_v, "attn.pos_bias_v", kFcVector, {dk, H});
    t(b.norm_conv_weight, "norm_conv.weight", kFcVector, {D});
    t(b.norm_conv_bias, "norm_conv.bias", kFcVector, {D});
    // Twice D outputs, because the gated linear unit of a Conformer convolution halves them back
    // to the D channels of the depth-wise kernel.
    t(b.conv_pointwise1_weight, "conv.pointwise1.weight", kFcKernel, {1, D, 2 * D});
    bias(b.conv_pointwise1_bias, "conv.pointwise1.bias", 2 * D);
    t(b.conv_depthwise_weight, "conv.depthwise.weight", kFcKernel, {K, 1, D});
    bias(b.conv_depthwise_bias, "conv.depthwise.bias", D);
    t(b.conv_pointwise2_weight, "conv.pointwise2.weight", kFcKernel, {1, D, D});
    bias(b.conv_pointwise2_bias, "conv.pointwise2.bias", D);
    t(b.conv_bn_weight, "conv.bn.weight", kFcVector, {D});
    t(b.conv_bn_bias, "conv.bn.bias", kFcVector, {D});
    // If these are left out the slots stay null, and fastconformer_fuse_batch_norm refuses such a
    // block.
    if (options.batch_norm_stats) {
      t(b.conv_bn_running_mean, "conv.bn.running_mean", kFcVector, {D});
      t(b.conv_bn_running_var, "conv.bn.running_var", kFcVector, {D});
    }
    t(b.norm_ff2_weight, "norm_ff2.weight", kFcVector, {D});
    t(b.norm_ff2_bias, "norm_ff2.bias", kFcVector, {D});
    t(b.ff2_linear1_weight, "ff2.linear1.weight", kFcMatrix, {D, F});
    bias(b.ff2_linear1_bias, "ff2.linear1.bias", F);
    t(b.ff2_linear2_weight, "ff2.linear2.weight", kFcMatrix, {F, D});
    bias(b.ff2_linear2_bias, "ff2.linear2.bias", D);
    t(b.norm_out_weight, "norm_out.weight", kFcVector, {D});
    t(b.norm_out_bias, "norm_out.bias", kFcVector, {D});
  }
  return bind.status();
}

transcribe_status fastconformer_bind_weights(const ggml_context* ctx, const FastConformerHParams& hp, int32_t num_mels,
                                             FcBlockBiases biases, const char* prefix, const char* family,
                                             FastConformerWeights& out, const char* missing_format) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The binder gets an empty prefix because both functions below add `prefix` themselves.
  FcBinder bind{ctx, family, "", missing_format};
  // Guards the division num_mels / S; 80 mel bins with a factor of 8 leave 10.
  const int64_t S = hp.subsampling_factor > 0 ? hp.subsampling_factor : 1;
  if (auto st = fastconformer_bind_pre_encode(bind, prefix, hp.subsampling_channels, num_mels / S, hp.d_model,
                                              out.pre_encode))
    return st;
  // A file holding some block biases but not all is refused at the first
  // one missing, with the same message as any other missing tensor.
  FcBlockOptions options;
  // The context is scanned only for kWhenHeld. hp.use_bias has no influence on the choice.
  options.biases = biases == FcBlockBiases::kRequired || holds_block_bias(ctx, prefix != nullptr ? prefix : "");
  return fastconformer_bind_blocks(bind, prefix, hp, options, out.blocks);
}

namespace {
constexpr int64_t kFcNodesPerBlock = 192;
constexpr int64_t kFcLeavesPerBlock = 64;
constexpr int64_t kFcFixedNodes = 512;
}  // namespace

int64_t fastconformer_graph_nodes(int64_t blocks, int64_t floor) noexcept {
  return graph_node_budget(floor, blocks, kFcNodesPerBlock, kFcFixedNodes);
}

// Leaves are added to the per-block count, 192 + 64 = 256, and the fixed part is doubled, since
// the scheduler's size has to cover both kinds of tensor.
int64_t fastconformer_sched_size(int64_t blocks, int64_t floor) noexcept {
  return graph_node_budget(floor, blocks, kFcNodesPerBlock + kFcLeavesPerBlock, 2 * kFcFixedNodes);
}

// The node count is taken with a floor of 0, because the floor here is in MiB and is applied by
// the outer call.
int fastconformer_context_mib(int64_t blocks, int floor_mib) noexcept {
  return graph_context_mib(graph_node_budget(0, blocks, kFcNodesPerBlock, kFcFixedNodes), floor_mib);
}

// Reuses graph_node_budget to add the extras: the encoder's capacity goes in as the fixed part and
// extra_nodes as the cost of a single unit. Negative extras count as 0.
GraphBudget fastconformer_budget(int64_t blocks, int64_t floor, size_t floor_bytes, int64_t extra_nodes) noexcept {
  const int64_t nodes = graph_node_budget(0, 1, std::max<int64_t>(extra_nodes, 0), fastconformer_graph_nodes(blocks, floor));
  return fixed_graph_budget(nodes, floor_bytes);
}

int32_t subsampled_length(int32_t n, int32_t factor) noexcept {
  if (n <= 0 || factor <= 0) return 0;
  // True for powers of two, 1 included, where the loop does not run and n comes back unchanged.
  if ((factor & (factor - 1)) == 0) {
    // For n >= 1, (n - 1) / 2 + 1 is n / 2 rounded up and never falls below 1. With factor 8, 101
    // frames become 51, 26 and 13; a factor of 6 would take the plain division and give 16.
    for (int32_t f = factor; f > 1; f >>= 1) n = (n - 1) / 2 + 1;
    return n;
  }
  return n / factor;
}

int64_t fastconformer_max_audio_ms(int32_t pos_emb_max_len, int32_t subsampling_factor, int32_t hop_length,
                                   int32_t sample_rate) noexcept {
  if (pos_emb_max_len <= 0 || subsampling_factor <= 0 || hop_length <= 0 || sample_rate <= 0) return 0;
  // The first operand is widened so that the whole product is computed in 64 bits. 5000 positions,
  // factor 8, hop 160 at 16000 Hz pass through 6,400,000,000, beyond 32 bits, and give 400,000 ms.
  return int64_t{pos_emb_max_len} * subsampling_factor * hop_length * 1000 / sample_rate;
}

void fill_rel_pos_table(int64_t rows, int32_t d, int64_t first_position, PosPrecision precision,
                        std::vector<float>& table, std::vector<float>& inv_freq) {
  const size_t width = static_cast<size_t>(std::max(d, 0));
  table.assign(static_cast<size_t>(std::max<int64_t>(rows, 0)) * width, 0.0f);
  inv_freq.assign(width / 2, 0.0f);
  // Pair j gets 10000^(-2j / d); d = 4 gives 1 and 0.01. The two forms can differ in the last
  // bits, so changing `precision` changes the table. For d below 2 the loop is empty, so d is
  // never a zero divisor.
  for (size_t j = 0; j < inv_freq.size(); ++j)
    inv_freq[j] = precision == PosPrecision::kDouble
                      ? static_cast<float>(std::exp(-2.0 * static_cast<double>(j) * std::log(10000.0) / d))
                      : std::exp(static_cast<float>(2 * j) * (-std::log(10000.0f) / static_cast<float>(d)));
  // Positions fall by one per row: 5 rows from position 2 hold 2, 1, 0, -1, -2, and the row for 0
  // has sines of 0 and cosines of 1.
  for (int64_t r = 0; r < rows; ++r) {
    const float p = static_cast<float>(first_position - r);
    float* row = table.data() + static_cast<size_t>(r) * width;
    for (size_t j = 0; j < inv_freq.size(); ++j) {
      row[2 * j] = std::sin(p * inv_freq[j]);
      row[2 * j + 1] = std::cos(p * inv_freq[j]);
    }
  }
}

void fill_rel_pos_table(int32_t rows, int32_t d, std::vector<float>& table, std::vector<float>& inv_freq) {
  // Puts position 0 in the middle row: 5 rows mean T = 3 and a first position of 2.
  fill_rel_pos_table(rows, d, (rows + 1) / 2 - 1, PosPrecision::kDouble, table, inv_freq);
}

}  // namespace transcribe

// The Canary-family FastConformer encoder graph, its single-utterance
// encode and the load-time weight rewrites.
#include "arch/cohere/encoder.hpp"

#include "arch/cohere/cohere.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace transcribe::cohere {
namespace {

// Names and marks `t` in place and hands it back, so it can wrap a builder call. A null from a
// failed builder passes straight through.
ggml_tensor* keep(ggml_tensor* t, const char* name) {
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name);
  dump_mark_output(t);
  return t;
}

}  // namespace

namespace {
// A decoder layer builds about 47 nodes over 22 leaves in the prompt and
// step graphs; the batched step's budget of 128 bounds them all.
constexpr int64_t kDecoderNodesPerLayer = 128;
// Only `sched_size` counts leaves: the scheduler tracks a graph's leaf tensors as well as its
// nodes, while the node budgets leave them out.
constexpr int64_t kDecoderLeavesPerLayer = 64;
constexpr int64_t kDecoderFixedNodes = 256;
constexpr int64_t kGraphNodes = 16384;
}  // namespace

int64_t encoder_graph_nodes(const FastConformerHParams& encoder) noexcept {
  return fastconformer_graph_nodes(encoder.n_layers, kGraphNodes);
}

int64_t decoder_graph_nodes(int64_t dec_layers) noexcept {
  return graph_node_budget(kGraphNodes, dec_layers, kDecoderNodesPerLayer, kDecoderFixedNodes);
}

// Takes the larger of the two needs, as one scheduler serves both encoder and decoder graphs. The
// decoder side passes 128 + 64 = 192 entries per layer and 2 * 256 = 512 fixed ones.
int64_t sched_size(const FastConformerHParams& encoder, int64_t dec_layers) noexcept {
  return std::max(fastconformer_sched_size(encoder.n_layers, kGraphNodes),
                  graph_node_budget(kGraphNodes, dec_layers, kDecoderNodesPerLayer + kDecoderLeavesPerLayer,
                                    2 * kDecoderFixedNodes));
}

int compute_ctx_mib(const FastConformerHParams& encoder, int64_t dec_layers, int floor_mib) noexcept {
  return std::max(fastconformer_context_mib(encoder.n_layers, floor_mib),
                  graph_context_mib(graph_node_budget(0, dec_layers, kDecoderNodesPerLayer, kDecoderFixedNodes),
                                    floor_mib));
}

// One budget fits either graph: the larger node count with the larger context size. The int
// maximum from `compute_ctx_mib` means no size fits and becomes the `size_t` maximum. Other values
// are widened before the shift, so large MiB counts do not overflow an int; 8 MiB gives 8388608
// bytes.
GraphBudget compute_budget(const FastConformerHParams& encoder, int64_t dec_layers, int floor_mib) noexcept {
  const int mib = compute_ctx_mib(encoder, dec_layers, floor_mib);
  constexpr int kNoFit = std::numeric_limits<int32_t>::max();
  return {std::max(encoder_graph_nodes(encoder), decoder_graph_nodes(dec_layers)),
          mib == kNoFit ? std::numeric_limits<size_t>::max() : static_cast<size_t>(mib) << 20};
}

// These codes are not those of `kv_cache_init`: here 1 is F32 and 2 is F16, whereas the cache
// takes 0 for F32 and 1 for F16. Other values leave the choice to the block builder.
int32_t attn_cast_code(int32_t kv_type) noexcept {
  if (kv_type == 1) return GGML_TYPE_F32;
  if (kv_type == 2) return GGML_TYPE_F16;
  return kKvCastAuto;
}

// Direct depthwise convolution defaults to on when the variant asks for it everywhere or the
// backend name contains "Vulkan" or "CUDA"; a null name counts as neither. The pre-encoder uses it
// only if the variant also allows it there.
PreEncodeOptions encoder_conv_options(const EncoderVariant& v, const char* backend_name) {
  const bool gpu_name = backend_name != nullptr &&
                        (std::strstr(backend_name, "Vulkan") != nullptr || std::strstr(backend_name, "CUDA") != nullptr);
  const bool dw = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", v.dw_default_all || gpu_name);
  PreEncodeOptions o;
  o.direct_pw = use_direct_pw_conv(backend_name);
  o.direct_conv0 = false;
  o.direct_dw = dw;
  o.direct_dw_pre_encode = v.dw_pre_encode && dw;
  return o;
}

EncoderGraph build_fastconformer_encoder(ggml_context* ctx, const EncoderVariant& v, const FastConformerWeights& w,
                                         const FastConformerHParams& hp, int32_t num_mels, ggml_tensor* proj_w,
                                         ggml_tensor* proj_b, int32_t n_mel_frames, int32_t attn_type, bool flash,
                                         const char* backend_name) {
  // 1.
  const PreEncodeOptions conv = encoder_conv_options(v, backend_name);
  // 2.
  if (ctx == nullptr || n_mel_frames <= 0) {
    transcribe_log(kLogError, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", v.family, static_cast<void*>(ctx),
                   n_mel_frames);
    return {};
  }
  // Refused before any tensor is created, so the caller sees an empty graph, recognisable by its
  // null `output` and `graph`.
  if (hp.subsampling_factor != 8 || num_mels != 128) {
    transcribe_log(kLogError, "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d%s", v.family,
                   hp.subsampling_factor, num_mels, v.geometry_suffix ? " (only 8/128 implemented)" : "");
    return {};
  }
  EncoderGraph g;
  // 3.
  g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, num_mels, 1, 1);
  if (g.mel_in == nullptr) return {};
  ggml_set_name(g.mel_in, "mel.in");
  ggml_set_input(g.mel_in);
  // The runs dump the inputs after the compute: as outputs their memory is
  // not handed to later nodes.
  dump_mark_output(g.mel_in);
  g.pre_encode_in = g.mel_in;
  // 4.
  char tag[48];
  std::snprintf(tag, sizeof tag, "%s", v.family);
  ggml_tensor* x = conformer_pre_encode(ctx, w.pre_encode, g.mel_in, conv, "enc.pre_encode", tag, nullptr);
  if (x == nullptr) return {};
  g.pre_encode_out = x;
  dump_mark_output(x);
  // 5.
  const int64_t T = x->ne[1];
  // T is the frame count after subsampling, read from the built tensor rather than computed from
  // `n_mel_frames`. Without blocks `pos_emb_in` stays null, which `upload_encoder_inputs` checks.
  const size_t n = w.blocks.size();
  if (n > 0) {
    // One row per relative offset between two frames, from T - 1 down to -(T - 1): T = 100 needs
    // 199 rows.
    g.pos_emb_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_model, 2 * T - 1);
    ggml_set_name(g.pos_emb_in, "pos_emb.in");
    ggml_set_input(g.pos_emb_in);
    dump_mark_output(g.pos_emb_in);
    g.pos_emb = g.pos_emb_in;
    ConformerBlockParams p;
    p.d_model = hp.d_model;
    p.n_head = hp.n_heads;
    p.conv_kernel = hp.conv_kernel;
    p.kv_cast_type = attn_type;
    p.use_flash = flash;
    p.pw_as_matmul = conv.direct_pw;
    p.dw_direct = conv.direct_dw;
    // With 24 layers and an offset of 0 this picks block 12. If the result matches no block index,
    // `mid_out` stays null and the build goes on.
    const int64_t mid = static_cast<int64_t>(hp.n_layers) / 2 + v.mid_offset;
    char name[48];
    for (size_t i = 0; i < n; ++i) {
      x = conformer_block(ctx, x, g.pos_emb_in, conformer_block_view(w.blocks[i], ctx), p);
      if (x == nullptr) return {};
      // The three block taps can be the same tensor: in a one-block encoder `block0_out` and
      // `last_out` coincide, and both branches give it the same name.
      if (i == 0) g.block0_out = keep(x, "enc.block.0.out");
      if (static_cast<int64_t>(i) == mid) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        g.mid_out = keep(x, name);
      }
      if (i + 1 == n) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        g.last_out = keep(x, name);
      }
    }
  }
  // 6.
  x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
  // `stack` keeps the [features, frames] layout for the projection, even when `final_out` is a
  // transposed copy.
  ggml_tensor* stack = x;
  if (v.transposed_stack) {
    // A transpose only swaps the strides of a view; `ggml_cont` writes it out so that the dumped
    // bytes are in the transposed order.
    g.final_out = keep(ggml_cont(ctx, ggml_transpose(ctx, x)), v.stack_name);
  } else {
    g.final_out = keep(x, v.stack_name);
  }
  ggml_tensor* out = proj_w != nullptr ? graph::linear(ctx, stack, proj_w, proj_b) : stack;
  // Without a projection or a transpose, `out` would be the very tensor already kept as
  // `final_out`, and the next `keep` would overwrite its name. The copy keeps the two apart.
  if (proj_w == nullptr && !v.transposed_stack) out = ggml_cont(ctx, out);
  g.proj_out = keep(out, v.output_name);
  g.output = g.proj_out;
  // The output flag stops the allocator from reusing this memory, because the result is read back
  // after the compute.
  ggml_set_output(g.output);
  // 7.
  g.graph = new_budget_graph(ctx, fixed_graph_budget(encoder_graph_nodes(hp)), nullptr);
  if (g.graph == nullptr) {
    transcribe_log(kLogError, "%s encoder: ggml_new_graph_custom failed", v.family);
    return {};
  }
  // The transposed copy is a side branch that `output` does not depend on, so it must be added
  // explicitly or it would never be computed.
  if (v.transposed_stack) ggml_build_forward_expand(g.graph, g.final_out);
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereModel& m, int32_t n_mel_frames, int32_t attn_type,
                                 bool flash, const char* backend_name) {
  return build_fastconformer_encoder(ctx, kCohereEncoder, m.weights.encoder, m.hparams.encoder, m.hparams.num_mels,
                                     m.weights.enc_dec_proj_w, m.weights.enc_dec_proj_b, n_mel_frames, attn_type,
                                     flash, backend_name);
}

// Call this after the graph is allocated, since the input tensors have no memory before that.
// `table` and `inv_freq` are the caller's scratch vectors.
void upload_encoder_inputs(const EncoderGraph& g, const float* features, int32_t d_model, std::vector<float>& table,
                           std::vector<float>& inv_freq) {
  // `features` must hold frames * mels floats, with all frames of one mel bin contiguous: 100
  // frames by 128 bins are 12800 floats.
  ggml_backend_tensor_set(g.mel_in, features, 0, ggml_nbytes(g.mel_in));
  if (g.pos_emb_in != nullptr) {
    fill_rel_pos_table(static_cast<int32_t>(g.pos_emb_in->ne[1]), d_model, table, inv_freq);
    ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, ggml_nbytes(g.pos_emb_in));
  }
}

// Runs one utterance through build, allocation, upload, compute and read-back. `encoder_out` is
// cleared before the context is renewed and set again only on success, so a failed run leaves it
// null.
transcribe_status encode_one_to_host(CohereSession& s, const CohereModel& m, const float* features,
                                     int32_t n_mel_frames, std::vector<float>& out_host, int32_t& out_t_enc,
                                     int64_t& encode_us) {
  // 1.
  if (n_mel_frames < 1 || features == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // 2.
  s.encoder_out = nullptr;
  if (new_compute_ctx(s, compute_budget(m.hparams.encoder, m.hparams.dec_n_layers, 8)) != TRANSCRIBE_OK) {
    transcribe_log(kLogError, "cohere encode_one_to_host: ggml_init failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // 3.
  EncoderGraph g = build_encoder_graph(s.compute_ctx, m, n_mel_frames, attn_cast_code(s.kv_type), s.enc_flash,
                                       m.backend_name.c_str());
  if (g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // 4.
  if (auto e = ensure_sched(s, m, "cohere encode_one_to_host: ggml_backend_sched_new failed")) return e;
  // 5.
  ggml_backend_sched_reset(s.sched);
  // The reset just before drops the previous graph's assignments, which the scheduler requires
  // before it allocates another graph.
  if (!alloc_graph_logged(s.sched, g.graph, kFamily, 10, n_mel_frames)) {
    transcribe_log(kLogError, "cohere encode_one_to_host: encoder graph allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // 6.
  upload_encoder_inputs(g, features, m.hparams.encoder.d_model, s.pos_table, s.inv_freq);
  sched_set_n_threads(s.sched, s.n_threads);
  const int64_t start = graph::now_us();
  const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
  // Adds to the caller's total, so several calls can be summed; a failed compute is counted too.
  encode_us += graph::now_us() - start;
  if (st != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  // 7.
  if (g.output->ne[0] <= 0 || g.output->ne[1] <= 0) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The host copy is frame after frame: `ne[0]` floats for each of the `out_t_enc` frames.
  out_host.resize(static_cast<size_t>(g.output->ne[0] * g.output->ne[1]));
  ggml_backend_tensor_get(g.output, out_host.data(), 0, out_host.size() * sizeof(float));
  out_t_enc = static_cast<int32_t>(g.output->ne[1]);
  s.encoder_out = g.output;
  return TRANSCRIBE_OK;
}

// An encoder without blocks is a success with nothing to do, checked before the backend list so
// that it needs no device.
transcribe_status fuse_batch_norm(CohereModel& m) {
  if (m.weights.encoder.blocks.empty()) return TRANSCRIBE_OK;
  if (m.devices.backends.empty()) return TRANSCRIBE_ERR_BACKEND;
  return fastconformer_fuse_batch_norm(m.weights.encoder.blocks, m.hparams.encoder.d_model, m.devices.backends.back(),
                                       &m.bn_ctx, &m.bn_buffer);
}

// Each pair holds the address of a weight slot and its current tensor. The addresses point into
// `blocks`, so that vector must not be resized before the promotion call. Weights of other types
// are skipped, and with no F16 weight the promotion context and buffer stay untouched.
transcribe_status promote_pointwise_f16(CohereModel& m) {
  std::vector<std::pair<ggml_tensor**, ggml_tensor*>> pairs;
  for (FastConformerBlockWeights& b : m.weights.encoder.blocks) {
    if (b.conv_pointwise1_weight != nullptr && b.conv_pointwise1_weight->type == GGML_TYPE_F16)
      pairs.emplace_back(&b.conv_pointwise1_weight, b.conv_pointwise1_weight);
    if (b.conv_pointwise2_weight != nullptr && b.conv_pointwise2_weight->type == GGML_TYPE_F16)
      pairs.emplace_back(&b.conv_pointwise2_weight, b.conv_pointwise2_weight);
  }
  if (pairs.empty()) return TRANSCRIBE_OK;
  return promote_conv_pw_f16(m.devices, pairs, kFamily, &m.promote_ctx, &m.promote_buffer);
}

}  // namespace transcribe::cohere

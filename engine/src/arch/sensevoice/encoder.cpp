// The SenseVoice encoder graph: the prefix rows before the LFR rows, the
// input scaling and position table, both SAN-M stacks with their norms, and
// the CTC head with a log-softmax.
#include "arch/sensevoice/sensevoice.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace transcribe::sensevoice {
namespace {

// A stack of layers, its first, middle and last outputs named. A block
// that is the first is recorded only as first; one that is both middle
// and last only as middle.
ggml_tensor* run_stack(ggml_context* ctx, ggml_tensor* h, const std::vector<SanmBlockWeights>& blocks,
                       const SanmAttentionParams& p, const char* name_format, ggml_tensor*& first, ggml_tensor*& mid,
                       ggml_tensor*& last) {
  // With n = 4 the taps are blocks 0, 2 and 3; with n = 2 they are 0 and 1, and last stays unset.
  // An empty stack returns h unchanged and sets none of the three, so they keep the null the
  // caller gave them.
  const int n = static_cast<int>(blocks.size());
  char name[64];
  for (int i = 0; i < n; ++i) {
    h = sanm_layer(ctx, h, blocks[static_cast<size_t>(i)], p);
    std::snprintf(name, sizeof name, name_format, i);
    if (i == 0) {
      first = graph::tap(h, name);
    } else if (i == n / 2) {
      mid = graph::tap(h, name);
    } else if (i == n - 1) {
      last = graph::tap(h, name);
    }
  }
  return h;
}

}  // namespace

// A negative count is taken as zero, and the sum is made in 64 bits so that two large counts
// cannot overflow.
int64_t encoder_blocks(const SenseVoiceHParams& hp) {
  return int64_t{std::max(hp.n_blocks, 0)} + int64_t{std::max(hp.tp_blocks, 0)};
}

// Both the context size offered to callers and the graph built below come from this one budget.
// Keep it so: a graph larger than its context was sized for could not be allocated.
GraphBudget encoder_budget(const SenseVoiceHParams& hp) {
  return graph_budget(8192, encoder_blocks(hp), kEncoderNodesPerBlock, 256, size_t{8} << 20);
}

size_t encoder_graph_nodes(const SenseVoiceHParams& hp) { return static_cast<size_t>(encoder_budget(hp).nodes); }

size_t encoder_context_bytes(const SenseVoiceHParams& hp) { return encoder_budget(hp).context_bytes; }

size_t encoder_sched_size(const SenseVoiceHParams& hp) {
  // Leaves are added to the nodes because the scheduler has to track weights and inputs as well as
  // operations.
  return static_cast<size_t>(
      graph_node_budget(8192, encoder_blocks(hp), kEncoderNodesPerBlock + kEncoderLeavesPerBlock, 512));
}

SenseVoiceEncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& hp,
                                           int T, int B, bool use_masks) {
  // All members start as null. Callers tell failure by a null graph, since a late failure returns
  // with the tensors already set.
  SenseVoiceEncoderGraph g{};
  if (ctx == nullptr || T <= 0 || B <= 0) {
    transcribe_log(kLogError, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                   static_cast<void*>(ctx), T, B);
    return g;
  }
  // The prefix is four rows: one language, two event and emotion, one text normalisation.
  // kPrefixLength must agree with them, or the position table and the masks would not fit the
  // joined rows.
  const int64_t Tp = int64_t{T} + kPrefixLength;
  const int64_t D = hp.d_input;
  SanmAttentionParams p{hp.n_heads, hp.d_model, hp.kernel_size, nullptr, nullptr, true};

  g.frontend_in = graph::graph_input(ctx, GGML_TYPE_F32, {D, T, B, 1}, "frontend.in");
  // The front end runs on the host: the input is also its output, dumped
  // under the front end's own name.
  g.frontend_out = g.frontend_in;
  dump_mark_output(g.frontend_out);
  // A mask is needed only where utterances of different lengths share a batch. Otherwise both mask
  // members stay null and there is nothing to fill. The shapes broadcast: the attention mask over
  // queries and heads, the convolution mask over channels.
  if (use_masks && B > 1) {
    g.attn_pad_mask = graph::graph_input(ctx, GGML_TYPE_F32, {Tp, 1, 1, B}, "batch.attn_pad_mask");
    g.conv_pad_mask = graph::graph_input(ctx, GGML_TYPE_F32, {1, Tp, B, 1}, "batch.conv_pad_mask");
    // Kept readable after the computation, so that a batch's masks can be
    // checked; they are small.
    ggml_set_output(g.attn_pad_mask);
    ggml_set_output(g.conv_pad_mask);
    p.attn_pad_mask = g.attn_pad_mask;
    p.conv_pad_mask = g.conv_pad_mask;
    p.allow_flash = false;
  }
  // The index inputs have no batch dimension, so one choice of language and text normalisation
  // holds for the whole batch.
  g.lid_idx = graph::graph_input(ctx, GGML_TYPE_I32, {1, 1, 1, 1}, "prefix.lid_idx");
  g.event_emo_idx = graph::graph_input(ctx, GGML_TYPE_I32, {2, 1, 1, 1}, "prefix.event_emo_idx");
  g.textnorm_idx = graph::graph_input(ctx, GGML_TYPE_I32, {1, 1, 1, 1}, "prefix.textnorm_idx");
  g.pe_in = graph::graph_input(ctx, GGML_TYPE_F32, {D, Tp, 1, 1}, "pe.in");

  g.lid_emb = graph::tap(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");
  g.event_emo_emb = graph::tap(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
  g.textnorm_emb = graph::tap(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");

  ggml_tensor* x = nullptr;
  // A single utterance is joined directly as two-dimensional rows. A batch first needs a copy of
  // the prefix for each utterance, because concatenation requires the other dimensions to be
  // equal.
  if (B == 1) {
    ggml_tensor* rows = ggml_reshape_2d(ctx, g.frontend_in, D, T);
    x = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), ggml_concat(ctx, g.textnorm_emb, rows, 1), 1);
  } else {
    ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), g.textnorm_emb, 1);
    // The new tensor only lends its shape to the repeat; its contents are not read.
    prefix = ggml_repeat(ctx, prefix, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, kPrefixLength, B));
    x = ggml_concat(ctx, prefix, g.frontend_in, 1);
  }
  g.with_prefix = graph::tap(x, "enc.input.with_prefix");
  // Scaling comes before the position table is added, so the table itself is not scaled. Both
  // steps cover the prefix rows too, and the one table is broadcast over the batch.
  g.embed_out = graph::tap(ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), g.pe_in),
                           "enc.embed.out");

  // This layer takes rows of width D, the input width, and so stands apart from the stack that
  // follows.
  ggml_tensor* h = sanm_first_layer(ctx, g.embed_out, w.encoders0, p);
  g.encoders0_out = graph::tap(h, "enc.encoders0.0.out");
  h = run_stack(ctx, h, w.encoders, p, "enc.encoders.%d.out", g.encoders_first, g.encoders_mid, g.encoders_last);
  g.after_norm = graph::tap(layer_norm(ctx, h, w.after_norm_w, w.after_norm_b, kSanmNormEps), "enc.after_norm.out");
  // The second stack starts from the normed output, not from the raw output of the first.
  h = run_stack(ctx, g.after_norm, w.tp_encoders, p, "enc.tp_encoders.%d.out", g.tp_first, g.tp_mid, g.tp_last);
  g.tp_norm = graph::tap(layer_norm(ctx, h, w.tp_norm_w, w.tp_norm_b, kSanmNormEps), "enc.tp_norm.out");

  ggml_tensor* logits = ggml_mul_mat(ctx, w.ctc_head_w, g.tp_norm);
  // With a half-precision head the products are summed in F32, as long sums would lose accuracy in
  // F16.
  if (w.ctc_head_w->type == GGML_TYPE_F16) accumulate_f32(logits);
  g.logits_raw = graph::tap(ggml_add(ctx, logits, w.ctc_head_b), "ctc.logits.raw");
  // The softmax runs over the first dimension, the vocabulary, so each row of each utterance is
  // normalised by itself.
  g.log_probs = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "ctc.log_probs");
  // Marking it as an output keeps the allocator from reusing its memory before the host has read
  // it.
  ggml_set_output(g.log_probs);
  g.output = g.log_probs;

  g.graph = new_budget_graph(ctx, encoder_budget(hp), "sensevoice encoder: ggml_new_graph_custom failed");
  if (g.graph == nullptr) return g;
  // Expanding from the log-probabilities pulls in everything they depend on, inputs included.
  ggml_build_forward_expand(g.graph, g.log_probs);
  return g;
}

}  // namespace transcribe::sensevoice

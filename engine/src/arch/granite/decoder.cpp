// The Granite decoder graphs: the prompt prefill with the audio embeddings
// spliced in, and the one-token step reused for every generated token. The
// layers are the shared causal layers with Granite's score scale and
// residual factor.
#include "arch/granite/granite.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <cstdio>

namespace transcribe::granite {
namespace {

// Per-layer figures read off prefill and step graphs of one, two and
// three layers (the soft-max path, the larger: 40 nodes a prefill layer, 43
// a step layer, 8 leaves), with room to spare.
constexpr int64_t kNodesPerLayer = 64;
// Leaves are budgeted apart from nodes because only the scheduler sizes count them; the graph
// budgets use the node figure alone.
constexpr int64_t kLeavesPerLayer = 16;
// Covers what does not grow with the layer count: the inputs, the embedding lookup, the audio
// splice, the final norm and the head.
constexpr int64_t kFixedNodes = 256;

int64_t layer_count(const GraniteDecoderWeights& w) { return static_cast<int64_t>(w.layers.size()); }

// Final norm, head (the token embedding when tied) and the logits scale.
ggml_tensor* head(ggml_context* ctx, const GraniteDecoderWeights& w, const GraniteHparams& hp, ggml_tensor* y) {
  // A tied model has no output tensor, so the embedding table serves as the projection and each
  // row of y is scored against every token row.
  ggml_tensor* out = w.output != nullptr ? w.output : w.token_embd;
  ggml_tensor* logits = ggml_mul_mat(ctx, out, y);
  // This acts on the product node itself, so it has to come before the scale below, which rebinds
  // `logits` to a new node.
  if (out->type == GGML_TYPE_F16) accumulate_f32(logits);
  // Dividing is done as a multiply by the reciprocal: a scaling of 8 multiplies by 0.125. Zero or
  // a negative value leaves the logits unscaled, which also avoids a division by zero.
  if (hp.logits_scaling > 0.0f) logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
  return logits;
}

// RMS norm has no mean subtraction and no bias; output_norm is a gain per channel, broadcast over
// all rows of x.
ggml_tensor* final_norm(ggml_context* ctx, const GraniteDecoderWeights& w, const GraniteHparams& hp, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

}  // namespace

int64_t prefill_graph_nodes(int64_t layers) noexcept {
  return graph_node_budget(kPrefillGraphNodes, layers, kNodesPerLayer, kFixedNodes);
}

// The scheduler has to track leaves as well as nodes, so the figure per layer is 64 + 16 = 80
// instead of 64, and the fixed part doubles to 512.
int64_t prefill_sched_size(int64_t layers) noexcept {
  return graph_node_budget(kPrefillGraphNodes, layers, kNodesPerLayer + kLeavesPerLayer, 2 * kFixedNodes);
}

// Shares the per-layer figure with the prefill, since 64 covers both the 40 nodes of a prefill
// layer and the 43 of a step layer.
int64_t step_graph_nodes(int64_t layers) noexcept {
  return graph_node_budget(kStepGraphNodes, layers, kNodesPerLayer, kFixedNodes);
}

GraphBudget prefill_budget(int64_t layers, size_t floor_bytes) noexcept {
  return fixed_graph_budget(prefill_graph_nodes(layers), floor_bytes);
}

GraphBudget step_budget(int64_t layers, size_t floor_bytes) noexcept {
  return fixed_graph_budget(step_graph_nodes(layers), floor_bytes);
}

// Gathers what the shared causal layers need. The embedding multiplier and the logits scaling are
// left out because they act outside the layers: the builders apply the first before layer 0, and
// head() applies the second.
CausalLmHParams decoder_params(const GraniteHparams& hp) {
  CausalLmHParams p;
  p.n_head = hp.dec_n_heads;
  p.n_kv_head = hp.dec_n_kv_heads;
  p.head_dim = hp.dec_head_dim;
  p.n_ctx_orig = hp.dec_max_position_embeddings;
  p.rms_eps = hp.dec_rms_norm_eps;
  p.rope_base = hp.dec_rope_theta;
  p.attn_scale = hp.attention_multiplier;
  p.residual_scale = hp.residual_multiplier;
  return p;
}

// Copies tensor pointers only, so the model's weights must outlive any graph built from the
// result.
CausalLayerWeights decoder_layer_weights(const GraniteDecoderLayer& l) {
  CausalLayerWeights w;
  w.attn_norm = l.norm_attn;
  w.ffn_norm = l.norm_ffn;
  w.wq = l.q;
  w.wk = l.k;
  w.wv = l.v;
  w.wo = l.o;
  w.gate_up = l.gate_up;
  w.down = l.down;
  return w;
}

// Builds the single-utterance prefill: look up all prompt embeddings, swap the audio rows in, run
// the layers, then score the last position. `graph` is assigned only at the end, so after a
// failure it is still unset even though some input tensors may already be filled in; callers must
// test it.
GranitePrefillGraph build_decoder_graph(ggml_context* ctx, const GraniteDecoderWeights& w, const GraniteHparams& hp,
                                        const KvCache& kv, int32_t T_prompt, int32_t n_audio, int32_t n_prefix,
                                        int32_t n_suffix, bool flash) {
  GranitePrefillGraph g;
  if (ctx == nullptr || T_prompt <= 0 || n_audio <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T_prompt, n_audio);
    return g;
  }
  // The sum is taken in 64 bits so that large counts cannot wrap. Prefix 5, audio 30 and suffix 10
  // need T_prompt = 45; negative parts are refused first, since they could still add up to the
  // right total.
  if (n_prefix < 0 || n_suffix < 0 || int64_t{n_prefix} + n_audio + n_suffix != T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", n_prefix,
                   n_audio, n_suffix, T_prompt);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: kv_cache not initialized");
    return g;
  }
  // Every prompt position needs a cache slot. An exact fit passes, so room for generated tokens is
  // the caller's concern.
  if (kv.n_ctx < T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, kv.n_ctx);
    return g;
  }
  const int64_t D = hp.dec_hidden_size;
  g.T_prompt = T_prompt;
  g.n_audio = n_audio;
  g.n_prefix = n_prefix;
  g.n_suffix = n_suffix;
  // Holds the whole prompt, placeholders included. The lookup runs over every id, so the
  // placeholders must be valid token rows even though their embeddings are not used in the splice.
  g.input_ids = graph::graph_input(ctx, GGML_TYPE_I32, {T_prompt, 1}, "dec.input_ids");
  g.audio_features = graph::graph_input(ctx, GGML_TYPE_F32, {D, n_audio}, "dec.audio_features");
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {T_prompt, 1}, "dec.positions");
  g.attn_mask = graph::graph_input(ctx, GGML_TYPE_F16, {T_prompt, T_prompt}, "dec.attn_mask");
  // The graph must exist before the layer loop because each causal block receives it as an
  // argument.
  ggml_cgraph* gf = new_budget_graph(ctx, prefill_budget(layer_count(w)), "granite decoder: ggml_new_graph_custom failed");
  if (gf == nullptr) return g;
  ggml_tensor* E = name_tensor(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  g.token_emb = E;
  // The placeholder ids' embeddings are replaced by the audio embeddings.
  ggml_tensor* x = nullptr;
  // Views the leading rows of E without copying. When the prompt opens with audio there is no
  // view, and the audio tensor becomes the start of the sequence.
  if (n_prefix > 0) x = ggml_view_2d(ctx, E, D, n_prefix, E->nb[1], 0);
  x = x == nullptr ? g.audio_features : ggml_concat(ctx, x, g.audio_features, 1);
  // The offset skips the prefix and the placeholder rows: with prefix 5 and audio 30, the suffix
  // starts at row 35 of E.
  if (n_suffix > 0)
    x = ggml_concat(ctx, x, ggml_view_2d(ctx, E, D, n_suffix, E->nb[1], E->nb[1] * (n_prefix + n_audio)), 1);
  // With no text on either side x is still the input tensor, and naming it below would overwrite
  // "dec.audio_features". The copy gives the splice a node of its own.
  if (x == g.audio_features) x = ggml_cont(ctx, x);
  g.audio_injected = name_tensor(x, "dec.audio_injected");
  // Scaling comes after the splice, so the audio rows are multiplied as well as the text rows.
  x = ggml_scale(ctx, x, hp.embedding_multiplier);

  const CausalLmHParams lp = decoder_params(hp);
  const int n_layers = static_cast<int>(w.layers.size());
  // Read once while building: a graph built with dumping off has a single row after the last
  // layer, and turning dumping on later does not change it.
  const bool dumping = dump_active();
  char name[64];
  for (int l = 0; l < n_layers; ++l) {
    CausalBlockOptions opts;
    opts.use_flash = flash;
    // Only the last position reaches the head, unless the whole last layer
    // is dumped.
    opts.last_only = l == n_layers - 1 && !dumping;
    x = causal_lm_block_prefill(ctx, gf, x, decoder_layer_weights(w.layers[static_cast<size_t>(l)]), lp, kv, l,
                                T_prompt, g.attn_mask, g.positions, opts);
    if (x == nullptr) return g;
    // The three taps stay distinct tensors. One layer sets only block0_out; two layers set
    // block0_out and block_mid_out (index 1); 40 layers tap indices 0, 20 and 39.
    if (l == 0) g.block0_out = x;
    if (l == n_layers / 2 && l != 0) g.block_mid_out = x;
    if (l == n_layers - 1 && l != 0 && l != n_layers / 2) g.block_last_out = x;
  }
  for (ggml_tensor* t : {g.block0_out, g.block_mid_out, g.block_last_out}) {
    if (t == nullptr) continue;
    // The layer index is recovered by comparing pointers, which works because no tensor is held by
    // two taps.
    const int index = t == g.block0_out ? 0 : t == g.block_mid_out ? n_layers / 2 : n_layers - 1;
    std::snprintf(name, sizeof name, "dec.block.%d.out", index);
    ggml_set_name(t, name);
  }
  ggml_tensor* y = name_tensor(final_norm(ctx, w, hp, x), "dec.out_before_head");
  g.out_before_head = y;
  // With last_only the block has already cut x to one row. When dumping, all T_prompt rows arrive
  // and the view picks the final one, so the head scores one position either way.
  ggml_tensor* last = y->ne[1] == 1 ? y : ggml_view_2d(ctx, y, D, 1, y->nb[1], y->nb[1] * (y->ne[1] - 1));
  g.logits = name_tensor(head(ctx, w, hp, last), "dec.logits_raw");
  g.logits_raw = g.logits;
  ggml_set_output(g.logits);
  ggml_build_forward_expand(gf, g.logits);
  // Most taps are already ancestors of the logits and add no nodes. The exception is token_emb in
  // a prompt of audio alone: nothing else reads it then, so this expansion is what brings it into
  // the graph.
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0_out, g.block_mid_out, g.block_last_out,
                         g.out_before_head}) {
    if (t == nullptr) continue;
    dump_mark_output(t);
    ggml_build_forward_expand(gf, t);
  }
  g.graph = gf;
  return g;
}

// Builds a graph for one token whose shapes depend on max_n_kv and not on the current length. It
// can therefore be reused for each token by refilling the four inputs; the mask has to hide the
// cache slots that hold nothing yet.
GraniteStepGraph build_step_graph(ggml_context* ctx, const GraniteDecoderWeights& w, const GraniteHparams& hp,
                                  const KvCache& kv, int32_t max_n_kv, bool flash) {
  GraniteStepGraph g;
  if (ctx == nullptr || max_n_kv <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  if (kv.k == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step: kv_cache not initialized");
    return g;
  }
  if (kv.n_ctx < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.input_id = graph::graph_input(ctx, GGML_TYPE_I32, {1, 1}, "step.input_id");
  g.position = graph::graph_input(ctx, GGML_TYPE_I32, {1, 1}, "step.position");
  g.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {1, 1}, "step.kv_idx");
  g.mask = graph::graph_input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
  ggml_cgraph* gf = new_budget_graph(ctx, step_budget(layer_count(w)), "granite step: ggml_new_graph_custom failed");
  if (gf == nullptr) return g;
  // Uses the same multiplier as the prefill, so that generated tokens enter the layers on the same
  // scale as the prompt.
  ggml_tensor* x = ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, g.input_id), hp.embedding_multiplier);
  const CausalLmHParams lp = decoder_params(hp);
  for (size_t l = 0; l < w.layers.size(); ++l) {
    x = causal_lm_block_step(ctx, gf, x, decoder_layer_weights(w.layers[l]), lp, kv, static_cast<int>(l), max_n_kv,
                             g.mask, g.position, g.kv_idx, flash);
    if (x == nullptr) return g;
  }
  g.logits = name_tensor(head(ctx, w, hp, final_norm(ctx, w, hp, x)), "step.logits");
  // Choosing the token inside the graph lets a greedy caller read back one integer. The logits are
  // marked as an output too, for callers that need the scores.
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(gf, g.argmax);
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
  return g;
}

// Prefills B utterances at once, each in a row of T positions. Only the flash attention path is
// supported: `flash` must be true, and the layers are called with it fixed on. The cache must hold
// exactly B sequences.
GraniteBatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const GraniteDecoderWeights& w,
                                                       const GraniteHparams& hp, const KvCache& kv, int32_t T,
                                                       int32_t n_audio_max, int32_t B, bool flash) {
  GraniteBatchedPrefillGraph g;
  if (ctx == nullptr || T <= 0 || n_audio_max <= 0 || B <= 0 || !flash || kv.k == nullptr || kv.n_seq != B ||
      kv.n_ctx < T) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite prefill(batched): invalid arg");
    return g;
  }
  const int64_t D = hp.dec_hidden_size;
  g.T = T;
  g.n_audio_max = n_audio_max;
  g.B = B;
  g.ids = graph::graph_input(ctx, GGML_TYPE_I32, {T, B}, "dec.batch.ids");
  // Audio and keep span every position, not just the audio ones. Position t of utterance b is row
  // b * T + t, so with T = 50 position 7 of utterance 1 is row 57.
  g.audio = graph::graph_input(ctx, GGML_TYPE_F32, {D, int64_t{T} * B}, "dec.batch.audio");
  g.keep = graph::graph_input(ctx, GGML_TYPE_F32, {1, int64_t{T} * B}, "dec.batch.keep");
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {int64_t{T} * B, 1}, "dec.batch.positions");
  // One T x T slice per utterance; the third extent of 1 broadcasts over the heads. It is created
  // directly, so it has to be marked as an input by hand.
  g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T, T, 1, B);
  ggml_set_input(g.mask);
  g.rows = graph::graph_input(ctx, GGML_TYPE_I64, {T, B}, "dec.batch.rows");
  g.last = graph::graph_input(ctx, GGML_TYPE_I32, {1, B}, "dec.batch.last");
  ggml_cgraph* gf = new_budget_graph(ctx, prefill_budget(layer_count(w)), "granite prefill(batched): invalid arg");
  if (gf == nullptr) return g;
  ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.ids, int64_t{T} * B));
  // Replaces the concatenation of the single build, since the audio may start at a different
  // position in each utterance. To swap a row, keep is 0 there and audio holds the embedding; on
  // text rows keep is 1 and audio must be zero, or the two would mix.
  ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, e, g.keep), g.audio);
  x = ggml_scale(ctx, x, hp.embedding_multiplier);
  const CausalLmHParams lp = decoder_params(hp);
  for (size_t l = 0; l < w.layers.size(); ++l) {
    x = causal_lm_block_prefill_batched(ctx, gf, x, decoder_layer_weights(w.layers[l]), lp, kv, static_cast<int>(l), T,
                                        B, g.mask, g.positions, g.rows, true);
    // A refused layer yields an empty struct, so no half-built inputs reach the caller.
    if (x == nullptr) return GraniteBatchedPrefillGraph{};
  }
  // Each index counts within its own utterance, not in the flattened batch: if utterance 1 ends at
  // position 41, its entry is 41, not T + 41.
  x = ggml_get_rows(ctx, ggml_reshape_3d(ctx, x, D, T, B), g.last);  // [D, 1, B]
  g.logits = head(ctx, w, hp, final_norm(ctx, w, hp, ggml_reshape_2d(ctx, x, D, B)));
  g.argmax = ggml_argmax(ctx, g.logits);
  // Only the argmax is marked as an output. The allocator may reuse the memory of the logits, so
  // they are not to be read after the compute.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

// Advances B utterances by one token each. Position, cache row and mask are given per utterance,
// so sequences of different lengths can share a step; the flash and n_seq conditions match the
// batched prefill.
GraniteBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const GraniteDecoderWeights& w,
                                                 const GraniteHparams& hp, const KvCache& kv, int32_t max_n_kv,
                                                 int32_t B, bool flash) {
  GraniteBatchedStepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || B <= 0 || !flash || kv.k == nullptr || kv.n_seq != B ||
      kv.n_ctx < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite step(batched): invalid arg");
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.B = B;
  g.ids = graph::graph_input(ctx, GGML_TYPE_I32, {B, 1}, "step.batch.ids");
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {B, 1}, "step.batch.positions");
  g.rows = graph::graph_input(ctx, GGML_TYPE_I64, {1, B}, "step.batch.rows");
  g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B);
  ggml_set_input(g.mask);
  ggml_cgraph* gf = new_budget_graph(ctx, step_budget(layer_count(w)), "granite step(batched): invalid arg");
  if (gf == nullptr) return g;
  ggml_tensor* x = ggml_scale(ctx, ggml_get_rows(ctx, w.token_embd, g.ids), hp.embedding_multiplier);
  const CausalLmHParams lp = decoder_params(hp);
  for (size_t l = 0; l < w.layers.size(); ++l) {
    x = causal_lm_block_step_batched(ctx, gf, x, decoder_layer_weights(w.layers[l]), lp, kv, static_cast<int>(l),
                                     max_n_kv, B, g.mask, g.positions, g.rows, true);
    if (x == nullptr) return GraniteBatchedStepGraph{};
  }
  // Here x has one row per utterance, so all rows go through the head and argmax returns B tokens,
  // with no last-position selection.
  g.logits = head(ctx, w, hp, final_norm(ctx, w, hp, x));
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::granite

// The MOSS decoder graphs: the whole-prompt prefill and the chunk prefill
// with keep-mask audio injection are the family's own; the batched prefill
// and both steps are the shared chat-decoder builders with MOSS's record.
#include "arch/moss/moss.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <cstdio>

namespace transcribe::moss {
namespace {

// Builds the ggml graphs that turn a prompt with audio rows into next-token logits, and then
// extend it token by token. The whole-prompt and chunk builders share one path: look up
// embeddings, inject audio, run the cached blocks, normalise, and apply the tied head to the last
// column. The batched prefill and the steps check their arguments and pass decoder_spec to the
// shared builders. All of them work on a KvCache made by the caller, whose capacity must cover the
// requested window. A refused request is logged and returns a result with no graph set.
constexpr size_t kPrefillNodes = 16384;

// ggml_rms_norm has no weights of its own, so the learned scale is multiplied in afterwards.
ggml_tensor* final_norm(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

// The tied head: the token table read as [hidden, vocab].
ggml_tensor* head(ggml_context* ctx, const MossWeights& w, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w.token_embd, x);
  // The product has shape [vocab, columns]. Only an F16 table takes the extra accumulate_f32 step.
  return w.token_embd->type == GGML_TYPE_F16 ? accumulate_f32(y) : y;
}

// e * keep + audio: a text position keeps its embedding, an audio position
// takes the adaptor row.
ggml_tensor* inject(ggml_context* ctx, const MossWeights& w, ggml_tensor* ids, ggml_tensor* keep, ggml_tensor* dense,
                    ggml_tensor** token_emb) {
  ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ids);
  // Hands out the embedding before audio is mixed in, for the whole-prompt graph's tap. The chunk
  // builder passes null because it has no such tap.
  if (token_emb != nullptr) *token_emb = e;
  // keep has one value per position and broadcasts over the hidden width. With keep 1 and a zero
  // dense row the result is e, and with keep 0 it is the dense row. The caller must therefore zero
  // the dense rows at text positions, or they would be added to the embedding.
  return ggml_add(ctx, ggml_mul(ctx, e, keep), dense);
}

// Only the final position predicts the next token, so the head is spared the other columns. For T
// = 5 the view starts 4 columns in, and ggml_cont makes it contiguous. When the last block has
// already reduced x to one column, x is returned as it is.
ggml_tensor* last_column(ggml_context* ctx, ggml_tensor* x) {
  const int64_t T = x->ne[1];
  if (T == 1) return x;
  return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], x->nb[1] * static_cast<size_t>(T - 1)));
}

// Requires at least one layer as well as the two shared tensors, because the prefill builders read
// the first and last block by index.
bool weights_ready(const MossWeights& w) {
  return w.token_embd != nullptr && w.output_norm != nullptr && !w.dec_layers.empty();
}

}  // namespace

// Both prefill builders size their graph from this count, and prefill_budget starts from the same
// constants. They must stay in step, or a context sized by one would not suit the graph made by
// the other.
int64_t prefill_graph_nodes(int64_t layers) noexcept {
  return graph_node_budget(static_cast<int64_t>(kPrefillNodes), layers, kNodesPerLayer, kFixedNodes);
}

GraphBudget prefill_budget(int64_t layers, int floor_mib) noexcept {
  // Shifting by 20 turns MiB into bytes, so 16 becomes 16777216. floor_mib must not be negative,
  // as the cast to size_t would make it enormous.
  return graph_budget(static_cast<int64_t>(kPrefillNodes), layers, kNodesPerLayer, kFixedNodes,
                      static_cast<size_t>(floor_mib) << 20);
}

// Gives the shared builders MOSS's weights and sizes. The two prefill builders here also take
// their attention parameters from it, so every path writes and reads the cache with the same head
// layout and rotary settings.
ChatDecoderSpec decoder_spec(const MossWeights& w, const MossHParams& hp) {
  ChatDecoderSpec s;
  s.layers = w.dec_layers;
  s.token_embd = w.token_embd;
  s.output_norm = w.output_norm;
  s.hp.n_head = hp.dec_n_heads;
  s.hp.n_kv_head = hp.dec_n_kv_heads;
  s.hp.head_dim = hp.dec_head_dim;
  s.hp.n_ctx_orig = hp.dec_max_position_embeddings;
  s.hp.rms_eps = hp.dec_rms_norm_eps;
  s.hp.rope_base = hp.dec_rope_theta;
  s.hidden = hp.dec_hidden_size;
  // Audio rows reach the decoder after the adaptor, so they are already as wide as the hidden
  // state.
  s.audio_dim = hp.dec_hidden_size;
  s.vocab = hp.dec_vocab_size;
  s.dialect.owner = kFamily;
  s.dialect.audio_word = "T_enc";
  s.dialect.audio_input = "dec.audio_dense";
  s.dialect.separate_batched_refusals = false;
  s.dialect.name_batched_tensors = true;
  // Read when the spec is built, so a step graph follows the dump state of that moment.
  s.dialect.step_keeps_logits = dump_active();
  return s;
}

// Processes the whole prompt in one pass, with every token attending through a [T_prompt,
// T_prompt] mask. g.graph is assigned last, so callers must test it before filling inputs: a
// refused argument returns a record without it.
MossDecoderGraph build_decoder_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                     const KvCache& kv, int T_prompt, bool use_flash, bool last_row_only) {
  MossDecoderGraph g;
  g.T_prompt = T_prompt;
  if (ctx == nullptr || T_prompt <= 0 || !weights_ready(w)) {
    transcribe_log(kLogError, "moss decoder: invalid T_prompt=%d", T_prompt);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    transcribe_log(kLogError, "moss decoder: kv_cache not initialized");
    return g;
  }
  // The prompt is written to the cache in full, so it needs at least T_prompt cells.
  if (kv.n_ctx < T_prompt) {
    transcribe_log(kLogError, "moss decoder: T_prompt=%d exceeds n_ctx=%d", T_prompt, kv.n_ctx);
    return g;
  }
  const int64_t h = hp.dec_hidden_size;
  g.input_ids = graph::graph_input(ctx, GGML_TYPE_I32, {T_prompt}, "dec.input_ids");
  g.audio_dense = graph::graph_input(ctx, GGML_TYPE_F32, {h, T_prompt}, "dec.audio_dense");
  g.keep_mask = graph::graph_input(ctx, GGML_TYPE_F32, {1, T_prompt}, "dec.keep_mask");
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {T_prompt}, "dec.positions");
  g.attn_mask = graph::graph_input(ctx, GGML_TYPE_F16, {T_prompt, T_prompt}, "dec.attn_mask");
  const GraphBudget budget = fixed_graph_budget(prefill_graph_nodes(static_cast<int64_t>(w.dec_layers.size())));
  ggml_cgraph* gf = graph::new_named_graph(ctx, budget, kFamily, "decoder");
  if (gf == nullptr) return MossDecoderGraph{};

  ggml_tensor* e = nullptr;
  ggml_tensor* x = inject(ctx, w, g.input_ids, g.keep_mask, g.audio_dense, &e);
  g.token_emb = graph::tap(e, "dec.token_emb");
  g.audio_injected = graph::tap(x, "dec.audio_injected");
  const CausalLmHParams chp = decoder_spec(w, hp).hp;
  const int n_layers = static_cast<int>(w.dec_layers.size());
  for (int l = 0; l < n_layers; ++l) {
    CausalBlockOptions opts;
    opts.use_flash = use_flash;
    // In the last layer only the final row can affect the logits. Earlier layers must keep all
    // rows, since later tokens attend to them.
    opts.last_only = last_row_only && l == n_layers - 1;
    opts.slot = 0;
    opts.n_slots = 1;
    x = causal_lm_block_prefill(ctx, gf, x, causal_layer(w.dec_layers[static_cast<size_t>(l)]), chp, kv, l, T_prompt,
                                g.attn_mask, g.positions, opts);
    // Returns an empty record and not g, so the caller does not hold inputs of a half-built graph.
    if (x == nullptr) return MossDecoderGraph{};
    if (l == 0) g.block_first_out = graph::tap(x, "dec.block.0.out");
    // A one-layer model has its block tapped as the first only. With 4 layers the name here is
    // dec.block.3.out.
    if (l == n_layers - 1 && l > 0) {
      char name[48];
      std::snprintf(name, sizeof name, "dec.block.%d.out", l);
      g.block_last_out = graph::tap(x, name);
    }
  }
  x = graph::tap(final_norm(ctx, w, hp, x), "dec.out_before_head");
  g.out_before_head = x;
  ggml_tensor* logits = ggml_reshape_1d(ctx, head(ctx, w, last_column(ctx, x)), hp.dec_vocab_size);
  name_tensor(logits, "dec.logits_raw");
  ggml_set_output(logits);
  // Both fields name the same tensor; no separate processed logits exist in this graph.
  g.logits = g.logits_raw = logits;
  ggml_build_forward_expand(gf, logits);
  // Taps are made explicit graph roots only while dumping. The null test covers block_last_out,
  // which is not set for a single layer.
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block_first_out, g.block_last_out, g.out_before_head})
    if (t != nullptr && dump_active()) ggml_build_forward_expand(gf, t);
  g.graph = gf;
  return g;
}

// Processes T_chunk prompt tokens against a window of n_kv cache cells. Where the chunk lies is
// not built into the graph: positions and kv_idx are inputs, so a second chunk of 128 tokens would
// be given cells 128 to 255. The window must hold at least the chunk itself, hence n_kv >=
// T_chunk.
MossChunkGraph build_decoder_chunk_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                         const KvCache& kv, int T_chunk, int n_kv, bool use_flash, bool want_logits) {
  MossChunkGraph g;
  g.T_chunk = T_chunk;
  g.n_kv = n_kv;
  if (ctx == nullptr || T_chunk <= 0 || n_kv < T_chunk || !weights_ready(w)) {
    transcribe_log(kLogError, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk, n_kv);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    transcribe_log(kLogError, "moss decoder: kv_cache not initialized");
    return g;
  }
  if (kv.n_ctx < n_kv) {
    transcribe_log(kLogError, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
    return g;
  }
  const int64_t h = hp.dec_hidden_size;
  g.input_ids = graph::graph_input(ctx, GGML_TYPE_I32, {T_chunk}, "dec.chunk.input_ids");
  g.audio_dense = graph::graph_input(ctx, GGML_TYPE_F32, {h, T_chunk}, "dec.chunk.audio_dense");
  g.keep_mask = graph::graph_input(ctx, GGML_TYPE_F32, {1, T_chunk}, "dec.chunk.keep_mask");
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {T_chunk}, "dec.chunk.positions");
  g.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {T_chunk}, "dec.chunk.kv_idx");
  // One row per chunk token and one column per cell of the window, so the caller decides which
  // earlier cells are visible and hides those not yet written.
  g.attn_mask = graph::graph_input(ctx, GGML_TYPE_F16, {n_kv, T_chunk}, "dec.chunk.attn_mask");
  const GraphBudget budget = fixed_graph_budget(prefill_graph_nodes(static_cast<int64_t>(w.dec_layers.size())));
  ggml_cgraph* gf = graph::new_named_graph(ctx, budget, kFamily, "decoder");
  if (gf == nullptr) return MossChunkGraph{};
  ggml_tensor* x = inject(ctx, w, g.input_ids, g.keep_mask, g.audio_dense, nullptr);
  const CausalLmHParams chp = decoder_spec(w, hp).hp;
  for (int l = 0; l < static_cast<int>(w.dec_layers.size()); ++l) {
    x = causal_lm_block_prefill_chunk(ctx, gf, x, causal_layer(w.dec_layers[static_cast<size_t>(l)]), chp, kv, l,
                                      T_chunk, n_kv, g.attn_mask, g.positions, g.kv_idx, use_flash);
    if (x == nullptr) return MossChunkGraph{};
  }
  // Logits matter only for the chunk that ends the prompt. Other chunks run for the keys and
  // values they leave in the cache, so they skip the norm and the head, and expanding x keeps the
  // blocks in the graph.
  if (want_logits) {
    ggml_tensor* logits =
        ggml_reshape_1d(ctx, head(ctx, w, last_column(ctx, final_norm(ctx, w, hp, x))), hp.dec_vocab_size);
    g.logits = graph::tap(logits, "dec.logits_raw");
    ggml_set_output(logits);
    ggml_build_forward_expand(gf, logits);
  } else {
    ggml_build_forward_expand(gf, x);
  }
  g.graph = gf;
  return g;
}

MossPrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                                  const KvCache& kv, int T, int B, bool use_flash) {
  if (ctx == nullptr || T <= 0 || B <= 0 || !use_flash) {
    transcribe_log(kLogError, "moss prefill(batched): invalid arg (requires use_flash)");
    return {};
  }
  // The cache must have exactly B sequences, not merely enough of them, and at least T cells for
  // each.
  if (kv.k == nullptr || kv.n_seq != B || kv.n_ctx < T) {
    transcribe_log(kLogError, "moss prefill(batched): kv_cache mismatch");
    return {};
  }
  // The audio rows come through audio_dense, so the audio length only
  // needs to be positive here.
  return chat_build_prefill_batched(ctx, decoder_spec(w, hp), kv, T, 1, B, use_flash);
}

// Unlike the batched step, this one also works without flash attention. n_kv is the cache window
// the step may read, and it cannot exceed the cache's capacity.
MossStepGraph build_step_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, const KvCache& kv,
                               int n_kv, bool use_flash) {
  if (ctx == nullptr || n_kv <= 0 || kv.k == nullptr || kv.n_ctx < n_kv) {
    transcribe_log(kLogError, "moss step: invalid arg (max_n_kv=%d)", n_kv);
    return {};
  }
  return chat_build_step(ctx, decoder_spec(w, hp), kv, n_kv, use_flash);
}

// Serves B sequences in one graph, so the cache's sequence count must equal B, as in the batched
// prefill.
MossStepBatchGraph build_step_graph_batched(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                            const KvCache& kv, int n_kv, int B, bool use_flash) {
  if (ctx == nullptr || n_kv <= 0 || B <= 0 || !use_flash || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < n_kv) {
    transcribe_log(kLogError, "moss step(batched): invalid arg (requires use_flash)");
    return {};
  }
  return chat_build_step_batched(ctx, decoder_spec(w, hp), kv, n_kv, B, use_flash);
}

}  // namespace transcribe::moss

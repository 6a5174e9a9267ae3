// The Voxtral decoder graphs: the shared chat decoder with a separate
// output head and no query or key norms, plus the chunk graph of a prompt
// prefilled in pieces against the cache.
#include "arch/voxtral/voxtral.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>

namespace transcribe::voxtral {

// The one place where weights and hyperparameters become the shared decoder's description, so the
// prefill, step and chunk graphs cannot drift apart. It allocates no tensors, and is cheap enough
// to rebuild for each graph.
ChatDecoderSpec decoder_spec(const Weights& w, const HParams& hp) {
  ChatDecoderSpec spec;
  // A view, not a copy: the spec and its tensor pointers are valid only while the weights live.
  spec.layers = std::span<const DecoderLayerWeights>(w.dec_layers.data(), w.dec_layers.size());
  spec.token_embd = w.token_embd;
  spec.output = w.output;
  spec.output_norm = w.output_norm;
  spec.hp.n_head = hp.dec_n_heads;
  spec.hp.n_kv_head = hp.n_kv_heads;
  spec.hp.head_dim = hp.dec_head_dim;
  spec.hp.n_ctx_orig = hp.max_position_embeddings;
  spec.hp.rms_eps = hp.rms_norm_eps;
  spec.hp.rope_base = hp.rope_theta;
  spec.hidden = hp.hidden_size;
  // The projector already emits rows of the decoder's hidden size, so audio rows can stand beside
  // token embeddings without another projection.
  spec.audio_dim = hp.hidden_size;
  spec.vocab = hp.vocab_size;
  spec.dialect.owner = kFamily;
  spec.dialect.audio_word = "T_enc";
  spec.dialect.audio_input = "dec.enc_out";
  spec.dialect.separate_batched_refusals = false;
  spec.dialect.name_batched_tensors = false;
  spec.dialect.step_keeps_logits = true;
  spec.dialect.middle_block_tap = true;
  spec.dialect.compact_sum_refusal = true;
  return spec;
}

// Takes the prompt in a single graph; build_decoder_chunk_graph is the counterpart for a prompt
// fed in pieces.
PrefillGraph build_decoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                 int T_prompt, int T_enc, int prefix, int suffix, bool use_flash, bool last_row_only) {
  return chat_build_prefill(ctx, decoder_spec(w, hp), kv, T_prompt, T_enc, prefix, suffix, use_flash, last_row_only,
                            0, 1);
}

PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const KvCache& kv, int T, int longest_audio, int n, bool use_flash) {
  return chat_build_prefill_batched(ctx, decoder_spec(w, hp), kv, T, longest_audio, n, use_flash);
}

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv, int max_n_kv,
                           bool use_flash) {
  return chat_build_step(ctx, decoder_spec(w, hp), kv, max_n_kv, use_flash);
}

StepBatchedGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                          int max_n_kv, int n, bool use_flash) {
  return chat_build_step_batched(ctx, decoder_spec(w, hp), kv, max_n_kv, n, use_flash);
}

// A chunk is laid out as prefix text, audio, then suffix text, and any of the three may be empty.
// Failure gives a default-constructed result, so callers must check it before computing.
PrefillChunkGraph build_decoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const KvCache& kv, int T_chunk, int max_n_kv, int n_prefix, int n_audio,
                                            int n_suffix, bool use_flash, bool is_last) {
  PrefillChunkGraph g;
  // The visible cache window has to hold at least the chunk's own tokens.
  if (ctx == nullptr || T_chunk <= 0 || max_n_kv < T_chunk) {
    transcribe_log(kLogError, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk, max_n_kv);
    return g;
  }
  // The first term is widened to 64 bits so that the sum of three large counts cannot wrap around
  // and match T_chunk by accident.
  if (n_prefix < 0 || n_audio < 0 || n_suffix < 0 || int64_t{n_prefix} + n_audio + n_suffix != T_chunk) {
    transcribe_log(kLogError, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", n_prefix, n_audio, n_suffix,
                   T_chunk);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    transcribe_log(kLogError, "voxtral decoder: kv_cache not initialized");
    return g;
  }
  // The window may not reach past the cells the cache has allocated.
  if (max_n_kv > kv.n_ctx) {
    transcribe_log(kLogError, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return g;
  }
  const ChatDecoderSpec spec = decoder_spec(w, hp);
  const int64_t D = hp.hidden_size;
  g.T_chunk = T_chunk;
  g.max_n_kv = max_n_kv;
  // The ids span the whole chunk, audio slots included. Rows looked up for audio slots are dropped
  // below, but their ids must still be valid row numbers. A chunk of pure audio has no such input,
  // so the caller must not fill it.
  if (n_prefix + n_suffix > 0) g.input_ids = graph::graph_input(ctx, GGML_TYPE_I32, {T_chunk}, "dec.chunk.input_ids");
  if (n_audio > 0) g.enc_out = graph::graph_input(ctx, GGML_TYPE_F32, {D, n_audio}, "dec.chunk.enc_out");
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {T_chunk}, "dec.chunk.positions");
  g.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {T_chunk}, "dec.chunk.kv_idx");
  // One row per chunk token and one column per cache cell. The type is F16, so the caller has to
  // write half floats, not 32-bit ones.
  g.attn_mask = graph::graph_input(ctx, GGML_TYPE_F16, {max_n_kv, T_chunk}, "dec.chunk.attn_mask");
  ggml_cgraph* gf = new_budget_graph(ctx, prefill_budget(static_cast<int64_t>(w.dec_layers.size())),
                                     "voxtral decoder: ggml_new_graph_custom failed");
  if (gf == nullptr) return PrefillChunkGraph{};

  // Null only when prefix and suffix are both empty, in which case neither view below is taken.
  ggml_tensor* e = g.input_ids != nullptr ? ggml_get_rows(ctx, w.token_embd, g.input_ids) : nullptr;
  ggml_tensor* x = nullptr;
  // Joins along the token axis; the first part becomes x as it is.
  auto append = [&](ggml_tensor* part) { x = x == nullptr ? part : ggml_concat(ctx, x, part, 1); };
  if (n_prefix > 0) append(ggml_cont(ctx, ggml_view_2d(ctx, e, D, n_prefix, e->nb[1], 0)));
  if (n_audio > 0) append(g.enc_out);
  // The suffix starts after the audio slots: with 3 prefix and 375 audio tokens its first row is
  // row 378.
  if (n_suffix > 0)
    append(ggml_cont(ctx, ggml_view_2d(ctx, e, D, n_suffix, e->nb[1], e->nb[1] * static_cast<size_t>(n_prefix + n_audio))));
  // The mask, positions and cache indices are the same tensors for every layer; only the layer
  // number and weights change.
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    x = causal_lm_block_prefill_chunk(ctx, gf, x, causal_layer(w.dec_layers[l]), spec.hp, kv, static_cast<int>(l),
                                      T_chunk, max_n_kv, g.attn_mask, g.positions, g.kv_idx, use_flash);
    if (x == nullptr) {
      transcribe_log(kLogError, "voxtral decoder: chunk block %zu failed", l);
      return PrefillChunkGraph{};
    }
  }
  // An earlier chunk is run for its effect on the cache, so the norm and output head are left out
  // and logits stays unset.
  if (!is_last) {
    ggml_build_forward_expand(gf, x);
    g.graph = gf;
    return g;
  }
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_norm_eps), w.output_norm);
  // Only the last token predicts the next one. Cutting to row T_chunk - 1 before the head (row 7
  // of 8) avoids a vocabulary-sized product for each of the other tokens.
  x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, 1, x->nb[1], x->nb[1] * static_cast<size_t>(T_chunk - 1)));
  ggml_tensor* y = ggml_mul_mat(ctx, w.output, x);
  if (w.output->type == GGML_TYPE_F16) accumulate_f32(y);
  g.logits = ggml_reshape_1d(ctx, y, hp.vocab_size);
  name_tensor(g.logits, "dec.logits_raw");
  dump_mark_output(g.logits);
  // Marked as an output so the allocator does not reuse its memory before the caller reads it.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::voxtral

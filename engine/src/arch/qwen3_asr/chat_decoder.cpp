/*
 * Builds the ggml graphs of a causal text decoder whose prompt can carry audio embeddings between
 * a text prefix and suffix. A family binds its layer tensors, puts them in a spec, and gets a
 * prefill graph for the prompt and a step graph for one further token, each for one sequence or a
 * batch. Prefill and step work on the same key/value cache, so prefill has to run first. The
 * builders only describe the work: the caller must allocate the graph and fill the returned input
 * tensors before computing. A refused build returns before the `graph` field is assigned.
 */
#include "arch/qwen3_asr/chat_decoder.hpp"

#include <ggml-backend.h>

#include "dump.hpp"
#include "family_loading.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>

namespace transcribe {
namespace {

// Base node counts for the two kinds of graph. The budget helpers combine them with the layer
// count and the two constants below.
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

// Room for the deepest decoders: the fixed budget, or more per layer.
constexpr int64_t kNodesPerLayer = 64;
constexpr int64_t kFixedNodes = 256;
GraphBudget budget_for(size_t base, size_t layers) {
  return fixed_graph_budget(graph_node_budget(static_cast<int64_t>(base), static_cast<int64_t>(layers),
                                              kNodesPerLayer, kFixedNodes));
}

// graph::graph_input, but a family's batched graphs may leave their inputs
// unnamed, which no other builder does.
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name,
                   bool named = true) {
  // The extents are read straight from the list, and the default case reads four of them, so a
  // list must hold one to four values.
  const int64_t* e = ne.begin();
  ggml_tensor* t = nullptr;
  switch (ne.size()) {
    case 1: t = ggml_new_tensor_1d(ctx, type, e[0]); break;
    case 2: t = ggml_new_tensor_2d(ctx, type, e[0], e[1]); break;
    case 3: t = ggml_new_tensor_3d(ctx, type, e[0], e[1], e[2]); break;
    default: t = ggml_new_tensor_4d(ctx, type, e[0], e[1], e[2], e[3]); break;
  }
  if (named) name_tensor(t, name);
  // Marks the tensor as a graph input, so that the allocator gives it memory the caller can fill
  // before the compute.
  ggml_set_input(t);
  return t;
}

// Applies only the final RMS norm and its learned scale. Projection to the vocabulary is separate,
// which lets a caller tap or cut rows between the two.
ggml_tensor* head(ggml_context* ctx, const ChatDecoderSpec& spec, ggml_tensor* x) {
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, spec.hp.rms_eps), spec.output_norm);
  return x;
}

ggml_tensor* project(ggml_context* ctx, const ChatDecoderSpec& spec, ggml_tensor* x) {
  // Without an output matrix of its own, the decoder reuses the token embedding. Its rows have the
  // hidden width, so the product gives one score for each vocabulary entry.
  ggml_tensor* w = spec.output != nullptr ? spec.output : spec.token_embd;
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  // Narrow weight types get their product accumulated in F32.
  return graph::narrow_weight(w->type) ? accumulate_f32(y) : y;
}

// The output matrix is not required here, because `project` falls back to the token embedding.
bool spec_ok(const ChatDecoderSpec& spec) {
  return spec.token_embd != nullptr && spec.output_norm != nullptr && !spec.layers.empty();
}

}  // namespace

// Maps the bound names to those the shared causal blocks read. `gate_up` is a separate field that
// `bind_decoder_layers` leaves alone, since it binds `ffn_gate` and `ffn_up` one by one.
CausalLayerWeights causal_layer(const DecoderLayerWeights& w) {
  CausalLayerWeights c;
  c.attn_norm = w.norm_attn;
  c.ffn_norm = w.norm_ffn;
  c.wq = w.attn_q;
  c.wk = w.attn_k;
  c.wv = w.attn_v;
  c.wo = w.attn_o;
  c.q_norm = w.q_norm;
  c.k_norm = w.k_norm;
  c.gate_up = w.gate_up;
  c.down = w.ffn_down;
  c.ffn_scale = nullptr;
  return c;
}

// Goes through one table of tensors per layer and stops at the first that is missing or has the
// wrong type or shape. On an error `layers` is partly filled and must not be used.
transcribe_status bind_decoder_layers(const ggml_context* weights, const char* family,
                                      const DecoderLayerNaming& naming, const DecoderLayerShape& shape,
                                      int32_t n_layers, std::vector<DecoderLayerWeights>& layers) {
  // One expected tensor: where its pointer goes, the end of its name, its shape, and whether it is
  // a matrix. For a vector the second extent is a filler, because only the first is passed to the
  // check.
  struct LayerTensor {
    ggml_tensor** slot;
    const char* part;
    bool matrix;
    std::array<int64_t, 2> ne;
    bool head_norm = false;
  };
  const int64_t h = shape.hidden, q = shape.q_width, kv = shape.kv_width, I = shape.intermediate;
  const int64_t hd = shape.head_dim;
  // Sized once before the loop, so the slot addresses taken from its elements stay valid. It also
  // clears pointers from an earlier call.
  layers.assign(static_cast<size_t>(n_layers), DecoderLayerWeights{});
  char name[128];
  for (int i = 0; i < n_layers; ++i) {
    DecoderLayerWeights& l = layers[static_cast<size_t>(i)];
    // Shapes are in ggml order, input width first. Query, key and value go from the hidden width
    // to their own, and `attn.o` has its extents swapped because it leads back.
    const LayerTensor table[] = {
        {&l.norm_attn, "norm_attn.weight", false, {h, 0}},
        {&l.norm_ffn, "norm_ffn.weight", false, {h, 0}},
        {&l.attn_q, "attn.q.weight", true, {h, q}},
        {&l.attn_k, "attn.k.weight", true, {h, kv}},
        {&l.attn_v, "attn.v.weight", true, {h, kv}},
        {&l.attn_o, "attn.o.weight", true, {q, h}},
        {&l.q_norm, "attn.q_norm.weight", false, {hd, 0}, true},
        {&l.k_norm, "attn.k_norm.weight", false, {hd, 0}, true},
        {&l.ffn_gate, "ffn.gate.weight", true, {h, I}},
        {&l.ffn_up, "ffn.up.weight", true, {h, I}},
        {&l.ffn_down, "ffn.down.weight", true, {I, h}},
    };
    for (const LayerTensor& t : table) {
      // Families without per-head norms skip both tensors, and the slots keep their default.
      if (t.head_norm && !naming.head_norms) continue;
      // With the prefix "dec." and layer 3, the query weight is looked up as
      // "dec.3.attn.q.weight". The buffer cuts a name off after 127 characters.
      std::snprintf(name, sizeof name, "%s%d.%s", naming.prefix, i, t.part);
      const std::span<const ggml_type> types = t.matrix ? kMatrixTypes : kVectorTypes;
      *t.slot = check_tensor(weights, name, types, std::span<const int64_t>(t.ne.data(), t.matrix ? 2 : 1), family);
      if (*t.slot == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Both pointers can be read here, since a null slot would already have returned. Only families
    // that ask for the check refuse a gate and an up matrix of different types.
    if (!naming.check_gate_up || l.ffn_gate->type == l.ffn_up->type) continue;
    if (naming.name_gate_up_types)
      transcribe_log(kLogError, "%s: ffn gate/up dtype mismatch at layer %d (%d vs %d)", family, i,
                     static_cast<int>(l.ffn_gate->type), static_cast<int>(l.ffn_up->type));
    else
      transcribe_log(kLogError, "%s: ffn gate/up dtype mismatch at layer %d", family, i);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// Builds a T by T mask in which row i may see columns 0 to i, repeated once per sequence. For T =
// 3 the rows are (0, -inf, -inf), (0, 0, -inf) and (0, 0, 0). A count below one gives an empty
// vector.
std::vector<ggml_fp16_t> chat_causal_mask(int T, int copies) {
  if (T < 1 || copies < 1) return {};
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> one(static_cast<size_t>(T) * static_cast<size_t>(T));
  for (int i = 0; i < T; ++i)
    for (int j = 0; j < T; ++j) one[static_cast<size_t>(i) * T + j] = j <= i ? zero : closed;
  std::vector<ggml_fp16_t> out;
  out.reserve(one.size() * static_cast<size_t>(copies));
  // The copies lie end to end, which matches a tensor of shape {T, T, 1, copies}.
  for (int c = 0; c < copies; ++c) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// Checks the arguments, creates the inputs, splices the audio rows into the token embeddings and
// runs the blocks over the whole prompt. The logits cover only the last prompt row, the one that
// predicts the first new token.
ChatPrefillGraph chat_build_prefill(ggml_context* ctx, const ChatDecoderSpec& spec, const KvCache& kv, int T_prompt,
                                    int T_audio, int prefix_len, int suffix_len, bool use_flash, bool last_row_only,
                                    int seq_index, int seq_count) {
  ChatPrefillGraph g;
  const ChatDecoderDialect& d = spec.dialect;
  const int min_audio = d.allow_empty_audio ? 0 : 1;
  if (ctx == nullptr || T_prompt < 1 || T_audio < min_audio || !spec_ok(spec)) {
    transcribe_log(kLogError, "%s decoder: invalid arg (T_prompt=%d, %s=%d)", d.owner, T_prompt, d.audio_word,
                   T_audio);
    return g;
  }
  // The three parts must fill the prompt exactly, as in 4 + 10 + 6 = 20, because the view offsets
  // below rely on it. The sum is taken in 64 bits so that large lengths cannot overflow.
  if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + T_audio + suffix_len != T_prompt) {
    if (d.compact_sum_refusal)
      transcribe_log(kLogError, "%s decoder: prefix(%d)+%s(%d)+suffix(%d) != T_prompt(%d)", d.owner, prefix_len,
                     d.audio_word, T_audio, suffix_len, T_prompt);
    else
      transcribe_log(kLogError, "%s decoder: prefix_len(%d) + %s(%d) + suffix_len(%d) != T_prompt(%d)", d.owner,
                     prefix_len, d.audio_word, T_audio, suffix_len, T_prompt);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    transcribe_log(kLogError, "%s decoder: kv_cache not initialized", d.owner);
    return g;
  }
  // Every prompt row needs its own slot in the cache.
  if (kv.n_ctx < T_prompt) {
    transcribe_log(kLogError, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", d.owner, T_prompt, kv.n_ctx);
    return g;
  }
  g.T_prompt = T_prompt;
  g.T_enc = T_audio;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  const int64_t h = spec.hidden;
  g.input_ids = input(ctx, GGML_TYPE_I32, {T_prompt}, "dec.input_ids");
  // Created only when there is audio, so a caller has to test `enc_out` before filling it.
  if (T_audio > 0) g.enc_out = input(ctx, GGML_TYPE_F32, {spec.audio_dim, T_audio}, d.audio_input);
  g.positions = input(ctx, GGML_TYPE_I32, {T_prompt}, "dec.positions");
  g.attn_mask = input(ctx, GGML_TYPE_F16, {T_prompt, T_prompt}, "dec.attn_mask");
  ggml_cgraph* gf = graph::new_named_graph(ctx, budget_for(kPrefillNodes, spec.layers.size()), d.owner,
                                           "decoder");
  if (gf == nullptr) return g;

  // Looks up all prompt ids, including those in the audio span. Those rows are then left out of
  // the splice.
  ggml_tensor* e = graph::tap(ggml_get_rows(ctx, spec.token_embd, g.input_ids), "dec.token_emb");
  g.token_emb = e;
  ggml_tensor* x = e;
  if (T_audio > 0) {
    x = nullptr;
    // With prefix 4, audio 10 and suffix 6, the result is embedding rows 0 to 3, the ten encoder
    // rows, then embedding rows 14 to 19. The order must match the ids, since positions and mask
    // count rows of the whole prompt.
    if (prefix_len > 0) x = ggml_cont(ctx, ggml_view_2d(ctx, e, h, prefix_len, e->nb[1], 0));
    x = x != nullptr ? ggml_concat(ctx, x, g.enc_out, 1) : g.enc_out;
    if (suffix_len > 0) {
      ggml_tensor* tail = ggml_cont(
          ctx, ggml_view_2d(ctx, e, h, suffix_len, e->nb[1], e->nb[1] * static_cast<size_t>(prefix_len + T_audio)));
      x = ggml_concat(ctx, x, tail, 1);
    }
  }
  // The tap gets a node of its own rather than renaming an input.
  if (x == e || x == g.enc_out) x = ggml_cont(ctx, x);
  g.audio_injected = graph::tap(x, d.injected_tap);

  const int n_layers = static_cast<int>(spec.layers.size());
  for (int l = 0; l < n_layers; ++l) {
    CausalBlockOptions opts;
    opts.use_flash = use_flash;
    // Only the last block may drop the other rows. Each earlier block has to pass all of them on,
    // as the next one attends over them.
    opts.last_only = last_row_only && l == n_layers - 1;
    opts.slot = seq_index;
    opts.n_slots = seq_count;
    x = causal_lm_block_prefill(ctx, gf, x, causal_layer(spec.layers[static_cast<size_t>(l)]), spec.hp, kv, l,
                                T_prompt, g.attn_mask, g.positions, opts);
    if (x == nullptr) {
      transcribe_log(kLogError, "%s decoder: block %d failed", d.owner, l);
      // Returns a fresh struct, so the caller gets no tensors of a half-built graph.
      return ChatPrefillGraph{};
    }
    char name[48];
    std::snprintf(name, sizeof name, "dec.block.%d.out", l);
    if (l == 0) g.block_first_out = graph::tap(x, name);
    // The middle tap is set only when it differs from the first and last blocks. With 28 layers it
    // is block 14. With two layers, 2 / 2 = 1 is already the last block, so there is none.
    if (d.middle_block_tap && l == n_layers / 2 && l > 0 && l < n_layers - 1) g.block_mid_out = graph::tap(x, name);
    if (l == n_layers - 1 && l > 0) g.block_last_out = graph::tap(x, name);
  }
  x = graph::tap(head(ctx, spec, x), "dec.out_before_head");
  g.out_before_head = x;
  // When all rows were kept, the last is cut out here: a prompt of 20 rows takes row 19. Otherwise
  // the last block has already reduced `x` to that row.
  if (!last_row_only) x = ggml_cont(ctx, ggml_view_2d(ctx, x, h, 1, x->nb[1], x->nb[1] * (T_prompt - 1)));
  ggml_tensor* logits = ggml_reshape_1d(ctx, project(ctx, spec, x), spec.vocab);
  name_tensor(logits, d.logits_tap);
  ggml_set_output(logits);
  g.logits = g.logits_raw = logits;
  ggml_build_forward_expand(gf, logits);
  // While dumping, the taps are added explicitly, since the logits may not depend on each of them.
  // If audio fills the whole prompt, for instance, the token embeddings feed nothing else.
  for (ggml_tensor* t :
       {g.token_emb, g.audio_injected, g.block_first_out, g.block_mid_out, g.block_last_out, g.out_before_head})
    if (t != nullptr && dump_active()) ggml_build_forward_expand(gf, t);
  g.graph = gf;
  return g;
}

// Runs prompts of different lengths in one graph, each padded to `T_prompt_max`. The audio span
// can differ per sequence, so it is placed by a mask and an addition instead of the concatenation
// used for one sequence.
ChatPrefillBatchGraph chat_build_prefill_batched(ggml_context* ctx, const ChatDecoderSpec& spec, const KvCache& kv,
                                                 int T_prompt_max, int T_enc_max, int n_batch, bool use_flash) {
  ChatPrefillBatchGraph g;
  const ChatDecoderDialect& d = spec.dialect;
  // Logs either the exact reason or one general line, as the dialect wants, and returns `g`, which
  // is still unfilled at every call.
  auto refuse = [&](const char* detail) {
    if (d.separate_batched_refusals)
      transcribe_log(kLogError, "%s prefill(batched): %s", d.owner, detail);
    else
      transcribe_log(kLogError, "%s prefill(batched): invalid arg", d.owner);
    return g;
  };
  char detail[160];
  if (ctx == nullptr || T_prompt_max < 1 || T_enc_max < 1 || n_batch < 1 || !spec_ok(spec)) {
    std::snprintf(detail, sizeof detail, "invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", T_prompt_max,
                  T_enc_max, n_batch);
    return refuse(detail);
  }
  // The cache must have been made for exactly this number of sequences.
  if (kv.k == nullptr || kv.n_seq != n_batch) return refuse("kv_cache mismatch");
  // The blocks below are always built with flash attention, so a caller that turned it off is
  // refused.
  if (!use_flash) return refuse("requires use_flash");
  if (kv.n_ctx < T_prompt_max) {
    std::snprintf(detail, sizeof detail, "T_prompt_max=%d > n_ctx=%d", T_prompt_max, kv.n_ctx);
    return refuse(detail);
  }
  const bool named = d.name_batched_tensors;
  const int64_t T = T_prompt_max;
  const int64_t B = n_batch;
  const int64_t h = spec.hidden;
  g.T_prompt_max = T_prompt_max;
  g.T_enc_max = T_enc_max;
  g.n_batch = n_batch;
  g.input_ids = input(ctx, GGML_TYPE_I32, {T, B}, "prefill.input_ids", named);
  // Rows are flat over the batch: row r of sequence u is at u * T + r. `keep_mask` uses the same
  // order, with one value that is broadcast over the hidden width.
  g.audio_dense = input(ctx, GGML_TYPE_F32, {h, B * T}, "prefill.audio_dense", named);
  g.keep_mask = input(ctx, GGML_TYPE_F32, {1, B * T}, "prefill.keep_mask", named);
  g.positions = input(ctx, GGML_TYPE_I32, {T * B}, "prefill.positions", named);
  g.mask = input(ctx, GGML_TYPE_F16, {T, T, 1, B}, "prefill.mask", named);
  g.kv_idx = input(ctx, GGML_TYPE_I64, {T, B}, "prefill.kv_idx", named);
  g.last_idx = input(ctx, GGML_TYPE_I32, {1, B}, "prefill.last_idx", named);
  ggml_cgraph* gf = graph::new_named_graph(ctx, budget_for(kPrefillNodes, spec.layers.size()), d.owner,
                                           "prefill(batched)");
  if (gf == nullptr) return ChatPrefillBatchGraph{};

  ggml_tensor* e = ggml_get_rows(ctx, spec.token_embd, ggml_reshape_1d(ctx, g.input_ids, T * B));
  // A keep value of 0 wipes the token embedding so that the audio row replaces it. Text rows keep
  // 1 and need zeros in `audio_dense`.
  ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, e, g.keep_mask), g.audio_dense);
  for (int l = 0; l < static_cast<int>(spec.layers.size()); ++l) {
    x = causal_lm_block_prefill_batched(ctx, gf, x, causal_layer(spec.layers[static_cast<size_t>(l)]), spec.hp, kv,
                                        l, T_prompt_max, n_batch, g.mask, g.positions, g.kv_idx, true);
    if (x == nullptr) {
      if (d.separate_batched_refusals) transcribe_log(kLogError, "%s prefill(batched): block %d failed", d.owner, l);
      return ChatPrefillBatchGraph{};
    }
  }
  // The sequences end at different rows, so `last_idx` names the last real one of each. Choosing
  // before the projection means B rows are scored instead of T * B.
  x = ggml_get_rows(ctx, ggml_reshape_3d(ctx, x, h, T, B), g.last_idx);  // [h, 1, B]
  x = head(ctx, spec, ggml_reshape_2d(ctx, x, h, B));
  g.logits = ggml_reshape_2d(ctx, project(ctx, spec, x), spec.vocab, B);
  if (named) name_tensor(g.logits, "prefill.logits");
  g.argmax = ggml_argmax(ctx, g.logits);
  if (named) name_tensor(g.argmax, "prefill.argmax");
  // The output flag keeps the allocator from reusing this memory before the caller has read the
  // chosen tokens.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
  return g;
}

// Builds the graph for one new token against a window of `max_n_kv` cache slots. Token, position,
// slot and mask are all inputs, so nothing in the graph is tied to a particular step and the same
// one can serve the next token with new values.
ChatStepGraph chat_build_step(ggml_context* ctx, const ChatDecoderSpec& spec, const KvCache& kv, int max_n_kv,
                              bool use_flash) {
  ChatStepGraph g;
  const ChatDecoderDialect& d = spec.dialect;
  if (ctx == nullptr || max_n_kv < 1 || !spec_ok(spec)) {
    transcribe_log(kLogError, "%s step: invalid arg (max_n_kv=%d)", d.owner, max_n_kv);
    return g;
  }
  if (kv.k == nullptr) {
    transcribe_log(kLogError, "%s step: kv_cache not initialized", d.owner);
    return g;
  }
  if (kv.n_ctx < max_n_kv) {
    transcribe_log(kLogError, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", d.owner, max_n_kv, kv.n_ctx);
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.input_id = input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
  g.position = input(ctx, GGML_TYPE_I32, {1}, "step.position");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  // One mask row for the single query, with an entry for each cache slot in the window. The caller
  // must close the slots that hold nothing yet.
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
  ggml_cgraph* gf = graph::new_named_graph(ctx, budget_for(kStepNodes, spec.layers.size()), d.owner,
                                           "step");
  if (gf == nullptr) return ChatStepGraph{};
  ggml_tensor* x = ggml_get_rows(ctx, spec.token_embd, g.input_id);
  for (int l = 0; l < static_cast<int>(spec.layers.size()); ++l) {
    x = causal_lm_block_step(ctx, gf, x, causal_layer(spec.layers[static_cast<size_t>(l)]), spec.hp, kv, l, max_n_kv,
                             g.mask, g.position, g.kv_idx, use_flash);
    if (x == nullptr) return ChatStepGraph{};
  }
  ggml_tensor* logits = ggml_reshape_1d(ctx, project(ctx, spec, head(ctx, spec, x)), spec.vocab);
  name_tensor(logits, "step.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, ggml_reshape_2d(ctx, logits, spec.vocab, 1)), "step.argmax");
  ggml_set_output(g.argmax);
  // Only dialects that ask for it get the logits as a marked output and in the struct. The others
  // should read `argmax`.
  if (d.step_keeps_logits) {
    ggml_set_output(logits);
    g.logits = logits;
  }
  ggml_build_forward_expand(gf, g.argmax);
  ggml_build_forward_expand(gf, logits);
  g.graph = gf;
  return g;
}

// The batched form of the step: each sequence supplies one token, with its own position, cache
// slot and mask row, so sequences of different lengths can advance together.
ChatStepBatchGraph chat_build_step_batched(ggml_context* ctx, const ChatDecoderSpec& spec, const KvCache& kv,
                                           int max_n_kv, int n_batch, bool use_flash) {
  ChatStepBatchGraph g;
  const ChatDecoderDialect& d = spec.dialect;
  auto refuse = [&](const char* detail) {
    if (d.separate_batched_refusals)
      transcribe_log(kLogError, "%s step(batched): %s", d.owner, detail);
    else
      transcribe_log(kLogError, "%s step(batched): invalid arg", d.owner);
    return g;
  };
  char detail[160];
  if (ctx == nullptr || max_n_kv < 1 || n_batch < 1 || !spec_ok(spec)) {
    std::snprintf(detail, sizeof detail, "invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv, n_batch);
    return refuse(detail);
  }
  if (kv.k == nullptr) return refuse("kv_cache not initialized");
  // A cache made for another batch size would not line up with the per-sequence slots.
  if (kv.n_seq != n_batch) {
    std::snprintf(detail, sizeof detail, "kv_cache.n_batch=%d != %d", kv.n_seq, n_batch);
    return refuse(detail);
  }
  if (kv.n_ctx < max_n_kv) {
    std::snprintf(detail, sizeof detail, "max_n_kv=%d exceeds n_ctx=%d", max_n_kv, kv.n_ctx);
    return refuse(detail);
  }
  if (!use_flash) return refuse("requires use_flash");
  const bool named = d.name_batched_tensors;
  const int64_t B = n_batch;
  g.max_n_kv = max_n_kv;
  g.n_batch = n_batch;
  g.input_ids = input(ctx, GGML_TYPE_I32, {B}, "step.input_ids", named);
  g.position = input(ctx, GGML_TYPE_I32, {B}, "step.position", named);
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1, B}, "step.kv_idx", named);
  // Each sequence has its own row, because the slots that are filled differ with the prompt
  // length.
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, B}, "step.mask", named);
  ggml_cgraph* gf = graph::new_named_graph(ctx, budget_for(kStepNodes, spec.layers.size()), d.owner,
                                           "step(batched)");
  if (gf == nullptr) return ChatStepBatchGraph{};
  ggml_tensor* x = ggml_get_rows(ctx, spec.token_embd, g.input_ids);
  for (int l = 0; l < static_cast<int>(spec.layers.size()); ++l) {
    x = causal_lm_block_step_batched(ctx, gf, x, causal_layer(spec.layers[static_cast<size_t>(l)]), spec.hp, kv, l,
                                     max_n_kv, n_batch, g.mask, g.position, g.kv_idx, true);
    if (x == nullptr) {
      if (d.separate_batched_refusals) transcribe_log(kLogError, "%s step(batched): block %d build failed", d.owner, l);
      return ChatStepBatchGraph{};
    }
  }
  g.logits = ggml_reshape_2d(ctx, project(ctx, spec, head(ctx, spec, x)), spec.vocab, B);
  if (named) name_tensor(g.logits, "step.logits");
  g.argmax = ggml_argmax(ctx, g.logits);
  if (named) name_tensor(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
  return g;
}

// Fills all inputs of the batched prefill, whose tensors must already have backend memory. `seqs`
// needs exactly `g.n_batch` entries and `hidden` must equal the spec's width: the arrays are sized
// from these arguments, while the positions upload takes its size from the tensor.
void chat_set_prefill_batch_inputs(const ChatPrefillBatchGraph& g, int hidden,
                                   const std::vector<ChatBatchSequence>& seqs) {
  const size_t P = static_cast<size_t>(g.T_prompt_max);
  const size_t h = static_cast<size_t>(hidden);
  const size_t n = seqs.size();
  std::vector<int32_t> ids(P * n, 0);
  std::vector<float> audio(h * P * n, 0.0f);
  // Every row starts as text, and only the audio rows are switched to 0 below.
  std::vector<float> keep(P * n, 1.0f);
  std::vector<int32_t> positions(P * n);
  std::vector<int64_t> slots(P * n);
  std::vector<int32_t> last(n, 0);
  for (size_t u = 0; u < n; ++u) {
    // Each sequence counts from 0, padding included, and each row's cache slot equals its
    // position.
    for (size_t r = 0; r < P; ++r) {
      positions[u * P + r] = static_cast<int32_t>(r);
      slots[u * P + r] = static_cast<int64_t>(r);
    }
    const ChatBatchSequence& q = seqs[u];
    // An empty sequence stays in the batch as padding with a last index of 0, so its output has no
    // meaning for the caller.
    if (q.ids == nullptr || q.ids->empty()) continue;
    // The ids may not exceed P entries, or they would run into the next sequence's rows.
    std::copy(q.ids->begin(), q.ids->end(), ids.begin() + static_cast<ptrdiff_t>(u * P));
    for (int t = 0; t < q.n_audio; ++t) {
      // With P = 20, the second sequence, a prefix of 4 and audio frame 2, the row is 20 + 4 + 2 =
      // 26. At a hidden width of 1024 its values start at float 26624.
      const size_t at = u * P + static_cast<size_t>(q.prefix_len + t);
      std::copy_n(q.audio + static_cast<size_t>(t) * h, h, audio.begin() + static_cast<ptrdiff_t>(at * h));
      keep[at] = 0.0f;
    }
    // The index counts within the sequence, not the whole batch: 17 ids give 16.
    last[u] = static_cast<int32_t>(q.ids->size()) - 1;
  }
  // One plain causal mask suits every sequence, because padding comes after the real tokens and a
  // causal row cannot look ahead to it.
  const std::vector<ggml_fp16_t> mask = chat_causal_mask(g.T_prompt_max, static_cast<int>(n));
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_dense, audio.data(), 0, audio.size() * sizeof(float));
  ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
}

// Passes zero where the prefill count passes its base, so the result depends only on the layer
// count and the two shared constants.
int64_t chat_decoder_nodes(int64_t layers) noexcept { return graph_node_budget(0, layers, kNodesPerLayer, kFixedNodes); }

int64_t chat_prefill_nodes(int64_t layers) noexcept {
  return graph_node_budget(static_cast<int64_t>(kPrefillNodes), layers, kNodesPerLayer, kFixedNodes);
}

// The shift turns MiB into bytes: a floor of 64 becomes 67108864. `floor_mib` must not be
// negative, as the cast to `size_t` would make it huge.
GraphBudget chat_prefill_budget(int64_t layers, int floor_mib) noexcept {
  return graph_budget(static_cast<int64_t>(kPrefillNodes), layers, kNodesPerLayer, kFixedNodes,
                      static_cast<size_t>(floor_mib) << 20);
}

// Differs from the prefill budget only in its smaller base node count.
GraphBudget chat_step_budget(int64_t layers, int floor_mib) noexcept {
  return graph_budget(static_cast<int64_t>(kStepNodes), layers, kNodesPerLayer, kFixedNodes,
                      static_cast<size_t>(floor_mib) << 20);
}

// Presents a batched step graph through the interface shared with the encoder-decoder models. The
// cache slots travel as `positions_i64`, and the output is the chosen token ids, so the logits are
// not passed on.
EncDecStepIO chat_step_io(const ChatStepBatchGraph& g) {
  EncDecStepIO io;
  io.tokens = g.input_ids;
  io.positions = g.position;
  io.positions_i64 = g.kv_idx;
  io.mask = g.mask;
  io.output = g.argmax;
  io.graph = g.graph;
  return io;
}

}  // namespace transcribe

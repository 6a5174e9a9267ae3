// The FunASR-Nano encoder and adaptor graphs, and the encode phase that
// turns one utterance's LFR rows into the audio embeddings the decoder
// reads. Both graphs hold one utterance and always use flash attention.
#include "arch/funasr_nano/funasr_nano.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace transcribe::funasr_nano {
namespace {

// These base sizes serve twice: for the graph itself through nodes_for, and for the context that
// holds it through encoder_budget and adaptor_budget. Both uses must see the same base and the
// same block count, or a graph could outgrow its context.
constexpr size_t kEncoderNodes = 8192;
constexpr size_t kAdaptorNodes = 2048;


// Graph room for the deepest stacks: the fixed size, or more per block.
constexpr int64_t kNodesPerBlock = 64;
constexpr int64_t kFixedNodes = 256;
size_t nodes_for(size_t base, size_t blocks) {
  return static_cast<size_t>(
      graph_node_budget(static_cast<int64_t>(base), static_cast<int64_t>(blocks), kNodesPerBlock, kFixedNodes));
}

// A stack of layers with its first, middle and last outputs named; a
// block that is first is named only as first, one that is both middle and
// last only as middle.
ggml_tensor* run_stack(ggml_context* ctx, ggml_tensor* h, const std::vector<SanmBlockWeights>& blocks,
                       const SanmAttentionParams& p, const char* format, ggml_tensor*& first, ggml_tensor*& mid,
                       ggml_tensor*& last) {
  // With five blocks the named ones are 0, 2 and 4. With two, block 1 is the middle and last stays
  // unset; with one, only first is set; with none, h comes back unchanged and no name is given.
  // Code that reads mid or last therefore has to expect null.
  const int n = static_cast<int>(blocks.size());
  char name[64];
  for (int i = 0; i < n; ++i) {
    h = sanm_layer(ctx, h, blocks[static_cast<size_t>(i)], p);
    std::snprintf(name, sizeof name, format, i);
    if (i == 0)
      first = graph::tap(h, name);
    else if (i == n / 2)
      mid = graph::tap(h, name);
    else if (i == n - 1)
      last = graph::tap(h, name);
  }
  return h;
}

// Logs a failure itself and returns null. The builders pass that on as a null graph, which is why
// encode_phase returns its error without another message.
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* what) {
  ggml_cgraph* gf = new_budget_graph(ctx, fixed_graph_budget(static_cast<int64_t>(nodes)), nullptr);
  if (gf == nullptr) transcribe_log(kLogError, "funasr_nano %s: ggml_new_graph_custom failed", what);
  return gf;
}

// The vector is sized by elements but the copy by bytes, so the tensor must be F32 and contiguous.
void read_into(const ggml_tensor* t, std::vector<float>& out) {
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
}

// Has to run after the compute and before the compute context is rebuilt for the adaptor, since
// the tensors live in that context. The middle and last names depend on the stack's depth, so they
// are read from the tensors.
void dump_encoder(const FunAsrNanoEncoderGraph& g) {
  dump_tensor("enc.embed.out", g.embed_out, "encoder.embed.pos_added");
  dump_tensor("enc.encoders0.0.out", g.encoders0_out, "encoder.encoders0.0");
  dump_tensor("enc.encoders.0.out", g.main_first, "encoder.encoders.0");
  if (g.main_mid != nullptr) dump_tensor(ggml_get_name(g.main_mid), g.main_mid, "encoder.encoders.mid");
  if (g.main_last != nullptr) dump_tensor(ggml_get_name(g.main_last), g.main_last, "encoder.encoders.last");
  dump_tensor("enc.after_norm.out", g.after_norm_out, "encoder.after_norm");
  if (g.tp_first != nullptr) dump_tensor("enc.tp_encoders.0.out", g.tp_first, "encoder.tp_encoders.0");
  if (g.tp_mid != nullptr) dump_tensor(ggml_get_name(g.tp_mid), g.tp_mid, "encoder.tp_encoders.mid");
  if (g.tp_last != nullptr) dump_tensor(ggml_get_name(g.tp_last), g.tp_last, "encoder.tp_encoders.last");
  dump_tensor("enc.tp_norm.out", g.tp_norm_out, "encoder.tp_norm");
}

void dump_adaptor(const FunAsrNanoAdaptorGraph& g) {
  dump_tensor("adaptor.linear1.out", g.linear1_out, "adaptor.linear1");
  dump_tensor("adaptor.linear2.out", g.linear2_out, "adaptor.linear2");
  if (g.block0_out != nullptr) dump_tensor("adaptor.blocks.0.out", g.block0_out, "adaptor.blocks.0");
  dump_tensor("adaptor.out", g.out, "adaptor.out");
}

// What differs between the single run's and the batch's encode phase.
struct EncodeMode {
  // Governs the messages sent through fail and also the tensor dumps: with log off nothing is
  // dumped, even while dumping is active.
  bool log = true;
  int enc_site = 585;
  int adaptor_site = 663;
  // When false, encode_us covers the encoder's compute alone.
  bool count_adaptor = false;
};

// The message doubles as the format string, so it may hold at most one %d, filled by code; a
// message without one ignores the extra argument.
transcribe_status fail(const EncodeMode& mode, transcribe_status st, const char* message, int code = 0) {
  if (mode.log && message != nullptr) transcribe_log(kLogError, message, code);
  return st;
}

// Encoder then adaptor over `features` (T rows); the output stays in the
// session's audio embeddings. Adds the encoder's compute time (and the
// adaptor's when asked) to encode_us.
transcribe_status encode_phase(FunAsrNanoSession& s, const FunAsrNanoModel& m, const float* features, int T,
                               const EncodeMode& mode, int64_t& encode_us) {
  const FunAsrNanoHParams& hp = m.hparams;
  if (new_compute_ctx(s, encoder_budget(m.weights)) != TRANSCRIBE_OK)
    return fail(mode, TRANSCRIBE_ERR_OUT_OF_MEMORY, "funasr_nano run: ggml_init for compute_ctx failed");
  FunAsrNanoEncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, T);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (auto st = ensure_sched(s, m, mode.log)) return st;
  // The scheduler may still hold the allocation of an earlier graph, which must be dropped before
  // a new one is allocated.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, eg.graph, kFamily, mode.enc_site, T))
    return fail(mode, TRANSCRIBE_ERR_OUT_OF_MEMORY, "funasr_nano run: encoder graph allocation failed — out of memory.");
  // Inputs can be written only after allocation, since the tensors have no memory before it. The
  // copy takes d_input x T floats, so features must hold at least that many.
  ggml_backend_tensor_set(eg.features_in, features, 0, ggml_nbytes(eg.features_in));
  sanm_position_encoding(s.position_table, hp.d_input, T);
  ggml_backend_tensor_set(eg.pos_in, s.position_table.data(), 0, ggml_nbytes(eg.pos_in));
  sched_set_n_threads(s.sched, s.n_threads);
  // The clock starts after allocation and upload, so encode_us counts compute time alone. It is
  // added to and not overwritten, which lets a batch sum its items.
  int64_t start = graph::now_us();
  ggml_status est = ggml_backend_sched_graph_compute(s.sched, eg.graph);
  if (est != GGML_STATUS_SUCCESS)
    return fail(mode, TRANSCRIBE_ERR_BACKEND, "funasr_nano run: encoder graph compute failed (%d)",
                static_cast<int>(est));
  encode_us += graph::now_us() - start;
  if (mode.log && dump_active()) dump_encoder(eg);
  // The encoder's output goes through host memory because the next step replaces the context and
  // the scheduler's allocation in which it lives.
  read_into(eg.out, s.encoder_out);

  // From here on the tensors in eg must not be used: the adaptor's context takes the place of the
  // encoder's.
  if (new_compute_ctx(s, adaptor_budget(m.weights)) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  FunAsrNanoAdaptorGraph ag = build_adaptor_graph(s.compute_ctx, m.weights, hp, T);
  if (ag.graph == nullptr || ag.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, ag.graph, kFamily, mode.adaptor_site, T))
    return fail(mode, TRANSCRIBE_ERR_OUT_OF_MEMORY, "funasr_nano run: adaptor graph allocation failed — out of memory.");
  // The loader holds encoder_dim to d_model, so the encoder output fills
  // the adaptor input exactly.
  ggml_backend_tensor_set(ag.in, s.encoder_out.data(), 0, ggml_nbytes(ag.in));
  start = graph::now_us();
  est = ggml_backend_sched_graph_compute(s.sched, ag.graph);
  if (est != GGML_STATUS_SUCCESS)
    return fail(mode, TRANSCRIBE_ERR_BACKEND, "funasr_nano run: adaptor graph compute failed (%d)",
                static_cast<int>(est));
  if (mode.count_adaptor) encode_us += graph::now_us() - start;
  if (mode.log && dump_active()) dump_adaptor(ag);
  // Holds T rows, one for each input row, even when the decoder reads fewer; audio_token_count
  // says how many leading rows count.
  read_into(ag.out, s.audio_embd);
  return TRANSCRIBE_OK;
}

}  // namespace

// Returns the node count of the largest of the encoder, adaptor and decoder graphs, worked out
// from the hyper-parameters alone, before any weights exist. If layers is given, it receives the
// block count behind that figure. For 50 main blocks, the first included, and 20 in the second
// stack, the encoder counts 50 + 20 + 1 = 71.
int64_t largest_graph_nodes(const FunAsrNanoHParams& hp, int64_t* layers) noexcept {
  // The encoder graph holds every main and second-stack block (the first
  // one among the main blocks) and one more for its head.
  const int64_t stacks[][2] = {
      {static_cast<int64_t>(kEncoderNodes), int64_t{hp.n_blocks} + hp.tp_blocks + 1},
      {static_cast<int64_t>(kAdaptorNodes), int64_t{hp.adaptor_n_blocks}},
      {0, int64_t{hp.dec_n_layers}},
  };
  int64_t largest = 0;
  for (const auto& [base, count] : stacks) {
    // A base of zero marks the decoder, whose size comes from chat_prefill_nodes instead of the
    // base sizes used here.
    const int64_t nodes = base > 0 ? graph_node_budget(base, count, kNodesPerBlock, kFixedNodes) : chat_prefill_nodes(count);
    // The strict comparison keeps the earlier stack on a tie, and layers always changes together
    // with largest.
    if (nodes > largest) {
      largest = nodes;
      if (layers != nullptr) *layers = count;
    }
  }
  return largest;
}

GraphBudget encoder_budget(const FunAsrNanoWeights& w) noexcept {
  // The main stack, the second stack and the first block.
  const auto blocks = static_cast<int64_t>(w.encoders.size() + w.tp_encoders.size()) + 1;
  // Uses the same block count as the graph made in build_encoder_graph; a change to one needs the
  // same change to the other.
  return graph_budget(static_cast<int64_t>(kEncoderNodes), blocks, kNodesPerBlock, kFixedNodes, size_t{32} << 20);
}

GraphBudget adaptor_budget(const FunAsrNanoWeights& w) noexcept {
  return graph_budget(static_cast<int64_t>(kAdaptorNodes), static_cast<int64_t>(w.adaptor_blocks.size()),
                      kNodesPerBlock, kFixedNodes, size_t{8} << 20);
}

int32_t audio_token_count(int32_t T, bool use_low_frame_rate) {
  // Returned early because the formula below would turn T = 0 into one token: (0 - 1) /
  // kLfrPerToken truncates to 0 for any divisor above 1.
  if (T < 1) return 0;
  // Division rounded up: kLfrPerToken rows give one token and a single row more gives two.
  // Subtracting first also avoids the overflow that adding to a very large T could cause.
  return use_low_frame_rate ? (T - 1) / kLfrPerToken + 1 : T;
}

// Only describes the computation; no data moves here. The caller allocates the graph, then fills
// features_in and pos_in before computing. On failure graph stays null, which the caller must
// check.
FunAsrNanoEncoderGraph build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           int T) {
  FunAsrNanoEncoderGraph g;
  if (ctx == nullptr || T <= 0) {
    transcribe_log(kLogError, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void*>(ctx), T);
    return g;
  }
  const int64_t D = hp.d_input;
  g.features_in = graph::graph_input(ctx, GGML_TYPE_F32, {D, T}, "frontend.in");
  name_tensor(g.features_in, "frontend.fbank.lfr.cmvn.out");
  dump_mark_output(g.features_in);
  g.pos_in = graph::graph_input(ctx, GGML_TYPE_F32, {D, T}, "pe.in");
  // The features are scaled before the positions are added, so the positions keep their own size.
  // The factor comes from d_model, not from the row width d_input: a d_model of 256 gives 16.
  g.embed_out = graph::tap(
      ggml_add(ctx, ggml_scale(ctx, g.features_in, std::sqrt(static_cast<float>(hp.d_model))), g.pos_in),
      "enc.embed.out");
  // No masks: one utterance fills every frame. Flash attention regardless
  // of the session's switches.
  const SanmAttentionParams p{hp.n_heads, hp.d_model, hp.kernel_size, nullptr, nullptr, true};
  // This layer takes rows d_input wide and has weights of its own outside w.encoders, hence the +
  // 1 wherever blocks are counted from the weights.
  ggml_tensor* h = graph::tap(sanm_first_layer(ctx, g.embed_out, w.encoders0, p), "enc.encoders0.0.out");
  g.encoders0_out = h;
  h = run_stack(ctx, h, w.encoders, p, "enc.encoders.%d.out", g.main_first, g.main_mid, g.main_last);
  g.after_norm_out = graph::tap(layer_norm(ctx, h, w.after_norm_w, w.after_norm_b, kSanmNormEps), "enc.after_norm.out");
  // The second stack starts from the normalised output, not from the last main block's.
  h = run_stack(ctx, g.after_norm_out, w.tp_encoders, p, "enc.tp_encoders.%d.out", g.tp_first, g.tp_mid, g.tp_last);
  g.tp_norm_out = graph::tap(layer_norm(ctx, h, w.tp_norm_w, w.tp_norm_b, kSanmNormEps), "enc.tp_norm.out");
  g.out = g.tp_norm_out;
  // Marked as an output so that the allocator does not reuse its memory before read_into copies
  // it.
  ggml_set_output(g.out);
  g.graph = new_graph(ctx, nodes_for(kEncoderNodes, w.encoders.size() + w.tp_encoders.size() + 1), "encoder");
  // Walks back from the output and adds everything it depends on, so the graph needs no other
  // root.
  if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.out);
  return g;
}

// Self-attention over the T rows of x without a mask, since a single utterance has no padding to
// hide. The heads are joined again by a plain reshape, which requires n_heads x d_head to equal
// llm_dim.
ggml_tensor* adaptor_attention(ggml_context* ctx, ggml_tensor* x, const AdaptorBlockWeights& b, int n_heads,
                               int d_head, int llm_dim) {
  const int64_t T = x->ne[1];
  // Splits each row into heads and moves the head axis outward: with 8 heads of 64 and T = 10,
  // [512, 10] becomes [64, 8, 10] and then [64, 10, 8]. The copy makes the permuted view
  // contiguous.
  auto heads = [&](ggml_tensor* t) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, d_head, n_heads, T, 1), 0, 2, 1, 3));
  };
  ggml_tensor* q = heads(graph::linear(ctx, x, b.q_w, b.q_b));
  ggml_tensor* k = heads(graph::linear(ctx, x, b.k_w, b.k_b));
  ggml_tensor* v = heads(graph::linear(ctx, x, b.v_w, b.v_b));
  const float scale = 1.0f / std::sqrt(static_cast<float>(d_head));
  // Takes the processor's own routine only when both tests agree, otherwise ggml's flash
  // attention. Either result must come back as [d_head, n_heads, T], because the reshape below
  // merges the first two axes without another permute.
  ggml_tensor* o = processor_attention_applies(b.q_w, T) && processor_attention_fits(q, k, v, nullptr)
                       ? processor_attention(ctx, q, k, v, nullptr, scale)
                       : ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
  o = ggml_reshape_2d(ctx, ggml_cont(ctx, o), llm_dim, T);
  return graph::linear(ctx, o, b.out_w, b.out_b);
}

FunAsrNanoAdaptorGraph build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp,
                                           int T) {
  FunAsrNanoAdaptorGraph g;
  if (ctx == nullptr || T <= 0) {
    transcribe_log(kLogError, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
    return g;
  }
  const float eps = hp.adaptor_layer_norm_eps;
  g.in = graph::graph_input(ctx, GGML_TYPE_F32, {hp.adaptor_encoder_dim, T}, "adaptor.enc_in");
  // Named before the activation: the ReLU is applied to this value in the next step, so a dump
  // shows negative numbers too.
  g.linear1_out = graph::tap(graph::linear(ctx, g.in, w.linear1_w, w.linear1_b), "adaptor.linear1.out");
  g.linear2_out =
      graph::tap(graph::linear(ctx, ggml_relu(ctx, g.linear1_out), w.linear2_w, w.linear2_b), "adaptor.linear2.out");
  ggml_tensor* h = g.linear2_out;
  for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
    const AdaptorBlockWeights& b = w.adaptor_blocks[i];
    // The normalised copy feeds only the branch; the sum below adds the branch to h as it was. The
    // feed-forward half follows the same pattern.
    ggml_tensor* a = layer_norm(ctx, h, b.norm_attn_w, b.norm_attn_b, eps);
    h = ggml_add(ctx, h, adaptor_attention(ctx, a, b, hp.adaptor_n_heads, hp.adaptor_d_head, hp.adaptor_llm_dim));
    ggml_tensor* f = layer_norm(ctx, h, b.norm_ffn_w, b.norm_ffn_b, eps);
    f = graph::linear(ctx, ggml_relu(ctx, graph::linear(ctx, f, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b);
    h = ggml_add(ctx, h, f);
    if (i == 0) g.block0_out = graph::tap(h, "adaptor.blocks.0.out");
  }
  // Without blocks the second linear layer's output is also the adaptor's:
  // the output gets a node of its own so that both names stay.
  if (h == g.linear2_out) h = ggml_cont(ctx, h);
  g.out = graph::tap(h, "adaptor.out");
  ggml_set_output(g.out);
  g.graph = new_graph(ctx, nodes_for(kAdaptorNodes, w.adaptor_blocks.size()), "adaptor");
  if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.out);
  return g;
}

// A is zeroed first and set only on success, so a failed run reports no tokens. The session's
// features must already hold T rows of d_input values, which is not checked here.
transcribe_status encode_single(FunAsrNanoSession& s, const FunAsrNanoModel& m, int T, int& A) {
  A = 0;
  int64_t encode_us = 0;
  const EncodeMode mode{true, 585, 663, false};
  if (auto st = encode_phase(s, m, s.features.data(), T, mode, encode_us)) return st;
  s.encode_us = encode_us;
  A = audio_token_count(T, m.hparams.use_low_frame_rate);
  return TRANSCRIBE_OK;
}

// The batch variant: it works silently and leaves audio untouched on failure. The caller's
// encode_us is a running sum that may already include the encoder's time when the adaptor then
// fails.
transcribe_status encode_item(FunAsrNanoSession& s, const FunAsrNanoModel& m, const std::vector<float>& features,
                              int T, std::vector<float>& audio, int& A, int64_t& encode_us) {
  A = 0;
  // Both factors are widened before multiplying, so a long utterance cannot overflow int in the
  // size check.
  if (T < 1 || features.size() < static_cast<size_t>(T) * static_cast<size_t>(m.hparams.d_input))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const EncodeMode mode{false, 1056, 1080, true};
  if (auto st = encode_phase(s, m, features.data(), T, mode, encode_us)) return st;
  const int n = audio_token_count(T, m.hparams.use_low_frame_rate);
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(m.hparams.adaptor_llm_dim);
  // Copied out because the next item overwrites the session's embeddings. The token count never
  // exceeds T, so the leading rows taken here are within what the adaptor wrote.
  audio.assign(s.audio_embd.begin(), s.audio_embd.begin() + static_cast<ptrdiff_t>(count));
  A = n;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano

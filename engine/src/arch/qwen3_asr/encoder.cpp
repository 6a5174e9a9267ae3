// The Qwen3-ASR audio encoder: chunk plans, the convolution stage over
// groups of chunks, the position table, and the transformer graphs for one
// utterance and for a padded batch.
#include "arch/qwen3_asr/qwen3_asr.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"
#include "threads.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::qwen3_asr {
namespace {

// Turns mel frames into audio rows in two stages joined by a host buffer. chunk_plan cuts the
// frames into chunks, copy_chunks lays them out as blocks, and subsample_chunks runs the
// convolutions over them and reads the result back. build_encoder_graph or its batched twin then
// takes that result as an input, adds the position table and runs the transformer blocks and the
// head. The plan must come first, because the later sizes are derived from it. The builders only
// describe graphs, so their callers allocate them and fill the inputs.
constexpr size_t kEncoderNodes = 8192;

// Per block beyond the fixed capacity, also what a context needs for one.
constexpr int64_t kNodesPerBlock = 64;
constexpr int64_t kFixedNodes = 256;


// The final norm and the two-layer head of both encoder graphs.
ggml_tensor* encoder_head(ggml_context* ctx, const QwenAsrWeights& w, ggml_tensor* x, ggml_tensor** ln_out) {
  x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  // Only the single-utterance graph asks for this tap; the batched builder passes null.
  if (ln_out != nullptr) *ln_out = graph::tap(x, "enc.ln_post.out");
  x = gelu_erf(ctx, graph::linear(ctx, x, w.proj1_w, w.proj1_b), w.proj1_w);
  return graph::linear(ctx, x, w.proj2_w, w.proj2_b);
}

}  // namespace

// Load checks the encoder depth against this same figure and both encoder builders size their
// graphs with it, so a change to the constants moves the check and the graphs together.
int64_t encoder_graph_nodes(int64_t blocks) noexcept {
  return graph_node_budget(static_cast<int64_t>(kEncoderNodes), blocks, kNodesPerBlock, kFixedNodes);
}

// Sums the metadata of the requested parts but takes the larger of their node counts, since
// capacity belongs to one graph while the context's bytes are shared. With neither part requested,
// nodes is 0 and only the floor remains.
GraphBudget compute_budget(const QwenAsrWeights& w, int floor_mib, bool encoder, bool decoder) noexcept {
  // The floor holds the fixed graphs; what the layers add comes on top.
  int64_t extra = 0;
  int64_t nodes = 0;
  if (encoder) {
    const auto blocks = static_cast<int64_t>(w.enc_blocks.size());
    // A base of 0 leaves out the fixed capacity that encoder_graph_nodes includes, since the floor
    // already covers it.
    extra += graph_node_budget(0, blocks, kNodesPerBlock, kFixedNodes);
    nodes = std::max(nodes, encoder_graph_nodes(blocks));
  }
  if (decoder) {
    const auto layers = static_cast<int64_t>(w.dec_layers.size());
    extra += chat_decoder_nodes(layers);
    nodes = std::max(nodes, chat_prefill_nodes(layers));
  }
  // The cast comes before the shift so that a floor of 2048 MiB or more does not overflow an int.
  return {nodes, graph_context_bytes(extra, static_cast<size_t>(floor_mib) << 20)};
}

// Length left after three convolutions with kernel 3, stride 2 and padding 1, each of which gives
// n / 2 rounded up: 100 becomes 50, 25, then 13. The 64-bit value keeps n + 1 from overflowing at
// INT32_MAX. Load uses it for the mel axis too, as the strides are equal in both directions.
int32_t frames_after_subsample(int32_t n) {
  if (n <= 0) return 0;
  int64_t v = n;
  for (int i = 0; i < 3; ++i) v = (v + 1) / 2;
  return static_cast<int32_t>(v);
}

// Works out how an utterance splits into chunks of 2 * enc_n_window frames. With a window of 50
// and 250 frames there are 3 chunks, the last with 50 frames; a full chunk gives 13 tokens and the
// last 7, so padded_tokens is 39 and valid_tokens 33. whole_tokens is 32, because subsampling the
// utterance in one piece rounds up once rather than per chunk.
ChunkPlan chunk_plan(int32_t n_frames, const QwenAsrHParams& hp) {
  ChunkPlan p;
  p.n_frames = n_frames;
  p.chunk_frames = static_cast<int32_t>(std::min<int64_t>(int64_t{2} * hp.enc_n_window, INT32_MAX));
  // Without frames or a chunk length the plan returns before the division, and its chunk and token
  // counts keep their defaults.
  if (n_frames < 1 || p.chunk_frames < 1) return p;
  p.n_chunks = static_cast<int32_t>((int64_t{n_frames} + p.chunk_frames - 1) / p.chunk_frames);
  p.last_chunk_frames = n_frames - (p.n_chunks - 1) * p.chunk_frames;
  p.per_chunk_aftercnn = frames_after_subsample(p.chunk_frames);
  p.last_chunk_tokens = frames_after_subsample(p.last_chunk_frames);
  p.padded_tokens = p.n_chunks * p.per_chunk_aftercnn;
  p.valid_tokens = (p.n_chunks - 1) * p.per_chunk_aftercnn + p.last_chunk_tokens;
  p.whole_tokens = frames_after_subsample(n_frames);
  return p;
}

// Cuts mel, stored as one run of n_frames values per mel bin, into blocks of n_mels rows by
// chunk_frames, starting at block number first of dst. With 100-frame chunks, row 2 of chunk 1 is
// read from 2 * n_frames + 100. dst is not resized and must already hold first + n_chunks blocks.
void copy_chunks(const std::vector<float>& mel, int n_mels, const ChunkPlan& plan, std::vector<float>& dst,
                 size_t first) {
  const size_t cf = static_cast<size_t>(plan.chunk_frames);
  const size_t block = static_cast<size_t>(n_mels) * cf;
  const size_t frames = static_cast<size_t>(plan.n_frames);
  for (int32_t c = 0; c < plan.n_chunks; ++c) {
    // A short last chunk writes only its own frames, so the rest of each row keeps what dst held
    // before; the caller has to put the padding value there beforehand.
    const size_t count = c == plan.n_chunks - 1 ? static_cast<size_t>(plan.last_chunk_frames) : cf;
    float* out = dst.data() + (first + static_cast<size_t>(c)) * block;
    for (int m = 0; m < n_mels; ++m)
      std::memcpy(out + static_cast<size_t>(m) * cf, mel.data() + static_cast<size_t>(m) * frames + c * cf,
                  count * sizeof(float));
  }
}

// Maps chunks of [frames, mels, 1, G] to [d_model, per_chunk_aftercnn, G]. Returns null after a
// message when the convolutions leave another width than the plan expects, since the reshape
// further down relies on it.
ggml_tensor* conv_stack(ggml_context* ctx, const QwenAsrWeights& w, int32_t downsample_hidden,
                        int32_t per_chunk_aftercnn, ggml_tensor* x) {
  for (int i = 0; i < 3; ++i) {
    x = conv2d(ctx, w.conv_w[static_cast<size_t>(i)], x, 2, 2, 1, 1, 1, 1);
    // The bias has one value per channel; as [1, 1, channels, 1] it broadcasts over width, height
    // and chunks.
    x = ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv_b[static_cast<size_t>(i)], 1, 1, downsample_hidden, 1));
    x = ggml_gelu_erf(ctx, x);
  }
  if (x->ne[0] != per_chunk_aftercnn) {
    transcribe_log(kLogError, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                   static_cast<long long>(x->ne[0]), static_cast<long long>(per_chunk_aftercnn));
    return nullptr;
  }
  const int64_t Hp = x->ne[1];
  const int64_t G = x->ne[3];
  // Mel position and channel must be the two innermost axes before they are merged, with mel
  // position running fastest. conv_out expects this order, and its input width is bound at load as
  // downsample_hidden times the reduced mel count.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [H', DH, W', G]
  x = ggml_reshape_3d(ctx, x, int64_t{downsample_hidden} * Hp, per_chunk_aftercnn, G);
  ggml_tensor* y = ggml_mul_mat(ctx, w.conv_out, x);
  if (w.conv_out->type == GGML_TYPE_F16) accumulate_f32(y);
  return y;
}

// Builds one graph for exactly n_chunks chunks: a single input, one convolution stack per group of
// up to kChunksPerGroup, and the group outputs joined along the chunk axis in input order. On
// failure the returned graph is null.
QwenAsrSubsampleGraph build_subsample_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                            int32_t n_chunks) {
  QwenAsrSubsampleGraph g;
  if (ctx == nullptr || n_chunks < 1) {
    transcribe_log(kLogError, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
                   n_chunks);
    return g;
  }
  const int64_t cf = int64_t{2} * hp.enc_n_window;
  const int32_t P = frames_after_subsample(static_cast<int32_t>(cf));
  g.mel_in = graph::graph_input(ctx, GGML_TYPE_F32, {cf, hp.enc_num_mel_bins, 1, n_chunks}, "enc.mel_in");
  ggml_tensor* out = nullptr;
  for (int32_t c = 0; c < n_chunks; c += kChunksPerGroup) {
    const int32_t n = std::min(kChunksPerGroup, n_chunks - c);
    // nb[3] is the byte size of one chunk, so the view starts at chunk c. A single group needs no
    // view and takes the input itself.
    ggml_tensor* group = n_chunks <= kChunksPerGroup
                             ? g.mel_in
                             : ggml_view_4d(ctx, g.mel_in, cf, hp.enc_num_mel_bins, 1, n, g.mel_in->nb[1],
                                            g.mel_in->nb[2], g.mel_in->nb[3], g.mel_in->nb[3] * static_cast<size_t>(c));
    ggml_tensor* y = conv_stack(ctx, w, hp.enc_downsample_hidden, P, group);
    if (y == nullptr) return QwenAsrSubsampleGraph{g.mel_in, nullptr, nullptr};
    out = out == nullptr ? y : ggml_concat(ctx, out, y, 2);
  }
  name_tensor(out, "enc.subsample.pass");
  ggml_set_output(out);
  // Capacity is counted per 16 chunks: 40 chunks give 3 * 48 + 64 = 208 nodes. The loop above adds
  // a full stack per group, so this count has to be kept in step with kChunksPerGroup.
  const size_t nodes = static_cast<size_t>((n_chunks + 15) / 16) * 48 + 64;
  ggml_cgraph* gf = graph::new_named_graph(ctx, fixed_graph_budget(static_cast<int64_t>(nodes)), kFamily, "subsample");
  if (gf == nullptr) return QwenAsrSubsampleGraph{g.mel_in, nullptr, nullptr};
  ggml_build_forward_expand(gf, out);
  g.out = out;
  g.graph = gf;
  return g;
}

namespace {

struct SubsampleRun {
  QwenAsrSession& s;
  const QwenAsrModel& m;
  const std::vector<float>& chunks;
  std::vector<float>& out;
  // Floats per chunk in the input and output buffers; both offsets in subsample are multiples of
  // these.
  size_t in_block = 0;
  size_t out_block = 0;
};

// Runs chunks first to end through one graph that is built and allocated once and then reused.
// Every pass writes the whole input and reads the whole output, so end - first must be a multiple
// of per_graph, or the last pass would run past both buffers.
transcribe_status subsample(SubsampleRun& run, int32_t per_graph, int32_t first, int32_t end) {
  QwenAsrSession& s = run.s;
  QwenAsrSubsampleGraph g = build_subsample_graph(s.compute_ctx, run.m.weights, run.m.hparams, per_graph);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (s.trace != nullptr) {
    ++s.trace->subsample_graphs;
    s.trace->graph_chunks.push_back(per_graph);
  }
  // The scheduler must let go of the previous graph's allocation before it can take a new one.
  ggml_backend_sched_reset(s.sched);
  if (!alloc_graph_logged(s.sched, g.graph, kFamily, 589, per_graph)) {
    transcribe_log(kLogError, "qwen3_asr run: subsample graph allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  sched_set_n_threads(s.sched, s.n_threads);
  for (int32_t c = first; c < end; c += per_graph) {
    ggml_backend_tensor_set(g.mel_in, run.chunks.data() + static_cast<size_t>(c) * run.in_block, 0,
                            ggml_nbytes(g.mel_in));
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "qwen3_asr run: subsample graph compute failed (%d)", static_cast<int>(st));
      return TRANSCRIBE_ERR_BACKEND;
    }
    if (s.trace != nullptr) ++s.trace->subsample_passes;
    ggml_backend_tensor_get(g.out, run.out.data() + static_cast<size_t>(c) * run.out_block, 0, ggml_nbytes(g.out));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Subsamples n_chunks blocks into out, replacing its contents with per_chunk_aftercnn rows of
// d_model per chunk, in chunk order. Input shorter than n_chunks blocks is refused before out is
// touched.
transcribe_status subsample_chunks(QwenAsrSession& session, const QwenAsrModel& model, const std::vector<float>& chunks,
                                   int32_t n_chunks, std::vector<float>& out) {
  const QwenAsrHParams& hp = model.hparams;
  SubsampleRun run{session, model, chunks, out};
  run.in_block = static_cast<size_t>(hp.enc_num_mel_bins) * static_cast<size_t>(hp.enc_n_window) * 2;
  run.out_block = static_cast<size_t>(frames_after_subsample(2 * hp.enc_n_window)) * static_cast<size_t>(hp.enc_d_model);
  if (n_chunks < 1 || chunks.size() < static_cast<size_t>(n_chunks) * run.in_block) {
    transcribe_log(kLogError, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)",
                   static_cast<void*>(session.compute_ctx), n_chunks);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  out.assign(static_cast<size_t>(n_chunks) * run.out_block, 0.0f);
  // Full graphs run first and the remainder gets a graph of its own size. If kChunksPerGraph were
  // 64, 150 chunks would take two passes of 64 and one of 22. Both graphs are built in compute_ctx
  // without a reset between them, so it needs room for the two.
  const int32_t r = n_chunks % kChunksPerGraph;
  if (n_chunks - r > 0) {
    if (auto st = subsample(run, kChunksPerGraph, 0, n_chunks - r)) return st;
  }
  if (r > 0) return subsample(run, r, n_chunks - r, n_chunks);
  return TRANSCRIBE_OK;
}

// Row p holds the sines of n = dims / 2 angles, then their cosines, with angle p * timescale^(-j /
// (n - 1)). For dims 4 and timescale 10000, row 1 is sin 1, sin 0.0001, cos 1, cos 0.0001. An odd
// dims gives a table of zeros.
std::vector<float> sinusoid_table(int32_t dims, int32_t rows, double timescale) {
  std::vector<float> out(static_cast<size_t>(std::max(dims, 0)) * static_cast<size_t>(std::max(rows, 0)), 0.0f);
  if (dims < 1 || rows < 1 || dims % 2 != 0) return out;
  const int n = dims / 2;
  // With one frequency pair the increment is never used.
  const double step = n > 1 ? std::log(timescale) / static_cast<double>(n - 1) : 0.0;
  for (int p = 0; p < rows; ++p) {
    for (int j = 0; j < n; ++j) {
      const double angle = static_cast<double>(p) * std::exp(-static_cast<double>(j) * step);
      out[static_cast<size_t>(p) * dims + j] = static_cast<float>(std::sin(angle));
      out[static_cast<size_t>(p) * dims + n + j] = static_cast<float>(std::cos(angle));
    }
  }
  return out;
}

// One pre-norm block over [D, T] or [D, T, B]: attention and then the feed-forward part, each
// added to its un-normalised input. A null mask lets all positions attend to one another. With
// d_model 896 and 14 heads, hd is 64 and scale 0.125.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncoderBlock& b,
                           int32_t d_model, int32_t n_heads, bool use_flash) {
  const int64_t D = d_model;
  const int64_t H = n_heads;
  const int64_t hd = D / H;
  const int64_t T = x->ne[1];
  const int64_t B = x->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* h = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
  // Captures h by reference, so the three calls must come before h is reassigned for the
  // feed-forward part.
  auto heads = [&](ggml_tensor* w, ggml_tensor* bias) {
    ggml_tensor* t = ggml_reshape_4d(ctx, graph::linear(ctx, h, w, bias), hd, H, T, B);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [hd, T, H, B]
  };
  ggml_tensor* q = heads(b.q_w, b.q_b);
  ggml_tensor* k = heads(b.k_w, b.k_b);
  ggml_tensor* v = heads(b.v_w, b.v_b);
  ggml_tensor* a = nullptr;
  // The three ways to compute attention all end as [hd, H, T, B], which the reshape below needs.
  // The processor version is taken only when both of its tests pass; ggml's flash attention is the
  // fallback, and the written-out form runs when flash is off.
  if (use_flash && processor_attention_applies(b.q_w, T) && processor_attention_fits(q, k, v, mask)) {
    a = processor_attention(ctx, q, k, v, mask, scale);  // [hd, H, T, B]
  } else if (use_flash) {
    a = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, T, B]
    accumulate_f32(a);
  } else {
    ggml_tensor* scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);  // [T, T, H, B]
    // ggml_mul_mat sums over the first axis of both operands, so the values are transposed to put
    // T first, matching the scores.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                         // [T, hd, H, B]
    a = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3));          // [hd, H, T, B]
  }
  a = B == 1 ? ggml_reshape_2d(ctx, a, D, T) : ggml_reshape_3d(ctx, a, D, T, B);
  x = ggml_add(ctx, x, graph::linear(ctx, a, b.out_w, b.out_b));
  h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
  h = gelu_erf(ctx, graph::linear(ctx, h, b.fc1_w, b.fc1_b), b.fc1_w);
  return ggml_add(ctx, x, graph::linear(ctx, h, b.fc2_w, b.fc2_b));
}

QwenAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                        const ChunkPlan& plan, bool use_flash) {
  QwenAsrEncoderGraph g;
  g.plan = plan;
  if (ctx == nullptr || plan.n_chunks < 1) {
    transcribe_log(kLogError, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
                   plan.n_chunks);
    return g;
  }
  const int64_t D = hp.enc_d_model;
  const int64_t P = plan.per_chunk_aftercnn;
  g.subsample_in = graph::graph_input(ctx, GGML_TYPE_F32, {D, P, plan.n_chunks, 1}, "enc.subsample.out");
  dump_mark_output(g.subsample_in);
  g.pos_emb_in = graph::graph_input(ctx, GGML_TYPE_F32, {D, P, 1, 1}, "enc.pos_emb.in");
  // The table covers a single chunk and broadcasts over the chunk axis, so positions start again
  // from 0 in each chunk.
  ggml_tensor* x = ggml_cont(ctx, ggml_add(ctx, g.subsample_in, g.pos_emb_in));
  x = ggml_reshape_2d(ctx, x, D, plan.padded_tokens);
  // Only the last chunk can be short, so the padding sits at the very end and a prefix view
  // removes it, 39 rows to 33 in the plan example. That is why the blocks below run without a
  // mask.
  if (plan.valid_tokens < plan.padded_tokens) x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, plan.valid_tokens, x->nb[1], 0));
  g.pos_add_out = graph::tap(x, "enc.pos_add.out");
  const int n_layers = static_cast<int>(w.enc_blocks.size());
  for (int i = 0; i < n_layers; ++i) {
    x = encoder_block(ctx, x, nullptr, w.enc_blocks[static_cast<size_t>(i)], hp.enc_d_model, hp.enc_n_heads,
                      use_flash);
    if (i == 0) g.block_first_out = graph::tap(x, "enc.block.0.out");
    if (i == n_layers - 1 && i > 0) {
      char name[48];
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      g.block_last_out = graph::tap(x, name);
    }
  }
  x = encoder_head(ctx, w, x, &g.ln_post_out);
  name_tensor(x, "enc.proj.out");
  ggml_set_output(x);
  const GraphBudget budget = fixed_graph_budget(encoder_graph_nodes(static_cast<int64_t>(w.enc_blocks.size())));
  ggml_cgraph* gf = graph::new_named_graph(ctx, budget, kFamily, "encoder");
  if (gf == nullptr) return g;
  ggml_build_forward_expand(gf, x);
  // A one-block encoder never sets block_last_out, hence the null test on the taps.
  if (dump_active())
    for (ggml_tensor* t : {g.subsample_in, g.pos_add_out, g.block_first_out, g.block_last_out, g.ln_post_out})
      if (t != nullptr) ggml_build_forward_expand(gf, t);
  g.out = x;
  g.graph = gf;
  return g;
}

// Encodes n_batch utterances, each padded to n_chunks_max chunks. Nothing is trimmed: with 3
// chunks of 13 tokens each utterance keeps E = 39 rows, so the mask has to shut out the padding
// and the caller has to skip those output rows.
QwenAsrEncoderBatchGraph build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                     const QwenAsrHParams& hp, int32_t n_chunks_max, int32_t n_batch,
                                                     bool use_flash) {
  QwenAsrEncoderBatchGraph g;
  if (ctx == nullptr || n_chunks_max < 1 || n_batch < 1) {
    transcribe_log(kLogError, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", n_chunks_max,
                   n_batch);
    return g;
  }
  const int64_t D = hp.enc_d_model;
  const int64_t P = frames_after_subsample(2 * hp.enc_n_window);
  const int64_t M = n_chunks_max;
  const int64_t B = n_batch;
  const int64_t E = M * P;
  g.n_batch = n_batch;
  g.n_chunks_max = n_chunks_max;
  g.per_chunk_aftercnn = static_cast<int32_t>(P);
  g.tokens_per_utterance = static_cast<int32_t>(E);
  // Chunks of utterance u must fill slots u * M to u * M + M - 1, because the reshape to [D, E, B]
  // below simply joins M neighbouring chunks.
  g.subsample_in = graph::graph_input(ctx, GGML_TYPE_F32, {D, P, B * M, 1}, "enc.subsample.out");
  g.pos_emb_in = graph::graph_input(ctx, GGML_TYPE_F32, {D, P, 1, 1}, "enc.pos_emb.in");
  // The element type follows the attention path, so whoever fills the mask must check use_flash or
  // the tensor's type. The axis of size 1 shares one mask among the heads.
  g.attn_mask_in = graph::graph_input(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, {E, E, 1, B}, "enc.attn_mask.in");
  ggml_tensor* x = ggml_cont(ctx, ggml_add(ctx, g.subsample_in, g.pos_emb_in));
  x = ggml_reshape_3d(ctx, x, D, E, B);
  for (const QwenAsrEncoderBlock& b : w.enc_blocks)
    x = encoder_block(ctx, x, g.attn_mask_in, b, hp.enc_d_model, hp.enc_n_heads, use_flash);
  x = encoder_head(ctx, w, x, nullptr);
  name_tensor(x, "enc.proj.out");
  ggml_set_output(x);
  const GraphBudget budget = fixed_graph_budget(encoder_graph_nodes(static_cast<int64_t>(w.enc_blocks.size())));
  ggml_cgraph* gf = graph::new_named_graph(ctx, budget, kFamily, "encoder(batched)");
  if (gf == nullptr) return g;
  ggml_build_forward_expand(gf, x);
  g.out = x;
  g.graph = gf;
  return g;
}

}  // namespace transcribe::qwen3_asr

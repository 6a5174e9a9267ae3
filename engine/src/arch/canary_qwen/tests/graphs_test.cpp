// The Canary-Qwen graphs against the naive references: the encoder with
// the perception projection, the prefill with the audio frames spliced in
// (both sides, either side empty, no audio; flash and soft-max; last-only
// and full), a step after the prefill, the batched forms per sequence, and
// the builders' refusals.
#include "cq_test_util.hpp"

#include "kit/engine/causal_reference.hpp"
#include "kit/engine/fastconformer_reference.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/qwen3_asr_reference.hpp"

#include <deque>

namespace {

using namespace cq_test;
using namespace transcribe::canary_qwen;
using transcribe::KvCache;
namespace cohere = transcribe::cohere;

// Checks the graph builders by running them on a small fixture model and comparing what they
// compute with references worked out from the same GgufBuilder. A test calls open() first, which
// loads the model and sets s and m for the other helpers. Then cache() gives a KV cache, ctx() a
// compute context for the builder, alloc() places the graph on the scheduler, the inputs are
// uploaded and compute() runs it. Uploads must follow alloc(), because a graph tensor has no
// backend memory before it.
class CqGraphs : public ::testing::Test {
 protected:
  // May run more than once in a test, as the loop over weight types does, so it first takes down
  // the earlier state in order of dependence: the caches, which were made on the model's device,
  // then the session, then the model. The builder is kept as a member because ref_logits() reads
  // it again after the load.
  void open(const CanaryQwenFixture& f = {}) {
    init_cpu_backends();
    for (KvCache& kv : caches) transcribe::kv_cache_free(kv);
    caches.clear();
    session.reset();
    model.reset();
    fixture = f;
    builder = testkit::canary_qwen_gguf(f);
    ASSERT_EQ(load_cq(builder, dir, model), 0);
    session = open_cq_session(model.get());
    s = as_cq(session);
    m = as_cq(model);
  }
  // Runs before the members are destroyed, so the model and its device still exist when the cache
  // buffers are released.
  void TearDown() override {
    for (KvCache& kv : caches) transcribe::kv_cache_free(kv);
  }

  // The size is widened to size_t before the shift, and 32 becomes 32 << 20 = 33554432 bytes.
  // EXPECT is used because ASSERT cannot return from a function that gives back a value.
  ggml_context* ctx(int mib = 32) {
    EXPECT_EQ(transcribe::new_compute_ctx(*s, transcribe::fixed_graph_budget(0, static_cast<size_t>(mib) << 20)), 0);
    return s->compute_ctx;
  }
  // The reset drops the placement of the previous graph, which lets several graphs run in turn on
  // one session. Results of the earlier graph therefore have to be read out before the next call.
  bool alloc(ggml_cgraph* g) {
    if (ensure_sched(*s, *m) != 0) return false;
    ggml_backend_sched_reset(s->sched);
    return ggml_backend_sched_alloc_graph(s->sched, g);
  }
  bool compute(ggml_cgraph* g) { return ggml_backend_sched_graph_compute(s->sched, g) == GGML_STATUS_SUCCESS; }

  // The returned reference stays good while later calls append more caches, since a deque does not
  // move its elements on emplace_back. F32 cells keep half-float rounding out of the 1e-4
  // comparisons.
  KvCache& cache(int n_ctx, int n_seq = 1) {
    caches.emplace_back();
    KvCache& kv = caches.back();
    const auto& hp = m->hparams;
    EXPECT_TRUE(transcribe::kv_cache_init_batched(kv, m->devices.primary, n_ctx, hp.head_dim, hp.dec_n_kv_heads,
                                                  hp.dec_n_layers, n_seq, GGML_TYPE_F32));
    return kv;
  }

  // The reference decoder takes its sizes from another fixture type, so the decoder fields are
  // copied across. A field left out here keeps that type's default, and the reference would then
  // compute a different network from the one in the file.
  testkit::Qwen3AsrFixture shape() const {
    testkit::Qwen3AsrFixture q;
    q.dec_layers = fixture.dec_layers;
    q.hidden = fixture.hidden;
    q.dec_heads = fixture.dec_heads;
    q.kv_heads = fixture.kv_heads;
    q.head_dim = fixture.head_dim;
    q.ffn = fixture.ffn;
    q.positions = fixture.positions;
    q.rope_theta = fixture.rope_theta;
    q.rms_eps = fixture.rms_eps;
    q.matrix = fixture.matrix;
    return q;
  }
  // Gives one row of vocabulary logits, the one after the last id. The audio is flat, one
  // hidden-size row per frame, and replaces the ids from index prefix on; without audio the
  // callers pass the whole length as prefix.
  std::vector<double> ref_logits(const std::vector<int32_t>& ids, const std::vector<float>& audio, int prefix) {
    return testkit::qwen3_ref_decode(builder, shape(), ids, audio, prefix).logits;
  }

  // The prefill's last logits for one prompt.
  std::vector<float> prefill(KvCache& kv, const std::vector<int32_t>& ids, const std::vector<float>& audio, int A,
                             int prefix, bool flash, bool last_only) {
    const int T = static_cast<int>(ids.size());
    // The suffix is whatever the prefix and the audio leave over: 9 ids with prefix 4 and A = 3
    // give 9 - 4 - 3 = 2.
    CanaryQwenPrefillGraph g =
        build_decoder_graph(ctx(), m->weights, m->hparams, kv, T, A, prefix, T - prefix - A, flash, last_only);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr || !alloc(g.graph)) return {};
    // A prompt without audio has no enc_out input at all, so the upload below has to be skipped
    // when A is 0.
    EXPECT_EQ(g.enc_out != nullptr, A > 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * 4);
    if (A > 0) ggml_backend_tensor_set(g.enc_out, audio.data(), 0, audio.size() * 4);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    // Mask entries are half floats, hence two bytes each in the upload, against four for the ids,
    // positions and audio.
    const std::vector<ggml_fp16_t> mask = transcribe::chat_causal_mask(T);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * 2);
    EXPECT_TRUE(compute(g.graph));
    return read(g.logits);
  }

  CanaryQwenFixture fixture;
  testkit::TempFolder dir;
  GgufBuilder builder;
  ModelPtr model;
  SessionPtr session;
  // Borrowed views of session and model, replaced at each open(); a pointer kept from before that
  // call dangles.
  CanaryQwenSession* s = nullptr;
  CanaryQwenModel* m = nullptr;
  std::deque<KvCache> caches;
};

// Covers the whole path from mel frames to rows at the decoder's width, so an error in either the
// encoder or the projection shows up in the one comparison at the end.
TEST_F(CqGraphs, EncoderAndProjectionMatchTheReference) {
  open();
  const int frames = 40;
  const std::vector<float> flat = testkit::random_values(static_cast<size_t>(frames) * 128, 23);
  // The reference takes one row per frame, so the values are transposed: with 40 frames, frame 3
  // of bin 2 comes from flat[2 * 40 + 3] = flat[83].
  std::vector<std::vector<double>> mel(static_cast<size_t>(frames), std::vector<double>(128));
  // The graph's input holds the frames of one mel bin contiguous.
  for (int t = 0; t < frames; ++t)
    for (int b = 0; b < 128; ++b)
      mel[static_cast<size_t>(t)][static_cast<size_t>(b)] = flat[static_cast<size_t>(b) * frames + t];
  cohere::EncoderGraph g = build_encoder_graph(ctx(), *m, frames, false);
  ASSERT_NE(g.graph, nullptr);
  // The dumps test looks for files under these same two names, so renaming either tensor affects
  // both tests.
  EXPECT_STREQ(ggml_get_name(g.output), "perception.proj.out");
  EXPECT_STREQ(ggml_get_name(g.final_out), "enc.final");
  ASSERT_TRUE(alloc(g.graph));
  cohere::upload_encoder_inputs(g, flat.data(), m->hparams.encoder.d_model, s->pos_table, s->inv_freq);
  ASSERT_TRUE(compute(g.graph));
  const std::vector<float> out = read(g.output);
  const testkit::Rows ref = testkit::fastconformer_ref_encoder(builder, fixture.encoder, mel, "enc.", "enc.proj");
  ASSERT_EQ(g.output->ne[0], fixture.hidden);
  ASSERT_EQ(static_cast<size_t>(g.output->ne[1]), ref.size());
  // Rows are joined end to end because ne[0], the hidden width, is the contiguous dimension of the
  // graph's output.
  std::vector<double> flat_ref;
  for (const auto& row : ref) flat_ref.insert(flat_ref.end(), row.begin(), row.end());
  EXPECT_LE(relative_error(out, flat_ref), 1e-4);
}

// Each case runs with flash attention on and off, and with last_only on and off. The four results
// are held to one reference row, so neither flag may change the logits beyond the tolerance.
TEST_F(CqGraphs, PrefillSplicesTheAudioAsTheReferenceDoes) {
  open();
  const int h = m->hparams.hidden_size;
  struct Case {
    std::vector<int32_t> ids;
    int A;
    int prefix;
  };
  const int32_t L = testkit::kCanaryQwenLocator;
  // The number of locator ids in a prompt equals its A, and prefix is the index of the first one.
  // In the first case the frames take positions 4 to 6 and two ids follow them.
  const Case cases[] = {
      {{270, 5, 6, 7, L, L, L, 271, 10}, 3, 4},  // both sides
      {{L, L, L, 271, 10}, 3, 0},                // no prefix
      {{270, 5, 6, L, L}, 2, 3},                 // no suffix
      {{270, 5, 6, 7, 271, 10}, 0, 6},           // no audio
  };
  for (const Case& c : cases) {
    for (bool flash : {true, false}) {
      SCOPED_TRACE(testing::Message() << "A=" << c.A << " prefix=" << c.prefix << " flash=" << flash);
      const std::vector<float> audio = testkit::random_values(static_cast<size_t>(c.A) * h, 9);
      const std::vector<double> ref = ref_logits(c.ids, audio, c.prefix);
      // A fresh cache for each prefill keeps rows written by an earlier run from hiding a mistake.
      const std::vector<float> last = prefill(cache(32), c.ids, audio, c.A, c.prefix, flash, true);
      EXPECT_LE(relative_error(last, ref), 1e-4);
      const std::vector<float> full = prefill(cache(32), c.ids, audio, c.A, c.prefix, flash, false);
      EXPECT_LE(relative_error(full, ref), 1e-4);
    }
  }
}

// Prefilling six ids and then stepping once must give the logits that the reference gets from all
// seven ids at once.
TEST_F(CqGraphs, StepContinuesThePrefill) {
  open();
  const std::vector<int32_t> ids = {270, 5, 6, 7, 271, 10};
  const int T = static_cast<int>(ids.size());
  const int32_t next = 42;
  const int W = 16;
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash);
    KvCache& kv = cache(W);
    prefill(kv, ids, {}, 0, T, flash, true);
    // The new compute context and the reset scheduler replace those of the prefill; what carries
    // over is the cache, whose rows 0 to 5 now hold the prompt.
    CanaryQwenStepGraph g = build_step_graph(ctx(16), m->weights, m->hparams, kv, W, flash);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(alloc(g.graph));
    // With six ids in the cache, the new token has rotary position 6 and is written to cache row
    // 6. The row index is 64-bit, which is why its upload is eight bytes.
    const int32_t pos = T;
    const int64_t row = T;
    // Every column starts closed, then 0 to T inclusive are opened: the prompt's six rows and the
    // token's own. Columns 7 to 15 were never filled and must stay at minus infinity, or the step
    // would attend to them.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(W), ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i <= T; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.input_id, &next, 0, 4);
    ggml_backend_tensor_set(g.position, &pos, 0, 4);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, 8);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
    ASSERT_TRUE(compute(g.graph));
    // Built with its room reserved: a copy then push_back drew a false
    // out-of-bounds warning from GCC.
    std::vector<int32_t> longer;
    longer.reserve(ids.size() + 1);
    longer.insert(longer.end(), ids.begin(), ids.end());
    longer.push_back(next);
    const std::vector<double> ref = ref_logits(longer, {}, T + 1);
    EXPECT_LE(relative_error(read(g.logits), ref), 1e-4);
    int32_t argmax = -1;
    ggml_backend_tensor_get(g.argmax, &argmax, 0, 4);
    // max_element gives the first of equal maxima, and its distance from the start is the token
    // id.
    EXPECT_EQ(argmax, std::max_element(ref.begin(), ref.end()) - ref.begin());
  }
}

// Two prompts of different length share each graph, yet each must get the logits it would get
// alone, so padding may not leak into the shorter one.
TEST_F(CqGraphs, BatchedFormsEqualTheSingleOnes) {
  open();
  const int h = m->hparams.hidden_size;
  const int32_t L = testkit::kCanaryQwenLocator;
  const std::vector<std::vector<int32_t>> prompts = {{270, 5, L, L, L, 271, 10}, {270, 5, L, 271, 10}};
  const std::vector<int> A = {3, 1};
  std::vector<std::vector<float>> audio;
  // The seed depends on the frame count (34 and 32 here), so the two sequences carry different
  // audio and a mix-up between them would show.
  for (int a : A) audio.push_back(testkit::random_values(static_cast<size_t>(a) * h, 31 + a));
  const int T = 7;
  const int n = 2;
  const int W = 16;
  KvCache& kv = cache(W, n);
  // The graph is sized for the longest member: 7 ids and 3 audio frames. The second sequence has
  // only 5 ids and 1 frame, and the rest of its room is padding.
  CanaryQwenBatchedPrefillGraph pg = build_prefill_graph_batched(ctx(), m->weights, m->hparams, kv, T, 3, n, true);
  ASSERT_NE(pg.graph, nullptr);
  ASSERT_TRUE(alloc(pg.graph));
  std::vector<transcribe::ChatBatchSequence> seqs;
  // Each entry points into prompts and audio, which therefore have to outlive the upload. Both
  // prompts have two ids before their audio.
  for (int i = 0; i < n; ++i) seqs.push_back({&prompts[i], audio[i].data(), A[i], 2});
  transcribe::chat_set_prefill_batch_inputs(pg, h, seqs);
  ASSERT_TRUE(compute(pg.graph));
  const std::vector<float> logits = read(pg.logits);
  const size_t V = static_cast<size_t>(m->hparams.vocab_size);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const std::vector<float> row(logits.begin() + static_cast<ptrdiff_t>(i * V),
                                 logits.begin() + static_cast<ptrdiff_t>((i + 1) * V));
    // The reference sees the prompt without padding, so the second row must come from that
    // sequence's own last id, index 4, and not from index 6.
    EXPECT_LE(relative_error(row, ref_logits(prompts[i], audio[i], 2)), 1e-4);
  }

  // One step for both, each at its own position.
  CanaryQwenBatchedStepGraph sg = build_step_graph_batched(ctx(16), m->weights, m->hparams, kv, W, n, true);
  ASSERT_NE(sg.graph, nullptr);
  ASSERT_TRUE(alloc(sg.graph));
  const std::vector<int32_t> tokens = {42, 43};
  // Each sequence goes on right behind its own prompt, at 7 and at 5, although the prefill was 7
  // wide for both.
  const std::vector<int32_t> pos = {7, 5};
  const std::vector<int64_t> rows = {7, 5};
  // One row of 16 columns per sequence. The first opens entries 0 to 7, the second 16 to 21, so
  // its leftover padding in cache row 6 stays hidden. The plain 0 stored there is the half-float
  // bit pattern of 0.0.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(W) * n, ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= pos[static_cast<size_t>(i)]; ++j) mask[static_cast<size_t>(i * W + j)] = 0;
  ggml_backend_tensor_set(sg.input_ids, tokens.data(), 0, 8);
  ggml_backend_tensor_set(sg.position, pos.data(), 0, 8);
  ggml_backend_tensor_set(sg.kv_idx, rows.data(), 0, 16);
  ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * 2);
  ASSERT_TRUE(compute(sg.graph));
  const std::vector<float> step = read(sg.logits);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    std::vector<int32_t> longer = prompts[static_cast<size_t>(i)];
    longer.push_back(tokens[static_cast<size_t>(i)]);
    const std::vector<float> row(step.begin() + static_cast<ptrdiff_t>(i * V),
                                 step.begin() + static_cast<ptrdiff_t>((i + 1) * V));
    EXPECT_LE(relative_error(row, ref_logits(longer, audio[static_cast<size_t>(i)], 2)), 1e-4);
  }
}

// Half-precision matrices are allowed a relative error of 2e-2, 200 times the limit used for the
// other comparisons. Each pass calls open() again, which replaces the model, session and caches.
TEST_F(CqGraphs, LooserTypesStayCloseToTheReference) {
  for (ggml_type type : {GGML_TYPE_BF16, GGML_TYPE_F16}) {
    SCOPED_TRACE(ggml_type_name(type));
    CanaryQwenFixture f;
    f.matrix = type;
    open(f);
    const int32_t L = testkit::kCanaryQwenLocator;
    const std::vector<int32_t> ids = {270, 5, L, L, 271, 10};
    const std::vector<float> audio = testkit::random_values(2 * static_cast<size_t>(f.hidden), 3);
    const std::vector<float> got = prefill(cache(32), ids, audio, 2, 2, true, true);
    EXPECT_LE(relative_error(got, ref_logits(ids, audio, 2)), 2e-2);
  }
}

// A builder given bad arguments must return a null graph and log the reason, so a caller has to
// test graph before using the result.
TEST_F(CqGraphs, RefusalsBuildNoGraph) {
  open();
  testkit::LogCapture log;
  KvCache& kv = cache(8);
  const auto& w = m->weights;
  const auto& hp = m->hparams;
  // The single-sequence refusals, in the order of the messages below: 9 ids for 8 cache rows,
  // parts that add up to 6 instead of 5, an empty prompt, 16 columns for 8 rows, and no columns.
  EXPECT_EQ(build_decoder_graph(ctx(), w, hp, kv, 9, 0, 9, 0, true, true).graph, nullptr);
  EXPECT_EQ(build_decoder_graph(ctx(), w, hp, kv, 5, 2, 2, 2, true, true).graph, nullptr);
  EXPECT_EQ(build_decoder_graph(ctx(), w, hp, kv, 0, 0, 0, 0, true, true).graph, nullptr);
  EXPECT_EQ(build_step_graph(ctx(), w, hp, kv, 16, true).graph, nullptr);
  EXPECT_EQ(build_step_graph(ctx(), w, hp, kv, 0, true).graph, nullptr);
  KvCache& batched = cache(16, 2);
  // The sizes fit this cache of 16 rows and 2 sequences, so it is the final false that is refused
  // here and in the step below. The last call asks for 3 sequences where the cache has 2.
  EXPECT_EQ(build_prefill_graph_batched(ctx(), w, hp, batched, 8, 2, 2, false).graph, nullptr);
  EXPECT_EQ(build_step_graph_batched(ctx(), w, hp, batched, 16, 2, false).graph, nullptr);
  EXPECT_EQ(build_step_graph_batched(ctx(), w, hp, batched, 16, 3, true).graph, nullptr);
  for (const char* line : {"canary_qwen decoder: T_prompt=9 exceeds kv_cache.n_ctx=8",
                           "canary_qwen decoder: prefix_len(2) + T_audio(2) + suffix_len(2) != T_prompt(5)",
                           "canary_qwen decoder: invalid arg (T_prompt=0, T_audio=0)",
                           "canary_qwen step: max_n_kv=16 exceeds kv_cache.n_ctx=8",
                           "canary_qwen step: invalid arg (max_n_kv=0)"})
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, line)) << line << "\n" << log.dump();
  // Both step refusals log the same text, so only the count shows that each of them was reported.
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, "canary_qwen prefill(batched): invalid arg"), 1u) << log.dump();
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, "canary_qwen step(batched): invalid arg"), 2u) << log.dump();
}

}  // namespace

// The Canary-family encoder and decoder builders against their
// double-precision references, on the CPU.
#include "cohere_test_util.hpp"

#include "kit/engine/aed_reference.hpp"
#include "kit/engine/fastconformer_reference.hpp"
#include "kit/engine/log_capture.hpp"
#include "threads.hpp"

#include <algorithm>

namespace {

using namespace cohere_test;
using namespace transcribe::cohere;
using testkit::Rows;

// A fresh metadata-only context of the session for one graph.
ggml_context* fresh(CohereSession& s, size_t mib = 16) {
  // Freeing the old context ends the life of the tensors and graphs made in it, so a test must
  // finish with one graph before it asks for the next context.
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  // The size is in bytes, 16 << 20 being 16777216. The last field turns data allocation off, so
  // the context holds only descriptions and the scheduler provides the memory later.
  ggml_init_params p{mib << 20, nullptr, true};
  s.compute_ctx = ggml_init(p);
  return s.compute_ctx;
}

// Gives the graph its memory, which must happen before any input is uploaded. The reset releases
// the scheduler's assignments for the previous graph.
bool alloc(CohereSession& s, const CohereModel& m, ggml_cgraph* g) {
  if (ensure_sched(s, m, "test: sched") != 0) return false;
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, g);
}

// Runs on two threads; the inputs must have been set after alloc, as that is when their memory
// exists.
bool compute(CohereSession& s, ggml_cgraph* g) {
  transcribe::sched_set_n_threads(s.sched, 2);
  return ggml_backend_sched_graph_compute(s.sched, g) == GGML_STATUS_SUCCESS;
}

// Copies the tensor to the host as floats, so it suits F32 tensors only. The graph must have been
// computed and its context still be alive.
std::vector<float> read(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// Returns the largest absolute error divided by the largest reference magnitude, so entries near
// zero do not inflate it: an error of 0.002 against a peak of 4 gives 0.0005. The small starting
// scale avoids division by zero. `got` must hold at least as many values as `want`, row after row.
double max_rel(const std::vector<float>& got, const Rows& want) {
  double worst = 0.0, scale = 1e-6;
  for (const auto& r : want)
    for (double v : r) scale = std::max(scale, std::abs(v));
  size_t k = 0;
  for (const auto& r : want)
    for (double v : r) worst = std::max(worst, std::abs(got[k++] - v) / scale);
  return worst;
}

// Host encoder rows [T][D] with seeded values.
Rows encoder_rows(int T, int D, uint32_t seed) {
  // The flat values are cut into rows, frame t starting at t * D, which is the order that flat()
  // restores.
  const std::vector<float> v = testkit::fastconformer_values(static_cast<size_t>(T * D), seed, 1.0f);
  Rows r(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(D)));
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < D; ++i) r[static_cast<size_t>(t)][static_cast<size_t>(i)] = v[static_cast<size_t>(t * D + i)];
  return r;
}

// Joins the rows frame by frame, so the feature index runs fastest, as it does in the encoder
// tensor it is uploaded to.
std::vector<float> flat(const Rows& r) {
  std::vector<float> v;
  for (const auto& row : r)
    for (double x : row) v.push_back(static_cast<float>(x));
  return v;
}

// A two-layer model in a temporary file, with a session and fixed encoder rows. The members depend
// on their order: the builder is made from f, and destruction in reverse releases the session
// before its model and the model before the folder.
struct Decoder : ::testing::Test {
  testkit::CohereFixture f = [] {
    testkit::CohereFixture x;
    x.dec_layers = 2;
    x.max_seq_len = 32;
    return x;
  }();
  testkit::GgufBuilder b = testkit::cohere_gguf(f);
  testkit::TempFolder dir;
  ModelPtr model;
  SessionPtr session;
  CohereModel* m = nullptr;
  CohereSession* s = nullptr;
  int T = 7;
  Rows enc;

  // The raw pointers are views into the two owners and live no longer than they do. A failed load
  // stops here, before the model is used.
  void SetUp() override {
    ASSERT_EQ(load_file(b, dir, model), 0);
    m = as_cohere(model);
    session = open_session(model.get());
    s = as_cohere(session);
    enc = encoder_rows(T, f.dec_d, 3);
  }
  // Takes the weights from the builder, not from the loaded model, so a loading mistake shows up
  // as a difference.
  testkit::AedRefWeights ref() const {
    return testkit::aed_ref_cohere_weights(b, f.dec_layers, f.dec_d, f.dec_heads, f.dec_inner, true);
  }
  // The cross cache of `cache` filled from `enc`.
  void fill_cross(EncDecKvCache& cache) {
    // Builds, allocates, uploads and computes in that order; the results remain in the cache after
    // the graph is gone. ASSERT macros need a function that returns void.
    const AedDecoder dec = decoder_view(*m);
    CrossKvGraph g = build_cross_kv_graph(fresh(*s), dec, cache, T);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(alloc(*s, *m, g.graph));
    const std::vector<float> host = flat(enc);
    ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
    ASSERT_TRUE(compute(*s, g.graph));
  }
  // A prompt graph over `ids` at n_past; returns the logits or the arg-max.
  std::vector<float> prompt(EncDecKvCache& cache, const std::vector<int32_t>& ids, int n_past, bool argmax, bool flash,
                            const AedDecoder& dec, DecoderGraph* out = nullptr) {
    const int n = static_cast<int>(ids.size());
    DecoderGraph g = build_decoder_graph_kv(fresh(*s), dec, cache, n, n_past, T, argmax, flash);
    EXPECT_NE(g.graph, nullptr);
    // An empty vector signals failure, after EXPECT has recorded a missing graph.
    if (g.graph == nullptr || !alloc(*s, *m, g.graph)) return {};
    std::vector<int32_t> pos(ids.size());
    // Positions go on from what the cache holds: one token at n_past = 4 gets position 4, a prompt
    // at 0 gets 0, 1, 2 and so on.
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
    ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    // A graph for a single token has no mask tensor, so there is nothing to upload then.
    if (g.causal_mask != nullptr) {
      const std::vector<float> mask = causal_mask(n_past, n);
      ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    EXPECT_TRUE(compute(*s, g.graph));
    // The caller gets tensor pointers only. They hold until the next call of fresh(), and their
    // data until the scheduler is reset.
    if (out != nullptr) *out = g;
    if (!argmax) return read(g.logits);
    int32_t id = -1;
    // The graph yields one id here, for the last row. Returning it as a float lets both modes
    // share a return type, and small ids are exact in a float.
    ggml_backend_tensor_get(g.argmax, &id, 0, sizeof id);
    return {static_cast<float>(id)};
  }
};

// Checks tensor sizes, the log line, the state left after freeing, and the refusal of an
// unsupported type.
TEST_F(Decoder, CacheSizesAndLifecycle) {
  testkit::LogCapture log;
  EncDecKvCache c;
  ASSERT_TRUE(kv_cache_init(c, m->devices.primary, 512, T, f.dec_d, f.dec_layers, 0));
  // The self cache has 512 positions of width 64 for two layers, 65536 values. Keys and values
  // together take 524288 bytes as F32, and the cross part adds only 7168, so the log shows 0.5 MB.
  EXPECT_EQ(ggml_nelements(c.k_self), 512 * 64 * 2);
  EXPECT_EQ(ggml_nelements(c.v_cross), 7 * 64 * 2);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO,
                      "cohere kv_cache: allocated 0.5 MB (f32) (self: 512 session x 2 layers, cross: 7 T_enc x 2 layers)"))
      << log.dump();
  kv_cache_free(c);
  // Freeing clears the context but leaves the shape fields, so ctx is what tells whether a cache
  // exists, not n_ctx or t_enc.
  EXPECT_EQ(c.ctx, nullptr);
  EXPECT_EQ(c.n_ctx, 512);
  EXPECT_EQ(c.t_enc, 7);
  EXPECT_EQ(c.n_batch, 1);
  log.clear();
  // The batched initialiser must accept a batch of one as well. Type 1 asks for F16 storage, where
  // 0 gave F32 above.
  ASSERT_TRUE(kv_cache_init_batched(c, m->devices.primary, 16, T, f.dec_d, f.dec_layers, 1, 1));
  EXPECT_EQ(c.n_batch, 1);
  EXPECT_EQ(c.k_self->type, GGML_TYPE_F16);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, "cohere kv_cache: allocated")) << log.dump();
  kv_cache_free(c);
  ASSERT_TRUE(kv_cache_init_batched(c, m->devices.primary, 16, T, f.dec_d, f.dec_layers, 3, 0));
  EXPECT_EQ(c.n_batch, 3);
  // The batch multiplies the size: 16 * 64 * 2 * 3 is 6144 values.
  EXPECT_EQ(ggml_nelements(c.k_self), 16 * 64 * 2 * 3);
  kv_cache_free(c);
  EXPECT_FALSE(kv_cache_init(c, m->devices.primary, 16, T, f.dec_d, f.dec_layers, 2));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "cohere kv_cache: unsupported kv_type=2 (only F16/F32)")) << log.dump();
  // The same refusal under the Canary row shows that the log prefix comes from the variant that is
  // passed in.
  EXPECT_FALSE(kv_cache_init(c, m->devices.primary, 16, T, f.dec_d, f.dec_layers, 2, kCanaryDecoder));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary kv_cache: unsupported kv_type=2")) << log.dump();
}

// Compares the cached cross keys with a plain linear map of the encoder rows, worked out on the
// host.
TEST_F(Decoder, CrossCacheHoldsTheProjections) {
  EncDecKvCache c;
  ASSERT_TRUE(kv_cache_init(c, m->devices.primary, 16, T, f.dec_d, f.dec_layers, 0));
  fill_cross(c);
  const std::vector<float> k = read(c.k_cross);
  for (int l = 0; l < f.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".cross_attn.k.";
    const Rows want = testkit::ref_linear(enc, testkit::builder_values(b, p + "weight"),
                                          testkit::builder_values(b, p + "bias"), f.dec_d);
    // Layers lie one after another, each with T * dec_d values, so with T = 7 and width 64 layer 1
    // covers 448 up to 896.
    const std::vector<float> got(k.begin() + l * T * f.dec_d, k.begin() + (l + 1) * T * f.dec_d);
    EXPECT_LT(max_rel(got, want), 1e-5) << "layer " << l;
  }
  kv_cache_free(c);
}

// Runs a whole prompt in one pass, through both attention routes, and compares each row of scores
// with the reference.
TEST_F(Decoder, PromptGraphMatchesReference) {
  const std::vector<int32_t> ids = {3, 4, 14, 20, 15, 2};
  const auto want = testkit::aed_ref_logits(ref(), ids, enc, true);
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    EncDecKvCache c;
    // A new cache for each route, so that neither can profit from keys the other one wrote.
    ASSERT_TRUE(kv_cache_init(c, m->devices.primary, 16, T, f.dec_d, f.dec_layers, 0));
    fill_cross(c);
    DecoderGraph g;
    const std::vector<float> got = prompt(c, ids, 0, false, flash, decoder_view(*m), &g);
    EXPECT_LT(max_rel(got, want), 1e-4);
    const int64_t V = g.logits->ne[0];
    for (size_t r = 0; r < ids.size(); ++r) {
      double sum = 0.0;
      // The rows are log-probabilities, so their exponentials must add up to one.
      for (int64_t i = 0; i < V; ++i) sum += std::exp(got[r * V + static_cast<size_t>(i)]);
      EXPECT_NEAR(sum, 1.0, 1e-4);
    }
    // Every layer's output is recorded.
    EXPECT_NE(g.layer_out[0], nullptr);
    EXPECT_NE(g.layer_out[1], nullptr);
    // With the arg-max wanted the logits stay raw and the last row decides.
    const std::vector<float> id = prompt(c, ids, 0, true, flash, decoder_view(*m), &g);
    const auto& last = want.back();
    // Log-soft-max subtracts one constant from a row, which leaves its order alone, so raw logits
    // must give the same winner as the normalised reference.
    EXPECT_EQ(static_cast<int>(id[0]), std::max_element(last.begin(), last.end()) - last.begin());
    const std::vector<float> raw = read(g.logits);
    double sum = 0.0;
    for (float v : raw) sum += std::exp(v);
    // Six normalised rows would add up to 6, so a clear distance from that shows the logits were
    // not normalised.
    EXPECT_GT(std::abs(sum - static_cast<double>(ids.size())), 1e-3);
    kv_cache_free(c);
  }
}

// The graph is only built, never computed, so an unfilled cache with three claimed past tokens
// will do.
TEST_F(Decoder, OneTokenGraphHasNoMask) {
  EncDecKvCache c;
  ASSERT_TRUE(kv_cache_init(c, m->devices.primary, 16, T, f.dec_d, f.dec_layers, 0));
  DecoderGraph g = build_decoder_graph_kv(fresh(*s), decoder_view(*m), c, 1, 3, T, true, true);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.causal_mask, nullptr);
  // Looks the tensor up by name too, in case the graph made a mask without handing it out.
  EXPECT_EQ(ggml_get_tensor(s->compute_ctx, "dec.causal_mask"), nullptr);
  kv_cache_free(c);
}

// Greedy decoding must give the reference's tokens by two routes: one-token prompt graphs, and a
// single static step graph fed repeatedly.
TEST_F(Decoder, IncrementalAndStepGraphsFollowTheReference) {
  const std::vector<int32_t> prompt_ids = {3, 4, 5, 6};
  constexpr int kSteps = 8;
  const std::vector<int32_t> want = testkit::aed_ref_greedy(ref(), prompt_ids, enc, kSteps);
  const AedDecoder dec = decoder_view(*m);
  EncDecKvCache c;
  ASSERT_TRUE(kv_cache_init(c, m->devices.primary, 16, T, f.dec_d, f.dec_layers, 0));
  fill_cross(c);
  // Prompt, then one-token passes.
  std::vector<int32_t> got = prompt_ids;
  // The prompt pass already yields the first new token, which is why the loops start at 1 and add
  // seven more to reach eight.
  got.push_back(static_cast<int32_t>(prompt(c, prompt_ids, 0, true, true, dec)[0]));
  for (int i = 1; i < kSteps; ++i) {
    // The newest token has been chosen but is not yet in the cache. With four prompt tokens and
    // one new one, the past is 4.
    const int n_past = static_cast<int>(got.size()) - 1;
    got.push_back(static_cast<int32_t>(prompt(c, {got.back()}, n_past, true, true, dec)[0]));
  }
  EXPECT_EQ(got, want);
  // The static step graph from the same prompt.
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    std::vector<int32_t> step = prompt_ids;
    // The cache still holds rows of the earlier passes. The prompt overwrites rows 0 to 3, and the
    // mask keeps later ones hidden until they are rewritten. This must come before the step graph
    // is built, since it renews the context.
    step.push_back(static_cast<int32_t>(prompt(c, prompt_ids, 0, true, flash, dec)[0]));
    StepGraph g = build_step_graph(fresh(*s), dec, c, 16, T, flash);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(alloc(*s, *m, g.graph));
    std::vector<ggml_fp16_t> mask(16, ggml_fp32_to_fp16(-INFINITY));
    // The step graph sees the full window of 16 rows, so the mask alone says which are filled; at
    // first those are the prompt's.
    for (size_t p = 0; p < prompt_ids.size(); ++p) mask[p] = ggml_fp32_to_fp16(0.0f);
    for (int i = 1; i < kSteps; ++i) {
      const int32_t token = step.back(), pos = static_cast<int32_t>(step.size()) - 1;
      const int64_t row = pos;
      // The row being written is opened before the pass, so the token can attend to itself. The
      // first step opens row 4.
      mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
      ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      // The graph was built and allocated once; each step changes only the contents of its inputs.
      ASSERT_TRUE(compute(*s, g.graph));
      int32_t next = -1;
      ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
      step.push_back(next);
    }
    EXPECT_EQ(step, want);
  }
  kv_cache_free(c);
}

// A window equal to the cache size is allowed and one more is refused. The batched builder also
// refuses to work without flash attention, which is why run_batch goes serial in that case.
TEST_F(Decoder, StepWindowLimits) {
  testkit::LogCapture log;
  EncDecKvCache c;
  ASSERT_TRUE(kv_cache_init(c, m->devices.primary, 16, T, f.dec_d, f.dec_layers, 0));
  EXPECT_NE(build_step_graph(fresh(*s), decoder_view(*m), c, 16, T, true).graph, nullptr);
  EXPECT_EQ(build_step_graph(fresh(*s), decoder_view(*m), c, 17, T, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "cohere step: max_n_kv=17 exceeds kv_cache.n_ctx=16")) << log.dump();
  EXPECT_EQ(build_step_graph_batched(fresh(*s), decoder_view(*m), c, 16, T, 1, false).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "cohere step(batched): requires flash path")) << log.dump();
  kv_cache_free(c);
}

// Decodes three items of different lengths in one graph and expects for each the tokens it would
// get alone.
TEST_F(Decoder, BatchedStepEqualsSingleSteps) {
  constexpr int kItems = 3, kWidth = 16;
  const AedDecoder dec = decoder_view(*m);
  // The first item has the full width of 7 frames; the others are padded to it.
  const std::vector<int> lengths = {T, 4, 6};
  std::vector<Rows> items;
  for (int i = 0; i < kItems; ++i) items.push_back(encoder_rows(lengths[static_cast<size_t>(i)], f.dec_d, 10 + i));
  const std::vector<int32_t> prompt_ids = {3, 4, 5};
  constexpr int kSteps = 5;
  // Expected: each item alone through the reference.
  std::vector<std::vector<int32_t>> want;
  // The reference sees the rows without padding, so attention to padded frames in the batch could
  // show up as a different token.
  for (const Rows& e : items) want.push_back(testkit::aed_ref_greedy(ref(), prompt_ids, e, kSteps));

  EncDecKvCache c;
  ASSERT_TRUE(kv_cache_init_batched(c, m->devices.primary, kWidth, T, f.dec_d, f.dec_layers, kItems, 0));
  CrossKvGraph cg = build_cross_kv_graph_batched(fresh(*s), dec, c, T, kItems);
  ASSERT_NE(cg.graph, nullptr);
  ASSERT_TRUE(alloc(*s, *m, cg.graph));
  // Frames past an item's length stay zero. Item 1 starts at 448 and item 2 at 896, with 7 frames
  // of width 64.
  std::vector<float> host(static_cast<size_t>(kItems * T * f.dec_d), 0.0f);
  for (int i = 0; i < kItems; ++i) {
    const std::vector<float> v = flat(items[static_cast<size_t>(i)]);
    std::copy(v.begin(), v.end(), host.begin() + i * T * f.dec_d);
  }
  ggml_backend_tensor_set(cg.encoder_out, host.data(), 0, host.size() * sizeof(float));
  ASSERT_TRUE(compute(*s, cg.graph));

  BatchedStepGraph g = build_step_graph_batched(fresh(*s), dec, c, kWidth, T, kItems, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(alloc(*s, *m, g.graph));
  // Closes each frame, then opens the real ones. Item 1 has 4 frames, so entries 7 to 10 are open
  // and 11 to 13 stay closed.
  std::vector<ggml_fp16_t> cross(static_cast<size_t>(kItems * T), ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i < kItems; ++i)
    for (int t = 0; t < lengths[static_cast<size_t>(i)]; ++t) cross[static_cast<size_t>(i * T + t)] = ggml_fp32_to_fp16(0.0f);
  // Uploaded once, because the encoder lengths do not change during decoding.
  ggml_backend_tensor_set(g.cross_mask, cross.data(), 0, cross.size() * sizeof(ggml_fp16_t));
  std::vector<ggml_fp16_t> self(static_cast<size_t>(kItems * kWidth), ggml_fp32_to_fp16(-INFINITY));
  std::vector<std::vector<int32_t>> got(kItems);
  std::vector<int32_t> current(kItems);
  const int total = static_cast<int>(prompt_ids.size()) + kSteps;
  // There is no separate prompt pass: the prompt goes through the step graph one token at a time.
  // With 3 prompt tokens and 5 steps, p runs from 0 to 6.
  for (int p = 0; p + 1 < total; ++p) {
    std::vector<int32_t> tokens(kItems), pos(kItems, p);
    std::vector<int64_t> rows(kItems, p);
    for (int i = 0; i < kItems; ++i) {
      // While the prompt lasts, each item gets the same token; after that, each gets its own last
      // choice.
      tokens[static_cast<size_t>(i)] = p < static_cast<int>(prompt_ids.size()) ? prompt_ids[static_cast<size_t>(p)]
                                                                               : current[static_cast<size_t>(i)];
      // Row p of each item's window opens just before it is written and stays open for later
      // steps.
      self[static_cast<size_t>(i * kWidth + p)] = ggml_fp32_to_fp16(0.0f);
    }
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.self_mask, self.data(), 0, self.size() * sizeof(ggml_fp16_t));
    ASSERT_TRUE(compute(*s, g.graph));
    ggml_backend_tensor_get(g.argmax, current.data(), 0, current.size() * sizeof(int32_t));
    // Choices made before the last prompt token are dropped. The pass at p = 2 gives the first one
    // kept and the pass at p = 6 the fifth.
    if (p + 1 >= static_cast<int>(prompt_ids.size()))
      for (int i = 0; i < kItems; ++i) got[static_cast<size_t>(i)].push_back(current[static_cast<size_t>(i)]);
  }
  for (int i = 0; i < kItems; ++i) {
    // The reference's list begins with the prompt, which has to be cut off before comparing.
    std::vector<int32_t> tail(want[static_cast<size_t>(i)].begin() + static_cast<long>(prompt_ids.size()),
                              want[static_cast<size_t>(i)].end());
    EXPECT_EQ(got[static_cast<size_t>(i)], tail) << "item " << i;
  }
  kv_cache_free(c);
}

// Runs the Cohere weights through the Canary row of the decoder table, to check what depends on
// the row and not on the weights.
TEST_F(Decoder, CanaryRowTapsAndLogSoftmax) {
  AedDecoder dec = decoder_view(*m);
  dec.variant = &kCanaryDecoder;
  dec.log_softmax = false;  // the Canary row applies it whatever the switch says
  EncDecKvCache c;
  ASSERT_TRUE(kv_cache_init(c, m->devices.primary, 16, T, f.dec_d, f.dec_layers, 0, kCanaryDecoder));
  fill_cross(c);
  const std::vector<int32_t> ids = {3, 4, 14};
  DecoderGraph g;
  const std::vector<float> got = prompt(c, ids, 0, false, true, dec, &g);
  // The reference is normalised although the switch is off, so a match proves that the row
  // decides.
  EXPECT_LT(max_rel(got, testkit::aed_ref_logits(ref(), ids, enc, true)), 1e-4);
  // Layers 0, n/2 = 1 and n-1 = 1: three taps each, the middle and last once.
  EXPECT_EQ(g.taps.size(), 6u);
  EXPECT_NE(ggml_get_tensor(s->compute_ctx, "dec.layer.1.cross_attn.out"), nullptr);
  // This row records named taps in place of the per-layer outputs that the Cohere row fills.
  EXPECT_EQ(g.layer_out[0], nullptr);
  // The Cohere row without the switch keeps raw logits.
  dec = decoder_view(*m);
  dec.log_softmax = false;
  // The cross cache filled above still serves, as it depends only on encoder rows and weights. The
  // prompt at position 0 overwrites its own self rows.
  EXPECT_LT(max_rel(prompt(c, ids, 0, false, true, dec), testkit::aed_ref_logits(ref(), ids, enc, false)), 1e-4);
  kv_cache_free(c);
}

// The encoder.

std::vector<float> mel_major(const std::vector<std::vector<double>>& mel) {
  // Turns frames of bands into bands of frames: with T = 50, band 2 of frame 3 lands at 103. Needs
  // at least one frame, as the band count is read from the first.
  const size_t T = mel.size(), M = mel[0].size();
  std::vector<float> v(T * M);
  for (size_t t = 0; t < T; ++t)
    for (size_t r = 0; r < M; ++r) v[r * T + t] = static_cast<float>(mel[t][r]);
  return v;
}

// Fills 128 bands per frame, the only band count the encoder builders accept.
std::vector<std::vector<double>> random_mel(int T, uint32_t seed) {
  const std::vector<float> v = testkit::fastconformer_values(static_cast<size_t>(T * 128), seed, 1.0f);
  std::vector<std::vector<double>> mel(static_cast<size_t>(T), std::vector<double>(128));
  for (int t = 0; t < T; ++t)
    for (int r = 0; r < 128; ++r) mel[static_cast<size_t>(t)][static_cast<size_t>(r)] = v[static_cast<size_t>(t * 128 + r)];
  return mel;
}

// One encoder setup with the relative error it may show. The bound is wider for F16 because half
// precision rounds the weights themselves.
struct EncoderCase {
  int layers;
  ggml_type matrix;
  bool flash;
  double bound;
  bool use_bias_false = false;  // the file says no biases yet holds every one
};

// Compares the whole encoder with the reference, first on a graph the test builds itself and then
// through the function that run_batch uses.
TEST(CohereEncoder, MatchesReference) {
  // The shared blocks' subsampling front keeps F32 results within about
  // 1e-4 of the maximum, as the other FastConformer encoders measure it.
  const EncoderCase cases[] = {{1, GGML_TYPE_F32, true, 3e-4}, {1, GGML_TYPE_F32, false, 3e-4},
                               {2, GGML_TYPE_F32, true, 3e-4}, {2, GGML_TYPE_F32, false, 3e-4},
                               {2, GGML_TYPE_F16, true, 2e-2}, {2, GGML_TYPE_F32, true, 3e-4, true}};
  for (const EncoderCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.layers) + " blocks, " + ggml_type_name(c.matrix) + (c.flash ? ", flash" : "") +
                 (c.use_bias_false ? ", use_bias false" : ""));
    testkit::CohereFixture f;
    f.encoder.layers = c.layers;
    f.encoder.matrix = c.matrix;
    f.encoder.kernel_type = c.matrix == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    testkit::GgufBuilder b = testkit::cohere_gguf(f);
    // Changes only the metadata value; the bias tensors stay in the file, so the loader has to go
    // by what is there.
    if (c.use_bias_false) b.boolean("stt.cohere.encoder.use_bias", false);
    testkit::TempFolder dir;
    ModelPtr model;
    ASSERT_EQ(load_file(b, dir, model), 0);
    CohereModel* m = as_cohere(model);
    // The biases the file holds are bound (Q's folded into the positional ones).
    EXPECT_NE(m->qbias_buffer, nullptr);
    EXPECT_NE(m->weights.encoder.blocks[0].ff1_linear1_bias, nullptr);
    SessionPtr session = open_session(model.get());
    CohereSession* s = as_cohere(session);
    const auto mel = random_mel(50, 9);
    const Rows want = testkit::fastconformer_ref_encoder(b, f.encoder, mel, "enc.", "enc_dec_proj");
    // F32 weights attend in F32 (session kv_type 1), F16 ones as the automatic rule casts.
    const int32_t kv_type = c.matrix == GGML_TYPE_F32 ? 1 : 0;
    // Set on the session as well as passed to the builder below, because encode_one_to_host later
    // receives only the session.
    s->kv_type = kv_type;
    EncoderGraph g = build_encoder_graph(fresh(*s), *m, 50, attn_cast_code(kv_type), c.flash, "CPU");
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(alloc(*s, *m, g.graph));
    const std::vector<float> feats = mel_major(mel);
    // Must follow alloc, as it writes into the graph's inputs. The session's two tables are passed
    // in for the positional part.
    upload_encoder_inputs(g, feats.data(), f.encoder.d_model, s->pos_table, s->inv_freq);
    ASSERT_TRUE(compute(*s, g.graph));
    ASSERT_EQ(g.output->ne[1], static_cast<int64_t>(want.size()));
    // Ties the real output length to the helper with which run_batch checks for audio that is too
    // long.
    EXPECT_EQ(g.output->ne[1], transcribe::subsampled_length(50, 8));
    const std::vector<float> got = read(g.output);
    EXPECT_LT(max_rel(got, want), c.bound);
    EXPECT_STREQ(ggml_get_name(g.final_out), "enc.final");
    EXPECT_STREQ(ggml_get_name(g.output), "enc_dec_proj.out");
    // Middle block n/2 - 1 (none for one block), and the single-utterance
    // encode gives the same.
    if (c.layers == 2) {
      ASSERT_NE(g.mid_out, nullptr);
      EXPECT_STREQ(ggml_get_name(g.mid_out), "enc.block.0.out");
      EXPECT_STREQ(ggml_get_name(g.last_out), "enc.block.1.out");
    } else {
      // With one block, n/2 - 1 is -1, so there is no middle block to record.
      EXPECT_EQ(g.mid_out, nullptr);
    }
    std::vector<float> host;
    int32_t t_enc = 0;
    int64_t us = 0;
    // Builds a graph of its own, so g and its tensors must not be used from here on.
    ASSERT_EQ(encode_one_to_host(*s, *m, feats.data(), 50, host, t_enc, us), 0);
    EXPECT_EQ(t_enc, static_cast<int32_t>(want.size()));  // the graph above is gone with its context
    EXPECT_LT(max_rel(host, want), c.bound);
  }
}

// Names and shapes can be checked without computing, so these graphs are built only. Each call of
// fresh() ends the previous graph, which is why its checks come directly after it.
TEST(CohereEncoder, VariantsNamesAndRefusals) {
  testkit::CohereFixture f;
  f.encoder.layers = 2;
  const testkit::GgufBuilder b = testkit::cohere_gguf(f);
  testkit::TempFolder dir;
  ModelPtr model;
  ASSERT_EQ(load_file(b, dir, model), 0);
  CohereModel* m = as_cohere(model);
  SessionPtr session = open_session(model.get());
  CohereSession* s = as_cohere(session);
  const auto& w = m->weights;
  const auto& hp = m->hparams.encoder;
  // Canary: no projection, the stack named "enc.native", the output "enc.final", middle block n/2.
  EncoderGraph cg = build_fastconformer_encoder(fresh(*s), kCanaryEncoder, w.encoder, hp, 128, nullptr, nullptr, 40,
                                                transcribe::kKvCastAuto, true, "CPU");
  ASSERT_NE(cg.graph, nullptr);
  EXPECT_STREQ(ggml_get_name(cg.final_out), "enc.native");
  EXPECT_STREQ(ggml_get_name(cg.output), "enc.final");
  // With two blocks n/2 is block 1, where the Cohere row's n/2 - 1 gives block 0.
  EXPECT_STREQ(ggml_get_name(cg.mid_out), "enc.block.1.out");
  EncoderGraph qg = build_fastconformer_encoder(fresh(*s), kCanaryQwenEncoder, w.encoder, hp, 128, w.enc_dec_proj_w,
                                                w.enc_dec_proj_b, 40, transcribe::kKvCastAuto, true, "CPU");
  ASSERT_NE(qg.graph, nullptr);
  EXPECT_STREQ(ggml_get_name(qg.final_out), "enc.final");
  EXPECT_EQ(qg.final_out->ne[0], qg.output->ne[1]);  // transposed
  EXPECT_STREQ(ggml_get_name(qg.output), "perception.proj.out");
  // Geometry refusals with every tensor present.
  testkit::LogCapture log;
  // A changed copy leaves the model's own parameters as they were for the later cases.
  transcribe::FastConformerHParams four = hp;
  four.subsampling_factor = 4;
  EXPECT_EQ(build_fastconformer_encoder(fresh(*s), kCohereEncoder, w.encoder, four, 128, nullptr, nullptr, 40, 0, true,
                                        "CPU").graph,
            nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "cohere encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"))
      << log.dump();
  EXPECT_EQ(build_fastconformer_encoder(fresh(*s), kCanaryEncoder, w.encoder, hp, 80, nullptr, nullptr, 40, 0, true,
                                        "CPU").graph,
            nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "canary encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"))
      << log.dump();
  EXPECT_EQ(build_fastconformer_encoder(fresh(*s), kCanaryQwenEncoder, w.encoder, hp, 80, nullptr, nullptr, 40, 0, true,
                                        "CPU").graph,
            nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=8 num_mels=80"))
      << log.dump();
  // Zero frames are refused as a bad argument, before any geometry matters.
  EXPECT_EQ(build_encoder_graph(fresh(*s), *m, 0, 0, true, "CPU").graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "cohere encoder: invalid arg")) << log.dump();
}

// With no blocks only the subsampling front and the final projection remain, so an error there can
// be told apart from one in the blocks.
TEST(CohereEncoder, ZeroBlocksGivePreEncodeAndProjection) {
  testkit::CohereFixture f;
  const testkit::GgufBuilder b = testkit::cohere_gguf(f);
  testkit::TempFolder dir;
  ModelPtr model;
  ASSERT_EQ(load_file(b, dir, model), 0);
  CohereModel* m = as_cohere(model);
  SessionPtr session = open_session(model.get());
  CohereSession* s = as_cohere(session);
  transcribe::FastConformerWeights none;
  // Only the front's weights are copied over; the list of blocks stays empty.
  none.pre_encode = m->weights.encoder.pre_encode;
  EncoderGraph g = build_fastconformer_encoder(fresh(*s), kCohereEncoder, none, m->hparams.encoder, 128,
                                               m->weights.enc_dec_proj_w, m->weights.enc_dec_proj_b, 30, 0, true, "CPU");
  ASSERT_NE(g.graph, nullptr);
  // Positions are used only inside the blocks, so the graph has no such input, and the upload
  // below has to manage without it.
  EXPECT_EQ(g.pos_emb_in, nullptr);
  ASSERT_TRUE(alloc(*s, *m, g.graph));
  const auto mel = random_mel(30, 4);
  const std::vector<float> feats = mel_major(mel);
  upload_encoder_inputs(g, feats.data(), f.encoder.d_model, s->pos_table, s->inv_freq);
  ASSERT_TRUE(compute(*s, g.graph));
  // The closing 0 sets the reference to no blocks as well.
  EXPECT_LT(max_rel(read(g.output), testkit::fastconformer_ref_encoder(b, f.encoder, mel, "enc.", "enc_dec_proj", 0)),
            1e-4);
}

// The direct depthwise setting expected of each family for one backend name.
struct SwitchCase {
  const char* backend;
  bool cohere_dw;
  bool canary_dw;
};

// On the processor Cohere leaves direct depthwise convolution off while Canary uses it; on the two
// GPU names both use it. In the subsampling front only Cohere ever turns it on, following its main
// switch.
TEST(CohereEncoder, ConvSwitchDefaults) {
  for (const SwitchCase& c : {SwitchCase{"CPU", false, true}, SwitchCase{"Vulkan0", true, true},
                              SwitchCase{"CUDA0", true, true}}) {
    SCOPED_TRACE(c.backend);
    const auto co = encoder_conv_options(kCohereEncoder, c.backend);
    EXPECT_EQ(co.direct_dw, c.cohere_dw);
    EXPECT_EQ(co.direct_dw_pre_encode, c.cohere_dw);
    EXPECT_FALSE(co.direct_conv0);
    const auto ca = encoder_conv_options(kCanaryEncoder, c.backend);
    EXPECT_EQ(ca.direct_dw, c.canary_dw);
    EXPECT_FALSE(ca.direct_dw_pre_encode);
  }
}

// The file stores the kernels as F16. Loading for the processor widens the two pointwise kernels
// to F32 and leaves the depthwise one alone; the filled promote_buffer shows that the widening
// took place.
TEST(CohereEncoder, PointwisePromotionOnCpuOnly) {
  testkit::CohereFixture f;
  f.encoder.kernel_type = GGML_TYPE_F16;
  testkit::TempFolder dir;
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::cohere_gguf(f), dir, model), 0);
  const CohereModel* m = as_cohere(model);
  EXPECT_EQ(m->weights.encoder.blocks[0].conv_pointwise1_weight->type, GGML_TYPE_F32);
  EXPECT_EQ(m->weights.encoder.blocks[0].conv_pointwise2_weight->type, GGML_TYPE_F32);
  EXPECT_EQ(m->weights.encoder.blocks[0].conv_depthwise_weight->type, GGML_TYPE_F16);
  EXPECT_NE(m->promote_buffer, nullptr);
}

}  // namespace

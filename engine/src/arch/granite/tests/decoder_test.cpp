// The Granite decoder graphs on a kit model: refusals, the audio splice,
// prefill then steps against one longer prefill, flash against the
// soft-max path, tied heads, the logits scale, taps and packed gate/up.
#include "arch/granite/tests/granite_test_util.hpp"

#include "argmax.hpp"

#include "kit/engine/granite_reference.hpp"
#include "kit/engine/log_capture.hpp"

#include <ggml-alloc.h>

#include <deque>
#include <functional>

namespace {

using namespace granite_test;
using transcribe::KvCache;
using transcribe::granite::GraniteHparams;

// Builds prefill and single-step decoder graphs on small generated models, computes them, and
// compares their logits with a longer prefill, the other attention path or a double-precision
// reference. A test that computes logits loads a model, takes a cache, calls prefill() and may
// then call step() on the same cache, since the step continues from the rows the prefill left
// there. Both hand their input writes to compute() through fill_, so a graph is built, allocated,
// filled and run in that order. Models, caches, contexts and allocators belong to the fixture,
// which keeps the returned pointers and references valid until the test ends.
class GraniteDecoder : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }

  // The status is checked with EXPECT because a function that returns a value cannot use ASSERT;
  // callers therefore assert the pointer themselves. Later loads may grow models_, but that moves
  // only the owning pointers, so a GraniteModel returned earlier stays where it is.
  GraniteModel* load(const testkit::GgufBuilder& b) {
    models_.emplace_back();
    EXPECT_EQ(load_file(b, dirs_.emplace_back(), models_.back()), 0);
    return as_granite(models_.back());
  }
  ggml_context* ctx() {
    // The last argument is no_alloc: the 64 MiB hold tensor and graph records only, and tensor
    // data gets its memory from the graph allocator in compute().
    ggml_init_params gp{size_t{64} << 20, nullptr, true};
    contexts_.push_back(ggml_init(gp));
    return contexts_.back();
  }
  // Allocators, contexts and caches are plain C resources that need explicit freeing. The models
  // are still alive here, because models_ is destroyed with the fixture after TearDown, so the
  // devices the buffers came from outlive them.
  void TearDown() override {
    for (ggml_gallocr_t g : allocs_) ggml_gallocr_free(g);
    for (ggml_context* c : contexts_) ggml_free(c);
    for (KvCache& kv : caches_) transcribe::kv_cache_free(kv);
  }
  // The returned reference stays valid when more caches are added, because caches_ is a deque; a
  // vector would move its elements on growth. Each call makes a new cache, so two prefills do not
  // see each other's rows unless a test passes the same one.
  KvCache& cache(const GraniteModel& m, int n_ctx) {
    KvCache& kv = caches_.emplace_back();
    const GraniteHparams& hp = m.hparams;
    EXPECT_TRUE(transcribe::kv_cache_init(kv, m.devices.primary, n_ctx, hp.dec_head_dim, hp.dec_n_kv_heads,
                                          hp.dec_n_layers, GGML_TYPE_F32));
    return kv;
  }
  void compute(const GraniteModel& m, ggml_cgraph* g) {
    // Every graph gets an allocator of its own, kept until TearDown, because the callers read
    // logits and taps from its memory after this function has returned.
    allocs_.push_back(ggml_gallocr_new(ggml_backend_get_default_buffer_type(m.devices.primary)));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(allocs_.back(), g));
    // Inputs have no memory until the allocation above, and the computation below reads them, so
    // this is the one place where they can be written.
    fill_(g);
    ASSERT_EQ(ggml_backend_graph_compute(m.devices.primary, g), GGML_STATUS_SUCCESS);
  }

  // Prefill of `ids` with audio rows replacing ids n_prefix.. n_prefix+n_audio-1.
  std::vector<float> prefill(const GraniteModel& m, KvCache& kv, const std::vector<int32_t>& ids, int n_prefix,
                             int n_audio, bool flash, const GraniteHparams* hp_override = nullptr,
                             transcribe::granite::GranitePrefillGraph* out = nullptr) {
    // An override changes only the hyperparameters the graph is built with; the weights and the
    // cache stay those of the loaded model.
    const GraniteHparams& hp = hp_override != nullptr ? *hp_override : m.hparams;
    const int T = static_cast<int>(ids.size());
    // The suffix length is whatever the prefix and audio leave over: with 8 ids, a prefix of 3 and
    // 3 audio rows it is 8 - 3 - 3 = 2.
    auto g = transcribe::granite::build_decoder_graph(ctx(), m.weights.dec, hp, kv, T, n_audio, n_prefix,
                                                      T - n_prefix - n_audio, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    if (out != nullptr) {
      // Marked as outputs, these inner tensors keep their memory; otherwise the allocator could
      // reuse it for later nodes and the values read after the run would be overwritten.
      for (ggml_tensor* t : {g.audio_injected, g.token_emb}) ggml_set_output(t);
    }
    // Seed 9 is part of the contract with the tests: they draw the same number of values with the
    // same seed to know which audio rows were fed.
    const std::vector<float> audio_rows = testkit::random_values(static_cast<size_t>(hp.dec_hidden_size) * n_audio, 9);
    // The lambda refers to locals such as ids and audio_rows, so it may run only inside the
    // compute() call below. It stays in fill_ afterwards, but the next prefill or step replaces it
    // before computing.
    fill_ = [&, T, g](ggml_cgraph*) {
      ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
      ggml_backend_tensor_set(g.audio_features, audio_rows.data(), 0, audio_rows.size() * sizeof(float));
      std::vector<int32_t> pos(static_cast<size_t>(T));
      for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
      ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
      // Causal mask in half floats, one row per query position: 0 lets a position be seen and
      // minus infinity hides it. For T = 3, row 1 is 0, 0, -inf.
      std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
      for (int i = 0; i < T; ++i)
        for (int j = 0; j < T; ++j) mask[static_cast<size_t>(i) * T + j] = ggml_fp32_to_fp16(j <= i ? 0.0f : -INFINITY);
      ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    };
    compute(m, g.graph);
    // Handed over only after the run, so the caller can read tensor values straight away.
    if (out != nullptr) *out = g;
    return testkit::get_floats(g.logits);
  }

  // Runs one token at position pos on a cache that already holds the rows before it. n_kv is the
  // number of cache slots the graph looks at and must be greater than pos, since the mask loop
  // writes index pos.
  std::vector<float> step(const GraniteModel& m, KvCache& kv, int32_t token, int32_t pos, int n_kv, bool flash) {
    auto g = transcribe::granite::build_step_graph(ctx(), m.weights.dec, m.hparams, kv, n_kv, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    fill_ = [&, g](ggml_cgraph*) {
      // The same number goes in twice: as the 32-bit position and, widened to 64 bits, as the
      // cache index.
      const int64_t row = pos;
      ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
      ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
      // Starts with all slots hidden, then opens 0 to pos. With n_kv = 16 and pos = 8, nine slots
      // are open and the seven unwritten ones stay hidden.
      std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
      for (int i = 0; i <= pos; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    };
    compute(m, g.graph);
    std::vector<float> logits = testkit::get_floats(g.logits);
    int32_t best = -1;
    ggml_backend_tensor_get(g.argmax, &best, 0, sizeof best);
    // The graph picks its best token itself; every step checks that pick against a plain search
    // over the same logits.
    EXPECT_EQ(best, transcribe::argmax_f32(logits.data(), static_cast<int32_t>(logits.size())));
    return logits;
  }

  // Largest absolute difference between two logit rows. Empty or unequal inputs give 1e30, which
  // fails every bound used here, so a graph that could not be built and returned no logits cannot
  // pass as equal.
  static double diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 1e30;
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, static_cast<double>(std::fabs(a[i] - b[i])));
    return d;
  }

  std::deque<testkit::TempFolder> dirs_;
  std::vector<ModelPtr> models_;
  std::vector<ggml_context*> contexts_;
  std::vector<ggml_gallocr_t> allocs_;
  std::deque<KvCache> caches_;
  // Set by prefill() or step() just before compute(), which calls it once the graph has memory.
  std::function<void(ggml_cgraph*)> fill_;
};

// Eight ids, all below the vocabulary size of 289 (300 % 289 is 11). The zeros at 3 to 5 are
// placeholders that the audio rows replace when the prefix is 3.
const std::vector<int32_t> kIds = {5, 40, 300 % 289, 0, 0, 0, 77, 12};

TEST_F(GraniteDecoder, RefusalsAndContextEdge) {
  GraniteModel* m = load(testkit::granite_gguf());
  ASSERT_NE(m, nullptr);
  KvCache& kv = cache(*m, 8);
  testkit::LogCapture log;
  const auto& w = m->weights.dec;
  const GraniteHparams& hp = m->hparams;
  // The lengths add up here (4 + 0 + 4 = 8), so only the missing audio can be the reason for the
  // refusal.
  EXPECT_EQ(transcribe::granite::build_decoder_graph(ctx(), w, hp, kv, 8, 0, 4, 4, true).graph, nullptr);
  EXPECT_TRUE(log.has(3, "granite decoder: invalid arg (T_prompt=8, n_audio=0)"));
  EXPECT_EQ(transcribe::granite::build_decoder_graph(ctx(), w, hp, kv, 8, 3, 3, 3, true).graph, nullptr);
  EXPECT_TRUE(log.has(3, "granite decoder: prefix(3)+n_audio(3)+suffix(3) != T_prompt(8)"));
  // The parts now add up to 9, so the check that fires is the one against the cache, one position
  // too long for its 8.
  EXPECT_EQ(transcribe::granite::build_decoder_graph(ctx(), w, hp, kv, 9, 3, 3, 3, true).graph, nullptr);
  EXPECT_TRUE(log.has(3, "granite decoder: T_prompt=9 exceeds kv_cache.n_ctx=8"));
  // The edge that must still be accepted: 3 + 3 + 2 = 8 fills the cache exactly.
  EXPECT_NE(transcribe::granite::build_decoder_graph(ctx(), w, hp, kv, 8, 3, 3, 2, true).graph, nullptr);
  // Never passed through kv_cache_init, and kept out of caches_ so that TearDown has nothing to
  // free for it.
  KvCache empty;
  EXPECT_EQ(transcribe::granite::build_decoder_graph(ctx(), w, hp, empty, 8, 3, 3, 2, true).graph, nullptr);
  EXPECT_TRUE(log.has(3, "granite decoder: kv_cache not initialized"));
  EXPECT_EQ(transcribe::granite::build_step_graph(ctx(), w, hp, kv, 9, true).graph, nullptr);
  EXPECT_TRUE(log.has(3, "granite step: max_n_kv=9 exceeds kv_cache.n_ctx=8"));
  EXPECT_EQ(transcribe::granite::build_step_graph(ctx(), w, hp, kv, 0, true).graph, nullptr);
  EXPECT_TRUE(log.has(3, "granite step: invalid arg (max_n_kv=0)"));
  EXPECT_EQ(transcribe::granite::build_step_graph(ctx(), w, hp, empty, 8, true).graph, nullptr);
  EXPECT_TRUE(log.has(3, "granite step: kv_cache not initialized"));
}

// The splice keeps T_prompt columns with the audio rows in place, with or
// without text on either side.
TEST_F(GraniteDecoder, AudioSplice) {
  GraniteModel* m = load(testkit::granite_gguf());
  ASSERT_NE(m, nullptr);
  const int D = m->hparams.dec_hidden_size;
  const std::vector<float> audio_rows = testkit::random_values(static_cast<size_t>(D) * 3, 9);
  // With 3 audio rows in 8 columns, prefix 0 leaves text only after them, 3 leaves text on both
  // sides, and 5 puts them at the very end with an empty suffix.
  for (int n_prefix : {0, 3, 5}) {
    SCOPED_TRACE(n_prefix);
    KvCache& kv = cache(*m, 8);
    transcribe::granite::GranitePrefillGraph g;
    prefill(*m, kv, kIds, n_prefix, 3, true, nullptr, &g);
    ASSERT_NE(g.graph, nullptr);
    const std::vector<float> injected = testkit::get_floats(g.audio_injected);
    const std::vector<float> emb = testkit::get_floats(g.token_emb);
    ASSERT_EQ(injected.size(), static_cast<size_t>(D) * 8);
    for (int t = 0; t < 8; ++t) {
      const bool audio = t >= n_prefix && t < n_prefix + 3;
      // Column t holds audio row t - n_prefix inside the audio span and its own token embedding
      // elsewhere. For prefix 3, column 4 must be audio row 1.
      const float* want = audio ? audio_rows.data() + static_cast<size_t>(t - n_prefix) * D : emb.data() + size_t(t) * D;
      // Exact float equality is meant: the splice moves rows and may not round or rescale them.
      for (int i = 0; i < D; ++i) ASSERT_EQ(injected[static_cast<size_t>(t) * D + i], want[i]) << t << " " << i;
    }
  }
}

// Prefill then one step equals the longer prefill's last logits; the flash
// and soft-max paths agree (two query heads per KV head).
TEST_F(GraniteDecoder, StepsContinueThePrefill) {
  GraniteModel* m = load(testkit::granite_gguf());
  ASSERT_NE(m, nullptr);
  std::vector<int32_t> longer = kIds;
  longer.push_back(123);
  std::vector<std::vector<float>> results;
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash);
    KvCache& whole = cache(*m, 16);
    // Nine ids, the last at position 8. diff() also needs equal sizes, so the prefill has to
    // return a single row of logits, just as a step does.
    const std::vector<float> want = prefill(*m, whole, longer, 3, 3, flash);
    KvCache& kv = cache(*m, 16);
    prefill(*m, kv, kIds, 3, 3, flash);
    // Position 8 is the first one after the eight prefilled ids. The graph spans all 16 slots, so
    // this also shows that the unwritten slots 9 to 15 have no influence.
    const std::vector<float> got = step(*m, kv, 123, 8, 16, flash);
    EXPECT_LT(diff(got, want), 1e-3);
    results.push_back(got);
  }
  EXPECT_LT(diff(results[0], results[1]), 1e-3);
}

TEST_F(GraniteDecoder, TiedHeadLogitsScaleTapsAndPacking) {
  // Tied: the token embedding is the head, as an untied file holding a copy.
  testkit::GraniteFixture untied_f;
  testkit::GgufBuilder untied = testkit::granite_gguf(untied_f);
  // With the head overwritten by the embedding values, both files describe the same function and
  // must give the same logits.
  untied.replace_values("dec.output.weight", untied.stored_values("dec.token_embd.weight"));
  testkit::GgufBuilder tied = testkit::granite_gguf(untied_f);
  tied.drop_tensor("dec.output.weight");
  // The key has to go with the dropped tensor: a file that does not declare tied embeddings is
  // refused when its head is missing.
  tied.boolean("stt.granite.decoder.tie_word_embeddings", true);
  GraniteModel* a = load(untied);
  GraniteModel* b = load(tied);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::vector<float> la = prefill(*a, cache(*a, 8), kIds, 3, 3, true);
  const std::vector<float> lb = prefill(*b, cache(*b, 8), kIds, 3, 3, true);
  EXPECT_LT(diff(la, lb), 1e-5);

  GraniteHparams unscaled = a->hparams;
  // Zero makes the builder leave the logits undivided. It is set on a copy after loading because
  // the loader refuses a file whose logits scale is not positive. Dividing the raw logits by hand
  // must then give the scaled ones.
  unscaled.logits_scaling = 0.0f;
  std::vector<float> raw = prefill(*a, cache(*a, 8), kIds, 3, 3, true, &unscaled);
  for (float& v : raw) v /= a->hparams.logits_scaling;
  EXPECT_LT(diff(raw, la), 1e-5);

  // Taps: one layer names only layer 0; two layers name layer 1 as the middle.
  for (int layers : {1, 2, 3}) {
    SCOPED_TRACE(layers);
    testkit::GraniteFixture f;
    f.dec_layers = layers;
    GraniteModel* m = load(testkit::granite_gguf(f));
    ASSERT_NE(m, nullptr);
    transcribe::granite::GranitePrefillGraph g;
    prefill(*m, cache(*m, 8), kIds, 3, 3, true, nullptr, &g);
    EXPECT_STREQ(ggml_get_name(g.block0_out), "dec.block.0.out");
    // The middle tap is null with a single layer, as block 0 is already named by the first tap.
    EXPECT_EQ(g.block_mid_out != nullptr, layers > 1);
    if (layers > 1) { EXPECT_STREQ(ggml_get_name(g.block_mid_out), "dec.block.1.out"); }
    // With two layers, block 1 is the middle tap and the last one stays null; only the third layer
    // gives it a block of its own.
    EXPECT_EQ(g.block_last_out != nullptr, layers == 3);
    if (layers == 3) { EXPECT_STREQ(ggml_get_name(g.block_last_out), "dec.block.2.out"); }
  }

  // Gate and up packed by aliasing (adjacent) or by copying (apart).
  testkit::GraniteFixture apart;
  apart.gate_up_apart = true;
  GraniteModel* c = load(testkit::granite_gguf(apart));
  GraniteModel* d = load(testkit::granite_gguf());
  ASSERT_NE(c, nullptr);
  ASSERT_NE(d, nullptr);
  KvCache& kd = cache(*d, 16);
  KvCache& kc = cache(*c, 16);
  prefill(*d, kd, kIds, 3, 3, true);
  prefill(*c, kc, kIds, 3, 3, true);
  // Each step has its own prefilled cache, so it does not matter which argument is evaluated
  // first. Comparing a step covers the packed weights in both kinds of graph, since its input rows
  // come from the prefill.
  EXPECT_LT(diff(step(*d, kd, 9, 8, 16, true), step(*c, kc, 9, 8, 16, true)), 1e-5);
}

// Prefill and step logits against the double-precision decoder of the same
// file: every multiplier away from 1, the attention multiplier away from
// 1/sqrt(head_dim) (0.25 here), random weights in every branch.
TEST_F(GraniteDecoder, LogitsFollowTheReference) {
  struct Case {
    const char* what;
    ggml_type type;
    // The f16 case is allowed an error 200 times larger than f32.
    double bound;  // over the largest reference logit
  };
  for (const Case& c : {Case{"f32", GGML_TYPE_F32, 1e-4}, Case{"f16", GGML_TYPE_F16, 2e-2}}) {
    SCOPED_TRACE(c.what);
    testkit::GraniteFixture f;
    f.dec_matrix = c.type;
    // A multiplier of 1 would hide a missing or doubled multiplication, so none of the four is
    // left at 1.
    f.embedding_multiplier = 2.0f;
    f.logits_scaling = 4.0f;
    f.attention_multiplier = 0.2f;
    f.residual_multiplier = 0.5f;
    const testkit::GgufBuilder b = testkit::granite_gguf(f);
    GraniteModel* m = load(b);
    ASSERT_NE(m, nullptr);
    const testkit::GraniteRefDecoder ref = testkit::granite_ref_decoder(b, f);
    // The rows prefill() feeds: the ids' embeddings with its audio rows at 3..5.
    const auto rows_for = [&](const std::vector<int32_t>& ids) {
      std::vector<double> rows = testkit::granite_ref_embed(ref, ids);
      const std::vector<float> audio = testkit::random_values(static_cast<size_t>(f.dec_hidden) * 3, 9);
      // Overwrites rows 3 to 5 in place; with a hidden size of 64 these are values 192 to 383. The
      // floats are widened without loss, so the reference sees exactly what the graph is fed.
      std::copy(audio.begin(), audio.end(), rows.begin() + 3 * f.dec_hidden);
      return rows;
    };
    std::vector<int32_t> longer = kIds;
    longer.push_back(123);
    const std::vector<double> want_prefill = testkit::ref_granite_logits(ref, rows_for(kIds));
    // The reference has no cache: the step's expected logits come from running all nine rows at
    // once.
    const std::vector<double> want_step = testkit::ref_granite_logits(ref, rows_for(longer));
    // Worst absolute error over the largest absolute reference logit, so an error of 0.001 against
    // a peak of 10 counts as 1e-4. A missing or wrongly sized result gives 1e30 and fails.
    const auto rel = [](const std::vector<float>& got, const std::vector<double>& want) {
      if (got.size() != want.size() || want.empty()) return 1e30;
      double worst = 0.0, scale = 0.0;
      for (size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::abs(got[i] - want[i]));
        scale = std::max(scale, std::abs(want[i]));
      }
      return worst / scale;
    };
    for (bool flash : {true, false}) {
      SCOPED_TRACE(flash ? "flash" : "soft-max");
      KvCache& kv = cache(*m, 16);
      // Must run before the step below, which reads the rows it leaves in kv.
      EXPECT_LT(rel(prefill(*m, kv, kIds, 3, 3, flash), want_prefill), c.bound);
      EXPECT_LT(rel(step(*m, kv, 123, 8, 16, flash), want_step), c.bound);
    }
  }
}

}  // namespace

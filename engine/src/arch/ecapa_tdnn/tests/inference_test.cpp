// Language identification: the host inputs, the graph's taps and scores
// against a naive double-precision pass, and identify's contract (sizes,
// independence, abort, short audio, the winning label and its aliases).
#include "ecapa_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace ecapa_test;
using testkit::GgufBuilder;
namespace et = transcribe::ecapa_tdnn;

class EcapaInference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  testkit::TempFolder dir;
};

TEST_F(EcapaInference, HostInputsReflectWithoutRepeatingTheEdge) {
  EXPECT_EQ(et::reflect(-2, 6), 2);
  EXPECT_EQ(et::reflect(6, 6), 4);
  EXPECT_EQ(et::reflect(7, 6), 3);
  EXPECT_EQ(et::reflect(0, 6), 0);
  std::vector<int32_t> idx;
  et::reflect_indices(5, 4, idx);
  EXPECT_EQ(idx, (std::vector<int32_t>{4, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0}));
  et::reflect_indices(3, 0, idx);
  EXPECT_EQ(idx, (std::vector<int32_t>{0, 1, 2}));

  // Six frames of two mels, kernel 5, dilation 1: frame f holds 10 f + m.
  et::LangIdHParams hp;
  hp.num_mels = 2;
  hp.kernel_sizes[0] = 5;
  hp.dilations[0] = 1;
  ASSERT_EQ(hp.im2col_width(), 32);
  std::vector<float> frames;
  for (int f = 0; f < 6; ++f)
    for (int m = 0; m < 2; ++m) frames.push_back(static_cast<float>(10 * f + m));
  std::vector<float> cols;
  et::build_input_im2col(hp, frames.data(), 6, cols);
  ASSERT_EQ(cols.size(), size_t{6 * 32});
  const int want_frames[6][5] = {{2, 1, 0, 1, 2}, {1, 0, 1, 2, 3}, {0, 1, 2, 3, 4},
                                 {1, 2, 3, 4, 5}, {2, 3, 4, 5, 4}, {3, 4, 5, 4, 3}};
  for (int t = 0; t < 6; ++t) {
    for (int j = 0; j < 5; ++j)
      for (int m = 0; m < 2; ++m)
        EXPECT_EQ(cols[static_cast<size_t>(t * 32 + j * 2 + m)], 10.0f * want_frames[t][j] + m) << t << "," << j;
    for (int k = 10; k < 32; ++k) EXPECT_EQ(cols[static_cast<size_t>(t * 32 + k)], 0.0f);
  }
}

TEST_F(EcapaInference, GraphTapsAndScoresMatchTheReference) {
  const auto shape = testkit::tiny_ecapa_shape();
  struct Case {
    const char* what;
    testkit::EcapaTypes types;
    double tolerance;
    int32_t widened;
  };
  testkit::EcapaTypes all_f16{GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16};
  testkit::EcapaTypes fc_q8;
  fc_q8.fc = GGML_TYPE_Q8_0;
  // F16 activations and the F16 rounding of the widened Q8_0 values bound
  // the looser cases.
  const Case cases[] = {
      {"F32 weights", {}, 1e-4, 0},
      {"F16 weights", all_f16, 1e-2, 0},
      {"Q8_0 fc widened", fc_q8, 1e-2, 1},
  };
  const auto pcm = testkit::ecapa_test_audio(4000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::EcapaOptions o;
    o.seed = 5;
    o.types = c.types;
    const GgufBuilder file = testkit::ecapa_gguf(shape, o);
    ModelPtr m;
    ASSERT_EQ(load_gguf(file, dir, m), 0);
    EXPECT_EQ(as_ecapa(m)->n_widened, c.widened);
    SessionPtr s = open_session(m.get(), 2);
    as_session(s)->keep_taps = true;
    std::vector<float> scores;
    ASSERT_EQ(identify(s, pcm, scores), 0);
    int64_t T = 0;
    const auto frames = model_frames(*as_ecapa(m), pcm, T);
    ASSERT_EQ(T, 4000 / 16 + 1);
    ASSERT_EQ(as_session(s)->n_frames, T);
    const auto ref = testkit::ecapa_reference(shape, file, frames, T);
    const et::LangIdGraph& g = as_session(s)->g;
    const std::pair<const char*, std::pair<const ggml_tensor*, const std::vector<double>*>> taps[] = {
        {"enc.blk.0.out", {g.blk0_out, &ref.blk0}},
        {"enc.blk.1.tdnn1.out", {g.blk1_tdnn1, &ref.blk1_tdnn1}},
        {"enc.blk.1.res2.out", {g.blk1_res2, &ref.blk1_res2}},
        {"enc.blk.1.se.out", {g.blk1_se, &ref.blk1_se}},
        {"enc.blk.1.out", {g.blk_out[0], &ref.blk_out[0]}},
        {"enc.blk.2.out", {g.blk_out[1], &ref.blk_out[1]}},
        {"enc.blk.3.out", {g.blk_out[2], &ref.blk_out[2]}},
        {"enc.mfa.out", {g.mfa_out, &ref.mfa}},
        {"enc.asp.attn_logits", {g.attn_logits, &ref.attn_logits}},
        {"enc.asp.out", {g.asp_out, &ref.asp_out}},
        {"enc.emb", {g.emb, &ref.emb}},
        {"cls.hidden", {g.cls_hidden, &ref.hidden}},
        {"cls.logits_raw", {g.logits, &ref.logits}},
    };
    for (const auto& [name, pair] : taps) {
      ASSERT_NE(pair.first, nullptr) << name;
      EXPECT_STREQ(ggml_get_name(pair.first), name);
      EXPECT_LT(scaled_error(read_tensor(pair.first), *pair.second), c.tolerance) << name;
    }
    // The scores are the raw logits: no soft-max.
    EXPECT_EQ(scores, read_tensor(g.logits));
    EXPECT_LT(scaled_error(scores, ref.logits), c.tolerance);
    double sum = 0;
    for (float v : scores) sum += v;
    EXPECT_GT(std::abs(sum - 1.0), 1e-3);
  }
}

// The blocks' convolutions unroll into one product per kernel tap, so long
// kernels grow the graph past its fixed 2048 nodes (they once aborted the
// process in ggml); the graph follows the taps, and kernels whose taps
// would exceed the engine's ceiling are refused at load.
TEST_F(EcapaInference, LongKernelsRunAndKernelsPastTheCeilingAreRefused) {
  auto shape = testkit::tiny_ecapa_shape();
  shape.kernels = {5, 41, 41, 41, 1};
  const GgufBuilder file = testkit::ecapa_gguf(shape);
  ModelPtr m;
  ASSERT_EQ(load_gguf(file, dir, m), 0);
  EXPECT_GT(et::encoder_budget(as_ecapa(m)->hparams).nodes, et::kGraphNodes);
  SessionPtr s = open_session(m.get());
  const auto pcm = testkit::ecapa_test_audio(4000, 3);
  std::vector<float> scores;
  ASSERT_EQ(identify(s, pcm, scores), 0);
  int64_t T = 0;
  const auto frames = model_frames(*as_ecapa(m), pcm, T);
  EXPECT_LT(scaled_error(scores, testkit::ecapa_reference(shape, file, frames, T).logits), 1e-4);

  // 21 taps a kernel tap (seven branches, three blocks), 8 nodes a tap.
  shape.kernels = {5, 1559, 1559, 1559, 1};
  testkit::LogCapture log;
  ModelPtr deep;
  EXPECT_EQ(load_gguf(testkit::ecapa_gguf(shape), dir, deep), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "ecapa_tdnn: 32739 layers need a graph of 262424 nodes, more than the "
                                            "262144 nodes this engine builds"))
      << log.dump();
}

TEST_F(EcapaInference, IdentifyGivesOneScorePerLabelAndCallsAreIndependent) {
  const auto shape = testkit::tiny_ecapa_shape();
  ModelPtr m;
  ASSERT_EQ(load_gguf(testkit::ecapa_gguf(shape), dir, m), 0);
  SessionPtr s = open_session(m.get());
  const auto a = testkit::ecapa_test_audio(6000, 1);
  const auto b = testkit::ecapa_test_audio(9000, 2);
  std::vector<float> first(7, 42.0f);
  ASSERT_EQ(identify(s, a, first), 0);
  EXPECT_EQ(first.size(), 3u);
  std::vector<float> again;
  ASSERT_EQ(identify(s, a, again), 0);
  EXPECT_EQ(again, first);
  std::vector<float> other;
  ASSERT_EQ(identify(s, b, other), 0);
  EXPECT_NE(other, first);
  ASSERT_EQ(identify(s, a, again), 0);
  EXPECT_EQ(again, first);
  EXPECT_GT(s->mel_us, 0);
  EXPECT_GT(s->encode_us, 0);

  // A fresh session and a released one give the same scores.
  SessionPtr fresh = open_session(m.get());
  ASSERT_EQ(identify(fresh, a, again), 0);
  EXPECT_EQ(again, first);
  s->release_compute();
  ASSERT_EQ(identify(s, a, again), 0);
  EXPECT_EQ(again, first);
  // More threads: the same scores up to the order of summation.
  SessionPtr four = open_session(m.get(), 4);
  ASSERT_EQ(identify(four, a, again), 0);
  EXPECT_LT(scaled_error(again, first), 1e-5);

  // Bad arguments and an abort leave the vector as it was.
  std::vector<float> kept{1.0f, 2.0f};
  EXPECT_EQ(et::kLangIdOps.identify(s.get(), nullptr, 100, kept), 1);
  EXPECT_EQ(et::kLangIdOps.identify(s.get(), a.data(), -1, kept), 1);
  EXPECT_EQ(et::kLangIdOps.identify(nullptr, a.data(), 100, kept), 1);
  int calls = 0;
  s->abort_callback = [](void* user) {
    ++*static_cast<int*>(user);
    return true;
  };
  s->abort_user_data = &calls;
  EXPECT_EQ(identify(s, a, kept), 13);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s->aborted, 1);
  EXPECT_EQ(kept, (std::vector<float>{1.0f, 2.0f}));
  // An abort that comes after the front end.
  s->aborted = 0;
  calls = 0;
  s->abort_callback = [](void* user) { return ++*static_cast<int*>(user) >= 2; };
  EXPECT_EQ(identify(s, a, kept), 13);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(kept, (std::vector<float>{1.0f, 2.0f}));
}

TEST_F(EcapaInference, ShortAudioNamesTheFirstStageThatCannotBePadded) {
  // Stage 3 has kernel 3 and dilation 4 (padding 4); stage 2 padding 3.
  const auto shape = testkit::tiny_ecapa_shape();
  ModelPtr m;
  ASSERT_EQ(load_gguf(testkit::ecapa_gguf(shape), dir, m), 0);
  SessionPtr s = open_session(m.get());
  struct Case {
    size_t samples;  // T = samples / 16 + 1
    int status;
    const char* message;
  };
  const Case cases[] = {
      {48, 21, "ecapa_tdnn run: T=4 is too short for reflect padding 4"},
      {32, 21, "ecapa_tdnn run: T=3 is too short for reflect padding 3"},
      // No samples: the front end's own refusal passes through.
      {0, 1, nullptr},
      {64, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    testkit::LogCapture log;
    std::vector<float> scores{9.0f};
    const auto pcm = testkit::ecapa_test_audio(c.samples, 4);
    EXPECT_EQ(et::kLangIdOps.identify(s.get(), c.samples > 0 ? pcm.data() : scores.data(),
                                      static_cast<int32_t>(c.samples), scores),
              c.status)
        << log.dump();
    if (c.message != nullptr) {
      EXPECT_EQ(log.count(3, "too short"), 1u) << log.dump();
      EXPECT_TRUE(log.has(3, c.message)) << log.dump();
    }
    if (c.status != 0) {
      EXPECT_EQ(scores, std::vector<float>{9.0f});
    } else {
      EXPECT_EQ(scores.size(), 3u);
    }
  }

  // A dilation of 2^30 at kernel 5 pads by 2^31 frames: the file loads and
  // the run refuses the audio instead of sizing buffers from a wrapped value.
  auto wide = shape;
  wide.kernels[1] = 5;
  wide.dilations[1] = 1 << 30;
  ASSERT_EQ(load_gguf(testkit::ecapa_gguf(wide), dir, m), 0);
  s = open_session(m.get());
  testkit::LogCapture log;
  std::vector<float> scores;
  EXPECT_EQ(identify(s, testkit::ecapa_test_audio(16000, 5), scores), 21);
  EXPECT_TRUE(log.has(3, "ecapa_tdnn run: T=1001 is too short for reflect padding 2147483648")) << log.dump();
  EXPECT_TRUE(scores.empty());
}

TEST_F(EcapaInference, ScriptedLabelWinsAndItsAliasResolvesToIt) {
  auto shape = testkit::tiny_ecapa_shape();
  shape.aliases.push_back("francais=fr");
  testkit::EcapaOptions o;
  o.winning_label = 2;
  ModelPtr m;
  ASSERT_EQ(load_gguf(testkit::ecapa_gguf(shape, o), dir, m), 0);
  SessionPtr s = open_session(m.get());
  const transcribe::LangIdLabelTable* table = et::kLangIdOps.labels(m.get());
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::vector<float> scores;
    ASSERT_EQ(identify(s, testkit::ecapa_test_audio(8000 + 1000 * seed, seed), scores), 0);
    const auto best = std::max_element(scores.begin(), scores.end()) - scores.begin();
    EXPECT_EQ(best, 2);
    EXPECT_EQ(table->codes[static_cast<size_t>(best)], "fr");
    EXPECT_EQ(table->names[static_cast<size_t>(best)], "French");
    EXPECT_EQ(table->index.at("francais"), best);
    EXPECT_EQ(table->index.at("fr"), best);
  }
}

}  // namespace

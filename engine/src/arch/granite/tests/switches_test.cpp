// Granite runs under switches read once per process or at session
// creation; each case runs in its own process with its variable set.
#include "arch/granite/tests/granite_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace granite_test;
using testkit::GraniteScript;

// TRANSCRIBE_NO_REPETITION_GUARD=1: the cycle runs to the budget.
TEST(GraniteNoGuard, CycleRunsToTheBudget) {
  init_cpu_backends();
  testkit::LogCapture log;
  ScriptedModel m(GraniteScript::kCycle5);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // With the guard on, the same script and audio give only "abcde". Here all 256 tokens stay: 51
  // whole blocks of five and one token more.
  EXPECT_EQ(r.text, testkit::granite_script_text(GraniteScript::kCycle5, 256));
  EXPECT_EQ(m.granite()->repetition, 0);
  // The switch also turns off the removal of a repeating tail, so no message about dropped tokens
  // may appear after the budget stop.
  EXPECT_FALSE(log.has(2, "dropped")) << log.dump();
}

// TRANSCRIBE_NO_FLASH=1: the soft-max decoder gives the same text.
TEST(GraniteNoFlash, SameText) {
  init_cpu_backends();
  ScriptedModel m(GraniteScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  // This shows that the variable reached the session; without it the text check would pass on the
  // flash path too and prove nothing about the soft-max one.
  EXPECT_FALSE(m.granite()->decoder_flash);
  EXPECT_EQ(run(m, audio(16000)).text, "Hello world");
}

transcribe_status batch(ScriptedModel& m, const std::vector<const float*>& pcm, const std::vector<int32_t>& counts) {
  // Results of an earlier batch are removed so that the size check counts this call only. The null
  // parameters below ask for a default run.
  m.session->batch_results.clear();
  return transcribe::granite::run_batch(m.session, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()),
                                        nullptr);
}

// Without flash attention a batch runs serially and equals single runs.
TEST(GraniteNoFlash, BatchGoesSerial) {
  init_cpu_backends();
  ScriptedModel m(GraniteScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  const std::vector<float> a = audio(8000), b = audio(16000);
  ASSERT_EQ(batch(m, {a.data(), b.data()}, {8000, 16000}), 0);
  // Two utterances would be decoded together with flash attention on, so the missing batched cache
  // is the sign that they ran one after the other.
  EXPECT_EQ(m.granite()->kv_batched.k, nullptr);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  for (const auto& r : m.session->batch_results) EXPECT_EQ(r.text, "Hello world");
}

// TRANSCRIBE_PERF_DEBUG=1: the batched path reports its timing line.
TEST(GranitePerfDebug, BatchTimingLine) {
  init_cpu_backends();
  ScriptedModel m(GraniteScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  const std::vector<float> a = audio(8000);
  // The capture starts after loading, so it holds only what the batch logs. Two utterances are
  // needed because a batch of one runs serially and would not reach the batched path.
  testkit::LogCapture log;
  ASSERT_EQ(batch(m, {a.data(), a.data()}, {8000, 8000}), 0);
  EXPECT_TRUE(log.has(4, "granite run_batch: n=2 max_n_kv=1024")) << log.dump();
}

// TRANSCRIBE_DUMP_DIR: every tap of the encoder, projector and decoder.
TEST(GraniteDumps, EveryTap) {
  init_cpu_backends();
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  // The variable has to come from whoever starts the process; the test stops here without it,
  // since a null pointer cannot be turned into a path.
  ASSERT_NE(dir, nullptr);
  // The folder is made before the session exists and before anything is dumped; one left by an
  // earlier run is accepted as it is.
  std::filesystem::create_directories(dir);
  ScriptedModel m(GraniteScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  const std::vector<float> a = audio(16000);
  // Dumping sends a batch serial.
  ASSERT_EQ(batch(m, {a.data(), a.data()}, {16000, 16000}), 0);
  EXPECT_EQ(m.granite()->kv_batched.k, nullptr);
  ASSERT_EQ(run(m, a).text, "Hello world");
  // Sizes follow from one second of audio: 50 frames of 16 values in the encoder and 12 embeddings
  // after the projector. Zero means that the size is not checked, only that the files exist and
  // name their stage.
  const struct {
    const char* name;
    size_t floats;
  } taps[] = {{"enc.mel.in", 50 * 16},       {"enc.input_linear.out", 50 * 16}, {"enc.block.0.out", 50 * 16},
              {"enc.block.1.out", 50 * 16},  {"enc.out", 50 * 16},              {"proj.qformer.out", 12 * 16},
              {"proj.out", 12 * 128},        {"dec.token_emb", 0},              {"dec.audio_injected", 0},
              {"dec.block.0.out", 0},        {"dec.block.1.out", 0},            {"dec.out_before_head", 0},
              {"dec.logits_raw", testkit::kGraniteTokens}};
  for (const auto& t : taps) {
    SCOPED_TRACE(t.name);
    const std::filesystem::path data = std::filesystem::path(dir) / (std::string(t.name) + ".f32");
    const std::filesystem::path shape = std::filesystem::path(dir) / (std::string(t.name) + ".json");
    ASSERT_TRUE(std::filesystem::exists(data));
    ASSERT_TRUE(std::filesystem::exists(shape));
    // Files hold bare floats without a header, so 50 * 16 values must give exactly 3200 bytes.
    if (t.floats > 0) { EXPECT_EQ(std::filesystem::file_size(data), t.floats * sizeof(float)); }
    std::ifstream js(shape);
    const std::string text((std::istreambuf_iterator<char>(js)), std::istreambuf_iterator<char>());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. A name with neither prefix counts as a decoder tap.
    const bool encoder = std::string(t.name).rfind("enc.", 0) == 0;
    const bool projector = std::string(t.name).rfind("proj.", 0) == 0;
    EXPECT_NE(text.find(encoder ? "\"encoder\"" : projector ? "\"projector\"" : "\"decoder\""), std::string::npos)
        << text;
  }
}

}  // namespace

// Voxtral under the switches read once per process: each suite runs in a
// ctest entry of its own with its variable set.
#include "voxtral_test_util.hpp"

#include "kit/engine/dump_files.hpp"
#include "kit/engine/log_capture.hpp"

#include <cstdlib>
#include <filesystem>

namespace {

using namespace voxtral_test;
using testkit::VoxtralScript;

TEST(VoxtralNoFlash, TranscribesAndBatchesSerially) {
  init_cpu_backends();
  ScriptedModel m(VoxtralScript::kHello);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m.voxtral()->flash_encoder);
  EXPECT_FALSE(m.voxtral()->flash_decoder);
  const std::vector<float> a = audio(3000);
  EXPECT_EQ(run(m, a).text, testkit::kVoxtralTranscript);
  ASSERT_EQ(run_batch(m, {a.data(), a.data()}, {3000, 3000}), 0);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[1].text, testkit::kVoxtralTranscript);
  EXPECT_EQ(m.voxtral()->kv_batched.k, nullptr);
}

TEST(VoxtralChunkedPrefill, LongPromptsAreCutIntoChunks) {
  init_cpu_backends();
  ScriptedModel m(VoxtralScript::kHello, testkit::voxtral_standard_fixture());
  ASSERT_TRUE(m.ok());
  testkit::LogCapture log;
  ::setenv("TRANSCRIBE_PREFILL_CHUNK", "256", 1);
  const Result r = run(m, audio(16000));
  ::unsetenv("TRANSCRIBE_PREFILL_CHUNK");
  EXPECT_EQ(r.text, testkit::kVoxtralTranscript);
  // 380 ids: the prefix and audio rows 0-252, then rows 253-374 and the suffix.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "voxtral prefill: 380 tokens in 2 chunks of 256")) << log.dump();
  // Batches that would need a chunked prompt run serially.
  const std::vector<float> a = audio(16000);
  ASSERT_EQ(run_batch(m, {a.data(), a.data()}, {16000, 16000}), 0);
  ::setenv("TRANSCRIBE_PREFILL_CHUNK", "256", 1);
  ASSERT_EQ(run_batch(m, {a.data(), a.data()}, {16000, 16000}), 0);
  ::unsetenv("TRANSCRIBE_PREFILL_CHUNK");
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "voxtral run_batch: utterance 0 needs >= 375 prompt tokens (> 256)"));
  for (const auto& b : m.session->batch_results) EXPECT_EQ(b.text, testkit::kVoxtralTranscript);
}

// Every tap under its exact name with its stage and shape. Four decoder
// layers give a middle block (2) beside the first and the last.
TEST(VoxtralDumps, NamedTapsAreWritten) {
  init_cpu_backends();
  const std::filesystem::path folder = testkit::fresh_dump_folder();
  ASSERT_FALSE(folder.empty());
  testkit::VoxtralFixture f;
  f.dec_layers = 4;
  ScriptedModel m(VoxtralScript::kHello, f);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(run(m, audio(3000)).text, testkit::kVoxtralTranscript);
  const std::string logits = "[" + std::to_string(testkit::kVoxtralTokens) + "]";
  const std::vector<testkit::ExpectedTap> taps = {
      {"enc.mel.in", "frontend.mel.norm", "[16, 32]"},
      {"enc.block.0.out", "enc.block", "[8, 32]"},
      {"enc.block.1.out", "enc.block", "[8, 32]"},
      {"enc.out", "enc", "[8, 32]"},
      {"proj.out", "proj", "[4, 64]"},
      {"dec.token_emb", "dec.token_emb", "[13, 64]"},
      {"dec.audio_injected", "dec.audio_injected", "[13, 64]"},
      {"dec.block.0.out", "dec.block.0", "[13, 64]"},
      {"dec.block.2.out", "dec.block.mid", "[13, 64]"},
      {"dec.block.3.out", "dec.block.last", "[13, 64]"},
      {"dec.out_before_head", "dec.out_before_head", "[13, 64]"},
      {"dec.logits_raw", "dec.logits_raw", logits},
  };
  testkit::expect_dumped(folder, taps);
  // Block 1 is neither first, middle nor last.
  EXPECT_FALSE(testkit::dumped_tap(folder, "dec.block.1.out").written);
  // The short text ends before an eighth step: a run that decodes on writes it.
  EXPECT_FALSE(testkit::dumped_tap(folder, "dec.logits_raw.gen8").written);
  {
    ScriptedModel longer(VoxtralScript::kForever);
    ASSERT_TRUE(longer.ok());
    run(longer, audio(3000));
  }
  testkit::expect_dumped(folder, {{"dec.logits_raw.gen8", "dec.step", logits}});
  // Dumping runs batches one by one.
  const std::vector<float> a = audio(3000);
  ASSERT_EQ(run_batch(m, {a.data(), a.data()}, {3000, 3000}), 0);
  EXPECT_EQ(m.voxtral()->kv_batched.k, nullptr);
}

}  // namespace

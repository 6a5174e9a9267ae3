// Voxtral under the switches read once per process: each suite runs in a
// ctest entry of its own with its variable set.
#include "voxtral_test_util.hpp"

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

TEST(VoxtralDumps, NamedTapsAreWritten) {
  init_cpu_backends();
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  ASSERT_NE(dir, nullptr);
  std::filesystem::create_directories(dir);
  ScriptedModel m(VoxtralScript::kHello);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(run(m, audio(3000)).text, testkit::kVoxtralTranscript);
  size_t files = 0;
  std::string names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    names += e.path().filename().string() + " ";
  }
  for (const char* tap : {"enc.mel.in", "enc.block.0.out", "enc.out", "proj.out", "dec.audio_injected",
                          "dec.out_before_head", "dec.logits_raw"})
    EXPECT_NE(names.find(tap), std::string::npos) << tap << " in " << names;
  // Dumping runs batches one by one.
  const std::vector<float> a = audio(3000);
  ASSERT_EQ(run_batch(m, {a.data(), a.data()}, {3000, 3000}), 0);
  EXPECT_EQ(m.voxtral()->kv_batched.k, nullptr);
}

}  // namespace

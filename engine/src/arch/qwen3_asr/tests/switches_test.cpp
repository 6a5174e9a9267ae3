// Qwen3-ASR under switches read once per process or at session creation:
// no repetition guard, no flash attention (and forced back), the timing
// report, and tensor dumps. Each suite runs as its own ctest entry.
#include "qwen3_test_util.hpp"

#include "dump.hpp"
#include "kit/engine/log_capture.hpp"

#include <filesystem>
#include <fstream>
#include <map>

namespace {

using namespace qwen3_test;
using testkit::Qwen3AsrScript;

std::vector<const float*> pointers(const std::vector<std::vector<float>>& audio) {
  std::vector<const float*> p;
  for (const auto& a : audio) p.push_back(a.data());
  return p;
}

TEST(Qwen3NoGuard, EndlessOutputRunsToTheBudget) {
  init_cpu_backends();
  testkit::LogCapture log;
  ScriptedModel m(Qwen3AsrScript::kForever);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // Without the guard nothing is trimmed at the budget stop either.
  EXPECT_EQ(r.text, std::string(256, 'x'));
  EXPECT_EQ(m.qwen()->repetition, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "qwen3_asr run: output truncated at 256 tokens")) << log.dump();

  const std::vector<std::vector<float>> in = {audio(8000), audio(9000)};
  const std::vector<int32_t> counts = {8000, 9000};
  ASSERT_EQ(run_batch(m, pointers(in), counts), 0);
  for (const auto& u : m.session->batch_results) {
    EXPECT_EQ(u.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(u.text, std::string(256, 'x'));
  }
}

TEST(Qwen3NoFlash, SessionsStartWithoutFlashAndBatchesGoSerial) {
  init_cpu_backends();
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m.qwen()->encoder_use_flash);
  EXPECT_FALSE(m.qwen()->decoder_use_flash);
  const Result r = run(m, audio(16000));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "hello world");
  const std::vector<std::vector<float>> in = {audio(16000), audio(8000)};
  ASSERT_EQ(run_batch(m, pointers(in), {16000, 8000}), 0);
  EXPECT_EQ(m.qwen()->kv_batched.k, nullptr);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[1].text, "hello world");
}

TEST(Qwen3ForceFlash, ForcingWinsOverTheOffSwitch) {
  init_cpu_backends();
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m.qwen()->encoder_use_flash);
  EXPECT_TRUE(m.qwen()->decoder_use_flash);
}

TEST(Qwen3PerfDebug, RunsReportTheirPhases) {
  init_cpu_backends();
  testkit::LogCapture log;
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(run(m, audio(16000)).status, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "qwen3_asr perf breakdown:\n  mel ")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "(416 floats)")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "(5 steps,")) << log.dump();
  const std::vector<std::vector<float>> in = {audio(16000), audio(8000)};
  ASSERT_EQ(run_batch(m, pointers(in), {16000, 8000}), 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "qwen3_asr run_batch: n=2 valid=2 max_n_kv=512")) << log.dump();
}

TEST(Qwen3Dumps, EncoderAndPrefillTapsAreWritten) {
  init_cpu_backends();
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  ASSERT_NE(dir, nullptr);
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(transcribe::dump_init());
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(16000));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "hello world");
  for (const char* name : {"enc.mel.in", "enc.subsample.out", "enc.pos_add.out", "enc.block.0.out", "enc.block.1.out",
                           "enc.ln_post.out", "enc.proj.out", "dec.token_emb", "dec.audio_injected", "dec.block.0.out",
                           "dec.block.1.out", "dec.out_before_head", "dec.logits_raw"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path json = std::filesystem::path(dir) / (std::string(name) + ".json");
    ASSERT_TRUE(std::filesystem::exists(json));
    std::ifstream in(json);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::map<std::string, std::string> stages = {
        {"enc.mel.in", "frontend.mel.norm"}, {"enc.block.1.out", "enc.block.last"}, {"enc.proj.out", "enc.proj"}};
    const auto stage = stages.find(name);
    const std::string want = stage != stages.end() ? stage->second : "";
    EXPECT_NE(text.find("\"stage\": \"" + want), std::string::npos) << text;
  }
  // With dumping active the batch goes serial.
  const std::vector<std::vector<float>> in = {audio(16000), audio(8000)};
  ASSERT_EQ(run_batch(m, pointers(in), {16000, 8000}), 0);
  EXPECT_EQ(m.qwen()->kv_batched.k, nullptr);
  EXPECT_EQ(m.session->batch_results[0].text, "hello world");
}

}  // namespace

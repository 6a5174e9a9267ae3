// Qwen3-ASR under switches read once per process or at session creation:
// no repetition guard, no flash attention (and forced back), the timing
// report, and tensor dumps. Each suite runs as its own ctest entry.
#include "qwen3_test_util.hpp"

#include "dump.hpp"
#include "kit/engine/dump_files.hpp"
#include "kit/engine/log_capture.hpp"

#include <filesystem>

namespace {

using namespace qwen3_test;
using testkit::Qwen3AsrScript;

// The pointers borrow the inner vectors' buffers, so the audio must outlive the batch call;
// callers keep it in a named local.
std::vector<const float*> pointers(const std::vector<std::vector<float>>& audio) {
  std::vector<const float*> p;
  for (const auto& a : audio) p.push_back(a.data());
  return p;
}

// The script never ends by itself and the guard is off, so the token budget is the one stop left.
// The text is still returned along with the truncated status.
TEST(Qwen3NoGuard, EndlessOutputRunsToTheBudget) {
  init_cpu_backends();
  testkit::LogCapture log;
  ScriptedModel m(Qwen3AsrScript::kForever);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // Without the guard nothing is trimmed at the budget stop either.
  EXPECT_EQ(r.text, std::string(256, 'x'));
  // The field stays 0 although 256 equal characters came out, so the guard did not act.
  EXPECT_EQ(m.qwen()->repetition, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "qwen3_asr run: output truncated at 256 tokens")) << log.dump();

  // The batch call itself returns 0; truncation is reported per utterance in batch_results.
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
  // Both flags are read before the first run, so the switch must take effect while the session is
  // created.
  EXPECT_FALSE(m.qwen()->encoder_use_flash);
  EXPECT_FALSE(m.qwen()->decoder_use_flash);
  const Result r = run(m, audio(16000));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "hello world");
  const std::vector<std::vector<float>> in = {audio(16000), audio(8000)};
  ASSERT_EQ(run_batch(m, pointers(in), {16000, 8000}), 0);
  // A null key tensor shows that no batched cache was allocated. The texts alone could not tell
  // serial work from batched work.
  EXPECT_EQ(m.qwen()->kv_batched.k, nullptr);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[1].text, "hello world");
}

// Only the session flags are checked here; nothing is run.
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
  // 416 floats are 13 encoder rows of width 32, the shape the dump suite expects of enc.proj.out
  // for the same 16000 samples.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "(416 floats)")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "(5 steps,")) << log.dump();
  const std::vector<std::vector<float>> in = {audio(16000), audio(8000)};
  ASSERT_EQ(run_batch(m, pointers(in), {16000, 8000}), 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "qwen3_asr run_batch: n=2 valid=2 max_n_kv=512")) << log.dump();
}

// Every tap with its stage (the stated one, else its own name) and shape.
// Four decoder layers still give only the first and the last block.
TEST(Qwen3Dumps, EncoderAndPrefillTapsAreWritten) {
  init_cpu_backends();
  // The folder comes first, then dump_init, then the model, so that dumping is already active when
  // the graphs are built.
  const std::filesystem::path folder = testkit::fresh_dump_folder();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(transcribe::dump_init());
  testkit::Qwen3AsrFixture f;
  // With four layers, blocks 1 and 2 are neither first nor last, which gives the absence check
  // further down something to test.
  f.dec_layers = 4;
  ScriptedModel m(testkit::qwen3_asr_scripted_gguf(Qwen3AsrScript::kHelloWorld, f));
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(16000));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "hello world");
  // Shapes follow from the 16000 samples: 100 mel frames become 13 encoder rows, and 15 fixed
  // prompt ids plus 13 audio slots make 28 decoder rows. The logits have one dimension, the scores
  // of a single position.
  const std::vector<testkit::ExpectedTap> taps = {
      {"enc.mel.in", "frontend.mel.norm", "[16, 100]"},
      {"enc.subsample.out", "enc.subsample", "[13, 1, 32]"},
      {"enc.pos_add.out", "enc.pos_add", "[13, 32]"},
      {"enc.block.0.out", "enc.block.0", "[13, 32]"},
      {"enc.block.1.out", "enc.block.last", "[13, 32]"},
      {"enc.ln_post.out", "enc.ln_post", "[13, 32]"},
      {"enc.proj.out", "enc.proj", "[13, 32]"},
      {"dec.token_emb", "dec.token_emb", "[28, 32]"},
      {"dec.audio_injected", "dec.audio_injected", "[28, 32]"},
      {"dec.block.0.out", "dec.block.0", "[28, 32]"},
      {"dec.block.3.out", "dec.block.last", "[28, 32]"},
      {"dec.out_before_head", "dec.out_before_head", "[28, 32]"},
      {"dec.logits_raw", "dec.logits_raw", "[277]"},
  };
  testkit::expect_dumped(folder, taps);
  // The list above names only taps that must exist, so the absence of the middle blocks needs its
  // own check.
  for (const char* middle : {"dec.block.1.out", "dec.block.2.out"})
    EXPECT_FALSE(testkit::dumped_tap(folder, middle).written) << middle;
  // With dumping active the batch goes serial.
  const std::vector<std::vector<float>> in = {audio(16000), audio(8000)};
  ASSERT_EQ(run_batch(m, pointers(in), {16000, 8000}), 0);
  EXPECT_EQ(m.qwen()->kv_batched.k, nullptr);
  EXPECT_EQ(m.session->batch_results[0].text, "hello world");
}

}  // namespace

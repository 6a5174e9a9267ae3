// Moonshine under the engine's environment switches, each read once per
// process (so every case is a ctest entry of its own): the repetition guard
// off, flash attention off, and tensor dumps.
#include "run_fixture.hpp"

#include "dump.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/moonshine_gguf.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace moonshine_run_test;
using testkit::MoonshineScript;

// Exercises runs under switches taken from the environment, so a case passes only in a process
// started with its own setting. The guard case shows the cycling script running on to the cap, the
// flash case compares both attention forms inside one process, and the dump case checks the files
// a run leaves behind. Since the switches are read once, a case cannot change them for itself.
TEST(MoonshineNoGuard, CycleRunsToTheCap) {
  init_cpu_backends();
  testkit::LogCapture log;
  ScriptedModel m(MoonshineScript::kFiveCycle);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(4000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(r.text, testkit::moonshine_script_text(MoonshineScript::kFiveCycle, 128));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "moonshine run: output truncated at 128 tokens")) << log.dump();
  EXPECT_FALSE(log.has(-1, "repeating")) << log.dump();
}

TEST(MoonshineNoFlash, SoftMaxPathsGiveTheSameText) {
  init_cpu_backends();
  testkit::MoonshineFixture random = testkit::moonshine_script_fixture();
  random.positions = 64;
  for (const testkit::GgufBuilder& b :
       {testkit::moonshine_scripted_gguf(MoonshineScript::kHelloWorld), testkit::moonshine_gguf(random)}) {
    ScriptedModel plain(b);
    ScriptedModel flash(b);
    ASSERT_TRUE(plain.ok() && flash.ok());
    // The environment must have turned both flags off when the session was opened; otherwise the
    // two runs below would take the same attention path.
    EXPECT_FALSE(plain.moonshine()->flash_enc);
    EXPECT_FALSE(plain.moonshine()->flash_dec);
    // The second session gets flash attention back by hand, after opening and before its run,
    // which lets one process compute both forms.
    flash.moonshine()->flash_enc = flash.moonshine()->flash_dec = true;
    const std::vector<float> pcm = audio(5000);
    const Result want = run(flash, pcm);
    const Result got = run(plain, pcm);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.text, want.text);
  }
}

// A file that cannot be opened gives an empty string, so the searches below fail on it without a
// special case.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MoonshineDumps, RunWritesEveryTap) {
  init_cpu_backends();
  testkit::LogCapture log;
  // The environment must name a folder kept for this test alone, because its contents are deleted
  // here. Starting empty means that files of an earlier run cannot satisfy the checks below.
  const fs::path folder = std::getenv("TRANSCRIBE_DUMP_DIR");
  fs::remove_all(folder);
  fs::create_directories(folder);
  ScriptedModel m(MoonshineScript::kEndlessChain);
  ASSERT_TRUE(m.ok());
  // Dumping takes the rebuilt path whatever the backend.
  m.trace.force_gpu_choices = true;
  const Result r = run(m, audio(1600));
  ASSERT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << log.dump();
  EXPECT_TRUE(transcribe::dump_active());
  // The step graph was asked for above, so seeing the rebuilt path shows that dumping overrides
  // the forced choice.
  EXPECT_EQ(m.trace.path, transcribe::moonshine::DecodePath::kRebuilt);
  // 1600 samples: 399, 199, then 99 frames of 64 values.
  const std::vector<std::pair<const char*, const char*>> taps = {
      {"enc.audio.in", "[1600]"},           {"enc.conv1.out", "[399, 64]"},  {"enc.groupnorm.out", "[399, 64]"},
      {"enc.conv2.out", "[199, 32]"},       {"enc.conv3.out", "[99, 64]"},   {"enc.block.0.out", "[99, 64]"},
      {"enc.final", "[99, 64]"},            {"dec.token_emb", "[64]"},       {"dec.embed_sum", "[64]"},
      {"dec.block.0.out", "[64]"},          {"dec.out_before_head", "[64]"}, {"dec.logits_raw", "[278]"},
      {"dec.logits", "[278]"},              {"dec.logits_raw.gen20", "[278]"},
  };
  // Each tap needs two files, the values in .f32 and a description in .json. Only the shape text
  // is compared, not the values.
  for (const auto& [name, shape] : taps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(folder / (std::string(name) + ".f32")));
    const std::string json = read_text(folder / (std::string(name) + ".json"));
    EXPECT_NE(json.find(std::string("\"shape\": ") + shape), std::string::npos) << json;
  }
  EXPECT_NE(read_text(folder / "enc.conv1.out.json").find("encoder.conv1"), std::string::npos);
  EXPECT_NE(read_text(folder / "dec.logits_raw.gen20.json").find("decoder.logits_raw.gen"), std::string::npos);

  // The batch goes utterance by utterance while dumping.
  std::vector<float> a = audio(1600);
  std::vector<float> b = audio(2000);
  // The forced choices are still on, so without dumping this call would go to the batched
  // strategy. Both vectors are named variables because the hook receives bare pointers into them.
  EXPECT_EQ(run_batch(m, {a.data(), b.data()}, {1600, 2000}), 0);
  EXPECT_EQ(m.trace.strategy, transcribe::moonshine::BatchStrategy::kSerial);
  EXPECT_EQ(m.session->batch_results.size(), 2u);
}

}  // namespace

// Streaming Moonshine under the switches read once per process (one ctest
// entry each): the repetition guard off, and tensor dumps.
#include "ms_test_util.hpp"

#include "dump.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/moonshine_scripted/moonshine_scripted.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace ms_test;
using testkit::MoonshineScript;

// Runs scripted models offline and checks effects that depend on process-wide switches: decoding
// that goes on to its output limit when the repetition guard is off, and the tensor files left by
// a dumping run. Each test needs its switch set before the process starts. The first raises the
// position count to 512, so that its 400 encoder frames fit and the token budget is what ends the
// run. The second compares recorded shapes with the frame counts that follow from 3200 samples,
// then checks that a batch falls back to serial decoding.
TEST(MoonshineStreamingNoGuard, CycleRunsToTheBudget) {
  init_cpu_backends();
  testkit::MoonshineStreamingFixture f = testkit::moonshine_streaming_script_fixture();
  f.positions = 512;
  testkit::LogCapture log;
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kFiveCycle, f));
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(320 * 400));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(r.text, testkit::moonshine_script_text(MoonshineScript::kFiveCycle, 76));
  EXPECT_FALSE(log.has(-1, "repeating")) << log.dump();
}

// A file that cannot be opened yields an empty string, so the searches in the caller fail as
// ordinary expectations.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MoonshineStreamingDumps, RunWritesTheTaps) {
  init_cpu_backends();
  testkit::LogCapture log;
  const fs::path folder = std::getenv("TRANSCRIBE_DUMP_DIR");
  // Files left from an earlier run would satisfy the existence checks below. TRANSCRIBE_DUMP_DIR
  // must therefore name a folder whose contents may be deleted.
  fs::remove_all(folder);
  fs::create_directories(folder);
  // The script keeps producing tokens up to the output limit, which gives the run enough steps to
  // reach the gen20 dump.
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kEndlessChain));
  ASSERT_TRUE(m.ok());
  // 40 input frames of 80 samples: 20 after the first convolution, 10 encoder frames.
  const Result r = run(m, audio(3200));
  ASSERT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << log.dump();
  EXPECT_TRUE(transcribe::dump_active());
  // Shapes are written with the frame count first, the reverse of ggml's dimension order. Decoder
  // entries have one dimension because they describe a single step.
  const std::vector<std::pair<const char*, const char*>> taps = {
      {"enc.audio.in", "[3200]"},
      {"enc.embedder.cmvn.out", "[40, 80]"},
      {"enc.embedder.comp.out", "[40, 80]"},
      {"enc.embedder.linear.out", "[40, 64]"},
      {"enc.embedder.conv1.out", "[20, 128]"},
      {"enc.embedder.conv2.out", "[10, 64]"},
      {"enc.block.0.out", "[10, 64]"},
      {"enc.block.1.out", "[10, 64]"},
      {"enc.final", "[10, 64]"},
      {"adapter.pos_emb", "[10, 64]"},
      {"adapter.out", "[10, 64]"},
      {"dec.token_emb", "[64]"},
      {"dec.embed_sum", "[64]"},
      {"dec.block.0.out", "[64]"},
      {"dec.out_before_head", "[64]"},
      {"dec.logits_raw", "[278]"},
      {"dec.logits", "[278]"},
      {"dec.logits_raw.gen20", "[278]"},
  };
  for (const auto& [name, shape] : taps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(folder / (std::string(name) + ".f32")));
    const std::string json = read_text(folder / (std::string(name) + ".json"));
    // This is a plain text search, so the spacing of the JSON writer is part of what is checked.
    EXPECT_NE(json.find(std::string("\"shape\": ") + shape), std::string::npos) << json;
  }
  // The record also carries a second name that differs from the file name, such as
  // encoder.embedder.cmvn for enc.embedder.cmvn.out.
  EXPECT_NE(read_text(folder / "enc.embedder.cmvn.out.json").find("encoder.embedder.cmvn"), std::string::npos);
  EXPECT_NE(read_text(folder / "dec.block.0.out.json").find("decoder.block0.out"), std::string::npos);

  // The batch goes utterance by utterance while dumping, even when forced.
  m.trace.force_gpu_choices = true;
  const std::vector<float> a = audio(3200);
  const std::vector<float> b = audio(4800);
  EXPECT_EQ(run_batch(m, {a.data(), b.data()}, {3200, 4800}), 0);
  EXPECT_EQ(m.trace.strategy, transcribe::moonshine::BatchStrategy::kSerial);
}

}  // namespace

// With the dump folder set (its own process: the switch is read once), a
// run writes every tap in creation order under the encoder group and the
// host logits, and a batch writes each utterance's host logits.
#include "scripted_run.hpp"

#include "dump.hpp"
#include "kit/engine/log_capture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

namespace {

using namespace g5_test;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string here, so the substring checks on it fail in
// the test instead of throwing.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Granite5CtcDumps, RunAndBatchWriteEveryTap) {
  testkit::LogCapture log;
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  ASSERT_NE(dir, nullptr);
  const fs::path folder = dir;
  // Deletes whatever the variable's folder already holds, so a dump left by an earlier process
  // cannot satisfy the existence checks below.
  fs::remove_all(folder);
  fs::create_directories(folder);
  ScriptedModel m;
  ASSERT_TRUE(m.ok());
  // One second: 50 stacked frames of 32, halved to 25 after layer 1.
  const Result r = m.run(testkit::granite5_ctc_hello_world_clip());
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "Hello world");
  EXPECT_TRUE(transcribe::dump_active());
  // Each entry is tap name, stage label and shape as the JSON spells it, frames before width.
  // Layer 1 halves the sequence inside its convolution step: post_attn still has 50 rows,
  // post_conv has 25.
  const std::vector<std::tuple<const char*, const char*, const char*>> taps = {
      {"mel.in", "encoder", "[50, 32]"},
      {"enc.input_linear.out", "encoder", "[50, 16]"},
      {"enc.block.0.post_ff1", "encoder", "[50, 16]"},
      {"enc.block.0.post_attn", "encoder", "[50, 16]"},
      {"enc.block.0.post_conv", "encoder", "[50, 16]"},
      {"enc.block.0.post_ff2", "encoder", "[50, 16]"},
      {"enc.block.0.out", "encoder", "[50, 16]"},
      {"enc.block.1.post_attn", "encoder", "[50, 16]"},
      {"enc.block.1.post_conv", "encoder", "[25, 16]"},
      {"enc.block.2.post_ff1", "encoder", "[25, 16]"},
      {"enc.block.2.out", "encoder", "[25, 16]"},
      {"enc.ctc.mid_logits", "encoder", "[25, 278]"},
      {"enc.ctc.mid_injection", "encoder", "[25, 16]"},
      {"enc.out", "encoder", "[25, 16]"},
      {"enc.ctc_logits", "encoder", "[25, 278]"},
      {"dec.ctc_logits", "decoder.ctc_logits", "[25, 278]"},
  };
  for (const auto& [name, label, shape] : taps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(folder / (std::string(name) + ".f32")));
    const std::string json = read_text(folder / (std::string(name) + ".json"));
    // The match is on raw text, so the spacing after the colon and inside the brackets is part of
    // what is expected.
    EXPECT_NE(json.find(std::string("\"stage\": \"") + label + "\""), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"shape\": ") + shape), std::string::npos) << json;
  }

  // The second clip is half a second of silence: 8000 samples at hop 160 are 50 mel frames, 25
  // stacked and 12 after the halving.
  const std::vector<float> a = testkit::granite5_ctc_hello_world_clip(), b(8000, 0.0f);
  // Emptied first, so the count of two checked at the end can only come from this batch.
  m.g5()->batch_results.clear();
  const float* pcm[2] = {a.data(), b.data()};
  const int32_t n[2] = {16000, 8000};
  ASSERT_EQ(transcribe::granite5_ctc::run_batch(m.session, pcm, n, 2, nullptr), 0) << log.dump();
  // Each utterance is dumped at its own length: b1 has 12 rows, not the 25 of the longer clip
  // beside it.
  for (const auto& [name, shape] : {std::pair{"dec.ctc_logits.b0", "[25, 278]"}, std::pair{"dec.ctc_logits.b1", "[12, 278]"}}) {
    SCOPED_TRACE(name);
    const std::string json = read_text(folder / (std::string(name) + ".json"));
    EXPECT_NE(json.find(std::string("\"shape\": ") + shape), std::string::npos) << json;
    EXPECT_NE(json.find("\"stage\": \"decoder.ctc_logits\""), std::string::npos) << json;
  }
  ASSERT_EQ(m.g5()->batch_results.size(), 2u);
  EXPECT_EQ(m.g5()->batch_results[0].text, "Hello world");
}

}  // namespace

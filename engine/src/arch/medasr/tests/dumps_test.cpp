// With the dump folder set (its own process: the switch is read once), a
// run writes every tap under its name and label with its shape, and a batch
// writes each utterance's encoder output.
#include "scripted_run.hpp"

#include "dump.hpp"
#include "kit/engine/log_capture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

namespace {

using namespace medasr_test;
namespace fs = std::filesystem;

// Returns an empty string when the file cannot be opened, so a missing JSON file shows up as a
// failed search.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MedAsrDumps, RunAndBatchWriteEveryTap) {
  testkit::LogCapture log;
  // The variable must be set before the process starts; the test does not set it itself.
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  ASSERT_NE(dir, nullptr);
  const fs::path folder = dir;
  // Deletes the whole folder the variable names, so that files of an earlier run cannot satisfy
  // the checks below.
  fs::remove_all(folder);
  fs::create_directories(folder);
  ScriptedModel m;
  ASSERT_TRUE(m.ok());
  // 98 feature frames of 8 mels, 23 encoder frames of 16 channels.
  const Result r = m.run(audio(kSecond));
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "hello world");
  EXPECT_TRUE(transcribe::dump_active());
  // Name, stage label and shape, outermost dimension first. Most are frames by channels;
  // enc.ctc_logits is [16, 23] because that tap is the time-fastest tensor, with the vocabulary
  // outside.
  const std::vector<std::tuple<const char*, const char*, const char*>> taps = {
      {"mel.in", "encoder.mel", "[98, 8]"},
      {"enc.subsampling.out", "encoder.subsampling", "[23, 16]"},
      {"enc.block.0.post_ff1", "encoder.block.0", "[23, 16]"},
      {"enc.block.0.post_attn", "encoder.block.0", "[23, 16]"},
      {"enc.block.0.post_conv", "encoder.block.0", "[23, 16]"},
      {"enc.block.0.post_ff2", "encoder.block.0", "[23, 16]"},
      {"enc.block.0.out", "encoder.block", "[23, 16]"},
      {"enc.block.1.out", "encoder.block", "[23, 16]"},
      {"enc.out_norm.out", "encoder.out_norm", "[23, 16]"},
      {"enc.ctc_logits", "encoder.ctc_logits", "[16, 23]"},
      {"dec.enc_out", "decoder.enc_out", "[23, 16]"},
  };
  for (const auto& [name, label, shape] : taps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(folder / (std::string(name) + ".f32")));
    const std::string json = read_text(folder / (std::string(name) + ".json"));
    EXPECT_NE(json.find(std::string("\"stage\": \"") + label + "\""), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"shape\": ") + shape), std::string::npos) << json;
  }
  // Raw floats without a header: 23 × 16 values of 4 bytes are 1472 bytes.
  EXPECT_EQ(fs::file_size(folder / "dec.enc_out.f32"), size_t{23 * 16 * 4});

  // Two different lengths, so the batch has to pad and mask the first clip.
  const auto a = audio(kSecond / 2);
  const auto b = audio(kSecond);
  // Emptied so that the count of two below comes from this batch alone.
  m.session->batch_results.clear();
  const float* pcm[2] = {a.data(), b.data()};
  const int32_t n[2] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size())};
  ASSERT_EQ(transcribe::medasr::run_batch(m.session, pcm, n, 2, nullptr), 0) << log.dump();
  for (const char* name : {"dec.enc_out.b0", "dec.enc_out.b1"}) {
    SCOPED_TRACE(name);
    const std::string json = read_text(folder / (std::string(name) + ".json"));
    // Holds for the half-length clip too, since each utterance is written at the padded length of
    // 23 frames.
    EXPECT_NE(json.find("\"shape\": [23, 16]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"stage\": \"decoder.enc_out\""), std::string::npos) << json;
  }
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[1].text, "hello world");
}

}  // namespace

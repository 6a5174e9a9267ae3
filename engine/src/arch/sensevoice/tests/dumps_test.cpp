// With the dump folder set (its own process: the switch is read once), a
// run writes every tap under its name and label, and a batch writes each
// utterance's log-probabilities.
#include "scripted_run.hpp"

#include "dump.hpp"
#include "kit/engine/log_capture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

namespace {

using namespace sensevoice_test;
namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, so a missing dump shows up as a failed
// search in the caller.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SenseVoiceDumps, RunAndBatchWriteEveryTap) {
  testkit::LogCapture log;
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  // This check has to come first, because a path cannot be built from a null pointer.
  ASSERT_NE(dir, nullptr);
  const fs::path folder = dir;
  // The whole folder is deleted, so the variable must name a disposable directory. Starting empty
  // means that a file left by an earlier run cannot satisfy the checks below.
  fs::remove_all(folder);
  fs::create_directories(folder);
  testkit::SenseVoiceScript script;
  ScriptedModel m(script);
  ASSERT_TRUE(m.ok());
  // 5 LFR rows, 9 positions with the prefix; 16 values a row.
  const Result r = m.run(audio(samples_for_rows(5)));
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_TRUE(transcribe::dump_active());
  // Each entry holds the file stem, the stage label and the shape as the JSON prints it, slowest
  // dimension first. The prefix taps add up to the four rows before the audio: 1 language, 2 event
  // and emotion, 1 normalisation, so 4 + 5 = 9 positions.
  const std::vector<std::tuple<const char*, const char*, const char*>> taps = {
      {"frontend.in", "frontend.in", "[5, 16]"},
      {"frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn", "[5, 16]"},
      {"enc.prefix.lid_emb", "encoder.prefix.lid", "[16]"},
      {"enc.prefix.event_emo_emb", "encoder.prefix.event_emo", "[2, 16]"},
      {"enc.prefix.textnorm_emb", "encoder.prefix.textnorm", "[16]"},
      {"enc.input.with_prefix", "encoder.input.with_prefix", "[9, 16]"},
      {"enc.embed.out", "encoder.embed.pos_added", "[9, 16]"},
      {"enc.encoders0.0.out", "encoder.encoders0.0", "[9, 16]"},
      {"enc.encoders.0.out", "encoder.encoders.0", "[9, 16]"},
      {"enc.encoders.1.out", "encoder.encoders.mid", "[9, 16]"},
      {"enc.after_norm.out", "encoder.after_norm", "[9, 16]"},
      {"enc.tp_encoders.0.out", "encoder.tp_encoders.0", "[9, 16]"},
      {"enc.tp_norm.out", "encoder.tp_norm", "[9, 16]"},
      {"ctc.logits.raw", "ctc.logits.raw", "[9, 26]"},
      {"ctc.log_probs", "ctc.log_probs", "[9, 26]"},
  };
  for (const auto& [name, label, shape] : taps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(folder / (std::string(name) + ".f32")));
    const std::string json = read_text(folder / (std::string(name) + ".json"));
    // The search text includes the quotes and the space after the colon, so these checks also
    // depend on how the JSON is laid out.
    EXPECT_NE(json.find(std::string("\"stage\": \"") + label + "\""), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"shape\": ") + shape), std::string::npos) << json;
  }
  // 9 positions of 26 tokens at 4 bytes each make 936 bytes of bare floats, with no room for a
  // header.
  EXPECT_EQ(fs::file_size(folder / "ctc.log_probs.f32"), size_t{9 * 26 * 4});

  const auto a = audio(samples_for_rows(3));
  const auto b = audio(samples_for_rows(5));
  // Emptied so that the count of two below can only come from the batch.
  m.session->batch_results.clear();
  const float* pcm[2] = {a.data(), b.data()};
  const int32_t n[2] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size())};
  ASSERT_EQ(transcribe::sensevoice::run_batch(m.session, pcm, n, 2, nullptr), 0) << log.dump();
  // Utterance 0 has 3 + 4 = 7 positions and is dumped at that length, not at the 9 positions of
  // the longer one.
  EXPECT_NE(read_text(folder / "ctc.log_probs.b0.json").find("\"shape\": [7, 26]"), std::string::npos);
  EXPECT_NE(read_text(folder / "ctc.log_probs.b1.json").find("\"shape\": [9, 26]"), std::string::npos);
  EXPECT_NE(read_text(folder / "ctc.log_probs.b1.json").find("\"stage\": \"ctc.log_probs\""), std::string::npos);
  EXPECT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[1].text, "hello world");
}

}  // namespace

// A run in a process with TRANSCRIBE_DUMP_DIR set: the first window's
// decoder taps and the 20th step's logits are written, and the steps build
// graphs of their own.
#include "run_fixture.hpp"

#include "dump.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace whisper_run_test;

TEST(WhisperRunDumps, FirstWindowWritesTheDecoderTaps) {
  testkit::init_cpu_only_backends();
  testkit::LogCapture log;
  const fs::path folder = std::getenv("TRANSCRIBE_DUMP_DIR");
  fs::remove_all(folder);
  fs::create_directories(folder);
  testkit::WhisperScript s;
  s.want(0, testkit::kScriptDe).want_range(3, 30, testkit::kScriptHello).want(31, testkit::kWhisperEot);
  ScriptedModel m(s);
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  o.params.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  o.ext.temperature_inc = 0.0f;
  const Result r = run(m, audio(16000), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_TRUE(transcribe::dump_active());
  for (const char* name : {"enc.final", "dec.token_emb", "dec.pos_emb", "dec.embed_sum", "dec.block.0.out",
                           "dec.out_before_head", "dec.logits_raw", "dec.logits", "dec.logits_raw.gen20"}) {
    EXPECT_TRUE(fs::exists(folder / (std::string(name) + ".f32"))) << name;
    EXPECT_TRUE(fs::exists(folder / (std::string(name) + ".json"))) << name;
  }
  std::ifstream json(folder / "dec.logits_raw.gen20.json");
  std::stringstream text;
  text << json.rdbuf();
  EXPECT_NE(text.str().find("\"stage\": \"decoder.logits_raw.gen20\""), std::string::npos) << text.str();
  // The 20th step's row wants "hello" like every step of the script.
  std::vector<float> row(testkit::kWhisperVocab);
  std::ifstream data(folder / "dec.logits_raw.gen20.f32", std::ios::binary);
  data.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(float)));
  ASSERT_TRUE(data);
  EXPECT_EQ(std::max_element(row.begin(), row.end()) - row.begin(), testkit::kScriptHello);
  ASSERT_EQ(m.trace.windows.size(), 1u);
  EXPECT_FALSE(m.trace.windows[0].persistent_step);
  EXPECT_EQ(m.whisper()->timing_slots[12].count, 28);
}

}  // namespace

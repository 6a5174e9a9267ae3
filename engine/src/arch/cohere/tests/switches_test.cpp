// Cohere under switches read once per process (one ctest entry each):
// tensor dumps.
#include "run_fixture.hpp"

#include "dump.hpp"
#include "kit/engine/log_capture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace cohere_test;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CohereDumps, RunWritesEncoderAndPromptTaps) {
  testkit::LogCapture log;
  const fs::path folder = std::getenv("TRANSCRIBE_DUMP_DIR");
  fs::remove_all(folder);
  fs::create_directories(folder);
  Scripted m(testkit::CohereScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  // 8000 samples: 51 mel frames, 7 encoder frames of 16, projected to 64.
  ASSERT_EQ(m.run(tone(8000)), 0) << log.dump();
  EXPECT_TRUE(transcribe::dump_active());
  // The first token came from the dumped logits.
  EXPECT_EQ(text(m), "hello world");
  const std::vector<std::pair<const char*, const char*>> taps = {
      {"mel.in", "[51, 128"},          {"enc.pre_encode.out", "[16, 7"}, {"pos_emb.in", "[16, 13]"},
      {"enc.block.0.out", "[16, 7"},  {"enc.final", "[16, 7]"},         {"enc_dec_proj.out", "[64, 7]"},
      {"dec.token_emb", "[64, 10]"},  {"dec.pos_emb", "[64, 10]"},      {"dec.embed_norm", "[64, 10]"},
      {"dec.block.0.out", "[64, 10]"}, {"dec.block.1.out", "[64, 10]"}, {"dec.out_before_head", "[64, 10]"},
      {"dec.logits", "[66, 10]"},
  };
  for (const auto& [name, shape] : taps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(folder / (std::string(name) + ".f32")));
    const std::string json = read_text(folder / (std::string(name) + ".json"));
    EXPECT_NE(json.find(std::string("\"shape\": ") + shape), std::string::npos) << json;
  }
}

}  // namespace

// Cohere under switches read once per process (one ctest entry each):
// tensor dumps.
#include "run_fixture.hpp"

#include "dump.hpp"
#include "kit/engine/dump_files.hpp"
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
  // Shapes as the dumps write them: slowest dimension first.
  const std::vector<std::pair<const char*, const char*>> taps = {
      {"mel.in", "[128, 51]"},          {"enc.pre_encode.out", "[7, 16]"}, {"pos_emb.in", "[13, 16]"},
      {"enc.block.0.out", "[7, 16]"},   {"enc.final", "[7, 16]"},          {"enc_dec_proj.out", "[7, 64]"},
      {"dec.token_emb", "[10, 64]"},    {"dec.pos_emb", "[10, 64]"},       {"dec.embed_norm", "[10, 64]"},
      {"dec.block.0.out", "[10, 64]"},  {"dec.block.1.out", "[10, 64]"},   {"dec.out_before_head", "[10, 64]"},
      {"dec.logits_raw", "[10, 66]"},   {"dec.logits", "[10, 66]"},
  };
  for (const auto& [name, shape] : taps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(folder / (std::string(name) + ".f32")));
    const std::string json = read_text(folder / (std::string(name) + ".json"));
    EXPECT_NE(json.find(std::string("\"shape\": ") + shape), std::string::npos) << json;
  }
  // The dumped inputs hold what was fed, not memory that later nodes reused.
  const transcribe::cohere::CohereSession* s = m.cohere();
  for (const auto& [name, fed] : {std::pair{"mel.in", &s->features}, std::pair{"pos_emb.in", &s->pos_table}}) {
    SCOPED_TRACE(name);
    const std::vector<float> got = testkit::dump_values(folder, name);
    ASSERT_FALSE(got.empty());
    ASSERT_GE(fed->size(), got.size());
    EXPECT_EQ(got, std::vector<float>(fed->begin(), fed->begin() + static_cast<std::ptrdiff_t>(got.size())));
  }
}

}  // namespace

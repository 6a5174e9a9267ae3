// Switches read once per process, each in its own test entry: flash
// attention off, and tensor dumps.
#include "vr_test_util.hpp"

#include "dump.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

using namespace vr_test;
using testkit::VrScript;

TEST(VrNoFlash, SoftMaxAttentionGivesTheSameTranscripts) {
  init_cpu_backends();
  CModel m(VrScript::chain);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m.vr()->flash_encoder);
  EXPECT_FALSE(m.vr()->flash_decoder);
  const transcribe_run_params plain = drafts(0);
  const Result a = run(m, audio(16000), &plain);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.text.substr(0, 5), "abcde");
  const transcribe_run_params spec = drafts(4);
  EXPECT_EQ(run(m, audio(16000), &spec).raw_text, a.raw_text);
}

TEST(VrDumps, OfflineTapsAreWrittenWithTheirGroups) {
  init_cpu_backends();
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  ASSERT_NE(dir, nullptr);
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(transcribe::dump_init());
  CModel m(VrScript::hello);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(16000));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "Hello world");
  const std::map<std::string, std::string> groups = {
      {"enc.mel.in", "frontend.mel"},     {"enc.block.0.out", "enc.block"},   {"enc.block.1.out", "enc.block"},
      {"enc.embedder.out", "enc"},        {"enc.out", "enc"},                 {"proj.out", "proj"},
      {"dec.token_emb", "dec"},           {"dec.audio_injected", "dec"},      {"dec.block.0.out", "dec"},
      {"dec.block.1.out", "dec"},         {"dec.out_before_head", "dec"},     {"dec.logits_raw", "dec"},
      {"dec.logits_raw.gen8", "dec"}};
  for (const auto& [name, group] : groups) {
    SCOPED_TRACE(name);
    const std::filesystem::path json = std::filesystem::path(dir) / (name + ".json");
    ASSERT_TRUE(std::filesystem::exists(json));
    std::ifstream in(json);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"stage\": \"" + group + "\""), std::string::npos) << text;
  }
}

}  // namespace

// Dumps of the language identifier, in a process of its own with
// TRANSCRIBE_DUMP_DIR set.
#include "ecapa_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace ecapa_test;
namespace fs = std::filesystem;

// Checks that one identify call writes its taps as raw float files with JSON shapes beside them,
// and that the values belong to that run. Two helpers read the files back. The test empties the
// dump folder, identifies a short synthetic clip and compares names and shapes with a table, then
// matches the logits with the returned scores and three taps with a reference pass.
std::string shape_of(const fs::path& json) {
  std::ifstream in(json);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // The key is 10 characters long, so a + 10 lands just past the bracket. A file that cannot be
  // opened gives empty text and so an empty shape.
  const auto a = s.find("\"shape\": [");
  if (a == std::string::npos) return "";
  const auto b = s.find(']', a);
  return s.substr(a + 10, b - a - 10);
}

std::vector<float> read_f32(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> v(static_cast<size_t>(fs::file_size(file) / sizeof(float)));
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

TEST(EcapaDumps, IdentifyWritesTheFrontEndAndEveryTap) {
  testkit::init_cpu_only_backends();
  const char* env = std::getenv("TRANSCRIBE_DUMP_DIR");
  ASSERT_NE(env, nullptr);
  const fs::path folder = env;
  // Files left by an earlier run would satisfy the existence checks below.
  fs::remove_all(folder);
  fs::create_directories(folder);

  testkit::TempFolder dir;
  const auto shape = testkit::tiny_ecapa_shape();
  const auto file = testkit::ecapa_gguf(shape);
  ModelPtr m;
  ASSERT_EQ(load_gguf(file, dir, m), 0);
  SessionPtr s = open_session(m.get());
  const auto pcm = testkit::ecapa_test_audio(3200, 7);  // 201 frames
  std::vector<float> scores;
  ASSERT_EQ(identify(s, pcm, scores), 0);

  const std::pair<const char*, const char*> want[] = {
      {"fe.mel", "201, 8"},
      {"enc.blk.0.out", "201, 16"},
      {"enc.blk.1.tdnn1.out", "201, 16"},
      {"enc.blk.1.res2.out", "201, 16"},
      {"enc.blk.1.se.out", "201, 16"},
      {"enc.blk.1.out", "201, 16"},
      {"enc.blk.2.out", "201, 16"},
      {"enc.blk.3.out", "201, 16"},
      {"enc.mfa.out", "201, 48"},
      {"enc.asp.attn_logits", "201, 48"},
      {"enc.asp.out", "96"},
      {"enc.emb", "8"},
      {"cls.hidden", "8"},
      {"cls.logits_raw", "3"},
  };
  for (const auto& [name, shape_text] : want) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::exists(folder / (std::string(name) + ".f32")));
    EXPECT_EQ(shape_of(folder / (std::string(name) + ".json")), shape_text);
  }
  // The dumped values are the run's: the scores, and the reference's taps
  // from the dumped front end.
  EXPECT_EQ(read_f32(folder / "cls.logits_raw.f32"), scores);
  // Feeding the reference the dumped frames keeps front-end differences out of the comparison, so
  // the errors measure the graph alone.
  const auto frames = read_f32(folder / "fe.mel.f32");
  const auto ref = testkit::ecapa_reference(shape, file, frames, 201);
  EXPECT_LT(scaled_error(read_f32(folder / "enc.asp.attn_logits.f32"), ref.attn_logits), 1e-4);
  EXPECT_LT(scaled_error(read_f32(folder / "enc.blk.3.out.f32"), ref.blk_out[2]), 1e-4);
  EXPECT_LT(scaled_error(read_f32(folder / "enc.asp.out.f32"), ref.asp_out), 1e-4);
}

}  // namespace

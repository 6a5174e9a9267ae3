// Dumps of the voice-activity model, in a process of its own with
// TRANSCRIBE_DUMP_DIR set.
#include "silero_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace silero_test;
namespace fs = std::filesystem;

std::string shape_of(const fs::path& json) {
  std::ifstream in(json);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // The search text is ten characters long, so a + 10 is the first character after the bracket.
  // The result is the bare list, such as "300, 5, 9", or an empty string when there is no shape.
  const auto a = s.find("\"shape\": [");
  if (a == std::string::npos) return "";
  const auto b = s.find(']', a);
  return s.substr(a + 10, b - a - 10);
}

// Uses 300 frames, which process() splits into 256 and 44, so the taps must be joined across two
// graphs of different width.
TEST(SileroDumps, ResetWritesTheStreamsTaps) {
  testkit::init_cpu_only_backends();
  const char* env = std::getenv("TRANSCRIBE_DUMP_DIR");
  ASSERT_NE(env, nullptr);
  const fs::path folder = env;
  // Files from an earlier run would satisfy the existence checks below. The folder is deleted
  // whole, so the variable must name one that can be lost.
  fs::remove_all(folder);
  fs::create_directories(folder);

  testkit::TempFolder dir;
  const auto g = testkit::tiny_silero_geometry();
  ModelPtr m;
  ASSERT_EQ(load_gguf(testkit::silero_gguf(g, testkit::silero_random_weights(g, 21)), dir, m), 0);
  SessionPtr s = open_session(m.get());
  const auto pcm = testkit::silero_test_audio(static_cast<size_t>(300 * g.frame), 1);
  std::vector<float> probs(300);
  ASSERT_EQ(process(s, pcm.data(), 300, probs.data()), 0);
  transcribe::silero_vad::kVadOps.reset_session(s.get());

  // The magnitude has 9 bins although the graph pads them to 16, which shows that the padding was
  // removed. The second number of the encoder shapes is the time steps left after that stage, down
  // to 1.
  const std::pair<const char*, const char*> want[] = {
      {"fe.stft_mag", "300, 5, 9"}, {"enc.0.out", "300, 5, 8"}, {"enc.1.out", "300, 3, 8"},
      {"enc.2.out", "300, 2, 8"},   {"enc.3.out", "300, 1, 8"}, {"dec.lstm_h", "300, 8"},
      {"dec.lstm_c", "300, 8"},     {"vad.probs", "300"}};
  for (const auto& [name, shape] : want) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::exists(folder / (std::string(name) + ".f32")));
    EXPECT_EQ(shape_of(folder / (std::string(name) + ".json")), shape);
  }
  // The probabilities written are the ones returned.
  std::ifstream in(folder / "vad.probs.f32", std::ios::binary);
  std::vector<float> dumped(300);
  in.read(reinterpret_cast<char*>(dumped.data()), 300 * sizeof(float));
  // Exact equality holds because both sides are the same floats, with no second computation
  // between them.
  EXPECT_EQ(dumped, probs);

  // The front end and the encoder stages agree with the naive pass.
  const auto ref = testkit::silero_reference(g, testkit::silero_random_weights(g, 21), pcm, 300);
  // The length comes from the reference. A file that is too short leaves zeros at the end of v,
  // which the comparison then meets.
  auto read = [&](const char* name, size_t count) {
    std::ifstream f(folder / (std::string(name) + ".f32"), std::ios::binary);
    std::vector<float> v(count);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
    return v;
  };
  EXPECT_LT(max_rel_error(read("fe.stft_mag", ref.magnitude.size()), ref.magnitude), 1e-4);
  for (int k = 0; k < 4; ++k) {
    const std::string name = "enc." + std::to_string(k) + ".out";
    EXPECT_LT(max_rel_error(read(name.c_str(), ref.stages[static_cast<size_t>(k)].size()),
                            ref.stages[static_cast<size_t>(k)]),
              1e-4)
        << name;
  }
  EXPECT_LT(max_rel_error(read("dec.lstm_h", ref.h.size()), ref.h), 1e-4);

  // A second reset has nothing new to write.
  const auto before = fs::last_write_time(folder / "vad.probs.f32");
  // Each regular file adds 1, as the bool converts to an integer. The count catches new files, and
  // the write time catches a rewrite of an existing one.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
  transcribe::silero_vad::kVadOps.reset_session(s.get());
  size_t after = 0;
  for (const auto& e : fs::directory_iterator(folder)) after += e.is_regular_file();
  EXPECT_EQ(after, files);
  EXPECT_EQ(fs::last_write_time(folder / "vad.probs.f32"), before);
}

}  // namespace

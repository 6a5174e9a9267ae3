// Multi-speaker runs in processes of their own: the dumps under
// TRANSCRIBE_DUMP_DIR, and the compatibility background, which its switch
// turns on for the whole process.
#include "multitalker_test_util.hpp"

#include "arch/parakeet/multitalker.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/parakeet_scripted/parakeet_diarized.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace multitalker_test;
namespace pk = transcribe::parakeet;

bool any_file_starting(const fs::path& folder, const std::string& start) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(start, 0) == 0) return true;
  return false;
}

TEST(ParakeetMultitalkerDumps, DiarizationAndSpeakerPassesWriteUnderTheirPrefixes) {
  testkit::init_cpu_only_backends();
  const fs::path folder = std::getenv("TRANSCRIBE_DUMP_DIR");
  fs::remove_all(folder);
  fs::create_directories(folder);
  testkit::TempFolder dir;
  testkit::LogCapture log;
  testkit::ParakeetDiarizedScript script;
  script.speakers = {0, 1};
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::parakeet_diarized_gguf(script), dir, m), 0) << log.dump();
  SessionPtr s = open_session(m.get());
  // Long enough for the speaker cache to be compressed (its dump is written
  // while diarizing), through the offline passes.
  const int n = 32 * kRate;
  const std::vector<float> pcm = tone(n);
  const EnvScope offline("TRANSCRIBE_MULTITALKER_OFFLINE", "");
  const transcribe_run_params p = diarized();
  ASSERT_EQ(pk::run(s.get(), pcm.data(), n, &p), 0) << log.dump();
  EXPECT_EQ(s->text, "hello world hello world");
  const int64_t F = (n / 160 + 7) / 8;
  ASSERT_TRUE(fs::exists(folder / "mt.diar.probs.f32"));
  EXPECT_EQ(fs::file_size(folder / "mt.diar.probs.f32"), static_cast<uintmax_t>(F * 4 * 4));
  EXPECT_TRUE(fs::exists(folder / "mt.diar.probs.json"));
  EXPECT_TRUE(any_file_starting(folder, "mt.diarcompress.")) << "no diarizer dump under its prefix";
  for (const char* spk : {"mt.spk0", "mt.spk1"}) EXPECT_TRUE(fs::exists(folder / (std::string(spk) + "enc.mel.in.f32"))) << spk;
}

TEST(ParakeetMultitalkerCompat, BackgroundFromTheFirstActiveCountColumns) {
  ASSERT_TRUE(pk::compat_background_enabled());
  // Speakers 1 and 3 active, speaker 3 the target: A = 2, so columns 0 and
  // 1 make the background, whatever speaker 0 is.
  Probs p(4, 4);
  p.on(1, 0, 1).on(3, 0, 4).on(0, 1, 2).on(2, 2, 3);
  EXPECT_EQ(pk::compat_background(p.v.data(), 4, 4, 3, {1, 3}, 0, 4), (std::vector<float>{1, 1, 0, 0}));
  // The speaker's own column never counts; past the matrix nothing is passed.
  EXPECT_EQ(pk::compat_background(p.v.data(), 4, 4, 1, {1, 3}, 0, 4), (std::vector<float>{0, 1, 0, 0}));
  EXPECT_TRUE(pk::compat_background(p.v.data(), 4, 4, 3, {1, 3}, 1, 4).empty());
  // The streaming path takes it in injection mode.
  testkit::init_cpu_only_backends();
  testkit::TempFolder dir;
  testkit::LogCapture log;
  testkit::ParakeetDiarizedScript script;
  script.speakers = {1, 3};
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::parakeet_diarized_gguf(script), dir, m), 0) << log.dump();
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = tone(kRate);
  const transcribe_run_params params = diarized();
  ASSERT_EQ(pk::run(s.get(), pcm.data(), kRate, &params), 0) << log.dump();
  EXPECT_EQ(s->text, "hello world hello world");
}

}  // namespace

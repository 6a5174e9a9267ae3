// Dumps of the diarizer, in processes of their own: the dump folder is read
// once per process. With TRANSCRIBE_DUMP_DIR set the probabilities are
// always written, the compression only with its switch set and not empty,
// the whole-recording forward with its switch set even empty; without it
// neither switch does anything.
#include "sortformer_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace sortformer_test;
namespace fs = std::filesystem;

// Runs the diarizer on a small generated model and checks which dump files appear, what shapes
// they record and that dumping leaves the probabilities unchanged. The first test needs
// TRANSCRIBE_DUMP_DIR set and the second needs it unset, so they cannot pass in the same process
// environment. Both use a fixture that loads the model and opens a fresh session, and the first
// reads shapes from the JSON beside the raw float data.
std::string shape_of(const fs::path& json) {
  std::ifstream in(json);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const auto a = s.find("\"shape\": [");
  if (a == std::string::npos) return "";
  const auto b = s.find(']', a);
  return s.substr(a + 10, b - a - 10);
}

// rfind with position 0 can match only at the start of the name, which makes it a prefix test.
int count_prefixed(const fs::path& folder, const std::string& prefix) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    n += e.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Members are destroyed in reverse order: the session, then the model, then the folder the model
// was loaded from.
class SortformerDumps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  void SetUp() override {
    ASSERT_EQ(load_gguf(testkit::sortformer_gguf(testkit::sortformer_fixture(2)), dir, model), 0);
    session = open_session(model.get());
  }
  testkit::TempFolder dir;
  ModelPtr model;
  SessionPtr session;
};

TEST_F(SortformerDumps, ProbabilitiesAlwaysCompressionAndOfflineOnRequest) {
  const char* env = std::getenv("TRANSCRIBE_DUMP_DIR");
  ASSERT_NE(env, nullptr);
  const fs::path folder = env;
  // Wipes the folder, contents and all. Files of an earlier run would satisfy the existence checks
  // and spoil the count of zero.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::vector<float> pcm = test_audio(3.0);
  DiarizationOutput out;
  {
    // Set but empty must count as off for this switch, whereas the offline switch below is on even
    // when empty.
    ScopedEnv compress("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", "");
    ScopedEnv offline("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", std::nullopt);
    ASSERT_EQ(diarize(session, pcm, out), 0);
  }
  ASSERT_TRUE(fs::exists(folder / "diar.probs.f32"));
  EXPECT_EQ(shape_of(folder / "diar.probs.json"), std::to_string(out.n_frames) + ", 2");
  // The file is raw floats without a header, so its size is four bytes per value.
  EXPECT_EQ(fs::file_size(folder / "diar.probs.f32"), out.probs.size() * sizeof(float));
  EXPECT_EQ(count_prefixed(folder, "compress."), 0);
  EXPECT_FALSE(fs::exists(folder / "diar.preds_offline.f32"));
  EXPECT_EQ(session->compute_ctx, nullptr);

  {
    ScopedEnv compress("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", "1");
    ScopedEnv offline("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", "");
    DiarizationOutput again;
    ASSERT_EQ(diarize(session, pcm, again), 0);
    EXPECT_EQ(again.probs, out.probs);  // the offline pass changes nothing
  }
  for (const char* name : {"compress.000.input_preds", "compress.000.frame_idx", "compress.000.is_disabled",
                           "compress.000.spkcache_preds", "enc.mel.in", "enc.fastconformer.out",
                           "enc.encoder_proj.out", "enc.transformer.out", "diar.preds_offline"})
    EXPECT_TRUE(fs::exists(folder / (std::string(name) + ".f32"))) << name;
  // One index per cache slot, and below it one row per slot with a value for each of the two
  // speakers.
  EXPECT_EQ(shape_of(folder / "compress.000.frame_idx.json"), "6");
  EXPECT_EQ(shape_of(folder / "compress.000.spkcache_preds.json"), "6, 2");
  // Three seconds of audio must fill the cache often enough for a second compression.
  EXPECT_GT(count_prefixed(folder, "compress.001."), 0);
}

TEST_F(SortformerDumps, SwitchesDoNothingWithoutDumping) {
  // Fails if the variable is set, because the test would then prove nothing.
  ASSERT_EQ(std::getenv("TRANSCRIBE_DUMP_DIR"), nullptr);
  ScopedEnv compress("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", "1");
  ScopedEnv offline("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", "1");
  DiarizationOutput out;
  ASSERT_EQ(diarize(session, test_audio(2.0), out), 0);
  EXPECT_GT(out.n_frames, 0);
  EXPECT_EQ(session->compute_ctx, nullptr);  // no whole-recording graph was made
}

}  // namespace

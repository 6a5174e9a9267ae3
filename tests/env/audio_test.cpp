// The private PulseAudio daemon works: a virtual microphone fed with
// espeak-ng speech is captured at 16 kHz and is not silent; an unfed one is.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "kit/pulse.hpp"
#include "kit/speech.hpp"

namespace {

constexpr int kRate = 16000;

double rms(const std::vector<float>& v);

// Captures mono float audio from `source` in 100 ms reads, for at most
// `max_seconds`, until `enough` says the samples so far suffice. The start
// action runs once the stream is recording. On a loaded machine the player
// may start late, so waiting for the sound beats a fixed window.
template <class Start, class Enough>
std::vector<float> capture(const std::string& source, double max_seconds, Start start,
                           Enough enough) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "vocarin-env-test", PA_STREAM_RECORD, source.c_str(),
                               "capture", &spec, nullptr, nullptr, &err);
  EXPECT_NE(s, nullptr) << "cannot record from " << source << ": " << pa_strerror(err);
  if (s == nullptr) return {};
  start();
  std::vector<float> samples;
  std::vector<float> chunk(kRate / 10);
  while (samples.size() < size_t(max_seconds * kRate) && !enough(samples)) {
    const int rc = pa_simple_read(s, chunk.data(), chunk.size() * sizeof(float), &err);
    EXPECT_EQ(rc, 0) << pa_strerror(err);
    if (rc != 0) break;
    samples.insert(samples.end(), chunk.begin(), chunk.end());
  }
  pa_simple_free(s);
  return samples;
}

double rms(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  return v.empty() ? 0.0 : std::sqrt(sum / double(v.size()));
}

class PulseEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testkit::pulse_unavailable_reason();
    ASSERT_TRUE(why.empty()) << why;
  }
};

TEST_F(PulseEnv, SpeechSourceIsHeardAndSilentSourceIsSilent) {
  const auto dir = std::filesystem::temp_directory_path() / "vocarin-audio-env";
  std::filesystem::create_directories(dir);
  const auto wav = dir / "speech.wav";
  ASSERT_TRUE(testkit::synthesize_speech("Hello from the test microphone, one two three.", wav))
      << "espeak-ng could not synthesize speech";

  testkit::VirtualSource speaking("vocarin_env_speech");
  ASSERT_TRUE(speaking.ok()) << "cannot create a virtual source";
  const auto heard = capture(
      speaking.name(), 10.0, [&] { ASSERT_TRUE(speaking.play(wav)); },
      [](const std::vector<float>& v) { return rms(v) > 0.01; });
  EXPECT_GT(rms(heard), 0.01) << "the speech source was captured as silence";

  testkit::VirtualSource silent("vocarin_env_silent");
  ASSERT_TRUE(silent.ok());
  const auto quiet = capture(
      silent.name(), 0.5, [] {}, [](const std::vector<float>&) { return false; });
  EXPECT_LT(rms(quiet), 1e-4) << "an unfed source was not silent";
}

}  // namespace

// The audio side end to end on the test run's PulseAudio daemon: a virtual
// microphone speaks two sentences with a pause between them.
#include <gtest/gtest.h>

#include <future>

#include "audio/mod/audio_commands.hpp"
#include "audio/mod/tests/audio_app_kit.hpp"
#include "kit/audio/audio_kit.hpp"
#include "kit/audio/speech_mix.hpp"
#include "kit/pulse.hpp"

namespace vocarin::audio {
namespace {

namespace kit = testkit::audio;
using namespace std::chrono_literals;

// Plays a synthesized script of known length into a virtual microphone and checks the recording
// against that script: its duration, its one long pause and where the pause falls.
TEST(AudioManagerPulse, TwoSentencesAreCapturedWithAPauseBetweenThem) {
  const std::string why = testkit::pulse_unavailable_reason();
  // A missing daemon fails the test with the reason instead of skipping it.
  ASSERT_TRUE(why.empty()) << why;
  testing::TempFolder scratch;
  auto first = kit::speak_16k("The weather is fine today.", "en", scratch.path());
  auto second = kit::speak_16k("Мы пойдём гулять в парк.", "ru", scratch.path());
  ASSERT_TRUE(first && second);
  // 0.3 s of silence, 4800 samples, before the first sentence.
  std::vector<float> script(16000 * 3 / 10, 0.0f);
  script.insert(script.end(), first->begin(), first->end());
  // The sample at which the two-second silence begins: 4800 plus the length of the first sentence.
  const std::size_t pause_at = script.size();
  script.insert(script.end(), 16000 * 2, 0.0f);
  script.insert(script.end(), second->begin(), second->end());
  script.insert(script.end(), 16000 / 2, 0.0f);
  const auto wav = scratch.path() / "two_sentences.wav";
  ASSERT_TRUE(kit::write_wav16(wav, script, 16000, scratch.path()));

  kit::PacedMic mic(kit::unique_name("vocarin_dictation_mic"), "Dictation_Mic", 48000, 2);
  ASSERT_TRUE(mic.ok());
  auto manager = AudioManagerImpl::for_app();
  testing::AudioApp app([&](const desktop::AppHandle& a) { register_audio_manager(a, manager); });

  std::promise<std::expected<std::vector<MicrophoneInfo>, std::string>> listed;
  list_microphones_command(app.app(), [&](auto r) { listed.set_value(std::move(r)); });
  // Blocks until the callback has run, so the promise captured by reference outlives its use.
  auto mics = listed.get_future().get();
  ASSERT_TRUE(mics) << mics.error();
  // The listed id is this prefix and the source's name; the same text then serves as the
  // microphone setting.
  const std::string id = "wasapi:" + mic.name();
  bool found = false;
  for (const auto& m : *mics)
    if (m.id == id) {
      found = true;
      EXPECT_EQ(m.name, "Dictation_Mic");
      EXPECT_EQ(m.channels, std::optional<std::uint16_t>(2));
    }
  EXPECT_TRUE(found);

  settings::Settings s = settings::Settings::defaults();
  s.selected_microphone = id;
  s.vad_enabled = true;
  // The recording runs before playback begins, so the start of the script is not lost.
  ASSERT_TRUE(manager->start_recording(s, {}));
  const auto started_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(mic.play(wav));
  mic.wait_played();
  // Gives the last samples time to pass from the daemon to the recorder.
  std::this_thread::sleep_for(300ms);
  // Taken before the stop, so the upper bound below needs its 0.2 s for audio captured outside
  // this span.
  const float wall = std::chrono::duration<float>(std::chrono::steady_clock::now() - started_at).count();
  StoppedRecording r = manager->stop_and_classify(false);
  ASSERT_EQ(r.result, RecordingResult::captured) << r.message;
  // The recording holds at least the spoken script and no more than the
  // time it ran.
  const float script_seconds = float(script.size()) / 16000.0f;
  EXPECT_GE(r.seconds, script_seconds - 0.3f);
  EXPECT_LE(r.seconds, wall + 0.2f);
  // One long pause, between the sentences.
  std::vector<PauseMarker> long_pauses;
  // Gaps of up to one second, such as those between words, are dropped, which leaves the
  // two-second silence.
  for (const auto& p : r.pauses)
    if (p.seconds > 1.0f) long_pauses.push_back(p);
  ASSERT_EQ(long_pauses.size(), 1u);
  EXPECT_LT(long_pauses[0].seconds, 2.5f);
  const double at = double(long_pauses[0].position) / 16000.0;
  // The position may lie from 80 % of the first sentence's length up to one second past the
  // silence's start in the script. For a first sentence of 2 s that is 1.6 s to 3.3 s.
  EXPECT_GT(at, double(first->size()) / 16000.0 * 0.8);
  EXPECT_LT(at, double(pause_at) / 16000.0 + 1.0);
  EXPECT_GT(r.samples.size(), first->size() + second->size());
}

TEST(AudioManagerPulse, AnAddedMicrophoneIsAChange) {
  const std::string why = testkit::pulse_unavailable_reason();
  ASSERT_TRUE(why.empty()) << why;
  auto manager = AudioManagerImpl::for_app();
  testing::AudioApp app([&](const desktop::AppHandle& a) { register_audio_manager(a, manager); });
  WatcherOptions options;
  options.period = 200ms;
  std::stop_source stop;
  std::thread watcher([&, token = stop.get_token()] { device_watcher_thread(app.app(), options, token); });
  // Covers the watcher's first listing and about three 200 ms rounds. The microphone must appear
  // after that first listing, or it would be part of the baseline and bring no event.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(app.events("microphones-changed-event").empty());
  kit::PacedMic mic(kit::unique_name("vocarin_plugged_mic"), "Plugged_Mic", 48000, 1);
  ASSERT_TRUE(mic.ok());
  EXPECT_TRUE(testing::eventually([&] { return !app.events("microphones-changed-event").empty(); }, 3s));
  // The stop request ends the watcher's wait early, and the join comes before the app and options
  // it refers to are destroyed.
  stop.request_stop();
  watcher.join();
}

}  // namespace
}  // namespace vocarin::audio

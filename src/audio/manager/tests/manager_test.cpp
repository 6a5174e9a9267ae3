// The audio manager over the recorder's fake backend: reuse of a kept
// recorder, the device and channel choice, keeping open, the four
// outcomes and the refusals.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "audio/manager/tests/manager_kit.hpp"

namespace vocarin::audio {
namespace {

using namespace testing;

// The fixed seed gives the same samples on each run. They are far too quiet for speech yet not
// zero, so they miss the rule for a recording of nothing but zeros.
std::vector<float> quiet_noise(std::size_t n) {
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.0f, 1e-4f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Counts device opens over four recordings: the second reuses the recorder, then a changed
// microphone and a changed channel each cost one more open.
TEST(AudioManager, KeptRecorderIsReusedUntilTheMicrophoneOrChannelChanges) {
  ManagerRig rig;
  auto s = settings_with();
  ASSERT_TRUE(rig.manager->start_recording(s, {}));
  EXPECT_EQ(rig.record(std::vector<float>(8000, 0.1f), true).result, RecordingResult::captured);
  EXPECT_TRUE(rig.manager->has_kept());
  ASSERT_TRUE(rig.manager->start_recording(s, {}));
  EXPECT_EQ(rig.backend->opens.load(), 1);
  EXPECT_EQ(rig.record(std::vector<float>(8000, 0.1f), true).result, RecordingResult::captured);

  // The fake lists a single device, so the sound source stays the same. The setting's text differs
  // from the one the kept recorder was opened for, and that is enough to reopen.
  s.selected_microphone = "fake:mic";
  ASSERT_TRUE(rig.manager->start_recording(s, {}));
  EXPECT_EQ(rig.backend->opens.load(), 2);
  EXPECT_EQ(rig.backend->ids().back(), std::optional<std::string>("fake:mic"));
  EXPECT_EQ(rig.record(std::vector<float>(8000, 0.1f), true).result, RecordingResult::captured);

  s.selected_channel = 0;
  ASSERT_TRUE(rig.manager->start_recording(s, {}));
  EXPECT_EQ(rig.backend->opens.load(), 3);
  (void)rig.stop(true);
}

TEST(AudioManager, DeviceAndChannelChoice) {
  struct Case {
    const char* what;
    std::string microphone;
    std::optional<std::uint32_t> channel;
    // Calls to open_device that one start makes, refused attempts included.
    int opens;
    // The id passed to the last open; empty stands for the default device.
    std::optional<std::string> opened_id;
  };
  // Channel 1 is refused by the fake device, so the manager opens again without a channel, which
  // makes two opens. 65536 does not fit in sixteen bits, so no attempt is made with it and one
  // open is enough.
  const Case cases[] = {
      {"default", "default", std::nullopt, 1, std::nullopt},
      {"a listed id", "fake:mic", std::nullopt, 1, "fake:mic"},
      {"an id no longer listed records from the default", "usb:gone", std::nullopt, 1, std::nullopt},
      {"a channel the device has", "default", 0, 1, std::nullopt},
      {"a channel beyond the device retries once with the mean", "default", 1, 2, std::nullopt},
      {"65536 or more takes the mean at once", "default", 65536, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new rig for each case starts the open count at zero with no kept recorder.
    ManagerRig rig;
    auto s = settings_with([&](settings::Settings& x) {
      x.selected_microphone = c.microphone;
      x.selected_channel = c.channel;
    });
    ASSERT_TRUE(rig.manager->start_recording(s, {})) << c.what;
    EXPECT_EQ(rig.backend->opens.load(), c.opens) << c.what;
    EXPECT_EQ(rig.backend->ids().back(), c.opened_id) << c.what;
    // 6000 frames are 0.375 s, above the 4800-frame minimum, so the result does not come out as
    // too short.
    EXPECT_EQ(rig.record(std::vector<float>(6000, 0.1f)).result, RecordingResult::captured) << c.what;
  }
  // A failed listing also falls back to the default.
  ManagerRig rig;
  rig.backend->list_error = tr::CaptureBackendError{tr::BackendErrorKind::Unavailable, "no endpoints"};
  ASSERT_TRUE(rig.manager->start_recording(settings_with([](auto& x) { x.selected_microphone = "fake:mic"; }), {}));
  // The device exists and could be opened by its id, but without a listing to confirm it the
  // manager asks for the default.
  EXPECT_EQ(rig.backend->ids().back(), std::nullopt);
  (void)rig.stop();
}

TEST(AudioManager, KeepOpenHoldsAfterANormalStopAndClosesAfterAFailure) {
  ManagerRig rig;
  auto s = settings_with([](auto& x) { x.keep_microphone_open = true; });
  ASSERT_TRUE(rig.manager->start_recording(s, {}));
  (void)rig.record(std::vector<float>(8000, 0.1f), true);
  EXPECT_TRUE(rig.manager->has_kept());
  // The stream is still held, so the device itself stayed open and not just the manager's record
  // of it.
  EXPECT_FALSE(rig.backend->inner.stream->released);

  ASSERT_TRUE(rig.manager->start_recording(s, {}));
  rig.feed(std::vector<float>(4000, 0.1f));
  rig.backend->inner.stream->report(tr::CaptureBackendError{tr::BackendErrorKind::Invalidated, "unplugged"});
  // The failure arrives on its own path; waiting for the handler makes sure the stop below finds a
  // recording that has already failed.
  ASSERT_TRUE(fake::eventually([&] { return rig.failures->load() > 0; }));
  // Feeds nothing and just stops. Keeping open is requested, yet the failure wins and the recorder
  // is closed.
  auto r = rig.record({}, true);
  EXPECT_EQ(r.result, RecordingResult::failed);
  EXPECT_TRUE(r.message.starts_with("Микрофон отключился во время записи: ")) << r.message;
  // The 4000 samples fed before the failure are not reported as length.
  EXPECT_EQ(r.seconds, 0.0f);
  EXPECT_FALSE(rig.manager->has_kept());
  EXPECT_FALSE(rig.manager->recording());

  // Without keep-open a normal stop closes too.
  ManagerRig plain;
  ASSERT_TRUE(plain.manager->start_recording(settings_with(), {}));
  (void)plain.record(std::vector<float>(8000, 0.1f), false);
  EXPECT_FALSE(plain.manager->has_kept());
}

TEST(AudioManager, Outcomes) {
  struct Case {
    const char* what;
    // Becomes vad_enabled.
    bool gate;
    std::vector<float> audio;
    RecordingResult result;
    float seconds;
    std::string message;
  };
  // The minimum is 0.3 s: 4800 frames at 16 kHz pass and 4799 do not. Silence is looked at with
  // the gate on, where exact zeros give the failure about a dead microphone and faint noise gives
  // no_speech.
  const Case cases[] = {
      {"4799 frames are too short", false, std::vector<float>(4799, 0.1f), RecordingResult::too_short, 4799 / 16000.0f, ""},
      {"4800 frames are not", false, std::vector<float>(4800, 0.1f), RecordingResult::captured, 0.3f, ""},
      {"exact zeros without the gate are captured", false, std::vector<float>(8000, 0.0f), RecordingResult::captured,
       0.5f, ""},
      {"exact zeros with the gate fail", true, std::vector<float>(8000, 0.0f), RecordingResult::failed, 0.5f,
       kNoSoundMessage},
      {"quiet noise with the gate is no speech", true, quiet_noise(16000), RecordingResult::no_speech, 1.0f, ""},
  };
  for (const Case& c : cases) {
    ManagerRig rig;
    ASSERT_TRUE(rig.manager->start_recording(settings_with([&](auto& x) { x.vad_enabled = c.gate; }), {})) << c.what;
    auto r = rig.record(c.audio);
    EXPECT_EQ(r.result, c.result) << c.what;
    // An exact comparison, which works because the rig's empty packets add no frames: 8000 frames
    // must give 0.5.
    EXPECT_EQ(r.seconds, c.seconds) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    // Audio is handed over for a captured result alone; a recording that is too short comes back
    // without its samples.
    if (c.result == RecordingResult::captured) { EXPECT_EQ(r.samples.size(), c.audio.size()) << c.what; }
    else EXPECT_TRUE(r.samples.empty()) << c.what;
  }
}

// Refused calls must leave the state as it was: the second start, the microphone test and the idle
// close all meet a running recording that has to go on.
TEST(AudioManager, RefusalsAndFailures) {
  ManagerRig rig;
  EXPECT_EQ(rig.manager->stop_recording(false).error(), "Запись не идёт");
  auto stopped = rig.manager->stop_and_classify(false);
  EXPECT_EQ(stopped.result, RecordingResult::failed);
  EXPECT_EQ(stopped.message, "Запись не идёт");

  ASSERT_TRUE(rig.manager->start_recording(settings_with(), {}));
  EXPECT_EQ(rig.manager->start_recording(settings_with(), {}).error(), "Запись уже идёт");
  EXPECT_EQ(rig.manager->run_microphone_test(settings_with(), 10ms).error(), "Запись уже идёт");
  rig.manager->close_idle_recorder();
  EXPECT_TRUE(rig.manager->recording());
  // The kept slot holds the recorder during a recording as well, so has_kept does not mean idle;
  // the close has to look at the recording flag.
  EXPECT_TRUE(rig.manager->has_kept());
  EXPECT_FALSE(rig.backend->inner.stream->released);
  (void)rig.stop();

  fake::Options refusing;
  refusing.open_error = tr::CaptureBackendError{tr::BackendErrorKind::Unavailable, "the endpoint is gone"};
  ManagerRig closed(refusing);
  auto r = closed.manager->start_recording(settings_with(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Не удалось открыть микрофон: ")) << r.error();
  // A failed open must give the recording flag back, or later starts would be refused as already
  // running.
  EXPECT_FALSE(closed.manager->recording());
}

TEST(AudioManager, ADictationDuringTheMicrophoneTestIsRefused) {
  ManagerRig rig;
  // Started before the test because run_microphone_test stops its own recording, and that stop
  // needs packets to answer its pause request.
  rig.start_acking();
  auto s = settings_with([](auto& x) { x.vad_enabled = true; });
  // The call blocks for its duration, so it runs on another thread while this one tries to start a
  // dictation.
  auto test = std::async(std::launch::async, [&] { return rig.manager->run_microphone_test(s, 400ms); });
  // The test sets the same recording flag as a dictation; waiting for it makes sure the start
  // below meets a running test.
  ASSERT_TRUE(fake::eventually([&] { return rig.manager->recording(); }));
  rig.feed(std::vector<float>(3200, 0.05f));
  EXPECT_EQ(rig.manager->start_recording(settings_with(), {}).error(), "Запись уже идёт");
  auto result = test.get();
  rig.stop_acking();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FLOAT_EQ(result->peak, 0.05f);
  EXPECT_TRUE(result->sound_heard);
  // The gate is on, but a constant level is sound without speech.
  EXPECT_FALSE(result->speech_detected);
  EXPECT_FALSE(rig.manager->recording());
}

TEST(AudioManager, TheMicrophoneTestJudgesSoundByItsPeak) {
  struct Case {
    float value;
    bool heard;
  };
  // The limit of 0.02 is inclusive, so the two values sit on either side of it.
  for (const Case c : {Case{0.0199f, false}, Case{0.02f, true}}) {
    ManagerRig rig;
    rig.start_acking();
    auto test = std::async(std::launch::async,
                           [&] { return rig.manager->run_microphone_test(settings_with(), 300ms); });
    ASSERT_TRUE(fake::eventually([&] { return rig.manager->recording(); }));
    rig.feed(std::vector<float>(1600, c.value));
    auto result = test.get();
    rig.stop_acking();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sound_heard, c.heard) << c.value;
    EXPECT_FALSE(result->speech_detected);  // the gate is off
  }
}

}  // namespace
}  // namespace vocarin::audio

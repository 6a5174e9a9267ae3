// The audio side as setup wires it, answering the front end's commands on
// the headless application over the test run's PulseAudio daemon.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/live/live_audio.hpp"
#include "audio/manager/audio_manager.hpp"
#include "product_providers.hpp"
#include "audio/mute/mute.hpp"
#include "kit/audio/audio_kit.hpp"
#include "kit/pulse.hpp"
#include "lib/tests/app_kit.hpp"

namespace vocarin::audio {
namespace {

namespace kit = testkit::audio;
using nlohmann::json;

TEST(MicrophonePulse, SetupWiresTheAudioSideAndTheCommandsAnswerFromIt) {
  const std::string why = testkit::pulse_unavailable_reason();
  ASSERT_TRUE(why.empty()) << why;
  // The generated name is the key that finds this source in the listing below; its label and
  // single channel are compared there as well.
  kit::PacedMic mic(kit::unique_name("vocarin_setup_mic"), "Setup_Mic", 48000, 1);
  ASSERT_TRUE(mic.ok());
  // The default source is state of the daemon, not of this process, so it is remembered here and
  // put back at the end.
  const std::string previous = kit::default_source();
  ASSERT_TRUE(kit::set_default_source(mic.name()));

  vocarin::testing::AssembledApp::Options options;
  // The options are moved into the application on the next line, so the providers have to be in
  // them by now.
  vocarin::add_audio_providers(options.providers);
  vocarin::testing::AssembledApp app(std::move(options));
  ASSERT_TRUE(app.setup_result()) << app.setup_result().error();
  EXPECT_TRUE(audio_manager_of(app.app()));
  // The state is looked up by its interface; the cast then shows that the audio side's own
  // implementation was registered.
  EXPECT_TRUE(std::dynamic_pointer_cast<LiveSlotImpl>(app.app().find_state<vocarin::LiveSlot>()));
  auto mute = std::dynamic_pointer_cast<MuteStateImpl>(app.app().find_state<vocarin::MuteState>());
  ASSERT_TRUE(mute);
  EXPECT_EQ(mute->marker_path(), app.data_dir() / "mute.marker");

  auto mics = app.call("list_microphones");
  ASSERT_TRUE(mics.ok) << mics.json;
  bool found = false;
  // The daemon may list other sources too, so the entry is searched for by id: the prefix
  // "wasapi:" followed by the PulseAudio source name.
  for (const auto& m : json::parse(mics.json))
    if (m["id"] == "wasapi:" + mic.name()) {
      found = true;
      EXPECT_EQ(m["name"], "Setup_Mic");
      EXPECT_EQ(m["is_default"], true);
      EXPECT_EQ(m["channels"], 1);
    }
  EXPECT_TRUE(found) << mics.json;

  auto outputs = app.call("list_output_devices");
  ASSERT_TRUE(outputs.ok) << outputs.json;
  EXPECT_FALSE(json::parse(outputs.json).empty());

  auto test = app.call("test_microphone");
  ASSERT_TRUE(test.ok) << test.json;
  const auto t = json::parse(test.json);
  // The peak's value is left open, while the two verdicts below must both be false.
  EXPECT_TRUE(t["peak"].is_number());
  EXPECT_EQ(t["sound_heard"], false);  // the microphone is silent
  EXPECT_EQ(t["speech_detected"], false);

  auto level = app.call("get_audio_level");
  ASSERT_TRUE(level.ok);
  EXPECT_TRUE(json::parse(level.json).is_number());

  auto preview = app.call("preview_feedback_sound");
  ASSERT_TRUE(preview.ok);
  EXPECT_EQ(preview.json, "null");
  kit::set_default_source(previous);
}

}  // namespace
}  // namespace vocarin::audio

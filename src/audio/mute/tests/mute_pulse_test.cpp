// Muting the test run's default PulseAudio sink through the MMDevice layer,
// and the repair of a mute left by a run that was killed mid-recording.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/mod/tests/audio_app_kit.hpp"
#include "audio/mute/mute.hpp"
#include "kit/audio/audio_kit.hpp"
#include "kit/pulse.hpp"

namespace vocarin::audio {
namespace {

namespace kit = testkit::audio;

bool sink_muted(const std::string& sink) {
  std::string out;
  kit::pactl({"get-sink-mute", sink}, &out);
  return out.find("yes") != std::string::npos;
}

TEST(MutePulse, TheDefaultSinkIsMutedAndUnmuted) {
  const std::string why = testkit::pulse_unavailable_reason();
  ASSERT_TRUE(why.empty()) << why;
  const std::string sink = kit::default_sink();
  ASSERT_FALSE(sink.empty());
  kit::pactl({"set-sink-mute", sink, "0"});
  MmdeviceMuteControl control;
  EXPECT_EQ(control.default_render_endpoint_id(), sink);
  EXPECT_EQ(control.endpoint_is_muted(sink), std::optional<bool>(false));
  EXPECT_EQ(control.endpoint_is_muted("vocarin_no_such_sink"), std::nullopt);

  testing::TempFolder folder;
  auto state = restore_mute_marker(std::make_unique<MmdeviceMuteControl>(), folder.path() / kMuteMarkerName);
  state->mute_for_recording();
  EXPECT_TRUE(sink_muted(sink));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / kMuteMarkerName));
  state->unmute_after_recording();
  EXPECT_FALSE(sink_muted(sink));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / kMuteMarkerName));
}

TEST(MutePulse, AMarkerLeftByAKilledRunIsUndoneAtTheNextStart) {
  const std::string why = testkit::pulse_unavailable_reason();
  ASSERT_TRUE(why.empty()) << why;
  const std::string sink = kit::default_sink();
  kit::pactl({"set-sink-mute", sink, "0"});
  testing::TempFolder folder;
  const auto marker = folder.path() / kMuteMarkerName;

  // The run that dies: it mutes for a recording and is killed before the
  // unmute. It is forked before this process talks to the sound server.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto state = restore_mute_marker(std::make_unique<MmdeviceMuteControl>(), marker);
    state->mute_for_recording();
    const char c = 1;
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(sink_muted(sink));
  ASSERT_TRUE(std::filesystem::exists(marker));

  auto state = restore_mute_marker(std::make_unique<MmdeviceMuteControl>(), marker);
  EXPECT_FALSE(sink_muted(sink));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(state->muted(), std::nullopt);
}

}  // namespace
}  // namespace vocarin::audio

// Server states of our own: a second private daemon without sources, and a
// server address where no daemon listens. Each binary points the process's
// audio system at its server before first use.
#include <cstdlib>

#include "pulse_support.hpp"

namespace {

using namespace pulse_support;
namespace kit = testkit::audio;

#ifdef VOCARIN_NO_DAEMON
TEST(PulseNoDaemon, ServerAddressWithoutDaemonIsHostUnavailable) {
  auto list = audio_enumerate_devices();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, AudioErrorKind::HostUnavailable);
  EXPECT_EQ(list.error().display(),
            "Failed to enumerate audio endpoints: OS Error -2004287472 (FormatMessageW() has no "
            "text for this code) (os error -2004287472)");
  EXPECT_FALSE(audio_default_input_device());
}
#else
TEST(PulseSecondDaemon, NoSourcesMeansNoDefaultInputAndListingWorks) {
  kit::SecondDaemon daemon;
  ASSERT_TRUE(daemon.ok());
  setenv("PULSE_SERVER", daemon.server().c_str(), 1);
  EXPECT_FALSE(audio_default_input_device());
  auto list = audio_enumerate_devices();
  ASSERT_TRUE(list) << list.error().display();
  std::size_t inputs = 0;
  while (auto d = audio_devices_next(*list)) inputs += audio_supports_input(*d);
  EXPECT_EQ(inputs, 0u);

  // A source added later is seen by the same connection.
  kit::PacedMic mic("vocarin_second_mic", "Second_Mic", 16000, 1, daemon.server());
  ASSERT_TRUE(mic.ok());
  ASSERT_TRUE(kit::set_default_source(mic.name(), daemon.server()));
  auto d = audio_default_input_device();
  ASSERT_TRUE(d);
  EXPECT_EQ(audio_device_name(*d).value(), "Second_Mic");
}
#endif

}  // namespace

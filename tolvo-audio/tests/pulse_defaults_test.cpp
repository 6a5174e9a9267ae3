// Defaults on the test run's daemon. These tests change the server's
// default source, so they hold the run's defaults lock and put the old
// default back.
#include <thread>

#include "pulse_support.hpp"

namespace {

using namespace pulse_support;
namespace kit = testkit::audio;
namespace pa = platform::audio;

class PulseDefaults : public Pulse {
 protected:
  void SetUp() override {
    Pulse::SetUp();
    // Taken before the test body changes anything, so TearDown can restore the default that was in
    // force when this test began.
    saved_source = kit::default_source();
  }
  void TearDown() override {
    // Runs after the test body's locals, its mics and streams included, are gone. An empty name
    // means no default was recorded, and the server is then left alone.
    if (!saved_source.empty()) kit::set_default_source(saved_source);
    Pulse::TearDown();
  }
  std::string saved_source;
};

TEST_F(PulseDefaults, DefaultsAreTheServersAndAMonitorCountsAsNone) {
  kit::PacedMic mic(kit::unique_name("vocarin_default_mic"), "Default_Mic", 48000, 1);
  ASSERT_TRUE(mic.ok());
  ASSERT_TRUE(kit::set_default_source(mic.name()));
  auto d = audio_default_input_device();
  ASSERT_TRUE(d);
  // The id is the server's source name, while the display name is the description given to the
  // mic.
  EXPECT_EQ(audio_device_id(*d).value(), mic.name());
  EXPECT_EQ(audio_device_name(*d).value(), "Default_Mic");

  auto enumerator = audio_enumerator();
  std::shared_ptr<pa::Device> render;
  ASSERT_EQ(enumerator->get_default_audio_endpoint(pa::DataFlow::eRender, pa::Role::eConsole, &render),
            pa::S_OK);
  std::u16string id;
  render->get_id(&id);
  // Each UTF-16 unit is narrowed to one char, which keeps ASCII names intact but would garble
  // others.
  EXPECT_EQ(std::string(id.begin(), id.end()), kit::default_sink());

  // The mic's feed sink has a monitor that the server accepts as default source, yet the library
  // must report no default input for it.
  ASSERT_TRUE(kit::set_default_source(mic.name() + "_feed.monitor"));
  EXPECT_FALSE(audio_default_input_device());
  // The handle from before the change looks the default up again on each request, so it now fails
  // instead of still answering "Default_Mic".
  auto name = audio_device_name(*d);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().display(), "Default device not found");
}

TEST_F(PulseDefaults, DefaultInputStreamReportsAMoveAndKeepsDelivering) {
  kit::PacedMic a(kit::unique_name("vocarin_move_a"), "Move_A", 48000, 2);
  // Both mics share rate and channel count, so the stream's format still fits after the move.
  kit::PacedMic b(kit::unique_name("vocarin_move_b"), "Move_B", 48000, 2);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(kit::set_default_source(a.name()));
  auto d = audio_default_input_device();
  ASSERT_TRUE(d);
  auto format = audio_default_input_config(*d);
  ASSERT_TRUE(format) << format.error().display();
  Collector c;
  auto s = build_capture_stream<float>(*d, {format->channels, format->sample_rate, {}}, c.data(),
                                       c.error());
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_TRUE(audio_stream_command(*s));
  // Shows that capture from the first mic is running before the default changes.
  ASSERT_TRUE(c.wait([](Collector& x) { return x.packets > 5; }));

  ASSERT_TRUE(kit::set_default_source(b.name()));
  ASSERT_TRUE(c.wait([](Collector& x) { return !x.errors.empty(); }));
  EXPECT_EQ(c.errors[0].kind, AudioErrorKind::StreamInvalidated);
  EXPECT_FALSE(c.errors[0].message.has_value());
  std::size_t after;
  {
    std::lock_guard lock(c.mutex);
    // Counting starts at the report of the move, so audio captured before it cannot satisfy the
    // next wait. With two channels at 48000 Hz, the 48000 further samples are half a second.
    after = c.samples_at_last_error;
  }
  ASSERT_TRUE(c.wait([after](Collector& x) { return x.samples.size() > after + 48000; }))
      << "capture stopped after the move";
}

TEST_F(PulseDefaults, LastCaptureDeviceGoingIsReported) {
  kit::PacedMic a(kit::unique_name("vocarin_last_a"), "Last_A", 48000, 1);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(kit::set_default_source(a.name()));
  auto d = audio_default_input_device();
  ASSERT_TRUE(d);
  Collector c;
  auto s = build_capture_stream<float>(*d, {1, 48000, {}}, c.data(), c.error());
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_TRUE(audio_stream_command(*s));
  ASSERT_TRUE(c.wait([](Collector& x) { return x.packets > 5; }));
  // With only monitors left as candidates the default counts as none.
  ASSERT_TRUE(kit::set_default_source(a.name() + "_feed.monitor"));
  ASSERT_TRUE(c.wait([](Collector& x) { return !x.errors.empty(); }));
  // A move to another mic gives StreamInvalidated; having no default left gives this kind instead.
  EXPECT_EQ(c.errors[0].kind, AudioErrorKind::DeviceNotAvailable);
}

}  // namespace

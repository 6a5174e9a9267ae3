// Capture through the PulseAudio backing against the test run's daemon.
// Every test makes its own uniquely named devices and looks only at those.
#include <map>
#include <thread>

#include "pulse_support.hpp"

namespace {

using namespace pulse_support;
namespace kit = testkit::audio;
namespace pa = platform::audio;

TEST_F(Pulse, ListingShowsSourcesAndSinksButNoMonitors) {
  kit::PacedMic mic(kit::unique_name("vocarin_list_mic"), "Listing_Mic", 44100, 1);
  ASSERT_TRUE(mic.ok());
  const std::string sink = kit::unique_name("vocarin_list_out");
  // The returned number is kept for unloading; a negative one means the sink was not made.
  const int sink_module = kit::load_module({"module-null-sink", "sink_name=" + sink,
                                            "sink_properties=device.description=Listing_Out"});
  ASSERT_GE(sink_module, 0);

  std::map<std::string, std::pair<std::string, bool>> seen;
  auto list = audio_enumerate_devices();
  ASSERT_TRUE(list) << list.error().display();
  while (auto d = audio_devices_next(*list)) {
    auto id = audio_device_id(*d);
    auto name = audio_device_name(*d);
    ASSERT_TRUE(id && name);
    seen[*id] = {*name, audio_supports_input(*d)};
  }
  // Unloaded before the checks below, so a failing one cannot leave the sink on the shared daemon.
  kit::unload_module(sink_module);

  ASSERT_TRUE(seen.contains(mic.name()));
  EXPECT_EQ(seen[mic.name()], (std::pair<std::string, bool>{"Listing_Mic", true}));
  ASSERT_TRUE(seen.contains(sink));
  EXPECT_EQ(seen[sink], (std::pair<std::string, bool>{"Listing_Out", false}));
  // The sink that feeds the mic is listed like other sinks; only its monitor is hidden.
  EXPECT_TRUE(seen.contains(mic.name() + "_feed"));
  for (const auto& [id, entry] : seen) EXPECT_FALSE(id.ends_with(".monitor")) << id;

}

TEST_F(Pulse, PreferredFormatIsFloatAtTheSourceRateAndChannels) {
  kit::PacedMic mic(kit::unique_name("vocarin_format_mic"), "Format_Mic", 44100, 1);
  ASSERT_TRUE(mic.ok());
  auto d = find_endpoint(mic.name());
  ASSERT_TRUE(d);
  auto f = audio_default_input_config(*d);
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(f->sample_format, SampleFormat::F32);
  EXPECT_EQ(f->sample_rate, 44100u);
  EXPECT_EQ(f->channels, 1);
  // A 10 ms period and no buffer-size limits.
  EXPECT_EQ(f->buffer_range.range, (BufferRange::Frames{441, 441}));

  // Anything but the mix format is refused: no conversion is asked for.
  Collector c;
  // Rate and channels match the source, so the sample type alone causes the refusal.
  auto s = build_capture_stream<std::int16_t>(*d, {1, 44100, {}}, [](auto, auto) {}, c.error());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, AudioErrorKind::UnsupportedConfig);
}

TEST_F(Pulse, PacedMicDeliversTheToneAtRealTimePace) {
  kit::PacedMic mic(kit::unique_name("vocarin_tone_mic"), "Tone_Mic", 48000, 2);
  ASSERT_TRUE(mic.ok());
  const auto wav = dir / "tone.wav";
  ASSERT_TRUE(kit::make_tone(wav, 440, 48000, 2, 4.0));
  auto d = find_endpoint(mic.name());
  ASSERT_TRUE(d);
  Collector c;
  auto s = build_capture_stream<float>(*d, {2, 48000, {}}, c.data(), c.error());
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_TRUE(audio_stream_command(*s));
  // Packets flow even while no file plays. Waiting for one before play() means the start of the
  // tone is not missed.
  ASSERT_TRUE(c.wait([](Collector& x) { return x.packets > 0; }));
  ASSERT_TRUE(mic.play(wav));

  // Over a window of wall time the stream delivers that much audio.
  auto count = [&c] {
    std::lock_guard lock(c.mutex);
    return c.samples.size();
  };
  // The clock is read before the first count and again after the second, so the window covers the
  // whole counted span. The tolerance of 0.3 s absorbs the small excess and packet granularity.
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t n0 = count();
  std::this_thread::sleep_for(2s);
  const std::size_t n1 = count();
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Samples are interleaved: 192000 of them, divided by 2 channels and 48000 Hz, are 2 s.
  const double delivered = double(n1 - n0) / 2 / 48000;
  EXPECT_NEAR(delivered, window, 0.3) << "delivered " << delivered << " s in " << window << " s";

  // Waits for one second of stereo audio between the first and last loud sample.
  ASSERT_TRUE(c.wait([](Collector& x) { return loud_part(x.samples, 2).size() > 2 * 48000; }))
      << "the tone was not heard";
  std::vector<float> got;
  {
    // The stream is still running here, so the copy needs the lock.
    std::lock_guard lock(c.mutex);
    got = c.samples;
  }
  *s = CaptureStream{};
  EXPECT_TRUE(c.errors.empty()) << (c.errors.empty() ? "" : c.errors[0].display());
  // An odd count would mean that a packet had split a stereo frame.
  ASSERT_EQ(got.size() % 2, 0u);
  const auto tone = loud_part(got, 2);
  EXPECT_NEAR(tone_hz(tone, 2, 48000), 440.0, 3.0);
  // A sine of amplitude A has an RMS of A divided by the square root of 2, so this asks for an
  // amplitude above about 0.28.
  EXPECT_GT(rms(tone), 0.2);
}

TEST_F(Pulse, RemovingTheSourceEndsAnEndpointStream) {
  kit::PacedMic mic(kit::unique_name("vocarin_gone_mic"), "Gone_Mic", 48000, 1);
  ASSERT_TRUE(mic.ok());
  // This handle names one fixed endpoint. Its stream has no other device to follow, so losing the
  // source is final, unlike with the default input.
  auto d = find_endpoint(mic.name());
  ASSERT_TRUE(d);
  Collector c;
  auto s = build_capture_stream<float>(*d, {1, 48000, {}}, c.data(), c.error());
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_TRUE(audio_stream_command(*s));
  ASSERT_TRUE(c.wait([](Collector& x) { return x.packets > 5; }));
  mic.remove();
  ASSERT_TRUE(c.wait([](Collector& x) { return !x.errors.empty(); }));
  EXPECT_EQ(c.errors[0].kind, AudioErrorKind::DeviceNotAvailable);
  EXPECT_EQ(c.errors[0].display(),
            "OS Error -2004287484 (FormatMessageW() has no text for this code) (os error "
            "-2004287484)");
  // The loop ended.
  std::expected<void, AudioError> play;
  // The error callback can run before the loop has closed its command channel, so a command may
  // still succeed for a moment. Polling stops at the first refusal or after about a second of
  // sleeping.
  for (int i = 0; i < 500 && (play = audio_stream_command(*s)); ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(play);
}

TEST_F(Pulse, SinkMuteReadAndSet) {
  const std::string sink = kit::unique_name("vocarin_mute_out");
  const int module = kit::load_module({"module-null-sink", "sink_name=" + sink});
  ASSERT_GE(module, 0);
  auto d = find_endpoint(sink);
  ASSERT_TRUE(d);
  std::shared_ptr<pa::EndpointVolume> volume;
  ASSERT_EQ(d->device()->activate_endpoint_volume(&volume), pa::S_OK);
  // Starts as true so that the check for false proves get_mute() wrote the value.
  bool muted = true;
  ASSERT_EQ(volume->get_mute(&muted), pa::S_OK);
  EXPECT_FALSE(muted);
  ASSERT_EQ(volume->set_mute(true), pa::S_OK);
  std::string out;
  // Asks the server by another route, which shows that the mute reached the sink and not just this
  // volume object.
  kit::pactl({"get-sink-mute", sink}, &out);
  EXPECT_NE(out.find("yes"), std::string::npos) << out;
  ASSERT_EQ(volume->get_mute(&muted), pa::S_OK);
  EXPECT_TRUE(muted);
  ASSERT_EQ(volume->set_mute(false), pa::S_OK);
  ASSERT_EQ(volume->get_mute(&muted), pa::S_OK);
  EXPECT_FALSE(muted);
  kit::unload_module(module);
  // The volume object outlives its sink, and calls on it then return this error.
  EXPECT_EQ(volume->get_mute(&muted), pa::AUDCLNT_E_DEVICE_INVALIDATED);
}

}  // namespace

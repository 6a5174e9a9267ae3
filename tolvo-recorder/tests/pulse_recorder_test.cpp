// The whole recorder on the test run's PulseAudio daemon: a 48000 Hz stereo
// virtual microphone recorded at 16000 Hz mono, as the application opens it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/audio/audio_kit.hpp"
#include "kit/pulse.hpp"
#include "tolvo_recorder/recorder.hpp"

namespace {

using namespace tolvo_recorder;
using namespace std::chrono_literals;
namespace kit = testkit::audio;

// Checks each chunk's shape as it is delivered and counts its valid frames. The state is shared
// because the recorder owns the sink.
struct CountingSink : RecordingSink {
  struct State {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<int> chunks{0};
    std::atomic<bool> shape_ok{true};
  };
  explicit CountingSink(std::shared_ptr<State> s) : state(std::move(s)) {}
  void on_chunk(const ChunkView& c) override {
    // The flag only ever goes from true to false, so one bad chunk is remembered. A partly filled
    // chunk must still hold 256 samples; `valid_frames` tells how many are real.
    if (c.sample_rate != 16000 || c.channels != 1 || c.samples.size() != 256) state->shape_ok = false;
    state->frames += c.valid_frames;
    ++state->chunks;
  }
  std::shared_ptr<State> state;
};

TEST(RecorderPulse, CapturesAVirtualMicrophoneAt16000Hz) {
  const std::string why = testkit::pulse_unavailable_reason();
  ASSERT_TRUE(why.empty()) << why;
  // A unique name keeps this microphone apart from others on the same daemon, and the device ID
  // below is built from it.
  kit::PacedMic mic(kit::unique_name("vocarin_recorder_mic"), "Recorder_Mic", 48000, 2);
  ASSERT_TRUE(mic.ok());

  RecorderConfig config;
  config.device = "wasapi:" + mic.name();
  config.sample_rate = 16000;
  config.frames_per_chunk = 256;
  // Averaging turns the two device channels into the single output channel checked below.
  config.channel_mode = ChannelMode::mean();
  auto opened = recorder_open_for_app(config);
  ASSERT_TRUE(opened) << recorder_error_display(opened.error());
  Recorder& r = **opened;
  EXPECT_EQ(r.device_rate(), 48000u);
  EXPECT_EQ(r.device_channels(), 2);
  EXPECT_EQ(r.output_rate(), 16000u);
  EXPECT_EQ(r.output_channels(), 1);

  auto state = std::make_shared<CountingSink::State>();
  ASSERT_TRUE(recorder_start(r, std::make_unique<CountingSink>(state)));
  const auto until = std::chrono::steady_clock::now() + 10s;
  // 8000 frames are half a second at 16000 Hz. If they don't arrive within 10 s the loop ends
  // anyway, and the frame check after the stop reports it.
  while (state->frames.load() < 8000 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  auto stopped = recorder_stop(r);
  ASSERT_TRUE(stopped) << recorder_error_display(stopped.error());
  EXPECT_TRUE(std::holds_alternative<RecordingEnd::Stopped>(stopped->stats.end.value));
  EXPECT_GE(state->frames.load(), 8000u);
  EXPECT_TRUE(state->shape_ok.load());
  EXPECT_TRUE(recorder_close(r));
}

}  // namespace

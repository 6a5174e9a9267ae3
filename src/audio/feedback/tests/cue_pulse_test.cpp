// Cues played on the test run's PulseAudio daemon into null sinks and
// recorded from their monitors; the output list; no output device at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "audio/feedback/feedback.hpp"
#include "audio/mod/tests/audio_app_kit.hpp"
#include "kit/audio/audio_kit.hpp"
#include "kit/audio/speech_mix.hpp"
#include "kit/process.hpp"
#include "kit/pulse.hpp"

namespace vocarin::audio {
namespace {

namespace kit = testkit::audio;
using namespace std::chrono_literals;

// A null sink with a description; gone with the object.
struct NullSink {
  // The parameters share the members' names and are already moved from when the body runs, so the
  // body has to read this->name and this->description.
  NullSink(std::string name, std::string description) : name(std::move(name)), description(std::move(description)) {
    module = kit::load_module({"module-null-sink", "sink_name=" + this->name, "rate=48000", "channels=2",
                               "sink_properties=device.description=" + this->description});
  }
  // Unloading goes by the index that load_module returned, so other modules on the daemon stay as
  // they are.
  ~NullSink() { kit::unload_module(module); }
  std::string name, description;
  int module = -1;
};

// Records a sink's monitor while it lives; `samples` stops and reads it.
class MonitorRecording {
 public:
  // The WAV file is named after the sink, so recordings of two sinks can run side by side in one
  // folder.
  MonitorRecording(const std::string& sink, const std::filesystem::path& dir)
      : wav_(dir / (sink + ".wav")), dir_(dir),
        recorder_({"parecord", "--device=" + sink + ".monitor", "--channels=1", "--rate=44100",
                   "--format=float32le", "--file-format=wav", wav_.string()}) {
    // Recording begins once the daemon lists the recorder's stream.
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Polls every 20 ms for at most 5 s, then goes on whether or not the stream has appeared.
    while (std::chrono::steady_clock::now() < until && !streams_from(sink + ".monitor"))
      std::this_thread::sleep_for(20ms);
    // A sound played before the recorder takes data would be missing from the file, so a listed
    // stream gets another 200 ms.
    std::this_thread::sleep_for(200ms);
  }
  // Joins two pactl tables: the sources give the index for a name, and the second column of each
  // source output names the source it reads. With a source line "7 x.monitor" and an output line
  // "12 7", the source x.monitor has a reader. Indexes are compared as text, and an unknown source
  // gives false.
  static bool streams_from(const std::string& source) {
    std::string sources, outputs;
    kit::pactl({"list", "short", "sources"}, &sources);
    kit::pactl({"list", "short", "source-outputs"}, &outputs);
    // The source's index is the first column of its line.
    std::istringstream lines(sources);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream cols(line);
      std::string index, name;
      cols >> index >> name;
      if (name != source) continue;
      std::istringstream outs(outputs);
      for (std::string o; std::getline(outs, o);) {
        std::istringstream oc(o);
        std::string oi, src;
        oc >> oi >> src;
        if (src == index) return true;
      }
    }
    return false;
  }
  std::vector<float> samples() {
    // The end of a cue may still be on its way through the daemon when the play call returns. The
    // pause lets it reach the file, and the recorder must have stopped before sox reads that file.
    std::this_thread::sleep_for(300ms);
    recorder_.stop();
    const auto raw = dir_ / (wav_.stem().string() + ".f32");
    // Turns the WAV into headerless 32-bit floats for read_f32. A failed conversion gives an empty
    // vector, which audible_seconds counts as 0 seconds.
    if (testkit::run_command({"sox", wav_.string(), "-e", "floating-point", "-b", "32", "-t", "raw", raw.string()}) != 0)
      return {};
    return kit::read_f32(raw).value_or(std::vector<float>{});
  }

 private:
  std::filesystem::path wav_, dir_;
  // Declared after wav_ because its command line is built from that path, and members are
  // initialised in order of declaration.
  testkit::ChildProcess recorder_;
};

// Seconds between the first and the last clearly audible sample; 0 when silent.
double audible_seconds(const std::vector<float>& s) {
  // A first index equal to the size means that nothing audible was found. With the first loud
  // sample at 441 and the last at 7496, the result is 7056 / 44100 = 0.16 s. Quiet stretches
  // between the two count as well.
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::fabs(s[i]) > 0.01f) {
      first = std::min(first, i);
      last = i;
    }
  return first < s.size() ? double(last - first + 1) / 44100.0 : 0.0;
}

settings::Settings cue_settings(std::string device, float volume = 0.5f) {
  settings::Settings s = settings::Settings::defaults();
  s.audio_feedback = true;
  s.selected_output_device = std::move(device);
  s.audio_feedback_volume = volume;
  return s;
}

// The member order matters: the old default is read before the sinks exist. The destructor body
// runs before the members go, so the default is restored while both sinks are still loaded.
struct TwoSinks {
  std::string previous_default = kit::default_sink();
  NullSink a{kit::unique_name("vocarin_cue_a"), "Cue_Speakers_A"};
  NullSink b{kit::unique_name("vocarin_cue_b"), "Cue_Headset_B"};
  TwoSinks() { kit::set_default_sink(a.name); }
  ~TwoSinks() { kit::set_default_sink(previous_default); }
};

// Devices are matched by their description, not by the sink name. The counters make a missing
// device and a doubled one fail alike.
TEST(CuePulse, TheOutputListShowsTheSinksWithTheDefault) {
  const std::string why = testkit::pulse_unavailable_reason();
  ASSERT_TRUE(why.empty()) << why;
  TwoSinks sinks;
  auto list = list_output_devices();
  ASSERT_TRUE(list) << list.error();
  int a = 0, b = 0;
  for (const auto& d : *list) {
    if (d.name == "Cue_Speakers_A") {
      ++a;
      EXPECT_TRUE(d.is_default);
    }
    if (d.name == "Cue_Headset_B") {
      ++b;
      EXPECT_FALSE(d.is_default);
    }
  }
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

// Start has 7056 samples, 0.160 s at 44100 Hz. The tolerance covers the quiet edges of the tones,
// which stay below the audible threshold. A name without a device, such as "Removed_Speakers" or
// the capitalised "Default", has to fall back to the default sink a.
TEST(CuePulse, TheSavedNameChoosesTheDeviceAndTheCueLastsItsLength) {
  const std::string why = testkit::pulse_unavailable_reason();
  ASSERT_TRUE(why.empty()) << why;
  TwoSinks sinks;
  testing::TempFolder dir;
  struct Case {
    const char* saved;
    bool on_b;
  };
  for (const Case c : {Case{"default", false}, Case{"Cue_Headset_B", true}, Case{"Removed_Speakers", false},
                       Case{"Default", false}}) {
    // Both monitors record before the cue starts, so a cue on the wrong sink is noticed too.
    MonitorRecording on_a(sinks.a.name, dir.path()), on_b(sinks.b.name, dir.path());
    auto played = play_feedback_cue(cue_settings(c.saved), FeedbackCue::Start);
    ASSERT_TRUE(played) << played.error();
    const double heard_a = audible_seconds(on_a.samples()), heard_b = audible_seconds(on_b.samples());
    const double heard = c.on_b ? heard_b : heard_a;
    EXPECT_NEAR(heard, 0.160, 0.03) << c.saved;
    // An exact comparison works here, because audible_seconds returns the constant 0.0 when no
    // sample passes its threshold.
    EXPECT_EQ(c.on_b ? heard_a : heard_b, 0.0) << c.saved;
  }
}

TEST(CuePulse, VolumeZeroIsSilentButTakesTheCuesLength) {
  const std::string why = testkit::pulse_unavailable_reason();
  ASSERT_TRUE(why.empty()) << why;
  TwoSinks sinks;
  testing::TempFolder dir;
  MonitorRecording on_a(sinks.a.name, dir.path());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(play_feedback_cue(cue_settings("default", 0.0f), FeedbackCue::Error));
  // The Error cue has 10143 samples, which is 230 ms at 44100 Hz, so the call may not return
  // before the silent cue has played out.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 230ms);
  auto got = on_a.samples();
  EXPECT_EQ(audible_seconds(got), 0.0);
}

struct ServerOverride {
  explicit ServerOverride(const std::string& server) {
    // The value is copied before setenv runs, since a later setenv may invalidate the pointer from
    // getenv.
    if (const char* p = std::getenv("PULSE_SERVER")) previous = p;
    setenv("PULSE_SERVER", server.c_str(), 1);
  }
  ~ServerOverride() { setenv("PULSE_SERVER", previous.c_str(), 1); }
  std::string previous;
};

TEST(CuePulse, WithoutAnOutputDeviceTheFailureIsPrintedAndTheCallReturns) {
  const std::string why = testkit::pulse_unavailable_reason();
  ASSERT_TRUE(why.empty()) << why;
  kit::SecondDaemon empty;
  ASSERT_TRUE(empty.ok());
  // Declared after the daemon and so destroyed before it: the variable no longer names that server
  // when the daemon object goes.
  ServerOverride server(empty.server());
  ::testing::internal::CaptureStderr();
  play_cue_if_enabled(cue_settings("default"), FeedbackCue::Start);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed.starts_with("audio cue failed: ")) << printed;
  // Exactly one newline means that the failure is reported once and on a single line.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;

  ::testing::internal::CaptureStderr();
  // Nothing waits for a thread here, so the message must have been written by the time this call
  // returns.
  preview_cue_thread(cue_settings("default"));
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("audio cue preview failed: "));
}

TEST(CuePulse, CuesOffOpenNothing) {
  // A server that does not exist would fail any attempt to open a device.
  ServerOverride server("unix:/nonexistent/vocarin/pulse");
  auto s = cue_settings("default");
  s.audio_feedback = false;
  ::testing::internal::CaptureStderr();
  // A failed open would print a line, as the test above shows, so empty output means that no
  // device was tried.
  play_cue_if_enabled(s, FeedbackCue::Start);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vocarin::audio

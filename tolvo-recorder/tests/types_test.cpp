/*
 * Table-driven checks of the recorder's plain value code: config validation, the rule between two
 * timings, error texts, the microphone consent decision and duration formatting. Most tests walk a
 * table in one loop, build the input from each case and compare the result with the text or kind
 * written beside it. The consent test feeds scripted values through the interface the system
 * reader also implements, then asks the system reader once. The tests share no state and can run
 * in whatever order.
 */
#include <gtest/gtest.h>

#include "backend/permission/consent.hpp"
#include "lib/durations.hpp"
#include "tolvo_recorder/types.hpp"

namespace {

using namespace tolvo_recorder;
using namespace std::chrono_literals;

TEST(RecorderConfigCheck, ValidationTable) {
  // An empty detail means the config must pass, otherwise it is the exact error text. Both rate
  // limits are inclusive: 1000 and 768000 pass, 999 and 768001 fail. The last row breaks both
  // rules, and its text shows that the rate is checked before the chunk size.
  struct Case {
    std::optional<std::uint32_t> rate;
    std::optional<std::size_t> chunk;
    std::optional<std::string> detail;
  } cases[] = {
      {1000, {}, std::nullopt},
      {768000, 1, std::nullopt},
      {999, {}, "sample_rate 999 Hz is outside 1000..=768000 Hz"},
      {768001, {}, "sample_rate 768001 Hz is outside 1000..=768000 Hz"},
      {{}, 0, "frames_per_chunk must be at least 1"},
      {5, 0, "sample_rate 5 Hz is outside 1000..=768000 Hz"},
  };
  for (const auto& c : cases) {
    RecorderConfig config;
    config.sample_rate = c.rate;
    config.frames_per_chunk = c.chunk;
    const auto e = validate_recorder_config(config);
    if (!c.detail) {
      EXPECT_FALSE(e.has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), ErrorKind::UnsupportedFormat);
    EXPECT_EQ(e->detail(), c.detail);
    // The config is judged alone, before a device or a stream exists, so the error has neither to
    // report.
    EXPECT_FALSE(e->device().has_value());
    EXPECT_FALSE(e->elapsed().has_value());
  }
}

TEST(RecorderTimingsDeathTest, StopDeadlineMustExceedPauseBound) {
  RecorderTimings t = RecorderTimings::application();
  t.stop_deadline = t.pause_ack_bound;
  // Equality is already fatal, and one nanosecond more is enough to pass. The passing call below
  // runs in the test process itself, so dying there would end the whole run.
  EXPECT_DEATH(check_timings(t), "stop's deadline must exceed the pause-acknowledgement bound");
  t.stop_deadline = t.pause_ack_bound + 1ns;
  check_timings(t);
}

TEST(RecorderErrorText, DisplayTable) {
  DeviceInfo mic{"wasapi:{1}", "Mic", "WASAPI", 2, 0, true, true};
  // The elapsed time is printed in seconds with one decimal: 40 ms gives 0.0, 50 ms gives 0.1 and
  // 12340 ms gives 12.3. The SinkStalled row has a device, yet its text does not name it.
  struct Case {
    ErrorKind kind;
    std::optional<DeviceInfo> device;
    std::optional<Duration> elapsed;
    std::optional<std::string> detail;
    std::string text;
  } cases[] = {
      {ErrorKind::DeviceLost, std::nullopt, std::nullopt, std::nullopt, "the input device disconnected"},
      {ErrorKind::DeviceLost, mic, std::nullopt, std::nullopt, "Mic (WASAPI) disconnected"},
      {ErrorKind::SinkStalled, mic, std::nullopt, std::nullopt, "the sink stopped returning"},
      {ErrorKind::Stalled, mic, 40ms, std::nullopt, "Mic (WASAPI) stopped delivering audio 0.0 s into the stream"},
      {ErrorKind::DeviceLost, mic, 12340ms, "gone",
       "Mic (WASAPI) disconnected 12.3 s into the stream: gone"},
      {ErrorKind::Processing, std::nullopt, 50ms, "x",
       "audio processing failed (a bug in tolvo-recorder) 0.1 s into the stream: x"},
  };
  for (const auto& c : cases) {
    RecorderError e(c.kind);
    e.set_device(c.device).set_elapsed(c.elapsed).set_detail(c.detail);
    EXPECT_EQ(recorder_error_display(e), c.text);
    // A copy is deep and equal.
    RecorderError copy = e;
    // Changing the original after the copy was taken exposes a shared detail: the copy would then
    // print the new text.
    e.set_detail("changed");
    EXPECT_EQ(recorder_error_display(copy), c.text);
  }
  EXPECT_EQ(error_kind_name(ErrorKind::CloseTimedOut), "CloseTimedOut");
  EXPECT_EQ(error_kind_level(ErrorKind::NoAudio), platform::log::Level::Warn);
}

TEST(RecorderErrorText, MicDeniedExplanationComesFirst) {
  const auto bare = mic_denied_error(RecorderError(ErrorKind::PermissionDenied));
  EXPECT_EQ(bare.detail(), std::string(kMicDeniedExplanation));
  auto with = RecorderError(ErrorKind::PermissionDenied);
  with.set_detail("Access is denied.");
  EXPECT_EQ(mic_denied_error(with).detail(), std::string(kMicDeniedExplanation) + ": Access is denied.");
}

struct ScriptedConsent : ConsentReader {
  std::array<std::optional<std::u16string>, 3> values;
  std::array<std::optional<std::u16string>, 3> read_values() override { return values; }
};

// Keeps the terminating zero as part of the value, so u"Deny" becomes five code units and the
// decision has to cope with it.
std::optional<std::u16string> v(std::u16string s) { return s + u'\0'; }

TEST(Consent, Table) {
  // A Deny wins even beside a missing or overlong value. Allowed needs three exact matches: lower
  // case, a missing value or a longer text gives NotDetermined.
  struct Case {
    std::array<std::optional<std::u16string>, 3> values;
    MicConsent want;
  } cases[] = {
      {{v(u"Deny"), v(u"Allow"), v(u"Allow")}, MicConsent::Denied},
      {{v(u"Allow"), v(u"Allow"), v(u"Deny")}, MicConsent::Denied},
      {{v(u"Allow"), v(u"Allow"), v(u"Allow")}, MicConsent::Allowed},
      {{v(u"allow"), v(u"Allow"), v(u"Allow")}, MicConsent::NotDetermined},
      {{v(u"Allow"), v(u"Allow"), std::nullopt}, MicConsent::NotDetermined},
      {{v(u"Allow"), v(u"Allow"), v(u"AllowAllowAllowA")}, MicConsent::NotDetermined},
      {{v(u"Deny"), std::nullopt, v(u"AllowAllowAllowA")}, MicConsent::Denied},
  };
  for (const auto& c : cases) {
    ScriptedConsent r;
    r.values = c.values;
    EXPECT_EQ(mic_consent_denied(r), c.want);
  }
  SystemConsentReader system;
  EXPECT_EQ(mic_consent_denied(system), MicConsent::Allowed);
}

TEST(Durations, ShortAndDebugForms) {
  // The short form keeps one decimal from microseconds up, while the debug form keeps the digits
  // it needs and drops trailing zeros, so 2 s is "2s".
  EXPECT_EQ(duration_short(12500us), "12.5ms");
  EXPECT_EQ(duration_short(1500ms), "1.5s");
  EXPECT_EQ(duration_short(250ns), "250ns");
  EXPECT_EQ(duration_short(3us), "3.0µs");
  EXPECT_EQ(duration_debug(1500ms), "1.5s");
  EXPECT_EQ(duration_debug(12345678ns), "12.345678ms");
  EXPECT_EQ(duration_debug(2s), "2s");
  EXPECT_EQ(duration_debug(0ns), "0ns");
}

}  // namespace

/*
 * Keeps the wording and log level of the error kinds in one table and builds an error's display
 * text from it. The accessors look a kind up by its numeric value, and recorder_error_display
 * joins the chosen text with the device, elapsed time and detail the error carries. The timing
 * bounds, their check and the config validation stand beside it; a bad config comes back as an
 * error, while bad timings abort the process.
 */
#include <cstdio>
#include <cstdlib>
#include <format>

#include "tolvo_recorder/types.hpp"

namespace tolvo_recorder {
namespace {

struct KindTexts {
  std::string_view name;
  std::string_view long_text;
  std::string_view short_text;  // empty: none
  platform::log::Level level;
};

using L = platform::log::Level;
// Rows are indexed by the numeric value of ErrorKind, so their order must match the enum's. A row
// added or moved on one side alone gives other kinds the wrong texts and levels.
constexpr KindTexts kKinds[] = {
    {"DeviceUnavailable", "no input device is available", "is not available", L::Error},
    {"DeviceBusy", "the input device is in use by another application", "is in use by another application", L::Error},
    {"PermissionDenied", "microphone access was denied", "access was denied", L::Warn},
    {"UnsupportedFormat", "the requested format is not supported", "cannot deliver the requested format", L::Error},
    {"InvalidChannel", "the requested channel does not exist", "has no such channel", L::Error},
    {"OpenTimedOut", "the input device did not finish opening in time", "did not finish opening in time", L::Error},
    {"NoAudio", "the input device never delivered audio", "never delivered audio", L::Warn},
    {"DeviceLost", "the input device disconnected", "disconnected", L::Warn},
    {"StreamInvalidated", "the input stream was invalidated", "stream was invalidated", L::Warn},
    {"Stalled", "the input device stopped delivering audio", "stopped delivering audio", L::Warn},
    {"SinkStalled", "the sink stopped returning", "", L::Error},
    {"Backend", "the audio backend reported an error", "reported an error", L::Warn},
    {"Processing", "audio processing failed (a bug in tolvo-recorder)", "", L::Error},
    {"AlreadyRecording", "a recording is already active", "", L::Error},
    {"NotRecording", "there is no recording to stop", "", L::Error},
    {"StopFromSink", "stop cannot be called from inside the sink", "", L::Error},
    {"CloseTimedOut", "the input device did not finish closing in time", "did not finish closing in time", L::Error},
};

const KindTexts& texts(ErrorKind k) { return kKinds[static_cast<std::size_t>(k)]; }

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

RecorderTimings RecorderTimings::application() {
  using namespace std::chrono_literals;
  // Matched to the fields of RecorderTimings by position, so reordering those fields changes what
  // these values mean.
  return {10s, 5s, 1s, 10s, 5s, 10s, 2s, 5s, 50ms};
}

// Equal values abort too, since stop needs time left after waiting for the acknowledgement.
void check_timings(const RecorderTimings& t) {
  if (t.stop_deadline <= t.pause_ack_bound) {
    std::fputs("stop's deadline must exceed the pause-acknowledgement bound\n", stderr);
    std::abort();
  }
}

std::string_view error_kind_name(ErrorKind kind) { return texts(kind).name; }
std::string_view error_kind_long_text(ErrorKind kind) { return texts(kind).long_text; }
// Kinds without a short text yield nothing, which makes recorder_error_display use the long text
// even when the device is known.
std::optional<std::string_view> error_kind_short_text(ErrorKind kind) {
  const auto s = texts(kind).short_text;
  if (s.empty()) return std::nullopt;
  return s;
}
platform::log::Level error_kind_level(ErrorKind kind) { return texts(kind).level; }

// A DeviceLost error with device Mic, host Host, 12.34 s elapsed and detail "unplugged" reads "Mic
// (Host) disconnected 12.3 s into the stream: unplugged".
std::string recorder_error_display(const RecorderError& e) {
  std::string out;
  const auto short_text = error_kind_short_text(e.kind());
  if (e.device() && short_text)
    out = std::format("{} ({}) {}", e.device()->name, e.device()->host, *short_text);
  else
    out = std::string(error_kind_long_text(e.kind()));
  if (e.elapsed()) out += std::format(" {:.1f} s into the stream", seconds(*e.elapsed()));
  if (e.detail()) out += std::format(": {}", *e.detail());
  return out;
}

// Returns the first problem found, or nothing for a valid config. Absent fields pass, and both
// rate limits are themselves accepted.
std::optional<RecorderError> validate_recorder_config(const RecorderConfig& c) {
  constexpr std::uint32_t kMin = 1000, kMax = 768000;
  if (c.sample_rate && (*c.sample_rate < kMin || *c.sample_rate > kMax))
    return RecorderError(ErrorKind::UnsupportedFormat)
        .set_detail(std::format("sample_rate {} Hz is outside {}..={} Hz", *c.sample_rate, kMin, kMax));
  if (c.frames_per_chunk && *c.frames_per_chunk == 0)
    return RecorderError(ErrorKind::UnsupportedFormat).set_detail("frames_per_chunk must be at least 1");
  return std::nullopt;
}

// Puts the explanation in front of an existing detail, so the original text is kept.
RecorderError mic_denied_error(RecorderError e) {
  if (e.detail())
    e.set_detail(std::format("{}: {}", kMicDeniedExplanation, *e.detail()));
  else
    e.set_detail(std::string(kMicDeniedExplanation));
  return e;
}

}  // namespace tolvo_recorder

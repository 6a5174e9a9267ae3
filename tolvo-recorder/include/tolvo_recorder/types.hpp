// The recorder's public vocabulary: the open-time request, time bounds,
// errors, device facts, sinks and what a stopped recording reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/log/log.hpp"
#include "tolvo_recorder/chunk.hpp"

namespace tolvo_recorder {

using Duration = std::chrono::nanoseconds;

struct ChannelMode {
  enum Tag : std::uint16_t { All = 0, Mean = 1, Single = 2 };
  Tag tag = Mean;
  std::uint16_t index = 0;  // the device channel of Single, from 0

  static ChannelMode all() { return {All, 0}; }
  static ChannelMode mean() { return {Mean, 0}; }
  static ChannelMode single(std::uint16_t i) { return {Single, i}; }
};

struct RecorderConfig {
  std::optional<std::size_t> frames_per_chunk;
  std::optional<std::string> device;
  std::optional<std::uint32_t> sample_rate;
  ChannelMode channel_mode;
  bool pause_when_idle = false;
};

struct RecorderTimings {
  Duration open_timeout;
  Duration release_bound;
  Duration delivery_join_bound;
  Duration first_audio_bound;
  Duration callback_gap_bound;
  Duration delivery_progress_bound;
  Duration pause_ack_bound;
  Duration stop_deadline;
  Duration watchdog_tick;

  // The application's bounds.
  static RecorderTimings application();
};

// Stops the program when stop's deadline does not exceed the
// pause-acknowledgement bound (a programming error).
void check_timings(const RecorderTimings& timings);

enum class ErrorKind : std::uint8_t {
  DeviceUnavailable, DeviceBusy, PermissionDenied, UnsupportedFormat, InvalidChannel,
  OpenTimedOut, NoAudio, DeviceLost, StreamInvalidated, Stalled, SinkStalled, Backend,
  Processing, AlreadyRecording, NotRecording, StopFromSink, CloseTimedOut,
};

std::string_view error_kind_name(ErrorKind kind);
std::string_view error_kind_long_text(ErrorKind kind);
// Nothing for the kinds that never name the device.
std::optional<std::string_view> error_kind_short_text(ErrorKind kind);
platform::log::Level error_kind_level(ErrorKind kind);

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string host;
  std::optional<std::uint16_t> channels;
  std::uint32_t duplicate_index = 0;
  bool is_default = false;
  bool stable_id = false;
  bool operator==(const DeviceInfo&) const = default;
};

// One owned record, deep-copied on copy.
class RecorderError {
 public:
  struct Record {
    ErrorKind kind;
    std::optional<DeviceInfo> device;
    std::optional<std::string> detail;
    std::optional<Duration> elapsed;
  };

  explicit RecorderError(ErrorKind kind) : r_(std::make_unique<Record>(Record{kind, {}, {}, {}})) {}
  RecorderError(const RecorderError& o) : r_(std::make_unique<Record>(*o.r_)) {}
  RecorderError& operator=(const RecorderError& o) {
    if (this != &o) r_ = std::make_unique<Record>(*o.r_);
    return *this;
  }
  RecorderError(RecorderError&&) noexcept = default;
  RecorderError& operator=(RecorderError&&) noexcept = default;

  ErrorKind kind() const { return r_->kind; }
  const std::optional<DeviceInfo>& device() const { return r_->device; }
  const std::optional<std::string>& detail() const { return r_->detail; }
  const std::optional<Duration>& elapsed() const { return r_->elapsed; }
  RecorderError& set_detail(std::optional<std::string> d) {
    r_->detail = std::move(d);
    return *this;
  }
  RecorderError& set_device(std::optional<DeviceInfo> d) {
    r_->device = std::move(d);
    return *this;
  }
  RecorderError& set_elapsed(std::optional<Duration> e) {
    r_->elapsed = e;
    return *this;
  }

 private:
  std::unique_ptr<Record> r_;
};

std::string recorder_error_display(const RecorderError& e);

// Checks run before anything is started; the first failing one wins.
std::optional<RecorderError> validate_recorder_config(const RecorderConfig& config);

// The consent explanation, put before any detail of a PermissionDenied error.
RecorderError mic_denied_error(RecorderError e);
inline constexpr std::string_view kMicDeniedExplanation =
    "microphone access is denied for desktop apps (Settings > Privacy & security > Microphone: "
    "\"Microphone access\", \"Let apps access your microphone\", and \"Let desktop apps access "
    "your microphone\" must all be on)";

enum class MicConsent { Allowed, Denied, NotDetermined };

struct RecordingEnd {
  struct Stopped {};
  struct Failed {
    RecorderError error;
  };
  struct SinkPanicked {
    std::string message;
  };
  std::variant<Stopped, Failed, SinkPanicked> value;
};

struct RecordingStats {
  RecordingEnd end;
  std::uint64_t dropped_frames = 0;
};

// Receives a recording's chunks on the delivery thread; must return promptly.
class RecordingSink {
 public:
  virtual ~RecordingSink() = default;
  virtual void on_chunk(const ChunkView& chunk) = 0;
};

}  // namespace tolvo_recorder

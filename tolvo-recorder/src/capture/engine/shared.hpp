// What one recorder's threads share: counters and flags, set-once facts,
// the command sets, and the first-failure rule.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "backend/backend.hpp"
#include "platform/channel/channel.hpp"
#include "platform/clock/clock.hpp"
#include "tolvo_recorder/types.hpp"

namespace tolvo_recorder {

// A value written once and then read without locking.
template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;
  ~SetOnce() { delete value_.load(); }

  // Stores the value unless one is stored; true when this call stored it.
  bool set(T value) {
    std::lock_guard lock(write_);
    if (value_.load(std::memory_order_relaxed)) return false;
    value_.store(new T(std::move(value)), std::memory_order_release);
    return true;
  }
  const T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::mutex write_;
  std::atomic<T*> value_{nullptr};
};

struct StopReply {
  std::unique_ptr<RecordingSink> sink;
  RecordingStats stats;
};

struct DeliveryCommand {
  struct Start {
    std::unique_ptr<RecordingSink> sink;
  };
  struct Stop {
    platform::channel::Sender<StopReply> reply;
  };
  struct Close {};
  std::variant<Start, Stop, Close> command;
  platform::clock::Instant sent_at;
};

struct DeviceCommand {
  struct StreamError {
    CaptureBackendError error;
  };
  struct FailureRecorded {};
  struct Release {};
  struct SetActive {
    bool active;
  };
  std::variant<StreamError, FailureRecorded, Release, SetActive> command;
};

inline constexpr std::string_view kLibTarget = "tolvo_recorder";
inline constexpr std::string_view kEngineTarget = "tolvo_recorder::capture::engine";
inline constexpr std::string_view kWatchdogTarget = "tolvo_recorder::capture::watchdog";

// The watchdog's bookkeeping of its last round: the instant of the pass and
// the time since the library's epoch at that pass.
struct LastTick {
  platform::clock::Instant at;
  Duration since_epoch{};
};

struct RecorderShared {
  explicit RecorderShared(std::shared_ptr<const platform::clock::Clock> clk,
                          platform::channel::Sender<DeviceCommand> commands = {})
      : clock(std::move(clk)), device_commands(std::move(commands)) {}

  std::shared_ptr<const platform::clock::Clock> clock;
  platform::channel::Sender<DeviceCommand> device_commands;
  std::atomic<std::uint64_t> ring_dropped{0};
  std::atomic<std::uint64_t> callbacks_with_audio{0};
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> pause_acknowledged{false};
  SetOnce<RecorderError> failure;
  SetOnce<DeviceInfo> device_info;
  SetOnce<platform::clock::Instant> stream_started_at;
  std::atomic<std::uint64_t> delivery_progress{0};
  std::atomic<std::uint64_t> platform_xruns{0};

  std::mutex recording_mutex;
  std::optional<platform::clock::Instant> recording_started_at;
  std::mutex tick_mutex;
  std::optional<LastTick> last_tick;

  platform::clock::Instant now() const { return clock->now(); }
};

// A new error of this kind with the device facts and the time since the
// stream started, when known.
RecorderError make_recorder_error(const RecorderShared& shared, ErrorKind kind);

// Records the error unless a failure is recorded already; wakes the device
// thread when it recorded it. Returns the recorder's first failure.
RecorderError set_failure(RecorderShared& shared, RecorderError error);

// The stream error callback: overruns after the first audio are counted,
// refused real-time priority is ignored, everything else goes to the
// device thread.
RecorderErrorCallback make_stream_error_callback(platform::channel::Sender<DeviceCommand> commands,
                                                 std::shared_ptr<RecorderShared> shared);

}  // namespace tolvo_recorder

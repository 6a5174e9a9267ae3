// A capture backend driven by the test thread: the test calls the stream's
// data and error callbacks itself, can hold open until released, and can
// make the build or the health check fail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "backend/backend.hpp"

namespace fake {

using namespace tolvo_recorder;

// The test, the opened device and the stream share one of these through a shared_ptr, so a test
// can still read `released` after the stream is gone. `mutex` guards the two callbacks and
// `health`; the atomics are read and set without it.
struct StreamState {
  std::mutex mutex;
  RecorderDataCallback data;
  RecorderErrorCallback error;
  std::optional<CaptureBackendError> health;
  std::atomic<int> health_calls{0};
  std::atomic<int> set_active_calls{0};
  std::atomic<bool> built{false};
  std::atomic<bool> released{false};
  std::atomic<bool> throw_in_health{false};
  std::atomic<bool> block_release{false};  // the stream's release hangs while set

  // Plays the capture thread: one packet of f32 samples.
  void push(const std::vector<float>& samples) {
    // The lock stays held while the callback runs, so the stream's destructor can't clear a
    // callback in the middle of a call. A callback that calls push or report on the same state
    // would deadlock.
    std::lock_guard lock(mutex);
    if (data) data(TaggedSamples{samples.data(), samples.size(), SampleKind::F32});
  }
  void report(CaptureBackendError e) {
    std::lock_guard lock(mutex);
    if (error) error(e);
  }
};

class Stream final : public RecorderStream {
 public:
  explicit Stream(std::shared_ptr<StreamState> s) : s_(std::move(s)) {}
  // The order matters: wait out `block_release`, clear both callbacks under the lock, then set
  // `released`. A test that sees `released` therefore knows that a later push or report reaches no
  // callback.
  ~Stream() override {
    while (s_->block_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard lock(s_->mutex);
      s_->data = nullptr;
      s_->error = nullptr;
    }
    s_->released = true;
  }
  void set_active(bool) override { ++s_->set_active_calls; }
  std::optional<CaptureBackendError> check_health() override {
    std::optional<CaptureBackendError> h;
    {
      std::lock_guard lock(s_->mutex);
      h = s_->health;
    }
    // Counted before the throw, so a check that throws still shows up in `health_calls`.
    ++s_->health_calls;
    if (s_->throw_in_health) throw std::runtime_error("health exploded");
    return h;
  }

 private:
  std::shared_ptr<StreamState> s_;
};

struct Options {
  DeviceInfo info{"fake:mic", "Fake Mic", "WASAPI", 1, 0, true, true};
  InputFormat format{16000, 1, SampleKind::F32};
  std::optional<CaptureBackendError> open_error;
  std::optional<CaptureBackendError> build_error;
  bool precheck = false;
  MicConsent consent = MicConsent::Allowed;
};

class Opened final : public OpenedDevice {
 public:
  Opened(Options o, std::shared_ptr<StreamState> s) : o_(std::move(o)), s_(std::move(s)) {}
  const DeviceInfo& info() const override { return o_.info; }
  InputFormat input_format() const override { return o_.format; }
  std::expected<std::unique_ptr<RecorderStream>, CaptureBackendError> build_stream(
      RecorderDataCallback data, RecorderErrorCallback error) && override {
    // Fails before anything is stored: `built` stays false and the shared state keeps no callback.
    if (o_.build_error) return std::unexpected(*o_.build_error);
    {
      std::lock_guard lock(s_->mutex);
      s_->data = std::move(data);
      s_->error = std::move(error);
    }
    s_->built = true;
    return std::make_unique<Stream>(s_);
  }

 private:
  Options o_;
  std::shared_ptr<StreamState> s_;
};

class Backend final : public CaptureBackend {
 public:
  explicit Backend(Options o = {}) : options(std::move(o)) {}

  std::expected<std::vector<DeviceInfo>, CaptureBackendError> list_inputs() override {
    return std::vector<DeviceInfo>{options.info};
  }
  std::expected<std::unique_ptr<OpenedDevice>, CaptureBackendError> open_device(
      const std::optional<std::string>&) override {
    {
      // The wait comes before the look at `open_error`, so a held open can still end in a failure.
      // The requested device ID is ignored.
      std::unique_lock lock(gate_mutex_);
      gate_cv_.wait(lock, [&] { return !hold_; });
    }
    if (options.open_error) return std::unexpected(*options.open_error);
    // The options are copied here, so changing them later doesn't affect a device that is already
    // open; the stream state is shared, not copied.
    return std::make_unique<Opened>(options, stream);
  }
  MicConsent microphone_consent() override { return options.consent; }
  bool consent_precheck() override { return options.precheck; }

  // Makes open block until `release_open`.
  void hold_open() {
    std::lock_guard lock(gate_mutex_);
    hold_ = true;
  }
  void release_open() {
    {
      std::lock_guard lock(gate_mutex_);
      hold_ = false;
    }
    gate_cv_.notify_all();
  }

  Options options;
  // One state serves every open of this backend, and nothing resets its flags or counters between
  // streams.
  std::shared_ptr<StreamState> stream = std::make_shared<StreamState>();

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool hold_ = false;
};

// Waits (bounded) until the predicate holds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The predicate is tried before the clock, so one that already holds returns true without
  // sleeping.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace fake

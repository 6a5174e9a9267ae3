// The audio manager over the recorder's fake backend: a scripted device
// list, a count of device opens with the ids asked for, short bounds, and
// a microphone that the test feeds with exact frame counts.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/manager/audio_manager.hpp"
#include "fake_backend.hpp"

namespace vocarin::audio::testing {

namespace tr = tolvo_recorder;
using namespace std::chrono_literals;

// The nine bounds are given by position, so this list must keep the order in which RecorderTimings
// takes them.
inline tr::RecorderTimings short_timings() { return tr::RecorderTimings{2s, 2s, 1s, 10s, 5s, 10s, 300ms, 1s, 10ms}; }

// Wraps the fake backend and puts its own listing in front of it. Listing and opening are
// independent here, so a test can make the listing fail while opening still works.
class ScriptedBackend final : public tr::CaptureBackend {
 public:
  explicit ScriptedBackend(fake::Options o = {}) : inner(std::move(o)) { listing = {inner.options.info}; }

  std::expected<std::vector<tr::DeviceInfo>, tr::CaptureBackendError> list_inputs() override {
    std::lock_guard lock(mutex);
    if (list_error) return std::unexpected(*list_error);
    return listing;
  }
  std::expected<std::unique_ptr<tr::OpenedDevice>, tr::CaptureBackendError> open_device(
      const std::optional<std::string>& id) override {
    {
      std::lock_guard lock(mutex);
      // Recorded before the open is tried, so a refused open leaves its id too. An empty optional
      // means the default device was asked for. The lock ends before the inner open, which
      // therefore never runs under it.
      opened_ids.push_back(id);
    }
    ++opens;
    return inner.open_device(id);
  }
  tr::MicConsent microphone_consent() override { return inner.microphone_consent(); }
  bool consent_precheck() override { return inner.consent_precheck(); }

  void set_listing(std::vector<tr::DeviceInfo> l) {
    std::lock_guard lock(mutex);
    listing = std::move(l);
  }
  std::vector<std::optional<std::string>> ids() {
    std::lock_guard lock(mutex);
    return opened_ids;
  }

  fake::Backend inner;
  std::atomic<int> opens{0};
  std::mutex mutex;
  std::vector<tr::DeviceInfo> listing;
  std::optional<tr::CaptureBackendError> list_error;
  std::vector<std::optional<std::string>> opened_ids;
};

struct ManagerRig {
  std::shared_ptr<ScriptedBackend> backend;
  std::shared_ptr<AudioManagerImpl> manager;
  // Shared with the failure handler, which holds its own reference and so can still count if it is
  // called after the rig is gone.
  std::shared_ptr<std::atomic<int>> failures = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> acking{false};
  std::thread acker;

  explicit ManagerRig(fake::Options o = {}) : backend(std::make_shared<ScriptedBackend>(std::move(o))) {
    manager = std::make_shared<AudioManagerImpl>(backend, short_timings(),
                                                 [f = failures](tr::RecorderError) { ++*f; });
  }
  // A test that leaves early through an ASSERT may still have the thread running, and destroying a
  // joinable std::thread terminates the program.
  ~ManagerRig() { stop_acking(); }

  // The microphone delivers exactly these samples (in 160-frame packets).
  void feed(const std::vector<float>& samples) {
    // The last packet carries the remainder: 400 samples go out as 160, 160 and 80.
    for (std::size_t at = 0; at < samples.size(); at += 160) {
      const std::size_t n = std::min<std::size_t>(160, samples.size() - at);
      backend->inner.stream->push(std::vector<float>(samples.begin() + std::ptrdiff_t(at),
                                                     samples.begin() + std::ptrdiff_t(at + n)));
    }
  }
  // While a stop runs, empty packets answer the recorder's pause request
  // without adding audio.
  void start_acking() {
    // Set before the thread starts, or its loop could read false and end at once. Call stop_acking
    // before starting again, since assigning to a joinable thread terminates the program.
    acking = true;
    acker = std::thread([this] {
      while (acking) {
        backend->inner.stream->push({});
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void stop_acking() {
    acking = false;
    // The joinable check makes a second call, or one without a start, do nothing.
    if (acker.joinable()) acker.join();
  }
  // Feeds, lets the delivery take it all, and stops with classification.
  StoppedRecording record(const std::vector<float>& samples, bool keep_open = false) {
    feed(samples);
    // A fixed wait, not a handshake: a stop that came earlier could miss samples, and the tests
    // compare exact counts.
    std::this_thread::sleep_for(100ms);
    start_acking();
    StoppedRecording r = manager->stop_and_classify(keep_open);
    stop_acking();
    return r;
  }
  std::expected<CapturedAudio, std::string> stop(bool keep_open = false) {
    start_acking();
    auto r = manager->stop_recording(keep_open);
    stop_acking();
    return r;
  }
};

// The gate is off unless the change turns it on; the change runs last, so it can override that.
inline settings::Settings settings_with(std::function<void(settings::Settings&)> change = {}) {
  settings::Settings s = settings::Settings::defaults();
  s.vad_enabled = false;
  if (change) change(s);
  return s;
}

}  // namespace vocarin::audio::testing

// Helpers of the PulseAudio tests: finding endpoints and collecting what a
// stream delivers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kit/audio/audio_kit.hpp"
#include "kit/pulse.hpp"
#include "tolvo_audio/device.hpp"
#include "tolvo_audio/stream.hpp"

namespace pulse_support {

using namespace tolvo_audio;
using namespace std::chrono_literals;

// Compares ids exactly and skips entries whose id cannot be read. A failed listing and a missing
// device both give nullopt, so a caller cannot tell them apart.
inline std::optional<AudioDevice> find_endpoint(const std::string& id) {
  auto list = audio_enumerate_devices();
  if (!list) return std::nullopt;
  while (auto d = audio_devices_next(*list)) {
    auto got = audio_device_id(*d);
    if (got && *got == id) return d;
  }
  return std::nullopt;
}

// The callbacks keep a pointer to this object, so it must outlive the stream: declare it before
// the stream. The mutex guards the fields that the callbacks write.
struct Collector {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<float> samples;
  std::size_t packets = 0;
  std::vector<AudioError> errors;
  // Each new error overwrites this, so it belongs to the newest entry in errors.
  std::size_t samples_at_last_error = 0;

  DataCallback<float> data() {
    return [this](std::span<const float> s, const CaptureTimestamps&) {
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), s.begin(), s.end());
      ++packets;
      cv.notify_all();
    };
  }
  ErrorCallback error() {
    return [this](const AudioError& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e);
      samples_at_last_error = samples.size();
      cv.notify_all();
    };
  }
  // The predicate runs with the mutex held, so it may read the fields directly but must not lock.
  // The result is false if it still does not hold at the time limit.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
};

// Frequency from upward zero crossings of one channel.
inline double tone_hz(const std::vector<float>& interleaved, int channels, std::uint32_t rate) {
  std::size_t first = 0, last = 0, crossings = 0;
  // Looks at the first channel only, comparing each frame with the one before it.
  for (std::size_t i = channels; i < interleaved.size(); i += channels) {
    if (interleaved[i - channels] < 0 && interleaved[i] >= 0) {
      if (crossings == 0) first = i / channels;
      last = i / channels;
      ++crossings;
    }
  }
  // One crossing marks no full period, and first equals last then, which would divide by zero
  // below.
  if (crossings < 2) return 0;
  // N crossings enclose N - 1 periods: 441 crossings spread over 48000 frames at 48000 Hz give 440
  // Hz.
  return double(crossings - 1) * rate / double(last - first);
}

inline double rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0 : std::sqrt(s / double(v.size()));
}

// The loud part of a recording (where the tone plays).
inline std::vector<float> loud_part(const std::vector<float>& v, int channels) {
  std::size_t begin = 0, end = v.size();
  while (begin < end && std::fabs(v[begin]) < 0.05f) ++begin;
  while (end > begin && std::fabs(v[end - 1]) < 0.05f) --end;
  // Both ends round down to a frame boundary so that the first channel stays first. With two
  // channels, begin 7 becomes 6 and end 11 becomes 10. Silence gives an empty result.
  begin -= begin % channels;
  end -= end % channels;
  return std::vector<float>(v.begin() + long(begin), v.begin() + long(end));
}

class Pulse : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testkit::pulse_unavailable_reason();
    // A fatal failure here keeps the test body from running, so a missing server shows as a failed
    // test with its reason.
    ASSERT_TRUE(why.empty()) << why;
    dir = std::filesystem::temp_directory_path() / testkit::audio::unique_name("vocarin-pulse");
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};

}  // namespace pulse_support

// Event-driven shared-mode capture streams: one capture thread per stream
// ("wasapi_in") hands every packet to the data callback; failures go to the
// error callback. Build, then `Play`, then release.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "platform/audio/mmdevice.hpp"
#include "platform/channel/channel.hpp"
#include "tolvo_audio/device.hpp"
#include "tolvo_audio/traits.hpp"

namespace tolvo_audio {

enum class StreamCommand { Play, Close };

// What the capture loop hands on: interleaved samples (count of samples,
// not frames) and their format.
struct CaptureData {
  const void* data = nullptr;
  std::size_t len = 0;
  SampleFormat format = SampleFormat::F32;
};

using RawDataCallback = std::function<void(const CaptureData&, const CaptureTimestamps&)>;
using ErrorCallback = std::function<void(const AudioError&)>;
template <class T>
using DataCallback = std::function<void(std::span<const T>, const CaptureTimestamps&)>;

// The error callback behind the mutex it is always called with.
struct SharedErrorCallback {
  std::mutex mutex;
  ErrorCallback callback;
};

// The changed flag and event a watch signals; held by its notification
// client and by the capture loop.
struct WatchSignal {
  std::shared_ptr<pa::Event> event;
  std::atomic<bool> changed{false};
  pa::DataFlow flow = pa::DataFlow::eCapture;
};

struct DefaultDeviceWatch {
  std::shared_ptr<pa::DeviceEnumerator> enumerator;
  std::shared_ptr<pa::NotificationClient> client;
  std::shared_ptr<WatchSignal> signal;
  bool event_open = true;
};

std::expected<DefaultDeviceWatch, AudioError> default_device_watch_new(pa::DataFlow flow);
void default_device_watch_release(DefaultDeviceWatch& watch);

// Everything the capture thread owns.
struct CaptureContext {
  std::shared_ptr<pa::AudioClient> client;
  std::shared_ptr<pa::CaptureClient> capture;
  std::shared_ptr<pa::AudioClock> clock;
  std::shared_ptr<pa::Event> audio_event;
  std::shared_ptr<pa::Event> command_event;
  platform::channel::Receiver<StreamCommand> commands;
  std::shared_ptr<WatchSignal> watch;  // for a watched stream
  std::uint32_t buffer_frames = 0;
  std::uint16_t bytes_per_frame = 0;
  SampleFormat sample_format = SampleFormat::F32;
  bool playing = false;
};

struct ReadyFlag {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
};

class CaptureStream {
 public:
  CaptureStream() = default;
  CaptureStream(CaptureStream&&) noexcept = default;
  CaptureStream& operator=(CaptureStream&& other) noexcept;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  // Releases the stream (audio_stream_drop).
  ~CaptureStream();

  bool valid() const { return static_cast<bool>(commands_); }

 private:
  friend std::expected<CaptureStream, AudioError> build_capture_stream_raw(
      const AudioDevice&, const CaptureConfig&, SampleFormat, RawDataCallback, ErrorCallback,
      Timeout);
  friend std::expected<void, AudioError> audio_stream_command(CaptureStream&);
  friend void audio_stream_drop(CaptureStream&);

  platform::channel::Sender<StreamCommand> commands_;
  std::shared_ptr<pa::Event> command_event_;
  std::thread thread_;
  std::shared_ptr<ReadyFlag> ready_;
  std::optional<DefaultDeviceWatch> watch_;
};

// The configuration checks, in order, before anything is touched.
std::expected<void, AudioError> audio_check_stream_config(const CaptureConfig& config);
// The buffer duration in 100 ns units for a request (0: system default).
std::int64_t buffer_duration_100ns(const CaptureConfig& config);

std::expected<CaptureStream, AudioError> build_capture_stream_raw(
    const AudioDevice& device, const CaptureConfig& config, SampleFormat format,
    RawDataCallback data, ErrorCallback error, Timeout timeout = std::nullopt);

// The typed adaptor: checks that the data is of the stream's own type.
template <class T>
RawDataCallback typed_data_callback(DataCallback<T> callback) {
  return [callback = std::move(callback)](const CaptureData& d, const CaptureTimestamps& t) {
    if (d.format != SampleTraits<T>::format) {
      std::fputs("host supplied incorrect sample type\n", stderr);
      std::abort();
    }
    callback(std::span<const T>(static_cast<const T*>(d.data), d.len), t);
  };
}

template <class T>
std::expected<CaptureStream, AudioError> build_capture_stream(const AudioDevice& device,
                                                              const CaptureConfig& config,
                                                              DataCallback<T> data,
                                                              ErrorCallback error,
                                                              Timeout timeout = std::nullopt) {
  return build_capture_stream_raw(device, config, SampleTraits<T>::format,
                                  typed_data_callback<T>(std::move(data)), std::move(error),
                                  timeout);
}

// Sends `Play` and wakes the capture thread.
std::expected<void, AudioError> audio_stream_command(CaptureStream& stream);
// Ends the capture thread (joined, or detached when called on it), then
// releases the watch.
void audio_stream_drop(CaptureStream& stream);

// The loop of the capture thread; returns when the stream ends.
void capture_run_loop(CaptureContext& ctx, const RawDataCallback& data,
                      const std::shared_ptr<SharedErrorCallback>& error,
                      std::span<std::int32_t> i24_scratch);

}  // namespace tolvo_audio

// Audio endpoints: the per-thread apartment, the process-wide enumerator,
// device handles, listing, names, identifiers, the preferred input format,
// audio clients (direct or by asynchronous activation), and errors from
// failed calls.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio/mmdevice.hpp"
#include "tolvo_audio/traits.hpp"

namespace tolvo_audio {

namespace pa = platform::audio;
using Timeout = std::optional<std::chrono::nanoseconds>;

// Initialises the calling thread's apartment once; it is torn down when the
// thread ends.
void com_thread_init();

// The process-wide enumerator, created on first use; nothing when the
// system refused one.
std::shared_ptr<pa::DeviceEnumerator> audio_enumerator();

// A device handle; copies share the client slot.
class AudioDevice {
 public:
  enum class Kind { DefaultInput, Endpoint };

  // The slot holding at most one audio client that is not initialised yet.
  struct ClientSlot {
    std::mutex mutex;
    std::shared_ptr<pa::AudioClient> client;
  };

  static AudioDevice default_input();
  static AudioDevice endpoint(std::shared_ptr<pa::Device> device);

  Kind kind() const { return kind_; }
  const std::shared_ptr<pa::Device>& device() const { return device_; }
  const std::shared_ptr<ClientSlot>& slot() const { return slot_; }

 private:
  AudioDevice(Kind kind, std::shared_ptr<pa::Device> device)
      : kind_(kind), device_(std::move(device)), slot_(std::make_shared<ClientSlot>()) {}
  Kind kind_;
  std::shared_ptr<pa::Device> device_;
  std::shared_ptr<ClientSlot> slot_;
};

struct DeviceList {
  std::shared_ptr<pa::DeviceCollection> collection;
  std::uint32_t next = 0;
  std::uint32_t count = 0;
};

// The client slot, locked, holding a client; unlocks when it goes.
class LockedClient {
 public:
  LockedClient(std::shared_ptr<AudioDevice::ClientSlot> slot, std::unique_lock<std::mutex> lock)
      : slot_(std::move(slot)), lock_(std::move(lock)) {}
  const std::shared_ptr<pa::AudioClient>& client() const { return slot_->client; }
  // Takes the client out, leaving the slot empty, and unlocks it.
  std::shared_ptr<pa::AudioClient> take() {
    auto c = std::move(slot_->client);
    slot_->client.reset();
    lock_.unlock();
    return c;
  }

 private:
  std::shared_ptr<AudioDevice::ClientSlot> slot_;
  std::unique_lock<std::mutex> lock_;
};

std::optional<AudioDevice> audio_default_input_device();
std::expected<DeviceList, AudioError> audio_enumerate_devices();
std::optional<AudioDevice> audio_devices_next(DeviceList& list);
// eCapture or eRender; an endpoint that cannot tell counts as render.
pa::DataFlow audio_endpoint_data_flow(const AudioDevice& device);
bool audio_supports_input(const AudioDevice& device);
std::expected<std::string, AudioError> audio_device_name(const AudioDevice& device);
std::expected<std::string, AudioError> audio_device_id(const AudioDevice& device);
std::expected<DeviceFormat, AudioError> audio_default_input_config(const AudioDevice& device);
std::expected<LockedClient, AudioError> audio_build_client(const AudioDevice& device,
                                                           Timeout timeout);
std::expected<std::shared_ptr<pa::AudioClient>, pa::HRESULT> audio_activate_interface(
    std::u16string_view path, Timeout timeout);
// What the completion handler makes of a finished activation.
std::expected<std::shared_ptr<pa::Unknown>, pa::HRESULT> audio_activation_completed(
    const std::shared_ptr<pa::ActivateAudioInterfaceAsyncOperation>& operation);

AudioErrorKind audio_hresult_kind(pa::HRESULT code);
AudioError audio_hresult_error(pa::HRESULT code);
// "{context}: {inner}" with the inner error's kind.
AudioError audio_error_with_context(std::string_view context, pa::HRESULT code);
AudioError audio_error_with_context(std::string_view context, const AudioError& inner);

// A frame count from a duration in 100 ns units, to the nearest frame.
std::uint32_t frames_from_duration(std::uint32_t sample_rate, std::int64_t duration);

// Mix-format mapping; nothing when the format has no sample format.
std::optional<SampleFormat> sample_format_of(const pa::WaveFormat& format);

}  // namespace tolvo_audio

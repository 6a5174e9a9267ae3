// The audio layer's interfaces, shaped like the MMDevice and WASAPI calls
// the capture layer makes: enumerator, devices, property stores, audio
// clients, capture clients, clocks, endpoint volume, notifications and
// asynchronous activation. Every call answers an HRESULT; shared objects
// are std::shared_ptr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/audio/event.hpp"
#include "platform/audio/hresult.hpp"
#include "platform/audio/types.hpp"

namespace platform::audio {

// Base of the objects an activation may hand back.
class Unknown {
 public:
  virtual ~Unknown() = default;
};

class PropertyStore {
 public:
  virtual ~PropertyStore() = default;
  virtual HRESULT get_value(const PropertyKey& key, PropVariant* value) = 0;
};

class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  virtual HRESULT get_next_packet_size(std::uint32_t* frames) = 0;
  // The packet stays valid until release_buffer. Positions: the device
  // position in frames and the performance-counter position in 100 ns.
  virtual HRESULT get_buffer(const std::uint8_t** data, std::uint32_t* frames,
                             std::uint32_t* flags, std::uint64_t* device_position,
                             std::uint64_t* qpc_position) = 0;
  virtual HRESULT release_buffer(std::uint32_t frames) = 0;
};

class AudioClock {
 public:
  virtual ~AudioClock() = default;
  virtual HRESULT get_position(std::uint64_t* position, std::uint64_t* qpc_position) = 0;
};

// The second audio-client interface: buffer-size limits.
class AudioClient2 {
 public:
  virtual ~AudioClient2() = default;
  virtual HRESULT get_buffer_size_limits(const WaveFormat& format, bool event_driven,
                                         std::int64_t* min_duration,
                                         std::int64_t* max_duration) = 0;
};

class AudioClient : public Unknown {
 public:
  virtual HRESULT get_mix_format(WaveFormat* format) = 0;
  // E_NOINTERFACE when the client has no second interface.
  virtual HRESULT query_client2(std::shared_ptr<AudioClient2>* out) = 0;
  virtual HRESULT get_device_period(std::int64_t* default_period, std::int64_t* minimum_period) = 0;
  virtual HRESULT initialize(ShareMode mode, std::uint32_t stream_flags,
                             std::int64_t buffer_duration, std::int64_t periodicity,
                             const WaveFormat& format) = 0;
  virtual HRESULT get_buffer_size(std::uint32_t* frames) = 0;
  virtual HRESULT set_event_handle(std::shared_ptr<Event> event) = 0;
  virtual HRESULT get_capture_client(std::shared_ptr<CaptureClient>* out) = 0;
  virtual HRESULT get_audio_clock(std::shared_ptr<AudioClock>* out) = 0;
  virtual HRESULT get_stream_latency(std::int64_t* latency) = 0;
  virtual HRESULT start() = 0;
};

class EndpointVolume {
 public:
  virtual ~EndpointVolume() = default;
  virtual HRESULT get_mute(bool* muted) = 0;
  virtual HRESULT set_mute(bool muted) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual HRESULT get_id(std::u16string* id) = 0;
  virtual HRESULT open_property_store(std::shared_ptr<PropertyStore>* out) = 0;
  // The endpoint's data flow (IMMEndpoint::GetDataFlow).
  virtual HRESULT get_data_flow(DataFlow* flow) = 0;
  virtual HRESULT activate_audio_client(std::shared_ptr<AudioClient>* out) = 0;
  virtual HRESULT activate_endpoint_volume(std::shared_ptr<EndpointVolume>* out) = 0;
};

class DeviceCollection {
 public:
  virtual ~DeviceCollection() = default;
  virtual HRESULT get_count(std::uint32_t* count) = 0;
  virtual HRESULT item(std::uint32_t index, std::shared_ptr<Device>* out) = 0;
};

// Endpoint notifications. They arrive on a thread of the layer, so a
// client may call the enumerator from inside them.
class NotificationClient {
 public:
  virtual ~NotificationClient() = default;
  // `default_id` is empty when the flow has no default any more.
  virtual HRESULT on_default_device_changed(DataFlow flow, Role role,
                                            std::u16string_view default_id) = 0;
  virtual HRESULT on_device_removed(std::u16string_view id) = 0;
  virtual HRESULT on_device_state_changed(std::u16string_view id, std::uint32_t new_state) = 0;
  virtual HRESULT on_device_added(std::u16string_view id) = 0;
  virtual HRESULT on_property_value_changed(std::u16string_view id, const PropertyKey& key) = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  virtual HRESULT enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                                       std::shared_ptr<DeviceCollection>* out) = 0;
  // S_OK with a device, or ERROR_NOT_FOUND's HRESULT when the flow has no
  // default endpoint.
  virtual HRESULT get_default_audio_endpoint(DataFlow flow, Role role,
                                             std::shared_ptr<Device>* out) = 0;
  virtual HRESULT get_device(std::u16string_view id, std::shared_ptr<Device>* out) = 0;
  virtual HRESULT register_endpoint_notification_callback(
      std::shared_ptr<NotificationClient> client) = 0;
  virtual HRESULT unregister_endpoint_notification_callback(
      const std::shared_ptr<NotificationClient>& client) = 0;
};

class ActivateAudioInterfaceAsyncOperation {
 public:
  virtual ~ActivateAudioInterfaceAsyncOperation() = default;
  virtual HRESULT get_activate_result(HRESULT* activate_result,
                                      std::shared_ptr<Unknown>* activated) = 0;
};

// Called once, on any thread, when an asynchronous activation completes.
class ActivateCompletionHandler {
 public:
  virtual ~ActivateCompletionHandler() = default;
  virtual HRESULT activate_completed(
      std::shared_ptr<ActivateAudioInterfaceAsyncOperation> operation) = 0;
};

// The process's audio system: what the free functions of the platform
// offer (creating the enumerator, asynchronous activation, events).
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  virtual HRESULT create_enumerator(std::shared_ptr<DeviceEnumerator>* out) = 0;
  // Activates the audio client behind a device-interface path; completion
  // goes to the handler on another thread. The default capture path gives
  // a client that follows the system default.
  virtual HRESULT activate_audio_interface_async(
      std::u16string_view path, std::shared_ptr<ActivateCompletionHandler> handler,
      std::shared_ptr<ActivateAudioInterfaceAsyncOperation>* operation) = 0;
  // A new auto-reset unsignalled event, or nothing with *error holding the
  // system's last error as an HRESULT.
  virtual std::shared_ptr<Event> create_event(HRESULT* error);
};

// The process-wide audio system: the PulseAudio one unless a test
// installed another before first use.
AudioSystem& audio_system();
// Installs the process's audio system; false when one is already in use.
bool install_audio_system(std::shared_ptr<AudioSystem> system);

}  // namespace platform::audio

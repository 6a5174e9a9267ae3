// A scripted audio system for tests: endpoints with any names, ids, formats
// and failures, packets pushed by the test, notifications on demand, and a
// record of what was activated and started. A test binary installs it
// with install_audio_system before the layer is first used.
#pragma once

#include <atomic>
#include <cstring>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/mmdevice.hpp"

namespace platform::audio::fake {

// What each new audio client of an endpoint does.
struct ClientScript {
  WaveFormat mix_format = float_format(2, 48000);
  HRESULT mix_format_error = S_OK;
  // Limits in 100 ns units; nothing: the second client interface is absent.
  std::optional<std::pair<std::int64_t, std::int64_t>> buffer_limits;
  HRESULT buffer_limits_error = S_OK;
  std::int64_t device_period = 100000;
  HRESULT device_period_error = S_OK;
  HRESULT initialize_error = S_OK;
  std::uint32_t buffer_frames = 0;  // 0: from the requested duration (at least 1 period)
  HRESULT buffer_size_error = S_OK;
  HRESULT set_event_error = S_OK;
  HRESULT capture_client_error = S_OK;
  HRESULT clock_error = S_OK;
  HRESULT latency_error = S_OK;
  HRESULT start_error = S_OK;
  HRESULT next_packet_error = S_OK;
  HRESULT get_buffer_error = S_OK;
  HRESULT release_error = S_OK;
  HRESULT position_error = S_OK;
};

struct EndpointSpec {
  std::u16string id;
  HRESULT id_error = S_OK;
  DataFlow flow = DataFlow::eCapture;
  // Nothing: the property is absent (VT_EMPTY).
  std::optional<PropVariant> friendly_name;
  std::optional<PropVariant> device_desc;
  HRESULT activate_error = S_OK;
  ClientScript client;
  bool muted = false;
  HRESULT mute_error = S_OK;
};

class FakeSystem;

class FakeClient final : public AudioClient, public std::enable_shared_from_this<FakeClient> {
 public:
  FakeClient(ClientScript script, std::u16string endpoint);

  HRESULT get_mix_format(WaveFormat* format) override;
  HRESULT query_client2(std::shared_ptr<AudioClient2>* out) override;
  HRESULT get_device_period(std::int64_t* default_period, std::int64_t* minimum_period) override;
  HRESULT initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                     std::int64_t periodicity, const WaveFormat& format) override;
  HRESULT get_buffer_size(std::uint32_t* frames) override;
  HRESULT set_event_handle(std::shared_ptr<Event> event) override;
  HRESULT get_capture_client(std::shared_ptr<CaptureClient>* out) override;
  HRESULT get_audio_clock(std::shared_ptr<AudioClock>* out) override;
  HRESULT get_stream_latency(std::int64_t* latency) override;
  HRESULT start() override;

  // Test side.
  // Queues one packet and signals the audio event.
  void push_packet(std::vector<std::uint8_t> bytes, std::uint32_t frames, std::uint32_t flags = 0,
                   std::uint64_t device_position = 0, std::uint64_t qpc_position = 0);
  // The endpoint went away: the next packet call answers
  // AUDCLNT_E_DEVICE_INVALIDATED.
  void invalidate();
  // Every later wait on the audio event fails.
  void fail_waits();
  // Changes a scripted result of a later call.
  void script(const std::function<void(ClientScript&)>& change);

  int starts() const { return starts_.load(); }
  bool initialized() const;
  WaveFormat initialized_format() const;
  std::int64_t initialized_duration() const;
  std::uint32_t initialized_flags() const;
  const std::u16string& endpoint() const { return endpoint_; }
  std::size_t queued_packets() const;

 private:
  class Capture;
  class Clock;
  class Client2;
  struct Packet {
    std::vector<std::uint8_t> bytes;
    std::uint32_t frames;
    std::uint32_t flags;
    std::uint64_t device_position;
    std::uint64_t qpc_position;
  };

  const std::u16string endpoint_;
  mutable std::mutex mutex_;
  ClientScript script_;
  bool initialized_ = false;
  WaveFormat format_;
  std::int64_t duration_ = 0;
  std::uint32_t flags_ = 0;
  std::uint32_t buffer_frames_ = 0;
  std::shared_ptr<Event> event_;
  std::deque<Packet> packets_;
  bool invalidated_ = false;
  std::uint64_t delivered_frames_ = 0;
  std::atomic<int> starts_{0};
};

enum class Activation {
  Complete,         // the handler gets the default capture endpoint's client
  Never,            // the handler is kept and never called
  FailCall,         // the activation call itself fails with activation_error
  NullOperation,    // the handler is called without an operation
  ResultFails,      // the operation reports activation_error
  NoInterface,      // the operation reports success and no interface
  NotAudioClient,   // the interface is not an audio client
};

class FakeSystem final : public AudioSystem, public std::enable_shared_from_this<FakeSystem> {
 public:
  static std::shared_ptr<FakeSystem> create();
  // Creates a fake and installs it as the process's audio system.
  static std::shared_ptr<FakeSystem> install();
  ~FakeSystem() override;

  HRESULT create_enumerator(std::shared_ptr<DeviceEnumerator>* out) override;
  HRESULT activate_audio_interface_async(
      std::u16string_view path, std::shared_ptr<ActivateCompletionHandler> handler,
      std::shared_ptr<ActivateAudioInterfaceAsyncOperation>* operation) override;
  std::shared_ptr<Event> create_event(HRESULT* error) override;

  // Endpoints. Removing one invalidates its clients.
  void add_endpoint(EndpointSpec spec);
  void remove_endpoint(std::u16string_view id);
  void clear_endpoints();
  void set_default(DataFlow flow, std::u16string id);  // empty: no default
  void change_endpoint(std::u16string_view id, const std::function<void(EndpointSpec&)>& change);
  bool muted(std::u16string_view id) const;

  // Failures of the enumerator itself.
  HRESULT enum_error = S_OK;
  HRESULT count_error = S_OK;
  HRESULT register_error = S_OK;
  HRESULT unregister_error = S_OK;
  std::atomic<HRESULT> default_error{S_OK};
  // Asynchronous activation.
  std::atomic<Activation> activation{Activation::Complete};
  std::atomic<HRESULT> activation_error{E_FAIL};
  // Event creation: the n-th next creation (1 = the next) fails with
  // event_error; 0: none fails.
  std::atomic<int> fail_event_creation{0};
  std::atomic<HRESULT> event_error{hresult_from_win32(8)};

  // Notifications, delivered to every registered client on a thread of
  // the fake; these return once all clients have answered.
  void notify_default_changed(DataFlow flow, Role role);
  void notify_removed(std::u16string_view id);
  void notify_state_changed(std::u16string_view id, std::uint32_t state);
  void notify_added(std::u16string_view id);
  std::size_t registered_clients() const;

  // The record.
  int activations() const { return activations_.load(); }
  int async_activations() const { return async_activations_.load(); }
  int starts() const;
  std::vector<std::shared_ptr<FakeClient>> clients() const;
  std::shared_ptr<FakeClient> last_client() const;
  // Waits (up to 5 s) until at least n clients exist.
  std::shared_ptr<FakeClient> wait_client(std::size_t n) const;

  // Internal, for the fake's devices.
  std::optional<EndpointSpec> endpoint(std::u16string_view id) const;
  std::optional<std::u16string> default_id(DataFlow flow) const;
  std::shared_ptr<Device> device_for(std::u16string_view id);
  HRESULT new_client(std::u16string_view id, std::shared_ptr<AudioClient>* out);
  HRESULT set_mute(std::u16string_view id, bool muted);
  std::vector<std::u16string> endpoint_ids(DataFlow flow) const;
  HRESULT add_notification_client(std::shared_ptr<NotificationClient> client);
  HRESULT remove_notification_client(const std::shared_ptr<NotificationClient>& client);

 private:
  FakeSystem() = default;
  void deliver(const std::function<void(NotificationClient&)>& call);

  mutable std::mutex mutex_;
  std::vector<EndpointSpec> endpoints_;
  std::u16string default_capture_;
  std::u16string default_render_;
  std::vector<std::shared_ptr<NotificationClient>> notification_clients_;
  std::vector<std::shared_ptr<FakeClient>> clients_;
  std::vector<std::shared_ptr<ActivateCompletionHandler>> never_completed_;
  std::vector<std::thread> completions_;
  std::atomic<int> activations_{0};
  std::atomic<int> async_activations_{0};
};

// Helpers for packet bytes.
template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& samples) {
  std::vector<std::uint8_t> out(samples.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

}  // namespace platform::audio::fake

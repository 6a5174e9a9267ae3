/*
 * Plays an audio system from in-memory endpoints and scripted clients. Devices and volumes hold an
 * endpoint id and look it up in FakeSystem when called, so a removal or change reaches objects
 * already handed out. Activating a device creates a FakeClient with its own copy of the endpoint's
 * script; push_packet then fills the queue that its capture service reads and signals the client's
 * event. The system and each client have their own mutex, and events are set and notifications
 * delivered after these are released.
 */
#include "platform/audio/fake/fake_audio.hpp"

#include <algorithm>
#include <chrono>

namespace platform::audio::fake {
namespace {

// Holds copies of the two values taken when the store was opened, so a later change_endpoint shows
// only in a newly opened store.
class FakeProperties final : public PropertyStore {
 public:
  FakeProperties(std::optional<PropVariant> friendly, std::optional<PropVariant> desc)
      : friendly_(std::move(friendly)), desc_(std::move(desc)) {}
  HRESULT get_value(const PropertyKey& key, PropVariant* value) override {
    if (value == nullptr) return E_POINTER;
    *value = PropVariant{};
    const std::optional<PropVariant>* src = nullptr;
    if (key == PKEY_Device_FriendlyName) src = &friendly_;
    if (key == PKEY_Device_DeviceDesc) src = &desc_;
    // An unknown key or an absent value still gives S_OK with an empty variant, so the caller has
    // to look at the value as well as the result.
    if (src && *src) *value = **src;
    return S_OK;
  }

 private:
  std::optional<PropVariant> friendly_;
  std::optional<PropVariant> desc_;
};

// Keeps no mute state of its own: reads and writes go to the endpoint in FakeSystem, where
// FakeSystem::muted sees them too.
class FakeVolume final : public EndpointVolume {
 public:
  FakeVolume(std::shared_ptr<FakeSystem> system, std::u16string id)
      : system_(std::move(system)), id_(std::move(id)) {}
  HRESULT get_mute(bool* muted) override {
    if (muted == nullptr) return E_POINTER;
    auto spec = system_->endpoint(id_);
    if (!spec) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (failed(spec->mute_error)) return spec->mute_error;
    *muted = spec->muted;
    return S_OK;
  }
  HRESULT set_mute(bool muted) override { return system_->set_mute(id_, muted); }

 private:
  std::shared_ptr<FakeSystem> system_;
  std::u16string id_;
};

// Stays usable as an object after its endpoint is removed; what each call then answers differs
// from method to method.
class FakeDevice final : public Device {
 public:
  FakeDevice(std::shared_ptr<FakeSystem> system, std::u16string id)
      : system_(std::move(system)), id_(std::move(id)) {}

  HRESULT get_id(std::u16string* id) override {
    if (id == nullptr) return E_POINTER;
    auto spec = system_->endpoint(id_);
    // The id is known without the endpoint, so a removed device still reports it; a scripted error
    // applies only while the endpoint exists.
    if (spec && failed(spec->id_error)) return spec->id_error;
    *id = id_;
    return S_OK;
  }
  HRESULT open_property_store(std::shared_ptr<PropertyStore>* out) override {
    auto spec = system_->endpoint(id_);
    // A removed endpoint opens an empty store rather than failing, unlike get_data_flow and the
    // two activations.
    if (!spec) {
      *out = std::make_shared<FakeProperties>(std::nullopt, std::nullopt);
      return S_OK;
    }
    *out = std::make_shared<FakeProperties>(spec->friendly_name, spec->device_desc);
    return S_OK;
  }
  HRESULT get_data_flow(DataFlow* flow) override {
    auto spec = system_->endpoint(id_);
    if (!spec) return AUDCLNT_E_DEVICE_INVALIDATED;
    *flow = spec->flow;
    return S_OK;
  }
  HRESULT activate_audio_client(std::shared_ptr<AudioClient>* out) override {
    return system_->new_client(id_, out);
  }
  HRESULT activate_endpoint_volume(std::shared_ptr<EndpointVolume>* out) override {
    if (!system_->endpoint(id_)) return AUDCLNT_E_DEVICE_INVALIDATED;
    *out = std::make_shared<FakeVolume>(system_, id_);
    return S_OK;
  }

 private:
  std::shared_ptr<FakeSystem> system_;
  std::u16string id_;
};

// A fixed list made at enumeration time. The scripted error affects get_count alone; item keeps
// working by index.
class FakeCollection final : public DeviceCollection {
 public:
  FakeCollection(std::vector<std::shared_ptr<Device>> devices, HRESULT count_error)
      : devices_(std::move(devices)), count_error_(count_error) {}
  HRESULT get_count(std::uint32_t* count) override {
    if (failed(count_error_)) return count_error_;
    *count = static_cast<std::uint32_t>(devices_.size());
    return S_OK;
  }
  HRESULT item(std::uint32_t index, std::shared_ptr<Device>* out) override {
    if (index >= devices_.size()) return E_INVALIDARG;
    *out = devices_[index];
    return S_OK;
  }

 private:
  std::vector<std::shared_ptr<Device>> devices_;
  HRESULT count_error_;
};

class FakeEnumerator final : public DeviceEnumerator {
 public:
  explicit FakeEnumerator(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}

  HRESULT enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                               std::shared_ptr<DeviceCollection>* out) override;
  // The role is ignored: there is one default per flow. A scripted error wins over the lookup.
  HRESULT get_default_audio_endpoint(DataFlow flow, Role,
                                     std::shared_ptr<Device>* out) override {
    if (failed(system_->default_error.load())) return system_->default_error.load();
    auto id = system_->default_id(flow);
    if (!id) return HRESULT_ERROR_NOT_FOUND;
    *out = system_->device_for(*id);
    return S_OK;
  }
  HRESULT get_device(std::u16string_view id, std::shared_ptr<Device>* out) override {
    if (!system_->endpoint(id)) return HRESULT_ERROR_NOT_FOUND;
    *out = system_->device_for(id);
    return S_OK;
  }
  HRESULT register_endpoint_notification_callback(
      std::shared_ptr<NotificationClient> client) override;
  HRESULT unregister_endpoint_notification_callback(
      const std::shared_ptr<NotificationClient>& client) override;

 private:
  std::shared_ptr<FakeSystem> system_;
};

// Carries two results: get_activate_result itself succeeds, while the outcome of the activation
// arrives in activate_result. A caller must test both, and the interface for null.
class FakeOperation final : public ActivateAudioInterfaceAsyncOperation {
 public:
  FakeOperation(HRESULT result, std::shared_ptr<Unknown> iface)
      : result_(result), iface_(std::move(iface)) {}
  HRESULT get_activate_result(HRESULT* activate_result,
                              std::shared_ptr<Unknown>* activated) override {
    *activate_result = result_;
    *activated = iface_;
    return S_OK;
  }

 private:
  HRESULT result_;
  std::shared_ptr<Unknown> iface_;
};

// An Unknown that is not an AudioClient, for an activation that reports success but hands over the
// wrong interface.
class NotAClient final : public Unknown {};

}  // namespace

// ---- client ----

class FakeClient::Capture final : public CaptureClient {
 public:
  // Shares ownership of the client, so the packet queue lives as long as the capture service does.
  explicit Capture(std::shared_ptr<FakeClient> c) : c_(std::move(c)) {}
  // Reports the front packet, not the whole queue: with packets of 480 and 240 frames it gives
  // 480, and 240 once the first is released.
  HRESULT get_next_packet_size(std::uint32_t* frames) override {
    std::lock_guard lock(c_->mutex_);
    if (c_->invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (failed(c_->script_.next_packet_error)) return c_->script_.next_packet_error;
    *frames = c_->packets_.empty() ? 0 : c_->packets_.front().frames;
    return S_OK;
  }
  // The data pointer leads into the queued packet itself, so it must not be used after
  // release_buffer drops that packet. Nothing is popped here; a second call without a release
  // returns the same packet. On an empty queue only the frame count is written.
  HRESULT get_buffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                     std::uint64_t* device_position, std::uint64_t* qpc_position) override {
    std::lock_guard lock(c_->mutex_);
    if (c_->invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (failed(c_->script_.get_buffer_error)) return c_->script_.get_buffer_error;
    if (c_->packets_.empty()) {
      *frames = 0;
      return AUDCLNT_S_BUFFER_EMPTY;
    }
    const Packet& p = c_->packets_.front();
    *data = p.bytes.data();
    *frames = p.frames;
    *flags = p.flags;
    *device_position = p.device_position;
    *qpc_position = p.qpc_position;
    return S_OK;
  }
  // Any non-zero count drops the whole front packet and adds its full length to the clock, so
  // releasing 100 of 480 frames still counts 480. Zero leaves the packet queued to be read again.
  // Invalidation is not tested, so a buffer taken earlier can still be given back.
  HRESULT release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(c_->mutex_);
    if (failed(c_->script_.release_error)) return c_->script_.release_error;
    if (!c_->packets_.empty() && frames != 0) {
      c_->delivered_frames_ += c_->packets_.front().frames;
      c_->packets_.pop_front();
    }
    return S_OK;
  }

 private:
  std::shared_ptr<FakeClient> c_;
};

class FakeClient::Clock final : public AudioClock {
 public:
  explicit Clock(std::shared_ptr<FakeClient> c) : c_(std::move(c)) {}
  // The position advances with released packets, not with time, which makes it repeatable: after
  // 480 released frames it gives position 480 and counter 4800.
  HRESULT get_position(std::uint64_t* position, std::uint64_t* qpc_position) override {
    std::lock_guard lock(c_->mutex_);
    if (failed(c_->script_.position_error)) return c_->script_.position_error;
    *position = c_->delivered_frames_;
    *qpc_position = c_->delivered_frames_ * 10;
    return S_OK;
  }

 private:
  std::shared_ptr<FakeClient> c_;
};

// Takes its limits and error when queried, so later script changes do not reach an object already
// handed out.
class FakeClient::Client2 final : public AudioClient2 {
 public:
  Client2(std::pair<std::int64_t, std::int64_t> limits, HRESULT error)
      : limits_(limits), error_(error) {}
  HRESULT get_buffer_size_limits(const WaveFormat&, bool, std::int64_t* min_duration,
                                 std::int64_t* max_duration) override {
    if (failed(error_)) return error_;
    *min_duration = limits_.first;
    *max_duration = limits_.second;
    return S_OK;
  }

 private:
  std::pair<std::int64_t, std::int64_t> limits_;
  HRESULT error_;
};

FakeClient::FakeClient(ClientScript script, std::u16string endpoint)
    : endpoint_(std::move(endpoint)), script_(std::move(script)) {}

HRESULT FakeClient::get_mix_format(WaveFormat* format) {
  std::lock_guard lock(mutex_);
  if (failed(script_.mix_format_error)) return script_.mix_format_error;
  *format = script_.mix_format;
  return S_OK;
}

// Absent limits play a client that lacks this interface; limits with an error play one that has it
// but fails when asked.
HRESULT FakeClient::query_client2(std::shared_ptr<AudioClient2>* out) {
  std::lock_guard lock(mutex_);
  if (!script_.buffer_limits) return E_NOINTERFACE;
  *out = std::make_shared<Client2>(*script_.buffer_limits, script_.buffer_limits_error);
  return S_OK;
}

// Both periods come from the same scripted value, and either pointer may be null.
HRESULT FakeClient::get_device_period(std::int64_t* default_period, std::int64_t* minimum_period) {
  std::lock_guard lock(mutex_);
  if (failed(script_.device_period_error)) return script_.device_period_error;
  if (default_period) *default_period = script_.device_period;
  if (minimum_period) *minimum_period = script_.device_period;
  return S_OK;
}

// A refused attempt leaves the client uninitialised with its fields unchanged, so the caller may
// try again with another format or flags. After a success, a further call is refused before the
// script is consulted.
HRESULT FakeClient::initialize(ShareMode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                               std::int64_t, const WaveFormat& format) {
  std::lock_guard lock(mutex_);
  if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (failed(script_.initialize_error)) return script_.initialize_error;
  // Without the conversion flag only the exact mix format is accepted.
  if (!(stream_flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) && !(format == script_.mix_format))
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  initialized_ = true;
  format_ = format;
  duration_ = buffer_duration;
  flags_ = stream_flags;
  // Durations are in units of 100 ns, 10,000,000 to the second, and a request shorter than the
  // device period is raised to it. At 48000 Hz, a request of 0 with a period of 100000 gives 48000
  // * 100000 / 10000000 = 480 frames. The product exceeds 32 bits, so d has to stay 64-bit. A
  // scripted frame count overrides the result.
  const std::int64_t d = std::max(buffer_duration, script_.device_period);
  buffer_frames_ = script_.buffer_frames != 0
                       ? script_.buffer_frames
                       : static_cast<std::uint32_t>(format.samples_per_sec * d / 10'000'000);
  return S_OK;
}

HRESULT FakeClient::get_buffer_size(std::uint32_t* frames) {
  std::lock_guard lock(mutex_);
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (failed(script_.buffer_size_error)) return script_.buffer_size_error;
  *frames = buffer_frames_;
  return S_OK;
}

// Accepted before or after initialize. Packets already queued do not signal the new event; only
// later pushes do.
HRESULT FakeClient::set_event_handle(std::shared_ptr<Event> event) {
  std::lock_guard lock(mutex_);
  if (failed(script_.set_event_error)) return script_.set_event_error;
  event_ = std::move(event);
  return S_OK;
}

// The service gets a shared_ptr to this client, so the client must itself be owned by one, as
// new_client arranges.
HRESULT FakeClient::get_capture_client(std::shared_ptr<CaptureClient>* out) {
  {
    std::lock_guard lock(mutex_);
    if (failed(script_.capture_client_error)) return script_.capture_client_error;
  }
  *out = std::make_shared<Capture>(shared_from_this());
  return S_OK;
}

HRESULT FakeClient::get_audio_clock(std::shared_ptr<AudioClock>* out) {
  {
    std::lock_guard lock(mutex_);
    if (failed(script_.clock_error)) return script_.clock_error;
  }
  *out = std::make_shared<Clock>(shared_from_this());
  return S_OK;
}

HRESULT FakeClient::get_stream_latency(std::int64_t* latency) {
  std::lock_guard lock(mutex_);
  if (failed(script_.latency_error)) return script_.latency_error;
  *latency = script_.device_period;
  return S_OK;
}

// Counts successful starts; starting twice is not refused and counts twice.
HRESULT FakeClient::start() {
  std::lock_guard lock(mutex_);
  if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
  if (failed(script_.start_error)) return script_.start_error;
  starts_.fetch_add(1);
  return S_OK;
}

void FakeClient::push_packet(std::vector<std::uint8_t> bytes, std::uint32_t frames,
                             std::uint32_t flags, std::uint64_t device_position,
                             std::uint64_t qpc_position) {
  // The packet is queued before the event is set, so a woken reader finds it. The event is copied
  // out and set after unlocking, so that reader does not run into a mutex still held here.
  std::shared_ptr<Event> event;
  {
    std::lock_guard lock(mutex_);
    packets_.push_back({std::move(bytes), frames, flags, device_position, qpc_position});
    event = event_;
  }
  if (event) event->set();
}

// Wakes a waiting reader, whose next get_next_packet_size or get_buffer then reports the lost
// device even if packets remain queued.
void FakeClient::invalidate() {
  std::shared_ptr<Event> event;
  {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    event = event_;
  }
  if (event) event->set();
}

// Breaks the event the client holds now; without one this does nothing, and an event set later
// works normally.
void FakeClient::fail_waits() {
  std::shared_ptr<Event> event;
  {
    std::lock_guard lock(mutex_);
    event = event_;
  }
  if (event) event->fail_waits();
}

// The change runs under the mutex, so other calls see the script before or after the whole edit.
// The callback should not call back into the client.
void FakeClient::script(const std::function<void(ClientScript&)>& change) {
  std::lock_guard lock(mutex_);
  change(script_);
}

bool FakeClient::initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}
WaveFormat FakeClient::initialized_format() const {
  std::lock_guard lock(mutex_);
  return format_;
}
// The duration as requested, before initialize raises it to the device period: a request of 0
// reads back as 0.
std::int64_t FakeClient::initialized_duration() const {
  std::lock_guard lock(mutex_);
  return duration_;
}
std::uint32_t FakeClient::initialized_flags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}
std::size_t FakeClient::queued_packets() const {
  std::lock_guard lock(mutex_);
  return packets_.size();
}

// ---- enumerator ----

HRESULT FakeEnumerator::enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                                             std::shared_ptr<DeviceCollection>* out) {
  if (failed(system_->enum_error)) return system_->enum_error;
  // A mask without the active bit gives an empty collection and S_OK, not an error. The count
  // error travels with the collection, so enumeration can succeed and counting then fail.
  std::vector<std::shared_ptr<Device>> devices;
  // Every endpoint of the fake is active.
  if (state_mask & DEVICE_STATE_ACTIVE)
    for (const auto& id : system_->endpoint_ids(flow)) devices.push_back(system_->device_for(id));
  *out = std::make_shared<FakeCollection>(std::move(devices), system_->count_error);
  return S_OK;
}

HRESULT FakeEnumerator::register_endpoint_notification_callback(
    std::shared_ptr<NotificationClient> client) {
  if (failed(system_->register_error)) return system_->register_error;
  return system_->add_notification_client(std::move(client));
}

HRESULT FakeEnumerator::unregister_endpoint_notification_callback(
    const std::shared_ptr<NotificationClient>& client) {
  // A scripted failure returns before the removal, so the client stays registered and goes on
  // receiving notifications.
  if (failed(system_->unregister_error)) return system_->unregister_error;
  return system_->remove_notification_client(client);
}

// ---- system ----

std::shared_ptr<FakeSystem> FakeSystem::create() {
  // The system must be owned by a shared_ptr from the start, because create_enumerator and
  // device_for call shared_from_this.
  return std::shared_ptr<FakeSystem>(new FakeSystem());
}

std::shared_ptr<FakeSystem> FakeSystem::install() {
  auto system = create();
  install_audio_system(system);
  return system;
}

// A std::thread destroyed while joinable ends the program, so the completion threads are joined
// first. This waits for handlers that are still running.
FakeSystem::~FakeSystem() {
  for (auto& t : completions_)
    if (t.joinable()) t.join();
}

HRESULT FakeSystem::create_enumerator(std::shared_ptr<DeviceEnumerator>* out) {
  *out = std::make_shared<FakeEnumerator>(shared_from_this());
  return S_OK;
}

// Plays each way an asynchronous activation can go. FailCall returns the error at once and the
// handler is not called; Never accepts the call but does not complete it; the remaining modes
// return S_OK and report through the operation passed to the handler.
HRESULT FakeSystem::activate_audio_interface_async(
    std::u16string_view path, std::shared_ptr<ActivateCompletionHandler> handler,
    std::shared_ptr<ActivateAudioInterfaceAsyncOperation>* operation) {
  async_activations_.fetch_add(1);
  const Activation mode = activation.load();
  if (mode == Activation::FailCall) return activation_error.load();
  if (mode == Activation::Never) {
    std::lock_guard lock(mutex_);
    // The handler is kept alive as if still pending, and the caller's operation pointer is left
    // untouched.
    never_completed_.push_back(std::move(handler));
    return S_OK;
  }
  std::shared_ptr<ActivateAudioInterfaceAsyncOperation> op;
  if (mode == Activation::ResultFails) {
    // The call succeeds here; the error shows up only in get_activate_result.
    op = std::make_shared<FakeOperation>(activation_error.load(), nullptr);
  } else if (mode == Activation::NoInterface) {
    op = std::make_shared<FakeOperation>(S_OK, nullptr);
  } else if (mode == Activation::NotAudioClient) {
    op = std::make_shared<FakeOperation>(S_OK, std::make_shared<NotAClient>());
  } else if (mode == Activation::Complete) {
    // This result stands, with a null client, when the path is not the capture interface or no
    // default capture endpoint is set. Otherwise new_client supplies both.
    HRESULT result = HRESULT_ERROR_NOT_FOUND;
    std::shared_ptr<AudioClient> client;
    if (path == guid_to_string(DEVINTERFACE_AUDIO_CAPTURE)) {
      if (auto id = default_id(DataFlow::eCapture)) result = new_client(*id, &client);
    }
    op = std::make_shared<FakeOperation>(result, client);
  }
  // Stored before the thread starts, so a handler that looks at the caller's pointer finds it
  // filled in.
  if (operation) *operation = op;
  std::lock_guard lock(mutex_);
  // The handler runs on its own thread and may finish before this call returns. The thread holds
  // its own references to the handler and the operation.
  completions_.emplace_back([handler = std::move(handler), op] { handler->activate_completed(op); });
  return S_OK;
}

std::shared_ptr<Event> FakeSystem::create_event(HRESULT* error) {
  // A countdown to one failure: with 3, the first call stores 2 and the second stores 1, both
  // creating events; the third stores 0 and fails, and later calls succeed again. Zero means no
  // failure is planned.
  int n = fail_event_creation.load();
  if (n > 0) {
    fail_event_creation.store(n - 1);
    if (n == 1) {
      if (error) *error = event_error.load();
      return nullptr;
    }
  }
  return AudioSystem::create_event(error);
}

void FakeSystem::add_endpoint(EndpointSpec spec) {
  std::lock_guard lock(mutex_);
  endpoints_.push_back(std::move(spec));
}

// Also clears a default that named this endpoint. No notification is sent; that takes a separate
// notify_removed. The affected clients are collected under the lock but invalidated after it,
// since invalidate takes the client's mutex and wakes its reader.
void FakeSystem::remove_endpoint(std::u16string_view id) {
  std::vector<std::shared_ptr<FakeClient>> gone;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(endpoints_, [&](const EndpointSpec& e) { return e.id == id; });
    if (default_capture_ == id) default_capture_.clear();
    if (default_render_ == id) default_render_.clear();
    for (auto& c : clients_)
      if (c->endpoint() == id) gone.push_back(c);
  }
  for (auto& c : gone) c->invalidate();
}

// Unlike remove_endpoint, this leaves existing clients valid.
void FakeSystem::clear_endpoints() {
  std::lock_guard lock(mutex_);
  endpoints_.clear();
  default_capture_.clear();
  default_render_.clear();
}

// The id is not checked against the endpoint list, and an empty one means no default. A flow other
// than eRender sets the capture default.
void FakeSystem::set_default(DataFlow flow, std::u16string id) {
  std::lock_guard lock(mutex_);
  (flow == DataFlow::eRender ? default_render_ : default_capture_) = std::move(id);
}

// The change runs under the system's mutex and should not call back into it. Clients already
// created keep the script they were given.
void FakeSystem::change_endpoint(std::u16string_view id,
                                 const std::function<void(EndpointSpec&)>& change) {
  std::lock_guard lock(mutex_);
  for (auto& e : endpoints_)
    if (e.id == id) change(e);
}

// False also when the endpoint does not exist.
bool FakeSystem::muted(std::u16string_view id) const {
  auto spec = endpoint(id);
  return spec && spec->muted;
}

HRESULT FakeSystem::set_mute(std::u16string_view id, bool muted) {
  std::lock_guard lock(mutex_);
  for (auto& e : endpoints_) {
    if (e.id != id) continue;
    if (failed(e.mute_error)) return e.mute_error;
    e.muted = muted;
    return S_OK;
  }
  return AUDCLNT_E_DEVICE_INVALIDATED;
}

// Returns a copy, so the caller can use it without the lock while the endpoint changes or goes
// away. If ids repeat, the earliest added wins.
std::optional<EndpointSpec> FakeSystem::endpoint(std::u16string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : endpoints_)
    if (e.id == id) return e;
  return std::nullopt;
}

std::vector<std::u16string> FakeSystem::endpoint_ids(DataFlow flow) const {
  std::lock_guard lock(mutex_);
  std::vector<std::u16string> ids;
  for (const auto& e : endpoints_)
    if (flow == DataFlow::eAll || e.flow == flow) ids.push_back(e.id);
  return ids;
}

std::optional<std::u16string> FakeSystem::default_id(DataFlow flow) const {
  std::lock_guard lock(mutex_);
  const std::u16string& id = flow == DataFlow::eRender ? default_render_ : default_capture_;
  if (id.empty()) return std::nullopt;
  return id;
}

// Does not check that the endpoint exists; the device finds out when it is used.
std::shared_ptr<Device> FakeSystem::device_for(std::u16string_view id) {
  return std::make_shared<FakeDevice>(shared_from_this(), std::u16string(id));
}

// Failed attempts count as activations too. The endpoint lookup takes the mutex itself, so the
// lock below is taken only afterwards, for the list.
HRESULT FakeSystem::new_client(std::u16string_view id, std::shared_ptr<AudioClient>* out) {
  activations_.fetch_add(1);
  auto spec = endpoint(id);
  if (!spec) return AUDCLNT_E_DEVICE_INVALIDATED;
  if (failed(spec->activate_error)) return spec->activate_error;
  auto client = std::make_shared<FakeClient>(spec->client, spec->id);
  {
    std::lock_guard lock(mutex_);
    // Keeps the client alive after the program lets go of it, so a test can still inspect it, and
    // remove_endpoint can reach it.
    clients_.push_back(client);
  }
  *out = client;
  return S_OK;
}

// Sums over every client created so far, including those the program has released.
int FakeSystem::starts() const {
  int n = 0;
  for (const auto& c : clients()) n += c->starts();
  return n;
}

std::vector<std::shared_ptr<FakeClient>> FakeSystem::clients() const {
  std::lock_guard lock(mutex_);
  return clients_;
}

std::shared_ptr<FakeClient> FakeSystem::last_client() const {
  std::lock_guard lock(mutex_);
  return clients_.empty() ? nullptr : clients_.back();
}

// The count starts at one: wait_client(2) returns the second client created. It looks every
// millisecond for up to five seconds, then gives null.
std::shared_ptr<FakeClient> FakeSystem::wait_client(std::size_t n) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mutex_);
      if (clients_.size() >= n) return clients_[n - 1];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

// Registering the same client twice stores it twice, and each notification then reaches it twice.
HRESULT FakeSystem::add_notification_client(std::shared_ptr<NotificationClient> client) {
  std::lock_guard lock(mutex_);
  notification_clients_.push_back(std::move(client));
  return S_OK;
}

HRESULT FakeSystem::remove_notification_client(const std::shared_ptr<NotificationClient>& client) {
  std::lock_guard lock(mutex_);
  const auto before = notification_clients_.size();
  // Erases every entry of this client at once. An unchanged size means it was not registered.
  std::erase(notification_clients_, client);
  return before == notification_clients_.size() ? HRESULT_ERROR_NOT_FOUND : S_OK;
}

std::size_t FakeSystem::registered_clients() const {
  std::lock_guard lock(mutex_);
  return notification_clients_.size();
}

// Works on a copy of the list, so a callback may register or unregister without meeting a held
// mutex. The calls come from another thread, and the join makes them complete before this returns.
// A caller must therefore not hold a lock that a callback needs.
void FakeSystem::deliver(const std::function<void(NotificationClient&)>& call) {
  std::vector<std::shared_ptr<NotificationClient>> targets;
  {
    std::lock_guard lock(mutex_);
    targets = notification_clients_;
  }
  std::thread notifier([&] {
    for (auto& t : targets) call(*t);
  });
  notifier.join();
}

void FakeSystem::notify_default_changed(DataFlow flow, Role role) {
  // Sends the default as it stands now, so set_default has to come first; with no default the id
  // is empty.
  const std::u16string id = default_id(flow).value_or(u"");
  deliver([&](NotificationClient& c) { c.on_default_device_changed(flow, role, id); });
}

// Only tells the clients; the endpoint stays in the list until remove_endpoint is called.
void FakeSystem::notify_removed(std::u16string_view id) {
  deliver([&](NotificationClient& c) { c.on_device_removed(id); });
}

// The state is passed on but not stored, so enumeration still treats the endpoint as active.
void FakeSystem::notify_state_changed(std::u16string_view id, std::uint32_t state) {
  deliver([&](NotificationClient& c) { c.on_device_state_changed(id, state); });
}

void FakeSystem::notify_added(std::u16string_view id) {
  deliver([&](NotificationClient& c) { c.on_device_added(id); });
}

}  // namespace platform::audio::fake

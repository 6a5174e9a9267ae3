/*
 * Implements endpoint lookup, naming, format discovery and client activation on top of the
 * platform audio interface. A device handle is either a concrete endpoint or a marker for the
 * default input, which is looked up again when it is used. Audio clients are cached in the slot
 * that copies of a handle share, and audio_build_client fills that slot under its mutex, directly
 * for endpoints and through an asynchronous activation for the default input. Failed system calls
 * become AudioError values whose kind comes from one mapping function, with context text put in
 * front where a caller adds it.
 */
#include <unicode/ustring.h>

#include <format>
#include <mutex>

#include "platform/channel/channel.hpp"
#include "tolvo_audio/device.hpp"

namespace tolvo_audio {
namespace {

using pa::HRESULT;

constexpr std::size_t kMaxPropertyUnits = 32768;

// Asks the system on each call, so a changed default is picked up. A null result covers a refused
// enumerator as well as a failed lookup.
std::shared_ptr<pa::Device> default_capture_endpoint() {
  auto enumerator = audio_enumerator();
  if (!enumerator) return nullptr;
  std::shared_ptr<pa::Device> device;
  if (pa::failed(enumerator->get_default_audio_endpoint(pa::DataFlow::eCapture,
                                                        pa::Role::eConsole, &device)))
    return nullptr;
  return device;
}

// A default-input handle carries a null device pointer, so code that needs a real endpoint has to
// come through here instead of using device() directly.
std::expected<std::shared_ptr<pa::Device>, AudioError> device_of(const AudioDevice& device) {
  if (device.kind() == AudioDevice::Kind::Endpoint) return device.device();
  auto d = default_capture_endpoint();
  if (!d) return std::unexpected(AudioError{AudioErrorKind::DeviceNotAvailable, "Default device not found"});
  return d;
}

// A present string property: VT_LPWSTR with its NUL within the first 32768
// units. Unpaired surrogates become U+FFFD.
std::optional<std::string> string_property(pa::PropertyStore& store, const pa::PropertyKey& key) {
  pa::PropVariant value;
  if (pa::failed(store.get_value(key, &value)) || value.vt != pa::VT_LPWSTR) return std::nullopt;
  // The scan is bounded by both the stored length and the cap. Reaching the limit means no NUL was
  // found, and the value counts as missing; a NUL in the first unit gives a present but empty
  // string.
  const std::size_t limit = std::min(value.wide.size(), kMaxPropertyUnits);
  std::size_t len = 0;
  while (len < limit && value.wide[len] != u'\0') ++len;
  if (len == limit) return std::nullopt;
  // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
  // units, so three per unit is enough. The extra byte leaves room for a terminator, and the
  // resize below trims to the length written.
  std::string out(len * 3 + 1, '\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written,
                     reinterpret_cast<const UChar*>(value.wide.data()), static_cast<int32_t>(len),
                     0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Carries the outcome of an asynchronous activation to the caller waiting in
// audio_activate_interface. It owns the sending end of the channel, so it can finish its work
// after that caller has given up.
class CompletionHandler final : public pa::ActivateCompletionHandler {
 public:
  using Result = std::expected<std::shared_ptr<pa::Unknown>, HRESULT>;
  explicit CompletionHandler(platform::channel::Sender<Result> tx) : tx_(std::move(tx)) {}
  HRESULT activate_completed(
      std::shared_ptr<pa::ActivateAudioInterfaceAsyncOperation> operation) override {
    (void)tx_.send(audio_activation_completed(operation));
    // The handler itself reports success even for a failed activation; the failure travels in the
    // value sent.
    return pa::S_OK;
  }

 private:
  platform::channel::Sender<Result> tx_;
};

}  // namespace

std::shared_ptr<pa::DeviceEnumerator> audio_enumerator() {
  static std::once_flag once;
  static std::shared_ptr<pa::DeviceEnumerator> enumerator;
  // The outcome of the first attempt is final: if creation fails, the pointer stays null and later
  // calls return null without trying again.
  std::call_once(once, [] {
    com_thread_init();
    std::shared_ptr<pa::DeviceEnumerator> e;
    if (pa::succeeded(pa::audio_system().create_enumerator(&e))) enumerator = std::move(e);
  });
  return enumerator;
}

AudioDevice AudioDevice::default_input() { return AudioDevice(Kind::DefaultInput, nullptr); }

AudioDevice AudioDevice::endpoint(std::shared_ptr<pa::Device> device) {
  return AudioDevice(Kind::Endpoint, std::move(device));
}

std::optional<AudioDevice> audio_default_input_device() {
  com_thread_init();
  // The lookup only proves that a default exists. The returned handle is not tied to the endpoint
  // found here and may resolve to another one later.
  if (!default_capture_endpoint()) return std::nullopt;
  return AudioDevice::default_input();
}

std::expected<DeviceList, AudioError> audio_enumerate_devices() {
  auto enumerator = audio_enumerator();
  if (!enumerator)
    return std::unexpected(audio_error_with_context("Failed to enumerate audio endpoints", pa::E_FAIL));
  std::shared_ptr<pa::DeviceCollection> collection;
  HRESULT code = enumerator->enum_audio_endpoints(pa::DataFlow::eAll, pa::DEVICE_STATE_ACTIVE,
                                                  &collection);
  // A call that succeeds but delivers no object is still an error for the caller; code 0 then goes
  // into the message.
  if (pa::succeeded(code) && !collection) code = 0;
  if (pa::failed(code) || !collection)
    return std::unexpected(audio_error_with_context("Failed to enumerate audio endpoints", code));
  std::uint32_t count = 0;
  code = collection->get_count(&count);
  if (pa::failed(code))
    return std::unexpected(audio_error_with_context("Failed to get device count", code));
  return DeviceList{std::move(collection), 0, count};
}

std::optional<AudioDevice> audio_devices_next(DeviceList& list) {
  if (list.next >= list.count) return std::nullopt;
  std::shared_ptr<pa::Device> device;
  const HRESULT code = list.collection->item(list.next, &device);
  // The index moves on before the result is checked. An item that cannot be fetched gives nothing,
  // just like the end of the list, but a further call continues with the item after it.
  ++list.next;
  if (pa::failed(code) || !device) return std::nullopt;
  return AudioDevice::endpoint(std::move(device));
}

pa::DataFlow audio_endpoint_data_flow(const AudioDevice& device) {
  // The default-input handle has no device to ask, and it stands for a capture endpoint by
  // definition.
  if (device.kind() == AudioDevice::Kind::DefaultInput) return pa::DataFlow::eCapture;
  pa::DataFlow flow = pa::DataFlow::eRender;
  if (pa::failed(device.device()->get_data_flow(&flow))) return pa::DataFlow::eRender;
  return flow;
}

bool audio_supports_input(const AudioDevice& device) {
  return audio_endpoint_data_flow(device) == pa::DataFlow::eCapture;
}

std::expected<std::string, AudioError> audio_device_name(const AudioDevice& device) {
  auto d = device_of(device);
  if (!d) return std::unexpected(d.error());
  std::shared_ptr<pa::PropertyStore> store;
  const HRESULT code = (*d)->open_property_store(&store);
  if (pa::failed(code) || !store) return std::unexpected(audio_hresult_error(pa::failed(code) ? code : 0));
  // The friendly name wins, and the device description is tried only when that property is missing
  // or malformed. An empty friendly name counts as present and is returned.
  if (auto name = string_property(*store, pa::PKEY_Device_FriendlyName)) return *name;
  if (auto desc = string_property(*store, pa::PKEY_Device_DeviceDesc)) return *desc;
  return std::unexpected(AudioError{AudioErrorKind::DeviceNotAvailable, "Failed to retrieve device name"});
}

std::expected<std::string, AudioError> audio_device_id(const AudioDevice& device) {
  auto d = device_of(device);
  if (!d) return std::unexpected(d.error());
  std::u16string id;
  const HRESULT code = (*d)->get_id(&id);
  if (pa::failed(code)) return std::unexpected(audio_hresult_error(code));
  std::string out(id.size() * 3 + 1, '\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Conversion is strict here, unlike for names: a lone surrogate is an error, because an
  // identifier with a replaced character would no longer match the endpoint.
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written,
              reinterpret_cast<const UChar*>(id.data()), static_cast<int32_t>(id.size()), &status);
  if (U_FAILURE(status))
    return std::unexpected(AudioError{
        AudioErrorKind::BackendError,
        std::format("Failed to convert device ID to string: {}",
                    "invalid utf-16: lone surrogate found")});
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<SampleFormat> sample_format_of(const pa::WaveFormat& f) {
  switch (f.format_tag) {
    case pa::WAVE_FORMAT_PCM:
      // Under the plain PCM tag only 8 and 16 bits are accepted; wider integer samples are
      // recognised only through the extensible form below. 8-bit PCM is unsigned.
      if (f.bits_per_sample == 8) return SampleFormat::U8;
      if (f.bits_per_sample == 16) return SampleFormat::I16;
      return std::nullopt;
    case pa::WAVE_FORMAT_IEEE_FLOAT:
      if (f.bits_per_sample == 32) return SampleFormat::F32;
      if (f.bits_per_sample == 64) return SampleFormat::F64;
      return std::nullopt;
    case pa::WAVE_FORMAT_EXTENSIBLE:
      if (f.sub_format == pa::KSDATAFORMAT_SUBTYPE_PCM) {
        switch (f.bits_per_sample) {
          case 8: return SampleFormat::U8;
          case 16: return SampleFormat::I16;
          case 24: return SampleFormat::I24;
          // A 32-bit container may hold only 24 valid bits. Container 32 with valid 24 gives I24,
          // while container 32 with valid 32 gives I32.
          case 32: return f.valid_bits_per_sample == 24 ? SampleFormat::I24 : SampleFormat::I32;
          case 64: return SampleFormat::I64;
          default: return std::nullopt;
        }
      }
      if (f.sub_format == pa::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
        if (f.bits_per_sample == 32) return SampleFormat::F32;
        if (f.bits_per_sample == 64) return SampleFormat::F64;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Multiplying by 100 turns the duration into nanoseconds, and adding half a second's worth rounds
// to the nearest frame. At 44100 Hz a duration of 26667 units is 117.6 frames and gives 118; at
// 48000 Hz 100000 units give exactly 480. The 128-bit product keeps long durations from
// overflowing before the division.
std::uint32_t frames_from_duration(std::uint32_t sample_rate, std::int64_t duration) {
  const unsigned __int128 v =
      static_cast<unsigned __int128>(sample_rate) * static_cast<std::uint64_t>(duration) * 100 +
      500000000;
  return static_cast<std::uint32_t>(v / 1000000000);
}

std::expected<DeviceFormat, AudioError> audio_default_input_config(const AudioDevice& device) {
  if (!audio_supports_input(device))
    return std::unexpected(AudioError{AudioErrorKind::UnsupportedOperation, "Device does not support input"});
  com_thread_init();
  // The lock is held until this function returns, and the client is only borrowed, not taken. It
  // stays in the slot, so a later audio_build_client on the same handle or a copy reuses it.
  auto locked = audio_build_client(device, std::nullopt);
  if (!locked) return std::unexpected(audio_error_with_context("Failed to get audio client", locked.error()));
  const auto& client = locked->client();
  pa::WaveFormat mix;
  if (HRESULT code = client->get_mix_format(&mix); pa::failed(code))
    return std::unexpected(audio_error_with_context("Failed to get mix format", code));
  const auto format = sample_format_of(mix);
  if (!format)
    return std::unexpected(AudioError{AudioErrorKind::UnsupportedConfig,
                                      "Device audio format could not be mapped to a supported format"});
  DeviceFormat out;
  out.channels = mix.channels;
  out.sample_rate = mix.samples_per_sec;
  out.sample_format = *format;
  std::shared_ptr<pa::AudioClient2> client2;
  std::int64_t min_d = 0, max_d = 0;
  // Real buffer limits need the newer client interface. If it is missing or refuses the query, the
  // device period serves as both minimum and maximum: a period of 100000 units at 48000 Hz gives
  // 480 to 480 frames.
  if (pa::succeeded(client->query_client2(&client2)) && client2 &&
      pa::succeeded(client2->get_buffer_size_limits(mix, true, &min_d, &max_d))) {
    out.buffer_range.range = BufferRange::Frames{frames_from_duration(out.sample_rate, min_d),
                                                 frames_from_duration(out.sample_rate, max_d)};
  } else {
    std::int64_t period = 0;
    // A period below 1 is no usable answer, so the range then stays empty, meaning unknown, and
    // the call still succeeds.
    if (pa::succeeded(client->get_device_period(&period, nullptr)) && period >= 1) {
      const std::uint32_t frames = frames_from_duration(out.sample_rate, period);
      out.buffer_range.range = BufferRange::Frames{frames, frames};
    }
  }
  return out;
}

std::expected<LockedClient, AudioError> audio_build_client(const AudioDevice& device,
                                                           Timeout timeout) {
  // The mutex stays locked through the activation, so two threads sharing a slot cannot both
  // activate: the second waits and then finds the client stored. On failure the lock is released
  // with the slot still empty, and the next call tries again.
  std::unique_lock lock(device.slot()->mutex);
  if (device.slot()->client) return LockedClient(device.slot(), std::move(lock));
  std::shared_ptr<pa::AudioClient> client;
  if (device.kind() == AudioDevice::Kind::Endpoint) {
    // Endpoint activation is a direct call, so the timeout plays no part in it; it limits only the
    // asynchronous path below.
    HRESULT code = device.device()->activate_audio_client(&client);
    if (pa::succeeded(code) && !client) code = 0;
    if (pa::failed(code) || !client) return std::unexpected(audio_hresult_error(code));
  } else {
    const std::u16string path = pa::guid_to_string(pa::DEVINTERFACE_AUDIO_CAPTURE);
    auto activated = audio_activate_interface(path, timeout);
    if (!activated) return std::unexpected(audio_hresult_error(activated.error()));
    client = std::move(*activated);
  }
  device.slot()->client = std::move(client);
  // The lock moves into the result, so the caller keeps the slot locked until it takes the client
  // or lets the result go.
  return LockedClient(device.slot(), std::move(lock));
}

std::expected<std::shared_ptr<pa::Unknown>, HRESULT> audio_activation_completed(
    const std::shared_ptr<pa::ActivateAudioInterfaceAsyncOperation>& operation) {
  if (!operation) return std::unexpected(pa::E_POINTER);
  HRESULT activate_result = pa::S_OK;
  std::shared_ptr<pa::Unknown> activated;
  // Two codes come back: one for fetching the result, one for the activation itself. The first is
  // checked before the second because the second means nothing if the fetch failed. Success
  // without an object is treated as an invalidated device.
  const HRESULT code = operation->get_activate_result(&activate_result, &activated);
  if (pa::failed(code)) return std::unexpected(code);
  if (pa::failed(activate_result)) return std::unexpected(activate_result);
  if (!activated) return std::unexpected(pa::AUDCLNT_E_DEVICE_INVALIDATED);
  return activated;
}

// Turns the asynchronous activation into a blocking call. The completion handler sends its result
// through a channel, and this thread waits on the receiving end, without limit when no timeout is
// given.
std::expected<std::shared_ptr<pa::AudioClient>, HRESULT> audio_activate_interface(
    std::u16string_view path, Timeout timeout) {
  using Result = CompletionHandler::Result;
  auto [tx, rx] = platform::channel::unbounded<Result>();
  auto handler = std::make_shared<CompletionHandler>(std::move(tx));
  std::shared_ptr<pa::ActivateAudioInterfaceAsyncOperation> operation;
  const HRESULT code = pa::audio_system().activate_audio_interface_async(path, std::move(handler), &operation);
  // The handler receives the operation itself.
  operation.reset();
  // If the request was refused at the start, the function returns here and does not wait for a
  // completion.
  if (pa::failed(code)) return std::unexpected(code);
  auto received = timeout ? rx.recv_for(*timeout) : rx.recv();
  // Receiving nothing is reported as a timeout, whichever of the two receive calls was used. A
  // received value can itself hold an error, which is checked next.
  if (!received) return std::unexpected(pa::HRESULT_ERROR_TIMEOUT);
  if (!*received) return std::unexpected(received->error());
  // The activation yields a general object, so it must be checked for the audio client interface
  // before use.
  auto client = std::dynamic_pointer_cast<pa::AudioClient>(**received);
  if (!client) return std::unexpected(pa::E_NOINTERFACE);
  return client;
}

// Callers act on the kind, so codes are grouped by what they mean for the stream or device.
// Unlisted codes fall to BackendError, which includes the 0 used above for calls that succeeded
// without an object.
AudioErrorKind audio_hresult_kind(HRESULT code) {
  using K = AudioErrorKind;
  switch (code) {
    case pa::AUDCLNT_E_NOT_INITIALIZED:
    case pa::AUDCLNT_E_ALREADY_INITIALIZED:
    case pa::AUDCLNT_E_WRONG_ENDPOINT_TYPE:
    case pa::AUDCLNT_E_NOT_STOPPED:
      return K::UnsupportedOperation;
    case pa::AUDCLNT_E_DEVICE_INVALIDATED:
    case pa::AUDCLNT_E_ENDPOINT_CREATE_FAILED:
      return K::DeviceNotAvailable;
    case pa::AUDCLNT_E_DEVICE_IN_USE:
      return K::DeviceBusy;
    case pa::AUDCLNT_E_SERVICE_NOT_RUNNING:
      return K::HostUnavailable;
    case pa::AUDCLNT_E_UNSUPPORTED_FORMAT:
    case pa::AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED:
    case pa::AUDCLNT_E_EXCLUSIVE_MODE_ONLY:
    case pa::AUDCLNT_E_BUFFER_SIZE_ERROR:
    case pa::AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED:
    case pa::AUDCLNT_E_INVALID_DEVICE_PERIOD:
      return K::UnsupportedConfig;
    case pa::AUDCLNT_E_RESOURCES_INVALIDATED:
      return K::StreamInvalidated;
    default:
      return K::BackendError;
  }
}

AudioError audio_hresult_error(HRESULT code) {
  return AudioError{audio_hresult_kind(code),
                    std::format("{} (os error {})", pa::system_message(code), code)};
}

AudioError audio_error_with_context(std::string_view context, HRESULT code) {
  return audio_error_with_context(context, audio_hresult_error(code));
}

AudioError audio_error_with_context(std::string_view context, const AudioError& inner) {
  // Keeps the inner kind, so adding context never changes how an error is classified. Contexts can
  // be stacked, each giving one more "context: " prefix, and an inner error without a message
  // contributes its kind's description.
  return AudioError{inner.kind, std::format("{}: {}", context, inner.display())};
}

}  // namespace tolvo_audio

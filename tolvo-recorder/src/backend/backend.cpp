/*
 * Finds microphones through the capture layer, opens one and starts its stream, and turns that
 * layer's errors into the recorder's own. backend_open_stream resolves an id or the system default
 * to a ListedEntry, reads its preferred format and wraps both in a WasapiOpened; build_stream then
 * consumes that object and returns a stream that is already started. Errors pass through
 * map_backend_error, which may correct the kind from the message text and adds explanations for
 * known codes; the real-time and overrun errors built by backend_error_from_audio are the
 * exception. recorder_error_from_backend makes the public error as the last step.
 */
#include "backend/backend.hpp"

#include <unicode/unistr.h>

#include <charconv>
#include <format>
#include <map>

#include "lib/durations.hpp"
#include "platform/clock/clock.hpp"

namespace tolvo_recorder {
namespace {

namespace ta = tolvo_audio;
using platform::clock::now;

// Goes through ICU, so letters outside ASCII are folded too. The result serves only for matching;
// map_backend_error builds its output from the message as it came.
std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Kinds without a row here become Unclassified, the one kind that map_backend_error may still
// settle by the OS error code.
BackendErrorKind kind_of(ta::AudioErrorKind k) {
  using A = ta::AudioErrorKind;
  switch (k) {
    case A::DeviceBusy: return BackendErrorKind::Busy;
    case A::DeviceChanged: return BackendErrorKind::Rerouted;
    case A::DeviceNotAvailable: return BackendErrorKind::Unavailable;
    case A::PermissionDenied: return BackendErrorKind::AccessDenied;
    case A::RealtimeDenied: return BackendErrorKind::RealtimeRefused;
    case A::StreamInvalidated: return BackendErrorKind::Invalidated;
    case A::UnsupportedConfig: return BackendErrorKind::Unsupported;
    case A::Xrun: return BackendErrorKind::Overrun;
    default: return BackendErrorKind::Unclassified;
  }
}

struct KnownCode {
  std::uint32_t code;
  const char* name;
  const char* text;
};
// Codes are kept in unsigned form, as os_error_code returns them: a message ending in "(os error
// -2004287484)" matches 0x88890004.
constexpr KnownCode kKnownCodes[] = {
    {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED", "the device was removed or disabled"},
    {0x8889000A, "AUDCLNT_E_DEVICE_IN_USE", "another application has exclusive use of the device"},
    {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING", "the Windows Audio service is not running"},
    {0x88890026, "AUDCLNT_E_RESOURCES_INVALIDATED", "the stream's resources were invalidated"},
    {0x80070490, "ERROR_NOT_FOUND", "the audio endpoint is gone (the Windows Audio service restarted?)"},
};

// Owns the capture stream for as long as the recorder holds this object. check_health has nothing
// to report here, so trouble after the start arrives through the error callback given to
// build_stream.
class WasapiStream final : public RecorderStream {
 public:
  explicit WasapiStream(ta::CaptureStream s) : stream_(std::move(s)) {}
  // The stream keeps capturing between recordings.
  void set_active(bool) override {}
  std::optional<CaptureBackendError> check_health() override { return std::nullopt; }

 private:
  ta::CaptureStream stream_;
};

// Keeps the device together with the format fetched when it was opened, so build_stream asks for
// exactly the format that input_format reported to the caller.
class WasapiOpened final : public OpenedDevice {
 public:
  WasapiOpened(ta::AudioDevice device, DeviceInfo info, InputFormat format)
      : device_(std::move(device)), info_(std::move(info)), format_(format) {}
  const DeviceInfo& info() const override { return info_; }
  InputFormat input_format() const override { return format_; }
  std::expected<std::unique_ptr<RecorderStream>, CaptureBackendError> build_stream(
      RecorderDataCallback data, RecorderErrorCallback error) && override;

 private:
  ta::AudioDevice device_;
  DeviceInfo info_;
  InputFormat format_;
};

// The capture layer calls back with a span typed by T; the wrapper reduces it to pointer, count
// and kind, so one callback type serves all formats. T and kind must agree, since kind is all the
// receiver has to tell what the pointer refers to.
template <class T>
std::expected<ta::CaptureStream, ta::AudioError> build_typed(const ta::AudioDevice& device,
                                                            const ta::CaptureConfig& config,
                                                            SampleKind kind,
                                                            const RecorderDataCallback& data,
                                                            ta::ErrorCallback error) {
  // The callback is captured by copy because data is a reference parameter and the stream goes on
  // calling after this function has returned. The samples themselves are only borrowed for the
  // length of one call.
  ta::DataCallback<T> typed = [data, kind](std::span<const T> s, const ta::CaptureTimestamps&) {
    data(TaggedSamples{s.data(), s.size(), kind});
  };
  return ta::build_capture_stream<T>(device, config, std::move(typed), std::move(error));
}

std::expected<std::unique_ptr<RecorderStream>, CaptureBackendError> WasapiOpened::build_stream(
    RecorderDataCallback data, RecorderErrorCallback error) && {
  const ta::CaptureConfig config{format_.channels, format_.sample_rate, {}};
  // Stream errors pass through the same translation as open errors, so the recorder's callback
  // sees only CaptureBackendError.
  ta::ErrorCallback on_error = [error](const ta::AudioError& e) { error(backend_error_from_audio(e)); };
  const auto t0 = now();
  std::expected<ta::CaptureStream, ta::AudioError> built;
  // The run-time sample kind picks the compile-time sample type. A new SampleKind needs a case
  // here as well as entries in sample_kind_of and sample_format_of.
  switch (format_.sample_kind) {
    case SampleKind::U8: built = build_typed<std::uint8_t>(device_, config, format_.sample_kind, data, on_error); break;
    case SampleKind::I8: built = build_typed<std::int8_t>(device_, config, format_.sample_kind, data, on_error); break;
    case SampleKind::U16: built = build_typed<std::uint16_t>(device_, config, format_.sample_kind, data, on_error); break;
    case SampleKind::I16: built = build_typed<std::int16_t>(device_, config, format_.sample_kind, data, on_error); break;
    case SampleKind::U24: built = build_typed<ta::U24>(device_, config, format_.sample_kind, data, on_error); break;
    case SampleKind::I24: built = build_typed<ta::I24>(device_, config, format_.sample_kind, data, on_error); break;
    case SampleKind::U32: built = build_typed<std::uint32_t>(device_, config, format_.sample_kind, data, on_error); break;
    case SampleKind::I32: built = build_typed<std::int32_t>(device_, config, format_.sample_kind, data, on_error); break;
    case SampleKind::U64: built = build_typed<std::uint64_t>(device_, config, format_.sample_kind, data, on_error); break;
    case SampleKind::I64: built = build_typed<std::int64_t>(device_, config, format_.sample_kind, data, on_error); break;
    case SampleKind::F32: built = build_typed<float>(device_, config, format_.sample_kind, data, on_error); break;
    case SampleKind::F64: built = build_typed<double>(device_, config, format_.sample_kind, data, on_error); break;
  }
  if (!built) return std::unexpected(backend_error_with_context("Failed to build input stream", built.error()));
  const auto build = now() - t0;
  const auto t1 = now();
  // Building does not start the stream; this command does. If it fails, the built stream is
  // destroyed on return and the caller gets only the error, never a stream that is not playing.
  if (auto played = ta::audio_stream_command(*built); !played)
    return std::unexpected(backend_error_with_context("Failed to start microphone stream", played.error()));
  platform::log::debug(kBackendTarget, "build_stream={} play={}", duration_debug(build),
                       duration_debug(now() - t1));
  return std::make_unique<WasapiStream>(std::move(*built));
}

// Gives nothing both when there is no default device and when its id cannot be read; the listing
// then marks no entry as default.
std::optional<std::string> default_endpoint_id() {
  auto d = ta::audio_default_input_device();
  if (!d) return std::nullopt;
  auto id = ta::audio_device_id(*d);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

// Gives nothing for a format the recorder has no kind for, which backend_open_stream reports as
// Unsupported.
std::optional<SampleKind> sample_kind_of(ta::SampleFormat f) {
  using F = ta::SampleFormat;
  switch (f) {
    case F::U8: return SampleKind::U8;
    case F::I8: return SampleKind::I8;
    case F::U16: return SampleKind::U16;
    case F::I16: return SampleKind::I16;
    case F::U24: return SampleKind::U24;
    case F::I24: return SampleKind::I24;
    case F::U32: return SampleKind::U32;
    case F::I32: return SampleKind::I32;
    case F::U64: return SampleKind::U64;
    case F::I64: return SampleKind::I64;
    case F::F32: return SampleKind::F32;
    case F::F64: return SampleKind::F64;
    default: return std::nullopt;
  }
}

ta::SampleFormat sample_format_of(SampleKind k) {
  using F = ta::SampleFormat;
  // Indexed by the enumerator's value, so the rows must follow the order in which SampleKind
  // declares its kinds: I16 has value 3 and finds F::I16 in the fourth place.
  constexpr F table[] = {F::U8, F::I8, F::U16, F::I16, F::U24, F::I24,
                         F::U32, F::I32, F::U64, F::I64, F::F32, F::F64};
  return table[static_cast<std::size_t>(k)];
}

// Reads the code from a message that ends in "(os error N)" and returns it only when N is a
// negative 32-bit decimal. "(os error -2147023728)" gives 0x80070490; "(os error 5)" gives
// nothing.
std::optional<std::uint32_t> os_error_code(std::string_view message) {
  constexpr std::string_view marker = "(os error ";
  // The search runs from the end, so when a message quotes several codes the last one counts; the
  // next check requires it to close the message.
  const auto at = message.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  if (message.empty() || message.back() != ')') return std::nullopt;
  std::string_view number = message.substr(at + marker.size());
  number.remove_suffix(1);
  // std::from_chars accepts a minus sign but no plus sign, so a plus has to be removed first.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole text between marker and bracket must be the number; trailing characters or a value
  // outside 32 bits reject it.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  // Failure HRESULTs have the top bit set and so print as negative numbers. Zero and positive
  // numbers are a different kind of code and must not be looked up in the table.
  if (value >= 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Works in two steps: the text may first change the kind, then a known code adds its explanation
// whatever the kind is. The message stays untouched during the first step, because both steps
// search it.
CaptureBackendError map_backend_error(BackendErrorKind kind, std::string message) {
  if (kind != BackendErrorKind::AccessDenied) {
    const std::string l = lower(message);
    const auto has = [&l](std::string_view s) { return l.find(s) != std::string::npos; };
    // Access denial is tested first and overrides whatever kind the capture layer gave, even a
    // specific one such as Busy, so that the user is told about the consent switches.
    if (has("access is denied") || has("permission denied") || has("0x80070005")) {
      kind = BackendErrorKind::AccessDenied;
    } else if (has("os error -2147024891")) {
      // The same code as 0x80070005 above, written as the signed decimal that the "os error" form
      // uses.
      kind = BackendErrorKind::AccessDenied;
    } else if (has("no input device found")) {
      kind = BackendErrorKind::Unavailable;
    } else if (has("failed to fetch preferred config") && has("coreaudio")) {
      // The first phrase comes from the context that backend_open_stream puts in front of the
      // message, so changing that wording there would disable this rule.
      kind = BackendErrorKind::Unavailable;
    } else if (kind == BackendErrorKind::Unclassified) {
      // The code decides only where the capture layer had no kind of its own; a specific kind from
      // kind_of stands. Both codes mean that the endpoint or its service went away, hence
      // Invalidated.
      const auto code = os_error_code(message);
      if (code && (*code == 0x80070490 || *code == 0x88890010)) kind = BackendErrorKind::Invalidated;
    }
  }
  if (const auto code = os_error_code(message)) {
    for (const auto& k : kKnownCodes) {
      if (k.code != *code) continue;
      const std::string explanation = std::format("{} ({}, 0x{:08X})", k.text, k.name, k.code);
      // When the system had no text for the code, the part from "OS Error " on is a useless
      // placeholder and is replaced; otherwise the explanation is appended. "build: OS Error
      // -2004287484 (FormatMessageW() failed) (os error -2004287484)" becomes "build: the device
      // was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)".
      const auto p = message.find("OS Error ");
      if (p != std::string::npos && message.find("FormatMessageW()") != std::string::npos)
        message = message.substr(0, p) + explanation;
      else
        message = std::format("{}: {}", message, explanation);
      break;
    }
  }
  return {kind, std::move(message)};
}

// Two kinds get a fixed text and skip the text matching, so their kind cannot be changed by what
// the layer's message happens to contain.
CaptureBackendError backend_error_from_audio(const ta::AudioError& e) {
  const BackendErrorKind kind = kind_of(e.kind);
  if (kind == BackendErrorKind::RealtimeRefused)
    return {kind, "Real-time scheduling was refused for the audio thread"};
  if (kind == BackendErrorKind::Overrun) return {kind, "A buffer overrun or underrun occurred"};
  return map_backend_error(kind, e.display());
}

// The context becomes part of the text that map_backend_error searches, not just a prefix for the
// reader.
CaptureBackendError backend_error_with_context(std::string_view context, const ta::AudioError& e) {
  return map_backend_error(kind_of(e.kind), std::format("{}: {}", context, e.display()));
}

// Devices whose name cannot be read all share "Unknown"; the listing tells them apart by
// duplicate_index.
std::string backend_device_name(const ta::AudioDevice& device) {
  auto name = ta::audio_device_name(device);
  return name ? *name : "Unknown";
}

std::expected<std::vector<ListedEntry>, CaptureBackendError> backend_list_inputs(bool with_channels) {
  // Read once before the loop, so all entries are compared with the same default even if the user
  // changes it meanwhile.
  const std::optional<std::string> default_id = default_endpoint_id();
  std::map<std::string, std::uint32_t> names;
  auto list = ta::audio_enumerate_devices();
  if (!list) return std::unexpected(backend_error_from_audio(list.error()));
  std::vector<ListedEntry> entries;
  while (auto d = ta::audio_devices_next(*list)) {
    if (!ta::audio_supports_input(*d)) continue;
    DeviceInfo info;
    info.name = backend_device_name(*d);
    // Counts the earlier input devices of the same name: 0 for the first, 1 for the second.
    // Devices without input were skipped above and take no number.
    const std::uint32_t n = names[info.name];
    if (auto id = ta::audio_device_id(*d)) {
      info.id = "wasapi:" + *id;
      info.stable_id = true;
      info.is_default = default_id && *default_id == *id;
    } else {
      // Without an endpoint id the name and its count stand in: the second "Mic" becomes "Mic#1".
      // This depends on the enumeration order, so stable_id stays false.
      info.id = std::format("{}#{}", info.name, n);
    }
    info.host = std::string(kWasapiHost);
    info.duplicate_index = n;
    // Needs one more query per device, which opening a device avoids by passing false. A failed
    // query leaves the channel count empty and keeps the device in the list.
    if (with_channels)
      if (auto f = ta::audio_default_input_config(*d)) info.channels = f->channels;
    entries.push_back({std::move(info), std::move(*d)});
    // The name is read back from the stored entry because info has just been moved from.
    names[entries.back().info.name] = n + 1;
  }
  return entries;
}

// Compares raw endpoint ids, not info.id, which carries the "wasapi:" prefix. The match is moved
// out, so the vector keeps a moved-from entry in its place and should not be used for further
// lookups.
std::optional<ListedEntry> find_default_entry(std::vector<ListedEntry>& entries,
                                              const std::optional<std::string>& default_id) {
  if (!default_id) return std::nullopt;
  for (auto& e : entries) {
    auto id = ta::audio_device_id(e.device);
    if (id && *id == *default_id) return std::move(e);
  }
  return std::nullopt;
}

// A given id must match a listed one exactly, prefix included, and never falls back to the default
// device; without an id the system default is opened.
std::expected<std::unique_ptr<OpenedDevice>, CaptureBackendError> backend_open_stream(
    const std::optional<std::string>& id) {
  const auto t0 = now();
  std::optional<ListedEntry> chosen;
  if (id) {
    auto entries = backend_list_inputs(false);
    if (!entries) return std::unexpected(entries.error());
    for (auto& e : *entries)
      if (e.info.id == *id) {
        chosen = std::move(e);
        break;
      }
    if (!chosen)
      return std::unexpected(CaptureBackendError{BackendErrorKind::Unavailable,
                                                 std::format("No input device with ID {}", *id)});
  } else {
    auto def = ta::audio_default_input_device();
    if (!def)
      return std::unexpected(CaptureBackendError{BackendErrorKind::Unavailable, "No input device found"});
    std::optional<std::string> def_id;
    if (auto got = ta::audio_device_id(*def)) def_id = *got;
    auto entries = backend_list_inputs(false);
    // A failed listing is no error on this path: the default device is already in hand, and the
    // listing only supplies fuller facts about it.
    std::vector<ListedEntry> list = entries ? std::move(*entries) : std::vector<ListedEntry>{};
    chosen = find_default_entry(list, def_id);
    if (!chosen) {
      // Reached when the listing failed, the default's id could not be read or no entry matched.
      // The facts are then taken from the default device itself; the id is empty and marked
      // unstable if none could be read.
      DeviceInfo info;
      info.id = def_id ? "wasapi:" + *def_id : std::string();
      info.name = backend_device_name(*def);
      info.host = std::string(kWasapiHost);
      info.is_default = true;
      info.stable_id = def_id.has_value();
      chosen = ListedEntry{std::move(info), std::move(*def)};
    }
  }
  platform::log::debug(kBackendTarget, "resolve_device={}", duration_debug(now() - t0));
  const auto t1 = now();
  auto format = ta::audio_default_input_config(chosen->device);
  if (!format)
    return std::unexpected(backend_error_with_context("Failed to fetch preferred config", format.error()));
  platform::log::debug(kBackendTarget, "fetch_config={}", duration_debug(now() - t1));
  // Checked at opening, so a device in an unsupported format fails here and never reaches the
  // switch in build_stream.
  const auto kind = sample_kind_of(format->sample_format);
  if (!kind)
    return std::unexpected(CaptureBackendError{
        BackendErrorKind::Unsupported,
        std::format("Unsupported sample format: {}", ta::sample_format_name(format->sample_format))});
  InputFormat input{format->sample_rate, format->channels, *kind};
  return std::make_unique<WasapiOpened>(std::move(chosen->device), std::move(chosen->info), input);
}

std::expected<std::unique_ptr<RecorderStream>, CaptureBackendError> backend_build_stream(
    std::unique_ptr<OpenedDevice> device, RecorderDataCallback data, RecorderErrorCallback error) {
  // build_stream can only be called on an rvalue, hence the move of the pointed-to object; the
  // parameter owns it, so an opened device is used for one stream only.
  return std::move(*device).build_stream(std::move(data), std::move(error));
}

RecorderError recorder_error_from_backend(const CaptureBackendError& e,
                                          std::optional<DeviceInfo> device) {
  // Three kinds have a public counterpart; the others, such as Unsupported or Invalidated, are
  // reported as Backend with their message as the detail.
  ErrorKind kind = ErrorKind::Backend;
  if (e.kind == BackendErrorKind::Unavailable) kind = ErrorKind::DeviceUnavailable;
  if (e.kind == BackendErrorKind::Busy) kind = ErrorKind::DeviceBusy;
  if (e.kind == BackendErrorKind::AccessDenied) kind = ErrorKind::PermissionDenied;
  RecorderError r(kind);
  r.set_detail(e.message).set_device(std::move(device));
  // Must follow set_detail, because the consent explanation is put before the detail already in
  // the error.
  if (kind == ErrorKind::PermissionDenied) r = mic_denied_error(std::move(r));
  return r;
}

// Asks for channel counts, as the list is meant for display, and keeps only the facts; the device
// handles are dropped with the entries.
std::expected<std::vector<DeviceInfo>, CaptureBackendError> WasapiBackend::list_inputs() {
  auto entries = backend_list_inputs(true);
  if (!entries) return std::unexpected(entries.error());
  std::vector<DeviceInfo> out;
  for (auto& e : *entries) out.push_back(std::move(e.info));
  return out;
}

std::expected<std::unique_ptr<OpenedDevice>, CaptureBackendError> WasapiBackend::open_device(
    const std::optional<std::string>& id) {
  return backend_open_stream(id);
}

std::shared_ptr<WasapiBackend> WasapiBackend::shared() {
  // A function-local static is initialised exactly once, even when several threads make the first
  // call together.
  static const std::shared_ptr<WasapiBackend> backend = std::make_shared<WasapiBackend>();
  return backend;
}

// Passes no device to the error, since a failed listing concerns none in particular.
std::expected<std::vector<DeviceInfo>, RecorderError> list_input_devices() {
  auto list = WasapiBackend::shared()->list_inputs();
  if (!list) return std::unexpected(recorder_error_from_backend(list.error(), std::nullopt));
  return *list;
}

}  // namespace tolvo_recorder

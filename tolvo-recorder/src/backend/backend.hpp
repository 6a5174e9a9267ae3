// The recorder's interface to microphones, and its implementation over the
// capture layer: listing, resolving and opening a device, building and
// starting its stream, and the errors of all of it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/permission/consent.hpp"
#include "tolvo_audio/device.hpp"
#include "tolvo_audio/stream.hpp"
#include "tolvo_recorder/types.hpp"

namespace tolvo_recorder {

inline constexpr std::string_view kBackendTarget = "tolvo_recorder::backend::wasapi";
inline constexpr std::string_view kWasapiHost = "WASAPI";

// What the capture side can tell apart, before it is reduced to the public ErrorKind. Rerouted,
// Overrun and RealtimeRefused exist only at this level.
enum class BackendErrorKind : std::uint8_t {
  Unavailable, Busy, AccessDenied, Unsupported, Invalidated, Rerouted, Overrun,
  RealtimeRefused, Unclassified,
};

struct CaptureBackendError {
  BackendErrorKind kind = BackendErrorKind::Unclassified;
  std::string message;
};

// The order is part of the contract: sample_format_of uses the value as a table index, so a new
// kind must be added to both in the same place.
enum class SampleKind : std::uint8_t { U8, I8, U16, I16, U24, I24, U32, I32, U64, I64, F32, F64 };

std::optional<SampleKind> sample_kind_of(tolvo_audio::SampleFormat format);
tolvo_audio::SampleFormat sample_format_of(SampleKind kind);

// The format the device delivers, which is also the one its stream is built with.
struct InputFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleKind sample_kind = SampleKind::F32;
};

// One captured packet, tagged with its sample type.
struct TaggedSamples {
  // Borrowed from the capture layer and valid only during the callback; the receiver must copy
  // what it wants to keep. A stereo packet of 480 frames has len 960.
  const void* data;
  std::size_t len;  // samples, not frames
  SampleKind kind;
};

using RecorderDataCallback = std::function<void(const TaggedSamples&)>;
using RecorderErrorCallback = std::function<void(const CaptureBackendError&)>;

class RecorderStream {
 public:
  virtual ~RecorderStream() = default;
  virtual void set_active(bool active) = 0;
  // Nothing means that no fault is known; an error describes one the error callback may not have
  // reported.
  virtual std::optional<CaptureBackendError> check_health() = 0;
};

// A resolved device before capture starts: its facts and format can be read first, then
// build_stream uses it up. Copy whatever is needed from info() before that call, since it returns
// a reference into this object.
class OpenedDevice {
 public:
  virtual ~OpenedDevice() = default;
  virtual const DeviceInfo& info() const = 0;
  virtual InputFormat input_format() const = 0;
  // Consumes the device.
  virtual std::expected<std::unique_ptr<RecorderStream>, CaptureBackendError> build_stream(
      RecorderDataCallback data, RecorderErrorCallback error) && = 0;
};

// The seam between the recorder and the platform, so the recorder can work with another source of
// devices. Failures come back as values, not as exceptions of this interface.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual std::expected<std::vector<DeviceInfo>, CaptureBackendError> list_inputs() = 0;
  // No id stands for the system's default input.
  virtual std::expected<std::unique_ptr<OpenedDevice>, CaptureBackendError> open_device(
      const std::optional<std::string>& id) = 0;
  virtual MicConsent microphone_consent() = 0;
  virtual bool consent_precheck() = 0;
};

class WasapiBackend final : public CaptureBackend {
 public:
  // The reader can be replaced, for example by one with fixed values. It must not be null, as
  // microphone_consent dereferences it unchecked.
  explicit WasapiBackend(std::shared_ptr<ConsentReader> consent = std::make_shared<SystemConsentReader>())
      : consent_(std::move(consent)) {}
  std::expected<std::vector<DeviceInfo>, CaptureBackendError> list_inputs() override;
  std::expected<std::unique_ptr<OpenedDevice>, CaptureBackendError> open_device(
      const std::optional<std::string>& id) override;
  // Reads the consent values anew on each call, so a switch changed while the program runs is
  // noticed.
  MicConsent microphone_consent() override { return mic_consent_denied(*consent_); }
  bool consent_precheck() override { return false; }

  // The process-wide instance, made at first use.
  static std::shared_ptr<WasapiBackend> shared();

 private:
  std::shared_ptr<ConsentReader> consent_;
};

// Pairs the public facts with the device handle needed to open it. list_inputs gives out only the
// facts; backend_open_stream needs both.
struct ListedEntry {
  DeviceInfo info;
  tolvo_audio::AudioDevice device;
};

std::expected<std::vector<ListedEntry>, CaptureBackendError> backend_list_inputs(bool with_channels);
std::expected<std::unique_ptr<OpenedDevice>, CaptureBackendError> backend_open_stream(
    const std::optional<std::string>& id);
// Moves the match out of entries, which is why the list is taken by non-const reference.
std::optional<ListedEntry> find_default_entry(std::vector<ListedEntry>& entries,
                                              const std::optional<std::string>& default_id);
std::expected<std::unique_ptr<RecorderStream>, CaptureBackendError> backend_build_stream(
    std::unique_ptr<OpenedDevice> device, RecorderDataCallback data, RecorderErrorCallback error);
std::string backend_device_name(const tolvo_audio::AudioDevice& device);
CaptureBackendError backend_error_from_audio(const tolvo_audio::AudioError& e);
CaptureBackendError backend_error_with_context(std::string_view context,
                                               const tolvo_audio::AudioError& e);
CaptureBackendError map_backend_error(BackendErrorKind kind, std::string message);
std::optional<std::uint32_t> os_error_code(std::string_view message);
// device is the one the failure concerns, or nothing when it is not known or the failure concerns
// none.
RecorderError recorder_error_from_backend(const CaptureBackendError& e,
                                          std::optional<DeviceInfo> device);
// The library's device listing for the application.
std::expected<std::vector<DeviceInfo>, RecorderError> list_input_devices();

}  // namespace tolvo_recorder

// The capture layer's vocabulary: sample formats, device formats, stream
// requests, errors and timestamps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo_audio {

inline constexpr std::string_view kHostName = "wasapi";

enum class SampleFormat : std::uint8_t {
  I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32,
};

std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample as handed to the data callback.
std::size_t sample_size(SampleFormat format);

// A signed 24-bit sample in a 32-bit value (-2^23 .. 2^23-1).
struct I24 {
  std::int32_t value;
  bool operator==(const I24&) const = default;
};
// An unsigned 24-bit sample in a 32-bit value.
struct U24 {
  std::uint32_t value;
  bool operator==(const U24&) const = default;
};

template <class T>
struct SampleTraits;
template <> struct SampleTraits<std::int8_t> { static constexpr SampleFormat format = SampleFormat::I8; };
template <> struct SampleTraits<std::int16_t> { static constexpr SampleFormat format = SampleFormat::I16; };
template <> struct SampleTraits<I24> { static constexpr SampleFormat format = SampleFormat::I24; };
template <> struct SampleTraits<std::int32_t> { static constexpr SampleFormat format = SampleFormat::I32; };
template <> struct SampleTraits<std::int64_t> { static constexpr SampleFormat format = SampleFormat::I64; };
template <> struct SampleTraits<std::uint8_t> { static constexpr SampleFormat format = SampleFormat::U8; };
template <> struct SampleTraits<std::uint16_t> { static constexpr SampleFormat format = SampleFormat::U16; };
template <> struct SampleTraits<U24> { static constexpr SampleFormat format = SampleFormat::U24; };
template <> struct SampleTraits<std::uint32_t> { static constexpr SampleFormat format = SampleFormat::U32; };
template <> struct SampleTraits<std::uint64_t> { static constexpr SampleFormat format = SampleFormat::U64; };
template <> struct SampleTraits<float> { static constexpr SampleFormat format = SampleFormat::F32; };
template <> struct SampleTraits<double> { static constexpr SampleFormat format = SampleFormat::F64; };

struct BufferRange {
  // Nothing: the system did not say.
  struct Frames {
    std::uint32_t min_frames;
    std::uint32_t max_frames;
    bool operator==(const Frames&) const = default;
  };
  std::optional<Frames> range;
  bool operator==(const BufferRange&) const = default;
};

struct DeviceFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  BufferRange buffer_range;
  SampleFormat sample_format = SampleFormat::F32;
};

// The system default buffer, or a fixed frame count.
struct BufferRequest {
  std::optional<std::uint32_t> fixed_frames;
};

struct CaptureConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  BufferRequest buffer;
};

enum class AudioErrorKind : std::uint8_t {
  DeviceBusy, DeviceChanged, DeviceNotAvailable, HostUnavailable, InvalidInput,
  PermissionDenied, RealtimeDenied, ResourceExhausted, StreamInvalidated, UnsupportedConfig,
  UnsupportedOperation, Xrun, BackendError, Other,
};

std::string_view audio_error_description(AudioErrorKind kind);

struct AudioError {
  AudioErrorKind kind = AudioErrorKind::Other;
  std::optional<std::string> message;

  // The message when there is one, otherwise the kind's text.
  std::string display() const {
    return message ? *message : std::string(audio_error_description(kind));
  }
};

struct Timestamp {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Timestamp&) const = default;
  // From a performance-counter position in 100 ns units.
  static Timestamp from_perf_counter(std::uint64_t position);
};

struct CaptureTimestamps {
  Timestamp callback;  // when the packet was handed over
  Timestamp capture;   // when its first frame was recorded
};

}  // namespace tolvo_audio

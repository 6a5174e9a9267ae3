/*
 * Holds the lookups shared by the audio code: names and sizes of sample formats, default texts for
 * error kinds, and the conversion of counter values to timestamps. The functions keep no state,
 * and the texts are literals, so the returned views stay valid for the whole run.
 */
#include "tolvo_audio/traits.hpp"

namespace tolvo_audio {

std::string_view sample_format_name(SampleFormat format) {
  // Indexed by the enumerator's value, so the order must match SampleFormat exactly. DsdU32 is 14,
  // the last of the 15 entries; a new format needs its name at the same position.
  static constexpr std::string_view names[] = {"I8",  "I16", "I24", "I32", "I64",
                                               "U8",  "U16", "U24", "U32", "U64",
                                               "F32", "F64", "DsdU8", "DsdU16", "DsdU32"};
  return names[static_cast<std::size_t>(format)];
}

// Bytes one sample takes in memory, not its significant bits: I24 and U24 occupy 4. The capture
// loop divides by this result, so a new format needs a case here before it can be streamed.
std::size_t sample_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: case SampleFormat::U8: case SampleFormat::DsdU8: return 1;
    case SampleFormat::I16: case SampleFormat::U16: case SampleFormat::DsdU16: return 2;
    case SampleFormat::I24: case SampleFormat::U24: case SampleFormat::I32:
    case SampleFormat::U32: case SampleFormat::F32: case SampleFormat::DsdU32: return 4;
    case SampleFormat::I64: case SampleFormat::U64: case SampleFormat::F64: return 8;
  }
  return 0;
}

std::string_view audio_error_description(AudioErrorKind kind) {
  switch (kind) {
    case AudioErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case AudioErrorKind::DeviceChanged:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case AudioErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case AudioErrorKind::HostUnavailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case AudioErrorKind::InvalidInput: return "Invalid input or argument.";
    case AudioErrorKind::PermissionDenied:
      return "Permission denied. Grant the required access and retry.";
    case AudioErrorKind::RealtimeDenied:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or glitches under load.";
    case AudioErrorKind::ResourceExhausted:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case AudioErrorKind::StreamInvalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case AudioErrorKind::UnsupportedConfig:
      return "The requested stream configuration is not supported by the device.";
    case AudioErrorKind::UnsupportedOperation: return "The requested operation is not supported.";
    case AudioErrorKind::Xrun: return "A buffer underrun or overrun occurred.";
    case AudioErrorKind::BackendError: return "The audio backend returned an unclassified error.";
    case AudioErrorKind::Other: return "An error occurred.";
  }
  // Reached only by a value outside the enumeration, because the switch has a case for each listed
  // kind.
  return "An error occurred.";
}

// WASAPI gives counter values already converted to 100 ns units, so no counter frequency is
// needed. 123456789 becomes 12 s and 3456789 x 100 = 345678900 ns. The nanosecond part stays below
// one second, at most 999999900, and fits 32 bits.
Timestamp Timestamp::from_perf_counter(std::uint64_t p) {
  return Timestamp{p / 10'000'000, static_cast<std::uint32_t>((p % 10'000'000) * 100)};
}

}  // namespace tolvo_audio

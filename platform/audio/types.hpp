// Values of the audio layer: GUIDs, property keys, property values, wave
// formats, data flows, roles and device states.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::audio {

// data1 to data3 are numbers, while data4 holds bytes in text order: its first two form the fourth
// group, the other six the last.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as UTF-16.
std::u16string guid_to_string(const Guid& g);

inline constexpr Guid DEVINTERFACE_AUDIO_CAPTURE{
    0x2EEF81BE, 0x33FA, 0x4800, {0x96, 0x70, 0x1C, 0xD4, 0x74, 0x97, 0x2C, 0x3F}};
inline constexpr Guid DEVINTERFACE_AUDIO_RENDER{
    0xE6327CAD, 0xDCEC, 0x4949, {0xAE, 0x8A, 0x99, 0x1E, 0x97, 0x6A, 0x79, 0xD2}};
// The two subtypes differ only in data1, which equals the matching plain tag: 1 for
// WAVE_FORMAT_PCM, 3 for WAVE_FORMAT_IEEE_FLOAT.
inline constexpr Guid KSDATAFORMAT_SUBTYPE_PCM{
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid KSDATAFORMAT_SUBTYPE_IEEE_FLOAT{
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Two keys are equal only when both the set (fmtid) and the number within it (pid) match.
struct PropertyKey {
  Guid fmtid;
  std::uint32_t pid = 0;
  bool operator==(const PropertyKey&) const = default;
};

inline constexpr Guid kDevicePropertiesFmtid{
    0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}};
// Both keys share one fmtid, so comparing that alone would confuse them; the pid tells them apart.
inline constexpr PropertyKey PKEY_Device_FriendlyName{kDevicePropertiesFmtid, 14};
inline constexpr PropertyKey PKEY_Device_DeviceDesc{kDevicePropertiesFmtid, 2};

enum VarType : std::uint16_t { VT_EMPTY = 0, VT_UI4 = 19, VT_LPWSTR = 31 };

// A property value. For VT_LPWSTR, `wide` holds the UTF-16 units as the
// store handed them over, normally with a terminating NUL.
struct PropVariant {
  // Says which of the members below holds the value; a default-made one holds none.
  VarType vt = VT_EMPTY;
  std::vector<char16_t> wide;
  std::uint32_t ui4 = 0;

  static PropVariant string(std::u16string_view s) {
    PropVariant v;
    v.vt = VT_LPWSTR;
    v.wide.assign(s.begin(), s.end());
    // The NUL is part of `wide`, so a two-unit string gives size 3; code that wants just the text
    // must leave it off.
    v.wide.push_back(u'\0');
    return v;
  }
};

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
// With this tag the sample type is in sub_format, not in the tag itself.
inline constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// WAVEFORMATEX with its WAVEFORMATEXTENSIBLE tail (the tail counts only for
// WAVE_FORMAT_EXTENSIBLE).
struct WaveFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  // Bytes in one frame, that is one sample for each channel; avg_bytes_per_sec is this times
  // samples_per_sec for uncompressed formats.
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  // Bytes that follow the basic WAVEFORMATEX fields; 22 for the extensible tail.
  std::uint16_t cb_size = 0;
  // May be less than bits_per_sample, as with 24 valid bits in a 32-bit container.
  std::uint16_t valid_bits_per_sample = 0;
  std::uint32_t channel_mask = 0;
  Guid sub_format;
  // Compares field by field, so a plain float format and its extensible form are unequal even when
  // they describe the same samples.
  bool operator==(const WaveFormat&) const = default;
};

// A 32-bit float WAVE_FORMAT_EXTENSIBLE format.
WaveFormat float_format(std::uint16_t channels, std::uint32_t rate);

enum class DataFlow : std::uint32_t { eRender = 0, eCapture = 1, eAll = 2 };
enum class Role : std::uint32_t { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

inline constexpr std::uint32_t DEVICE_STATE_ACTIVE = 0x1;
inline constexpr std::uint32_t DEVICE_STATE_DISABLED = 0x2;
inline constexpr std::uint32_t DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr std::uint32_t DEVICE_STATE_UNPLUGGED = 0x8;
// The four state bits together: 1 + 2 + 4 + 8 = 15.
inline constexpr std::uint32_t DEVICE_STATEMASK_ALL = 0xF;

enum class ShareMode : std::uint32_t { Shared = 0, Exclusive = 1 };
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x40000;
// Uses bit 31, so stream flags must stay in an unsigned 32-bit type.
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;

// Buffer flags are separate bits and can be set together, so test them with a mask, not by
// equality.
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

}  // namespace platform::audio

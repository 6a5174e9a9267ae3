/*
 * Renders GUIDs as text and fills in 32-bit float wave formats.
 */
#include "platform/audio/types.hpp"

#include <format>

namespace platform::audio {

std::u16string guid_to_string(const Guid& g) {
  const std::string s = std::format(
      "{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1,
      g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
      g.data4[6], g.data4[7]);
  // The text is pure ASCII, so widening each char gives valid UTF-16.
  return std::u16string(s.begin(), s.end());
}

WaveFormat float_format(std::uint16_t channels, std::uint32_t rate) {
  WaveFormat f;
  f.format_tag = WAVE_FORMAT_EXTENSIBLE;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = 32;
  // Four bytes per sample: 2 channels at 48000 Hz give 8 bytes per frame and 384000 per second.
  f.block_align = static_cast<std::uint16_t>(channels * 4);
  f.avg_bytes_per_sec = rate * f.block_align;
  // Size of the tail: 2 bytes of valid bits, 4 of mask, 16 of GUID.
  f.cb_size = 22;
  f.valid_bits_per_sample = 32;
  f.channel_mask = 0;
  f.sub_format = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return f;
}

}  // namespace platform::audio

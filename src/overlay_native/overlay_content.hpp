// What the overlay shows and in which colours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transcription/transcription_service_iface.hpp"

namespace vocarin::overlay {

// Handed to the window with every phase change.
struct OverlayContent {
  std::string committed;  // live text, final
  std::string tentative;  // live text, may still change
  std::optional<std::string> message;
  double scale = 1.0;  // physical pixels per DIP of the chosen monitor
  OverlayPhase phase = OverlayPhase::ready;
  // The overlay generation this content was decided under. Shows run
  // without the phase lock, so two of them can arrive out of order; the
  // window keeps the newer.
  std::uint64_t generation = 0;
  friend bool operator==(const OverlayContent&, const OverlayContent&) = default;
};

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

inline constexpr Colour kBackground{28, 28, 30};
inline constexpr Colour kReadyDot{61, 139, 253};
inline constexpr Colour kRecordingDot{229, 72, 77};  // also the message dot
inline constexpr Colour kRecognisingDot{242, 201, 76};
inline constexpr Colour kGrey{138, 138, 141};   // collapsed bar, "Готов", tentative text
inline constexpr Colour kLight{230, 230, 230};  // status and message text, committed text

inline constexpr const char* kReadyText = "Готов";
inline constexpr const char* kRecognisingText = "Распознаю";
inline constexpr const char* kNoMessageText = "Не расслышал";

}  // namespace vocarin::overlay

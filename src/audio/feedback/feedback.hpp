// Short generated tones for the start, stop, cancel and failure of a
// recording, played on the chosen output device; and the output list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/feedback/output_device.hpp"
#include "settings/settings.hpp"

namespace vocarin::audio {

enum class FeedbackCue : std::uint8_t { Start = 0, Stop = 1, Cancel = 2, Error = 3 };

inline constexpr std::uint32_t kCueRate = 44100;

struct Tone {
  float hz;  // 0: silence
  std::uint32_t ms;
};

std::vector<Tone> cue_tones(FeedbackCue cue);
// The cue's samples: mono f32 at 44100 Hz.
std::vector<float> synthesize_cue(FeedbackCue cue);

// Blocks until the cue has been played.
std::expected<void, std::string> play_feedback_cue(const settings::Settings& settings, FeedbackCue cue);
// With `audio_feedback` on: plays, printing a failure as "audio cue failed: {}".
void play_cue_if_enabled(const settings::Settings& settings, FeedbackCue cue);
// Body of the preview thread: plays Start whatever `audio_feedback` says.
void preview_cue_thread(settings::Settings settings);
// Starts the preview thread (detached) and returns at once.
std::expected<void, std::string> start_preview_cue(settings::Settings settings);

// The playback devices with the default marked by name.
std::expected<std::vector<OutputDevice>, std::string> list_output_devices();

// The output list from what the library listed (name, the library's own
// default flag): the default is known by its name, so every device of
// that name is marked.
std::vector<OutputDevice> output_devices_of(const std::vector<std::pair<std::string, bool>>& listed);

// Which listed device a saved name picks: its index, or nothing for the
// system default.
std::optional<std::size_t> choose_output_device(const std::string& saved, const std::vector<std::string>& names);

}  // namespace vocarin::audio

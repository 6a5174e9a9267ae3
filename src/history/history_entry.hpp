// One dictation as the pipeline hands it in, and one stored row as the
// History screen receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/wire/record.hpp"

namespace vocarin::history {

// Borrowed for the call of `record_history`.
struct NewHistoryEntry {
  std::string_view text = {};                // the final text as it was inserted
  std::optional<std::string_view> language = std::nullopt;  // "en" when the text is a translation
  std::optional<std::string_view> model = std::nullopt;     // the model id the dictation ran with
  float audio_seconds = 0.0f;                // length of the recording
  bool translated = false;                   // the text is a translation to English
};

struct HistoryEntry {
  std::uint32_t id = 0;
  double created_at = 0.0;
  std::string text;
  float audio_seconds = 0.0f;
  std::optional<std::string> language;
  std::optional<std::string> model;
  bool pinned = false;
  bool translated = false;

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

VOC_RECORD(HistoryEntry, "src/history", "",
           VOC_FIELD(id, ""),
           VOC_FIELD(created_at, "Unix time, milliseconds."),
           VOC_FIELD(text, ""),
           VOC_FIELD(audio_seconds, ""),
           VOC_FIELD(language, ""),
           VOC_FIELD(model, ""),
           VOC_FIELD(pinned, ""),
           VOC_FIELD(translated,
                     "The text is a translation to English; language is then the output language (en)."))

}  // namespace vocarin::history

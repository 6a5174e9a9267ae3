// Spoken test audio: espeak-ng says a text into a WAV file.
#pragma once

#include <filesystem>
#include <string>

namespace testkit {

// Writes `text` spoken by espeak-ng to `wav`; false when espeak-ng failed.
bool synthesize_speech(const std::string& text, const std::filesystem::path& wav,
                       const std::string& voice = "en");

}  // namespace testkit

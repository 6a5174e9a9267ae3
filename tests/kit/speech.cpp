/*
 * Runs espeak-ng and counts a WAV no longer than a bare 44-byte header as a failure.
 */
#include "speech.hpp"

#include "process.hpp"

namespace testkit {

bool synthesize_speech(const std::string& text, const std::filesystem::path& wav,
                       const std::string& voice) {
  // After "--" a text starting with a dash is not taken for an option.
  return run_command({"espeak-ng", "-v", voice, "-w", wav.string(), "--", text}) == 0 &&
         std::filesystem::file_size(wav) > 44;
}

}  // namespace testkit

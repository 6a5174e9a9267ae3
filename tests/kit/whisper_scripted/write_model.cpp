// vocarin-scripted-model PATH: writes the end-to-end tests' scripted Whisper
// model to PATH, a file to try a dictation with when no real model is at
// hand. It recognises nothing: whatever is said, it gives its scripted text.
#include "kit/whisper_scripted/whisper_scripted.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: vocarin-scripted-model PATH (for example build/data/models/custom/scripted.gguf)\n");
    return 2;
  }
  try {
    const std::filesystem::path path = argv[1];
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    const auto written = testkit::whisper_scripted_gguf(testkit::e2e_dictation_script()).write(path);
    std::printf("wrote %s: a Whisper model that gives \"%s\" whatever is said\n", written.string().c_str(),
                testkit::kE2eSpokenText + 1);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vocarin-scripted-model: %s\n", e.what());
    return 1;
  }
}

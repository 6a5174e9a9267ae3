// Writes the speech gate's test audio into the folder given as argument.
#include <cstdio>
#include <filesystem>

#include "kit/audio/speech_mix.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vad_fixture_maker DIR\n", stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  auto mix = testkit::audio::build_speech_mix(dir);
  if (!mix) {
    std::fputs("vad_fixture_maker: espeak-ng or sox failed\n", stderr);
    return 1;
  }
  if (!testkit::audio::save_speech_mix(*mix, dir)) {
    std::fputs("vad_fixture_maker: cannot write the mix\n", stderr);
    return 1;
  }
  return 0;
}

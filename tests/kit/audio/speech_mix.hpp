// Spoken test audio for the speech gate: espeak-ng sentences at 16 kHz,
// joined by stretches of digital silence and of seeded noise, with the
// places of the speech known from the construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testkit::audio {

// Raw 32-bit float files (native byte order).
std::optional<std::vector<float>> read_f32(const std::filesystem::path& path);
bool write_f32(const std::filesystem::path& path, const std::vector<float>& samples);
// A 16-bit mono WAV at `rate` from float samples, through sox.
bool write_wav16(const std::filesystem::path& wav, const std::vector<float>& samples, std::uint32_t rate,
                 const std::filesystem::path& scratch_dir);

// `text` spoken by espeak-ng, resampled to 16 kHz mono by sox; its silent
// lead and tail trimmed. Nothing when either tool failed.
std::optional<std::vector<float>> speak_16k(const std::string& text, const std::string& voice,
                                            const std::filesystem::path& scratch_dir);

// Seeded noise at 16 kHz: white and pink at an RMS level in dBFS, and a
// 50 Hz hum (with a weak third harmonic) at a peak amplitude.
std::vector<float> white_noise(std::size_t n, float rms_dbfs, std::uint32_t seed);
std::vector<float> pink_noise(std::size_t n, float rms_dbfs, std::uint32_t seed);
std::vector<float> hum_50hz(std::size_t n, float amplitude);

enum class StretchKind { Speech, Silence, White, Pink, Hum };

struct Stretch {
  StretchKind kind;
  std::size_t begin = 0;  // sample index in the mix
  std::size_t end = 0;
};

struct SpeechMix {
  std::vector<float> samples;
  std::vector<Stretch> stretches;  // in order, covering the mix
};

// Russian and English sentences joined by silence, white noise at -30 dBFS,
// pink noise at -35 dBFS and hum, led in by white noise.
std::optional<SpeechMix> build_speech_mix(const std::filesystem::path& scratch_dir);
// The mix as two files in `dir`: "mix.f32" and "stretches.txt".
bool save_speech_mix(const SpeechMix& mix, const std::filesystem::path& dir);
std::optional<SpeechMix> load_speech_mix(const std::filesystem::path& dir);

}  // namespace testkit::audio

/*
 * Makes and stores mono float audio in which the place of each sentence is known. The sentences
 * are synthesised, trimmed and levelled first; then speech, noise, hum and silence are appended in
 * turn, and each part's sample range is noted as it is added. Because the ranges come from the
 * construction, a test can compare a detector's answer with them directly. Saving and loading keep
 * the samples and the ranges in two files that belong together.
 */
#include "kit/audio/speech_mix.hpp"

#include <cmath>
#include <cstring>
#include <format>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>

#include "kit/process.hpp"
#include "kit/speech.hpp"

namespace testkit::audio {

std::optional<std::vector<float>> read_f32(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops an incomplete last sample: 10 bytes give 2 floats. An empty file gives an
  // empty vector, unlike one that cannot be opened, which gives nothing.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

bool write_f32(const std::filesystem::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  return bool(out);
}

bool write_wav16(const std::filesystem::path& wav, const std::vector<float>& samples, std::uint32_t rate,
                 const std::filesystem::path& scratch_dir) {
  // Named after the stem alone, so WAV files with the same stem in different folders share this
  // scratch name and must not be written at the same time.
  const auto raw = scratch_dir / (wav.stem().string() + ".wav16.f32");
  if (!write_f32(raw, samples)) return false;
  // Raw data has no header, so its type, encoding, rate and channel count must stand before the
  // input name; the second "-b" applies to the output.
  const int rc = run_command({"sox", "-t", "raw", "-e", "floating-point", "-b", "32", "-r", std::to_string(rate), "-c",
                              "1", raw.string(), "-b", "16", wav.string()});
  std::filesystem::remove(raw);
  return rc == 0;
}

std::optional<std::vector<float>> speak_16k(const std::string& text, const std::string& voice,
                                            const std::filesystem::path& scratch_dir) {
  // Gives each call its own file names within the process. It is not synchronised, so calls must
  // not overlap, and processes running side by side need separate scratch folders.
  static int counter = 0;
  const auto wav = scratch_dir / std::format("speak_{}.wav", ++counter);
  const auto raw = scratch_dir / std::format("speak_{}.f32", counter);
  if (!synthesize_speech(text, wav, voice)) return std::nullopt;
  if (run_command({"sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw",
                   raw.string()}) != 0)
    return std::nullopt;
  auto samples = read_f32(raw);
  std::filesystem::remove(wav);
  std::filesystem::remove(raw);
  if (!samples || samples->empty()) return std::nullopt;
  // The utterance proper: from the first to the last sample above -60 dBFS.
  const float t = 0.001f;
  // The range is half open, so the tail test looks at e - 1. Only the ends are trimmed; pauses
  // inside the sentence stay.
  std::size_t b = 0, e = samples->size();
  while (b < e && std::fabs((*samples)[b]) < t) ++b;
  while (e > b && std::fabs((*samples)[e - 1]) < t) --e;
  // Nothing rose above the threshold, so there is no utterance to return.
  if (b == e) return std::nullopt;
  return std::vector<float>(samples->begin() + std::ptrdiff_t(b), samples->begin() + std::ptrdiff_t(e));
}

namespace {

// Turns a level into a linear amplitude: -20 dBFS gives 0.1 and -60 dBFS gives 0.001.
float gain_for(float rms_dbfs) { return std::pow(10.0f, rms_dbfs / 20.0f); }

// Measures the RMS and multiplies by target over measured: at 0.05 with a target of -20 dBFS the
// gain is 2. Silent or empty input is left alone, which avoids dividing by zero. Peaks are not
// limited.
void scale_to_rms(std::vector<float>& v, float rms_dbfs) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  const double rms = std::sqrt(s / double(std::max<std::size_t>(v.size(), 1)));
  if (rms <= 0) return;
  const float g = static_cast<float>(gain_for(rms_dbfs) / rms);
  for (float& x : v) x *= g;
}

}  // namespace

std::vector<float> white_noise(std::size_t n, float rms_dbfs, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  // The level is set from the samples actually drawn, so each seed gives the requested RMS, not
  // just one close to it.
  scale_to_rms(v, rms_dbfs);
  return v;
}

std::vector<float> pink_noise(std::size_t n, float rms_dbfs, std::uint32_t seed) {
  // Paul Kellett's refined filter over white noise.
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  // The filter's memory, carried from sample to sample. Its overall gain does not matter, since
  // the result is rescaled at the end.
  float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (float& x : v) {
    const float w = d(rng);
    b0 = 0.99886f * b0 + w * 0.0555179f;
    b1 = 0.99332f * b1 + w * 0.0750759f;
    b2 = 0.96900f * b2 + w * 0.1538520f;
    b3 = 0.86650f * b3 + w * 0.3104856f;
    b4 = 0.55000f * b4 + w * 0.5329522f;
    b5 = -0.7616f * b5 - w * 0.0168980f;
    x = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362f;
    // Holds this white sample for the next round, so it must be set after x has used the previous
    // one.
    b6 = w * 0.115926f;
  }
  scale_to_rms(v, rms_dbfs);
  return v;
}

std::vector<float> hum_50hz(std::size_t n, float amplitude) {
  std::vector<float> v(n);
  // Phase step per sample in radians, about 0.0196, so one period takes 16000 / 50 = 320 samples.
  const float w = 2.0f * std::numbers::pi_v<float> * 50.0f / 16000.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i);
    // The weights add up to 1, so amplitude bounds the wave. At the fundamental's crest the third
    // harmonic is at its trough: amplitude 0.1 gives 0.09 - 0.01 = 0.08 there.
    v[i] = amplitude * (0.9f * std::sin(w * t) + 0.1f * std::sin(3.0f * w * t));
  }
  return v;
}

std::optional<SpeechMix> build_speech_mix(const std::filesystem::path& scratch_dir) {
  struct Sentence {
    const char* voice;
    const char* text;
  };
  const Sentence sentences[] = {
      {"en", "The quick brown fox jumps over the lazy dog."},
      {"ru", "Съешь же ещё этих мягких французских булок, да выпей чаю."},
      {"en", "Please send the quarterly report to the whole team before Friday."},
      {"ru", "Сегодня хорошая погода, и мы пойдём гулять в парк."},
      {"en", "Seven silver swans swam silently seaward."},
  };
  const std::size_t sec = 16000;
  SpeechMix mix;
  auto add = [&](StretchKind kind, std::vector<float> part) {
    // Taking the start before the append and the end after it makes the stretches adjoin: the
    // first white noise is [0, 32000) and the first sentence begins at 32000.
    const std::size_t b = mix.samples.size();
    mix.samples.insert(mix.samples.end(), part.begin(), part.end());
    mix.stretches.push_back(Stretch{kind, b, mix.samples.size()});
  };
  std::vector<std::vector<float>> spoken;
  for (const auto& s : sentences) {
    auto v = speak_16k(s.text, s.voice, scratch_dir);
    if (!v) return std::nullopt;
    // espeak-ng speaks near full scale; a microphone at a normal distance
    // gives about -20 dBFS.
    scale_to_rms(*v, -20.0f);
    spoken.push_back(std::move(*v));
  }
  // The two white stretches have different seeds; with the same one the later would repeat the
  // earlier noise.
  add(StretchKind::White, white_noise(sec * 2, -30.0f, 11));
  add(StretchKind::Speech, spoken[0]);
  add(StretchKind::Silence, std::vector<float>(sec, 0.0f));
  add(StretchKind::Speech, spoken[1]);
  add(StretchKind::Pink, pink_noise(sec * 3, -35.0f, 12));
  add(StretchKind::Speech, spoken[2]);
  add(StretchKind::Hum, hum_50hz(sec * 3, 0.1f));
  add(StretchKind::Speech, spoken[3]);
  add(StretchKind::White, white_noise(sec * 3, -30.0f, 13));
  add(StretchKind::Speech, spoken[4]);
  add(StretchKind::Silence, std::vector<float>(sec / 2, 0.0f));
  return mix;
}

bool save_speech_mix(const SpeechMix& mix, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  if (!write_f32(dir / "mix.f32", mix.samples)) return false;
  std::ofstream out(dir / "stretches.txt", std::ios::trunc);
  // The kind is stored as its number, so reordering StretchKind changes the meaning of mixes
  // already saved.
  for (const auto& s : mix.stretches) out << int(s.kind) << ' ' << s.begin << ' ' << s.end << '\n';
  return bool(out);
}

std::optional<SpeechMix> load_speech_mix(const std::filesystem::path& dir) {
  auto samples = read_f32(dir / "mix.f32");
  std::ifstream in(dir / "stretches.txt");
  if (!samples || !in) return std::nullopt;
  SpeechMix mix;
  mix.samples = std::move(*samples);
  int kind;
  std::size_t b, e;
  while (in >> kind >> b >> e) mix.stretches.push_back(Stretch{StretchKind(kind), b, e});
  // Reading ends at the first entry that does not parse; if none did, the load counts as failed.
  if (mix.stretches.empty()) return std::nullopt;
  return mix;
}

}  // namespace testkit::audio

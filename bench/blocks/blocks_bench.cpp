// bench_blocks: milliseconds of MelFrontend::compute per 30 s of audio at
// 1, 2, 4 and 8 threads, and Tokenizer::encode bytes per second over about
// 100 KB of mixed text per pre-tokenizer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kit/engine/tokenizer_fixtures.hpp"
#include "mel.hpp"
#include "tokenizer.hpp"

namespace {

// 480000 samples are 30 s at 16000 Hz. The fixed seed gives every thread count the same 300 Hz
// tone and noise.
std::vector<float> thirty_seconds() {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(480000);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = 0.3f * static_cast<float>(std::sin(2 * 3.141592653589793 * 300 * i / 16000.0)) + noise(rng);
  return x;
}

void BM_MelWhisper30s(benchmark::State& state) {
  transcribe::MelConfig c;
  c.n_mels = 80;
  // At 16000 Hz the window of 400 samples is 25 ms and the hop of 160 is 10 ms, so 30 s give about
  // 3000 frames.
  c.n_fft = 400;
  c.win_length = 400;
  c.hop_length = 160;
  c.window = "hann_periodic";
  c.normalize = "per_utterance";
  c.pre_emphasis = 0;
  const transcribe::MelFrontend fe(c);
  const auto x = thirty_seconds();
  std::vector<float> out;
  int bands = 0, frames = 0;
  for (auto _ : state) {
    if (fe.compute(x.data(), x.size(), out, &bands, &frames, static_cast<int>(state.range(0)), 0) != 0)
      state.SkipWithError("compute failed");
    benchmark::DoNotOptimize(out.data());
  }
}
// The argument is the thread count. Wall time is reported because CPU time of the calling thread
// would leave out work done on other threads.
BENCHMARK(BM_MelWhisper30s)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string mixed_text() {
  const std::string parts[] = {
      "The quick brown fox jumps over the lazy dog. ",
      "Съешь же ещё этих мягких французских булок, да выпей чаю. ",
      "東京都は日本の首都であり、人口は約一千四百万人です。",
      "Order 66: 1234567890, 3.14159; (x+y)*z = 42! ",
      "it's we'll THEY'RE don't\n\n  spaced   out\t",
  };
  std::string text;
  // Whole parts are appended until the text reaches 102400 bytes, so it may overshoot by less than
  // one part and no UTF-8 character is cut. The 5 must match the number of parts.
  for (std::size_t i = 0; text.size() < 100 * 1024; ++i) text += parts[i % 5];
  return text;
}

void BM_TokenizerEncode(benchmark::State& state, const char* pre) {
  auto ctx = testkit::gpt2_vocab({.pre = pre});
  const transcribe::Tokenizer tok = testkit::load_tokenizer(ctx.get());
  const std::string text = mixed_text();
  std::vector<std::int32_t> ids;
  for (auto _ : state) {
    if (tok.encode(text, ids) != 0) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(ids.data());
  }
  // The rate counts UTF-8 bytes, not characters: a Cyrillic letter weighs two, a kanji three.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
// The second argument only names the case; the third is passed as pre and selects the
// pre-tokenizer of the vocabulary.
BENCHMARK_CAPTURE(BM_TokenizerEncode, gpt2, "gpt2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TokenizerEncode, qwen2, "qwen2")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

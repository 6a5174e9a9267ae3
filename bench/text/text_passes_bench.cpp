// The text passes on a dictation of 1,000 words: one call is 1,000 words.
#include <benchmark/benchmark.h>

#include <format>
#include <string>
#include <vector>

#include "settings/settings.hpp"
#include "text/format/pause_markers.hpp"
#include "text/passes.hpp"
#include "text/replacements.hpp"

namespace {

using vocarin::settings::ChineseScript;
using vocarin::settings::Settings;

// Russian and English with fillers, stutters, two spoken commands (one
// after a pause marker) and a spoken list; about 1,000 words.
std::string dictation() {
  // The trailing space keeps the last word of one copy apart from the first of the next. Words are
  // counted as runs between spaces, so the lone "," and ",," count too, which makes 35 words a
  // copy.
  const std::string sentence =
      "Э-э, я я думаю что мы , ну, сделаем это завтра утром ,, и потом uh we will see "
      "the the results of the work and um decide what to do next with the project ";
  std::string text;
  while (true) {
    text += sentence;
    std::size_t words = 0;
    bool in_word = false;
    for (const char c : text) {
      if (c == ' ') in_word = false;
      else if (!in_word) in_word = true, ++words;
    }
    // The whole text is recounted after each copy. 26 copies give 910 words and 27 give 945, where
    // the loop stops; the 39 words added below bring the total to 984.
    if (words >= 920) break;
  }
  text += "Новая строка. Итак \uE001новый абзац купить: пункт один молоко, пункт два хлеб, "
          "пункт три яйца, пункт четыре сыр и ещё немного слов чтобы закончить этот список "
          "и на этом всё на сегодня спасибо вам большое за внимание до встречи ";
  return text;
}

std::string chinese_dictation() {
  // 29 characters of 3 UTF-8 bytes each make 87 bytes, so the loop stops after 69 copies, at 6,003
  // bytes or 2,001 characters.
  const std::string sentence = "我們今天討論這個項目的進展情況，並且決定下一步應該怎麼做。";
  std::string text;
  while (text.size() < 2 * 3 * 1000) text += sentence;  // ~2,000 characters
  return text;
}

// The numbered words and phrases, such as "слово0" or "шаблон номер 0", do not occur in
// dictation(), so the runs with these rules measure the search through them rather than the
// rewriting of text.
Settings with_rules() {
  Settings s;
  for (int i = 0; i < 500; ++i) {
    s.replacements.push_back({std::format("слово{}", i), std::format("Word{}", i)});
    s.snippets.push_back({std::format("шаблон номер {}", i), std::format("Текст шаблона {}", i)});
  }
  return s;
}

void BM_ChineseConverterFirstCreation(benchmark::State& state) {
  Settings s;
  s.chinese_script = ChineseScript::traditional_hk;
  for (auto _ : state) benchmark::DoNotOptimize(vocarin::text::postprocess_text("汉语", "zh", s));
}
// A single iteration, because later calls would no longer be first ones and would pull the average
// down. It is also registered ahead of the other benchmarks, so none of them has run the Chinese
// pass before it.
BENCHMARK(BM_ChineseConverterFirstCreation)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PostprocessDefaults(benchmark::State& state) {
  const std::string text = dictation();
  const Settings s;
  for (auto _ : state) benchmark::DoNotOptimize(vocarin::text::postprocess_text(text, "ru", s));
}
BENCHMARK(BM_PostprocessDefaults)->Unit(benchmark::kMillisecond);

void BM_PostprocessWith500RulesAnd500Snippets(benchmark::State& state) {
  const std::string text = dictation();
  const Settings s = with_rules();
  for (auto _ : state) benchmark::DoNotOptimize(vocarin::text::postprocess_text(text, "ru", s));
}
BENCHMARK(BM_PostprocessWith500RulesAnd500Snippets)->Unit(benchmark::kMillisecond);

void BM_PostprocessChineseSimplified(benchmark::State& state) {
  const std::string text = chinese_dictation();
  Settings s;
  s.chinese_script = ChineseScript::simplified;
  benchmark::DoNotOptimize(vocarin::text::postprocess_text("漢語", "zh", s));  // creation apart
  for (auto _ : state) benchmark::DoNotOptimize(vocarin::text::postprocess_text(text, "zh", s));
}
BENCHMARK(BM_PostprocessChineseSimplified)->Unit(benchmark::kMillisecond);

// Calls the replacement pass alone on the text and rules of
// BM_PostprocessWith500RulesAnd500Snippets, so the two results show how much of the whole chain
// this pass takes.
void BM_ApplyReplacements500Rules(benchmark::State& state) {
  const std::string text = dictation();
  const Settings s = with_rules();
  for (auto _ : state)
    benchmark::DoNotOptimize(vocarin::text::apply_replacements(text, s.replacements));
}
BENCHMARK(BM_ApplyReplacements500Rules)->Unit(benchmark::kMillisecond);

void BM_AssembleSegmentText300Pieces(benchmark::State& state) {
  std::vector<vocarin::text::TimedPiece> pieces;
  std::string text;
  const char* words[] = {"Привет", "как", "дела", "новая", "строка", "мы", "идём", "домой"};
  float t = 0.0f;
  for (int i = 0; i < 300; ++i) {
    const std::string w = words[i % 8];
    if (!text.empty()) text += ' ';
    text += w;
    // The gap is the silence before a piece, counted from the end of the previous one. The first
    // three words start at 0.1, 0.5 and 0.9 s and end 0.3 s later; "новая" then starts at 1.9 s,
    // after a pause of 0.7 s.
    const float gap = (i % 8 == 3) ? 0.7f : 0.1f;
    pieces.push_back({w, t + gap, t + gap + 0.3f});
    t += gap + 0.3f;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(vocarin::text::assemble_segment_text(text, pieces, 0.0f));
}
BENCHMARK(BM_AssembleSegmentText300Pieces)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

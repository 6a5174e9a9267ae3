/*
 * Checks postprocess_text, which runs the text passes as one chain, mainly for the order in which
 * they see each other's output. Fillers go first, so that snippets and replacements meet cleaned
 * text; commands and lists work on what these leave; script conversion comes last. A second test
 * runs a mix of jobs on several threads and compares each result with one computed beforehand on a
 * single thread.
 */
#include "text/passes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using vocarin::settings::ChineseScript;
using vocarin::settings::ListStyle;
using vocarin::settings::Settings;
using vocarin::text::postprocess_text;

namespace {

// Turns off each optional pass, so what still changes in a result is work that no switch controls:
// marker handling, punctuation repair and trimming.
Settings all_off() {
  Settings s;
  s.filler_word_removal_enabled = false;
  s.fmt_cmd_paragraph = false;
  s.fmt_cmd_newline = false;
  s.fmt_lists = false;
  s.chinese_script = ChineseScript::as_transcribed;
  s.replacements.clear();
  s.snippets.clear();
  return s;
}

}  // namespace

TEST(TextPasses, Chain) {
  Settings defaults;
  Settings off = all_off();
  Settings with_snippet;
  with_snippet.snippets = {{"подпись", "С уважением, Иван"}};
  Settings with_rule;
  // The first rule adds the full stop that makes a command of "Новый абзац Далее": it becomes
  // "Новый абзац. Далее", and the command pass then turns it into a blank line.
  with_rule.replacements = {{"абзац", "абзац."}, {"гугл", "Google"}};
  Settings chinese;
  chinese.chinese_script = ChineseScript::simplified;
  // Inserts a traditional character, so the expected simplified one can appear only if conversion
  // runs after the replacements.
  chinese.replacements = {{"ok", "說"}};

  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> language;
    // Points at the locals above, which therefore have to outlive the table.
    const Settings* settings;
    std::string expected;
  };
  // In the whole chain, "Э-э" goes and "купить" takes its capital; the pause command swallows the
  // colon and leaves a break, and the first item adds another, hence the blank line. The second
  // item follows a comma and gets a single break.
  const Case cases[] = {
      {"empty", "", "ru", &defaults, ""},
      // the line breaks of a marker with nothing around it are trimmed away
      {"a paragraph marker alone, switches off", "\uE000", "ru", &off, ""},
      {"a paragraph marker between words, switches off", "Раз\uE000два", "ru", &off, "Раз\n\nдва"},
      {"no pause marker survives, commands off", "Привет \uE001новая строка \uE001", "ru", &off,
       "Привет новая строка"},
      {"still repaired and tidied", "Привет , мир ,, \uE000 как дела ,.", "ru", &off,
       "Привет, мир,\n\nкак дела."},
      {"fillers go before the snippet", "э-э, подпись", "ru", &with_snippet, "С уважением, Иван"},
      {"replacements see the cleaned text and may make a command", "Э-э, Гугл. Новый абзац Далее",
       "ru", &with_rule, "Google.\n\nДалее"},
      {"whole chain", "Э-э, купить: \uE001новая строка пункт один молоко, пункт два хлеб", "ru",
       &defaults, "Купить\n\n1. молоко\n2. хлеб"},
      {"script conversion last, also of replacement texts", "漢語 ok", "zh", &chinese, "汉语 说"},
      {"only fillers", "uh, umm", "en", &defaults, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> language;
    if (c.language) language = *c.language;
    EXPECT_EQ(postprocess_text(c.input, language, *c.settings), c.expected) << c.name;
  }
}

TEST(TextPasses, SameResultsOnManyThreads) {
  struct Job {
    std::string input;
    std::optional<std::string> language;
    Settings settings;
  };
  std::vector<Job> jobs;
  {
    Settings s;
    // Each job holds its own copy of the settings, so the later changes to `s` and `zh` do not
    // reach jobs already added.
    jobs.push_back({"Э-э, Я я думаю. Новая строка. Пункт один а, пункт два б", "ru", s});
    s.replacements = {{"world", "мир"}};
    jobs.push_back({"uh hello world \uE001new paragraph bye", "en", s});
    s.snippets = {{"подпись", "С уважением"}};
    jobs.push_back({"Подпись.", std::nullopt, s});
    Settings zh;
    zh.chinese_script = ChineseScript::simplified;
    jobs.push_back({"漢語說話，新行。", "zh", zh});
    zh.chinese_script = ChineseScript::traditional_tw;
    jobs.push_back({"里说汉语", "zh", zh});
    zh.chinese_script = ChineseScript::traditional_hk;
    jobs.push_back({"里说汉语", std::nullopt, zh});
    Settings lists;
    lists.fmt_list_style = ListStyle::bullet;
    jobs.push_back({"Первое: молоко. Второе: хлеб.", "ru", lists});
    jobs.push_back({"Итак! Новый абзац. Далее.\uE000\uE000конец", "auto", Settings{}});
  }
  auto run = [](const Job& job) {
    std::optional<std::string_view> language;
    if (job.language) language = *job.language;
    return postprocess_text(job.input, language, job.settings);
  };
  std::vector<std::string> expected;
  // Filled before the threads start; from then on they only read it.
  for (const Job& job : jobs) expected.push_back(run(job));

  constexpr int kThreads = 8;
  constexpr int kIterations = 3000;
  // One counter per thread, so no two threads write the same element and no lock is needed.
  std::vector<int> mismatches(kThreads, 0);
  {
    // The block ends the life of the threads: a jthread joins when destroyed, so the counters are
    // final when they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kIterations; ++i) {
          // Thread t starts at job t, so with eight jobs the threads begin on different ones, and
          // 3000 rounds take each thread through all of them 375 times.
          const std::size_t k = static_cast<std::size_t>(t + i) % jobs.size();
          if (run(jobs[k]) != expected[k]) ++mismatches[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  // The threads are compared only with the chain's own results, so two of these are also checked
  // against fixed texts. The indexes depend on the order in which the jobs were added.
  EXPECT_EQ(expected[4], "裡說漢語");
  EXPECT_EQ(expected[5], "裏説漢語");
}

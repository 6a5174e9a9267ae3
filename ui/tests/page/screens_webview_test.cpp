// Every screen after Settings in the program's own web view over the real
// backend (the product's neighbours, temporary folders), with real clicks on
// a private display and one screenshot per screen: History over seeded
// dictations, the three word lists stored in settings.json, Statistics over
// seeded counters, the copied Diagnostics report, and the model list.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/desktop/page_host.hpp"
#include "kit/https_server/file_routes.hpp"
#include "kit/https_server/model_hub.hpp"

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test gets its own display and page host, so what one test stores is not seen by the next.
// The helpers reach the page in three ways: scripts through eval, clicks through the host, and
// text requests for things outside the page, such as seeding, the clipboard and dialogs.
class ScreensWebView : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << display_.error();
    host_ = std::make_unique<testkit::PageHost>(display_);
    ASSERT_TRUE(host_->ready()) << "the page did not load: " << host_->error_output();
    ASSERT_TRUE(host_->show());
    // The Settings screen comes first, and its field in the document is the sign that the page is
    // up. No helper may be used before that.
    ASSERT_TRUE(host_->wait_for("document.querySelector('#setting-vad_enabled')", 20s)) << host_->error_output();
  }

  json eval(const std::string& body) { return host_->eval(body); }
  // Builds a JavaScript expression, not a result. Dumping the selector as JSON quotes and escapes
  // it, so a selector with quotes of its own, such as li[aria-label='...'], cannot break the
  // script.
  static std::string q(const std::string& selector) { return "document.querySelector(" + json(selector).dump() + ")"; }
  // Scrolls the element into the middle of the window, then clicks it.
  bool click(const std::string& selector) {
    // A missing element is passed over here, so the outcome comes from the host's click alone.
    eval(q(selector) + "?.scrollIntoView({block: 'center'}); return 0;");
    return host_->click(selector);
  }
  // Returns once the panel's title exists, though its data may still be loading, so tests wait for
  // their own element next. An ASSERT in here leaves only this helper, and the calling test runs
  // on.
  void open_tab(const std::string& tab) {
    ASSERT_TRUE(click("#tab-" + tab));
    ASSERT_TRUE(host_->wait_for(q("#panel-" + tab + " .page-title"))) << host_->error_output();
  }
  std::string text(const std::string& selector) {
    const json value = eval("return " + q(selector) + "?.textContent ?? null;");
    return value.is_string() ? value.get<std::string>() : std::string("<none>");
  }
  json texts(const std::string& selector) {
    return eval("return [...document.querySelectorAll(" + json(selector).dump() + ")].map(e => e.textContent);");
  }
  // Sets a form field's text the way typing does, so the page sees it.
  void fill(const std::string& selector, const std::string& value) {
    // The setter comes from the element's prototype because a page framework may put its own value
    // property on the element, and a plain assignment would go through that one. Textareas and
    // inputs have separate setters, and each rejects the other kind. The bubbling event then tells
    // the page's listeners.
    eval("const e = " + q(selector) +
         "; const proto = e instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
         " Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, " +
         json(value).dump() + "); e.dispatchEvent(new Event('input', {bubbles: true})); return 0;");
  }
  json stored() {
    std::ifstream file(host_->data_dir() / "settings.json");
    // Parses with exceptions off, so a missing or half-written file gives a discarded value
    // instead of throwing here.
    return json::parse(file, nullptr, false);
  }
  void seed(const std::string& kind, const json& rows) {
    // The rows are dumped without indentation, which keeps the request on one line: line breaks
    // inside the texts are escaped. Only the exact "ok" answer lets the seeding pass.
    const auto answer = host_->request(kind + " " + rows.dump(), kind + " ");
    ASSERT_TRUE(answer.has_value()) << host_->error_output();
    ASSERT_EQ(*answer, kind + " ok");
  }
  std::string clipboard() {
    const auto line = host_->request("clipboard", "clipboard ");
    if (!line) return "<no answer>";
    // Ten characters are the prefix "clipboard " with its space. The rest is a JSON string, so a
    // copied text with line breaks still fits into a one-line answer.
    const json value = json::parse(line->substr(10), nullptr, false);
    return value.is_string() ? value.get<std::string>() : std::string("<empty>");
  }
  // Sets the reply in advance, so it has to come before the click that opens the dialog.
  void answer_dialogs(bool ok) { ASSERT_TRUE(host_->request(ok ? "dialog ok" : "dialog cancel", "dialog").has_value()); }

  // Declared before the host, and therefore destroyed after it: the host's window needs the
  // display until the end.
  testkit::PrivateDisplay display_;
  std::unique_ptr<testkit::PageHost> host_;
};

TEST_F(ScreensWebView, HistoryListsPinsClearsAndCopiesSeededDictations) {
  seed("seed-history", json::parse(R"([{"text": "первая запись", "language": "ru", "model": "parakeet", "audio_seconds": 2.5},
                                       {"text": "вторая запись", "audio_seconds": 1.0},
                                       {"text": "third entry", "language": "en", "translated": true, "audio_seconds": 4.0}])"));
  open_tab("history");
  ASSERT_TRUE(host_->wait_for("document.querySelectorAll('.history-text').length === 3")) << texts(".history-text");
  // Newest first, the reverse of the order in which the entries were seeded.
  EXPECT_EQ(texts(".history-text"), json::parse(R"(["third entry", "вторая запись", "первая запись"])"));
  // Takes the first row, the third entry, whose 4.0 seconds and translation to English the pattern
  // below expects.
  const std::string meta = text(".history-meta");
  EXPECT_TRUE(std::regex_search(meta, std::regex(R"(^\d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d · 4\.0 сек · перевод → en$)"))) << meta;

  // Pin the middle one.
  ASSERT_TRUE(click(".history-row:nth-child(2) button[aria-pressed]"));
  // Has to finish before the next entry is seeded: a new row goes on top and pushes the pinned one
  // from second to third place.
  ASSERT_TRUE(host_->wait_for(q(".history-row:nth-child(2) button[aria-pressed]") + ".getAttribute('aria-pressed') === 'true'"))
      << host_->error_output();
  // A dictation stored while the screen is open comes through the event.
  seed("seed-history", json::parse(R"([{"text": "четвёртая запись", "audio_seconds": 3.0}])"));
  ASSERT_TRUE(host_->wait_for("document.querySelectorAll('.history-text').length === 4")) << texts(".history-text");
  EXPECT_EQ(text(".history-text"), "четвёртая запись");

  // Clear with OK keeps the pinned entry.
  answer_dialogs(true);
  // Four entries are listed and one is pinned, so three have to go.
  ASSERT_TRUE(click(".row-control .btn-primary"));
  ASSERT_TRUE(host_->wait_for("document.querySelectorAll('.history-text').length === 1")) << texts(".history-text");
  EXPECT_EQ(texts(".history-text"), json::parse(R"(["вторая запись"])"));
  // With only a pinned entry left there is nothing to clear, so the button is disabled.
  EXPECT_TRUE(eval("return " + q(".row-control .btn-primary") + ".disabled;") == json(true));

  // Copy: onto the X CLIPBOARD, which the product's providers always manage.
  ASSERT_TRUE(click(".history-row .btn-small"));
  // The changed button text is the sign that the copy is done. Reading the clipboard earlier could
  // return the old content.
  ASSERT_TRUE(host_->wait_for(q(".history-row .btn-small") + ".textContent === 'Скопировано'"))
      << text(".field-error") << host_->error_output();
  EXPECT_EQ(text(".field-error"), "<none>");
  EXPECT_EQ(clipboard(), "вторая запись");
  EXPECT_TRUE(host_->screenshot("history.png"));
}

TEST_F(ScreensWebView, WordListsAreStoredAndAFullDictionaryRefusesAnotherWord) {
  open_tab("dictionary");
  ASSERT_TRUE(host_->wait_for(q("#list-word")));
  // The spaces around the word are there on purpose: the stored value has to be trimmed.
  fill("#list-word", "  Vocarin ");
  ASSERT_TRUE(click("form button[type=submit]"));
  // The new row serves as the sign that the word was saved, so the file is read only after it.
  ASSERT_TRUE(host_->wait_for(q(".list-row-text"))) << host_->error_output();
  EXPECT_EQ(stored()["custom_words"], json::parse(R"(["Vocarin"])"));
  // Differs from the stored word only in case and still has to count as a duplicate.
  fill("#list-word", "vocarin");
  ASSERT_TRUE(click("form button[type=submit]"));
  ASSERT_TRUE(host_->wait_for(q("p.field-error") + ".textContent === 'Это слово уже есть в словаре.'")) << text("p.field-error");
  fill("#list-word", "");
  EXPECT_TRUE(host_->screenshot("dictionary.png"));

  open_tab("replacements");
  ASSERT_TRUE(host_->wait_for(q("#list-from")));
  fill("#list-from", "клод код");
  fill("#list-to", "Claude Code");
  ASSERT_TRUE(click("form button[type=submit]"));
  ASSERT_TRUE(host_->wait_for(q(".list-row-text"))) << host_->error_output();
  EXPECT_EQ(text(".list-row-text"), "клод код → Claude Code");
  EXPECT_EQ(stored()["replacements"], json::parse(R"([{"from": "клод код", "to": "Claude Code"}])"));
  EXPECT_TRUE(host_->screenshot("replacements.png"));

  open_tab("snippets");
  ASSERT_TRUE(host_->wait_for(q("#list-text")));
  fill("#list-trigger", "подпись");
  // The line break has to survive on both sides, in the text on screen and in the file.
  fill("#list-text", "С уважением,\nVocarin");
  ASSERT_TRUE(click("form button[type=submit]"));
  ASSERT_TRUE(host_->wait_for(q(".list-row-sub"))) << host_->error_output();
  EXPECT_EQ(text(".list-row-sub"), "С уважением,\nVocarin");
  // In a raw string the \n stays two characters, which the JSON parser turns into the line break.
  // The ordinary literals above already hold a real one.
  EXPECT_EQ(stored()["snippets"], json::parse(R"([{"trigger": "подпись", "text": "С уважением,\nVocarin"}])"));
  EXPECT_TRUE(host_->screenshot("snippets.png"));

  // 500 words written directly; the dictionary reads them when it opens.
  json words = json::array();
  // Fills the list exactly to its limit, so the next word is the first to be refused.
  for (int i = 0; i < 500; ++i) words.push_back("word" + std::to_string(i));
  // The setting's value travels as JSON text inside JSON, hence the extra dump. The answer is a
  // pair, with success first and the value second.
  const json written = host_->call("update_setting", {{"key", "custom_words"}, {"valueJson", words.dump()}});
  ASSERT_EQ(written[0], true) << written;
  const json before = stored();
  ASSERT_EQ(before["custom_words"].size(), 500u);
  open_tab("dictionary");
  ASSERT_TRUE(host_->wait_for("document.querySelectorAll('.list-row-text').length === 500"));
  fill("#list-word", "one more");
  ASSERT_TRUE(click("form button[type=submit]"));
  ASSERT_TRUE(host_->wait_for(q("p.field-error") + ".textContent === 'В списке уже 500 записей — больше сохранить нельзя.'"))
      << text("p.field-error");
  // Compares the whole file, so a refused word may not change another setting either.
  EXPECT_EQ(stored(), before);
}

TEST_F(ScreensWebView, StatisticsShowSeededCountersUntilReset) {
  seed("seed-stats", json::parse(R"([{"text": "раз два три четыре пять", "seconds": 3.0, "wait": 0.5},
                                     {"text": "шесть семь", "seconds": 1.5, "wait": 0.2}])"));
  open_tab("stats");
  // Until the counters arrive the chips show a dash, so the first chip losing it means that the
  // data is in.
  ASSERT_TRUE(host_->wait_for(q(".hotkey-chip") + ".textContent !== '—'")) << texts(".hotkey-chip");
  const json chips = texts(".hotkey-chip");
  ASSERT_EQ(chips.size(), 8u) << chips;
  // Five words and two words make 7, and two seeded dictations make 2.
  EXPECT_EQ(chips[0], "7");
  EXPECT_EQ(chips[1], "2");
  EXPECT_EQ(chips[6], "7");
  EXPECT_TRUE(host_->screenshot("stats.png"));

  answer_dialogs(true);
  ASSERT_TRUE(click("button.btn-primary"));
  // The reset has to bring back the dash in each chip, not a zero.
  ASSERT_TRUE(host_->wait_for("[...document.querySelectorAll('.hotkey-chip')].every(c => c.textContent === '—')"))
      << texts(".hotkey-chip");
}

TEST_F(ScreensWebView, TheCopiedDiagnosticsReportHoldsTheValuesOnScreen) {
  open_tab("diagnostics");
  ASSERT_TRUE(host_->wait_for(q(".diag-value"))) << host_->error_output();
  // Screen title → the report line's label; the version is the first line's.
  const std::map<std::string, std::string> labels{
      {"Выбранная модель", "Модель выбрана"},      {"Состояние", "Состояние движка"},
      {"Загружена", "Загружена"},                  {"Архитектура", "Архитектура"},
      {"Бэкенд", "Бэкенд"},                        {"Устройство", "Устройство"},
      {"Выбор устройства", "Выбор устройства"},    {"Политика выгрузки", "Политика выгрузки"},
      {"Приложение", "Память приложения"},         {"Воркер распознавания", "Память воркера"},
      {"Микрофон", "Микрофон"},                    {"Горячие клавиши", "Горячие клавиши"}};
  // Collects a title and value pair from each row. There is no fallback for a missing part, so a
  // row without a title or value breaks the script instead of slipping through.
  const std::string rows =
      "return [...document.querySelectorAll('.row')].map(r => [r.querySelector('.row-title').textContent,"
      " r.querySelector('.diag-value').textContent]);";
  // The memory figures move between polls: retry until a copy falls
  // between two equal readings of the screen.
  json shown;
  std::string report;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // After an earlier try the button still shows its mark. Five seconds is longer than the two
    // the mark lasts, so each try starts from the normal label.
    ASSERT_TRUE(host_->wait_for(q(".toolbar button") + ".textContent === 'Скопировать отчёт'", 5s));
    // The mark lasts two seconds, which a slow poll of the page can miss:
    // the page itself notes that it appeared.
    eval("const b = " + q(".toolbar button") + "; window.copiedMark = false;"
         " new MutationObserver(() => { if (b.textContent === 'Скопировано') window.copiedMark = true; })"
         ".observe(b, {childList: true, subtree: true, characterData: true}); return 0;");
    // Read after the observer is in place and right before the click, to keep the time between
    // reading and copy short.
    shown = eval(rows);
    ASSERT_TRUE(click(".toolbar button"));
    ASSERT_TRUE(host_->wait_for("window.copiedMark === true")) << host_->error_output();
    report = clipboard();
    // When no try succeeds, the last reading and the last copy are used, and the comparison by
    // shape further down allows for the difference.
    if (eval(rows) == shown) break;
  }
  ASSERT_TRUE(shown.is_array()) << shown;
  std::vector<std::string> lines;
  // Runs up to and including the size, so the text after the last line break is a line too: "a\nb"
  // gives a and b, while "a\n" would give a and an empty line.
  for (std::size_t at = 0, next; at <= report.size(); at = next + 1) {
    next = report.find('\n', at);
    if (next == std::string::npos) next = report.size();
    lines.push_back(report.substr(at, next - at));
  }
  // Twelve labelled lines, the version line and the line with the last errors make 14.
  ASSERT_GE(lines.size(), 14u) << report;
  for (const auto& row : shown) {
    const std::string title = row[0], value = row[1];
    if (title == "Версия") {
      EXPECT_EQ(lines[0], "Vocarin " + value);
      EXPECT_NE(value.find("linux x86_64"), std::string::npos) << value;
    } else {
      // A row added to the screen needs an entry in the labels above, otherwise the test stops
      // here.
      ASSERT_TRUE(labels.contains(title)) << title;
      const std::string line = labels.at(title) + ": " + value;
      bool found = std::find(lines.begin(), lines.end(), line) != lines.end();
      // The memory figures can still move between the reading and the copy
      // when every try is slower than the poll: the line must then have the
      // same shape, with other digits.
      if (!found && (title == "Приложение" || title == "Воркер распознавания")) {
        // Each run of digits becomes one mark, so 12.5 and 130.7 both turn into #.# and compare as
        // equal, while a different unit or label still fails.
        const std::regex digits("[0-9]+");
        const std::string shape = std::regex_replace(line, digits, "#");
        found = std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return std::regex_replace(l, digits, "#") == shape; });
      }
      EXPECT_TRUE(found) << title << " = " << value << "\n" << report;
    }
  }
  EXPECT_TRUE(report.find("Последние ошибки: ") != std::string::npos) << report;
  EXPECT_NE(report.back(), '\n');
  EXPECT_TRUE(host_->screenshot("diagnostics.png"));
}

TEST_F(ScreensWebView, ModelsShowTheCatalogAndTheEngineState) {
  open_tab("models");
  // The product's providers always manage the models: the catalog shows.
  ASSERT_TRUE(host_->wait_for(q("li[aria-label^='Модель ']"), 20s)) << text(".field-error") << host_->error_output();
  EXPECT_EQ(text(".field-error"), "<none>");
  const json catalog = host_->call("get_models");
  ASSERT_EQ(catalog[0], true) << catalog;
  ASSERT_FALSE(catalog[1].empty());
  // Compares the rows with the backend's own answer instead of a fixed number, so the catalog can
  // grow without a change here.
  EXPECT_EQ(eval("return document.querySelectorAll(\"li[aria-label^='Модель ']\").length;"), catalog[1].size());
  const std::string state = text("[role=status]");
  // Both texts are accepted, because the catalog alone does not decide whether a model is
  // selected. Either one means that none is loaded yet.
  EXPECT_TRUE(std::regex_match(state, std::regex("Модель не выбрана|Активная модель: .+ \\(загрузится при записи\\)")))
      << state;
  EXPECT_TRUE(eval("return " + q(".row-control .btn-secondary") + ".disabled;") == json(true));
  EXPECT_TRUE(host_->screenshot("models.png"));
}

// The Models screen over the real backend with a hub of the test's own:
// one small seeded entry is downloaded with its row's control (progress
// while the hub holds the body, then installed), selected (under the
// default unload timeout nothing loads, and the engine line names it) and
// deleted through its confirmation.
class ModelsWithAHub : public ScreensWebView {
 protected:
  static constexpr const char* kName = "Проверочная модель";
  // Replaces the base class's steps instead of calling them: the host receives the hub's settings
  // when it is constructed, so the hub and its entry must exist first.
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    hub_folder_ = fs::temp_directory_path() / ("models-hub-" + std::to_string(::getpid()));
    hub_ = std::make_unique<testkit::ModelHub>(hub_folder_);
    testkit::HubEntry entry;
    entry.id = "walk-tiny";
    entry.name = kName;
    entry.description = "Файл для проверки экрана.";
    entry.repository = "walk/tiny";
    entry.revision = "89abcdef0123456789abcdef0123456789abcdef";
    entry.family = "whisper";
    entry.filename = "walk-tiny.gguf";
    // Held by a shared pointer because the catalog entry and the held download below serve the
    // same bytes.
    entry.bytes = std::make_shared<const std::string>(vocarin::testing::seeded_body(256 * 1024, 11));
    hub_->add(entry);
    // The body stops after its first bytes until the test has seen the
    // progress.
    held_ = std::make_shared<vocarin::testing::Gate>();
    hub_->server().handle(testkit::ModelHub::file_path(entry),
                          vocarin::testing::file_handler(vocarin::testing::held_body(entry.bytes, held_, 64 * 1024)));

    ASSERT_TRUE(display_.ok()) << display_.error();
    host_ = std::make_unique<testkit::PageHost>(display_, hub_->env());
    ASSERT_TRUE(host_->ready()) << "the page did not load: " << host_->error_output();
    ASSERT_TRUE(host_->show());
    ASSERT_TRUE(host_->wait_for("document.querySelector('#setting-vad_enabled')", 20s)) << host_->error_output();
  }
  void TearDown() override {
    // The host goes first, so the page is no longer using the hub when its server stops. The
    // folder is removed last, and an error there must not fail the test.
    host_.reset();
    hub_->server().stop();
    std::error_code ignored;
    fs::remove_all(hub_folder_, ignored);
  }

  // The name stands between single quotes inside the selector, so it must not contain one itself.
  std::string row() const { return std::string("li[aria-label='Модель ") + kName + "']"; }
  // Clicks the row's button with exactly this text (or aria-label).
  bool press(const std::string& label) {
    // CSS cannot select by text, so a script finds the button in this row and marks it for the
    // real click. Old marks are removed first, otherwise the selector could hit the button from an
    // earlier press. The label has to match in full.
    const json marked = eval("document.querySelectorAll('[data-walk]').forEach(e => e.removeAttribute('data-walk'));"
                             "const b = [...(" + q(row()) + "?.querySelectorAll('button') ?? [])].find(e => "
                             "e.textContent === " + json(label).dump() + " || e.getAttribute('aria-label') === " +
                             json(label).dump() + "); if (!b) return false; b.setAttribute('data-walk', '1');"
                             " return true;");
    // Gives false without clicking when the row has no such button.
    return marked == json(true) && click("[data-walk='1']");
  }
  bool row_says(const std::string& status, std::chrono::milliseconds limit = 20s) {
    // Looks for the status as part of the side text, so other words beside it do no harm.
    return host_->wait_for(q(row() + " .list-row-side") + "?.textContent.includes(" + json(status).dump() + ")",
                           limit);
  }

  fs::path hub_folder_;
  std::unique_ptr<testkit::ModelHub> hub_;
  std::shared_ptr<vocarin::testing::Gate> held_;
};

TEST_F(ModelsWithAHub, DownloadSelectAndDeleteTheHubsModel) {
  open_tab("models");
  ASSERT_TRUE(host_->wait_for(q(row()), 20s)) << host_->error_output();
  const json listed = host_->call("get_models");
  ASSERT_EQ(listed[0], true) << listed;
  ASSERT_EQ(listed[1].size(), 1u) << "the built-in catalog is listed too: " << listed;
  EXPECT_TRUE(row_says("Не скачана"));
  const fs::path file = host_->data_dir() / "models" / "walk-tiny.gguf";

  ASSERT_TRUE(press("Только скачать"));
  // Only an EXPECT, so that the gate is still released below when no progress shows and the
  // download can go on.
  EXPECT_TRUE(host_->wait_for(q(row() + " [role=progressbar]"), 20s)) << "no progress while the body is held";
  EXPECT_TRUE(row_says("Скачивание"));
  held_->release();
  ASSERT_TRUE(row_says("Установлена")) << text(row());
  EXPECT_EQ(eval("return " + q(row() + " [role=progressbar]") + " === null;"), json(true));
  // The whole body has to be on disk, 262144 bytes, not just the part sent before the gate.
  EXPECT_EQ(fs::file_size(file), 256u * 1024u);
  // A single request has to bring the whole file. The same count at the end shows that deleting
  // the model does not fetch it again.
  EXPECT_EQ(hub_->gets(hub_->entry("walk-tiny")), 1u);
  EXPECT_EQ(text("[role=status]"), "Модель не выбрана");

  ASSERT_TRUE(press("Выбрать"));
  ASSERT_TRUE(row_says("Активна")) << text(row());
  // The engine line may change later than the row, so it is waited for separately.
  EXPECT_TRUE(host_->wait_for(q("[role=status]") + "?.textContent === " +
                              json(std::string("Активная модель: ") + kName + " (загрузится при записи)").dump()))
      << text("[role=status]");
  EXPECT_EQ(stored().value("selected_model", ""), "walk-tiny");
  EXPECT_TRUE(host_->screenshot("models-hub.png"));

  ASSERT_TRUE(press(std::string("Удалить: ") + kName));
  // The confirmation is a second button in the same row, told apart by its question mark, so no
  // dialog reply is needed here.
  ASSERT_TRUE(press(std::string("Удалить ") + kName + "?"));
  ASSERT_TRUE(row_says("Не скачана")) << text(row());
  // Once the row says that the model is not downloaded, its file has to be gone as well.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(hub_->gets(hub_->entry("walk-tiny")), 1u);
}

}  // namespace

// Delivery of one dictation's outcome, with every call-out recorded.
#include <gtest/gtest.h>

#include <mutex>

#include "kit/desktop/running_app.hpp"
#include "paste/tests/paste_rig.hpp"
#include "text/passes.hpp"
#include "transcription/deliver.hpp"

namespace vocarin::transcription {
namespace {

using namespace std::chrono_literals;

// Feeds one recognition outcome at a time through deliver_transcript in a test application and
// checks both the order and the content of what comes out. start() registers the paste and overlay
// states, steps() replaces the call-outs with recorders, and deliver() hands both to the code
// under test. The recorders and the fake overlay append to one shared log, so a single list shows
// the order across them. A test has to call start() before deliver(), which dereferences the
// running application, and has to set its settings and switches before the delivery they are meant
// for.
class FakePaste final : public PasteState {
 public:
  bool has_last_insertion() const override { return false; }
  void capture_paste_target() override {}
  std::optional<std::string> paste_target_title() const override { return std::nullopt; }
  // Leaves no trace in the log: insertions are observed through the insert step of steps(), which
  // receives this object but never calls it.
  std::expected<void, std::string> insert_transcript(std::string_view, const settings::Settings&,
                                                     const std::function<bool()>&) override {
    return {};
  }
};

// The lock covers add() alone. The tests read and clear `steps` directly, so they do it only after
// deliver() has returned.
struct Log {
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(s));
  }
};

class RecordingOverlay final : public Overlay {
 public:
  explicit RecordingOverlay(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  // The phase and its texts are dropped, so the log shows that a phase was set but not which one.
  void overlay_set_phase(const desktop::AppHandle&, OverlayPhase, std::string, std::string, std::optional<std::string>,
                         bool) override {
    log_->add("overlay_set_phase");
  }
  void overlay_settle(const desktop::AppHandle&) override { log_->add("overlay_settle"); }
  // The text is joined to the name, so comparing the log checks the wording of the message as well
  // as its place in the order.
  void overlay_show_message(const desktop::AppHandle&, std::string text) override {
    log_->add("overlay_message " + text);
  }
  void overlay_show_recording(const desktop::AppHandle&) override { log_->add("overlay_show_recording"); }

 private:
  std::shared_ptr<Log> log_;
};

class Deliver : public ::testing::Test {
 protected:
  // The two flags are captured by value because the callable is moved into the application's
  // options, while the log is reached through `this`. Passing false leaves a state unregistered,
  // which is how the tests get an application without a paste target or an overlay.
  void start(bool paste_state = true, bool overlay = true) {
    testkit::RunningApp::Options options;
    options.setup = [=, this](const desktop::AppHandle& app) -> std::expected<void, std::string> {
      if (paste_state) app.register_state<PasteState>(std::make_shared<FakePaste>());
      if (overlay) app.register_state<Overlay>(std::make_shared<RecordingOverlay>(log));
      return {};
    };
    running = std::make_unique<testkit::RunningApp>(std::move(options));
  }

  // Built anew for each delivery, so `keep_text` counts as it stands at that call, whereas
  // `insert_failure` is read later, when the insert step runs.
  DeliverySteps steps() {
    DeliverySteps s;
    s.emit_transcription = [this](const TranscriptionEvent& e) {
      transcription.push_back(e);
      log->add("transcription-event");
    };
    s.emit_paste_result = [this](const PasteResultEvent& e) {
      paste_results.push_back(e);
      log->add("paste-result-event");
    };
    s.record_dictation = [this](const history::NewHistoryEntry& e, float wait) {
      // Copied into owning strings, so the row stays valid after the call. A missing language
      // stays nullopt, but a missing model becomes an empty string.
      history.push_back({std::string(e.text), e.language ? std::optional<std::string>(*e.language) : std::nullopt,
                         e.model ? std::string(*e.model) : std::string(), e.audio_seconds, e.translated, wait});
      log->add("record");
    };
    s.record_diagnostic = [this](std::string_view source, std::string_view message) {
      log->add("diagnostic " + std::string(source) + ": " + std::string(message));
    };
    s.insert = [this](PasteState&, std::string_view text, const settings::Settings&,
                      const paste::IsCurrent& is_current) -> paste::Result {
      // The text is noted before is_current is asked, so reaching this step shows in the log even
      // when it then fails. A log without "insert" therefore means that delivery stopped earlier.
      // Staleness is tested ahead of `insert_failure` and wins when both apply.
      inserted.emplace_back(text);
      log->add("insert");
      if (!is_current()) return std::unexpected(std::string("stale"));
      if (insert_failure) return std::unexpected(*insert_failure);
      return {};
    };
    s.clock = &clock;
    // Without `keep_text` the step keeps the default that DeliverySteps comes with, and the first
    // test compares its result with text::postprocess_text.
    if (keep_text) s.postprocess = [](std::string_view text, auto, const auto&) { return std::string(text); };
    return s;
  }

  // `stop` never moves, so the wait that reaches the history is exactly what the test has advanced
  // the clock by.
  void deliver(RecognitionOutcome outcome, paste::IsCurrent is_current = [] { return true; }) {
    deliver_transcript(running->app(), settings, std::move(outcome), stop, is_current, steps());
  }

  // The duration and the audio length differ on purpose: 1250 ms must arrive as elapsed_ms 1250
  // and 3.5 as audio_seconds, so swapped fields would fail the test. `translated` is left at its
  // default.
  static RecordingTranscript transcript(std::string text, std::optional<std::string> language = "ru") {
    RecordingTranscript t;
    t.text = std::move(text);
    t.language = std::move(language);
    t.elapsed = 1250ms;
    t.audio_seconds = 3.5f;
    return t;
  }

  struct HistoryRow {
    std::string text;
    std::optional<std::string> language;
    std::string model;
    float audio_seconds;
    bool translated;
    float wait;
  };

  std::shared_ptr<Log> log = std::make_shared<Log>();
  paste::testing::FrozenClock clock;
  // Initialised from `clock`, so it has to be declared after it.
  platform::clock::Instant stop = clock.now();
  settings::Settings settings = [] {
    auto s = settings::Settings::defaults();
    // The history row takes its model name from here, since the transcript made above sets none.
    s.selected_model = "whisper-small";
    return s;
  }();
  std::optional<std::string> insert_failure;
  bool keep_text = false;  // the passes leave the text as it is
  std::vector<TranscriptionEvent> transcription;
  std::vector<PasteResultEvent> paste_results;
  std::vector<HistoryRow> history;
  std::vector<std::string> inserted;
  // Declared last and so destroyed first, while the log and the vectors that the recorders write
  // to still exist.
  std::unique_ptr<testkit::RunningApp> running;
};

TEST_F(Deliver, StepsInOrderForARecognisedText) {
  start();
  // Only the wait follows this clock: 1500 ms gives 1.5 s in the history row, while elapsed_ms
  // stays at the transcript's own 1250.
  clock.advance(1500ms);
  deliver(transcript("привет мир"));
  EXPECT_EQ(log->steps, (std::vector<std::string>{"transcription-event", "record", "insert",
                                                  "paste-result-event", "overlay_settle"}));
  ASSERT_EQ(transcription.size(), 1u);
  const auto& e = transcription[0];
  EXPECT_TRUE(e.ok);
  // The event carries the text after the passes, and the history row below must hold that same
  // text, not the raw one.
  EXPECT_EQ(e.text, text::postprocess_text("привет мир", "ru", settings));
  EXPECT_EQ(e.language, "ru");
  EXPECT_FLOAT_EQ(e.audio_seconds, 3.5f);
  EXPECT_FLOAT_EQ(e.elapsed_ms, 1250.0f);
  EXPECT_EQ(e.error, std::nullopt);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].text, e.text);
  EXPECT_EQ(history[0].model, "whisper-small");
  EXPECT_FALSE(history[0].translated);
  EXPECT_FLOAT_EQ(history[0].audio_seconds, 3.5f);
  EXPECT_FLOAT_EQ(history[0].wait, 1.5f);
  ASSERT_EQ(paste_results.size(), 1u);
  EXPECT_TRUE(paste_results[0].ok);
  EXPECT_EQ(paste_results[0].error, std::nullopt);
}

TEST_F(Deliver, StaleBeforeTheEventReportsNothingAndAfterTheHistoryInsertsNothing) {
  start();
  deliver(transcript("текст"), [] { return false; });
  EXPECT_TRUE(log->steps.empty());

  int asked = 0;
  // True on the first question and false on the second: the first comes before the event, the
  // second between the history record and the insertion. A dictation overtaken there keeps its
  // history row but inserts nothing, reports no paste result and leaves the overlay alone.
  deliver(transcript("текст"), [&] { return asked++ == 0; });
  EXPECT_EQ(log->steps, (std::vector<std::string>{"transcription-event", "record"}));
}

TEST_F(Deliver, EmptyAndBlankTexts) {
  start();
  deliver(transcript(""));
  // An empty text goes the whole way except for "record", so the user still gets a paste result
  // and a settled overlay.
  EXPECT_EQ(log->steps, (std::vector<std::string>{"transcription-event", "insert", "paste-result-event",
                                                  "overlay_settle"}));
  EXPECT_EQ(transcription.at(0).text, "");
  EXPECT_TRUE(transcription.at(0).ok);
  EXPECT_EQ(inserted, std::vector<std::string>{""});

  // A text of blanks (the passes never leave one, but delivery does not
  // rely on them) is inserted as it is, but neither stored nor counted.
  log->steps.clear();
  inserted.clear();
  keep_text = true;
  // The no-break space between the blanks shows that blankness is not judged by ASCII spaces
  // alone.
  deliver(transcript(" \u00A0\n"));
  EXPECT_EQ(inserted, std::vector<std::string>{" \u00A0\n"});
  EXPECT_EQ(log->steps, (std::vector<std::string>{"transcription-event", "insert", "paste-result-event",
                                                  "overlay_settle"}));
}

TEST_F(Deliver, FailuresOfRecognitionAndInsertion) {
  start();
  deliver(RecognitionOutcome::cancelled());
  deliver(RecognitionOutcome::failed("worker died"));
  // A cancel takes the same path as a failure, only with a fixed text. Neither is inserted or
  // recorded, and the message takes the place of overlay_settle.
  EXPECT_EQ(log->steps, (std::vector<std::string>{
                            "transcription-event", "diagnostic распознавание: Распознавание отменено",
                            "overlay_message Распознавание отменено", "transcription-event",
                            "diagnostic распознавание: worker died", "overlay_message worker died"}));
  for (const auto& e : transcription) {
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.text, "");
    EXPECT_EQ(e.language, std::nullopt);
    EXPECT_EQ(e.audio_seconds, 0.0f);
    EXPECT_EQ(e.elapsed_ms, 0.0f);
  }
  EXPECT_EQ(transcription.at(0).error, "Распознавание отменено");
  EXPECT_TRUE(history.empty());

  log->steps.clear();
  insert_failure = "Вставка отменена";
  deliver(transcript("текст"));
  // "record" comes before "insert", so a text that could not be inserted is still in the history.
  EXPECT_EQ(log->steps, (std::vector<std::string>{"transcription-event", "record", "insert",
                                                  "paste-result-event", "diagnostic вставка: Вставка отменена",
                                                  "overlay_message Вставка отменена"}));
  EXPECT_FALSE(paste_results.back().ok);
  EXPECT_EQ(paste_results.back().error, "Вставка отменена");
}

TEST_F(Deliver, WithoutPasteStateOrOverlay) {
  start(false, false);
  deliver(transcript("текст"));
  // The insert step is not reached without a paste state, yet the paste result is still sent, with
  // the error that says why.
  EXPECT_EQ(log->steps, (std::vector<std::string>{"transcription-event", "record", "paste-result-event",
                                                  "diagnostic вставка: Вставка недоступна"}));
  EXPECT_EQ(paste_results.at(0).error, kPasteUnavailable);
  deliver(RecognitionOutcome::cancelled());  // nothing shown, nothing fails
}

TEST_F(Deliver, LanguageFollowsWhatWasRequested) {
  start();
  // translate_to_english on, but the model's targets were {de, fr}: the
  // request did not translate, so the detected language stands.
  settings.translate_to_english = true;
  deliver(transcript("Hallo", "de"));
  EXPECT_EQ(transcription.at(0).language, "de");
  EXPECT_EQ(history.at(0).language, "de");
  EXPECT_FALSE(history.at(0).translated);

  auto translated = transcript("Hello", "de");
  // Once the request has translated, the reported language is "en" although "de" was detected.
  translated.translated = true;
  deliver(translated);
  EXPECT_EQ(transcription.at(1).language, "en");
  EXPECT_TRUE(history.at(1).translated);

  settings.translate_to_english = false;
  settings.selected_language = "auto";
  deliver(transcript("текст", std::nullopt));
  EXPECT_EQ(transcription.at(2).language, std::nullopt);
  EXPECT_EQ(history.at(2).language, std::nullopt);

  struct Case {
    bool translated;
    std::optional<std::string> detected;
    std::string selected;
    std::optional<std::string> passes, reported;
  };
  // `passes` is the language given to the text passes, `reported` the one sent out. A detected
  // language beats the selected one, even when it is an empty string. With none detected, the
  // passes fall back to the selected "ru" while nothing is reported, and "auto" names no language,
  // so both stay empty.
  for (const auto& c : std::vector<Case>{{true, "de", "ru", "en", "en"},
                                         {false, "de", "ru", "de", "de"},
                                         {false, "", "ru", "", ""},
                                         {false, std::nullopt, "ru", "ru", std::nullopt},
                                         {false, std::nullopt, "auto", std::nullopt, std::nullopt}}) {
    auto t = transcript("x", c.detected);
    t.translated = c.translated;
    auto s = settings::Settings::defaults();
    s.selected_language = c.selected;
    EXPECT_EQ(resolved_language(t, s), c.passes);
    EXPECT_EQ(reported_language(t), c.reported);
  }
}

TEST(DeliverWait, FromTheStopInstantAndNeverNegative) {
  const auto t0 = platform::clock::Instant::from_nanos(10'000'000'000);
  EXPECT_FLOAT_EQ(wait_seconds(t0, t0 + 2500ms), 2.5f);
  // Here the stop lies 1 s after the present instant, which gives 0 and not -1.
  EXPECT_EQ(wait_seconds(t0 + 1s, t0), 0.0f);
}

}  // namespace
}  // namespace vocarin::transcription

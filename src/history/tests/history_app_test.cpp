// The history bodies inside a running application: events, standard error,
// the settings they read, a missing database and the clipboard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "desktop/ipc.hpp"
#include "history/history.hpp"
#include "store/tests/app_kit.hpp"

namespace vocarin::history {
namespace {

using settings::HistoryRetention;
using store::testing::FakeClipboard;
using store::testing::RawDb;

// Drives the application-level history calls and checks the outcome in the database file itself
// through RawDb, without going through the code under test.
class HistoryApp : public store::testing::AppWithDb {
 protected:
  // Takes the path that stores only the history row; DictationApp::record below takes the one that
  // also counts words.
  void dictate(std::string_view text) {
    record_history(app(), NewHistoryEntry{.text = text, .language = "ru", .model = "tiny", .audio_seconds = 2});
  }
  std::size_t rows() { return std::stoul(RawDb(dir / "vocarin.db").value("SELECT count(*) FROM history")); }

  // Turns the callback answer into a return value by blocking on a future. The callback refers to
  // the local promise, so it must run before this function returns, and exactly once: without a
  // call the test hangs, and a second set_value would throw.
  std::expected<void, std::string> copy(std::uint32_t id) {
    std::promise<std::expected<void, std::string>> answer;
    copy_history_entry(app(), id, [&](std::expected<void, std::string> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }
};

// Three dictations one millisecond apart under a limit of 2 leave "text 2" and "text 1", yet each
// of the three raises its own event.
TEST_F(HistoryApp, RecordStoresByTheSettingsAndAnnouncesIt) {
  start();
  set_history(2, HistoryRetention::preserve_limit);
  for (int i = 0; i < 3; ++i) {
    clock.set(kT0 + i);
    dictate("text " + std::to_string(i));
  }
  // Reading the count also starts it over, which is why later checks expect only the events since
  // the previous read.
  EXPECT_EQ(history_events(), 3);
  auto entries = get_history(app());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].text, "text 2");
  EXPECT_EQ((*entries)[0].model, std::optional<std::string>("tiny"));

  // A limit of 0 stores nothing and says nothing.
  set_history(0, HistoryRetention::preserve_limit);
  dictate("not kept");
  EXPECT_EQ(history_events(), 0);
  // The two older rows remain: neither changing the setting to 0 nor recording under it removes
  // anything. That takes apply_history_policy.
  EXPECT_EQ(rows(), 2u);
}

TEST_F(HistoryApp, PolicyAnnouncesOnlyRemovals) {
  start();
  set_history(5, HistoryRetention::never);
  for (int i = 0; i < 3; ++i) dictate("row");
  // The first row of a fresh table has id 1. Pinning raises an event too, so the count is read and
  // dropped before the policy checks.
  ASSERT_TRUE(set_history_pinned(app(), 1, true).has_value());
  (void)history_events();

  apply_history_policy(app());  // never: nothing goes
  EXPECT_EQ(history_events(), 0);
  set_history(0, HistoryRetention::never);
  apply_history_policy(app());  // limit 0: every unpinned row goes
  // Two unpinned rows go but only one event follows, as the announcement is per call and not per
  // row.
  EXPECT_EQ(history_events(), 1);
  EXPECT_EQ(rows(), 1u);
  apply_history_policy(app());  // nothing left to remove
  EXPECT_EQ(history_events(), 0);
}

// Unlike the policy, which stays quiet when it removes nothing, the editing calls announce on
// success without looking at whether a row changed.
TEST_F(HistoryApp, EditsAnnounceEvenWhenNothingMatched) {
  start();
  dictate("pinned");
  ASSERT_TRUE(set_history_pinned(app(), 1, true).has_value());
  (void)history_events();

  EXPECT_TRUE(set_history_pinned(app(), 42, true).has_value());
  EXPECT_TRUE(delete_history_entry(app(), 42).has_value());
  auto cleared = clear_history(app());
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(*cleared, 0u);
  // One event each for the pin, the delete and the clear, none of which touched a row.
  EXPECT_EQ(history_events(), 3);
  EXPECT_EQ(rows(), 1u);
}

TEST_F(HistoryApp, FailedInsertPrintsOneLineAndStillAnnounces) {
  start();
  // Dropping the table behind the application's back makes its next insert fail.
  RawDb(dir / "vocarin.db").exec("DROP TABLE history");
  ::testing::internal::CaptureStderr();
  dictate("lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "history: no such table: history\n");
  EXPECT_EQ(history_events(), 1);
}

// A dictation's row and figures as the transaction leaves them.
struct Stored {
  std::vector<std::vector<std::string>> rows;     // text, audio_seconds, language, model, translated
  std::vector<std::vector<std::string>> figures;  // words, seconds, wait, count
};

// Exercises the call that writes the history row and the day's figures in one transaction, and
// reads both tables back as text.
class DictationApp : public HistoryApp {
 protected:
  void record(std::string_view text) {
    record_dictation(app(), NewHistoryEntry{.text = text, .language = "ru", .model = "tiny", .audio_seconds = 2.5f},
                     0.5f);
  }
  Stored stored() {
    RawDb db(dir / "vocarin.db");
    return {db.rows("SELECT text, audio_seconds, language, model, translated FROM history"),
            db.rows("SELECT words, seconds, wait, count FROM stats_days")};
  }
};

TEST_F(DictationApp, StoresTheRowAndCountsTheWordsTogether) {
  using Rows = std::vector<std::vector<std::string>>;
  const Rows row{{"раз два три", "2.5", "ru", "tiny", "0"}};
  // Three words, 2.5 seconds of audio, 0.5 of waiting and one dictation. Both fractions are exact
  // in binary, so they survive the trip from float to text unchanged.
  const Rows figures{{"3", "2.5", "0.5", "1"}};
  const Rows blank_row{{" \t", "2.5", "ru", "tiny", "0"}};
  struct Case {
    std::uint32_t limit;
    std::string text;
    Rows rows, figures;
    int events;
  };
  // Covers the four combinations of a limit above or at 0 with a text that has or lacks words. The
  // limit decides about the row and the event, the words about the figures.
  const Case cases[] = {
      {5, "раз два три", row, figures, 1},
      {0, "раз два три", {}, figures, 0},
      {5, " \t", blank_row, {}, 1},  // no words: stored, not counted
      {0, " \t", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " '" + c.text + "'");
    start();
    // The database file outlives each application started in this loop, so the rows of the
    // previous case are cleared first.
    RawDb(dir / "vocarin.db").exec("DELETE FROM history; DELETE FROM stats_days");
    set_history(c.limit, HistoryRetention::preserve_limit);
    (void)history_events();
    ::testing::internal::CaptureStderr();
    record(c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const Stored after = stored();
    EXPECT_EQ(after.rows, c.rows);
    EXPECT_EQ(after.figures, c.figures);
    EXPECT_EQ(history_events(), c.events);
    running.reset();
  }
}

// Makes one of the two tables refuse writes and checks that neither keeps anything of the second
// dictation. For stats_days the history row has already been inserted by then, so only the
// rollback can take it away.
TEST_F(DictationApp, AFailedStatementRollsBothBackAndPrintsItsWrite) {
  struct Case {
    std::string table;
    std::string line;
  };
  const Case cases[] = {
      {"history", "history: no history here\n"},
      {"stats_days", "stats: no stats here\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    start();
    record("до сбоя");  // one row and its figures that must stay as they are
    const Stored before = stored();
    ASSERT_EQ(before.rows.size(), 1u);
    ASSERT_EQ(before.figures.size(), 1u);
    const std::string message = c.table == "history" ? "no history here" : "no stats here";
    // Both INSERT and UPDATE are refused, because the first dictation already left a row for the
    // day and the second may be written either way.
    RawDb(dir / "vocarin.db")
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON " + c.table + " BEGIN SELECT RAISE(ABORT, '" + message +
              "'); END; CREATE TRIGGER refuse_update BEFORE UPDATE ON " + c.table + " BEGIN SELECT RAISE(ABORT, '" +
              message + "'); END");
    (void)history_events();
    ::testing::internal::CaptureStderr();
    record("после сбоя");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    const Stored after = stored();
    EXPECT_EQ(after.rows, before.rows);
    EXPECT_EQ(after.figures, before.figures);
    // A rolled-back dictation raises no event, in contrast to dictate, which announces even after
    // a failed insert.
    EXPECT_EQ(history_events(), 0);
    running.reset();
    // The triggers are stored in the database file and would make the next case's first dictation
    // fail if they stayed.
    RawDb(dir / "vocarin.db").exec("DROP TRIGGER refuse; DROP TRIGGER refuse_update; DELETE FROM history; "
                                   "DELETE FROM stats_days");
  }
}

// Without a database the recording calls and the policy do nothing and print nothing, while the
// calls that return a result answer with the unavailable message.
TEST_F(HistoryApp, WithoutDatabase) {
  start({.database = false});
  ::testing::internal::CaptureStderr();
  dictate("nowhere");
  record_dictation(app(), NewHistoryEntry{.text = "nowhere"}, 1.0f);
  apply_history_policy(app());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(history_events(), 0);

  const std::string unavailable(kHistoryUnavailable);
  EXPECT_EQ(get_history(app()).error(), unavailable);
  EXPECT_EQ(set_history_pinned(app(), 1, true).error(), unavailable);
  EXPECT_EQ(delete_history_entry(app(), 1).error(), unavailable);
  EXPECT_EQ(clear_history(app()).error(), unavailable);
  EXPECT_EQ(copy(1).error(), unavailable);
  EXPECT_EQ(history_events(), 0);
}

TEST_F(HistoryApp, CopyPutsTheTextOnTheClipboard) {
  auto clipboard = std::make_shared<FakeClipboard>();
  start({.clipboard = clipboard});
  dictate("скопируй меня");
  (void)history_events();

  // An id without a row is an error for copying, unlike for pinning and deleting, and the
  // clipboard is left alone.
  EXPECT_EQ(copy(7).error(), "Запись не найдена");
  EXPECT_TRUE(clipboard->texts().empty());

  ASSERT_TRUE(copy(1).has_value());
  EXPECT_THAT(clipboard->texts(), ::testing::ElementsAre("скопируй меня"));

  clipboard->fail_with("Не удалось записать в буфер обмена");
  // The clipboard's own error text reaches the caller unchanged.
  EXPECT_EQ(copy(1).error(), "Не удалось записать в буфер обмена");
  EXPECT_EQ(history_events(), 0);
}

// The row exists, so the error comes from the clipboard that start was not given.
TEST_F(HistoryApp, CopyWithoutClipboardNamesIt) {
  start();
  dictate("text");
  EXPECT_EQ(copy(1).error(), desktop::not_managed_error("copy_history_entry", "Clipboard"));
}

}  // namespace
}  // namespace vocarin::history

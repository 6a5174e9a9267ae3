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

class HistoryApp : public store::testing::AppWithDb {
 protected:
  void dictate(std::string_view text) {
    record_history(app(), NewHistoryEntry{.text = text, .language = "ru", .model = "tiny", .audio_seconds = 2});
  }
  std::size_t rows() { return std::stoul(RawDb(dir / "vocarin.db").value("SELECT count(*) FROM history")); }

  std::expected<void, std::string> copy(std::uint32_t id) {
    std::promise<std::expected<void, std::string>> answer;
    copy_history_entry(app(), id, [&](std::expected<void, std::string> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }
};

TEST_F(HistoryApp, RecordStoresByTheSettingsAndAnnouncesIt) {
  start();
  set_history(2, HistoryRetention::preserve_limit);
  for (int i = 0; i < 3; ++i) {
    clock.set(kT0 + i);
    dictate("text " + std::to_string(i));
  }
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
  EXPECT_EQ(rows(), 2u);
}

TEST_F(HistoryApp, PolicyAnnouncesOnlyRemovals) {
  start();
  set_history(5, HistoryRetention::never);
  for (int i = 0; i < 3; ++i) dictate("row");
  ASSERT_TRUE(set_history_pinned(app(), 1, true).has_value());
  (void)history_events();

  apply_history_policy(app());  // never: nothing goes
  EXPECT_EQ(history_events(), 0);
  set_history(0, HistoryRetention::never);
  apply_history_policy(app());  // limit 0: every unpinned row goes
  EXPECT_EQ(history_events(), 1);
  EXPECT_EQ(rows(), 1u);
  apply_history_policy(app());  // nothing left to remove
  EXPECT_EQ(history_events(), 0);
}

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
  EXPECT_EQ(history_events(), 3);
  EXPECT_EQ(rows(), 1u);
}

TEST_F(HistoryApp, FailedInsertPrintsOneLineAndStillAnnounces) {
  start();
  RawDb(dir / "vocarin.db").exec("DROP TABLE history");
  ::testing::internal::CaptureStderr();
  dictate("lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "history: no such table: history\n");
  EXPECT_EQ(history_events(), 1);
}

TEST_F(HistoryApp, WithoutDatabase) {
  start({.database = false});
  ::testing::internal::CaptureStderr();
  dictate("nowhere");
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

  EXPECT_EQ(copy(7).error(), "Запись не найдена");
  EXPECT_TRUE(clipboard->texts().empty());

  ASSERT_TRUE(copy(1).has_value());
  EXPECT_THAT(clipboard->texts(), ::testing::ElementsAre("скопируй меня"));

  clipboard->fail_with("Не удалось записать в буфер обмена");
  EXPECT_EQ(copy(1).error(), "Не удалось записать в буфер обмена");
  EXPECT_EQ(history_events(), 0);
}

TEST_F(HistoryApp, CopyWithoutClipboardNamesIt) {
  start();
  dictate("text");
  EXPECT_EQ(copy(1).error(), desktop::not_managed_error("copy_history_entry", "Clipboard"));
}

}  // namespace
}  // namespace vocarin::history

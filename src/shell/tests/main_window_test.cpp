// The settings window's page going away (a reload, or the window closing)
// ends a shortcut capture it started, so the global hotkeys come back.
#include <gtest/gtest.h>

#include <atomic>

#include "fakes.hpp"
#include "shell/main_window.hpp"

namespace vocarin::shell::testing {
namespace {

class RecordingShortcuts final : public ShortcutService {
 public:
  std::expected<void, std::string> register_bindings(const BindingTexts&) override { return {}; }
  std::optional<std::string> shortcut_status() const override { return std::nullopt; }
  std::expected<void, std::string> start_shortcut_capture(const desktop::AppHandle&) override { return {}; }
  std::expected<void, std::string> stop_shortcut_capture(const desktop::AppHandle&) override {
    ++stops;
    // The answer is not read.
    return std::unexpected(std::string("Горячие клавиши недоступны"));
  }
  void toggle_recording_from_tray(const desktop::AppHandle&) override {}
  std::atomic<int> stops{0};
};

TEST(MainWindow, PageLoadAndDestructionOfMainStopCaptureOnceEachOtherWindowsDoNot) {
  auto shortcuts = std::make_shared<RecordingShortcuts>();
  Parts parts;
  parts.shortcuts = shortcuts;
  parts.main_window_events = true;
  ShellApp app(std::move(parts));

  desktop::WindowSpec other;
  other.label = "other";
  std::shared_ptr<desktop::headless::HeadlessWindow> main_window, other_window;
  app.on_main([&] {
    show_main_window(app.app());
    ASSERT_TRUE(app.app().create_window(other));
  });
  main_window = app.backend().window("main");
  other_window = app.backend().window("other");
  ASSERT_TRUE(main_window && other_window);

  other_window->commit_page_load();
  other_window->request_close();
  app.backend().drain();
  EXPECT_EQ(shortcuts->stops, 0);

  main_window->commit_page_load();
  app.backend().drain();
  EXPECT_EQ(shortcuts->stops, 1);

  // The tray icon is on: closing destroys the window and the program stays
  // (only the framework's request without a code, once no window is left).
  main_window->request_close();
  app.backend().drain();
  EXPECT_TRUE(main_window->destroyed());
  EXPECT_EQ(shortcuts->stops, 2);
  for (const auto& request : app.exit_requests()) EXPECT_FALSE(request.has_value());
}

TEST(MainWindow, WithoutAShortcutServiceAPageLoadDoesNothing) {
  Parts parts;
  parts.main_window_events = true;
  ShellApp app(std::move(parts));
  app.on_main([&] { show_main_window(app.app()); });
  auto window = app.backend().window("main");
  ASSERT_TRUE(window);
  window->commit_page_load();
  app.backend().drain();
  EXPECT_FALSE(window->destroyed());
  EXPECT_TRUE(app.exit_requests().empty());
}

}  // namespace
}  // namespace vocarin::shell::testing

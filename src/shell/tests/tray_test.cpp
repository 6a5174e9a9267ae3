/*
 * Checks the tray menu, the actions behind its items and icon clicks, and the window, autostart
 * and model event code that works with it. Each shell test builds a ShellApp from chosen fakes,
 * acts on the main thread through on_main or injects tray events, then drains the backend so that
 * posted work has finished before the checks. Where a test needs the real tray, its at_setup hook
 * calls setup_tray; the menu tests call build_tray_menu directly and need no tray.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "shell/main_window.hpp"
#include "shell/tray.hpp"
#include "lib/events/app_events.hpp"
#include "shell/model_event_sink.hpp"

namespace vocarin::shell::testing {
namespace {

using desktop::MenuItem;

// Builds a fresh menu from the current state without touching an installed tray. A failed build
// makes value() throw, which fails the calling test.
desktop::Menu menu_of(const ShellApp& app) {
  std::expected<desktop::Menu, std::string> menu;
  app.on_main([&] { menu = build_tray_menu(app.app()); });
  return menu.value();
}

// Both models exist but neither is ready, so the submenu has no entries and is greyed out. The
// whole menu is compared, which also pins the item ids, their order and the separator.
TEST(TrayMenu, WithoutReadyModelsTheSubmenuIsDisabled) {
  Parts parts;
  parts.models = std::make_shared<FakeModels>(std::vector<ModelInfo>{
      model("a", "A", ModelStatus::downloading), model("b", "B", ModelStatus::failed)});
  ShellApp app(std::move(parts));
  MenuItem models = MenuItem::submenu("Модель", {}, false);
  // The id is assigned after construction, as build_tray_menu does it; without it the comparison
  // with the built menu would fail.
  models.id = "models";
  EXPECT_EQ(menu_of(app), (desktop::Menu{MenuItem::item("open", "Открыть Vocarin"),
                                         MenuItem::item("record", "Начать / остановить запись"), models,
                                         MenuItem::item("update", "Проверить обновления"), MenuItem::separator(),
                                         MenuItem::item("quit", "Выход")}));
}

// Of four models two are ready, and they keep the list's order. Only "second" matches the saved
// selection, so it alone is ticked.
TEST(TrayMenu, ReadyModelsInOrderWithTheSelectedOneTickedAndTheUpdateVersion) {
  Parts parts;
  parts.settings.selected_model = "second";
  parts.models = std::make_shared<FakeModels>(std::vector<ModelInfo>{
      model("first", "Первая", ModelStatus::ready), model("busy", "Busy", ModelStatus::downloading),
      model("second", "Вторая", ModelStatus::ready), model("bad", "Bad", ModelStatus::failed)});
  parts.updates = std::make_shared<FakeUpdates>("1.2.3");
  ShellApp app(std::move(parts));
  const auto menu = menu_of(app);
  // Stops the test here on a wrong size, because the checks below index into the menu.
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_TRUE(menu[2].enabled);
  EXPECT_EQ(menu[2].items, (std::vector<MenuItem>{MenuItem::check("model:first", "Первая", false),
                                                  MenuItem::check("model:second", "Вторая", true)}));
  EXPECT_EQ(menu[3], MenuItem::item("update", "Установить обновление 1.2.3"));

  // The version is asked for at each build, so clearing it in the fake is enough to bring back the
  // plain label.
  app.parts.updates->version.reset();
  EXPECT_EQ(menu_of(app)[3].text, "Проверить обновления");
}

// Choosing a model that is still downloading must leave the selection alone, tell the user why and
// still refresh the menu.
TEST(TrayEvents, RefusedModelChoiceShowsTheTextAndRebuildsTheMenu) {
  Parts parts;
  parts.models = std::make_shared<FakeModels>(std::vector<ModelInfo>{model("a", "A", ModelStatus::downloading)});
  parts.overlay = std::make_shared<FakeOverlay>();
  parts.at_setup = [](const desktop::AppHandle& app) { ASSERT_TRUE(setup_tray(app)); };
  ShellApp app(std::move(parts));
  auto tray = app.backend().tray("main");
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->menu()[2].items.empty());

  // The model list changed since the last rebuild; the choice rebuilds.
  app.parts.models->set_models({model("a", "A", ModelStatus::downloading), model("b", "B", ModelStatus::ready)});
  // The installed menu no longer needs to hold this item: the handler goes by the id alone, so a
  // choice from a stale menu takes the same path.
  tray->inject({desktop::TrayEvent::Kind::menu_item, "model:a"});
  app.backend().drain();
  {
    std::lock_guard lock(app.parts.overlay->mutex);
    EXPECT_EQ(app.parts.overlay->messages, std::vector<std::string>{"Модель не скачана"});
  }
  // Model "b" became ready without any refresh call, so its presence shows that the refused choice
  // rebuilt the menu.
  EXPECT_EQ(tray->menu()[2].items, std::vector<MenuItem>{MenuItem::check("model:b", "B", false)});
  EXPECT_EQ(app.store()->current().selected_model, "");
}

// Follows one application from no window, through clicks that must be ignored, to a shown window
// and a quit request.
TEST(TrayEvents, QuitOpenAndIconClicks) {
  Parts parts;
  parts.at_setup = [](const desktop::AppHandle& app) { ASSERT_TRUE(setup_tray(app)); };
  ShellApp app(std::move(parts));
  // Tray shown (wanted): setup shows no window.
  EXPECT_EQ(app.backend().window("main"), nullptr);

  // Neither a right click nor the left button going down may open the window; the action waits for
  // the left button's release.
  app.on_main([&] { on_tray_icon_event(app.app(), {TrayIconEvent::Kind::click, TrayIconEvent::Button::right}); });
  app.on_main([&] { on_tray_icon_event(app.app(), {TrayIconEvent::Kind::click, TrayIconEvent::Button::left,
                                                   TrayIconEvent::State::down}); });
  EXPECT_EQ(app.backend().window("main"), nullptr);
  // An empty event takes its defaults, which are a click, the left button and the up state, so
  // this is the one that opens the window.
  app.on_main([&] { on_tray_icon_event(app.app(), {}); });
  auto window = app.backend().window("main");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->is_visible());
  EXPECT_TRUE(window->focused());

  auto tray = app.backend().tray("main");
  // The submenu's own id matches no branch of the handler, so it does nothing and the single exit
  // request below comes from "quit".
  tray->inject({desktop::TrayEvent::Kind::menu_item, "models"});
  tray->inject({desktop::TrayEvent::Kind::menu_item, "quit"});
  EXPECT_EQ(app.exit_requests(), std::vector<std::optional<int>>{0});
}

// Starts with no models, so the one entry at the end can only come from a rebuild made after
// setup.
TEST(TrayRefresh, FromAnotherThreadPostsAndReturns) {
  Parts parts;
  parts.models = std::make_shared<FakeModels>(std::vector<ModelInfo>{});
  parts.at_setup = [](const desktop::AppHandle& app) { ASSERT_TRUE(setup_tray(app)); };
  ShellApp app(std::move(parts));
  app.parts.models->set_models({model("m", "M", ModelStatus::ready)});
  // The test thread is not the main thread, so these calls post instead of rebuilding. The check
  // covers the final menu, not how many rebuilds ran.
  for (int i = 0; i < 5; ++i) refresh_tray_menu(app.app());
  app.backend().drain();
  EXPECT_EQ(app.backend().tray("main")->menu()[2].items.size(), 1u);
}

// The start-up and close decisions over the tray setting, start hidden
// (setting or flag) and "--no-tray".
TEST(ShellSettings, StartAndCloseMatrix) {
  // The first four columns are inputs, the last three the expected results. In the fourth row
  // "--no-tray" overrides the tray setting, and with no icon to bring the window back, the hidden
  // start is ignored: the window shows, and closing it asks to exit.
  struct Case {
    bool show_tray, hidden_setting, hidden_flag, no_tray;
    bool window_at_start, tray_visible, close_ends;
  } cases[] = {
      {true, false, false, false, true, true, false},   {true, true, false, false, false, true, false},
      {true, false, true, false, false, true, false},   {true, true, false, true, true, false, true},
      {false, true, false, false, true, false, true},   {false, false, false, false, true, false, true},
  };
  for (const auto& c : cases) {
    // Names the four inputs in a failure message, since all rows share the same checks.
    SCOPED_TRACE(::testing::Message() << c.show_tray << c.hidden_setting << c.hidden_flag << c.no_tray);
    Parts parts;
    parts.settings.show_tray_icon = c.show_tray;
    parts.settings.start_hidden = c.hidden_setting;
    parts.cli.start_hidden = c.hidden_flag;
    parts.cli.no_tray = c.no_tray;
    parts.at_setup = [](const desktop::AppHandle& app) {
      ASSERT_TRUE(setup_tray(app));
      show_window_at_start(app);
    };
    ShellApp app(std::move(parts));
    auto window = app.backend().window("main");
    EXPECT_EQ(window && window->is_visible(), c.window_at_start);
    EXPECT_EQ(app.backend().tray("main")->visible(), c.tray_visible);
    // A row that starts without a window has nothing to close, so its last column is not tested.
    if (!window) continue;
    app.on_main([&] {
      // The handler is called directly with a default event, so the window itself is not closed
      // and only the handler's decision counts.
      desktop::WindowEvent close;
      on_main_window_event(app.app(), *window, close);
    });
    EXPECT_EQ(app.exit_requests().size(), c.close_ends ? 1u : 0u);
  }
}

// With the icon gone and no window open the user could not reach the program, so turning the tray
// off must bring the window up. The same change also releases the microphone.
TEST(ShellSettings, TurningTheTrayOffWithNoWindowShowsItAndTheRecorderFollowsTheSetting) {
  Parts parts;
  parts.audio = std::make_shared<FakeAudio>();
  parts.transcription = std::make_shared<FakeTranscription>();
  parts.at_setup = [](const desktop::AppHandle& app) { ASSERT_TRUE(setup_tray(app)); };
  parts.settings.keep_microphone_open = true;
  ShellApp app(std::move(parts));
  // The microphone is to be kept open, so applying the settings during setup must not close the
  // recorder. That makes the single close below the result of the later change.
  EXPECT_EQ(app.parts.audio->closes, 0);
  EXPECT_EQ(app.backend().window("main"), nullptr);

  settings::Settings off = app.store()->current();
  off.show_tray_icon = false;
  off.keep_microphone_open = false;
  // Called from this (non-main) thread: posted whole.
  apply_shell_settings(app.app(), off);
  app.backend().drain();
  ASSERT_TRUE(app.backend().window("main"));
  EXPECT_TRUE(app.backend().window("main")->is_visible());
  EXPECT_FALSE(app.backend().tray("main")->visible());
  EXPECT_EQ(app.parts.audio->closes, 1);
  // One reload belongs to setup_tray, which applies the settings too, and one to the change above;
  // more are tolerated.
  EXPECT_GE(app.parts.transcription->reloads, 2);
}

// The configuration has no window entry, so showing the window fails. The failure is only written
// to stderr, and no window is left behind.
TEST(MainWindow, MissingEntryIsReportedAndNothingShown) {
  Parts parts;
  parts.with_main_entry = false;
  ShellApp app(std::move(parts));
  ::testing::internal::CaptureStderr();
  app.on_main([&] { show_main_window(app.app()); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "main window: окно настроек не описано в конфигурации\n");
  EXPECT_EQ(app.backend().window("main"), nullptr);
}

TEST(MainWindow, SecondLaunchRestoresAMinimisedWindowWithTheExtraArguments) {
  ShellApp app(Parts{});
  app.on_main([&] { show_main_window(app.app()); });
  auto window = app.backend().window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec().additional_browser_args,
            (std::vector<std::string>{"--disable-features=msWebOOUI,msPdfOOUI", "--disable-gpu",
                                      "--renderer-process-limit=1"}));
  // The window is both minimised and hidden, so the second launch has to undo each state
  // separately.
  window->minimize();
  (void)window->hide();
  app.on_main([&] { on_second_instance(app.app(), {"--update-now"}, "/"); });
  EXPECT_FALSE(window->minimized());
  EXPECT_TRUE(window->is_visible());
}

// An autostart entry kept in memory that counts writes. `failure` affects only the reading of the
// entry; enable and disable still succeed.
class CountingAutostart final : public desktop::AutostartManager {
 public:
  std::expected<void, std::string> enable() override {
    ++writes;
    enabled = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    ++writes;
    enabled = false;
    return {};
  }
  std::expected<bool, std::string> is_enabled() override {
    if (failure) return std::unexpected(*failure);
    return enabled;
  }
  bool enabled = false;
  int writes = 0;
  std::optional<std::string> failure;
};

// The entry is read first and written only on a difference: false against false writes nothing,
// the first true writes once, the second finds it already set.
TEST(Autostart, WritesOnlyWhenTheEntryDiffers) {
  CountingAutostart entry;
  EXPECT_TRUE(sync_autostart(entry, false));
  EXPECT_EQ(entry.writes, 0);
  EXPECT_TRUE(sync_autostart(entry, true));
  EXPECT_TRUE(sync_autostart(entry, true));
  EXPECT_EQ(entry.writes, 1);
  EXPECT_TRUE(entry.enabled);
  // The read now fails, and its error text must reach the caller unchanged.
  entry.failure = "Permission denied";
  EXPECT_EQ(sync_autostart(entry, false).error(), "Permission denied");
}

}  // namespace
}  // namespace vocarin::shell::testing

namespace vocarin::shell::testing {
namespace {

// Both kinds of event reach the window, but only a state change rebuilds the menu. Progress leaves
// the list of ready models as it was, so a rebuild for it would be wasted.
TEST(ModelEventSink, EmitsAndRebuildsTheTrayAfterStateChangesOnly) {
  Parts parts;
  parts.models = std::make_shared<FakeModels>(std::vector<ModelInfo>{});
  parts.at_setup = [](const desktop::AppHandle& app) {
    // The event registry is mounted during setup, before the sink sends anything through it.
    events::EventRegistrations registrations;
    events::register_app_events(registrations);
    wire::TypeRegistry types;
    events::mount_event_registry(app, registrations.collect(types));
    ASSERT_TRUE(setup_tray(app));
    show_main_window(app);
  };
  ShellApp app(std::move(parts));
  auto sink = events::model_event_sink(app.app());
  auto tray = app.backend().tray("main");

  // Changing the fake's list refreshes nothing by itself, so the menu stays empty until an event
  // causes a rebuild.
  app.parts.models->set_models({model("m", "M", ModelStatus::ready)});
  sink(ModelDownloadProgressEvent{"m", 1, 2, 50, std::nullopt});
  app.backend().drain();
  EXPECT_TRUE(tray->menu()[2].items.empty()) << "progress does not rebuild the menu";

  sink(ModelStateEvent{"m", ModelEventKind::download_started, std::nullopt});
  app.backend().drain();
  // Work posted by the first drain's tasks may still be waiting, so the queue is drained again.
  app.backend().drain();
  EXPECT_EQ(tray->menu()[2].items.size(), 1u);
  const auto delivered = app.backend().window("main")->events();
  // Exactly two events, in the order they were sent, so the one that skipped the rebuild was still
  // delivered.
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].name, "model-download-progress-event");
  EXPECT_EQ(delivered[1].name, "model-state-event");
}

}  // namespace
}  // namespace vocarin::shell::testing

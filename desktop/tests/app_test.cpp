// The application core over the headless backend: setup, commands, events,
// windows, tray and the way the program ends.
#include "desktop/app.hpp"
#include "desktop/headless/headless_backend.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace desktop {
namespace {

using headless::DeliveredEvent;
using headless::HeadlessBackend;

// The window is only declared here; tests that need it call create_window() themselves.
AppConfiguration small_config() {
  AppConfiguration c;
  c.product_name = "Test";
  c.version = "1.0.0";
  c.identifier = "app.test";
  WindowSpec main;
  main.label = "main";
  main.title = "Test";
  c.windows.push_back(main);
  return c;
}

// An application running on its own thread (which is then its main thread).
struct Running {
  // Non-owning: start() moves the backend into the builder, so tests use this pointer while the
  // program is still running.
  HeadlessBackend* backend = nullptr;
  AppHandle app;
  std::vector<RunEvent> run_events;
  // Guards run_events, which the application's thread appends to while the test reads.
  std::mutex mutex;
  std::promise<int> exit_code;
  // Set on_run and invoke before start(): the application's thread reads them without a lock.
  std::function<void(const AppHandle&, RunEvent&)> on_run;
  std::function<bool(const AppHandle&, CommandCall&)> invoke;
  std::jthread thread;  // last: joined before anything it uses goes away

  // Returns once setup has run, so app and backend are filled in for the test. The wait also keeps
  // the local promise alive while the thread refers to it.
  void start(std::function<std::expected<void, std::string>(const AppHandle&)> setup = {}) {
    std::promise<void> ready;
    thread = std::jthread([this, setup, &ready] {
      auto be = std::make_unique<HeadlessBackend>();
      backend = be.get();
      Builder builder;
      builder.backend(std::move(be)).single_instance({}).autostart().updater();
      // With no invoke set, every command counts as unknown.
      builder.invoke_handler([this](const AppHandle& a, CommandCall& c) { return invoke ? invoke(a, c) : false; });
      builder.setup([this, setup, &ready](const AppHandle& a) -> std::expected<void, std::string> {
        app = a;
        auto r = setup ? setup(a) : std::expected<void, std::string>{};
        ready.set_value();
        return r;
      });
      auto built = builder.build(small_config());
      ASSERT_TRUE(built);
      int code = built->run([this](const AppHandle& a, RunEvent& e) {
        {
          std::lock_guard lock(mutex);
          // The event is copied before on_run sees it, so the record also holds exit requests that
          // on_run then prevents.
          run_events.push_back(e);
        }
        if (on_run) on_run(a, e);
      });
      exit_code.set_value(code);
    });
    ready.get_future().wait();
  }

  std::vector<RunEvent> events() {
    std::lock_guard lock(mutex);
    return run_events;
  }
};

TEST(App, FacilitiesInOrderAndMainThread) {
  Running r;
  r.start();
  // The order is that of the builder calls in start().
  EXPECT_EQ(r.app.facilities(), (std::vector<std::string>{"single-instance", "autostart", "updater"}));
  EXPECT_FALSE(r.app.is_main_thread());
  std::promise<bool> on_main;
  r.app.post_main([&] { on_main.set_value(r.app.is_main_thread()); });
  EXPECT_TRUE(on_main.get_future().get());
  r.app.request_exit(0);
  // The future becomes ready after run() has returned, so this also proves that the loop ended.
  EXPECT_EQ(r.exit_code.get_future().get(), 0);
}

TEST(App, PostMainKeepsOrder) {
  Running r;
  r.start();
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) r.app.post_main([&seen, i] { seen.push_back(i); });
  // seen has no lock: the main thread writes it, and the test reads it after drain() has let the
  // posted tasks finish.
  r.backend->drain();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  r.app.request_exit(0);
}

TEST(App, EmitChecksNamesAndDeliversInOrderToEveryWindow) {
  Running r;
  r.start();
  // Both the space and the exclamation mark are outside the allowed set.
  EXPECT_EQ(r.app.emit_to_all("bad name!", "{}").error(),
            "illegal event name `bad name!`: only letters, digits, '-', '/', ':' and '_' are allowed");
  EXPECT_TRUE(r.app.emit_to_all("nobody-listens", "{}"));  // no window: nothing delivered
  std::promise<void> made;
  r.app.post_main([&] {
    ASSERT_TRUE(r.app.create_window(*r.app.config().window("main")));
    made.set_value();
  });
  made.get_future().wait();
  auto window = r.backend->window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->is_visible());
  // From a worker thread: the call returns before the main thread delivers.
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  // Parks the main thread until hold is set, so the empty event list below shows that emitting
  // merely queues.
  r.app.post_main([held] { held.wait(); });
  std::thread producer([&] {
    // The names "a:b/c_d-0" to "a:b/c_d-4" use each permitted punctuation mark, and the number in
    // name and payload reveals any reordering.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.app.emit_to_all("a:b/c_d-" + std::to_string(i), std::to_string(i)));
  });
  producer.join();
  EXPECT_TRUE(window->events().empty());
  hold.set_value();
  r.backend->drain();
  auto events = window->events();
  ASSERT_EQ(events.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(events[i], (DeliveredEvent{"a:b/c_d-" + std::to_string(i), std::to_string(i)}));
  r.app.request_exit(0);
}

TEST(App, CommandsAnswerOnceAndUnknownOnesAreRejected) {
  Running r;
  r.invoke = [](const AppHandle& app, CommandCall& call) {
    if (call.name == "echo") {
      auto args = std::get<nlohmann::json>(call.args);
      // resolve() takes JSON text, so the answer is compared as the dumped string {"a":1}.
      call.responder.resolve(args.dump());
      call.responder.resolve("\"second\"");  // dropped
      return true;
    }
    if (call.name == "later") {
      // The handler returns true, so the command counts as known; the rejection comes when the
      // last copy of the responder is destroyed with this task.
      app.runtime().spawn([responder = call.responder] { /* dropped unanswered */ (void)responder; });
      return true;
    }
    return false;
  };
  r.start();
  auto echo = r.backend->invoke_for_test("echo", {{"a", 1}}).get();
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.json, R"({"a":1})");
  auto missing = r.backend->invoke_for_test("nope", nlohmann::json::object()).get();
  EXPECT_FALSE(missing.ok);
  // Errors are JSON too, which is why the expected text has quotes inside the raw string.
  EXPECT_EQ(missing.json, R"("Command nope not found")");
  auto dropped = r.backend->invoke_for_test("later", nlohmann::json::object()).get();
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.json, R"("command later was dropped without an answer")");
  EXPECT_EQ(not_managed_error("get_settings", "SettingsStore"),
            "command get_settings needs `SettingsStore`, but no state is managed for it");
  r.app.request_exit(0);
}

TEST(App, LastWindowClosedAsksToExitWithoutCodeWhichCanBePrevented) {
  Running r;
  r.on_run = [](const AppHandle&, RunEvent& e) {
    // Only requests without a code are prevented, so closing the last window keeps the program
    // running while request_exit(3) still ends it.
    if (auto* req = std::get_if<ExitRequest>(&e); req && !req->code) req->prevent();
  };
  r.start();
  std::promise<void> made;
  r.app.post_main([&] {
    ASSERT_TRUE(r.app.create_window(*r.app.config().window("main")));
    made.set_value();
  });
  made.get_future().wait();
  r.backend->window("main")->request_close();
  r.backend->drain();
  // The backend still knows the destroyed window, whereas the application has already forgotten
  // it.
  EXPECT_TRUE(r.backend->window("main")->destroyed());
  EXPECT_EQ(r.app.get_window("main"), nullptr);
  auto events = r.events();
  // The single event is the prevented request; an Exit here would mean that prevent() had no
  // effect.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(std::get<ExitRequest>(events[0]).code.has_value());
  EXPECT_TRUE(r.backend->running());
  r.app.request_exit(3);
  EXPECT_EQ(r.exit_code.get_future().get(), 3);
  events = r.events();
  // In order: the prevented request without a code, the request with code 3, and the Exit with
  // code 3.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ExitRequest>(events[1]).code, 3);
  EXPECT_EQ(std::get<Exit>(events[2]).code, 3);
}

TEST(App, WindowEventHandlerCanKeepAWindowOpen) {
  std::promise<void> ready;
  auto be = std::make_unique<HeadlessBackend>();
  HeadlessBackend* backend = be.get();
  Builder builder;
  int close_requests = 0;
  AppHandle app;
  // Here run() is called on the test's own thread, which becomes the main thread, so the handlers
  // can use plain locals without a lock.
  builder.backend(std::move(be))
      .on_window_event([&](const AppHandle& a, Window& w, WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::close_requested) {
          ++close_requests;
          e.prevent_close();
          (void)w.hide();
          // Nothing else ends this program: the prevented close leaves the window in place, so
          // without this call run() would not return.
          a.request_exit(0);
        }
      })
      .setup([&](const AppHandle& a) -> std::expected<void, std::string> {
        app = a;
        auto w = a.create_window(*a.config().window("main"));
        if (!w) return std::unexpected(w.error());
        (void)(*w)->show();
        // Asking during setup gives run() its one close request; the handler answers it by hiding
        // the window and asking to exit.
        backend->window("main")->request_close();
        return {};
      });
  auto built = builder.build(small_config());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->run({}), 0);
  EXPECT_EQ(close_requests, 1);
  EXPECT_FALSE(backend->window("main")->destroyed());
  EXPECT_FALSE(backend->window("main")->is_visible());
}

TEST(App, TrayAndAutostart) {
  Running r;
  r.start();
  std::promise<std::string> chosen;
  std::promise<void> made;
  r.app.post_main([&] {
    TraySpec spec;
    spec.id = "main";
    // Index 2 is the submenu: its last argument disables it, and its only item, "m1", starts
    // checked.
    spec.menu = {MenuItem::item("quit", "Выход"), MenuItem::separator(),
                 MenuItem::submenu("Модель", {MenuItem::check("m1", "One", true)}, false)};
    spec.on_event = [&](const TrayEvent& e) { chosen.set_value(e.item_id); };
    ASSERT_TRUE(r.app.create_tray(std::move(spec)));
    TraySpec again;
    again.id = "main";
    // A second tray with an id already in use is refused.
    EXPECT_FALSE(r.app.create_tray(std::move(again)));
    made.set_value();
  });
  made.get_future().wait();
  auto tray = r.backend->tray("main");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->menu()[2].items[0].checked, true);
  EXPECT_FALSE(tray->menu()[2].enabled);
  // Injected from the test thread; the future below waits for the handler to pass on the item's
  // id.
  tray->inject({TrayEvent::Kind::menu_item, "quit"});
  EXPECT_EQ(chosen.get_future().get(), "quit");
  EXPECT_EQ(r.app.get_tray("main"), tray);

  auto& autostart = r.app.autostart();
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  // Makes the next operation fail, to show that the backend's error text reaches the caller
  // unchanged.
  r.backend->headless_autostart().fail_with("entry locked");
  EXPECT_EQ(autostart.disable().error(), "entry locked");
  WindowSpec other;
  other.label = "x";
  EXPECT_FALSE(r.app.create_window(other));  // not on the main thread
  r.app.request_exit(0);
}

TEST(App, CleanUpBeforeExitRemovesTrayAndWindowsWithoutAnyEvent) {
  Running r;
  // Window and tray are created in setup, which runs on the main thread, so no posted task is
  // needed.
  r.start([&](const AppHandle& a) -> std::expected<void, std::string> {
    auto w = a.create_window(*a.config().window("main"));
    if (!w) return std::unexpected(w.error());
    (void)(*w)->show();
    TraySpec spec;
    spec.id = "main";
    if (auto t = a.create_tray(std::move(spec)); !t) return std::unexpected(t.error());
    return {};
  });
  // From a worker thread, as an install does.
  std::thread([&] { EXPECT_TRUE(r.app.clean_up_before_exit()); }).join();
  EXPECT_TRUE(r.backend->window("main")->destroyed());
  EXPECT_FALSE(r.backend->window("main")->is_visible());
  EXPECT_TRUE(r.backend->tray("main")->removed());
  EXPECT_EQ(r.app.get_window("main"), nullptr);
  EXPECT_EQ(r.app.get_tray("main"), nullptr);
  EXPECT_TRUE(r.events().empty());  // no exit request although the last window went
  r.app.request_exit(4);             // ignored: the program is on its way out
  r.backend->drain();
  EXPECT_TRUE(r.events().empty());
  EXPECT_TRUE(r.backend->running());
  // request_exit() no longer has an effect, so stop() must end the loop; otherwise joining the
  // thread in Running's destructor would hang.
  r.backend->stop();
}

TEST(App, CleanUpBeforeExitWaitsForABlockedMainThreadOnlyAsLongAsItsLimit) {
  Running r;
  r.start();
  std::promise<void> release;
  auto released = release.get_future().share();
  r.app.post_main([released] { released.wait(); });
  // The main thread is still parked, so the clean-up cannot run there and the call gives up after
  // 200 ms.
  EXPECT_FALSE(r.app.clean_up_before_exit(std::chrono::milliseconds(200)));
  // The main thread must be released before drain(), which would otherwise wait behind the parked
  // task.
  release.set_value();
  r.backend->drain();
  r.backend->stop();
}

TEST(AppDeathTest, SetupErrorStopsWithCodeOne) {
  // The block runs in a child process, so its exit does not end the test program; the text is
  // matched against the child's stderr.
  EXPECT_EXIT(
      {
        Builder b;
        b.backend(std::make_unique<HeadlessBackend>()).setup([](const AppHandle&) -> std::expected<void, std::string> {
          return std::unexpected(std::string("settings unreadable"));
        });
        auto app = b.build(small_config());
        app->run({});
      },
      ::testing::ExitedWithCode(1), "Failed to setup app: settings unreadable");
}

TEST(AppDeathTest, SignalEndsWithCodeZeroAfterExit) {
  EXPECT_EXIT(
      {
        auto be = std::make_unique<HeadlessBackend>(headless::HeadlessOptions{.end_process = true});
        Builder b;
        b.backend(std::move(be)).setup([](const AppHandle&) -> std::expected<void, std::string> {
          // The signal comes from a separate thread after 50 ms, giving setup time to return and
          // run() time to start its loop.
          std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(getpid(), SIGTERM);
          }).detach();
          return {};
        });
        auto app = b.build(small_config());
        app->run([](const AppHandle&, RunEvent& e) {
          // The line on stderr is the proof that the Exit event was delivered before the process
          // ended with code 0.
          if (std::holds_alternative<Exit>(e)) std::fprintf(stderr, "exit handler ran\n");
        });
      },
      ::testing::ExitedWithCode(0), "exit handler ran");
}

}  // namespace
}  // namespace desktop

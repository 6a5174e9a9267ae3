// The GTK backend end to end: the test host under the test run's virtual
// display and D-Bus session, driven over its standard input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "child.hpp"
#include "kit/process.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Gives each test its own tree of XDG folders, named by process id and test name, so test
// processes running side by side don't see each other's files. Hosts started within one test share
// the tree. The helpers turn the host's line protocol into JSON values that the tests compare.
class GtkHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no virtual display";
    root_ = fs::temp_directory_path() / ("gtk-host-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (auto sub : {"run", "cache", "data", "config"}) fs::create_directories(root_ / sub);
    // The XDG rules ask for a runtime folder that only its owner can enter.
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code doesn't throw, so a folder that can't be removed doesn't
    // fail the test.
    fs::remove_all(root_, ignored);
  }

  std::unique_ptr<desktop_test::Child> start(std::vector<std::string> args = {},
                                             std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv{TEST_HOST};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                 "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                 "XDG_DATA_HOME=" + (root_ / "data").string(),
                                 "XDG_CONFIG_HOME=" + (root_ / "config").string()};
    // Child keeps the last entry for a name, so extra_env can also override the folders above.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<desktop_test::Child>(argv, env);
  }

  // Starts the host with its window created and its page loaded.
  std::unique_ptr<desktop_test::Child> start_with_page() {
    auto host = start();
    // The host begins to watch its input just before it prints "ready", at the end of its setup.
    EXPECT_TRUE(host->line_starting("ready"));
    host->send("create");
    EXPECT_EQ(host->line_starting("ok").value_or(""), "ok");
    // The module script sets moduleRan once the page has loaded.
    for (int i = 0; i < 100; ++i) {
      // The loop needs no pause, as each eval waits for the page's answer. After 100 tries the
      // host is returned all the same, and the test's own expectations have to notice.
      if (eval(*host, "return window.moduleRan === true;") == json(true)) break;
    }
    return host;
  }

  // Runs body as an async function in the page and returns its value: the line eval
  // {"ok":true,"value":3} gives 3. A script that fails gives an object with "script-error", and
  // silence gives "no answer", so a failed comparison prints the cause. The body must be a single
  // line, because the host reads one command a line.
  static json eval(desktop_test::Child& host, const std::string& body) {
    host.send("eval " + body);
    auto line = host.line_starting("eval ");
    if (!line) return json("no answer");
    json answer = json::parse(line->substr(5), nullptr, false);
    if (answer.is_discarded() || !answer.value("ok", false)) return json{{"script-error", answer}};
    return answer["value"];
  }

  // Without a window the host prints "state null", which parses to a JSON null.
  static json state(desktop_test::Child& host) {
    host.send("state");
    auto line = host.line_starting("state ");
    return line ? json::parse(line->substr(6), nullptr, false) : json();
  }

  fs::path root_;
};

TEST_F(GtkHost, WindowFromTheSpecServesThePageUnderItsPolicy) {
  auto host = start_with_page();
  auto s = state(*host);
  // "create" makes the window and loads the page without showing it.
  EXPECT_EQ(s["visible"], false);
  EXPECT_EQ(s["uri"], "vocarin://localhost/index.html");

  host->send("show");
  ASSERT_TRUE(host->line_starting("ok"));
  s = state(*host);
  EXPECT_EQ(s["visible"], true);
  // 960 by 680 is the size in the host's test_config, and 720 by 520 below is its minimum.
  EXPECT_EQ(s["width"], 960);
  EXPECT_EQ(s["height"], 680);

  host->send("resize 400 300");
  ASSERT_TRUE(host->line_starting("ok"));
  // The timer runs in the page, so the host's main loop keeps working and can apply the resize
  // before the size is read.
  eval(*host, "await new Promise(r => setTimeout(r, 300)); return 0;");
  s = state(*host);
  // 400 by 300 is under the minimum in both directions, so neither may take effect as asked.
  EXPECT_GE(s["width"].get<int>(), 720);
  EXPECT_GE(s["height"].get<int>(), 520);

  // The policy's script-src is 'self' without 'unsafe-inline', so the page's inline script must
  // not have set its mark.
  EXPECT_EQ(eval(*host, "return window.inlineRan === undefined;"), json(true)) << "inline script ran";
  EXPECT_EQ(eval(*host, "return typeof window.__VOCARIN_IPC__.invoke;"), json("function"));
  EXPECT_EQ(eval(*host, "return window.isSecureContext;"), json(true));
}

TEST_F(GtkHost, InvokeAnswersEventsAndRefusals) {
  auto host = start_with_page();
  const std::string invoke = "const ipc = window.__VOCARIN_IPC__;";
  EXPECT_EQ(eval(*host, invoke + "return await ipc.invoke('echo', {a: [1, 'б']});"), json::parse(R"({"a":[1,"б"]})"));
  // A call without arguments reaches the handler as an empty object, not as null.
  EXPECT_EQ(eval(*host, invoke + "return await ipc.invoke('echo');"), json::object());
  // A handler's refusal rejects with the plain string itself, hence the expected false for
  // instanceof Error; the operations refused further down reject with a real Error.
  EXPECT_EQ(eval(*host, invoke + "try { await ipc.invoke('refuse'); return 'resolved'; }"
                                 " catch (e) { return [e instanceof Error, e]; }"),
            json::parse(R"([false,"Модель не скачана"])"));
  // The host answers with the byte count if the argument arrived as raw bytes and with -1
  // otherwise, so 3 proves that the array wasn't turned into JSON.
  EXPECT_EQ(eval(*host, invoke + "return await ipc.invoke('bytes', new Uint8Array([1,2,3]));"), json(3));
  EXPECT_EQ(eval(*host, invoke + "return await ipc.invoke('later', {n: 1});"),
            json::parse(R"({"from_pool":true,"args":{"n":1}})"));
  EXPECT_EQ(eval(*host, invoke + "try { await ipc.invoke('nope'); } catch (e) { return e; }"),
            json("Command nope not found"));
  for (std::string op : {"updater:check", "autostart:enable", "window:close"}) {
    EXPECT_EQ(eval(*host, invoke + "try { await ipc.invoke('" + op +
                              "'); return 'ran'; } catch (e) { return [e instanceof Error, e.message]; }"),
              json::array({true, "operation " + op + " is not allowed"}));
  }

  // listen, deliver with the listener id, unlisten
  const json id = eval(*host, "return await window.listenTo('model-state-event');");
  ASSERT_TRUE(id.is_number()) << id;
  host->send(R"(emit model-state-event {"model_id":"x"})");
  ASSERT_TRUE(host->line_starting("ok"));
  // Nobody listens for this name, so it must not turn up in window.received, which is compared as
  // a whole below.
  host->send(R"(emit other-event {"n":1})");
  ASSERT_TRUE(host->line_starting("ok"));
  json received;
  // Delivery isn't tied to the "ok" answer, so the page is asked up to 50 times with 20 ms
  // between. A null and an empty array both count as empty here.
  for (int i = 0; i < 50 && received.empty(); ++i) {
    received = eval(*host, "await new Promise(r => setTimeout(r, 20)); return window.received;");
  }
  EXPECT_EQ(received, json::array({{{"event", "model-state-event"}, {"id", id}, {"payload", {{"model_id", "x"}}}}}));

  // Emptying window.received after unlistening means that anything found there later was delivered
  // without a listener.
  eval(*host, "await window.unlistenFrom('model-state-event', " + id.dump() + "); window.received = []; return 0;");
  host->send("listeners");
  EXPECT_EQ(host->line_starting("listeners").value_or(""), "listeners 0");
  host->send(R"(emit model-state-event {"model_id":"y"})");
  ASSERT_TRUE(host->line_starting("ok"));
  // Nothing can signal that an event did not come, so the page is given 300 ms before the check.
  EXPECT_EQ(eval(*host, "await new Promise(r => setTimeout(r, 300)); return window.received;"), json::array());

  // the page's own emit reaches its listeners the same way
  eval(*host, "await window.listenTo('page-event'); return 0;");
  EXPECT_EQ(eval(*host, invoke + "await ipc.invoke('event:emit', {event: 'page-event', payload: 5});"
                                 "await new Promise(r => setTimeout(r, 200)); return window.received.map(f => f.payload);"),
            json::array({5}));
}

TEST_F(GtkHost, NavigationAwayAndNewWindowsAreRefused) {
  auto host = start_with_page();
  EXPECT_EQ(eval(*host, "return window.open('vocarin://localhost/index.html') === null;"), json(true));
  eval(*host, "document.getElementById('away').click(); return 0;");
  // The click and this assignment try two ways to leave; both must keep the address, and moduleRan
  // must survive, which a replaced document would have lost.
  eval(*host, "location.href = 'https://example.invalid/'; return 0;");
  eval(*host, "await new Promise(r => setTimeout(r, 300)); return 0;");
  EXPECT_EQ(state(*host)["uri"], "vocarin://localhost/index.html");
  EXPECT_EQ(eval(*host, "return window.moduleRan === true;"), json(true));
}

TEST_F(GtkHost, CloseRequestDestroysTheWindowAndAsksToExit) {
  auto host = start_with_page();
  host->send("close");
  // line_starting consumes what it reads, so these three calls check the order of the events as
  // well. The "ok" for the command is read past.
  ASSERT_TRUE(host->line_starting("window-event close_requested"));
  ASSERT_TRUE(host->line_starting("window-event destroyed"));
  ASSERT_TRUE(host->line_starting("exit-request none"));
  EXPECT_EQ(host->wait(), 0);
}

TEST_F(GtkHost, EveryCommittedLoadOfThePageIsReported) {
  auto host = start_with_page();
  // Sent directly and not through eval(), which would wait for an answer that the reload may throw
  // away with the old document.
  host->send("eval location.reload(); return 0;");
  ASSERT_TRUE(host->line_starting("window-event page_loaded"));
  for (int i = 0; i < 100; ++i) {
    if (eval(*host, "return window.moduleRan === true;") == json(true)) break;
  }
  EXPECT_EQ(eval(*host, "return window.moduleRan === true;"), json(true));
}

TEST_F(GtkHost, TrayMenuItemReachesTheHandler) {
  auto host = start();
  ASSERT_TRUE(host->line_starting("ready"));
  EXPECT_TRUE(fs::exists(root_ / "run" / "app.vocarin.test-host" / "tray-icon-1.png"));
  host->send("tray model:a");
  // An empty prefix matches whatever line comes next, so this fails if anything is printed before
  // the answer. The event is thus expected after "ok", not from within the activation.
  ASSERT_EQ(host->line_starting("").value_or(""), "ok");
  ASSERT_TRUE(host->line_starting("tray-event model:a"));
  host->send("tray missing");
  EXPECT_EQ(host->line_starting("").value_or(""), "missing");
}

// The update status changes the tray menu's update item, and every change
// rebuilds the menu: two in a row, with any GTK critical warning fatal, leave
// the host running and the new menu working.
TEST_F(GtkHost, TrayMenuRebuiltTwiceWarnsOfNothing) {
  // GLib ends the process at a critical warning with this setting, so a bad rebuild shows up as a
  // missing answer.
  auto host = start({}, {"G_DEBUG=fatal-criticals"});
  ASSERT_TRUE(host->line_starting("ready"));
  for (const std::string label : {"Проверить обновления", "Установить обновление 0.2.0"}) {
    host->send("menu " + label);
    ASSERT_EQ(host->line_starting("").value_or(""), "ok") << label;
  }
  host->send("tray update");
  ASSERT_EQ(host->line_starting("").value_or(""), "ok");
  EXPECT_TRUE(host->line_starting("tray-event update"));
  // This test never sends "create", so there is no window to describe.
  EXPECT_EQ(state(*host), json(nullptr));
}

TEST_F(GtkHost, SecondStartRaisesTheFirstAndTermEndsIt) {
  auto first = start_with_page();
  auto second = start({"--start-hidden"});
  EXPECT_EQ(second->wait(), 0);
  // The second host has already ended, so its output is complete and a short time-out is enough.
  EXPECT_FALSE(second->line_starting("ready", std::chrono::milliseconds(10)));
  ASSERT_TRUE(first->line_starting("second-instance"));
  // The window was created but not shown; the first host's second-instance handler is what makes
  // it visible.
  EXPECT_EQ(state(*first)["visible"], true);
  first->signal(SIGTERM);
  // SIGTERM asks for an exit with code 0, while closing the window asks with no code.
  ASSERT_TRUE(first->line_starting("exit-request 0"));
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(GtkHost, FailingSetupShowsTheDialogAndExitsOne) {
  auto host = start({"--fail-setup"});
  // The dialog is the host's only window (other tests share the display):
  // find it by the host's pid once it is mapped, and answer it from the
  // keyboard.
  const std::string pid = std::to_string(host->pid());
  bool answered = false;
  // Up to 50 tries with 200 ms between them allow about ten seconds, plus the time xdotool takes,
  // for the dialog to appear.
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    std::string found;
    testkit::run_command({"xdotool", "search", "--onlyvisible", "--pid", pid}, &found);
    if (!found.empty()) {
      // xdotool prints one window id a line; the first is enough.
      const std::string id = found.substr(0, found.find('\n'));
      // --sync waits until the window has the focus, so that Return isn't typed into another one.
      answered = testkit::run_command({"xdotool", "windowfocus", "--sync", id, "key", "Return"}) == 0;
    }
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(host->wait(), 1);
  EXPECT_NE(host->error_output().find("Failed to setup app: test setup failed\n"), std::string::npos);
}

}  // namespace

// The program under the test run's virtual display and D-Bus session: the
// real `vocarin` for start-up and its ends, and the command host (the same
// start-up with a script channel into the page) for commands from the page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child.hpp"
#include "kit/desktop/page_host.hpp"
#include "kit/process.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Starts real processes in throwaway folders and judges them from outside: by the windows xdotool
// finds, by exit status, error output and files left behind. The first fixture makes one temporary
// root per test and points the child's data and XDG folders into it, so two programs started by
// one test meet while other tests stay apart. The second fixture keeps a page host on a private
// display, sends it script bodies or command calls, and compares the JSON that comes back.
// Children run on their own time, so checks on windows and output poll up to a bound before they
// assert.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns before root_ is set: the test body does not run, but TearDown still does,
    // with an empty path.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no virtual display";
    // Short: the single-instance socket lives below it.
    std::string pattern = (fs::temp_directory_path() / "vd-XXXXXX").string();
    // mkdtemp writes the chosen suffix over the X characters, so it needs the mutable buffer, and
    // root_ can be taken only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (auto sub : {"run", "cache", "data", "config", "app"}) fs::create_directories(root_ / sub);
    // The XDG base directory rules want the runtime folder open to its owner alone.
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    // The error_code overload does not throw, so a file that cannot be deleted does not fail the
    // test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path app_dir() const { return root_ / "app"; }

  // Builds argv with the program first and appends extra_env after the common variables. The
  // caller has to hold the returned Child for as long as it wants to signal it, wait for it or
  // read its output.
  std::unique_ptr<desktop_test::Child> start(const std::string& program, std::vector<std::string> args = {},
                                             const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"VOCARIN_DATA_DIR=" + app_dir().string(),
                                 "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                 "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                 "XDG_DATA_HOME=" + (root_ / "data").string(),
                                 "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                 "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "LIBGL_ALWAYS_SOFTWARE=1",
                                 "WEBKIT_DISABLE_DMABUF_RENDERER=1"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<desktop_test::Child>(argv, env);
  }

  // Visible windows of the process with this title (other tests share the
  // display).
  static std::vector<std::string> windows_of(pid_t pid, const std::string& title) {
    std::string found;
    // --all: xdotool otherwise matches on either criterion, and the title
    // alone finds the windows of the other instances that tests start.
    std::vector<std::string> args{"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid)};
    // xdotool reads the name as a regular expression; the anchors demand the whole title. An empty
    // title drops this filter, so any visible window of the process counts.
    if (!title.empty()) args.insert(args.end(), {"--name", "^" + title + "$"});
    // The exit status is ignored because a search without a match shows up as empty output, which
    // gives an empty list.
    testkit::run_command(args, &found);
    std::vector<std::string> ids;
    std::istringstream lines(found);
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty()) ids.push_back(id);
    }
    return ids;
  }

  static bool wait_for_window(pid_t pid, const std::string& title) {
    // 150 tries with 200 ms between them give a window at least 30 seconds to appear.
    for (int i = 0; i < 150; ++i) {
      if (!windows_of(pid, title).empty()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  fs::path root_;
};

TEST_F(Desktop, WindowAppearsASecondStartHandsOverAndSigtermEndsWithZero) {
  auto first = start(VOCARIN_PROGRAM);
  ASSERT_TRUE(wait_for_window(first->pid(), "Vocarin"));
  // Needs no polling: setup opens the database before it shows the window, and the window is
  // already there.
  EXPECT_TRUE(fs::exists(app_dir() / "vocarin.db"));

  // Shares the runtime folder with the first, which must be up by now. It gets no signal, so the
  // zero status comes from handing over and leaving by itself.
  auto second = start(VOCARIN_PROGRAM);
  EXPECT_EQ(second->wait(), 0);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(Desktop, StartHiddenWithTheTrayShowsNoWindow) {
  auto app = start(VOCARIN_PROGRAM, {"--start-hidden"});
  // Setup has run once the database exists; the window would follow at once.
  for (int i = 0; i < 150 && !fs::exists(app_dir() / "vocarin.db"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(app_dir() / "vocarin.db"));
  // Absence cannot be polled for, so the window gets 1.5 seconds to turn up and is then looked for
  // once.
  std::this_thread::sleep_for(1500ms);
  // The result is kept and checked only after the program has ended, so a failure message can
  // carry its error output.
  const bool no_window = windows_of(app->pid(), "Vocarin").empty();
  app->signal(SIGTERM);
  const int status = app->wait();
  EXPECT_TRUE(no_window) << app->error_output();
  EXPECT_EQ(status, 0) << app->error_output();
}

TEST_F(Desktop, ADatabaseThatCannotBeOpenedShowsTheDialogAndExitsOne) {
  // A directory in the place of the database file makes SQLite's open fail, whatever rights the
  // test runs with.
  fs::create_directories(app_dir() / "vocarin.db");
  auto app = start(VOCARIN_PROGRAM);
  bool answered = false;
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    // The empty title accepts any visible window, since the dialog's title is not part of this
    // check.
    auto ids = windows_of(app->pid(), "");
    // Focus and key press go in one xdotool call, and --sync holds the key back until the window
    // has the focus. A non-zero status, for instance because the window was not ready, leads to
    // another try.
    if (!ids.empty()) answered = testkit::run_command({"xdotool", "windowfocus", "--sync", ids[0], "key", "Return"}) == 0;
    if (!answered) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(app->wait(), 1);
  EXPECT_NE(app->error_output().find("Failed to setup app: unable to open database file\n"), std::string::npos)
      << app->error_output();
}

// A test catalog goes through every rule of the catalog reader, and the
// host takes the test's catalog and CA only as a pair: a broken document or
// a lone variable ends the host, never a host running on the built-in
// catalog.
TEST_F(Desktop, TheCommandHostsTestCatalogIsCheckedAndComesWithItsCa) {
  const fs::path catalog = root_ / "catalog.json";
  const fs::path ca = root_ / "ca.pem";
  // The digest "abc" has 3 characters where a SHA-256 in hex has 64. The expected message names
  // the entry by its id, bad-digest.
  std::ofstream(catalog) << R"({"schema_version": 1, "source": "test", "hub": "https://127.0.0.1:1/hub",
    "mirrors": [], "models": [{"id": "bad-digest", "name": "Bad", "description": "", "repository": "e2e/bad",
    "revision": "0123456789abcdef0123456789abcdef01234567", "license": "mit", "family": "parakeet",
    "parameters": "1M", "languages": ["ru"], "capabilities": {"streaming": true, "translate": false,
    "language_detection": false, "timestamps": true}, "quant": "F32",
    "file": {"filename": "bad.gguf", "size_bytes": 10, "sha256": "abc"}}]})";
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string stderr_line;
  };
  // The first case sets both variables, so the pair check passes and the catalog gets read. The
  // other two set one each, and the message names the absent one first.
  const Case cases[] = {
      {"a digest that is no digest",
       {"VOCARIN_TEST_CATALOG=" + catalog.string(), "VOCARIN_TEST_CA=" + ca.string()},
       "Failed to setup app: invalid or duplicate model entry: bad-digest\n"},
      {"the catalog alone", {"VOCARIN_TEST_CATALOG=" + catalog.string()},
       "command host: VOCARIN_TEST_CA is not set (VOCARIN_TEST_CATALOG is)\n"},
      {"the CA alone", {"VOCARIN_TEST_CA=" + ca.string()},
       "command host: VOCARIN_TEST_CATALOG is not set (VOCARIN_TEST_CA is)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = start(COMMAND_HOST, {}, c.env);
    bool said = false;
    // Reads the collected error output up to 150 times, 100 ms apart, so about 15 seconds per
    // case.
    for (int i = 0; i < 150 && !said; ++i) {
      said = host->error_output().find(c.stderr_line) != std::string::npos;
      if (!said) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(said) << host->error_output();
    // The error line alone would not show that the host stopped, so it gets another half second in
    // which no ready line may come.
    EXPECT_FALSE(host->line_starting("ready", 500ms)) << "the host ran";
  }
}

// The command host on a display of its own, so no other test's window
// covers its page or takes its focus.
class CommandHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display has to be up first because the page host is started on it.
    ASSERT_TRUE(display_.ok()) << display_.error();
    host_ = std::make_unique<testkit::PageHost>(display_);
    ASSERT_TRUE(host_->ready()) << "the page did not load: " << host_->error_output();
  }

  // The body runs like the inside of an async function: it may await, and what it returns comes
  // back as JSON.
  json eval(const std::string& body) { return host_->eval(body); }
  // Gives a pair of success flag and value or error text, such as [false,"Command nope not
  // found"].
  json call(const std::string& name, const json& args = json::object()) { return host_->call(name, args); }
  fs::path app_dir() const { return host_->data_dir(); }

  // Declared before host_, so it is destroyed after it and the host has its display to the end.
  testkit::PrivateDisplay display_;
  std::unique_ptr<testkit::PageHost> host_;
};

TEST_F(CommandHost, CommandsFromThePage) {
  EXPECT_EQ(call("get_app_info"),
            json::parse(R"([true,{"name":"Vocarin","version":"0.1.0","platform":"linux","architecture":"x86_64"}])"));
  // Fields are picked one by one because the memory figure differs from run to run; for that one
  // only the type is checked.
  const json diagnostics = call("get_diagnostics");
  EXPECT_EQ(diagnostics[1]["platform"], "linux x86_64");
  EXPECT_EQ(diagnostics[1]["engine_state"], "unloaded");
  EXPECT_TRUE(diagnostics[1]["app_memory_mb"].is_number());
  EXPECT_EQ(call("nope"), json::parse(R"([false,"Command nope not found"])"));

  // valueJson is a string that holds JSON: the text "55" becomes the number 55 in the record.
  const json changed = call("update_setting", {{"key", "typing_wpm"}, {"valueJson", "55"}});
  EXPECT_EQ(changed[0], true) << changed;
  EXPECT_EQ(changed[1]["typing_wpm"], 55);
  // Read without waiting, so the setting has to be on disk by the time the command has answered.
  std::ifstream file(app_dir() / "settings.json");
  const json stored = json::parse(file, nullptr, false);
  EXPECT_EQ(stored.value("typing_wpm", 0), 55);
}

TEST_F(CommandHost, ClearHistoryDeliversItsEvent) {
  // The listener is registered and awaited before the history is cleared, or the event could pass
  // unheard. The loop then waits up to 50 times 20 ms for it. The history is empty, so 0 entries
  // are removed and the event still has to come.
  const json delivered = eval(
      "const ipc = window.__VOCARIN_IPC__;"
      "const got = [];"
      "const handler = ipc.registerCallback((frame) => got.push(frame.event), false);"
      "await ipc.invoke('event:listen', {event: 'history-changed-event', target: {kind: 'Any'}, handler});"
      "const removed = await ipc.invoke('clear_history', {});"
      "for (let i = 0; i < 50 && got.length === 0; ++i) await new Promise(r => setTimeout(r, 20));"
      "return [removed, got];");
  EXPECT_EQ(delivered, json::parse(R"([0,["history-changed-event"]])"));
}

// The real page in the program's web view: the frame renders with the
// embedded logo and the Inter font; the page's direct calls of the
// autostart and updater facilities are refused while the application's own
// commands for both work.
TEST_F(CommandHost, RealPageFrameAndTheFacilityRefusals) {
  ASSERT_TRUE(host_->show());
  // Waits up to 5 seconds for the logo and then for the fonts, since measuring earlier could catch
  // a fallback font. The sample mixes Latin, Cyrillic and digits; a width that differs from
  // sans-serif is taken as the sign that Inter is in use.
  const json frame = eval(
      "for (let i = 0; i < 100 && !document.querySelector('.brand-badge')?.complete; ++i)"
      "  await new Promise(r => setTimeout(r, 50));"
      "await document.fonts.ready;"
      "const c = document.createElement('canvas').getContext('2d');"
      "const sample = 'Vocarin распознаёт речь 0123456789';"
      "c.font = '13.5px Inter'; const inter = c.measureText(sample).width;"
      "c.font = '13.5px sans-serif'; const plain = c.measureText(sample).width;"
      "return {uri: location.href, sidebar: document.querySelector('.sidebar').getBoundingClientRect().width,"
      "  logo: document.querySelector('.brand-badge').naturalWidth,"
      "  brand: document.querySelector('.brand').textContent, interDiffers: inter !== plain};");
  EXPECT_EQ(frame["uri"], "vocarin://localhost/index.html") << frame;
  EXPECT_EQ(frame["sidebar"], 224) << frame;
  // naturalWidth is the image's own width in pixels, not its size on the page, and is 0 for an
  // image that failed to load.
  EXPECT_EQ(frame["logo"], 880) << frame;
  EXPECT_EQ(frame["brand"], "Vocarin") << frame;
  EXPECT_EQ(frame["interDiffers"], true) << frame;

  for (const char* operation : {"autostart:enable", "updater:check"}) {
    // dump() turns the operation into a quoted script literal. A call that goes through returns
    // the plain string 'ran', which the array check below catches before the elements are read.
    const json refused = eval(std::string("try { await window.__VOCARIN_IPC__.invoke(") + json(operation).dump() +
                              ", {}); return 'ran'; } catch (e) { return [e instanceof Error, String(e.message)]; }");
    ASSERT_TRUE(refused.is_array()) << operation << ": " << refused;
    EXPECT_EQ(refused[0], true) << operation << ": " << refused;
    EXPECT_NE(refused[1].get<std::string>().find("not allowed"), std::string::npos) << operation << ": " << refused;
  }
  // The same facility through the application's own command: it has to succeed and leave the
  // autostart entry in the host's configuration folder.
  const json autostart = call("update_setting", {{"key", "autostart_enabled"}, {"valueJson", "true"}});
  ASSERT_EQ(autostart[0], true) << autostart;
  EXPECT_EQ(autostart[1]["autostart_enabled"], true);
  EXPECT_TRUE(fs::exists(host_->config_dir() / "autostart" / "app.vocarin.desktop.desktop"));
  EXPECT_EQ(call("get_update_status")[0], true);

  EXPECT_TRUE(host_->screenshot("frame.png"));
}

}  // namespace

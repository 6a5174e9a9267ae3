// The run command's start on a user's desktop: a session of an unprivileged
// uid with no passwd entry (an X display with a real cookie, a PulseAudio
// daemon with cookie authentication and a virtual microphone, a session
// bus, all in a runtime folder of that uid), and root starting the program
// in it through tools/session.sh as tools/run.sh does inside the build root:
// the session plan as sudo would give it, the sockets and files mounted at
// the plan's paths, a passwd entry, HOME, the data folder handed over, the
// privilege drop and only the plan's variables. The program is the command
// host (the program's own start-up with a line protocol), so the test can
// ask it for its microphone list; a dictation with the scripted model then
// goes into the kit's text field on the user's display.
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "e2e_fixture.hpp"
#include "kit/process.hpp"
#include "kit/whisper_scripted/whisper_scripted.hpp"

namespace {

using namespace e2e_test;

constexpr uid_t kUid = 4242;
constexpr const char* kModelFile = "e2e-whisper.gguf";
constexpr const char* kInserted = "Привет мир.";

// Real uid and gid of a process, from /proc; -1 when it is gone.
std::pair<long, long> ids_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long uid = -1, gid = -1;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Uid:") fields >> uid;
    if (key == "Gid:") fields >> gid;
  }
  return {uid, gid};
}

// The environment a process was started with.
std::map<std::string, std::string> environ_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> out;
  for (std::string entry; std::getline(in, entry, '\0');) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

class DesktopSession : public E2eTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the start drops privileges: run through tools/test.sh";
    ASSERT_EQ(::getpwuid(kUid), nullptr) << "uid " << kUid << " has a passwd entry here";
    session_ = fs::path(::testing::TempDir()) / ("desktop-" + std::to_string(getpid()));
    fs::create_directories(session_);
    std::string out;
    ASSERT_EQ(testkit::run_command({"bash", DESKTOP_SESSION, "start", session_.string(), std::to_string(kUid)}, &out),
              0)
        << out;
    started_ = true;
    for (const auto& line : lines_of(out)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) session_env_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    // This process, the text field and the sound rig are the other side of
    // the desktop: they use the session's display and audio server (with its
    // cookie), and a home of their own so that /root stays untouched.
    for (const auto& [name, value] : session_env_)
      if (name == "DISPLAY" || name == "XAUTHORITY" || name == "PULSE_SERVER" || name == "PULSE_COOKIE")
        ::setenv(name.c_str(), value.c_str(), 1);
    fs::create_directories(session_ / "root-home");
    ::setenv("HOME", (session_ / "root-home").c_str(), 1);
    marker_ = session_ / "before";
    std::ofstream(marker_) << "";

    E2eTest::SetUp();
    if (HasFatalFailure()) return;
    model_ = scratch_ / kModelFile;
    testkit::whisper_scripted_gguf(testkit::e2e_dictation_script()).write(model_);
  }

  void TearDown() override {
    E2eTest::TearDown();
    if (started_) testkit::run_command({"bash", DESKTOP_SESSION, "stop", session_.string()});
    std::error_code ignored;
    fs::remove_all(session_, ignored);
  }

  std::string env(const std::string& name) const {
    for (const auto& [n, v] : session_env_)
      if (n == name) return v;
    return "";
  }

  // The plan as tools/run.sh makes it when sudo started it from a terminal
  // of this session, with the home in the test's folder.
  std::string plan() {
    std::vector<std::string> argv{"env", "-i", "PATH=/usr/bin:/bin", "SUDO_UID=" + std::to_string(kUid),
                                  "SUDO_GID=" + std::to_string(kUid)};
    for (const auto& [name, value] : session_env_) argv.push_back(name + "=" + value);
    argv.insert(argv.end(), {"bash", SESSION_SCRIPT, "plan"});
    std::string out;
    EXPECT_EQ(testkit::run_command(argv, &out), 0) << out;
    return out + "home\t" + (session_ / "home-in-checkout").string() + "\n";
  }

  // As the session's user, on its bus: whether a connection of the
  // program's owns a name and exports the tray item there.
  std::string tray_on_bus(pid_t pid) {
    const std::vector<std::string> as{"setpriv", "--reuid=" + std::to_string(kUid), "--regid=" + std::to_string(kUid),
                                      "--clear-groups", "env", "-i", "PATH=/usr/bin:/bin",
                                      "DBUS_SESSION_BUS_ADDRESS=" + env("DBUS_SESSION_BUS_ADDRESS")};
    auto gdbus = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = as;
      argv.push_back("gdbus");
      argv.insert(argv.end(), args.begin(), args.end());
      std::string out;
      return testkit::run_command(argv, &out) == 0 ? out : std::string();
    };
    const std::string names = gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                     "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
    std::istringstream in(names);
    std::string all;
    for (std::string token; std::getline(in, token, '\'');) {
      if (!token.starts_with(":1.")) continue;
      const std::string owner = gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                       "/org/freedesktop/DBus", "--method",
                                       "org.freedesktop.DBus.GetConnectionUnixProcessID", token});
      if (owner.find("(uint32 " + std::to_string(pid) + ",)") == std::string::npos) continue;
      all += gdbus({"introspect", "--session", "--dest", token, "--object-path", "/", "--recurse"});
    }
    return all;
  }

  fs::path session_, marker_, model_;
  bool started_ = false;
  std::vector<std::pair<std::string, std::string>> session_env_;
};

TEST_F(DesktopSession, DictatesAsTheSessionsUserThroughTheRunCommandsStart) {
  if (!step("1 start as the user", [&] {
        const json settings{{"selected_model", std::string("custom:") + kModelFile},
                            {"compute_device", "cpu"},
                            {"window_context", false},
                            {"audio_feedback", false},
                            {"mute_while_recording", false},
                            {"check_updates", false}};
        e2e::VocarinRun::Options options{.program = COMMAND_HOST,
                                         .settings = settings,
                                         .model = model_,
                                         .model_name = kModelFile,
                                         .env = {"VOCARIN_SESSION_PLAN=" + plan()},
                                         .processors = 2,
                                         .launcher = {"/bin/bash", SESSION_SCRIPT, "start", "--mount", "/",
                                                      "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                                                      "LIBGL_ALWAYS_SOFTWARE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1",
                                                      "--"}};
        app_ = std::make_unique<e2e::VocarinRun>(std::move(options));
        // The kit's folder is root's; the data folder in it is handed over.
        fs::permissions(app_->data_dir().parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                                            fs::perms::group_exec | fs::perms::others_read |
                                                            fs::perms::others_exec);
        ASSERT_TRUE(app_->start());
        ASSERT_TRUE(app_->wait_line("ready", 60s)) << "no ready line\n" << app_->error_output();
        wait_ready();
        if (HasFatalFailure()) return;
        // The page (and so the commands) lives in the main window, which a
        // hidden start does not make; the field gets the focus back.
        ASSERT_TRUE(app_->show());
        ASSERT_TRUE(app_->wait_page(30s)) << "the page did not load\n" << app_->error_output();
        ASSERT_TRUE(x_->focus_field()) << "the field cannot be focused again";
        EXPECT_EQ(ids_of(app_->pid()), std::make_pair(long(kUid), long(kUid)));
        // Only the session's variables, the start's own and the program's
        // switches; none of the runner's (its caches, its XDG folders).
        const auto vars = environ_of(app_->pid());
        const std::set<std::string> allowed{"HOME", "USER", "LOGNAME", "PATH", "LANG", "LC_ALL", "TERM",
                                            "DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                            "PULSE_SERVER", "PULSE_COOKIE", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS",
                                            "LIBGL_ALWAYS_SOFTWARE", "WEBKIT_DISABLE_DMABUF_RENDERER"};
        for (const auto& [name, value] : vars)
          EXPECT_TRUE(allowed.contains(name) || name.starts_with("VOCARIN_") || name.starts_with("TRANSCRIBE_") ||
                      name.starts_with("GGML_"))
              << name << "=" << value;
        EXPECT_FALSE(vars.contains("VOCARIN_SESSION_PLAN"));
        EXPECT_EQ(vars.count("XDG_RUNTIME_DIR") ? vars.at("XDG_RUNTIME_DIR") : "", "/run/user/4242");
        EXPECT_EQ(vars.count("PULSE_SERVER") ? vars.at("PULSE_SERVER") : "", "unix:/run/user/4242/pulse/native");
        EXPECT_EQ(vars.count("HOME") ? vars.at("HOME") : "", (session_ / "home-in-checkout").string());
        EXPECT_EQ(vars.count("DISPLAY") ? vars.at("DISPLAY") : "", env("DISPLAY"));
        EXPECT_NE(app_->error_output().find("they now belong to user4242 (uid 4242)"), std::string::npos)
            << "no hand-over message\n" << app_->error_output();
      }))
    return;

  if (!step("2 the session's microphone and bus", [&] {
        const json mics = app_->call("list_microphones");
        ASSERT_TRUE(mics.is_array() && mics.size() == 2 && mics[0] == true) << mics << "\n" << app_->error_output();
        bool found = false;
        for (const auto& m : mics[1])
          if (m.value("id", "") == "wasapi:" + pulse_->mic_name()) found = m.value("is_default", false);
        EXPECT_TRUE(found) << "the session's microphone is not the listed default: " << mics;
        std::string objects;
        EXPECT_TRUE(e2e::eventually(
            [&] { return (objects = tray_on_bus(app_->pid())).find("org.kde.StatusNotifierItem") != std::string::npos; },
            10s))
            << "no tray item of the program on the session bus:\n" << objects;
      }))
    return;

  if (!step("3 dictation", [&] {
        hold_and_speak();
        wait_text(kInserted);
        std::vector<e2e::WorkerChild> found;
        EXPECT_TRUE(e2e::eventually([&] { return !(found = workers()).empty(); }, 5s)) << "no worker";
        for (const auto& w : found) EXPECT_EQ(ids_of(w.pid), std::make_pair(long(kUid), long(kUid))) << w.pid;
      }))
    return;

  step("4 what it wrote", [&] {
    EXPECT_EQ(app_->terminate(), 0) << app_->error_output();
    expect_workers_gone();
    expect_no_failures();
    for (const fs::path& top : {app_->data_dir(), session_ / "home-in-checkout"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(top.c_str(), &st), 0) << top;
      EXPECT_EQ(st.st_uid, kUid) << top;
      for (const auto& e : fs::recursive_directory_iterator(top)) {
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUid) << e.path();
      }
    }
    EXPECT_TRUE(fs::exists(app_->data_dir() / "vocarin.db"));
    std::string written;
    testkit::run_command({"find", "/root", "-newer", marker_.string()}, &written);
    EXPECT_EQ(written, "") << "written under /root";
  });
}

}  // namespace

// The run command's start on a user's desktop: a session of an unprivileged
// uid (an X display with a real cookie, a PulseAudio daemon with cookie
// authentication and a virtual microphone, a session bus, a session leader
// holding the session's variables, the runtime folder at /run/user/<uid>),
// and root starting the program through tools/run.sh itself as sudo does
// when it drops DISPLAY: root reads only SUDO_UID and SUDO_GID, makes the
// home and the data folder the user's, drops to the user with no new
// privileges, and the user's part finds the session and enters the build
// root through bubblewrap. The program is the command host (the program's
// own start-up with a line protocol), so the test can ask it for its
// microphone list; a dictation with the scripted model on default settings
// (the window-title hint on) then goes into the kit's text field on the
// user's display.
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <set>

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
    // The user's entry, as the user's own system has it.
    for (const char* db : {"passwd", "group"}) {
      std::ifstream in(std::string("/etc/") + db);
      std::ofstream out(session_ / db);
      out << in.rdbuf();
      if (std::string(db) == "passwd")
        out << "session" << kUid << ":x:" << kUid << ":" << kUid << "::" << (session_ / "home").string() << ":/bin/sh\n";
      else
        out << "session" << kUid << ":x:" << kUid << ":\n";
    }
    // The data folder and the home go inside the checkout (all the build
    // root shows the program); made by root, as an earlier run would.
    checkout_dir_ = fs::path(PROJECT_DIR) / "build" / ("e2e-desktop-" + std::to_string(getpid()));
    fs::create_directories(checkout_dir_ / "data");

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
    if (!checkout_dir_.empty()) fs::remove_all(checkout_dir_, ignored);
  }

  // The start: in a mount namespace of its own, the system the user's
  // session lives on (their passwd entry, /run/user/<uid>), then tools/run.sh
  // as root with sudo's numbers and nothing of the session.
  std::vector<std::string> launcher() const {
    const std::string rt = "/run/user/" + std::to_string(kUid);
    const std::string system = "set -e; mount --bind \"$1\" /etc/passwd; mount --bind \"$2\" /etc/group; "
                               "mount -t tmpfs -o mode=0755 tmpfs /run; mkdir -p " + rt + "; "
                               "mount --bind \"$3\" " + rt + "; shift 3; "
                               "exec env -u VOCARIN_IN_ROOT -u DISPLAY -u XAUTHORITY -u DBUS_SESSION_BUS_ADDRESS "
                               "-u PULSE_SERVER -u XDG_RUNTIME_DIR /bin/bash \"$0\" \"$@\"";
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/bash", "-c", system, RUN_SCRIPT,
            (session_ / "passwd").string(), (session_ / "group").string(), (session_ / "run").string()};
  }

  // The program's own process: the command host below the start.
  pid_t find_program() const {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream comm(e.path() / "comm");
      std::string c;
      std::getline(comm, c);
      if (c.rfind("vocarin-command", 0) != 0) continue;
      const pid_t pid = std::stoi(name);
      for (pid_t p = pid; p > 1;) {
        if (p == app_->pid()) return pid;
        std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) break;
        std::istringstream rest(line.substr(close + 2));
        char state;
        rest >> state >> p;
      }
    }
    return -1;
  }

  std::string env(const std::string& name) const {
    for (const auto& [n, v] : session_env_)
      if (n == name) return v;
    return "";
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

  fs::path session_, marker_, model_, checkout_dir_;
  bool started_ = false;
  std::vector<std::pair<std::string, std::string>> session_env_;
};

TEST_F(DesktopSession, DictatesAsTheSessionsUserThroughTheRunCommandsStart) {
  pid_t program = -1;
  if (!step("1 start as the user", [&] {
        // Default settings but the model (and the processor, as a tiny
        // machine would choose): the window-title hint is on.
        const json settings{{"selected_model", std::string("custom:") + kModelFile}, {"compute_device", "cpu"}};
        const std::string src = PROJECT_DIR;
        e2e::VocarinRun::Options options{
            .program = {},
            .settings = settings,
            .model = model_,
            .model_name = kModelFile,
            .env = {"SUDO_UID=" + std::to_string(kUid), "SUDO_GID=" + std::to_string(kUid), "SUDO_USER=someone",
                    "VOCARIN_RUN_BUILD=0", "VOCARIN_RUN_ROOT=/",
                    "VOCARIN_RUN_HOME=" + fs::relative(checkout_dir_ / "home", src).string(),
                    "VOCARIN_RUN_PROGRAM=" + fs::relative(COMMAND_HOST, src).string()},
            .processors = 2,
            .launcher = launcher(),
            .data_dir = checkout_dir_ / "data"};
        app_ = std::make_unique<e2e::VocarinRun>(std::move(options));
        ASSERT_TRUE(app_->start());
        ASSERT_TRUE(app_->wait_line("ready", 60s)) << "no ready line\n" << app_->error_output();
        program = program_ = find_program();
        ASSERT_GT(program, 0) << "no program below the start\n" << app_->error_output();
        {
          // In the namespace's own pid numbers (what the audio server hears).
          std::ifstream status("/proc/" + std::to_string(program) + "/status");
          for (std::string line; std::getline(status, line);)
            if (line.starts_with("NSpid:")) stream_pid_ = std::stoi(line.substr(line.find_last_of(" \t") + 1));
        }
        wait_ready();
        if (HasFatalFailure()) return;
        // The page (and so the commands) lives in the main window, which a
        // hidden start does not make; the field gets the focus back.
        ASSERT_TRUE(app_->show());
        ASSERT_TRUE(app_->wait_page(30s)) << "the page did not load\n" << app_->error_output();
        ASSERT_TRUE(x_->focus_field()) << "the field cannot be focused again";
        EXPECT_EQ(ids_of(app_->pid()), std::make_pair(long(kUid), long(kUid))) << "the start is not the user's";
        EXPECT_EQ(ids_of(program), std::make_pair(long(kUid), long(kUid)));
        {
          std::ifstream status("/proc/" + std::to_string(program) + "/status");
          std::string all((std::istreambuf_iterator<char>(status)), {});
          EXPECT_NE(all.find("NoNewPrivs:\t1"), std::string::npos) << all;
          EXPECT_NE(all.find("CapEff:\t0000000000000000"), std::string::npos) << all;
        }
        // Only the session's variables, the start's own and the program's
        // switches; none of the runner's (its caches, its XDG folders).
        const auto vars = environ_of(program);
        const std::set<std::string> allowed{"HOME", "USER", "LOGNAME", "PATH", "LANG", "LC_ALL", "TERM",
                                            "PWD", "OLDPWD", "SHLVL", "_",  // the start's shell
                                            "DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                            "PULSE_SERVER", "PULSE_COOKIE", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS",
                                            "LIBGL_ALWAYS_SOFTWARE", "WEBKIT_DISABLE_DMABUF_RENDERER"};
        for (const auto& [name, value] : vars)
          EXPECT_TRUE(allowed.contains(name) || name.starts_with("VOCARIN_") || name.starts_with("TRANSCRIBE_") ||
                      name.starts_with("GGML_"))
              << name << "=" << value;
        EXPECT_FALSE(vars.contains("SUDO_UID") || vars.contains("VOCARIN_IN_ROOT_NOT") || vars.contains("XDG_CACHE_HOME"));
        EXPECT_EQ(vars.count("XDG_RUNTIME_DIR") ? vars.at("XDG_RUNTIME_DIR") : "", "/run/user/4242");
        EXPECT_EQ(vars.count("PULSE_SERVER") ? vars.at("PULSE_SERVER") : "", "unix:/run/user/4242/pulse/native");
        EXPECT_EQ(vars.count("DBUS_SESSION_BUS_ADDRESS") ? vars.at("DBUS_SESSION_BUS_ADDRESS") : "",
                  "unix:path=/run/user/4242/bus");
        EXPECT_EQ(vars.count("HOME") ? vars.at("HOME") : "", (checkout_dir_ / "home").string());
        EXPECT_EQ(vars.count("DISPLAY") ? vars.at("DISPLAY") : "", env("DISPLAY"));
        // Inside the namespace: the private runtime folder holds only the
        // session's four things, /tmp only the display's socket.
        const fs::path inside = "/proc/" + std::to_string(program) + "/root";
        std::set<std::string> run, tmp;
        // (and what the program itself makes there)
        for (const auto& e : fs::directory_iterator(inside / "run/user/4242"))
          if (!e.path().filename().string().starts_with("app.vocarin")) run.insert(e.path().filename());
        for (const auto& e : fs::directory_iterator(inside / "tmp/.X11-unix")) tmp.insert(e.path().filename());
        EXPECT_EQ(run, (std::set<std::string>{"Xauthority", "bus", "pulse"}));
        EXPECT_EQ(tmp, (std::set<std::string>{"X" + env("DISPLAY").substr(1)}));
        const std::string err = app_->error_output();
        EXPECT_NE(err.find("held files of root from an earlier run; they now belong to session4242 (uid 4242)"),
                  std::string::npos)
            << "no hand-over message\n" << err;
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
            [&] { return (objects = tray_on_bus(program)).find("org.kde.StatusNotifierItem") != std::string::npos; },
            10s))
            << "no tray item of the program on the session bus:\n" << objects;
      }))
    return;

  if (!step("3 dictation", [&] {
        hold_and_speak();
        wait_text(kInserted);
        std::vector<e2e::WorkerChild> found;
        EXPECT_TRUE(e2e::eventually([&] { return !(found = e2e::worker_children(program)).empty(); }, 5s))
            << "no worker";
        for (const auto& w : found) seen_workers_.insert(w.pid);
        for (const auto& w : found) EXPECT_EQ(ids_of(w.pid), std::make_pair(long(kUid), long(kUid))) << w.pid;
        // The summary named the session as it was found.
        const std::string out = app_->error_output();
        EXPECT_NE(out.find("user: session4242 (uid 4242, gid 4242; through sudo)"), std::string::npos) << out;
      }))
    return;

  step("4 what it wrote", [&] {
    EXPECT_EQ(app_->terminate(), 0) << app_->error_output();
    expect_workers_gone();
    expect_no_failures();
    for (const fs::path& top : {app_->data_dir(), checkout_dir_ / "home"}) {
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

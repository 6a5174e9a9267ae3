/*
 * Runs the program under test as a child process and observes it from outside. VocarinRun prepares
 * a temporary folder tree, starts the program in it and talks to it over the host protocol.
 * PulseRig replaces the default sound devices with virtual ones for its lifetime, while XRig sends
 * keys, follows a text field's event lines and inspects windows, key grabs and the clipboard over
 * its own X connection. HistoryProbe reads the database directly, and worker_children() finds
 * worker processes through /proc. Failures are reported through return values or error_ texts,
 * which callers have to check.
 */
#include "kit/e2e/e2e_kit.hpp"

#include <X11/Xatom.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <format>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/desktop/host_protocol.hpp"
#include "kit/process.hpp"

namespace testkit::e2e {
namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a timeout of
  // zero, and once more after the last sleep. Time spent inside the condition is not cut short.
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

namespace {

fs::path make_temp_root(const char* prefix) {
  // Short: the single-instance socket lives below the runtime folder.
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. An
  // empty path reports failure.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Keeps the calling thread to the first `n` of its processors; false when it
// has no more than `n` or the change failed. `saved` gets the old set.
bool narrow_thread(int n, cpu_set_t& saved) {
  if (::sched_getaffinity(0, sizeof saved, &saved) != 0 || CPU_COUNT(&saved) <= n) return false;
  cpu_set_t fewer;
  CPU_ZERO(&fewer);
  // Walks the allowed set instead of taking processors 0 to n-1, which may not be allowed here.
  // With 2, 3, 6 and 7 allowed and n = 2, the thread keeps 2 and 3.
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < n; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &fewer);
      ++kept;
    }
  return ::sched_setaffinity(0, sizeof fewer, &fewer) == 0;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// ---- VocarinRun ----

VocarinRun::VocarinRun(Options options) : options_(std::move(options)) {
  root_ = make_temp_root("ve2e");
  // root_ stays empty on failure, which the destructor takes as nothing to remove.
  if (root_.empty()) return;
  for (auto sub : {"run", "cache", "data", "config", "app"}) fs::create_directories(root_ / sub);
  // The XDG rules ask for a runtime folder that its owner alone can access.
  fs::permissions(root_ / "run", fs::perms::owner_all);
  // A folder given by the caller is not under root_, so it outlives this object and can serve
  // another run.
  data_ = options_.data_dir.empty() ? root_ / "app" : options_.data_dir;
  fs::create_directories(data_ / "models" / "custom");
  if (!options_.model.empty()) {
    std::error_code ec;
    fs::copy_file(options_.model, data_ / "models" / "custom" / options_.model_name,
                  fs::copy_options::overwrite_existing, ec);
  }
  // The temporary stream is closed at the end of this statement, so the settings are on disk
  // before start() can run.
  std::ofstream(data_ / "settings.json") << options_.settings.dump(2) << '\n';
}

VocarinRun::VocarinRun(fs::path program, const json& settings, const fs::path& model, const std::string& model_name)
    : VocarinRun(Options{std::move(program), settings, model, model_name, {}, 0, {}, {}}) {}

VocarinRun::~VocarinRun() {
  // Released first, so that the folders are not removed while the child object still stands for a
  // program working in them.
  child_.reset();
  std::error_code ignored;
  if (!root_.empty()) fs::remove_all(root_, ignored);
}

bool VocarinRun::start() {
  std::vector<std::string> env{"VOCARIN_DATA_DIR=" + data_.string(),
                               "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                               "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                               "XDG_DATA_HOME=" + (root_ / "data").string(),
                               "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                               "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                               "LIBGL_ALWAYS_SOFTWARE=1",
                               "WEBKIT_DISABLE_DMABUF_RENDERER=1"};
  // The runner's display, session bus and sound server.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER",
                           "PULSE_RUNTIME_PATH", "PULSE_CLIENTCONFIG"}) {
    // Unset variables are left out instead of being passed on as empty ones, which programs may
    // treat differently.
    const std::string value = env_or_empty(name);
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  }
  env.insert(env.end(), options_.env.begin(), options_.env.end());
  // A child inherits the affinity of the thread that starts it.
  cpu_set_t saved;
  CPU_ZERO(&saved);
  const bool narrowed = options_.processors > 0 && narrow_thread(options_.processors, saved);
  // A launcher {"a", "b"} with program "/x" gives: a b /x --start-hidden. One of the two has to be
  // set, or the option itself would become the program name.
  std::vector<std::string> argv = options_.launcher;
  // An empty program: the launcher names it.
  if (!options_.program.empty()) argv.push_back(options_.program.string());
  argv.push_back("--start-hidden");
  child_ = std::make_unique<desktop_test::Child>(argv, env);
  // Put back at once, so the test thread runs narrowed just while it starts the child. If
  // narrowing was refused, there is nothing to restore.
  if (narrowed) ::sched_setaffinity(0, sizeof saved, &saved);
  return child_->started();
}

bool VocarinRun::wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  return child_ && child_->line_starting(prefix, timeout).has_value();
}

bool VocarinRun::show() { return child_ && host_request(*child_, "show", "show").has_value(); }

bool VocarinRun::wait_page(std::chrono::milliseconds timeout) {
  return child_ && host_wait_for(*child_, kPageReady, timeout);
}

// Without a child the answer is the JSON string "no answer", as in call(), so a test run before
// start() fails on a readable value.
json VocarinRun::eval(const std::string& body) { return child_ ? host_eval(*child_, body) : json("no answer"); }

json VocarinRun::call(const std::string& command, const json& args) {
  return child_ ? host_call(*child_, command, args) : json("no answer");
}

bool VocarinRun::running() {
  if (!child_ || code_) return false;
  // wait() comes before the probe with signal 0, because an ended child still answers that signal
  // until it has been collected. Its -1 alone does not settle the matter, hence the second check.
  // The end is remembered in code_, so later calls leave the pid alone, which the system may have
  // given to another process.
  const int code = child_->wait(0ms);
  if (::kill(child_->pid(), 0) != 0 || code != -1) {
    code_ = code;
    return false;
  }
  return true;
}

int VocarinRun::terminate(std::chrono::milliseconds timeout) {
  if (!child_) return -1;
  if (code_) return *code_;
  child_->signal(SIGTERM);
  const int code = child_->wait(timeout);
  // A -1 with the process still present means that the time ran out. It is not stored, so
  // terminate() can be called again with more patience.
  if (code != -1 || ::kill(child_->pid(), 0) != 0) code_ = code;
  return code;
}

std::string VocarinRun::error_output() const { return child_ ? child_->error_output() : std::string(); }

// ---- PulseRig ----

PulseRig::PulseRig() {
  // Read before any module is loaded, since these are the names the destructor puts back.
  old_source_ = audio::default_source();
  old_sink_ = audio::default_sink();
  speakers_ = audio::unique_name("e2e_speakers");
  speakers_module_ = audio::load_module(
      {"module-null-sink", "sink_name=" + speakers_, "rate=48000", "channels=2",
       "sink_properties=device.description=" + speakers_});
  if (speakers_module_ < 0) {
    error_ = "the speakers sink could not be loaded";
    return;
  }
  mic_ = std::make_unique<audio::PacedMic>(audio::unique_name("e2e_mic"), "E2E-microphone", 48000, 1);
  if (!mic_->ok()) {
    error_ = "the microphone could not be loaded";
    return;
  }
  // The program is not told about these devices; it meets them as the server's defaults.
  if (!audio::set_default_source(mic_->name()) || !audio::set_default_sink(speakers_))
    error_ = "the defaults could not be set";
}

PulseRig::~PulseRig() {
  // The virtual devices go first and the old defaults are set last, because the server may pick
  // another default when the current one disappears.
  mic_.reset();
  audio::unload_module(speakers_module_);
  if (!old_source_.empty()) audio::set_default_source(old_source_);
  if (!old_sink_.empty()) audio::set_default_sink(old_sink_);
}

// Counts the recordings that one process has open on the virtual microphone. The source list turns
// the microphone's name into an index, and the source-outputs are matched against that index and
// the pid. -1 means the answer is unknown, which differs from 0, no recording.
int PulseRig::record_streams(pid_t pid) const {
  std::string sources, outputs;
  if (audio::pactl({"--format=json", "list", "sources"}, &sources) != 0) return -1;
  if (audio::pactl({"--format=json", "list", "source-outputs"}, &outputs) != 0) return -1;
  // With exceptions turned off, bad JSON yields a discarded value, which fails the array test
  // below.
  const json s = json::parse(sources, nullptr, false);
  const json o = json::parse(outputs, nullptr, false);
  if (!s.is_array() || !o.is_array()) return -1;
  long long mic_index = -1;
  for (const auto& source : s)
    if (source.value("name", "") == mic_->name()) mic_index = source.value("index", -1LL);
  if (mic_index < 0) return -1;
  int count = 0;
  // The server keeps stream properties as strings, so the pid is compared as text.
  const std::string wanted = std::to_string(pid);
  for (const auto& stream : o) {
    // mic_index is at least 0 here, so the default of -2 for a missing field cannot match it.
    if (stream.value("source", -2LL) != mic_index) continue;
    const json& props = stream.contains("properties") ? stream["properties"] : json::object();
    if (props.value("application.process.id", "") == wanted) ++count;
  }
  return count;
}

std::optional<bool> PulseRig::speakers_muted() const {
  std::string out;
  if (audio::pactl({"get-sink-mute", speakers_}, &out) != 0) return std::nullopt;
  // "Mute: no" holds no "yes" and gives false. Text with neither word gives no value instead of a
  // guess.
  if (out.find("yes") != std::string::npos) return true;
  if (out.find("no") != std::string::npos) return false;
  return std::nullopt;
}

std::string PulseRig::describe() const {
  // Relies on pactl() appending to out; if it replaced the text, the headings and earlier lists
  // would be lost.
  std::string out;
  for (const char* what : {"sink-inputs", "source-outputs", "sinks", "sources"}) {
    out += std::format("==== pactl list {}\n", what);
    audio::pactl({"list", what}, &out);
  }
  return out;
}

// ---- XRig ----

namespace {

// Xlib has one error handler for the whole process and gives it no user data, so the code travels
// through this global. Xlib's default handler would end the test program instead.
int g_last_error = 0;
int record_error(Display*, XErrorEvent* e) {
  g_last_error = e->error_code;
  return 0;
}

// "ctrl+alt+z" -> modifier mask and keysym.
bool parse_keys(const std::string& keys, unsigned& mask, KeySym& sym) {
  mask = 0;
  sym = NoSymbol;
  std::istringstream in(keys);
  std::vector<std::string> parts;
  for (std::string part; std::getline(in, part, '+');) parts.push_back(part);
  if (parts.empty()) return false;
  // Everything but the last part has to be a modifier. "ctrl+alt+z" gives ControlMask | Mod1Mask,
  // 4 | 8 = 12, and the keysym of z, while "hyper+z" is refused.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& m = parts[i];
    if (m == "ctrl") mask |= ControlMask;
    else if (m == "alt") mask |= Mod1Mask;
    else if (m == "shift") mask |= ShiftMask;
    else if (m == "super") mask |= Mod4Mask;
    else return false;
  }
  sym = XStringToKeysym(parts.back().c_str());
  return sym != NoSymbol;
}

}  // namespace

XRig::XRig(const fs::path& text_field) {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) {
    error_ = "cannot open the X display";
    return;
  }
  // Not mapped, so it does not show. It serves clipboard_text() as the window that receives the
  // selection's property and event.
  own_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display_, own_, PropertyChangeMask);
  // error_ stays empty in this case, but pump() then does nothing and focus_field() gives false.
  if (text_field.empty()) return;  // the probes alone
  child_ = std::make_unique<desktop_test::Child>(std::vector<std::string>{text_field.string()});
  if (!child_->started()) {
    error_ = "the text field did not start";
    return;
  }
  if (!child_->line_starting("{\"event\":\"ready\"", 20s)) {
    error_ = "the text field did not map its window";
    return;
  }
  // The wait above only saw the ready line; pump() turns it into an event, from which the window
  // id is taken.
  pump();
  for (const auto& e : events_)
    if (e.event == "ready") field_ = e.data.value("window", 0UL);
  // It owns CLIPBOARD from its first main-loop turn on.
  if (!eventually([&] { return clipboard_owner() != None; }, 10s)) {
    error_ = "the text field does not own CLIPBOARD";
    return;
  }
  if (!focus_field()) error_ = "the text field could not be focused";
}

XRig::~XRig() {
  child_.reset();
  if (display_ != nullptr) XCloseDisplay(display_);
}

void XRig::pump(std::chrono::milliseconds wait) {
  if (!child_) return;
  // A prefix no line has: reads until the time is out or the output ends.
  child_->line_starting(std::string(1, '\x01'), wait);
  const auto& lines = child_->lines();
  for (; lines_read_ < lines.size(); ++lines_read_) {
    const json j = json::parse(lines[lines_read_], nullptr, false);
    if (!j.is_object()) continue;
    events_.push_back({j.value("event", ""), j});
  }
}

std::vector<FieldEvent> XRig::events_since(std::size_t from, const std::string& kind) const {
  std::vector<FieldEvent> out;
  // `from` is a position in events_, for instance its size before an action. Nothing is read from
  // the child here, so pump() has to run first; a position past the end gives an empty list.
  for (std::size_t i = from; i < events_.size(); ++i)
    if (kind.empty() || events_[i].event == kind) out.push_back(events_[i]);
  return out;
}

std::string XRig::text() const {
  // Searched from the newest back, as both kinds carry the field's text. The result is as fresh as
  // the last pump().
  for (auto it = events_.rbegin(); it != events_.rend(); ++it)
    if (it->event == "text" || it->event == "undo") return it->data.value("text", "");
  return "";
}

std::vector<std::string> XRig::log_lines() const { return child_ ? child_->lines() : std::vector<std::string>{}; }

bool XRig::focus_field() {
  // 0 means that the field has not reported its window.
  if (field_ == 0) return false;
  const std::string id = std::to_string(field_);
  // The pointer rests inside the field, far from the overlay at the bottom.
  return run_command({"xdotool", "mousemove", "300", "150"}) == 0 &&
         run_command({"xdotool", "windowfocus", "--sync", id}) == 0;
}

// The key stays down on the X server until key_up() gets the same keys, also when the test fails
// in between.
bool XRig::key_down(const std::string& keys) { return run_command({"xdotool", "keydown", keys}) == 0; }
bool XRig::key_up(const std::string& keys) { return run_command({"xdotool", "keyup", keys}) == 0; }
bool XRig::key(const std::string& keys) { return run_command({"xdotool", "key", keys}) == 0; }

// Finds out whether another client holds a key combination by trying to grab it. X refuses a
// second grab of the same key and modifiers with BadAccess. False also covers keys that cannot be
// parsed or have no key code, and a missing display.
bool XRig::grab_refused(const std::string& keys) {
  unsigned mask = 0;
  KeySym sym = NoSymbol;
  if (display_ == nullptr || !parse_keys(keys, mask, sym)) return false;
  const KeyCode code = XKeysymToKeycode(display_, sym);
  if (code == 0) return false;
  // Brings in errors of earlier requests while the old handler is still in place, so they are not
  // taken for the result of this grab.
  XSync(display_, False);
  g_last_error = 0;
  auto* previous = XSetErrorHandler(record_error);
  XGrabKey(display_, code, mask, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
  // XGrabKey returns before the server has judged it. The round trip makes a refusal arrive before
  // g_last_error is read.
  XSync(display_, False);
  const bool refused = g_last_error == BadAccess;
  // Released only when this connection got it.
  if (g_last_error == 0) {
    XUngrabKey(display_, code, mask, DefaultRootWindow(display_));
    XSync(display_, False);
  }
  XSetErrorHandler(previous);
  return refused;
}

bool XRig::wait_grabbed(const std::string& keys, std::chrono::milliseconds timeout) {
  return eventually([&] { return grab_refused(keys); }, timeout);
}

std::vector<Window> XRig::mapped_with_class(const std::string& name) {
  std::vector<Window> out;
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  // Lists the direct children of the root window. A window that a window manager has put inside a
  // frame is not found.
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &n)) return out;
  auto* previous = XSetErrorHandler(record_error);  // a window may go meanwhile
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a{};
    XClassHint hint{};
    // Viewable means mapped with all its ancestors mapped; hidden windows of the same class are
    // left out.
    if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
    if (XGetClassHint(display_, children[i], &hint)) {
      if (hint.res_class != nullptr && name == hint.res_class) out.push_back(children[i]);
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  // Flushes out late errors while record_error still catches them.
  XSync(display_, False);
  XSetErrorHandler(previous);
  if (children != nullptr) XFree(children);
  return out;
}

std::optional<std::array<int, 4>> XRig::geometry(Window w) {
  auto* previous = XSetErrorHandler(record_error);
  XWindowAttributes a{};
  const Status ok = XGetWindowAttributes(display_, w, &a);
  XSync(display_, False);
  XSetErrorHandler(previous);
  if (!ok) return std::nullopt;
  // The position is relative to the parent, which makes it a screen position for the windows
  // mapped_with_class() returns.
  return std::array<int, 4>{a.x, a.y, a.width, a.height};
}

std::optional<std::array<int, 4>> XRig::overlay_geometry() {
  const auto found = mapped_with_class("VocarinOverlay");
  // Several matches give no value, just as none does, so a caller does not measure the wrong
  // window.
  if (found.size() != 1) return std::nullopt;
  return geometry(found[0]);
}

Window XRig::clipboard_owner() {
  return XGetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False));
}

// Asks the clipboard's owner to convert its content into a property on own_, waits for the
// SelectionNotify that reports the outcome, then reads the property. The owner is usually another
// process and may be slow or silent, hence the deadline.
std::optional<std::string> XRig::clipboard_text(std::chrono::milliseconds timeout) {
  const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  const Atom property = XInternAtom(display_, "E2E_CLIPBOARD", False);
  // Removes what an earlier request left, so that old text cannot be read as the new answer.
  XDeleteProperty(display_, own_, property);
  XConvertSelection(display_, clipboard, utf8, property, own_, CurrentTime);
  XFlush(display_);
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    XEvent ev;
    // Does not block and leaves other events in the queue. SelectionNotify arrives without being
    // selected in the event mask.
    if (XCheckTypedWindowEvent(display_, own_, SelectionNotify, &ev)) {
      // None means that nobody owns the clipboard or that the owner cannot give UTF8_STRING.
      if (ev.xselection.property == None) return std::nullopt;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      std::optional<std::string> text;
      // The length counts units of 4 bytes, so 1 << 20 allows 4 MiB. True deletes the property
      // once it has been read to its end. With format 8 an item is one byte, so items is the
      // text's length; any other format leaves the result without a value.
      if (XGetWindowProperty(display_, own_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                             &after, &data) == Success &&
          data != nullptr && format == 8)
        text = std::string(reinterpret_cast<char*>(data), items);
      if (data != nullptr) XFree(data);
      return text;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool XRig::screenshot(const fs::path& png, const fs::path& tool) {
  return run_command({tool.string(), png.string()}) == 0;
}

// ---- HistoryProbe ----

namespace {

// A read-only connection, closed with the scope. Statements have to be finalized before that,
// because sqlite3_close refuses while one is open.
struct Db {
  sqlite3* handle = nullptr;
  explicit Db(const fs::path& path) {
    const std::string uri = "file:" + path.string() + "?mode=ro";
    if (sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and that one has to be closed
      // too.
      sqlite3_close(handle);
      handle = nullptr;
    }
    // Waits up to 2 seconds for a lock the running program holds before giving up.
    if (handle) sqlite3_busy_timeout(handle, 2000);
  }
  ~Db() { sqlite3_close(handle); }
};

std::string column_text(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  // SQL NULL becomes an empty string. The text is copied, since SQLite's pointer lasts only until
  // the next step or finalize.
  return t ? reinterpret_cast<const char*>(t) : "";
}

}  // namespace

// No value means that the history could not be read, an empty vector that it holds no rows.
std::optional<std::vector<HistoryRow>> HistoryProbe::rows() const {
  Db db(db_);
  if (!db.handle) return std::nullopt;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.handle,
                         "SELECT text, language, model, translated, audio_seconds FROM history ORDER BY id", -1, &st,
                         nullptr) != SQLITE_OK)
    return std::nullopt;
  std::vector<HistoryRow> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    out.push_back({column_text(st, 0), column_text(st, 1), column_text(st, 2), sqlite3_column_int(st, 3) != 0,
                   sqlite3_column_double(st, 4)});
  sqlite3_finalize(st);
  // Any other end, such as a lock that lasted too long, discards the rows read so far instead of
  // passing them off as the whole history.
  if (rc != SQLITE_DONE) return std::nullopt;
  return out;
}

std::optional<DayStats> HistoryProbe::today() const {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 99 and 0 become 1999 and 01. The padding
  // matters because the day is matched as text, and it is the local day.
  const std::string day = std::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  Db db(db_);
  if (!db.handle) return std::nullopt;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.handle, "SELECT words, count FROM stats_days WHERE day = ?", -1, &st, nullptr) !=
      SQLITE_OK)
    return std::nullopt;
  sqlite3_bind_text(st, 1, day.c_str(), -1, SQLITE_TRANSIENT);
  std::optional<DayStats> out;
  // Without a row for today the result has no value, the same as for a database that cannot be
  // read.
  if (sqlite3_step(st) == SQLITE_ROW) out = DayStats{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
  sqlite3_finalize(st);
  return out;
}

// ---- workers ----

bool WorkerChild::has(const std::string& arg) const {
  // Compares whole arguments: "--a=1" does not match "--a".
  for (const auto& a : args)
    if (a == arg) return true;
  return false;
}

std::vector<WorkerChild> worker_children(pid_t parent) {
  std::vector<WorkerChild> out;
  std::error_code ec;
  // If /proc cannot be opened, ec takes the error and the loop has no rounds.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders are named by digits alone; the rest of /proc is skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read. It is then left out.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7" the last parenthesis is the one after b, which leaves " S 7": state S
    // and parent 7. Cutting at the first one would read "b)" as the state.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // A zombie has ended and merely waits to be collected, so it does not count as a worker.
    if (ppid != parent || state == "Z") continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    // Arguments end with a zero byte, so spaces inside one survive and no empty argument follows
    // the last.
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    WorkerChild child{static_cast<pid_t>(std::stol(name)), std::move(args)};
    if (child.has("--transcribe-worker")) out.push_back(std::move(child));
  }
  return out;
}

fs::path artefact_dir(const std::string& test) {
  const std::string base = env_or_empty("VOCARIN_E2E_ARTEFACTS");
  const fs::path root = base.empty() ? fs::temp_directory_path() / "vocarin-e2e" : fs::path(base);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Test "paste" at 9:05:03 in process 4242 gives "paste-090503-4242". The time separates repeated
  // runs and the pid those running side by side.
  const fs::path dir = root / std::format("{}-{:02}{:02}{:02}-{}", test, local.tm_hour, local.tm_min, local.tm_sec,
                                          static_cast<long>(getpid()));
  fs::create_directories(dir);
  return dir;
}

}  // namespace testkit::e2e

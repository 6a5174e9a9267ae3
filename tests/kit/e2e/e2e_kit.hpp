// The end-to-end rig: the real program in its desktop role under the test
// run's X server, D-Bus session and PulseAudio daemon, a virtual microphone
// and speakers, a GTK text field as the other application, and read-only
// probes of what the program leaves behind (its database, its workers).
//
//   testkit::e2e::PulseRig pulse;            // mic + speakers as defaults
//   testkit::e2e::XRig x;                    // the text field, focused
//   testkit::e2e::VocarinRun app(settings);  // data folder with the model
//   app.start(); app.wait_ready(x);
//   x.key_down("F9"); pulse.play(wav); ...
#pragma once

#include <sys/types.h>

#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "kit/audio/audio_kit.hpp"

namespace testkit::e2e {

using namespace std::chrono_literals;

// Polls `condition` every 50 ms until it holds or the time runs out.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The program's temporary folders, its "settings.json" and the scripted
// model in "models/custom", its environment, and the running process. The
// program may be the command host, whose line protocol `eval` and `call`
// speak.
class VocarinRun {
 public:
  struct Options {
    std::filesystem::path program;
    // Written as "settings.json" (keys not given keep their defaults).
    nlohmann::json settings = nlohmann::json::object();
    // A GGUF file copied to models/custom under `model_name`; none when
    // empty.
    std::filesystem::path model;
    std::string model_name;
    // "NAME=VALUE" entries added last (they win).
    std::vector<std::string> env;
    // > 0: the program, and so its recognition workers, may run only on
    // this many of the usable processors. The engine starts a thread per
    // usable processor, and on a loaded machine a tiny model's steps then
    // wait at barriers far longer than they compute.
    int processors = 0;
    // Put before the program's own arguments: a start that sets the
    // program up and execs it, so that the pid stays the program's.
    std::vector<std::string> launcher = {};
    // Where the data folder is made (the kit's own temporary one when
    // empty), for a launcher that takes it only from inside a checkout.
    std::filesystem::path data_dir = {};
  };
  explicit VocarinRun(Options options);
  VocarinRun(std::filesystem::path program, const nlohmann::json& settings, const std::filesystem::path& model,
             const std::string& model_name);
  ~VocarinRun();
  VocarinRun(const VocarinRun&) = delete;
  VocarinRun& operator=(const VocarinRun&) = delete;

  const std::filesystem::path& data_dir() const { return data_; }
  bool start();
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  bool running();
  // SIGTERM, then the exit code (-1 on a signal or time-out).
  int terminate(std::chrono::milliseconds timeout = 30s);
  std::string error_output() const;

  // The command host only: waits for a line of its output beginning with
  // `prefix` ("ready"); shows the main window as the program does (a
  // hidden start makes none, and so no page); waits for the page and its
  // bridge.
  bool wait_line(const std::string& prefix, std::chrono::milliseconds timeout = 30s);
  bool show();
  bool wait_page(std::chrono::milliseconds timeout = 30s);
  nlohmann::json eval(const std::string& body);
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object());

 private:
  Options options_;
  std::filesystem::path root_, data_;
  std::unique_ptr<desktop_test::Child> child_;
  std::optional<int> code_;
};

// The virtual microphone ("e2e_mic_<pid>", the default source) and the
// speakers ("e2e_speakers_<pid>", the default sink for cues and muting).
// The previous defaults come back when the rig goes.
class PulseRig {
 public:
  PulseRig();
  ~PulseRig();
  PulseRig(const PulseRig&) = delete;
  PulseRig& operator=(const PulseRig&) = delete;

  // Empty when ready, else what failed.
  const std::string& error() const { return error_; }
  const std::string& mic_name() const { return mic_->name(); }
  const std::string& speakers_name() const { return speakers_; }
  bool play(const std::filesystem::path& wav) { return mic_->play(wav); }
  void wait_played() { mic_->wait_played(); }
  // Record streams of process `pid` on the microphone's source.
  int record_streams(pid_t pid) const;
  // Whether the speakers are muted (nothing when pactl failed).
  std::optional<bool> speakers_muted() const;
  // `pactl list` of sink inputs, source outputs, sinks and sources.
  std::string describe() const;

 private:
  std::string error_;
  std::string speakers_;
  int speakers_module_ = -1;
  std::unique_ptr<audio::PacedMic> mic_;
  std::string old_source_, old_sink_;
};

// One key or button event the text field logged, or its text.
struct FieldEvent {
  std::string event;  // key_press, key_release, paste, text, undo, ready
  nlohmann::json data;
};

// The X side: the text field and its log, xdotool, the overlay and the
// hotkey grabs as an Xlib connection of its own sees them, CLIPBOARD.
class XRig {
 public:
  // An empty path: no text field, only the connection and its probes.
  explicit XRig(const std::filesystem::path& text_field);
  ~XRig();
  XRig(const XRig&) = delete;
  XRig& operator=(const XRig&) = delete;

  // Empty when the field is mapped and focused, else what failed.
  const std::string& error() const { return error_; }
  Window field_window() const { return field_; }

  // Reads what the field wrote so far (waiting up to `wait` for more).
  void pump(std::chrono::milliseconds wait = 0ms);
  const std::vector<FieldEvent>& events() const { return events_; }
  // Events logged after the first `from`.
  std::vector<FieldEvent> events_since(std::size_t from, const std::string& kind = {}) const;
  // The field's text after its last change.
  std::string text() const;
  std::vector<std::string> log_lines() const;

  // Focuses the field (windowfocus --sync) and rests the pointer inside it.
  bool focus_field();
  // xdotool keydown / keyup / key with one key or combination.
  bool key_down(const std::string& keys);
  bool key_up(const std::string& keys);
  bool key(const std::string& keys);

  // Whether a checked passive grab of `keys` ("F9", "ctrl+alt+z") on the
  // root window is refused with BadAccess: some client already holds it.
  // A grab this connection gets is released at once.
  bool grab_refused(const std::string& keys);
  // Waits until grab_refused(keys) holds.
  bool wait_grabbed(const std::string& keys, std::chrono::milliseconds timeout = 10s);

  // The mapped top-level windows whose WM_CLASS class is `name`.
  std::vector<Window> mapped_with_class(const std::string& name);
  // {x, y, width, height} of a window, nothing when it is gone.
  std::optional<std::array<int, 4>> geometry(Window w);
  // The one mapped overlay window's geometry.
  std::optional<std::array<int, 4>> overlay_geometry();

  // CLIPBOARD's owner window (None when unowned) and its UTF-8 text.
  Window clipboard_owner();
  std::optional<std::string> clipboard_text(std::chrono::milliseconds timeout = 3s);

  bool screenshot(const std::filesystem::path& png, const std::filesystem::path& tool);

 private:
  std::string error_;
  Display* display_ = nullptr;
  Window own_ = 0;  // the window that receives CLIPBOARD conversions
  Window field_ = 0;
  std::unique_ptr<desktop_test::Child> child_;
  std::vector<FieldEvent> events_;
  std::size_t lines_read_ = 0;
};

// Read-only look at "vocarin.db".
struct HistoryRow {
  std::string text;
  std::string language;
  std::string model;
  bool translated = false;
  double audio_seconds = 0;
};
struct DayStats {
  long long words = 0;
  long long count = 0;
};
class HistoryProbe {
 public:
  explicit HistoryProbe(std::filesystem::path db) : db_(std::move(db)) {}
  // Oldest first; nothing when the database cannot be read.
  std::optional<std::vector<HistoryRow>> rows() const;
  // Today's (local day) statistics row, nothing when absent or unreadable.
  std::optional<DayStats> today() const;

 private:
  std::filesystem::path db_;
};

// The recognition workers of a process: its children whose command line
// holds "--transcribe-worker".
struct WorkerChild {
  pid_t pid = 0;
  std::vector<std::string> args;
  bool has(const std::string& arg) const;
};
std::vector<WorkerChild> worker_children(pid_t parent);

// Where a test's failure artefacts go: $VOCARIN_E2E_ARTEFACTS (or the
// temporary folder) / <test>-<time>-<pid>, one folder per try.
std::filesystem::path artefact_dir(const std::string& test);

}  // namespace testkit::e2e

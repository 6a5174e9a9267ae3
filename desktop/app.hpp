// The desktop application: the builder that assembles it, the handle that
// every part of the program holds, and the run events.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/backend.hpp"
#include "desktop/config.hpp"
#include "desktop/fatal.hpp"
#include "desktop/ipc.hpp"
#include "desktop/managed_state.hpp"
#include "desktop/runtime.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"
#include "platform/known_folders/known_folders.hpp"

namespace desktop {

// Asked before the program ends: without a code when the last window went
// away, with one when the program asked to exit. prevent() keeps it alive.
struct ExitRequest {
  ExitRequest() = default;
  explicit ExitRequest(std::optional<int> c) : code(c) {}
  std::optional<int> code;
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

// The program is about to end with this code.
struct Exit {
  int code = 0;
};

using RunEvent = std::variant<ExitRequest, Exit>;

// Event names: ASCII letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);
std::string illegal_event_name(std::string_view name);

struct AppInner;
class AppHandle;

using InvokeHandler = std::function<bool(const AppHandle&, CommandCall&)>;
using WindowEventHandler = std::function<void(const AppHandle&, Window&, WindowEvent&)>;
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using SecondInstanceHandler =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

// Copyable, usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}

  // Managed state. Registration on the main thread only.
  template <class T>
  bool register_state(std::shared_ptr<T> object) const {
    check_main_thread("managed state can only be registered on the main thread");
    return state().manage<T>(std::move(object));
  }
  template <class T>
  std::shared_ptr<T> find_state() const {
    return state().find<T>();
  }
  template <class T>
  std::shared_ptr<T> require_state() const {
    return state().require<T>();
  }
  ManagedState& state() const;

  // Checks the name, posts the delivery to every window and returns at
  // once; with no window it succeeds and delivers nothing.
  std::expected<void, std::string> emit_to_all(std::string_view name, std::string json_payload) const;

  // Runs fn on the main thread, in posting order.
  void post_main(std::function<void()> fn) const;
  bool is_main_thread() const;
  // Raises ExitRequest{code} and, unless prevented, Exit; then the process
  // ends with the code.
  void request_exit(int code) const;
  // The clean-up before the program ends without its loop (`end_process`
  // follows): on the main thread every tray icon is removed and every
  // window destroyed, without close requests, window events or run
  // events, and later exit requests are ignored. Waits at most `limit` for
  // the main thread; false when the clean-up had not finished by then.
  bool clean_up_before_exit(std::chrono::milliseconds limit = std::chrono::seconds(2)) const;

  // Windows (creation on the main thread; lookup from any thread).
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowSpec& spec) const;
  std::vector<std::string> window_labels() const;

  // The tray (creation on the main thread; lookup from any thread).
  std::shared_ptr<Tray> get_tray(std::string_view id) const;
  std::expected<std::shared_ptr<Tray>, std::string> create_tray(TraySpec spec) const;

  AutostartManager& autostart() const;
  // The application's own data folder, resolved on each call.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  const AppConfiguration& config() const;
  Runtime& runtime() const;
  // Facilities the builder added, in order ("single-instance", ...).
  const std::vector<std::string>& facilities() const;
  // Arguments the autostart entry starts the program with.
  const std::vector<std::string>& autostart_args() const;

  explicit operator bool() const { return inner_ != nullptr; }
  const std::shared_ptr<AppInner>& inner() const { return inner_; }

 private:
  void check_main_thread(std::string_view what) const;
  std::shared_ptr<AppInner> inner_;
};

class App {
 public:
  explicit App(AppHandle handle) : handle_(std::move(handle)) {}
  const AppHandle& handle() const { return handle_; }
  // Runs the event loop on this (the main) thread. Setup runs when the loop
  // is ready. Ends the process with the exit code, unless the backend says
  // otherwise, in which case the code is returned.
  int run(RunEventHandler on_run_event);

 private:
  AppHandle handle_;
};

class Builder {
 public:
  Builder();
  Builder& backend(std::unique_ptr<Backend> backend);
  Builder& known_folders(std::shared_ptr<const platform::known_folders::KnownFolders> folders);
  Builder& runtime_options(Runtime::Options options);
  Builder& single_instance(SecondInstanceHandler on_second_instance);
  Builder& autostart(std::vector<std::string> launch_args = {});
  // Records the updater facility; its settings are the configuration's
  // "updater" entry.
  Builder& updater();
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  // Managed state registered before the application exists.
  template <class T>
  Builder& manage(std::shared_ptr<T> object) {
    state_->manage<T>(std::move(object));
    return *this;
  }
  const std::vector<std::string>& facilities() const { return facilities_; }

  // The single-instance check runs here, before setup, windows or tray: a
  // second instance hands over to the first one and ends.
  std::expected<App, std::string> build(AppConfiguration config);

 private:
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<const platform::known_folders::KnownFolders> folders_;
  Runtime::Options runtime_options_;
  std::shared_ptr<ManagedState> state_;
  std::vector<std::string> facilities_;
  std::vector<std::string> autostart_args_;
  SecondInstanceHandler on_second_instance_;
  InvokeHandler invoke_;
  WindowEventHandler window_events_;
  SetupHook setup_;
};

// Turns SIGTERM, SIGINT and SIGHUP into on_signal() on a thread of its own
// (installed once per process).
void install_exit_signal_bridge(std::function<void()> on_signal);

}  // namespace desktop

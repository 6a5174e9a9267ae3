/*
 * Runs the application's life from configuration to exit. Builder collects handlers and options,
 * build moves them into one shared AppInner, and App::run hands that object to the backend, which
 * calls back into it for readiness, commands and window events. AppHandle is the application's
 * view of the same object: calls that must run on the main thread are posted to the backend, while
 * the window and tray maps are read under objects_mutex. Every way out through exit_request may be
 * refused by the run-event handler, and termination signals take that path through a pipe and a
 * helper thread.
 */
#include "desktop/app.hpp"

#include <csignal>
#include <cstdio>
#include <format>
#include <future>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace desktop {

struct AppInner : BackendHost {
  AppConfiguration config;
  std::unique_ptr<Backend> backend;
  std::shared_ptr<const platform::known_folders::KnownFolders> folders;
  std::shared_ptr<ManagedState> state;
  std::unique_ptr<Runtime> runtime;
  std::vector<std::string> facilities;
  std::vector<std::string> autostart_args;
  // The thread that called Builder::build; windows and trays can be created only there.
  std::thread::id main_thread;

  InvokeHandler invoke;
  WindowEventHandler window_events;
  SetupHook setup;
  RunEventHandler run_events;

  // Guards the two maps below. It is not recursive, so handlers and backend calls run with it
  // released; a handler calling get_window under it would deadlock.
  mutable std::mutex objects_mutex;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays;

  bool loop_running = false;
  // Set once an exit is under way, so that later exit requests are dropped.
  bool exiting = false;
  int exit_code = 0;

  AppHandle handle() { return AppHandle(self.lock()); }
  // Weak, because a strong pointer to itself would keep the object alive for good. Builder::build
  // sets it, and handle() depends on that.
  std::weak_ptr<AppInner> self;

  // Runs the setup hook once the backend is ready. A returned error and a thrown std::exception
  // end alike: the text goes to stderr and the backend, then the process ends with status 1.
  void on_ready() override {
    // Stops during setup still count as start-up failures; once setup is
    // done, the report is no longer shown.
    struct ReporterOff {
      // A destructor covers each return from on_ready, including the early one without a hook. The
      // failure branch ends the process before it runs, so the reporter is still set there.
      ~ReporterOff() { set_startup_reporter(nullptr); }
    } reporter_off;
    loop_running = true;
    if (!setup) return;
    std::expected<void, std::string> result;
    try {
      result = setup(handle());
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    if (!result) {
      const std::string text = "Failed to setup app: " + result.error();
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
      backend->report_startup_failure(text);
      end_process(1);
    }
  }

  // The handler's false result means the name is unknown, which rejects the call with a not-found
  // message; an exception rejects it with its own text. A responder that is no longer valid is
  // left alone.
  void on_command(CommandCall call) override {
    bool handled = false;
    if (invoke) {
      try {
        handled = invoke(handle(), call);
      } catch (const std::exception& e) {
        if (call.responder.valid()) call.responder.reject(e.what());
        return;
      }
    }
    if (!handled && call.responder.valid()) call.responder.reject(command_not_found(call.name));
  }

  void on_window_event(const std::string& label, WindowEvent& event) override {
    if (!window_events) return;
    // The shared pointer keeps the window alive through the handler even if its label is erased
    // meanwhile.
    std::shared_ptr<Window> window;
    {
      std::lock_guard lock(objects_mutex);
      auto it = windows.find(label);
      if (it != windows.end()) window = it->second;
    }
    if (window) window_events(handle(), *window, event);
  }

  void on_window_destroyed(const std::string& label) override {
    bool last = false;
    {
      std::lock_guard lock(objects_mutex);
      // A label already gone, as after clean_up_for_exit has emptied the map, must not count as
      // the last window closing and ask for another exit.
      if (windows.erase(label) == 0) return;
      last = windows.empty();
    }
    if (last) exit_request(std::nullopt);
  }

  // On the main thread.
  void exit_request(std::optional<int> code) {
    if (exiting) return;
    RunEvent request = ExitRequest{code};
    if (run_events) run_events(handle(), request);
    if (std::get<ExitRequest>(request).prevented()) return;
    finish(code.value_or(0));
  }

  // On the main thread.
  void clean_up_for_exit() {
    exiting = true;
    // The copies keep the objects alive past the locked block, so none is destroyed under the
    // mutex and the backend still receives them after the maps are cleared.
    std::vector<std::shared_ptr<Window>> gone_windows;
    std::vector<std::shared_ptr<Tray>> gone_trays;
    {
      std::lock_guard lock(objects_mutex);
      for (auto& [label, w] : windows) gone_windows.push_back(w);
      for (auto& [id, t] : trays) gone_trays.push_back(t);
      windows.clear();
      trays.clear();
    }
    backend->remove_all_for_exit(gone_windows, gone_trays);
  }

  // The Exit event goes out before the backend stops or the process ends, as the handler's last
  // chance to act. exit_code is what App::run returns when the loop merely stops.
  void finish(int code) {
    exiting = true;
    exit_code = code;
    RunEvent exit = Exit{code};
    if (run_events) run_events(handle(), exit);
    std::fflush(stdout);
    std::fflush(stderr);
    if (backend->ends_process()) end_process(code);
    backend->stop();
  }
};

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Plain ASCII ranges keep the result independent of the locale: `a:b/c-1` passes, `a b` fails at
  // the space, and any byte of a multi-byte UTF-8 character fails.
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string illegal_event_name(std::string_view name) {
  return std::format("illegal event name `{}`: only letters, digits, '-', '/', ':' and '_' are allowed", name);
}

ManagedState& AppHandle::state() const { return *inner_->state; }

void AppHandle::check_main_thread(std::string_view what) const {
  if (!is_main_thread()) fatal(what);
}

// Success means that the name was legal and the event was posted, not that a window received it;
// delivery results are dropped. The targets are collected when the task runs, so windows created
// in between are included.
std::expected<void, std::string> AppHandle::emit_to_all(std::string_view name, std::string json_payload) const {
  if (!is_valid_event_name(name)) return std::unexpected(illegal_event_name(name));
  std::weak_ptr<AppInner> weak = inner_;
  inner_->backend->post([weak, name = std::string(name), payload = std::move(json_payload)] {
    auto inner = weak.lock();
    if (!inner) return;
    std::vector<std::shared_ptr<Window>> targets;
    {
      std::lock_guard lock(inner->objects_mutex);
      for (const auto& [label, w] : inner->windows) targets.push_back(w);
    }
    for (const auto& w : targets) (void)w->deliver_event(name, payload);
  });
  return {};
}

void AppHandle::post_main(std::function<void()> fn) const {
  inner_->backend->post([fn = std::move(fn)] { run_guarded(fn); });
}

bool AppHandle::is_main_thread() const { return std::this_thread::get_id() == inner_->main_thread; }

void AppHandle::request_exit(int code) const {
  std::weak_ptr<AppInner> weak = inner_;
  inner_->backend->post([weak, code] {
    if (auto inner = weak.lock()) inner->exit_request(code);
  });
}

// Returns false when the limit passes first; the posted clean-up is not cancelled and may still
// run later.
bool AppHandle::clean_up_before_exit(std::chrono::milliseconds limit) const {
  // Waiting here on the main thread would block the very thread that has to run the posted task.
  if (is_main_thread()) {
    inner_->clean_up_for_exit();
    return true;
  }
  // Shared, so that the promise outlives a caller that gave up waiting, and because std::function
  // needs a copyable callable, which a promise alone is not.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::weak_ptr<AppInner> weak = inner_;
  inner_->backend->post([weak, done] {
    if (auto inner = weak.lock()) inner->clean_up_for_exit();
    // Set even when the application is already gone, so the caller does not wait out the whole
    // limit.
    done->set_value();
  });
  return finished.wait_for(limit) == std::future_status::ready;
}

std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  std::lock_guard lock(inner_->objects_mutex);
  auto it = inner_->windows.find(label);
  return it == inner_->windows.end() ? nullptr : it->second;
}

std::vector<std::string> AppHandle::window_labels() const {
  std::lock_guard lock(inner_->objects_mutex);
  std::vector<std::string> out;
  for (const auto& [label, w] : inner_->windows) out.push_back(label);
  return out;
}

// The label check and the insertion lock separately; no other creation can slip between them,
// since all creation is on the main thread. A backend failure is returned with nothing registered.
std::expected<std::shared_ptr<Window>, std::string> AppHandle::create_window(const WindowSpec& spec) const {
  if (!is_main_thread()) return std::unexpected(std::string("windows can only be created on the main thread"));
  if (get_window(spec.label)) {
    return std::unexpected(std::format("a window with the label `{}` already exists", spec.label));
  }
  auto window = inner_->backend->create_window(spec, inner_->config);
  if (!window) return window;
  std::lock_guard lock(inner_->objects_mutex);
  inner_->windows.emplace(spec.label, *window);
  return window;
}

std::shared_ptr<Tray> AppHandle::get_tray(std::string_view id) const {
  std::lock_guard lock(inner_->objects_mutex);
  auto it = inner_->trays.find(id);
  return it == inner_->trays.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<Tray>, std::string> AppHandle::create_tray(TraySpec spec) const {
  if (!is_main_thread()) return std::unexpected(std::string("the tray can only be created on the main thread"));
  if (get_tray(spec.id)) return std::unexpected(std::format("a tray with the id `{}` already exists", spec.id));
  // Copied first, because the specification is moved into the backend before the id is needed as
  // the map key.
  const std::string id = spec.id;
  auto tray = inner_->backend->create_tray(std::move(spec));
  if (!tray) return tray;
  std::lock_guard lock(inner_->objects_mutex);
  inner_->trays.emplace(id, *tray);
  return tray;
}

AutostartManager& AppHandle::autostart() const { return inner_->backend->autostart(); }

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  return inner_->folders->app_data_dir(inner_->config.identifier);
}

const AppConfiguration& AppHandle::config() const { return inner_->config; }

Runtime& AppHandle::runtime() const { return *inner_->runtime; }

const std::vector<std::string>& AppHandle::facilities() const { return inner_->facilities; }

const std::vector<std::string>& AppHandle::autostart_args() const { return inner_->autostart_args; }

int App::run(RunEventHandler on_run_event) {
  auto inner = handle_.inner();
  inner->run_events = std::move(on_run_event);
  // The bridge's target outlives this call, so it holds the application weakly and a signal after
  // its end does nothing.
  std::weak_ptr<AppInner> weak = inner;
  install_exit_signal_bridge([weak] {
    if (auto i = weak.lock()) AppHandle(i).request_exit(0);
  });
  inner->backend->run(*inner);
  return inner->exit_code;
}

Builder::Builder() : state_(std::make_shared<ManagedState>()) {}

Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  backend_ = std::move(backend);
  return *this;
}

Builder& Builder::known_folders(std::shared_ptr<const platform::known_folders::KnownFolders> folders) {
  folders_ = std::move(folders);
  return *this;
}

Builder& Builder::runtime_options(Runtime::Options options) {
  runtime_options_ = options;
  return *this;
}

Builder& Builder::single_instance(SecondInstanceHandler on_second_instance) {
  on_second_instance_ = std::move(on_second_instance);
  facilities_.push_back("single-instance");
  return *this;
}

Builder& Builder::autostart(std::vector<std::string> launch_args) {
  autostart_args_ = std::move(launch_args);
  facilities_.push_back("autostart");
  return *this;
}

Builder& Builder::updater() {
  facilities_.push_back("updater");
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_events_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

std::expected<App, std::string> Builder::build(AppConfiguration config) {
  if (!backend_) return std::unexpected(std::string("no desktop backend was given"));
  // The raw pointer stays valid when backend_ is moved into AppInner below, since the move
  // transfers ownership and leaves the object in place.
  Backend* backend = backend_.get();
  set_startup_reporter([backend](std::string_view text) { backend->report_startup_failure(text); });

  auto inner = std::make_shared<AppInner>();
  inner->self = inner;
  inner->main_thread = std::this_thread::get_id();

  // The claim comes before the runtime is created and while `config` is still whole. An error
  // fails the build; a result of false means another instance holds the claim, and this process
  // ends with status 0.
  if (on_second_instance_) {
    std::weak_ptr<AppInner> weak = inner;
    auto callback = [weak, cb = on_second_instance_](std::vector<std::string> args, std::string cwd) {
      if (auto i = weak.lock()) cb(AppHandle(i), std::move(args), std::move(cwd));
    };
    auto first = backend_->claim_single_instance(config, callback);
    if (!first) return std::unexpected(first.error());
    if (!*first) end_process(0);  // the running instance shows itself
  }

  inner->config = std::move(config);
  inner->backend = std::move(backend_);
  inner->folders = folders_ ? folders_
                            : std::shared_ptr<const platform::known_folders::KnownFolders>(
                                  std::make_shared<platform::known_folders::LinuxKnownFolders>());
  inner->state = state_;
  inner->runtime = std::make_unique<Runtime>(runtime_options_);
  inner->facilities = facilities_;
  inner->autostart_args = autostart_args_;
  inner->invoke = std::move(invoke_);
  inner->window_events = std::move(window_events_);
  inner->setup = std::move(setup_);
  return App(AppHandle(inner));
}

namespace {

int signal_pipe[2] = {-1, -1};

// Only write is called, as it is async-signal-safe; locking a mutex or calling a std::function
// here could deadlock or corrupt state. The helper thread does the real work.
void on_exit_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = write(signal_pipe[1], &byte, 1);
}

std::mutex bridge_mutex;
std::function<void()> bridge_target;

}  // namespace

// The pipe, thread and signal handlers are set up once per process; a later call only replaces the
// target. If no pipe can be made, the signals keep their previous handling.
void install_exit_signal_bridge(std::function<void()> on_signal) {
  std::lock_guard lock(bridge_mutex);
  bridge_target = std::move(on_signal);
  if (signal_pipe[0] >= 0) return;
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    char byte;
    while (true) {
      ssize_t n = read(signal_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Copied under the lock and called outside it, so a target may itself install another
      // without deadlock.
      std::function<void()> target;
      {
        std::lock_guard lock(bridge_mutex);
        target = bridge_target;
      }
      if (target) target();
    }
  }).detach();
  // Handlers are installed last, when the pipe they write to exists. SA_RESTART lets interrupted
  // system calls that support it resume instead of failing with EINTR.
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace desktop

// A desktop application on the headless backend, running its event loop on
// a thread of its own (which is then its main thread). The destructor asks
// it to exit and waits.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/headless/headless_backend.hpp"

namespace testkit {

class RunningApp {
 public:
  struct Options {
    desktop::AppConfiguration config;
    desktop::SetupHook setup;
    desktop::InvokeHandler invoke;
    desktop::RunEventHandler on_run;
    desktop::WindowEventHandler on_window_event;
    std::shared_ptr<const platform::known_folders::KnownFolders> known_folders;
  };

  explicit RunningApp(Options options);
  ~RunningApp();

  const desktop::AppHandle& app() const { return app_; }
  desktop::headless::HeadlessBackend& backend() const { return *backend_; }
  // Runs fn on the main thread and waits for it.
  void on_main(const std::function<void()>& fn) const;
  // Creates the configuration's window with this label on the main thread.
  std::shared_ptr<desktop::headless::HeadlessWindow> open_window(const std::string& label) const;
  // Waits for the loop to end; the exit code.
  int wait_exit();

 private:
  desktop::headless::HeadlessBackend* backend_ = nullptr;
  desktop::AppHandle app_;
  std::promise<int> exit_code_;
  std::shared_future<int> exited_;
  std::jthread thread_;
};

// A configuration with one hidden window "main".
desktop::AppConfiguration small_config();

}  // namespace testkit

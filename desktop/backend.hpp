// The interface between the framework core and a windowing backend (the
// headless one for tests, a GTK one for real use).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/config.hpp"
#include "desktop/ipc.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"

namespace desktop {

// What the core offers the backend; every call is made on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // The loop is ready: setup runs here, before any window exists.
  virtual void on_ready() = 0;
  virtual void on_command(CommandCall call) = 0;
  // A close request that stays unprevented makes the backend destroy the
  // window and report `destroyed` and then on_window_destroyed.
  virtual void on_window_event(const std::string& label, WindowEvent& event) = 0;
  virtual void on_window_destroyed(const std::string& label) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Called inside build, before anything else of the application exists.
  // Answers true in the first instance; in a second instance it hands its
  // arguments and working folder to the first one and answers false.
  virtual std::expected<bool, std::string> claim_single_instance(
      const AppConfiguration& config,
      std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance) = 0;

  // Queues a task for the main thread, from any thread; FIFO.
  virtual void post(std::function<void()> task) = 0;
  // Runs the loop on the calling thread: calls host.on_ready() first, then
  // runs tasks and events until stop().
  virtual void run(BackendHost& host) = 0;
  virtual void stop() = 0;

  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowSpec& spec,
                                                                            const AppConfiguration& config) = 0;
  virtual std::expected<std::shared_ptr<Tray>, std::string> create_tray(TraySpec spec) = 0;
  virtual AutostartManager& autostart() = 0;

  // Shows a start-up failure to the user as the platform can (the text is
  // already on standard error).
  virtual void report_startup_failure(std::string_view text) = 0;

  // Whether the final exit ends the process (_exit) or returns from
  // App::run (tests).
  virtual bool ends_process() const = 0;

  // The program ends outside the loop (an installer takes over): removes
  // these tray icons and destroys these windows at once, without close
  // requests or window events.
  virtual void remove_all_for_exit(const std::vector<std::shared_ptr<Window>>& windows,
                                   const std::vector<std::shared_ptr<Tray>>& trays) = 0;
};

}  // namespace desktop

// The desktop role: assembling the application in its fixed order, running
// it, and deciding whether the process may end.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "lib/base/events/typed_events.hpp"
#include "lib/base/wire/types.hpp"

namespace vocarin {

using AppSetup =
    std::function<std::expected<void, std::string>(const desktop::AppHandle&, const events::EventRegistryHandle&)>;

// What the parts of the program bring to start-up.
struct RunParts {
  std::vector<std::string> args;  // the process arguments, program path first
  std::unique_ptr<desktop::Backend> backend;
  std::shared_ptr<const platform::known_folders::KnownFolders> known_folders;  // system folders when null
  // Adds the command descriptions to the type registry (the command list).
  std::function<void(wire::TypeRegistry&)> describe_commands;
  // The command dispatcher; no commands when null.
  desktop::InvokeHandler dispatcher;
  // Setup; when null, setup only mounts the typed events.
  AppSetup setup;
  desktop::WindowEventHandler on_main_window_event;
  desktop::SecondInstanceHandler on_second_instance;
  // Builds the configuration; build_app_context with no page files when null.
  std::function<desktop::AppConfiguration()> build_context;
};

// Runs the desktop role. Returns only when the backend does not end the
// process itself; the result is then the exit code.
int run(RunParts parts);

// Registers the fifteen events; a taken name stops start-up.
void register_events_or_stop(events::EventRegistrations& registrations);

// Builds the configuration on a thread with an 8 MiB stack and waits.
desktop::AppConfiguration build_context_on_stack_thread(const std::function<desktop::AppConfiguration()>& build);

// Builds the application; a failure stops with "failed to build Vocarin: ..."
// and exit code 101.
desktop::App build_or_stop(desktop::Builder& builder, desktop::AppConfiguration config);

// An exit request without a code (the last window closed) is refused; at
// exit a playback device muted for a recording is unmuted.
void on_run_event(const desktop::AppHandle& app, desktop::RunEvent& event);

}  // namespace vocarin

#include "lib/events/app_events.hpp"
#include "lib/run/run.hpp"

#include "audio/manager/audio_manager_iface.hpp"
#include "lib/base/app_context/app_context.hpp"
#include "lib/roles/roles.hpp"
#include "updater/updates.hpp"

namespace vocarin {

void register_events_or_stop(events::EventRegistrations& registrations) {
  if (auto taken = events::register_app_events(registrations)) {
    desktop::fatal(events::duplicate_event_message(*taken));
  }
}

desktop::AppConfiguration build_context_on_stack_thread(const std::function<desktop::AppConfiguration()>& build) {
  desktop::AppConfiguration config;
  desktop::run_on_thread_with_stack(0x800000, [&] { config = build(); });
  return config;
}

desktop::App build_or_stop(desktop::Builder& builder, desktop::AppConfiguration config) {
  auto app = builder.build(std::move(config));
  if (!app) desktop::fatal("failed to build Vocarin: " + app.error());
  return std::move(*app);
}

void on_run_event(const desktop::AppHandle& app, desktop::RunEvent& event) {
  if (auto* request = std::get_if<desktop::ExitRequest>(&event)) {
    if (!request->code) request->prevent();  // stay in the tray
    return;
  }
  if (std::holds_alternative<desktop::Exit>(event)) {
    if (auto mute = app.find_state<MuteState>()) mute->unmute_after_recording();
  }
}

int run(RunParts parts) {
  // 1-3: the type collection with the command list, the fifteen events, and
  // the handle that setup mounts.
  wire::TypeRegistry types;
  if (parts.describe_commands) parts.describe_commands(types);
  events::EventRegistrations registrations;
  register_events_or_stop(registrations);
  auto event_handle = std::make_shared<events::EventRegistryHandle>(registrations.collect(types));

  // 4-7: the builder and its facilities, in this order.
  desktop::Builder builder;
  builder.backend(std::move(parts.backend));
  if (parts.known_folders) builder.known_folders(parts.known_folders);
  builder.single_instance(parts.on_second_instance ? parts.on_second_instance
                                                   : desktop::SecondInstanceHandler(
                                                         [](const desktop::AppHandle&, auto, auto) {}));
  builder.autostart();  // no launch arguments: a start at sign-in sees no flags
  builder.updater();

  // 8-9: the flags and the update state.
  builder.manage(std::make_shared<CliArgs>(parse_cli_args(parts.args)));
  builder.manage(std::make_shared<Updates>(VOCARIN_VERSION));

  // 10-12: commands, window events, setup.
  if (parts.dispatcher) builder.invoke_handler(std::move(parts.dispatcher));
  if (parts.on_main_window_event) builder.on_window_event(std::move(parts.on_main_window_event));
  builder.setup([setup = std::move(parts.setup), event_handle](const desktop::AppHandle& app) {
    if (setup) return setup(app, *event_handle);
    events::mount_event_registry(app, *event_handle);
    return std::expected<void, std::string>{};
  });

  // 13: the configuration, on a thread of its own with a large stack.
  auto build = parts.build_context ? std::move(parts.build_context)
                                   : std::function<desktop::AppConfiguration()>(
                                         [] { return build_app_context(desktop::AssetTable{}); });
  desktop::AppConfiguration config = build_context_on_stack_thread(build);

  // 14-15: build and run.
  desktop::App app = build_or_stop(builder, std::move(config));
  return app.run(on_run_event);
}

}  // namespace vocarin

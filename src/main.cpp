// Vocarin's entry point: the recognition worker when started with
// "--transcribe-worker", the desktop application otherwise. This is the
// composition root where each part of the program is plugged in.
#include <cstdio>
#include <functional>
#include <optional>

#include "asset_tables/vocarin_page.hpp"
#include "desktop/fatal.hpp"
#include "engine/worker_main.hpp"
#include "lib/base/app_context/app_context.hpp"
#include "lib/command_list.hpp"
#include "lib/dispatcher.hpp"
#include "lib/roles/roles.hpp"
#include "lib/run/run.hpp"
#include "lib/setup.hpp"
#include "platform/log/log.hpp"
#include "product_providers.hpp"
#include "shell/backend.hpp"
#include "shell/main_window.hpp"

namespace vocarin {

using WorkerMain = std::function<int()>;

int program_main(int argc, char** argv, const WorkerMain& worker_main) {
  auto args = process_args(argc, argv);
  if (is_worker_invocation(args)) return worker_main();
  // The desktop role's log is its standard error, from info up; the worker
  // keeps none (its standard error is the null device).
  platform::log::set_max_level(platform::log::Level::Info);
  platform::log::set_sink([](const platform::log::Record& r) {
    const std::string_view level = platform::log::level_name(r.level);
    std::fprintf(stderr, "%.*s %.*s: %.*s\n", static_cast<int>(level.size()), level.data(),
                 static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()),
                 r.message.data());
  });
  RunParts parts;
  parts.args = std::move(args);
  parts.backend = shell::make_product_backend();
  parts.describe_commands = commands::describe_commands;
  parts.dispatcher = commands::invoke_handler;
  parts.setup = [providers = product_providers()](const desktop::AppHandle& app,
                                                  const events::EventRegistryHandle& events) {
    return setup_app(app, events, providers);
  };
  parts.on_main_window_event = shell::on_main_window_event;
  parts.on_second_instance = shell::on_second_instance;
  parts.build_context = [] { return build_app_context(vocarin_page()); };
  return run(std::move(parts));
}

}  // namespace vocarin

int main(int argc, char** argv) {
  const int code = vocarin::program_main(argc, argv, vocarin::worker_main);
  desktop::end_process(code);
}

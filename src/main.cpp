// Vocarin's entry point: the recognition worker when started with
// "--transcribe-worker", the desktop application otherwise. This is the
// composition root where each part of the program is plugged in.
#include <cstdio>
#include <functional>
#include <optional>

#include "desktop/default_backend.hpp"
#include "desktop/fatal.hpp"
#include "lib/roles/roles.hpp"
#include "lib/run/run.hpp"

namespace vocarin {

using WorkerMain = std::function<int()>;

int program_main(int argc, char** argv, const std::optional<WorkerMain>& worker_main) {
  auto args = process_args(argc, argv);
  if (is_worker_invocation(args)) {
    if (!worker_main) {
      std::fprintf(stderr, "worker role is not built yet\n");
      return 2;
    }
    return (*worker_main)();
  }
  RunParts parts;
  parts.args = std::move(args);
  parts.backend = desktop::make_default_backend();
  return run(std::move(parts));
}

}  // namespace vocarin

int main(int argc, char** argv) {
  const int code = vocarin::program_main(argc, argv, std::nullopt);
  desktop::end_process(code);
}

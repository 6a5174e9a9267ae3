/*
 * Turns argc and argv into strings and reads the role and the flags from them; the worker text
 * counts at index 1 alone, a flag at any index.
 */
#include "lib/roles/roles.hpp"

namespace vocarin {

bool is_worker_invocation(std::span<const std::string> args) {
  // The size test comes first so that args[1] is not read from a list of one or none.
  return args.size() >= 2 && args[1] == "--transcribe-worker";
}

CliArgs parse_cli_args(std::span<const std::string> args) {
  CliArgs out;
  for (const auto& a : args) {
    if (a == "--start-hidden") out.start_hidden = true;
    else if (a == "--no-tray") out.no_tray = true;
    else if (a == "--update-now") out.update_now = true;
  }
  return out;
}

std::vector<std::string> process_args(int argc, char** argv) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace vocarin

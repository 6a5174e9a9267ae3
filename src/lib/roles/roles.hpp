// The process role: the recognition worker or the desktop application.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "shell/cli_args.hpp"

namespace vocarin {

// True when the argument after the program path is exactly
// "--transcribe-worker" (byte for byte).
bool is_worker_invocation(std::span<const std::string> args);

// Walks every argument (the program path included); only exact flag texts
// count, everything else (other spellings, values, bytes that are not
// text) is ignored.
CliArgs parse_cli_args(std::span<const std::string> args);

std::vector<std::string> process_args(int argc, char** argv);

}  // namespace vocarin

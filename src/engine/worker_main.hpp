// The recognition worker role of the executable ("--transcribe-worker").
#pragma once

namespace vocarin {

// Runs the worker and returns the process exit code; the caller ends the
// process with it at once (std::_Exit), without static destructors.
int worker_main();

}  // namespace vocarin

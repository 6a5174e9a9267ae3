// Stops that end the program: programming errors and start-up failures that
// leave nothing to carry on with.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace desktop {

// Prints the text to standard error, shows it through the backend's
// start-up failure report while the event loop is not yet running, and ends
// the process with code 101 (without running static destructors).
[[noreturn]] void fatal(std::string_view text);

// Prints the text to standard error and shows it through the start-up
// failure report (when one is installed).
void report_startup_failure(std::string_view text);

// The backend's start-up report; installed by the builder, removed once the
// event loop runs.
void set_startup_reporter(std::function<void(std::string_view)> reporter);

// Flushes standard output and error, then ends the process at once with the
// code: threads that still run never race static destructors.
[[noreturn]] void end_process(int code);

// Runs fn on a new thread with the given stack size and waits for it.
// A thread that cannot be created stops the program with "unable to create
// thread with {N}MiB stack"; an exception inside prints "generated
// application context failed during creation: {what}" and exits 101.
void run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn);

}  // namespace desktop

// Thread names. Linux keeps at most 15 bytes of a thread's name, so the
// OS name is cut and the full name is kept per thread for logs and tests.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace platform::thread {

inline constexpr std::size_t kOsNameMax = 15;

// Names the calling thread: the OS name is `name` cut to 15 bytes (never
// inside a UTF-8 sequence); the full name is what `current_name` returns.
void set_current_name(std::string_view name);

// The full name given to the calling thread, empty when none was given.
const std::string& current_name();

// The OS name of the calling thread, as the system reports it.
std::string current_os_name();

// The OS form of a name: at most 15 bytes, cut at a character boundary.
std::string os_name_for(std::string_view name);

// Starts a thread with the default stack size that names itself `name`
// before running `body`. A thread that cannot be created gives the system
// error as "{text} (os error {code})".
std::expected<std::thread, std::string> spawn(std::string name, std::move_only_function<void()> body);

}  // namespace platform::thread

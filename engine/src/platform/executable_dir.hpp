// The folder that holds the running executable.
#pragma once

#include <filesystem>

namespace transcribe::platform {

// Empty when it cannot be found. POSIX backing reads /proc/self/exe; a Win32
// backing would use GetModuleFileNameW.
std::filesystem::path executable_dir();

}  // namespace transcribe::platform

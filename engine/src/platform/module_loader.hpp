// Loadable modules (shared libraries) for the engine: open, look up a
// symbol, close. POSIX backing with dlopen; a Win32 backing would use
// LoadLibraryW / GetProcAddress / FreeLibrary behind the same calls.
#pragma once

#include <filesystem>
#include <string>

namespace transcribe::platform {

using ModuleHandle = void*;

// Opens the module at an exact path (never searched); null on failure.
ModuleHandle module_open(const std::filesystem::path& path) noexcept;
// The address of an exported symbol, or null.
void* module_symbol(ModuleHandle module, const char* name) noexcept;
void module_close(ModuleHandle module) noexcept;
// The address of an exported symbol of a library that the process has
// already loaded under that file name (e.g. as a dependency of a backend
// module); null when the library is not loaded or lacks the symbol. Never
// loads anything.
void* loaded_library_symbol(const char* file_name, const char* name) noexcept;

// File name of a backend module of the tensor library for a base name such
// as "ggml-cpu-haswell": "libggml-cpu-haswell.so" here.
std::string module_file_name(const std::string& base);
// The prefix and suffix that module file names of this platform carry.
const char* module_file_prefix() noexcept;
const char* module_file_suffix() noexcept;

}  // namespace transcribe::platform

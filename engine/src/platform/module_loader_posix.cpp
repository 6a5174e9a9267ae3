#include "platform/module_loader.hpp"

#include <dlfcn.h>

#include <string>

namespace transcribe::platform {

ModuleHandle module_open(const std::filesystem::path& path) noexcept {
  // An absolute or relative path with a slash is never searched by dlopen;
  // make it explicit so a bare file name cannot reach the library search.
  std::string p = path.string();
  if (p.find('/') == std::string::npos) p = "./" + p;
  return dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* module_symbol(ModuleHandle module, const char* name) noexcept {
  if (module == nullptr) return nullptr;
  return dlsym(module, name);
}

void module_close(ModuleHandle module) noexcept {
  if (module != nullptr) dlclose(module);
}

void* loaded_library_symbol(const char* file_name, const char* name) noexcept {
  if (file_name == nullptr || name == nullptr) return nullptr;
  void* library = dlopen(file_name, RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  void* symbol = dlsym(library, name);
  // The library stays loaded by whoever loaded it first: this only drops
  // the reference that the look-up took.
  dlclose(library);
  return symbol;
}

std::string module_file_name(const std::string& base) {
  return module_file_prefix() + base + module_file_suffix();
}

const char* module_file_prefix() noexcept { return "lib"; }
const char* module_file_suffix() noexcept { return ".so"; }

}  // namespace transcribe::platform

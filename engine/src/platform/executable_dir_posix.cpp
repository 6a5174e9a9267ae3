/*
 * Resolves the /proc/self/exe link and drops the file name.
 */
#include "platform/executable_dir.hpp"

#include <system_error>

namespace transcribe::platform {

std::filesystem::path executable_dir() {
  std::error_code ec;
  // With the error_code overload, a missing /proc does not throw.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path();
}

}  // namespace transcribe::platform

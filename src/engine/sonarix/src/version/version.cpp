// The once-per-process check that the engine library is the version this
// wrapper was written against (base versions must match before 1.0).
#include "engine/sonarix/sonarix.hpp"

#include <format>
#include <mutex>

namespace sonarix {

std::string_view base_version(std::string_view version) {
  std::size_t n = 0;
  while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.')) ++n;
  while (n > 0 && version[n - 1] == '.') --n;
  return version.substr(0, n);
}

AsrResult<void> check_library_version() {
  static std::once_flag once;
  static std::optional<std::string> mismatch;
  std::call_once(once, [] {
    const std::string engine = vocarin::protocol::sanitize_c_text(transcribe_version());
    if (base_version(engine) != base_version(kBindingsVersion)) {
      mismatch = std::format(
          "loaded transcribe library is {}, but these bindings were generated for {} (base versions must match "
          "pre-1.0)",
          engine, kBindingsVersion);
    }
  });
  if (mismatch) return std::unexpected(AsrError{AsrErrorKind::VersionMismatch, *mismatch, {}});
  return {};
}

}  // namespace sonarix

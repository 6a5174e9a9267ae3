/*
 * Builds an application's data folder path from environment variables read through an injected
 * reader, so the same rules run on the process environment or on a test's map. It only composes
 * paths and never touches the disk.
 */
#include "platform/known_folders/known_folders.hpp"

#include <cstdlib>

namespace platform::known_folders {

LinuxKnownFolders::LinuxKnownFolders()
    : env_([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        // Copied at once, because a later change to the environment may invalidate getenv's
        // pointer.
        return std::string(v);
      }) {}

LinuxKnownFolders::LinuxKnownFolders(EnvReader env) : env_(std::move(env)) {}

std::expected<std::filesystem::path, std::string> LinuxKnownFolders::app_data_dir(
    std::string_view identifier) const {
  // Unlike XDG_DATA_HOME, a relative value is accepted here, and the identifier is not appended.
  if (auto dir = env_("VOCARIN_DATA_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
  std::filesystem::path base;
  auto xdg = env_("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else {
    auto home = env_("HOME");
    if (!home || home->empty()) {
      return std::unexpected(std::string("cannot resolve the application data folder: HOME is not set"));
    }
    base = std::filesystem::path(*home) / ".local" / "share";
  }
  // The identifier must be relative: operator/ drops base when its right side is absolute.
  return base / std::string(identifier);
}

std::expected<std::filesystem::path, std::string> FakeKnownFolders::app_data_dir(
    std::string_view identifier) const {
  if (error_) return std::unexpected(*error_);
  return root_ / std::string(identifier);
}

const KnownFolders& system_known_folders() {
  static const LinuxKnownFolders folders;
  return folders;
}

}  // namespace platform::known_folders

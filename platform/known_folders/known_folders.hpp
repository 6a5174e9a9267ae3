// The folders the system names for an application's own files. On Windows
// this is the roaming application-data known folder; on Linux it is the XDG
// data folder, and VOCARIN_DATA_DIR names the whole application folder
// directly (tests and portable runs).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::known_folders {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The folder of the application with this identifier (not created here).
  // Resolved anew on every call.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) const = 0;
};

// Reads one environment variable; nothing when it is not set.
using EnvReader = std::function<std::optional<std::string>(const char*)>;

// VOCARIN_DATA_DIR when set and not empty; otherwise
// $XDG_DATA_HOME/<identifier>, where an unset, empty or relative
// XDG_DATA_HOME means $HOME/.local/share. Fails without HOME when it is
// needed.
class LinuxKnownFolders : public KnownFolders {
 public:
  LinuxKnownFolders();  // reads the process environment
  explicit LinuxKnownFolders(EnvReader env);
  std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) const override;

 private:
  EnvReader env_;
};

// A fixed root for tests: <root>/<identifier>, or a given failure.
class FakeKnownFolders : public KnownFolders {
 public:
  explicit FakeKnownFolders(std::filesystem::path root) : root_(std::move(root)) {}
  void fail_with(std::string error) { error_ = std::move(error); }
  std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) const override;

 private:
  std::filesystem::path root_;
  std::optional<std::string> error_;
};

// The process's own known folders.
const KnownFolders& system_known_folders();

}  // namespace platform::known_folders

// The entry that starts the program when the user signs in: an XDG
// autostart file whose Exec line is this executable's path, quoted and
// escaped by the Desktop Entry rules, with no arguments.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::autostart {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, std::string> enable() = 0;
  // A missing entry is success.
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

// The Exec value for one program path: the path as one double-quoted
// argument ('"', '`', '$' and '\' escaped), '%' doubled, then the
// string-value escapes (backslash, line breaks, tabs).
std::string exec_value(std::string_view program);

// $XDG_CONFIG_HOME/autostart (when absolute), else $HOME/.config/autostart.
std::filesystem::path autostart_folder();

class XdgAutostart : public Autostart {
 public:
  // The entry is <folder>/<identifier>.desktop; program defaults to
  // /proc/self/exe resolved.
  XdgAutostart(std::string identifier, std::string name, std::optional<std::filesystem::path> folder = std::nullopt,
               std::optional<std::filesystem::path> program = std::nullopt);

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  std::filesystem::path entry_path() const;
  std::string entry_text() const;

 private:
  std::string identifier_;
  std::string name_;
  std::optional<std::filesystem::path> folder_;
  std::filesystem::path program_;
};

// An in-memory entry for tests; counts writes.
class FakeAutostart : public Autostart {
 public:
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;
  void fail_with(std::optional<std::string> error);
  void set_enabled(bool enabled);
  int writes() const;

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  int writes_ = 0;
  std::optional<std::string> error_;
};

}  // namespace platform::autostart

/*
 * Manages the desktop entry that starts the program at sign-in. XdgAutostart derives the entry's
 * path and text from its fields: enable() writes the text, and is_enabled() parses the file and
 * compares its Exec value with a freshly made exec_value(), so both sides must escape alike. File
 * errors come back as message strings. FakeAutostart replaces the file with a flag, a write count
 * and a settable error behind a mutex.
 */
#include "platform/autostart/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <format>
#include <sstream>

#include "platform/files/files.hpp"

namespace platform::autostart {

namespace fs = std::filesystem;

// Works in two passes whose order matters: quoting for the argument first, then escaping the
// result as a string value. A `$` becomes `\$` and then `\\$`; a single backslash ends up as four.
std::string exec_value(std::string_view program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single '%' would start a field code such as %u in an Exec line.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

fs::path autostart_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value is passed over, as the XDG base directory rules ask.
  if (config && *config && fs::path(config).is_absolute()) return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".config" / "autostart";
}

XdgAutostart::XdgAutostart(std::string identifier, std::string name, std::optional<fs::path> folder,
                           std::optional<fs::path> program)
    : identifier_(std::move(identifier)), name_(std::move(name)), folder_(std::move(folder)) {
  if (program) {
    program_ = *program;
  } else {
    std::error_code ec;
    // Resolved once here, so enable() and is_enabled() work with the same path.
    program_ = fs::read_symlink("/proc/self/exe", ec);
  }
}

fs::path XdgAutostart::entry_path() const {
  // The suffix is added even when the identifier already ends in ".desktop".
  return (folder_ ? *folder_ : autostart_folder()) / (identifier_ + ".desktop");
}

std::string XdgAutostart::entry_text() const {
  return std::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      name_, exec_value(program_.string()));
}

std::expected<void, std::string> XdgAutostart::enable() {
  auto& files = platform::files::real_files();
  const fs::path path = entry_path();
  // The folder may not exist yet, and the file cannot be written without it.
  if (auto made = files.create_folders(path.parent_path()); !made) return std::unexpected(made.error().message);
  auto written = platform::files::replace_file_atomically(files, path, entry_text());
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  auto removed = platform::files::real_files().remove_file(entry_path());
  if (!removed && !removed.error().not_found()) return std::unexpected(removed.error().message);
  return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  auto text = platform::files::real_files().read_file(entry_path());
  if (!text) {
    // No file means not enabled; other read errors are passed on.
    if (text.error().not_found()) return false;
    return std::unexpected(text.error().message);
  }
  std::istringstream in(*text);
  std::string line;
  bool in_entry = false;
  std::optional<std::string> exec;
  bool hidden = false;
  while (std::getline(in, line)) {
    // Accepts files with CRLF line ends, which would otherwise spoil the comparisons below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // Keys count only inside this group; any other group header ends it.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    // Splits at the first '=', so a value may itself contain one.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // If a key is repeated, the last one wins.
    if (key == "Exec") exec = value;
    if (key == "Hidden") hidden = value == "true";
  }
  // Compares the text still escaped, so an unquoted Exec of the same path counts as foreign.
  // Hidden=true marks an entry as deleted under the Desktop Entry rules.
  return exec && *exec == exec_value(program_.string()) && !hidden;
}

std::expected<void, std::string> FakeAutostart::enable() {
  std::lock_guard lock(mutex_);
  // A set error returns before the state changes, so failed calls are not counted as writes.
  if (error_) return std::unexpected(*error_);
  enabled_ = true;
  ++writes_;
  return {};
}

std::expected<void, std::string> FakeAutostart::disable() {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  enabled_ = false;
  ++writes_;
  return {};
}

std::expected<bool, std::string> FakeAutostart::is_enabled() {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  return enabled_;
}

void FakeAutostart::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void FakeAutostart::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  // Changes the state without counting a write, unlike enable() and disable().
  enabled_ = enabled;
}

int FakeAutostart::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace platform::autostart

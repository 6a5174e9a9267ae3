#pragma once
// The settings file "settings.json" and the store that holds the current
// record: a tolerant load, and an atomic save.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/files/files.hpp"
#include "settings/settings.hpp"

namespace vocarin::settings {

// The value tree of a record: the 45 members in their written forms, keys
// in ascending byte order.
nlohmann::json settings_to_json_value(const Settings& settings);

// The file form: two-space indented JSON in declaration order, no final
// line break, non-ASCII text unescaped.
std::string settings_to_pretty_json(const Settings& settings);

struct SettingsStoreOptions {
  platform::files::FileSystem* files = &platform::files::real_files();
  // Whole seconds since the Unix epoch, for the names of moved-aside files;
  // empty: the system clock.
  std::function<std::int64_t()> unix_seconds;
};

class SettingsStore {
 public:
  using Options = SettingsStoreOptions;

  // Reads the settings file; never fails. A missing or unreadable file
  // gives the defaults; a file that does not parse, is not an object or
  // comes from a newer schema is moved aside and gives the defaults; any
  // other object is merged member by member over the defaults and
  // normalised. Nothing is written back.
  static SettingsStore load(std::filesystem::path path, Options options = {});
  static SettingsStore load(std::filesystem::path path, platform::files::FileSystem& files) {
    return load(std::move(path), Options{&files, {}});
  }

  SettingsStore(SettingsStore&&) noexcept = default;
  SettingsStore& operator=(SettingsStore&&) noexcept = default;

  // A copy of the current record, taken under the store's mutex.
  Settings current() const;

  // Normalises the record, writes the file through its temporary file and,
  // on success, replaces the current record and returns the normalised
  // record; on failure returns the system's error text and changes neither
  // the file nor the record. A file that could not be read at load (or
  // whose move aside failed) is moved aside first.
  //
  // Callers hold the settings write lock, which keeps saves from
  // overlapping; the disk work runs without the store's mutex, which is
  // taken only to replace the record, so copies never wait for the disk.
  std::expected<Settings, std::string> save(const Settings& settings);

  const std::filesystem::path& path() const { return path_; }

  // True while a file left in place at load still waits to be moved aside.
  bool has_pending_move_aside() const { return pending_move_aside_; }

 private:
  SettingsStore(std::filesystem::path path, Options options, Settings record);

  std::filesystem::path aside_base() const;

  std::filesystem::path path_;
  Options options_;
  std::unique_ptr<std::mutex> mutex_;
  Settings record_;
  bool pending_move_aside_ = false;
};

}  // namespace vocarin::settings

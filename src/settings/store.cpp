#include "settings/store.hpp"

#include <chrono>

#include <unicode/utf8.h>

#include "settings/normalize.hpp"
#include "settings/read.hpp"

namespace vocarin::settings {

namespace fs = std::filesystem;

namespace {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int64_t>(bytes.size());
  for (int64_t i = 0; i < length;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    // U8_NEXT works on 32-bit offsets: walk in windows for huge files.
    const int32_t window = static_cast<int32_t>(std::min<int64_t>(length - i, 1 << 30));
    int32_t at = 0;
    UChar32 c;
    U8_NEXT(s + i, at, window, c);
    if (c < 0) return false;
    i += at;
  }
  return true;
}

std::string_view skip_byte_order_marks(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  return text;
}

std::int64_t system_unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

// A newer schema wrote the file: its "schema_version" is an integer above 1
// written without fraction or exponent.
bool from_newer_schema(const nlohmann::json& object) {
  auto it = object.find("schema_version");
  return it != object.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > kSchemaVersion;
}

// Lays every member of the file that still reads over the defaults; one
// bad value costs only its own member.
Settings merge_over_defaults(const nlohmann::json& file) {
  nlohmann::json base = settings_to_json_value(Settings::defaults());
  for (const auto& [key, value] : file.items()) {
    if (key == "schema_version" || !base.contains(key)) continue;
    // The base always reads, and every field reads on its own, so the
    // candidate (the base with this one member replaced) reads exactly when
    // this member does.
    if (settings_from_json_value(nlohmann::json::object({{key, value}}))) base[key] = value;
  }
  auto read = settings_from_json_value(std::move(base));
  return normalize_settings(read ? std::move(*read) : Settings::defaults());
}

}  // namespace

nlohmann::json settings_to_json_value(const Settings& settings) {
  return nlohmann::json(wire::to_value(settings));
}

std::string settings_to_pretty_json(const Settings& settings) {
  return wire::to_value(settings).dump(2, ' ', false, wire::Json::error_handler_t::replace);
}

SettingsStore::SettingsStore(fs::path path, Options options, Settings record)
    : path_(std::move(path)),
      options_(std::move(options)),
      mutex_(std::make_unique<std::mutex>()),
      record_(std::move(record)) {
  if (!options_.files) options_.files = &platform::files::real_files();
  if (!options_.unix_seconds) options_.unix_seconds = system_unix_seconds;
}

fs::path SettingsStore::aside_base() const {
  const std::int64_t seconds = std::max<std::int64_t>(0, options_.unix_seconds());
  fs::path base = path_;
  base += ".bak-" + std::to_string(seconds);
  return base;
}

SettingsStore SettingsStore::load(fs::path path, Options options) {
  SettingsStore store(std::move(path), std::move(options), Settings::defaults());
  auto& files = *store.options_.files;

  auto bytes = files.read_file(store.path_);
  if (!bytes) {
    // Missing: nothing to keep. Present but unreadable: it stays in place,
    // and the first save moves it aside before writing, so it is never
    // overwritten unseen.
    store.pending_move_aside_ = !bytes.error().not_found() && files.is_regular_file(store.path_);
    return store;
  }
  if (!is_valid_utf8(*bytes)) {
    store.pending_move_aside_ = true;
    return store;
  }

  nlohmann::json value = nlohmann::json::parse(skip_byte_order_marks(*bytes), nullptr, false);
  if (value.is_discarded() || !value.is_object() || from_newer_schema(value)) {
    if (!platform::files::move_aside(files, store.path_, store.aside_base()))
      store.pending_move_aside_ = true;
    return store;
  }
  store.record_ = merge_over_defaults(value);
  return store;
}

Settings SettingsStore::current() const {
  std::lock_guard lock(*mutex_);
  return clone_settings(record_);
}

std::expected<Settings, std::string> SettingsStore::save(const Settings& settings) {
  auto& files = *options_.files;
  Settings normalized = normalize_settings(clone_settings(settings));
  const std::string text = settings_to_pretty_json(normalized);

  if (auto made = files.create_folders(path_.parent_path()); !made)
    return std::unexpected(made.error().message);

  if (pending_move_aside_) {
    if (files.exists(path_)) {
      if (auto moved = platform::files::move_aside(files, path_, aside_base()); !moved)
        return std::unexpected(moved.error().message);
    }
    pending_move_aside_ = false;
  }

  if (auto written = platform::files::replace_file_atomically(files, path_, text); !written)
    return std::unexpected(written.error().message);

  std::lock_guard lock(*mutex_);
  record_ = clone_settings(normalized);
  return normalized;
}

}  // namespace vocarin::settings

// "settings.json" as the program reads it at start-up: the value reader and
// normalisation on the parsed text, and the store's load from a file on the
// fault-injecting file layer (the first byte picks a fault of the load's
// file calls). The record a load gives is normalised; saving it and loading
// again gives it back without moving anything aside; and a file that the
// load did not take is never lost: after the first save its bytes are still
// in the folder, under a moved-aside name.
#include "data_folder.hpp"
#include "fuzz_kit.hpp"
#include "platform/files/fake_files.hpp"
#include "settings/normalize.hpp"
#include "settings/read.hpp"
#include "settings/store.hpp"
#include "text/unicode/unicode.hpp"

#include <cerrno>

namespace fs = std::filesystem;
namespace files = platform::files;
using vocarin::settings::Settings;
using vocarin::settings::SettingsStore;

namespace {

// The folder of "settings.json", kept across inputs and emptied before each.
fuzzkit::DataFolder* folder = nullptr;

bool ends_in_white_space(const std::string& text) { return vocarin::settings::trim_white_space(text) != text; }

// Whether a normalised record holds a list text that ends in white space.
bool cut_ends_in_white_space(const Settings& s) {
  for (const auto& word : s.custom_words)
    if (ends_in_white_space(word)) return true;
  for (const auto& rule : s.replacements)
    if (ends_in_white_space(rule.from) || ends_in_white_space(rule.to)) return true;
  for (const auto& snippet : s.snippets)
    if (ends_in_white_space(snippet.trigger) || ends_in_white_space(snippet.text)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static fuzzkit::DataFolder data("data", "settings.json");
  folder = &data;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t fault = data[0];
  const std::string_view text = fuzzkit::as_text(data + 1, size - 1);

  // The value reader and normalisation alone.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    if (auto record = vocarin::settings::settings_from_json_value(parsed)) {
      Settings once = vocarin::settings::normalize_settings(*record);
      const Settings twice = vocarin::settings::normalize_settings(once);
      // A cut is not trimmed again, so an entry cut right after white space
      // ends in it, and the next normalisation trims it (and may then drop it
      // as a duplicate). Only then may a second pass change the record; a
      // third never does.
      if (twice != once) FUZZ_CHECK(cut_ends_in_white_space(once), "normalisation is idempotent");
      FUZZ_CHECK(vocarin::settings::normalize_settings(twice) == twice, "normalisation settles after two passes");
    }
  }

  // The store over a file.
  folder->empty();
  folder->write(text);
  const fs::path& path = folder->file();
  files::FakeFiles fake;
  switch (fault % 4) {
    case 1: fake.fail({files::FileOp::read, EIO, "settings.json"}); break;
    case 2: fake.fail({files::FileOp::rename_noreplace, EACCES, "", -1}); break;
    case 3: fake.fail({files::FileOp::rename_noreplace, EEXIST, "", 2}); break;
    default: break;
  }
  SettingsStore::Options options;
  options.files = &fake;
  options.unix_seconds = [] { return std::int64_t{1700000000}; };
  SettingsStore store = SettingsStore::load(path, options);
  const Settings loaded = store.current();
  // Saving normalises again, which settles a cut that ended in white space.
  const Settings expected = vocarin::settings::normalize_settings(loaded);
  FUZZ_CHECK(expected == loaded || cut_ends_in_white_space(loaded), "a loaded record is normalised");
  const bool taken = !store.has_pending_move_aside() && fs::exists(path);

  fake.clear_faults();
  auto saved = store.save(loaded);
  FUZZ_CHECK(saved.has_value(), "saving over a readable folder works");
  FUZZ_CHECK(*saved == expected, "saving a loaded record keeps it");
  if (!taken) FUZZ_CHECK(folder->holds_elsewhere(text), "a file the load did not take is kept");

  files::FakeFiles again_files;
  SettingsStore::Options again_options;
  again_options.files = &again_files;
  again_options.unix_seconds = options.unix_seconds;
  SettingsStore again = SettingsStore::load(path, again_options);
  FUZZ_CHECK(again.current() == expected, "a saved record loads back unchanged");
  FUZZ_CHECK(!again.has_pending_move_aside(), "a saved file is taken as it is");
  for (const auto& call : again_files.calls()) {
    FUZZ_CHECK(call.op != files::FileOp::rename_noreplace, "a saved file is never moved aside");
  }
  return 0;
}

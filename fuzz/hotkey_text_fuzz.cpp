// A binding text as the settings file or the settings screen gives it: the
// check refuses it with one of its own texts, or gives a hotkey that is not
// reserved and whose settings text reads back as the same hotkey (Fn aside,
// which the text form never writes).
#include "fuzz_kit.hpp"
#include "shortcuts/service.hpp"

using vocarin::shortcuts::validate_hotkey;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto checked = validate_hotkey(fuzzkit::as_text(data, size));
  if (!checked) {
    const std::string& e = checked.error();
    FUZZ_CHECK(e == vocarin::shortcuts::kEmptyHotkey || e.starts_with("Некорректное сочетание «") ||
                   (e.starts_with("Сочетание «") && e.ends_with("» зарезервировано Windows")),
               "a refusal with one of the check's texts");
    return 0;
  }
  if (checked->modifiers.has(tolvo_keys::Modifiers::FN)) return 0;
  const std::string written = tolvo_keys::format_hotkey(*checked);
  auto again = validate_hotkey(written);
  FUZZ_CHECK(again.has_value(), "the settings text of an accepted hotkey is accepted");
  FUZZ_CHECK(*again == *checked, "the settings text reads back as the same hotkey");
  return 0;
}

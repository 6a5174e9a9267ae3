/*
 * Converts Chinese text between scripts through OpenCC and hands back everything else unchanged. A
 * call first maps the script setting to one of three shared converters, then decides from the
 * language, or from the characters if there is none to go by, whether the text is Chinese, and
 * only then converts. A converter loads its configuration on its first conversion, so a script
 * that is never used is never loaded.
 */
#include "text/chinese.hpp"

#include <opencc.h>

#include <array>
#include <mutex>

#include "text/unicode/unicode.hpp"

namespace vocarin::text {

namespace {

// One converter per profile, made on first use and kept for the life of the
// process; a profile that could not be made stays unmade.
class Converter {
 public:
  explicit Converter(const char* config) : config_(config) {}

  std::optional<std::string> convert(std::string_view text) {
    // A failed load is not retried: exceptions are swallowed inside the lambda, so the flag counts
    // as used and handle_ stays null for later calls.
    std::call_once(once_, [this] {
      try {
        // OpenCC finds a bare configuration name in its data folder.
        const opencc_t made = opencc_open(config_);
        // OpenCC reports a failed open as -1 cast to the handle type, so a null check alone would
        // miss it.
        if (made != reinterpret_cast<opencc_t>(-1) && made != nullptr) handle_ = made;
      } catch (...) {
        handle_ = nullptr;
      }
    });
    if (handle_ == nullptr) return std::nullopt;
    try {
      char* converted = opencc_convert_utf8(handle_, text.data(), text.size());
      if (converted == nullptr) return std::nullopt;
      std::string out(converted);
      opencc_convert_utf8_free(converted);
      return out;
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  const char* config_;
  std::once_flag once_;
  opencc_t handle_ = nullptr;
};

Converter* converter_for(settings::ChineseScript script) {
  // A std::once_flag can be neither copied nor moved, so each element is built in place from its
  // initializer.
  static std::array<Converter, 3> converters = {Converter("t2s.json"), Converter("s2tw.json"),
                                                Converter("s2hk.json")};
  switch (script) {
    case settings::ChineseScript::simplified: return &converters[0];
    case settings::ChineseScript::traditional_tw: return &converters[1];
    case settings::ChineseScript::traditional_hk: return &converters[2];
    case settings::ChineseScript::as_transcribed: break;
  }
  return nullptr;
}

bool has_han_and_no_kana(std::string_view text) {
  bool han = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = settings::decode_utf8_at(text, i);
    // Hiragana and katakana. A single one settles it: "東京へ" is not taken as Chinese despite its
    // two ideographs.
    if (d.c >= 0x3040 && d.c <= 0x30FF) return false;
    if ((d.c >= 0x4E00 && d.c <= 0x9FFF) || (d.c >= 0x3400 && d.c <= 0x4DBF)) han = true;
    i += d.size;
  }
  return han;
}

}  // namespace

bool is_chinese_text(std::string_view text, std::optional<std::string_view> language) {
  if (!language) return has_han_and_no_kana(text);
  const std::string lower = settings::lower_case_key(*language);
  if (lower.starts_with("zh")) return true;
  if (lower.starts_with("yue")) return true;
  if (lower == "auto") return has_han_and_no_kana(text);
  return false;
}

std::string convert_chinese_script(std::string_view text, std::optional<std::string_view> language,
                                   settings::ChineseScript script) {
  Converter* converter = converter_for(script);
  if (converter == nullptr || text.empty() || !is_chinese_text(text, language))
    return std::string(text);
  return converter->convert(text).value_or(std::string(text));
}

}  // namespace vocarin::text

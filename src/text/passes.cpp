/*
 * Chains the text passes, each working on the result of the one before; the language goes only to
 * cleanup and the Chinese conversion.
 */
#include "text/passes.hpp"

#include "text/chinese.hpp"
#include "text/cleanup/cleanup.hpp"
#include "text/format/commands.hpp"
#include "text/replacements.hpp"

namespace vocarin::text {

std::string postprocess_text(std::string_view text, std::optional<std::string_view> language,
                             const settings::Settings& settings) {
  // Cleanup turns every white-space run, line breaks included, into one space, so it must come
  // before the pass that makes line breaks.
  std::string out = clean_text(text, settings.filler_word_removal_enabled, language,
                               settings.custom_words);
  out = apply_replacements(out, settings.replacements);
  out = format_voice_commands(out, settings);
  out = expand_snippet(out, settings.snippets);
  return convert_chinese_script(out, language, settings.chinese_script);
}

}  // namespace vocarin::text

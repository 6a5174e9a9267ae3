/*
 * Turns markers and spoken commands into line breaks by rewriting the whole string step by step.
 * Each command kind has two patterns: one takes a command wherever a pause marker precedes it, the
 * other takes an unmarked command only if it stands as a sentence of its own. Pause markers must
 * therefore last until both kinds have run, and lists are built after that because an item may
 * start at a line break.
 */
#include "text/format/commands.hpp"

#include <format>

#include "text/format/command_words.hpp"
#include "text/format/lists.hpp"
#include "text/pattern.hpp"
#include "text/unicode/unicode.hpp"

namespace vocarin::text {

namespace {

// After a pause marker: the command wherever it stands, with the spaces and
// one , ; : before the marker and all punctuation and spaces after it.
std::string pause_form(std::string_view words) {
  return std::format(R"((?i)[ \t]*[,;:]?[ \t]*{}(?:{})\b[,;:.!?]*[ \t]*)", PAUSE_MARKER, words);
}

// As a sentence of its own: after a line start or a mark, and followed by
// punctuation or the end of the line.
std::string sentence_form(std::string_view words) {
  // In "Hello. New line. World" the match runs from the first full stop up to "World". "Buy a new
  // line of shoes" has no mark before the command and none after it, so it stays.
  return std::format(R"((?im)(?P<pre>^|[.!?,;:\n])[ \t]*(?:{})\b(?:[,;:.!?]+[ \t]*|[ \t]*$))",
                     words);
}

struct CommandPatterns {
  Pattern pause;
  Pattern sentence;
};

const CommandPatterns& paragraph_patterns() {
  static const CommandPatterns p{static_pattern(pause_form(PARAGRAPH_COMMAND_WORDS)),
                                 static_pattern(sentence_form(PARAGRAPH_COMMAND_WORDS))};
  return p;
}

const CommandPatterns& line_patterns() {
  static const CommandPatterns p{static_pattern(pause_form(LINE_COMMAND_WORDS)),
                                 static_pattern(sentence_form(LINE_COMMAND_WORDS))};
  return p;
}

const Pattern& spaces_around_line_breaks() {
  static const Pattern p = static_pattern(R"([ \t]*\n[ \t]*)");
  return p;
}

const Pattern& empty_line_runs() {
  static const Pattern p = static_pattern(R"(\n{3,})");
  return p;
}

std::string replace_literal(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  // End of the last match, where the next search starts, so inserted text is not searched again.
  // `what` must not be empty, or this offset would not advance.
  std::size_t copied = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, copied)) {
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + what.size();
  }
  out.append(text.substr(copied));
  return out;
}

std::string apply_command(std::string text, const CommandPatterns& patterns,
                          std::string_view replacement) {
  text = patterns.pause.replace_all_literal(text, replacement);
  return command_regex(text, patterns.sentence, replacement);
}

}  // namespace

std::string command_regex(std::string_view text, const Pattern& sentence_form,
                          std::string_view replacement) {
  return sentence_form.replace_each(text, [&](const Match& m) {
    const std::string_view pre = m.group("pre").value_or("");
    // A comma merely sets off the command, so "Hello, new line, world" becomes "Hello", a line
    // break and "world".
    const bool keep = pre == "\n" || pre == "." || pre == "!" || pre == "?";
    std::string out(keep ? pre : std::string_view());
    out += replacement;
    return out;
  });
}

std::string format_voice_commands(std::string_view text, const settings::Settings& settings) {
  std::string out = replace_literal(text, PARAGRAPH_MARKER, "\n\n");
  if (settings.fmt_cmd_paragraph) out = apply_command(std::move(out), paragraph_patterns(), "\n\n");
  if (settings.fmt_cmd_newline) out = apply_command(std::move(out), line_patterns(), "\n");
  // Also clears the markers in front of commands whose setting is off.
  out = replace_literal(out, PAUSE_MARKER, "");
  if (settings.fmt_lists) out = format_spoken_lists(out, settings.fmt_list_style);
  // Spaces go first, so that breaks with spaces between them form one run: "\n \n \n" turns into
  // "\n\n\n" and then into "\n\n".
  out = spaces_around_line_breaks().replace_all_literal(out, "\n");
  out = empty_line_runs().replace_all_literal(out, "\n\n");
  return settings::trim_white_space(out);
}

}  // namespace vocarin::text

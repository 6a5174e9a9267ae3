#pragma once
// The user's own text rules: replacements (every whole-word occurrence of a
// rule's `from`, in any case, becomes its `to`) and snippets (a dictation
// that is only a trigger phrase becomes the snippet's text).

#include <span>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace vocarin::text {

// Applies the rules in list order, each to the text the ones before left.
// Each rule is compiled anew on every call; a rule that cannot be compiled,
// or whose search hits the engine's limits, changes nothing.
std::string apply_replacements(std::string_view text,
                               std::span<const settings::Replacement> replacements);

// The form in which triggers and dictations are compared: lower case, "ё"
// as "е", single spaces, and no spaces, punctuation, quotes, brackets or
// dashes at the ends.
std::string snippet_key(std::string_view text);

// The text of the first snippet whose trigger is the whole dictation (or
// the dictation after "шаблоны "); otherwise the dictation unchanged.
std::string expand_snippet(std::string_view text, std::span<const settings::Snippet> snippets);

}  // namespace vocarin::text

/*
 * Finds spoken list items with one large pattern and rebuilds the text as a list. The pattern
 * yields candidates; each is turned into its number, and only those that continue the count 1, 2,
 * 3 become items, so other numbers stay in the text around them. What stands between one item and
 * the next becomes the item's content, and what comes before the first stays in front of the list.
 * The number tables feed both the pattern and the lookup of values, so the two agree.
 */
#include "text/format/lists.hpp"

#include <algorithm>
#include <array>
#include <format>
#include <vector>

#include "text/pattern.hpp"
#include "text/unicode/unicode.hpp"

namespace vocarin::text {

namespace {

// Alternatives are separated by "|". The cardinals must be plain lower-case words, because they
// are split there and compared as text; the ordinals are pattern fragments with groups of their
// own, which such a split would tear apart.
struct NumberWords {
  int value;
  std::string_view alternatives;
};

constexpr std::array<NumberWords, 10> kCardinals = {{
    {1, "один|одна|одно|one"},
    {2, "два|две|two"},
    {3, "три|three"},
    {4, "четыре|four"},
    {5, "пять|five"},
    {6, "шесть|six"},
    {7, "семь|seven"},
    {8, "восемь|eight"},
    {9, "девять|nine"},
    {10, "десять|ten"},
}};

// Pattern fragments.
constexpr std::array<NumberWords, 10> kOrdinals = {{
    {1, "перв(?:ое|ый|ая)|first"},
    {2, "втор(?:ое|ой|ая)|second"},
    {3, "трет(?:ье|ий|ья)|third"},
    {4, "четв[её]рт(?:ое|ый|ая)|fourth"},
    {5, "пят(?:ое|ый|ая)|fifth"},
    {6, "шест(?:ое|ой|ая)|sixth"},
    {7, "седьм(?:ое|ой|ая)|seventh"},
    {8, "восьм(?:ое|ой|ая)|eighth"},
    {9, "девят(?:ое|ый|ая)|ninth"},
    {10, "десят(?:ое|ый|ая)|tenth"},
}};

std::vector<std::string_view> split_alternatives(std::string_view alternatives) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  while (true) {
    const std::size_t bar = alternatives.find('|', begin);
    out.push_back(alternatives.substr(begin, bar - begin));
    if (bar == std::string_view::npos) break;
    begin = bar + 1;
  }
  return out;
}

std::string ordinals_fragment() {
  std::string out;
  for (const NumberWords& entry : kOrdinals) {
    if (!out.empty()) out += '|';
    out += std::format("(?:{})", entry.alternatives);
  }
  return out;
}

const Pattern& item_pattern() {
  // A bare number needs "." or ")" and then a space or tab, so "3.5" starts no item. The doubled
  // braces are how std::format writes a single one, and \d{1,2} keeps the numbers below 100.
  static const Pattern p = static_pattern(std::format(
      R"((?im)(?P<pre>^|[\n.!?:;,])[ \t]*(?P<m>(?:пункт|point|item|number|номер)[ \t]+(?:(?P<d1>\d{{1,2}})|(?P<w1>{}))\b|(?P<o>{})\b|(?P<d2>\d{{1,2}})[.)][ \t])[ \t]*[,:.)\-–—]?[ \t]*)",
      list_cardinals(), ordinals_fragment()));
  return p;
}

// The item pattern tells that an ordinal was said but not which one, so its text is tried against
// each entry, anchored at both ends.
const std::array<Pattern, 10>& ordinal_matchers() {
  static const std::array<Pattern, 10> matchers = [] {
    auto make = [](std::size_t i) {
      return static_pattern(std::format("(?i)^(?:{})$", kOrdinals[i].alternatives));
    };
    return std::array<Pattern, 10>{make(0), make(1), make(2), make(3), make(4),
                                   make(5), make(6), make(7), make(8), make(9)};
  }();
  return matchers;
}

// Digits as a decimal number; a digit outside ASCII (the pattern's \d is
// Unicode) makes the value 0, which no item has.
int digits_value(std::string_view digits) {
  int value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

int item_value(const Match& m) {
  // The four groups sit in separate alternatives, so a match sets one of them. A result of 0 means
  // no usable number and cannot equal the expected count, which starts at 1.
  if (auto d = m.group("d1")) return digits_value(*d);
  if (auto d = m.group("d2")) return digits_value(*d);
  if (auto w = m.group("w1")) {
    const std::string lower = settings::lower_case_key(*w);
    for (const NumberWords& entry : kCardinals) {
      for (std::string_view word : split_alternatives(entry.alternatives))
        if (word == lower) return entry.value;
    }
    return 0;
  }
  if (auto o = m.group("o")) {
    const auto& matchers = ordinal_matchers();
    for (std::size_t i = 0; i < matchers.size(); ++i)
      if (matchers[i].matches(*o)) return kOrdinals[i].value;
  }
  return 0;
}

std::string_view trim_end(std::string_view s, std::string_view chars) {
  const std::size_t last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view trim_both(std::string_view s, std::string_view chars) {
  const std::size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return trim_end(s.substr(first), chars);
}

std::string marker(settings::ListStyle style, std::size_t n) {
  switch (style) {
    case settings::ListStyle::number_dot: return std::format("{}. ", n);
    case settings::ListStyle::number_paren: return std::format("{}) ", n);
    case settings::ListStyle::dash: return "- ";
    case settings::ListStyle::bullet: return "\u2022 ";
  }
  return std::format("{}. ", n);
}

}  // namespace

const std::string& list_cardinals() {
  static const std::string cardinals = [] {
    std::vector<std::string_view> words;
    for (const NumberWords& entry : kCardinals)
      for (std::string_view word : split_alternatives(entry.alternatives)) words.push_back(word);
    std::stable_sort(words.begin(), words.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string out;
    for (std::string_view word : words) {
      if (!out.empty()) out += '|';
      out += word;
    }
    return out;
  }();
  return cardinals;
}

std::string format_spoken_lists(std::string_view text, settings::ListStyle style) {
  const auto matches = item_pattern().find_all(text);
  if (!matches) return std::string(text);

  std::vector<const Match*> items;
  int expected = 1;
  for (const Match& m : *matches) {
    // A candidate out of turn is passed over: with first, third, second the code takes 1, skips 3
    // and takes 2, and the words of the skipped one stay in the content of item 1.
    if (item_value(m) == expected) {
      items.push_back(&m);
      ++expected;
    }
  }
  if (items.size() < 2) return std::string(text);

  constexpr std::string_view kSpaces = " \t";
  // The mark before the first item stays with the text in front, unless it is a comma or
  // semicolon: "Buy: first milk, second bread" begins with "Buy:".
  std::string out(trim_end(text.substr(0, *items[0]->group_end("pre")), " \t,;"));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t begin = items[i]->end();
    // The region ends after the mark in front of the next item. For "first milk, second bread" the
    // first region is "milk,", which is trimmed to "milk" below.
    const std::size_t end = i + 1 < items.size() ? *items[i + 1]->group_end("pre") : text.size();
    const std::string_view region = text.substr(begin, end - begin);
    const std::size_t line_break = region.find('\n');
    const std::string_view head = region.substr(0, line_break);

    if (!out.empty()) out += '\n';
    out += marker(style, i + 1);
    out += trim_end(trim_both(head, kSpaces), ",;");
    if (line_break != std::string_view::npos) {
      out += '\n';
      out += trim_end(region.substr(line_break + 1), kSpaces);
    }
  }
  return out;
}

}  // namespace vocarin::text

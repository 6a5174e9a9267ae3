/*
 * Decides for each spoken command whether a pause came before it, and marks it in the text if so.
 * Commands are looked up twice with the same pattern: in a string joined from the pieces, where
 * offsets lead back to times, and in the real text, where the marker goes. The n-th find in one
 * stands for the n-th in the other, so a different count leaves the text as it was.
 */
#include "text/format/pause_markers.hpp"

#include <algorithm>
#include <format>
#include <vector>

#include "text/format/command_words.hpp"
#include "text/pattern.hpp"
#include "text/unicode/unicode.hpp"

namespace vocarin::text {

namespace {

const Pattern& command_pattern() {
  static const Pattern pattern = static_pattern(
      std::format(R"((?i)\b(?:{}|{})\b)", PARAGRAPH_COMMAND_WORDS, LINE_COMMAND_WORDS));
  return pattern;
}

struct KeptPiece {
  std::size_t offset;  // where its normal form starts in the joined form
  float start;
  float end;
};

}  // namespace

std::string piece_normal_form(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = settings::decode_utf8_at(text, i);
    if (settings::is_unicode_alphanumeric(d.c)) {
      std::string lower = settings::lower_case_key(text.substr(i, d.size));
      if (lower == "ё") lower = "е";
      out += lower;
    }
    i += d.size;
  }
  return out;
}

std::string assemble_segment_text(std::string_view text, std::span<const TimedPiece> pieces,
                                  float lead_in) {
  // The joined form: every non-empty normal form followed by one space.
  std::string joined;
  std::vector<KeptPiece> kept;
  for (const TimedPiece& piece : pieces) {
    std::string normal = piece_normal_form(piece.text);
    // Pieces of punctuation alone are left out, so a gap is measured between pieces that have
    // letters or digits.
    if (normal.empty()) continue;
    kept.push_back({joined.size(), piece.start, piece.end});
    joined += normal;
    joined += ' ';
  }

  const auto in_joined = command_pattern().find_all(joined);
  if (!in_joined) return std::string(text);
  std::vector<bool> paused;
  paused.reserve(in_joined->size());
  for (const Match& m : *in_joined) {
    // The last piece that starts at or before the match.
    const auto after = std::upper_bound(
        kept.begin(), kept.end(), m.start(),
        [](std::size_t at, const KeptPiece& piece) { return at < piece.offset; });
    // The first kept piece has offset 0, so one starts at or before any match and the subtraction
    // cannot wrap.
    const auto k = static_cast<std::size_t>(after - kept.begin()) - 1;
    // A piece that starts at 2.6 after one that ended at 2.0 gives a gap of 0.6, which is a pause.
    const float gap = k == 0 ? kept[0].start + lead_in : kept[k].start - kept[k - 1].end;
    paused.push_back(gap >= PAUSE_THRESHOLD_S);
  }

  const auto in_text = command_pattern().find_all(text);
  if (!in_text || in_text->empty() || in_text->size() != paused.size()) return std::string(text);

  std::string out(text);
  // Back to front, so that an inserted marker does not shift the offsets still to be used.
  for (std::size_t i = in_text->size(); i-- > 0;) {
    if (paused[i]) out.insert((*in_text)[i].start(), PAUSE_MARKER);
  }
  return out;
}

}  // namespace vocarin::text

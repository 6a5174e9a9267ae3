/*
 * Turns the raw bytes of a foreign selection owner into clipboard formats, a joined INCR body and
 * UTF-16 text. The caller fetches the bytes, passes in the function that sorts targets, and feeds
 * chunks one by one until a step other than more comes back.
 */
#include "platform/clipboard/x11/selection_data.hpp"

#include <cstring>

#include "platform/clipboard/clipboard.hpp"
#include "platform/unicode/utf16.hpp"

namespace platform::clipboard::selection {

Offer read_targets(std::string_view items, const std::function<TargetKind(unsigned long)>& kind) {
  Offer offer;
  const std::size_t n = items.size() / sizeof(unsigned long);
  offer.offered.reserve(n);
  bool text = false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned long atom = 0;
    std::memcpy(&atom, items.data() + i * sizeof atom, sizeof atom);
    offer.offered.push_back(atom);
    switch (kind(atom)) {
      case TargetKind::meta:
        break;
      case TargetKind::text:
        if (!text) offer.formats.push_back(CF_UNICODETEXT);
        text = true;
        break;
      case TargetKind::other:
        // The id follows the position in formats, so ids within one offer differ.
        offer.formats.push_back(kForeignFormat + static_cast<unsigned>(offer.formats.size()));
        break;
    }
  }
  return offer;
}

IncrAssembler::Step IncrAssembler::add(unsigned long type, std::string_view chunk) {
  if (chunk.empty()) {
    if (!typed_) type_ = type;
    return Step::done;
  }
  // Subtracting from the cap cannot wrap as a sum could. With cap 8 and 5 bytes held, 3 more fit
  // and 4 do not.
  if (chunk.size() > cap_ - std::min(cap_, bytes_.size())) return Step::too_large;
  type_ = type;
  typed_ = true;
  bytes_ += chunk;
  return Step::more;
}

std::u16string text_units(bool latin1, std::string_view bytes) {
  const std::string utf8 = latin1 ? unicode::latin1_to_utf8(bytes) : std::string(bytes);
  return unicode::utf8_to_utf16(utf8) + u'\0';
}

}  // namespace platform::clipboard::selection

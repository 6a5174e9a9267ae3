// What another program's clipboard owner hands over, read without the
// display: the list of targets it offers, the chunks of an INCR transfer,
// and the text bytes themselves. The owner is outside our control, so every
// reader here takes any bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::clipboard::selection {

// Windows numbers registered clipboard formats from here on; a foreign
// format that is not text reads as one of them.
inline constexpr unsigned kForeignFormat = 0xC000;

enum class TargetKind { meta, text, other };

struct Offer {
  std::vector<unsigned> formats;     // as the clipboard enumerates them
  std::vector<unsigned long> offered;  // every target, meta targets included
};

// The formats of a TARGETS reply. `items` holds the atoms as the client
// library hands over 32-bit items: one `unsigned long` each, bytes of a
// trailing partial item ignored. Every text target together reads as one
// CF_UNICODETEXT, in the place of the first; every other non-meta target as
// a foreign format of its own.
Offer read_targets(std::string_view items, const std::function<TargetKind(unsigned long)>& kind);

// The chunks of an INCR transfer, in order; the empty chunk ends it. The
// type is that of the last non-empty chunk (of the end chunk when none).
class IncrAssembler {
 public:
  enum class Step { more, done, too_large };
  explicit IncrAssembler(std::size_t cap) : cap_(cap) {}
  Step add(unsigned long type, std::string_view chunk);
  unsigned long type() const { return type_; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::size_t cap_;
  unsigned long type_ = 0;
  bool typed_ = false;
  std::string bytes_;
};

// A foreign text as the clipboard's Unicode text: Latin-1 bytes (STRING) or
// UTF-8 (every other text target), malformed sequences as U+FFFD, with the
// terminating zero unit.
std::u16string text_units(bool latin1, std::string_view bytes);

}  // namespace platform::clipboard::selection

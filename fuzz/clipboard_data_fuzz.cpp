// What another program's clipboard owner hands over: its list of targets,
// the chunks of an INCR transfer, and text in Latin-1 or UTF-8. The first
// byte picks the reader, the rest are the owner's bytes.
#include "fuzz_kit.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/clipboard/x11/selection_data.hpp"
#include "platform/unicode/utf16.hpp"

#include <algorithm>
#include <string>

namespace sel = platform::clipboard::selection;

namespace {

void targets(std::string_view items) {
  // The atom's low bits stand in for what its name says about it.
  const auto offer = sel::read_targets(items, [](unsigned long a) { return static_cast<sel::TargetKind>(a % 3); });
  FUZZ_CHECK(offer.offered.size() == items.size() / sizeof(unsigned long), "every whole item is offered");
  FUZZ_CHECK(std::count(offer.formats.begin(), offer.formats.end(), platform::clipboard::CF_UNICODETEXT) <= 1,
             "text targets read as one format");
  std::vector<unsigned> foreign;
  for (unsigned f : offer.formats)
    if (f != platform::clipboard::CF_UNICODETEXT) foreign.push_back(f);
  FUZZ_CHECK(std::adjacent_find(foreign.begin(), foreign.end(), std::greater_equal<>()) == foreign.end(),
             "foreign formats are distinct");
}

// Chunks as [length][type][bytes...]; the cap is small so that refusals
// are reached.
void incr(std::string_view in) {
  constexpr std::size_t kCap = 96;
  sel::IncrAssembler assembler(kCap);
  std::string sent;
  unsigned long last_type = 0;
  bool typed = false;
  for (std::size_t at = 0; at + 2 <= in.size();) {
    const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(in[at]), in.size() - at - 2);
    const unsigned long type = static_cast<unsigned char>(in[at + 1]);
    const std::string_view chunk = in.substr(at + 2, length);
    at += 2 + length;
    const auto step = assembler.add(type, chunk);
    if (step == sel::IncrAssembler::Step::too_large) {
      FUZZ_CHECK(sent.size() + chunk.size() > kCap, "refused only above the cap");
      return;
    }
    if (step == sel::IncrAssembler::Step::done) {
      FUZZ_CHECK(chunk.empty(), "only the empty chunk ends a transfer");
      FUZZ_CHECK(assembler.bytes() == sent, "the transfer is the chunks in order");
      FUZZ_CHECK(assembler.type() == (typed ? last_type : type), "the type is the last chunk's");
      return;
    }
    sent += chunk;
    last_type = type;
    typed = true;
    FUZZ_CHECK(assembler.bytes() == sent, "every chunk is kept in order");
  }
}

void text(bool latin1, std::string_view bytes) {
  const std::u16string units = sel::text_units(latin1, bytes);
  FUZZ_CHECK(!units.empty() && units.back() == u'\0', "the text ends with its terminator");
  const std::u16string_view body(units.data(), units.size() - 1);
  if (latin1) FUZZ_CHECK(body.size() == bytes.size(), "one unit per Latin-1 byte");
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char16_t u = body[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      FUZZ_CHECK(i + 1 < body.size() && body[i + 1] >= 0xDC00 && body[i + 1] <= 0xDFFF, "surrogates come paired");
      ++i;
    } else {
      FUZZ_CHECK(!(u >= 0xDC00 && u <= 0xDFFF), "no lone low surrogate");
    }
  }
  // What was read is valid text: written out and read again it is the same.
  const std::string utf8 = platform::unicode::utf16_to_utf8(body);
  FUZZ_CHECK(platform::unicode::utf8_to_utf16(utf8) == body, "the text reads back through UTF-8 unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzzkit::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: targets(rest); break;
    case 1: incr(rest); break;
    case 2: text(true, rest); break;
    default: text(false, rest); break;
  }
  return 0;
}

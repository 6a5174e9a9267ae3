#include "platform/clipboard/x11/selection_data.hpp"

#include <gtest/gtest.h>

#include "platform/clipboard/clipboard.hpp"

namespace sel = platform::clipboard::selection;
using platform::clipboard::CF_UNICODETEXT;

namespace {

// Lays the atoms out as raw unsigned longs in native byte order, the layout read_targets() copies
// them from.
std::string items(std::initializer_list<unsigned long> atoms) {
  std::string out;
  for (unsigned long a : atoms) out.append(reinterpret_cast<const char*>(&a), sizeof a);
  return out;
}

// Atoms 1-9 meta, 10-19 text, from 20 other.
sel::TargetKind kind(unsigned long a) {
  return a < 10 ? sel::TargetKind::meta : a < 20 ? sel::TargetKind::text : sel::TargetKind::other;
}

}  // namespace

TEST(SelectionData, TargetsReadAsOneTextFormatAndOneFormatPerOtherTarget) {
  // A trailing partial item (three bytes) is not an atom.
  const auto offer = sel::read_targets(items({1, 20, 10, 2, 11, 21}) + "xyz", kind);
  // Atoms 1 and 2 are meta and add nothing. 20 takes index 0, 10 adds the text format at index 1,
  // 11 merges into it, and 21 lands at index 2, hence the + 2.
  EXPECT_EQ(offer.formats, (std::vector<unsigned>{sel::kForeignFormat, CF_UNICODETEXT, sel::kForeignFormat + 2}));
  EXPECT_EQ(offer.offered, (std::vector<unsigned long>{1, 20, 10, 2, 11, 21}));
  EXPECT_TRUE(sel::read_targets("abc", kind).offered.empty());
}

TEST(SelectionData, IncrTransfersAssembleInOrderUpToTheCap) {
  sel::IncrAssembler a(8);
  EXPECT_EQ(a.add(5, "abc"), sel::IncrAssembler::Step::more);
  // 3 + 5 bytes fill the cap of 8 exactly, which is still accepted.
  EXPECT_EQ(a.add(6, "defgh"), sel::IncrAssembler::Step::more);
  EXPECT_EQ(a.add(7, ""), sel::IncrAssembler::Step::done);
  EXPECT_EQ(a.bytes(), "abcdefgh");
  EXPECT_EQ(a.type(), 6u);  // the last chunk with bytes names the type

  sel::IncrAssembler over(8);
  EXPECT_EQ(over.add(5, "abcde"), sel::IncrAssembler::Step::more);
  // 5 + 4 = 9 bytes, one over the cap.
  EXPECT_EQ(over.add(5, "fghi"), sel::IncrAssembler::Step::too_large);

  sel::IncrAssembler empty(8);
  EXPECT_EQ(empty.add(9, ""), sel::IncrAssembler::Step::done);
  EXPECT_EQ(empty.type(), 9u);
  EXPECT_EQ(empty.bytes(), "");
}

TEST(SelectionData, ForeignTextBecomesTerminatedUnicodeText) {
  struct Case {
    bool latin1;
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {true, "caf\xe9", u"café"},
      {false, "caf\xc3\xa9 \xF0\x9F\x98\x80", u"café \U0001F600"},
      {false, "\xff", u"\uFFFD"},
      {false, "\xED\xA0\x80", u"\uFFFD"},    // an encoded surrogate
      {false, "a\xC3", u"a\uFFFD"},          // cut short
      {false, std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(sel::text_units(c.latin1, c.bytes), c.units + u'\0') << c.bytes;
}

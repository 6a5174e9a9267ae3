// The host steps of a recognition: the window collapse of the BPE head, the
// decoder's text slots and the collapse of its slot predictions.
#include "arch/granite_nar/granite_nar.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace transcribe::granite_nar;
using Ids = std::vector<int32_t>;

TEST(NarHost, WindowCollapse) {
  struct Case {
    Ids ids;
    std::vector<float> masses;
    int32_t blank;
    Ids expected;
  };
  const Case cases[] = {
      // Blank 0 shifts the classes down by one; repeats merge, a blank splits.
      {{5, 5, 0, 5, 7}, {1, 1, 1, 1, 1}, 0, {4, 4, 6}},
      // A window without mass counts as blank, whatever its id.
      {{5, 5, 5}, {1, 1e-9f, 1}, 0, {4, 4}},
      {{5, 5, 5}, {1, 2e-9f, 1}, 0, {4}},
      // Another blank id keeps the classes as they are.
      {{3, 9, 9, 3}, {1, 1, 1, 1}, 3, {9}},
      {{}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    Ids out{99};
    EXPECT_TRUE(collapse_windows(c.ids, c.masses, c.blank, out));
    EXPECT_EQ(out, c.expected);
  }
  Ids out;
  EXPECT_FALSE(collapse_windows({1, 2}, {1}, 0, out));
}

TEST(NarHost, TextSlots) {
  Ids out;
  text_slots({}, 9, out);
  EXPECT_EQ(out, Ids(8, 9));
  text_slots({4, 5}, 9, out);
  EXPECT_EQ(out, (Ids{9, 4, 9, 5, 9, 9, 9, 9}));
  text_slots({4, 5, 6}, 9, out);
  EXPECT_EQ(out, (Ids{9, 4, 9, 5, 9, 6, 9, 9}));
  text_slots({1, 2, 3, 4, 5}, 9, out);
  EXPECT_EQ(out, (Ids{9, 1, 9, 2, 9, 3, 9, 4, 9, 5, 9}));
}

TEST(NarHost, SlotCollapse) {
  const int32_t eos = 2;
  Ids out;
  collapse_ids({eos, 12, 12, eos, 12, 30, eos, eos}, eos, out);
  EXPECT_EQ(out, (Ids{12, 12, 30}));
  // Logits rows: the first of equal maxima wins.
  const std::vector<float> logits = {
      0, 0, 9, 1,  // eos
      5, 5, 1, 1,  // tie of 0 and 1: 0
      0, 1, 1, 7,  // 3
      0, 1, 1, 7,  // 3 again: merged
  };
  collapse_logits(logits.data(), 4, 4, eos, out);
  EXPECT_EQ(out, (Ids{0, 3}));
}

}  // namespace

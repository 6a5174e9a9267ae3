// The log sink is process-wide, so these tests run as one ctest entry.
#include <gtest/gtest.h>

#include <string>

#include "platform/log/log.hpp"

namespace {

using platform::log::Level;

// Counts through a pointer because the formatter receives the object as const.
struct Counted {
  int* formats;
};

}  // namespace

// Inherits parse() from the string formatter, so "{}" works unchanged.
template <>
struct std::formatter<Counted> : std::formatter<std::string> {
  auto format(const Counted& c, std::format_context& ctx) const {
    ++*c.formats;
    return std::formatter<std::string>::format("counted", ctx);
  }
};

namespace {

TEST(Log, WithoutSinkNothingIsFormatted) {
  int formats = 0;
  platform::log::set_max_level(Level::Debug);
  platform::log::error("t", "{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  // Error passes whatever maximum is set, so false here can only come from the missing sink.
  EXPECT_FALSE(platform::log::enabled(Level::Error));
}

TEST(Log, MaximumLevelIsCheckedBeforeFormatting) {
  int formats = 0;
  platform::log::CaptureSink sink;
  platform::log::set_max_level(Level::Info);
  platform::log::debug("t", "{}", Counted{&formats});
  platform::log::info("tolvo_recorder", "value {}", Counted{&formats});
  platform::log::warn("other", "w");
  // The level outlives this test, so it is put back to the default for later ones.
  platform::log::set_max_level(Level::Debug);
  // The debug call is dropped unformatted and the warning has no Counted argument, which leaves
  // the one info call.
  EXPECT_EQ(formats, 1);
  const auto all = sink.entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].level, Level::Info);
  EXPECT_EQ(all[0].target, "tolvo_recorder");
  EXPECT_EQ(all[0].message, "value counted");
  EXPECT_EQ(sink.matching("w", "other").size(), 1u);
  // "value counted" contains no "w", and the warning that does has another target.
  EXPECT_TRUE(sink.matching("w", "tolvo_recorder").empty());
}

TEST(Log, SinkRemovedWithCaptureSink) {
  { platform::log::CaptureSink sink; }
  EXPECT_FALSE(platform::log::enabled(Level::Error));
}

}  // namespace

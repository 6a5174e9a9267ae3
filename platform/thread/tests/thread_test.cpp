/*
 * Checks that a thread keeps its full name while the system sees at most 15 bytes of it, and that
 * a thread started without a name reports an empty one.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/thread/thread.hpp"

namespace {

namespace th = platform::thread;

TEST(Thread, LongNamesAreCutForTheOsAndKeptWhole) {
  std::string full, os;
  auto t = th::spawn("tolvo-recorder-delivery", [&] {
    full = th::current_name();
    os = th::current_os_name();
  });
  ASSERT_TRUE(t.has_value()) << t.error();
  // The body writes full and os by reference, so they may be read only after the join.
  t->join();
  EXPECT_EQ(full, "tolvo-recorder-delivery");
  EXPECT_EQ(os, "tolvo-recorder-");
}

TEST(Thread, OsNameTable) {
  EXPECT_EQ(th::os_name_for("wasapi_in"), "wasapi_in");
  EXPECT_EQ(th::os_name_for("transcribe-worker-in"), "transcribe-work");
  // Exactly 15 bytes is the longest name that passes uncut.
  EXPECT_EQ(th::os_name_for("123456789012345"), "123456789012345");
  // A two-byte letter straddling byte 15 is left out whole.
  EXPECT_EQ(th::os_name_for("12345678901234\xD0\x96x"), "12345678901234");
}

TEST(Thread, UnnamedThreadHasEmptyFullName) {
  // Starts non-empty so that the check proves the thread wrote to it.
  std::string full = "x";
  std::thread t([&] { full = th::current_name(); });
  t.join();
  EXPECT_EQ(full, "");
}

}  // namespace

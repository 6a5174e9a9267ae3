/*
 * Checks the statm parser against fixed texts, then queries real processes: the one running the
 * test, its parent, and a child that has already ended.
 */
#include "platform/process_memory/process_memory.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pm = platform::process_memory;

TEST(ProcessMemory, StatmResidentField) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  // The second field counts pages, so 250 gives 250 * 4096 = 1024000 bytes and 0 is a valid
  // answer, while a missing or non-numeric field gives nothing.
  const std::vector<Case> cases = {
      {"1000 250 30 4 0 90 0\n", 250u * 4096u},
      {"  7 0 0 0 0 0 0", 0u},
      {"1000", std::nullopt},
      {"", std::nullopt},
      {"1000 x 3", std::nullopt},
      {"1 18446744073709551615 0", std::nullopt},  // would overflow
  };
  for (const auto& c : cases) EXPECT_EQ(pm::resident_bytes_from_statm(c.text, 4096), c.bytes) << c.text;
}

TEST(ProcessMemory, CurrentProcessHasAWorkingSet) {
  auto self = pm::system_process_memory().current_process();
  ASSERT_NE(self, nullptr);
  auto bytes = self->working_set_bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GT(*bytes, 1024u * 1024u);
}

TEST(ProcessMemory, EndedProcessCannotBeOpened) {
  const pid_t child = fork();
  // _exit skips the exit handlers and the buffered output that the child copied from the test
  // runner.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Until it is reaped, an ended child stays a zombie and keeps its /proc folder, so opening it
  // could still succeed.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(pm::system_process_memory().open_process(static_cast<std::uint32_t>(child)), nullptr);
  EXPECT_EQ(pm::system_process_memory().open_process(0), nullptr);
}

TEST(ProcessMemory, OpenedProcessIsQueried) {
  const pid_t parent = getppid();
  auto process = pm::system_process_memory().open_process(static_cast<std::uint32_t>(parent));
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(process->working_set_bytes().has_value());
}

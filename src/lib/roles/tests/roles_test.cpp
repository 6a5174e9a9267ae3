/*
 * Runs a table of argument lists through is_worker_invocation and parse_cli_args and compares both
 * results for each row, which shows how the two read the same input. Near misses such as other
 * case, a missing dash or an added value must leave the defaults.
 */
#include "lib/roles/roles.hpp"

#include <gtest/gtest.h>

namespace vocarin {
namespace {

TEST(Roles, ArgumentVectors) {
  struct Case {
    std::vector<std::string> args;
    bool worker;
    CliArgs flags;
  };
  // The flags stand in the order start_hidden, no_tray, update_now, so {true, false, true} means
  // hidden start plus immediate update; {} means none set.
  const Case cases[] = {
      {{"vocarin"}, false, {}},
      {{"vocarin", "--transcribe-worker"}, true, {}},
      {{"vocarin", "--transcribe-worker", "--gpu"}, true, {}},
      {{"vocarin", "--start-hidden", "--transcribe-worker"}, false, {true, false, false}},
      {{"vocarin", "--Transcribe-Worker"}, false, {}},
      {{"vocarin", "--transcribe-worker=1"}, false, {}},
      {{"vocarin", "--START-HIDDEN", "--No-Tray"}, false, {}},
      {{"vocarin", "--start-hidden=true", "--no-tray=1", "--update-now="}, false, {}},
      {{"vocarin", "-start-hidden", "-no-tray", "-update-now"}, false, {}},
      {{"vocarin", "--start", "--no-tra", "--update"}, false, {}},
      {{"vocarin", "--no-tray", "--no-tray"}, false, {false, true, false}},
      {{"vocarin", "--update-now", "\xff\xfe--no-tray", "--start-hidden"}, false, {true, false, true}},
      {{"--no-tray"}, false, {false, true, false}},  // the program path is walked too
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    // Joins the arguments into the failure message, because the loop would otherwise not tell
    // which row failed.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(is_worker_invocation(c.args), c.worker) << shown;
    EXPECT_EQ(parse_cli_args(c.args), c.flags) << shown;
  }
}

}  // namespace
}  // namespace vocarin

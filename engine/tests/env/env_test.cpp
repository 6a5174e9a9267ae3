// Environment switches: read at every call, a leading '0' or emptiness
// switches off.
#include "env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A name of the test's own, because the cases change the environment of the whole process.
constexpr const char* kVar = "TRANSCRIBE_TEST_ENV_FLAG";
constexpr const char* kOff = "TRANSCRIBE_TEST_ENV_FLAG_OFF";

TEST(EngineEnv, FlagTable) {
  // The first character decides: "0x" is off because it starts with '0', while "false" is on.
  const struct {
    const char* value;  // null: unset
    bool on;
  } cases[] = {
      {nullptr, false}, {"", false},  {"0", false},    {"00", false}, {"0x", false},
      {"1", true},      {"yes", true}, {"false", true}, {"*", true},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr)
      unsetenv(kVar);
    else
      setenv(kVar, c.value, 1);
    EXPECT_EQ(transcribe::env_flag(kVar), c.on) << (c.value ? c.value : "(unset)");
    const char* str = transcribe::env_str(kVar);
    // env_str reports an empty variable as null, like an unset one. "0" still comes back as text
    // although env_flag calls it off.
    if (c.value == nullptr || c.value[0] == '\0') {
      EXPECT_EQ(str, nullptr);
    } else {
      EXPECT_STREQ(str, c.value);
    }
  }
  unsetenv(kVar);
}

TEST(EngineEnv, SwitchOnVariableWins) {
  // With both set to "1" the on variable wins. An on variable of "0" does not force off; it merely
  // gives way to the off variable, then to the default.
  const struct {
    const char* on;
    const char* off;
    bool default_value;
    bool want;
  } cases[] = {
      {nullptr, nullptr, true, true}, {nullptr, nullptr, false, false}, {"1", nullptr, false, true},
      {nullptr, "1", true, false},    {"1", "1", false, true},          {"0", "1", true, false},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed for each row, since a value left from the previous row
    // would decide this one.
    c.on ? setenv(kVar, c.on, 1) : unsetenv(kVar);
    c.off ? setenv(kOff, c.off, 1) : unsetenv(kOff);
    EXPECT_EQ(transcribe::env_switch(kVar, kOff, c.default_value), c.want);
  }
  unsetenv(kVar);
  unsetenv(kOff);
}

}  // namespace

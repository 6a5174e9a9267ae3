// The single-instance lock folder against kills: a child process claims the
// instance (lock file and socket) and is killed with SIGKILL at a moment
// drawn from a seeded generator, before, during or after its claim. After
// every kill the next start takes over: it is the first instance, with a
// working channel that a later start reaches.
#include "desktop/linux/single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

namespace fs = std::filesystem;
namespace si = desktop::single_instance;
using namespace std::chrono_literals;

TEST(SingleInstanceKill, NextStartTakesOverAfterAKillAtAnyMoment) {
  std::string pattern = (fs::temp_directory_path() / "instance-kill-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path base = pattern;
  const fs::path folder = base / "vocarin";
  const si::Options options{folder, 2000ms};
  std::mt19937 random(42);
  std::uniform_int_distribution<int> moment_us(0, 3000);
  constexpr int kKills = 200;
  int killed_holding = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto claim = si::claim(options, {"child"}, "/", [](std::vector<std::string>, std::string) {});
      const char held = claim && claim->first && claim->listener ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    char held = 0;
    if (::read(ready[0], &held, 1) == 1 && held == 'y') ++killed_holding;
    ::close(ready[0]);

    std::atomic<int> messages{0};
    auto first = si::claim(options, {}, "/", [&](std::vector<std::string> args, std::string) {
      if (args == std::vector<std::string>{"second"}) ++messages;
    });
    ASSERT_TRUE(first) << "kill " << kill << ": " << first.error();
    ASSERT_TRUE(first->first) << "kill " << kill << ": the killed instance still counts as running";
    ASSERT_TRUE(first->listener) << "kill " << kill << ": taken over without a channel";
    if (kill % 20 == 0) {
      // The taken-over channel works: a later start hands its arguments on.
      auto second = si::claim(options, {"second"}, "/", [](std::vector<std::string>, std::string) {});
      ASSERT_TRUE(second) << second.error();
      EXPECT_FALSE(second->first);
      for (int i = 0; i < 200 && messages == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(messages, 1);
    }
  }
  std::printf("single instance: %d kills survived (%d while holding the lock), each taken over\n", kKills,
              killed_holding);
  EXPECT_GT(killed_holding, 0);
  fs::remove_all(base);
}

// single-instance-probe FOLDER [ARGS...]
// Claims the instance channel in FOLDER. The first instance prints "first"
// and waits for one message, which its handler hands to the main thread;
// the main thread prints "message ARGS... | CWD | main-thread" and ends.
// A later instance prints nothing of its own and ends with code 0.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "desktop/linux/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  const auto main_thread = std::this_thread::get_id();

  std::vector<std::string> args(argv + 2, argv + argc);
  auto claim = desktop::single_instance::claim(
      {argv[1]}, args, desktop::single_instance::own_working_folder(),
      [&](std::vector<std::string> got, std::string cwd) {
        std::lock_guard lock(mutex);
        tasks.push_back([got, cwd, main_thread] {
          std::string line = "message";
          for (const auto& a : got) line += " " + a;
          line += " | " + cwd + " | ";
          line += std::this_thread::get_id() == main_thread ? "main-thread" : "other-thread";
          std::printf("%s\n", line.c_str());
          std::fflush(stdout);
        });
        ready.notify_one();
      });
  if (!claim) {
    std::fprintf(stderr, "%s\n", claim.error().c_str());
    return 1;
  }
  if (!claim->first) return 0;
  std::printf(claim->listener ? "first\n" : "first without channel\n");
  std::fflush(stdout);
  if (!claim->listener) return 0;
  std::unique_lock lock(mutex);
  ready.wait(lock, [&] { return !tasks.empty(); });
  auto task = std::move(tasks.front());
  lock.unlock();
  task();
  return 0;
}

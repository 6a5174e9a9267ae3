// Pools, the stack-size thread and managed state.
#include "desktop/fatal.hpp"
#include "desktop/managed_state.hpp"
#include "desktop/runtime.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <future>
#include <latch>

namespace desktop {
namespace {

// Checks the thread pools, the large-stack thread and the typed state store on real threads. Tasks
// signal through promises and a latch, and the test thread waits on these before its locals go
// away, since the lambdas capture them by reference. Where a fatal path ends the process, a death
// test matches exit code 101 and the message.
TEST(Runtime, BlockingWorkCompletesWhileEveryAsyncWorkerIsBusy) {
  Runtime rt(Runtime::Options{.async_threads = 2});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch busy(2);
  for (int i = 0; i < 2; ++i) {
    rt.spawn([&busy, released] {
      busy.count_down();
      released.wait();
    });
  }
  // Both workers must be parked before blocking work is queued, or a free one could run it and the
  // test would prove nothing.
  busy.wait();
  std::promise<int> blocking_result;
  rt.spawn_blocking<int>([] { return 42; }, [&blocking_result](int v) { blocking_result.set_value(v); });
  // The blocking part runs now; its continuation waits for a free async worker.
  std::promise<void> ran;
  rt.spawn_blocking([&ran] { ran.set_value(); });
  ran.get_future().wait();
  release.set_value();
  EXPECT_EQ(blocking_result.get_future().get(), 42);
}

TEST(Runtime, AsyncPoolHasAtLeastTwoThreadsAndSurvivesThrowingTasks) {
  Runtime rt;
  EXPECT_GE(rt.async_threads(), 2u);
  std::promise<void> after;
  // An exception that leaves a thread's top function ends the process, so the task queued next
  // completes only if this one is caught.
  rt.spawn([] { throw std::runtime_error("boom"); });
  rt.spawn([&after] { after.set_value(); });
  after.get_future().wait();
}

TEST(Runtime, ItsOwnTaskMayReleaseTheLastOwner) {
  // An application handle kept by a task can be the last one: the runtime
  // then ends on one of its own threads.
  struct LastOwner {
    std::shared_ptr<Runtime> runtime;
    std::promise<void>* ended = nullptr;
    ~LastOwner() {
      // Resetting in the body, not in member destruction, makes the runtime finish ending before
      // the signal goes out.
      runtime.reset();
      ended->set_value();
    }
  };
  std::promise<void> ended;
  auto runtime = std::make_shared<Runtime>(Runtime::Options{.async_threads = 2});
  Runtime* raw = runtime.get();
  auto owner = std::make_shared<LastOwner>();
  owner->runtime = std::move(runtime);
  owner->ended = &ended;
  // After this move the closure holds the last owner, so destroying the task ends the runtime.
  raw->spawn([owner = std::move(owner)] {});
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, IdleBlockingThreadsEnd) {
  Runtime rt(Runtime::Options{.async_threads = 2, .blocking_cap = 4, .blocking_idle = std::chrono::milliseconds(20)});
  std::promise<void> done;
  rt.spawn_blocking([] {}, [&done] { done.set_value(); });
  done.get_future().wait();
  // Polls for at most 500 x 10 ms = 5 s, far above the 20 ms idle limit, and stops early at zero.
  for (int i = 0; i < 500 && rt.blocking_threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rt.blocking_threads(), 0u);
}

TEST(StackThread, HasTheRequestedStackAndUsesIt) {
  std::size_t stack = 0;
  bool used = false;
  run_on_thread_with_stack(0x800000, [&] {
    pthread_attr_t attr;
    // A failed assertion returns from the lambda only; stack then stays 0 and the size check below
    // fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void* addr = nullptr;
    pthread_attr_getstack(&attr, &addr, &stack);
    pthread_attr_destroy(&attr);
    // 6 MiB on the stack: far beyond a default-sized thread's reach.
    volatile char buffer[6 << 20];
    std::memset(const_cast<char*>(buffer), 1, sizeof buffer);
    used = buffer[sizeof buffer - 1] == 1;
  });
  EXPECT_GE(stack, std::size_t{0x800000});
  EXPECT_TRUE(used);
}

TEST(StackThreadDeathTest, ExceptionInsideStopsWith101) {
  EXPECT_EXIT(run_on_thread_with_stack(0x800000, [] { throw std::runtime_error("no assets"); }),
              ::testing::ExitedWithCode(101), "generated application context failed during creation: no assets");
}

struct Flags {
  int value = 0;
};

TEST(ManagedState, FirstRegistrationWinsAndLookupsShareIt) {
  ManagedState state;
  EXPECT_EQ(state.find<Flags>(), nullptr);
  auto first = std::make_shared<Flags>(Flags{1});
  EXPECT_TRUE(state.manage(first));
  // A second object of the same type is refused, so lookups keep giving value 1, not 2.
  EXPECT_FALSE(state.manage(std::make_shared<Flags>(Flags{2})));
  EXPECT_EQ(state.find<Flags>(), first);
  EXPECT_EQ(state.require<Flags>()->value, 1);
}

TEST(ManagedStateDeathTest, MissingRequiredStateNamesTheType) {
  ManagedState state;
  // The pattern is a regular expression, hence the escaped parentheses; renaming or moving Flags
  // breaks the match.
  EXPECT_EXIT(state.require<Flags>(), ::testing::ExitedWithCode(101), "desktop::\\(anonymous namespace\\)::Flags");
}

}  // namespace
}  // namespace desktop

/*
 * Checks how work is spread over threads and how a requested thread count becomes the one in use.
 * The loop tests record which items ran and on which threads, including after a false result or an
 * exception. The count tests measure against the usable CPU count of the process, and one narrows
 * the CPU affinity in a forked child to see that the default follows it. The last two pass a count
 * to a ggml scheduler and then compute a real graph, so that the setting is checked together with
 * a correct result.
 */
#include "threads.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "kit/engine/family_test.hpp"
#include "platform/cpu_count.hpp"
#include "processor_accelerators.hpp"
#include "transcribe.h"

using namespace transcribe;

namespace {

// Records the thread of each item; every item waits (bounded) until
// `expect` items have begun, so that `expect` workers must be running at
// once for all of them to be seen.
struct WorkerCensus {
  explicit WorkerCensus(int expect) : expect(expect) {}
  int expect;
  std::mutex m;
  std::condition_variable cv;
  int begun = 0;
  // A set, so a worker that takes several items is counted once.
  std::set<std::thread::id> ids;

  bool item(int) {
    std::unique_lock lock(m);
    ids.insert(std::this_thread::get_id());
    ++begun;
    cv.notify_all();
    // Waiting releases the mutex, which lets the other workers enter and raise the counter. The
    // time limit turns too few workers into a small census and a failed check instead of a hang.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return begun >= expect; });
    return true;
  }
  std::size_t workers() {
    std::lock_guard lock(m);
    return ids.size();
  }
};

}  // namespace

TEST(ParallelFor, ItemCountsAndWorkers) {
  int calls = 0;
  // The comma expression counts the call and yields true. With no items the body must not run, and
  // the loop still reports success.
  EXPECT_TRUE(parallel_for(0, 4, [&](int) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);

  // Three items can occupy three workers at most, although 16 threads are requested. Each item
  // waits for the other two, so one worker cannot take them all in turn.
  WorkerCensus census(3);
  EXPECT_TRUE(parallel_for(3, 16, [&](int i) { return census.item(i); }));
  EXPECT_EQ(census.workers(), 3u);

  std::vector<int> order;
  std::set<std::thread::id> ids;
  // With one thread the items run in index order on the calling thread, which is why the body may
  // touch the vector and the set without a lock.
  EXPECT_TRUE(parallel_for(10, 1, [&](int i) {
    order.push_back(i);
    ids.insert(std::this_thread::get_id());
    return true;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ParallelFor, FalseItemDoesNotStopTheLoop) {
  // Covers both the single-threaded and the multi-threaded case. Item 2 reports failure, yet 3 and
  // 4 must still run, and only the overall result becomes false.
  for (int threads : {1, 3}) {
    std::mutex m;
    std::set<int> seen;
    bool ok = parallel_for(5, threads, [&](int i) {
      std::lock_guard lock(m);
      seen.insert(i);
      return i != 2;
    });
    EXPECT_FALSE(ok) << threads;
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4})) << threads;
  }
}

TEST(ParallelFor, ExceptionAfterAllWorkersFinish) {
  std::mutex m;
  std::set<int> seen;
  EXPECT_THROW(parallel_for(20, 4,
                            [&](int i) {
                              // Item 1 throws before it is recorded, so 19 of the 20 items can be
                              // seen. The short sleep in the others keeps work pending while the
                              // exception is under way.
                              if (i == 1) throw std::runtime_error("item 1");
                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              std::lock_guard lock(m);
                              seen.insert(i);
                              return true;
                            }),
               std::runtime_error);
  // Every other item was still processed by the remaining workers.
  EXPECT_EQ(seen.size(), 19u);

  // With a single thread no other worker can carry on, so the exception ends the loop: 0 and 1 are
  // recorded, 2 to 4 never start.
  std::vector<int> single;
  EXPECT_THROW(parallel_for(5, 1,
                            [&](int i) {
                              single.push_back(i);
                              if (i == 1) throw std::runtime_error("item 1");
                              return true;
                            }),
               std::runtime_error);
  EXPECT_EQ(single, (std::vector<int>{0, 1}));
}

TEST(RunParallel, LowestWorkerExceptionWins) {
  try {
    // Workers 2 and 3 both throw, in no fixed order. The caller must get the one with the lower
    // index, which keeps the reported error the same from run to run.
    run_parallel(4, [](int w) {
      if (w >= 2) throw std::runtime_error("worker " + std::to_string(w));
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "worker 2");
  }
}

TEST(Threads, ResolveAgainstUsableCount) {
  const int usable = usable_cpu_count();
  ASSERT_GE(usable, 1);
  // Zero and negative requests mean the default, and larger ones are cut to the usable count. With
  // 4 usable CPUs, 1004 and 8 both become 4; with 16, a request for 8 stays 8.
  EXPECT_EQ(resolve_n_threads(0), usable);
  EXPECT_EQ(resolve_n_threads(-3), usable);
  EXPECT_EQ(resolve_n_threads(usable + 1000), usable);
  EXPECT_EQ(resolve_n_threads(8), std::min(8, usable));
  // On a single CPU the request would be 0, which means the default and gives 1, so the comparison
  // would not hold.
  if (usable > 1) {
    EXPECT_EQ(resolve_n_threads(usable - 1), usable - 1);
  }
}

TEST(Threads, NarrowedAffinityDecidesTheDefaultWorkers) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int want = std::min(4, CPU_COUNT(&all));
  // The affinity is changed in a child process so that later tests keep the original CPUs. The
  // child leaves through _exit, which skips the exit handlers inherited from the test runner, and
  // codes 10 to 13 tell which step failed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    // Takes the first CPUs that are really allowed, since their numbers need not start at 0: from
    // {2, 3, 5, 7, 9} with four wanted, the mask becomes {2, 3, 5, 7}.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < want; ++cpu)
      if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &narrow), ++taken;
    if (sched_setaffinity(0, sizeof narrow, &narrow) != 0) _exit(10);
    if (usable_cpu_count() != want) _exit(11);
    if (resolve_n_threads(0) != want) _exit(12);
    WorkerCensus census(want);
    // A thread count of 0 asks for the default. The one item more than the wanted workers gives a
    // surplus worker something to run, which would show up in the census.
    parallel_for(want + 1, 0, [&](int i) { return census.item(i); });
    _exit(census.workers() == static_cast<std::size_t>(want) ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no valid exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Threads, SchedulerThreadCounts) {
  // Without a scheduler the call still returns the resolved count. The default is at most 8, but
  // an explicit 3 is kept even on a machine with fewer CPUs, unlike in resolve_n_threads.
  EXPECT_EQ(sched_set_n_threads(nullptr, 0), std::min(8, usable_cpu_count()));
  EXPECT_EQ(sched_set_n_threads(nullptr, 3), 3);

  // A fatal assertion inside a helper only returns from that helper; this wrapper makes it end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(testkit::family::init_cpu_backends());
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ASSERT_NE(dev, nullptr);
  ggml_backend_t cpu = ggml_backend_dev_init(dev, nullptr);
  ASSERT_NE(cpu, nullptr);
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
  ASSERT_NE(sched, nullptr);

  // A request far above what ggml can start is capped, and ggml then computes.
  EXPECT_EQ(sched_set_n_threads(sched, 100000), GGML_MAX_N_THREADS);

  ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  ggml_set_input(a);
  ggml_set_input(b);
  ggml_tensor* sum = ggml_add(ctx, a, b);
  ggml_set_output(sum);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, sum);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
  const float av[4] = {1, 2, 3, 4}, bv[4] = {10, 20, 30, 40};
  // The context was made without data memory, so the inputs can be filled only after the scheduler
  // has allocated the graph.
  ggml_backend_tensor_set(a, av, 0, sizeof av);
  ggml_backend_tensor_set(b, bv, 0, sizeof bv);
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
  float out[4];
  ggml_backend_tensor_get(sum, out, 0, sizeof out);
  EXPECT_EQ(out[3], 44.0f);

  EXPECT_EQ(sched_set_n_threads(sched, 2), 2);
  // The scheduler goes before the backend it was built on.
  ggml_free(ctx);
  ggml_backend_sched_free(sched);
  ggml_backend_free(cpu);
}

// The BLAS library keeps the session's count through a pass on the BLAS
// backend: OpenBLAS's OpenMP build would otherwise take the calling
// thread's OpenMP count (every processor) at its first product.
TEST(Threads, BlasLibraryKeepsTheSessionCountAfterAPass) {
  ASSERT_NO_FATAL_FAILURE(testkit::family::init_cpu_backends());
  ggml_backend_dev_t blas_dev = ggml_backend_dev_by_name("BLAS");
  if (blas_dev == nullptr) GTEST_SKIP() << "no BLAS backend registered: the BLAS library's thread count is not checked";
  ggml_backend_t blas = ggml_backend_dev_init(blas_dev, nullptr);
  ggml_backend_t cpu = ggml_backend_dev_init(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr);
  ASSERT_NE(blas, nullptr);
  ASSERT_NE(cpu, nullptr);
  // Order is priority: the scheduler prefers the earlier backend for operations it supports, and
  // ggml requires the CPU backend to be last.
  ggml_backend_t backends[] = {blas, cpu};
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 2, 64, false, false);
  ASSERT_NE(sched, nullptr);

  // A product large enough for the BLAS backend to take it and for OpenBLAS
  // to split it over threads (it computes small ones on the calling thread
  // without looking at its count).
  constexpr int kN = 512;
  ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kN, kN);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kN, kN);
  ggml_set_input(a);
  ggml_set_input(b);
  ggml_tensor* product = ggml_mul_mat(ctx, a, b);
  ggml_set_output(product);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, product);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
  // Proves that the product really runs on the BLAS backend; on the CPU backend the check of the
  // library's count would say nothing about a pass.
  ASSERT_EQ(ggml_backend_sched_get_tensor_backend(sched, product), blas);
  const std::vector<float> ones(kN * kN, 1.0f);
  ggml_backend_tensor_set(a, ones.data(), 0, ones.size() * sizeof(float));
  ggml_backend_tensor_set(b, ones.data(), 0, ones.size() * sizeof(float));

  // Goes up and back down, so a count left over from the pass before is noticed. The library's
  // count is read after computing, because the pass is what could change it. On a single CPU the
  // library is expected to stay at 1 even for n = 2, though the scheduler call returns 2.
  for (int n : {1, 2, 1}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(sched_set_n_threads(sched, n), n);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    float corner = 0.0f;
    ggml_backend_tensor_get(product, &corner, 0, sizeof corner);
    // Each element is a row of 512 ones times a column of 512 ones, so it is 512, which a float
    // holds exactly.
    EXPECT_EQ(corner, static_cast<float>(kN));
    EXPECT_EQ(blas_library_threads(), std::min(n, usable_cpu_count()));
  }
  ggml_free(ctx);
  ggml_backend_sched_free(sched);
  ggml_backend_free(cpu);
  ggml_backend_free(blas);
}

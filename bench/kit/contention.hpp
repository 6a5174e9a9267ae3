// Contention mode of the engine benchmarks. With --contention (half the
// processors) or --contention=N on the command line, the cases that take
// part time their work twice in a row: alone, then beside N threads that
// each keep a processor busy, as a build or a browser does beside a
// dictation. They report the busy run under their usual names and counters,
// plus `quiet_ms` (the same case alone, measured just before) and
// `slowdown` (busy over quiet). Without the flag nothing changes.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace bench_contention {

// Busy threads of the contention mode; 0 when it is off.
inline int& busy_count() {
  static int n = 0;
  return n;
}

// Takes the flag out of the arguments before the benchmark library sees
// them.
inline void take_flag(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--contention") {
      busy_count() = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
    } else if (arg.starts_with("--contention=")) {
      busy_count() = std::max(1, std::atoi(argv[i] + std::string_view("--contention=").size()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
}

// Threads that spin on arithmetic until destroyed.
class BusyThreads {
 public:
  explicit BusyThreads(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        double x = 1.0;
        while (!stop_.load(std::memory_order_relaxed)) {
          x = x * 1.0000001 + 1e-9;
          benchmark::DoNotOptimize(x);
        }
      });
  }
  ~BusyThreads() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Put around a case's timed loop. In contention mode the constructor times
// `pass` (one pass of the case's work, in seconds; negative when it failed)
// as many times as the case iterates, alone, and then starts the busy
// threads; `report` stops them and adds the counters.
class Scope {
 public:
  template <class Pass>
  Scope(const benchmark::State& state, Pass&& pass) {
    if (busy_count() == 0) return;
    const auto n = std::max<benchmark::IterationCount>(1, state.max_iterations);
    double total = 0.0;
    for (benchmark::IterationCount i = 0; i < n; ++i) {
      const double s = pass();
      if (s < 0.0) return;
      total += s;
    }
    quiet_s_ = total / static_cast<double>(n);
    busy_.emplace(busy_count());
  }

  // `seconds` is the busy run's time of one pass.
  void report(benchmark::State& state, double seconds) {
    busy_.reset();
    if (quiet_s_ <= 0.0 || seconds <= 0.0) return;
    state.counters["quiet_ms"] = quiet_s_ * 1e3;
    state.counters["slowdown"] = seconds / quiet_s_;
    state.counters["busy_threads"] = busy_count();
  }

 private:
  double quiet_s_ = 0.0;
  std::optional<BusyThreads> busy_;
};

}  // namespace bench_contention

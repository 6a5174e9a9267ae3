#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include <ggml.h>

#include "platform/cpu_count.hpp"
#include "platform/module_loader.hpp"

namespace transcribe {

int resolve_n_threads(int requested) {
  const int usable = usable_cpu_count();
  return (requested > 0 && requested < usable) ? requested : usable;
}

int sched_thread_count(int requested) {
  const int n = requested < 1 ? std::clamp(usable_cpu_count(), 1, 8) : requested;
  return std::min(n, GGML_MAX_N_THREADS);
}

int sched_set_n_threads(ggml_backend_sched_t sched, int n) {
  n = sched_thread_count(n);
  if (!sched) return n;
  using set_n_threads_fn = void (*)(ggml_backend_t, int);
  bool has_blas = false;
  const int count = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < count; ++i) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
    if (!backend) continue;
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (!dev) continue;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    if (!reg) continue;
    has_blas = has_blas || std::strcmp(ggml_backend_reg_name(reg), "BLAS") == 0;
    auto fn = reinterpret_cast<set_n_threads_fn>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn) fn(backend, n);
  }
  // ggml's BLAS backend converts with the count it is given but leaves the
  // BLAS library's own thread count alone, so its products would use every
  // processor whatever the session asked for. OpenBLAS's OpenMP build keeps
  // the count of the calling thread: the thread that computes the graphs
  // sets it here. The library is loaded with the BLAS backend, so it is
  // looked up once, and only for schedulers that have that backend.
  using set_blas_threads_fn = void (*)(int);
  static std::atomic<set_blas_threads_fn> set_blas_threads{nullptr};
  if (has_blas) {
    set_blas_threads_fn f = set_blas_threads.load(std::memory_order_acquire);
    if (f == nullptr) {
      f = reinterpret_cast<set_blas_threads_fn>(
          platform::loaded_library_symbol("libopenblas.so.0", "openblas_set_num_threads"));
      set_blas_threads.store(f, std::memory_order_release);
    }
    if (f) f(n);
  }
  return n;
}

void run_parallel(int n_workers, const std::function<void(int)>& job) {
  if (n_workers <= 1) {
    job(0);
    return;
  }
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n_workers));
  std::exception_ptr start_failure;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n_workers - 1));
  auto guarded = [&](int w) {
    try {
      job(w);
    } catch (...) {
      errors[static_cast<std::size_t>(w)] = std::current_exception();
    }
  };
  for (int w = 1; w < n_workers; ++w) {
    try {
      threads.emplace_back(guarded, w);
    } catch (...) {
      start_failure = std::current_exception();
      break;
    }
  }
  if (!start_failure) guarded(0);
  for (auto& t : threads) t.join();
  if (start_failure) std::rethrow_exception(start_failure);
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

void run_parallel(int n_workers, ParallelJob& job) {
  run_parallel(n_workers, [&job](int) {
    for (;;) {
      const int i = job.next.fetch_add(1);
      if (i >= job.count) return;
      if (!job.fn(i)) job.all_succeeded.store(false);
    }
  });
}

bool parallel_for(int n_items, int max_threads, std::function<bool(int)> fn) {
  if (n_items < 1) return true;
  if (max_threads < 1) max_threads = std::max(1, usable_cpu_count());
  ParallelJob job;
  job.count = n_items;
  job.fn = std::move(fn);
  run_parallel(std::max(1, std::min(max_threads, n_items)), job);
  return job.all_succeeded.load();
}

}  // namespace transcribe

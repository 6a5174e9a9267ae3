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
#include "processor_accelerators.hpp"

namespace transcribe {

int resolve_n_threads(int requested) {
  const int usable = usable_cpu_count();
  return (requested > 0 && requested < usable) ? requested : usable;
}

int sched_thread_count(int requested, int usable_cpus) {
  const int n = requested < 1 ? std::clamp(usable_cpus, 1, 8) : requested;
  return std::min(n, GGML_MAX_N_THREADS);
}

namespace {

// The thread-count procedures of the BLAS library behind ggml's BLAS backend
// and of the OpenMP runtime it computes with. Both libraries are loaded
// with the BLAS backend, before any scheduler can hold it, so one look-up
// serves the process.
struct BlasThreadProcs {
  void (*omp_set_num_threads)(int) = nullptr;
  void (*blas_set_num_threads)(int) = nullptr;
  int (*blas_get_num_threads)() = nullptr;
};

const BlasThreadProcs& blas_thread_procs() {
  static const BlasThreadProcs procs = [] {
    BlasThreadProcs p;
    p.omp_set_num_threads = reinterpret_cast<void (*)(int)>(
        platform::loaded_library_symbol("libgomp.so.1", "omp_set_num_threads"));
    p.blas_set_num_threads = reinterpret_cast<void (*)(int)>(
        platform::loaded_library_symbol("libopenblas.so.0", "openblas_set_num_threads"));
    p.blas_get_num_threads = reinterpret_cast<int (*)()>(
        platform::loaded_library_symbol("libopenblas.so.0", "openblas_get_num_threads"));
    return p;
  }();
  return procs;
}

bool is_blas_registry(ggml_backend_reg_t reg) {
  const char* name = ggml_backend_reg_name(reg);
  return name != nullptr && std::strcmp(name, "BLAS") == 0;
}

}  // namespace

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
    has_blas = has_blas || is_blas_registry(reg);
    auto fn = reinterpret_cast<set_n_threads_fn>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn) fn(backend, n);
  }
  if (has_blas) set_blas_library_threads(n);
  return n;
}

void set_blas_library_threads(int n) {
  // ggml's BLAS backend converts with the count it is given but leaves the
  // BLAS library's own count alone. OpenBLAS's OpenMP build, at every
  // product, replaces its count with the OpenMP count of the calling thread
  // (by default every processor), so a count set only through
  // openblas_set_num_threads lasts until the next product: a session of one
  // thread multiplied on all eight, and under load those threads waited for
  // each other on the processors that were left. The thread that computes
  // the graphs sets both here; ggml's CPU backend names its own team size,
  // so the OpenMP count only reaches the BLAS library.
  const BlasThreadProcs& procs = blas_thread_procs();
  if (procs.omp_set_num_threads != nullptr) procs.omp_set_num_threads(n);
  if (procs.blas_set_num_threads != nullptr) procs.blas_set_num_threads(n);
}

int blas_library_threads() {
  const BlasThreadProcs& procs = blas_thread_procs();
  return procs.blas_get_num_threads != nullptr ? procs.blas_get_num_threads() : 0;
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

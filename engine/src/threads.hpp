// Thread services of the engine: the usable thread count, a thread count
// applied to every backend of a ggml scheduler, and a parallel loop over
// items. Threads are started per call and joined before the call returns.
#pragma once

#include <atomic>
#include <functional>

#include <ggml-backend.h>

#include "platform/cpu_count.hpp"

namespace transcribe {

// The requested count when 0 < requested < usable processors, else the
// usable count.
int resolve_n_threads(int requested);

// The count sched_set_n_threads applies for `requested`; below 1 that is
// the usable processors (`usable_cpus`, by default this process's) up to 8.
int sched_thread_count(int requested, int usable_cpus = usable_cpu_count());

// Applies `n` threads to every backend of `sched` that offers
// "ggml_backend_set_n_threads" and returns the count applied. Below 1 the
// count is the usable count clamped to 1..8; it is never above
// GGML_MAX_N_THREADS, the most ggml's CPU backend can start. The BLAS
// library behind the BLAS backend, when loaded, takes the same count for the
// products that the calling thread computes.
int sched_set_n_threads(ggml_backend_sched_t sched, int n);

// Shared by all workers of one parallel_for call.
struct ParallelJob {
  std::atomic<int> next{0};
  int count = 0;
  std::function<bool(int)> fn;
  std::atomic<bool> all_succeeded{true};
};

// Calls fn(i) for every i in [0, n_items) on up to max_threads workers (the
// usable count when below 1); true when every call returned true. An
// exception from fn is rethrown once all workers have been joined.
bool parallel_for(int n_items, int max_threads, std::function<bool(int)> fn);

// Runs the job's worker loop on n_workers workers (the caller is worker 0).
void run_parallel(int n_workers, ParallelJob& job);

// Runs job(w) for every worker index w in [0, n_workers): index 0 on the
// calling thread, the others on threads of their own. Every worker's
// exception is kept in its index's slot; after all started threads are
// joined, a failure to start a thread is rethrown, else the exception of the
// lowest index.
void run_parallel(int n_workers, const std::function<void(int)>& job);

}  // namespace transcribe

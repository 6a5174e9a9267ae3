// The accelerator backends of the processor path (BLAS beside the CPU
// backend): which schedulers compute with them (devices.cpp), and the
// thread count of the BLAS library they compute with (threads.cpp).
#pragma once

#include "devices.hpp"
#include "platform/cpu_count.hpp"

#include <ggml-backend.h>

#include <vector>

namespace transcribe {

// The most threads at which a model on the processor computes with its
// accelerator backends beside the CPU backend: half the processors the
// process may run on, at least one. Above it the CPU backend alone computes.
// The BLAS library runs each product as an OpenMP team whose barriers wait
// for every member, so it loses only when its threads and other programs'
// together outnumber the processors: one preempted member stalls the whole
// team. With half the processors left to others it stays ahead. Whisper's
// base encoder beside four busy threads on 8 cores: 4 threads with BLAS
// 0.99 s against 1.29 s for the CPU alone, 8 threads 5.0 s against 1.7 s;
// on 4 of the cores beside two busy threads: 2 threads 1.39 against 2.28 s,
// 4 threads 4.6 against 3.0 s. Quiet, BLAS on every processor was at best
// a third faster (8 threads: 0.70 against 1.07 s on another machine, equal
// on a second), and beside the busy threads it took up to three times as
// long.
int accel_max_threads(int usable_cpus);

// Whether a scheduler of the model computes with its accelerator backends:
// a CPU primary with accelerators beside it, float matrices (quantized ones
// stay with the CPU backend's kernels, which quantize the activations too,
// where an accelerator would dequantize and multiply exactly and so move
// the results), and a thread count (as sched_set_n_threads applies it) of
// at most accel_max_threads(usable_cpus).
bool cpu_accelerators_used(const ModelDevices& devices, bool quantized_matrices, int n_threads,
                           int usable_cpus = usable_cpu_count());

// The backends of such a scheduler: the model's list, or the CPU primary
// alone on the processor where cpu_accelerators_used does not hold. A GPU
// primary keeps the model's list.
std::vector<ggml_backend_t> scheduler_backends(const ModelDevices& devices, bool quantized_matrices, int n_threads,
                                               int usable_cpus = usable_cpu_count());

// Whether any tensor of a model's weight context has a quantized type: what
// a family passes as `quantized_matrices` when its weights share one
// context. False for a null context.
bool quantized_weights(const ggml_context* weights);

// Gives the BLAS library (and the OpenMP runtime it computes with) `n`
// threads for the products of the calling thread; nothing when no BLAS
// library is loaded. sched_set_n_threads calls it for schedulers that hold
// the BLAS backend.
void set_blas_library_threads(int n);

// The thread count the BLAS library reports now; 0 when none is loaded.
int blas_library_threads();

}  // namespace transcribe

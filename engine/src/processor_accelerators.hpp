// The accelerator backends of the processor path (BLAS beside the CPU
// backend): which schedulers compute with them (devices.cpp), and the
// thread count of the BLAS library they compute with (threads.cpp).
#pragma once

#include "devices.hpp"

#include <ggml-backend.h>

#include <vector>

namespace transcribe {

// The most threads at which a model on the processor computes with its
// accelerator backends beside the CPU backend; above it the CPU backend
// alone computes. Beside other busy programs the BLAS path's many short
// parallel products wait on each other more than the CPU backend's kernels
// do. Whisper's encoder beside four busy threads on an 8-core machine that
// others loaded too: at 4 threads tiny took 6.9 s against 5.8 s with the CPU
// alone (26.5 against 9.9 s with the OpenMP runtime's default spin); at 2
// threads BLAS was ahead with a short spin (tiny 7.8 against 8.9 s, base
// 14.7 against 15.4 s) and behind without (tiny 7.2 against 5.9 s); at one
// thread, with no team to wait for, it stayed about twice as fast (base
// 14.9 against 29.1 s), as on an idle machine.
inline constexpr int kAccelMaxThreads = 1;

// Whether a scheduler of the model computes with its accelerator backends:
// a CPU primary with accelerators beside it, float matrices (quantized ones
// stay with the CPU backend's kernels, which quantize the activations too,
// where an accelerator would dequantize and multiply exactly and so move
// the results), and a thread count (as sched_set_n_threads applies it) of
// at most kAccelMaxThreads.
bool cpu_accelerators_used(const ModelDevices& devices, bool quantized_matrices, int n_threads);

// The backends of such a scheduler: the model's list, or the CPU primary
// alone on the processor where cpu_accelerators_used does not hold. A GPU
// primary keeps the model's list.
std::vector<ggml_backend_t> scheduler_backends(const ModelDevices& devices, bool quantized_matrices, int n_threads);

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

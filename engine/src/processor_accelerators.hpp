// The accelerator backends of the processor path (BLAS beside the CPU
// backend): which schedulers compute with them (devices.cpp), and the
// thread count of the BLAS library they compute with (threads.cpp).
#pragma once

#include "devices.hpp"

#include <ggml-backend.h>

#include <vector>

namespace transcribe {

// The most threads at which a model on the processor computes with its
// accelerator backends beside the CPU backend: above it the CPU backend's
// own kernels are faster.
inline constexpr int kAccelMaxThreads = 4;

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

// Gives the BLAS library (and the OpenMP runtime it computes with) `n`
// threads for the products of the calling thread; nothing when no BLAS
// library is loaded. sched_set_n_threads calls it for schedulers that hold
// the BLAS backend.
void set_blas_library_threads(int n);

// The thread count the BLAS library reports now; 0 when none is loaded.
int blas_library_threads();

}  // namespace transcribe

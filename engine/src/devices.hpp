// Compute devices of ggml's registry and the choice of a model's backends.
#pragma once

#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe {

// Backend kinds of the engine.
enum BackendKind : int32_t {
  kKindUnknown = 0,
  kKindCpu = 1,
  kKindMetal = 2,
  kKindVulkan = 3,
  kKindCuda = 4,
  kKindRocm = 5,
  kKindSycl = 6,
  kKindAccel = 7,
  kKindGpu = 8,
};

// "unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel",
// "gpu"; "unknown" for any other value.
const char* backend_kind_name(int32_t kind) noexcept;

// The devices selection runs over: ggml's registry in real use, a scripted
// list in tests.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual size_t count() = 0;
  virtual ggml_backend_dev_t get(size_t index) = 0;
  virtual enum ggml_backend_dev_type type(ggml_backend_dev_t dev) = 0;
  virtual const char* name(ggml_backend_dev_t dev) = 0;
  // Name of the backend registry that owns the device.
  virtual const char* registry_name(ggml_backend_dev_t dev) = 0;
  // ggml's device init with no parameters; null on failure.
  virtual ggml_backend_t init(ggml_backend_dev_t dev) = 0;
  // Frees a backend that init returned.
  virtual void release(ggml_backend_t backend) = 0;

  bool is_registered(ggml_backend_dev_t dev);
};

// ggml's registry (registering the default backends on first use).
DeviceSource& registry_devices();

// null device 0; CPU 1; accelerator 7; GPU and integrated GPU by the
// registry name's prefix ("MTL"/"Metal" 2, "Vulkan" 3, "CUDA" 4, "ROCm" 5,
// "SYCL" 6, else 8); any other type 0.
int32_t backend_kind_of_device(DeviceSource& source, ggml_backend_dev_t dev);
int32_t backend_kind_of_device(ggml_backend_dev_t dev);

// The backends of one model. The model owns every entry of `backends` and
// frees them from the last to the first; `primary` is one of them.
struct ModelDevices {
  int32_t request = 0;
  ggml_backend_t primary = nullptr;
  int32_t primary_kind = kKindUnknown;
  // Scheduler order: the primary (unless it is the CPU), the accelerators,
  // the CPU backend last.
  std::vector<ggml_backend_t> backends;
};

// Frees the backends of a model, last to first, through safe_backend_free,
// and clears the record.
void free_model_backends(ModelDevices& devices) noexcept;

// Turns a backend request (0..6) and an optional device handle into the
// model's backends; `log_name` (the family) prefixes every message.
transcribe_status select_model_devices(DeviceSource& source, int32_t request, ggml_backend_dev_t device,
                                       const char* log_name, ModelDevices& out);
transcribe_status select_model_devices(int32_t request, ggml_backend_dev_t device, const char* log_name,
                                       ModelDevices& out);

transcribe_status select_given_device(DeviceSource& source, int32_t request, ggml_backend_dev_t device,
                                      const char* log_name, ModelDevices& out);

// The first GPU (discrete before integrated) of the wanted kind (8: any)
// that initialises; null when none does.
ggml_backend_t pick_gpu_backend(DeviceSource& source, int32_t kind, const char* log_name,
                                int32_t* out_kind);

// Appends an initialised backend for every accelerator device.
void add_accel_backends(DeviceSource& source, std::vector<ggml_backend_t>& backends,
                        const char* log_name);

// The first CPU device's backend (not subject to the init fault switch);
// null with a level-3 line on failure. Families that need a private CPU
// backend call it too.
ggml_backend_t init_cpu_backend(DeviceSource& source, const char* log_name);
ggml_backend_t init_cpu_backend(const char* log_name);

// Initialises a device; a thrown exception (or the TRANSCRIBE_TEST_DEV_INIT_THROW
// fault) is logged as a warning and gives null.
ggml_backend_t init_device_guarded(DeviceSource& source, ggml_backend_dev_t dev, const char* log_name);

// True when TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM names this device ("*" or
// a part of its name).
bool metal_lacks_simdgroup_mm(const char* device_name);

// Procedures that the CPU backend's registry offers by name; null where the
// backend's registry has none (the Vulkan registry answers null to all).
struct BackendProcs {
  void (*set_n_threads)(ggml_backend_t backend, int n_threads) = nullptr;
  ggml_threadpool_t (*threadpool_new)(struct ggml_threadpool_params* params) = nullptr;
  void (*threadpool_free)(ggml_threadpool_t pool) = nullptr;
  void (*set_threadpool)(ggml_backend_t backend, ggml_threadpool_t pool) = nullptr;
};
BackendProcs backend_procs(ggml_backend_t backend);

// Whether a handle from the C interface is one of ggml's registered devices.
bool device_registered(ggml_backend_dev_t dev);

transcribe_status device_get_info_impl(const transcribe_device* device, transcribe_device_info* info);

}  // namespace transcribe

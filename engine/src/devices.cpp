/*
 * Builds the ordered list of ggml backends that one model runs on, from a backend request and an
 * optional device handle, and answers the device queries of the C interface. Selection reaches
 * devices through a DeviceSource, so the same logic runs over ggml's registry or a scripted list.
 * select_model_devices clears the record, then either hands over to select_given_device or
 * combines the GPU, accelerator and CPU helpers, appending so that the CPU backend comes last. The
 * thread count and weight types later decide whether a CPU model schedules on its accelerators. A
 * selection that fails midway leaves the backends it already opened in the record, so
 * free_model_backends belongs on that path too.
 */
#include "devices.hpp"

#include "backends.hpp"
#include "c_interface.hpp"
#include "env.hpp"
#include "log.hpp"
#include "processor_accelerators.hpp"
#include "teardown.hpp"
#include "threads.hpp"
#include "weight_storage.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace transcribe {
namespace {

// Holds no state of its own. Only count and get make sure the default backends are registered; the
// other methods take a handle and expect that to have happened.
class RegistryDevices final : public DeviceSource {
 public:
  size_t count() override {
    ensure_default_backends();
    return ggml_backend_dev_count();
  }
  ggml_backend_dev_t get(size_t index) override {
    ensure_default_backends();
    return ggml_backend_dev_get(index);
  }
  enum ggml_backend_dev_type type(ggml_backend_dev_t dev) override { return ggml_backend_dev_type(dev); }
  const char* name(ggml_backend_dev_t dev) override { return ggml_backend_dev_name(dev); }
  // Null when the device has no registry; backend_kind_of_device copes with that.
  const char* registry_name(ggml_backend_dev_t dev) override {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    return reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
  }
  ggml_backend_t init(ggml_backend_dev_t dev) override { return ggml_backend_dev_init(dev, nullptr); }
  void release(ggml_backend_t backend) override { safe_backend_free(backend); }
};

// Gives a string that can go straight into a %s. The fault switches are matched against the raw
// name instead, so the "?" placeholder never takes part in a match.
const char* name_or_unknown(DeviceSource& source, ggml_backend_dev_t dev) {
  const char* name = source.name(dev);
  return (name != nullptr && name[0] != '\0') ? name : "?";
}

// A fault switch that names a device: "*" or a part of its name.
bool switch_names_device(const char* variable, const char* device_name) {
  const char* value = env_str(variable);
  if (value == nullptr) return false;
  if (std::strcmp(value, "*") == 0) return true;
  // A case-sensitive substring match: "Vulkan" matches a device called "Vulkan0", "vulkan" does
  // not. A device without a name is reached only by "*".
  return device_name != nullptr && std::strstr(device_name, value) != nullptr;
}

// The kind a request demands; 0 for "any".
int32_t demanded_kind(int32_t request) {
  // Both CPU requests demand the same kind; they differ only in whether accelerators are added.
  // The automatic request falls to the default, so callers must test for it before comparing
  // kinds.
  switch (request) {
    case TRANSCRIBE_BACKEND_CPU:
    case TRANSCRIBE_BACKEND_CPU_ACCEL: return kKindCpu;
    case TRANSCRIBE_BACKEND_METAL: return kKindMetal;
    case TRANSCRIBE_BACKEND_VULKAN: return kKindVulkan;
    case TRANSCRIBE_BACKEND_CUDA: return kKindCuda;
    case TRANSCRIBE_BACKEND_ROCM: return kKindRocm;
    default: return kKindUnknown;
  }
}

}  // namespace

const char* backend_kind_name(int32_t kind) noexcept {
  switch (kind) {
    case kKindCpu: return "cpu";
    case kKindMetal: return "metal";
    case kKindVulkan: return "vulkan";
    case kKindCuda: return "cuda";
    case kKindRocm: return "rocm";
    case kKindSycl: return "sycl";
    case kKindAccel: return "accel";
    case kKindGpu: return "gpu";
    default: return "unknown";
  }
}

// Compares pointers only and never looks inside dev, so a handle from the C interface can be
// checked before ggml is asked about it.
bool DeviceSource::is_registered(ggml_backend_dev_t dev) {
  if (dev == nullptr) return false;
  const size_t n = count();
  for (size_t i = 0; i < n; ++i)
    if (get(i) == dev) return true;
  return false;
}

DeviceSource& registry_devices() {
  // Built on the first call, which C++ makes thread-safe, and shared by every later caller.
  static RegistryDevices source;
  return source;
}

int32_t backend_kind_of_device(DeviceSource& source, ggml_backend_dev_t dev) {
  if (dev == nullptr) return kKindUnknown;
  switch (source.type(dev)) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return kKindCpu;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return kKindAccel;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU: {
      const char* reg = source.registry_name(dev);
      // A string_view must not be built from null, hence the empty string. It matches no prefix,
      // so a GPU without a registry name ends up as kKindGpu.
      const std::string_view name = reg != nullptr ? reg : "";
      if (name.starts_with("MTL") || name.starts_with("Metal")) return kKindMetal;
      if (name.starts_with("Vulkan")) return kKindVulkan;
      if (name.starts_with("CUDA")) return kKindCuda;
      if (name.starts_with("ROCm")) return kKindRocm;
      if (name.starts_with("SYCL")) return kKindSycl;
      return kKindGpu;
    }
    default: return kKindUnknown;
  }
}

int32_t backend_kind_of_device(ggml_backend_dev_t dev) { return backend_kind_of_device(registry_devices(), dev); }

// Half the usable processors, but at least one: 8 gives 4, and 1 gives 1 rather than 0.
int accel_max_threads(int usable_cpus) { return std::max(1, usable_cpus / 2); }

// More than one backend under a CPU primary means that accelerators were opened. They are used
// only with unquantized matrices and a modest thread count: with 8 usable processors, a scheduled
// count of 4 keeps them and 5 drops them.
bool cpu_accelerators_used(const ModelDevices& devices, bool quantized_matrices, int n_threads, int usable_cpus) {
  return devices.primary_kind == kKindCpu && devices.backends.size() > 1 && !quantized_matrices &&
         sched_thread_count(n_threads, usable_cpus) <= accel_max_threads(usable_cpus);
}

// The returned handles are borrowed; `devices` still owns them. Accelerators left out here stay
// open, so a later call with fewer threads can include them again. A model with a GPU primary gets
// its full list whatever the thread count.
std::vector<ggml_backend_t> scheduler_backends(const ModelDevices& devices, bool quantized_matrices, int n_threads,
                                               int usable_cpus) {
  if (devices.primary_kind != kKindCpu || cpu_accelerators_used(devices, quantized_matrices, n_threads, usable_cpus))
    return devices.backends;
  return {devices.primary};
}

// One quantized tensor is enough; a null context counts as unquantized.
bool quantized_weights(const ggml_context* weights) {
  if (weights == nullptr) return false;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t))
    if (ggml_is_quantized(t->type)) return true;
  return false;
}

// The primary is also an entry of the list, so it is only reset here; freeing it separately would
// free it twice. Clearing the list makes a second call harmless. `request` keeps its value.
void free_model_backends(ModelDevices& devices) noexcept {
  for (auto it = devices.backends.rbegin(); it != devices.backends.rend(); ++it) safe_backend_free(*it);
  devices.backends.clear();
  devices.primary = nullptr;
  devices.primary_kind = kKindUnknown;
}

bool metal_lacks_simdgroup_mm(const char* device_name) {
  return switch_names_device("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", device_name);
}

ggml_backend_t init_device_guarded(DeviceSource& source, ggml_backend_dev_t dev, const char* log_name) {
  // Looked up outside the try block so that both handlers can print it.
  const char* name = name_or_unknown(source, dev);
  try {
    // Thrown inside the try block so that the injected fault takes the same path as a real
    // exception from init. A plain null from init is returned without a message, and callers treat
    // both cases alike.
    if (switch_names_device("TRANSCRIBE_TEST_DEV_INIT_THROW", source.name(dev)))
      throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
    return source.init(dev);
  } catch (const std::exception& e) {
    transcribe_log(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", log_name, name,
                   e.what());
  } catch (...) {
    transcribe_log(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it",
                   log_name, name);
  }
  return nullptr;
}

// Calls init directly, so an exception it throws reaches the caller, unlike with
// init_device_guarded.
ggml_backend_t init_cpu_backend(DeviceSource& source, const char* log_name) {
  const size_t n = source.count();
  for (size_t i = 0; i < n; ++i) {
    ggml_backend_dev_t dev = source.get(i);
    if (source.type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) continue;
    ggml_backend_t backend = source.init(dev);
    // Only the first CPU device is tried; a null result leaves the loop for the shared error
    // message.
    if (backend == nullptr) break;
    return backend;
  }
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", log_name);
  return nullptr;
}

ggml_backend_t init_cpu_backend(const char* log_name) { return init_cpu_backend(registry_devices(), log_name); }

ggml_backend_t pick_gpu_backend(DeviceSource& source, int32_t kind, const char* log_name, int32_t* out_kind) {
  const size_t n = source.count();
  // Type is the outer loop so that it outranks registry order: with an integrated GPU at index 0
  // and a discrete one at index 1, index 1 is tried first.
  for (const auto wanted_type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
    for (size_t i = 0; i < n; ++i) {
      ggml_backend_dev_t dev = source.get(i);
      if (source.type(dev) != wanted_type) continue;
      const int32_t dev_kind = backend_kind_of_device(source, dev);
      // kKindGpu acts as a wildcard here, although it is also the kind of a GPU whose registry is
      // not recognised. Any other value must match exactly.
      if (kind != kKindGpu && kind != dev_kind) continue;
      ggml_backend_t backend = init_device_guarded(source, dev, log_name);
      if (backend == nullptr) continue;
      const char* name = name_or_unknown(source, dev);
      if (dev_kind == kKindMetal && metal_lacks_simdgroup_mm(source.name(dev))) {
        // With any GPU acceptable, such a device is passed over in favour of the next candidate
        // or, in the end, the CPU. When Metal was asked for by kind, it is kept with a warning.
        if (kind == kKindGpu) {
          transcribe_log(TRANSCRIBE_LOG_WARN,
                         "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                         log_name, name);
          // The backend was already initialised and enters no list, so it has to be released
          // before moving on.
          source.release(backend);
          continue;
        }
        transcribe_log(TRANSCRIBE_LOG_WARN,
                       "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                       "transcription may be incorrect and very slow",
                       log_name, name);
      }
      transcribe_log(TRANSCRIBE_LOG_INFO, "%s: using %s backend: %s", log_name, backend_kind_name(dev_kind),
                     name);
      // Written only on success; when null is returned, the caller's value is unchanged.
      if (out_kind != nullptr) *out_kind = dev_kind;
      return backend;
    }
  }
  return nullptr;
}

// An accelerator that does not initialise is skipped and is not an error. Since entries are
// appended in registry order, callers run this before pushing the CPU backend to keep the CPU
// last.
void add_accel_backends(DeviceSource& source, std::vector<ggml_backend_t>& backends, const char* log_name) {
  const size_t n = source.count();
  for (size_t i = 0; i < n; ++i) {
    ggml_backend_dev_t dev = source.get(i);
    if (source.type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    ggml_backend_t backend = init_device_guarded(source, dev, log_name);
    if (backend == nullptr) continue;
    transcribe_log(TRANSCRIBE_LOG_INFO, "%s: using accel backend: %s", log_name, name_or_unknown(source, dev));
    backends.push_back(backend);
  }
}

// Expects `out` already cleared by select_model_devices, because it only appends. All argument
// checks come before the device is initialised, so a rejected request opens nothing.
transcribe_status select_given_device(DeviceSource& source, int32_t request, ggml_backend_dev_t device,
                                      const char* log_name, ModelDevices& out) {
  // Must come first: the name and type queries below hand the pointer to the source.
  if (!source.is_registered(device)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: device handle is not registered with this runtime", log_name);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const char* name = name_or_unknown(source, device);
  if (source.type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", log_name, name);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int32_t kind = backend_kind_of_device(source, device);
  const int32_t wanted = demanded_kind(request);
  // The automatic request accepts whatever kind the handle has; the others need an exact match, so
  // a CUDA device with a Vulkan request is an invalid argument.
  if (request != TRANSCRIBE_BACKEND_AUTO && kind != wanted) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: selected %s device does not match requested %s backend", log_name,
                   backend_kind_name(kind), backend_kind_name(wanted));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  ggml_backend_t backend = init_device_guarded(source, device, log_name);
  if (backend == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize selected device %s", log_name, name);
    return TRANSCRIBE_ERR_BACKEND;
  }
  transcribe_log(TRANSCRIBE_LOG_INFO, "%s: using selected %s device: %s", log_name, backend_kind_name(kind), name);
  out.primary = backend;
  out.primary_kind = kind;
  if (kind == kKindMetal && metal_lacks_simdgroup_mm(source.name(device))) {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                   "transcription may be incorrect and very slow",
                   log_name, name);
  }
  // A chosen CPU device is its own last entry, so no second CPU backend is opened. Accelerators
  // join only on the explicit request for them: automatic with a CPU handle gives the CPU alone,
  // while automatic without a handle adds accelerators.
  if (source.type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
    if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) add_accel_backends(source, out.backends, log_name);
    out.backends.push_back(backend);
    return TRANSCRIBE_OK;
  }
  out.backends.push_back(backend);
  add_accel_backends(source, out.backends, log_name);
  // ggml's scheduler requires its last backend to be a CPU one, which takes the operations the
  // others cannot run. Without it the selection fails, even though the primary is already in
  // `out`.
  ggml_backend_t cpu = init_cpu_backend(source, log_name);
  if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
  out.backends.push_back(cpu);
  return TRANSCRIBE_OK;
}

transcribe_status select_model_devices(DeviceSource& source, int32_t request, ggml_backend_dev_t device,
                                       const char* log_name, ModelDevices& out) {
  // Handles are dropped here, not freed, so a record that still owns backends must go through
  // free_model_backends first.
  out.request = 0;
  out.primary = nullptr;
  out.primary_kind = kKindUnknown;
  out.backends.clear();
  // The range test relies on the request values being contiguous, with automatic lowest and ROCm
  // highest. A rejected request leaves `out.request` at 0.
  if (request < TRANSCRIBE_BACKEND_AUTO || request > TRANSCRIBE_BACKEND_ROCM) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", log_name, request);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  out.request = request;
  if (device != nullptr) return select_given_device(source, request, device, log_name, out);

  switch (request) {
    case TRANSCRIBE_BACKEND_AUTO: {
      int32_t kind = kKindUnknown;
      // Finding no GPU is not an error here; the CPU becomes the primary below. The list is then
      // accelerators and CPU, otherwise GPU, accelerators and CPU.
      if (ggml_backend_t gpu = pick_gpu_backend(source, kKindGpu, log_name, &kind)) {
        out.primary = gpu;
        out.primary_kind = kind;
        out.backends.push_back(gpu);
      }
      add_accel_backends(source, out.backends, log_name);
      ggml_backend_t cpu = init_cpu_backend(source, log_name);
      if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
      if (out.primary == nullptr) {
        out.primary = cpu;
        out.primary_kind = kKindCpu;
      }
      out.backends.push_back(cpu);
      return TRANSCRIBE_OK;
    }
    case TRANSCRIBE_BACKEND_CPU:
    case TRANSCRIBE_BACKEND_CPU_ACCEL: {
      // Opened before the accelerators so that a failure returns with nothing else open, yet
      // pushed after them to stay last.
      ggml_backend_t cpu = init_cpu_backend(source, log_name);
      if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
      transcribe_log(TRANSCRIBE_LOG_INFO, "%s: using cpu backend (%s)", log_name,
                     request == TRANSCRIBE_BACKEND_CPU ? "strict" : "with accel");
      out.primary = cpu;
      out.primary_kind = kKindCpu;
      if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) add_accel_backends(source, out.backends, log_name);
      out.backends.push_back(cpu);
      return TRANSCRIBE_OK;
    }
    // What remains are the requests for a specific GPU kind. There is no fallback to a CPU
    // primary: if no matching device initialises, the call fails. The CPU backend still closes the
    // list as the scheduler's last entry.
    default: {
      const int32_t wanted = demanded_kind(request);
      int32_t kind = kKindUnknown;
      ggml_backend_t gpu = pick_gpu_backend(source, wanted, log_name, &kind);
      if (gpu == nullptr) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s backend requested but not available", log_name,
                       backend_kind_name(wanted));
        return TRANSCRIBE_ERR_BACKEND;
      }
      out.primary = gpu;
      out.primary_kind = kind;
      out.backends.push_back(gpu);
      add_accel_backends(source, out.backends, log_name);
      ggml_backend_t cpu = init_cpu_backend(source, log_name);
      if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
      out.backends.push_back(cpu);
      return TRANSCRIBE_OK;
    }
  }
}

transcribe_status select_model_devices(int32_t request, ggml_backend_dev_t device, const char* log_name,
                                       ModelDevices& out) {
  return select_model_devices(registry_devices(), request, device, log_name, out);
}

// Starts with every pointer null and returns that record as it is when the backend, its device or
// its registry is absent. Callers must test each pointer before calling through it.
BackendProcs backend_procs(ggml_backend_t backend) {
  BackendProcs procs;
  if (backend == nullptr) return procs;
  ggml_backend_dev_t dev = ggml_backend_get_device(backend);
  ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
  if (reg == nullptr) return procs;
  // The cast takes its target type from the slot itself, so each member's signature in
  // BackendProcs has to match the procedure of that name; nothing checks this at compile time.
  auto lookup = [reg](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(ggml_backend_reg_get_proc_address(reg, name));
  };
  lookup(procs.set_n_threads, "ggml_backend_set_n_threads");
  lookup(procs.threadpool_new, "ggml_threadpool_new");
  lookup(procs.threadpool_free, "ggml_threadpool_free");
  lookup(procs.set_threadpool, "ggml_backend_cpu_set_threadpool");
  return procs;
}

bool device_registered(ggml_backend_dev_t dev) { return registry_devices().is_registered(dev); }

transcribe_status device_get_info_impl(const transcribe_device* device, transcribe_device_info* info) {
  if (info == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The caller must set struct_size before the call; the null test above has to precede this read.
  if (info->struct_size < 32) return TRANSCRIBE_ERR_STRUCT_SIZE;
  auto dev = reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(device));
  if (dev == nullptr || !device_registered(dev)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  ggml_backend_dev_props props{};
  ggml_backend_dev_get_props(dev, &props);
  const int32_t kind = backend_kind_of_device(dev);

  // Filled locally and copied out only at the end, so the early returns leave the caller's struct
  // untouched.
  transcribe_device_info record;
  transcribe_device_info_init(&record);
  const char* name = ggml_backend_dev_name(dev);
  // Falls back from the device's name to the one in its properties and then to the kind, so the
  // result is never empty.
  if (name == nullptr || name[0] == '\0') name = props.name;
  if (name == nullptr || name[0] == '\0') name = backend_kind_name(kind);
  record.name = name;
  const char* description = ggml_backend_dev_description(dev);
  // Only null triggers the fallback here; an empty description is kept as it is.
  if (description == nullptr) description = props.description != nullptr ? props.description : "";
  record.description = description;
  record.backend = backend_kind_name(kind);
  record.device_id = props.device_id;
  record.memory_total = props.memory_total;
  record.memory_free = props.memory_free;
  const int type = static_cast<int>(props.type);
  // Values 0 to 3 pass through unchanged; anything else, such as 4, is reported as a GPU.
  record.type = (type >= 0 && type <= 3) ? type : TRANSCRIBE_DEVICE_GPU;
  record.reserved = 0;
  copy_struct_out(*info, record);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe

extern "C" {

int32_t transcribe_device_count(void) {
  return transcribe::guard_query<int32_t>("transcribe_device_count", 0, [] {
    const size_t n = transcribe::registry_devices().count();
    // Clamped before the cast, so a huge count cannot turn negative.
    return static_cast<int32_t>(std::min<size_t>(n, std::numeric_limits<int32_t>::max()));
  });
}

transcribe_device* transcribe_device_get(int32_t index) {
  return transcribe::guard_query<transcribe_device*>("transcribe_device_get", nullptr, [index]() -> transcribe_device* {
    // Tested before the cast to size_t, where -1 would become a huge index.
    if (index < 0) return nullptr;
    auto& source = transcribe::registry_devices();
    if (static_cast<size_t>(index) >= source.count()) return nullptr;
    // The handle is ggml's own device pointer under another type, which device_get_info_impl casts
    // back. The caller gets no ownership and has nothing to free.
    return reinterpret_cast<transcribe_device*>(source.get(static_cast<size_t>(index)));
  });
}

transcribe_status transcribe_device_get_info(const transcribe_device* device, transcribe_device_info* info) {
  return transcribe::guard_status("transcribe_device_get_info",
                                  [&] { return transcribe::device_get_info_impl(device, info); });
}

}  // extern "C"

// Registration of ggml's backend modules under the process-wide
// allowed-backend mask. The engine loads the modules itself: only from
// ggml's packaged folder and the executable's folder (and folders that the
// caller names explicitly), never from the current folder.
#pragma once

#include "transcribe.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace transcribe {

// Bits 0..31: the requested mask; bit 32: fixed (a backend was consulted).
inline constexpr uint64_t kMaskFixedBit = uint64_t{1} << 32;

// The environment mask from TRANSCRIBE_BACKENDS, parsed once per process
// (0xFFFFFFFF when unset or empty); an unknown name logs one warning.
uint32_t parse_backends_env();
// Parses one value of TRANSCRIBE_BACKENDS; `unknown` tells whether a name
// was not recognised.
uint32_t parse_backends_value(std::string_view value, bool* unknown);
// The names allowed by a mask for the warning: "all", or the known names
// joined by "," in table order.
std::string allowed_backend_list(uint32_t mask);

// (requested AND environment mask) OR 1: the CPU is always allowed.
uint32_t effective_backend_mask(uint32_t requested);

// The mask bit of a ggml registry name (ASCII case ignored, whole names).
uint32_t backend_bit_of_name(const char* name) noexcept;

// Consulted before each registration: fixes the mask on first use and
// answers whether the named backend may be registered; a veto is reported
// at debug level to the caller's callback only.
bool backend_filter(const char* name);

// The mask word itself, for tests and diagnostics.
uint64_t backend_mask_word() noexcept;

// Registers the default backends once per process: Vulkan (unless
// GGML_DISABLE_VULKAN is set), the CPU, then BLAS when its module is
// installed, each behind backend_filter.
void ensure_default_backends();

// The module file to load for a backend name from the folders, as ggml
// chooses: the candidate "libggml-<name>-*.so" with the highest non-zero
// ggml_backend_score, else "libggml-<name>.so"; empty when there is none.
std::filesystem::path best_module_path(std::span<const std::filesystem::path> folders,
                                       std::string_view name);

// Whether a backend registry of that name (ASCII case ignored) is registered.
bool backend_registered(std::string_view name);

// Scans a folder once per process for backend modules of every name that
// ggml knows, each behind backend_filter. 1 for a null or empty path, 3 when
// it is not a folder, 8 when no device is registered at all afterwards.
transcribe_status transcribe_init_backends(const char* dir);

transcribe_status init_backends_ex_impl(const transcribe_init_backends_params* params);

// ggml's one-time timer set-up, once per process.
void ensure_ggml_time_init();

}  // namespace transcribe

/*
 * Decides which ggml backends may register in this process and loads their modules. The requested
 * mask lives in one atomic word that the first filter query freezes, so it has to be set before
 * anything registers. The extended entry point stores the mask, scans the caller's folder if one
 * is given, then makes sure the defaults are present. Both the defaults and the scan go through
 * the same filter, module search and load, and a name that is already registered is not loaded
 * again.
 */
#include "backends.hpp"

#include "c_interface.hpp"
#include "env.hpp"
#include "log.hpp"
#include "platform/executable_dir.hpp"
#include "platform/module_loader.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#ifndef TRANSCRIBE_GGML_BACKEND_DIR
#error "TRANSCRIBE_GGML_BACKEND_DIR must name ggml's packaged backend folder"
#endif

namespace fs = std::filesystem;

namespace transcribe {
namespace {

// Starts with all mask bits set and the fixed bit clear, so everything is allowed until a request
// replaces it. Mask and flag share one word so that a single atomic exchange can test one and
// change the other.
std::atomic<uint64_t> g_mask_word{0xFFFFFFFFull};

struct MaskName {
  const char* name;
  uint32_t bit;
};
// Table order is the order of the warning's list.
constexpr MaskName kMaskNames[] = {
    {"cpu", TRANSCRIBE_BACKEND_MASK_CPU},       {"metal", TRANSCRIBE_BACKEND_MASK_METAL},
    {"vulkan", TRANSCRIBE_BACKEND_MASK_VULKAN}, {"cuda", TRANSCRIBE_BACKEND_MASK_CUDA},
    {"rocm", TRANSCRIBE_BACKEND_MASK_ROCM},     {"other", TRANSCRIBE_BACKEND_MASK_OTHER},
};

// Every backend name ggml knows, in the order its load-all tries them.
constexpr const char* kGgmlBackendNames[] = {
    "blas", "zendnn", "cann",   "cuda",    "hip",   "metal",    "rpc", "sycl",
    "vulkan", "virtgpu", "opencl", "hexagon", "musa", "openvino", "cpu",
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Registry names under which some backends register, beside their module
// name.
std::string_view registry_alias(std::string_view name) {
  if (ascii_iequals(name, "hip")) return "ROCm";
  if (ascii_iequals(name, "metal")) return "MTL";
  return {};
}

// Order matters: best_module_path keeps the earlier folder when scores tie, and its fallback takes
// the first match, so the packaged folder wins over the executable's.
std::vector<fs::path> default_module_folders() {
  std::vector<fs::path> folders{fs::path(TRANSCRIBE_GGML_BACKEND_DIR)};
  fs::path exe = platform::executable_dir();
  if (!exe.empty()) folders.push_back(exe);
  return folders;
}

// Loads the best module of a name when the filter allows it and no registry
// of that name exists yet.
void register_backend_by_name(const char* name, std::span<const fs::path> folders) {
  // The filter is asked first, so this call fixes the mask even when the backend turns out to be
  // registered already or has no module.
  if (!backend_filter(name)) return;
  if (backend_registered(name)) return;
  fs::path path = best_module_path(folders, name);
  if (path.empty()) return;
  ggml_backend_load(path.c_str());
}

std::mutex& scan_mutex() {
  static std::mutex m;
  return m;
}

// Read and written only while scan_mutex is held.
std::set<std::string>& scanned_dirs() {
  static std::set<std::string> s;
  return s;
}

void log_scan_result(const char* dir) {
  std::string names;
  const size_t n = ggml_backend_dev_count();
  for (size_t i = 0; i < n; ++i) {
    const char* dev_name = ggml_backend_dev_name(ggml_backend_dev_get(i));
    if (!names.empty()) names += ", ";
    names += dev_name != nullptr ? dev_name : "?";
  }
  if (names.empty()) names = "(none)";
  // Caps the list at 255 bytes. The folder is printed before it, so a very long path can still
  // push names past the buffer, where snprintf cuts the line.
  if (names.size() > 255) names.resize(255);
  char buffer[512];
  std::snprintf(buffer, sizeof buffer,
                "transcribe_init_backends: %zu compute device(s) registered after scanning %s: %s",
                n, dir, names.c_str());
  log_to_callback_only(TRANSCRIBE_LOG_INFO, buffer);
}

}  // namespace

// Commas, spaces and tabs all separate, and empty pieces are skipped. For "cuda, foo" the first
// cut gives "cuda", the piece between comma and space is empty, and "foo" sets the unknown flag,
// leaving just the CUDA bit. The CPU bit is not added here; effective_backend_mask does that.
uint32_t parse_backends_value(std::string_view value, bool* unknown) {
  uint32_t mask = 0;
  bool any_unknown = false;
  size_t pos = 0;
  while (pos < value.size()) {
    const size_t end = value.find_first_of(", \t", pos);
    const std::string_view name = value.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? value.size() : end + 1;
    if (name.empty()) continue;
    if (ascii_iequals(name, "all")) {
      mask |= TRANSCRIBE_BACKEND_MASK_ALL;
      continue;
    }
    bool known = false;
    for (const auto& entry : kMaskNames) {
      if (ascii_iequals(name, entry.name)) {
        mask |= entry.bit;
        known = true;
      }
    }
    if (!known) any_unknown = true;
  }
  if (unknown != nullptr) *unknown = any_unknown;
  return mask;
}

// The CPU bit is added first so that the text matches what is really allowed: a mask of 0 gives
// "cpu", and the CUDA bit alone gives "cpu,cuda".
std::string allowed_backend_list(uint32_t mask) {
  mask |= TRANSCRIBE_BACKEND_MASK_CPU;
  if (mask == TRANSCRIBE_BACKEND_MASK_ALL) return "all";
  std::string list;
  for (const auto& entry : kMaskNames) {
    if ((mask & entry.bit) == 0) continue;
    if (!list.empty()) list += ",";
    list += entry.name;
  }
  return list;
}

uint32_t parse_backends_env() {
  // The static initialiser runs once even with concurrent callers, so later changes to the
  // environment variable have no effect.
  static const uint32_t mask = [] {
    const char* value = env_str("TRANSCRIBE_BACKENDS");
    if (value == nullptr) return TRANSCRIBE_BACKEND_MASK_ALL;
    bool unknown = false;
    const uint32_t parsed = parse_backends_value(value, &unknown);
    // If no name was recognised the mask is 0, which effective_backend_mask turns into CPU only,
    // not into the unrestricted default.
    if (unknown) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "TRANSCRIBE_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s "
                     "(valid: cpu, metal, vulkan, cuda, rocm, other, all)",
                     value, allowed_backend_list(parsed).c_str());
    }
    return parsed;
  }();
  return mask;
}

// The environment can only narrow a request. A request for CPU and CUDA under
// TRANSCRIBE_BACKENDS=vulkan has no common bit and leaves the CPU alone.
uint32_t effective_backend_mask(uint32_t requested) {
  return (requested & parse_backends_env()) | TRANSCRIBE_BACKEND_MASK_CPU;
}

uint32_t backend_bit_of_name(const char* name) noexcept {
  if (name == nullptr) return TRANSCRIBE_BACKEND_MASK_OTHER;
  const std::string_view n(name);
  // BLAS and ZenDNN share the CPU bit, so no mask can exclude them.
  if (ascii_iequals(n, "cpu") || ascii_iequals(n, "blas") || ascii_iequals(n, "zendnn"))
    return TRANSCRIBE_BACKEND_MASK_CPU;
  if (ascii_iequals(n, "metal")) return TRANSCRIBE_BACKEND_MASK_METAL;
  if (ascii_iequals(n, "vulkan")) return TRANSCRIBE_BACKEND_MASK_VULKAN;
  if (ascii_iequals(n, "cuda")) return TRANSCRIBE_BACKEND_MASK_CUDA;
  if (ascii_iequals(n, "hip")) return TRANSCRIBE_BACKEND_MASK_ROCM;
  // Names without a bit of their own, such as "sycl" or "external", stand or fall together with
  // the OTHER bit.
  return TRANSCRIBE_BACKEND_MASK_OTHER;
}

bool backend_filter(const char* name) {
  uint64_t word = g_mask_word.load();
  // A failed exchange reloads the word, so the loop ends once this thread or another has set the
  // fixed bit. Either way the low 32 bits of word are the mask that was frozen, and the cast drops
  // the flag.
  while ((word & kMaskFixedBit) == 0 &&
         !g_mask_word.compare_exchange_weak(word, word | kMaskFixedBit)) {
  }
  const uint32_t requested = static_cast<uint32_t>(word);
  if ((backend_bit_of_name(name) & effective_backend_mask(requested)) != 0) return true;
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "backend '%s' not registered: excluded by allowed-backend mask",
                name != nullptr ? name : "(null)");
  log_to_callback_only(TRANSCRIBE_LOG_DEBUG, buffer);
  return false;
}

uint64_t backend_mask_word() noexcept { return g_mask_word.load(); }

void ensure_ggml_time_init() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_time_init(); });
}

void ensure_default_backends() {
  static std::once_flag once;
  std::call_once(once, [] {
    ensure_ggml_time_init();
    const std::vector<fs::path> folders = default_module_folders();
    // Only the variable's presence counts, so even an empty value turns Vulkan off here. A later
    // folder scan does not look at it.
    if (std::getenv("GGML_DISABLE_VULKAN") == nullptr) register_backend_by_name("vulkan", folders);
    register_backend_by_name("cpu", folders);
    // The BLAS accelerator takes the large matrix products of the CPU path
    // (requests that add accelerators); it comes after the CPU so that the
    // device list starts as it does without it.
    register_backend_by_name("blas", folders);
  });
}

// Works in two passes. Scored variants from all folders compete first; the plain module name is
// tried only if none of them scored above zero, and then the first folder that has it wins.
fs::path best_module_path(std::span<const fs::path> folders, std::string_view name) {
  const std::string prefix = std::string(platform::module_file_prefix()) + "ggml-" + std::string(name) + "-";
  const std::string suffix = platform::module_file_suffix();
  fs::path best;
  int best_score = 0;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) continue;
    std::vector<fs::path> candidates;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      // The size test demands at least one character between prefix and suffix, so a file with an
      // empty variant name is not a candidate.
      if (file.size() > prefix.size() + suffix.size() && file.starts_with(prefix) &&
          file.ends_with(suffix) && it->is_regular_file(ec))
        candidates.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the winner among equal scores in a folder the
    // first by path.
    std::sort(candidates.begin(), candidates.end());
    for (const fs::path& candidate : candidates) {
      platform::ModuleHandle module = platform::module_open(candidate);
      if (module == nullptr) continue;
      using score_fn = int (*)();
      auto score = reinterpret_cast<score_fn>(platform::module_symbol(module, "ggml_backend_score"));
      // A module without the score symbol counts as 0 and cannot win, because best_score starts at
      // 0 and only a greater value replaces it. The call must come before the close, which may
      // unmap the function.
      const int value = score != nullptr ? score() : 0;
      platform::module_close(module);
      if (value > best_score) {
        best_score = value;
        best = candidate;
      }
    }
  }
  if (!best.empty()) return best;
  const std::string base = platform::module_file_name("ggml-" + std::string(name));
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (folder.empty()) continue;
    fs::path candidate = folder / base;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

// The alias is needed because the HIP and Metal backends register as "ROCm" and "MTL". Without it
// they would look absent and be loaded a second time.
bool backend_registered(std::string_view name) {
  const std::string_view alias = registry_alias(name);
  const size_t n = ggml_backend_reg_count();
  for (size_t i = 0; i < n; ++i) {
    const char* reg_name = ggml_backend_reg_name(ggml_backend_reg_get(i));
    if (reg_name == nullptr) continue;
    if (ascii_iequals(reg_name, name) || (!alias.empty() && ascii_iequals(reg_name, alias)))
      return true;
  }
  return false;
}

transcribe_status transcribe_init_backends(const char* dir) {
  ensure_ggml_time_init();
  if (dir == nullptr || dir[0] == '\0') return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const fs::path folder(dir);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_init_backends: %s is not an existing directory", dir);
    return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  }
  // The default backends come first in the device list, before anything
  // a folder adds.
  ensure_default_backends();

  // Held through the whole scan, so two threads that name the same folder cannot both load from
  // it; the second finds the key already recorded.
  std::lock_guard lock(scan_mutex());
  fs::path canonical = fs::weakly_canonical(folder, ec);
  // The canonical path lets different spellings of one folder, such as "a/../b" and "b", share a
  // key. If it cannot be resolved, the caller's text serves instead.
  const std::string key = ec ? std::string(dir) : canonical.string();
  if (!scanned_dirs().contains(key)) {
    const fs::path folders[] = {folder};
    // Only the caller's folder is searched, and a backend that the defaults already registered
    // keeps its place over a copy found here.
    for (const char* name : kGgmlBackendNames) register_backend_by_name(name, folders);
    // A module named by GGML_BACKEND_PATH is taken only from an absolute
    // path: a relative one would resolve against the current folder.
    if (const char* extra = env_str("GGML_BACKEND_PATH")) {
      if (!fs::path(extra).is_absolute()) {
        transcribe_log(TRANSCRIBE_LOG_WARN,
                       "transcribe_init_backends: GGML_BACKEND_PATH=%s is not an absolute path; ignored",
                       extra);
      } else if (backend_filter("external")) {
        // The filter was asked about "external", so this module needs the OTHER bit whatever
        // backend it contains.
        ggml_backend_load(extra);
      }
    }
    // Recorded even when nothing was loaded, so modules added to the folder later are not picked
    // up by another call.
    scanned_dirs().insert(key);
    log_scan_result(dir);
  }
  if (ggml_backend_dev_count() == 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "transcribe_init_backends: no compute devices registered after loading %s (no usable "
                   "ggml backend modules found there, and no backends are compiled in)",
                   dir);
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

transcribe_status init_backends_ex_impl(const transcribe_init_backends_params* params) {
  ensure_ggml_time_init();
  transcribe_init_backends_params p;
  // Defaults are filled in before the caller's struct is copied over them, so a null params simply
  // runs with the defaults.
  transcribe_init_backends_params_init(&p);
  if (params != nullptr) {
    if (params->struct_size < 20) return TRANSCRIBE_ERR_STRUCT_SIZE;
    copy_struct_in(p, *params);
  }
  const uint32_t requested = p.allowed_backends;

  uint64_t word = g_mask_word.load();
  for (;;) {
    if ((word & kMaskFixedBit) != 0) {
      const uint32_t fixed = effective_backend_mask(static_cast<uint32_t>(word));
      const uint32_t wanted = effective_backend_mask(requested);
      // Effective masks are compared, not the raw requests. Under TRANSCRIBE_BACKENDS=cpu, a
      // request for CUDA and one for Vulkan both reduce to CPU, so the second is accepted after
      // the first was fixed.
      if (fixed != wanted) {
        transcribe_log(TRANSCRIBE_LOG_ERROR,
                       "transcribe_init_backends_ex: allowed-backend mask is already fixed at 0x%08x "
                       "(backends were registered earlier in this process); cannot change it to 0x%08x",
                       fixed, wanted);
        return TRANSCRIBE_ERR_BACKEND;
      }
      break;
    }
    // Stores the request without the fixed bit, so another call may still replace it until the
    // filter is first consulted. A failed exchange reloads the word and the fixed bit is tested
    // again.
    if (g_mask_word.compare_exchange_weak(word, requested)) break;
  }

  // Null means no extra folder, while an empty string is passed on and refused as an invalid
  // argument.
  if (p.backend_dir != nullptr) {
    const transcribe_status status = transcribe_init_backends(p.backend_dir);
    if (status != TRANSCRIBE_OK) return status;
  }
  // Does the work when no folder was given; after a folder scan the defaults are already in place
  // and this returns at once.
  ensure_default_backends();
  if (ggml_backend_dev_count() == 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "transcribe_init_backends_ex: no compute devices registered (allowed-backend mask 0x%08x)",
                   effective_backend_mask(static_cast<uint32_t>(g_mask_word.load())));
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe

extern "C" transcribe_status transcribe_init_backends_ex(const transcribe_init_backends_params* params) {
  // Strings, paths and containers in the implementation can throw, and an exception must not reach
  // a C caller, so the work is handed to guard_status.
  return transcribe::guard_status("transcribe_init_backends_ex",
                                  [&] { return transcribe::init_backends_ex_impl(params); });
}

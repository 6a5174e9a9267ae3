/*
 * Writes float arrays and ggml tensors to a folder, each as a raw data file with a JSON
 * description beside it. One process-wide state, filled by dump_init, gates the dump, prefix and
 * marking functions; before that call they return at once. dump_host_f32 and dump_tensor check
 * their input, build the file name from the innermost prefix and hand over to write_files.
 * dump_mark_output has to run before the graph's memory is allocated, so that the values are still
 * there when dump_tensor reads them after the computation.
 */
#include "dump.hpp"

#include "env.hpp"

#include <ggml-backend.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace transcribe {
namespace {

// `initialised` is kept apart from `enabled` so that a lookup that found no folder is remembered
// too. There is no lock around any of it.
struct DumpState {
  bool initialised = false;
  bool enabled = false;
  std::string folder;
  std::vector<std::string> prefixes;
};

DumpState& state() {
  static DumpState s;
  return s;
}

// Refuses null, empty, control bytes and both path separators, so a name cannot select another
// folder. Bytes from 128 up, as in UTF-8 names, pass.
bool safe_name(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p)
    if ((*p >= 1 && *p <= 31) || *p == '/' || *p == '\\') return false;
  return true;
}

const char* shown(const char* name) { return name != nullptr ? name : "(null)"; }

// Only the innermost prefix counts and no separator is added: with "enc." and then "enc.3."
// pushed, "out" becomes "enc.3.out". The name must not be null, which is why callers run safe_name
// first.
std::string full_name(const char* name) {
  const DumpState& s = state();
  return s.prefixes.empty() ? std::string(name) : s.prefixes.back() + name;
}

// The opposite infinities let the first value that is not NaN replace both limits.
struct Stats {
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  double mean = 0.0;
};

// NaN fails both comparisons, so the limits skip it, but it does reach the sum: {1, NaN, 3} gives
// min 1, max 3 and a NaN mean. n must be above zero for the division; both dump functions refuse
// empty data first.
Stats statistics(const float* data, int64_t n) {
  Stats st;
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const float v = data[i];
    if (v < st.min) st.min = v;
    if (v > st.max) st.max = v;
    sum += v;
  }
  st.mean = sum / static_cast<double>(n);
  return st;
}

// JSON has no literal for NaN or infinity, hence null. Nine significant digits are enough to tell
// any two floats apart: 0.1f prints as 0.100000001.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Writes both files; `what` opens every message ("dump_host_f32").
void write_files(const char* what, const char* name, const std::string& file_name, const std::string& json_name,
                 const float* data, int64_t n, const std::vector<int64_t>& shape, const char* stage) {
  const Stats st = statistics(data, n);
  const std::string base = state().folder + "/" + file_name;
  const std::string data_path = base + ".f32";
  {
    std::ofstream out(data_path, std::ios::binary | std::ios::trunc);
    if (!out) {
      dump_message("%s(\"%s\"): cannot open %s for write", what, name, data_path.c_str());
      return;
    }
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n) * 4);
    // Closing flushes the stream, so a full disk shows up in the test below instead of going
    // unnoticed in the destructor. A failure returns before the JSON is written.
    out.close();
    if (!out) {
      dump_message("%s(\"%s\"): write failed for %s", what, name, data_path.c_str());
      return;
    }
  }
  const std::string json_path = base + ".json";
  std::ofstream js(json_path, std::ios::trunc);
  if (!js) {
    dump_message("%s(\"%s\"): cannot open %s for write", what, name, json_path.c_str());
    return;
  }
  js << "{\n";
  // dump_host_f32 passes the prefixed name here, dump_tensor the bare one; the file names carry
  // the prefix in both cases.
  js << "  \"name\": \"" << json_name << "\",\n";
  if (stage != nullptr && *stage != '\0') js << "  \"stage\": \"" << stage << "\",\n";
  js << "  \"shape\": [";
  for (size_t i = 0; i < shape.size(); ++i) js << (i == 0 ? "" : ", ") << shape[i];
  js << "],\n";
  js << "  \"dtype\": \"f32\",\n";
  js << "  \"layout\": \"row-major\",\n";
  js << "  \"min\": " << number(st.min) << ",\n";
  js << "  \"max\": " << number(st.max) << ",\n";
  js << "  \"mean\": " << number(st.mean) << ",\n";
  js << "  \"source\": { \"kind\": \"cpp\" }\n";
  js << "}\n";
  js.close();
  if (!js) dump_message("%s(\"%s\"): write failed for %s", what, name, json_path.c_str());
}

}  // namespace

bool dump_init() {
  DumpState& s = state();
  if (!s.initialised) {
    s.initialised = true;
    if (const char* dir = env_str("TRANSCRIBE_DUMP_DIR")) {
      // Copied, because the text getenv returns may change with later changes to the environment.
      s.folder = dir;
      s.enabled = true;
      std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
    }
  }
  return s.enabled;
}

bool dump_active() { return state().initialised && state().enabled; }

void dump_mark_output(ggml_tensor* tensor) {
  if (!dump_active()) return;
  // ggml points a view of a view at the first source directly; the view
  // operations' own source gives every tensor in between.
  for (ggml_tensor* t = tensor; t != nullptr;) {
    // The output flag keeps ggml's graph allocator from reusing the tensor's memory for later
    // results.
    ggml_set_output(t);
    if (t->view_src == nullptr) break;
    const bool view_op = t->op == GGML_OP_VIEW || t->op == GGML_OP_RESHAPE || t->op == GGML_OP_PERMUTE ||
                         t->op == GGML_OP_TRANSPOSE;
    // For a reshape of a permute of x, view_src is already x, while src[0] is the permute;
    // following src[0] marks all three. Other tensors that share memory, such as in-place results,
    // go by view_src.
    t = view_op && t->src[0] != nullptr ? t->src[0] : t->view_src;
  }
}

// A null prefix pushes nothing, so such a call must not be paired with a pop, which would remove
// an outer prefix.
void dump_push_prefix(const char* prefix) {
  if (dump_active() && prefix != nullptr) state().prefixes.emplace_back(prefix);
}

void dump_pop_prefix() {
  if (dump_active() && !state().prefixes.empty()) state().prefixes.pop_back();
}

// Prints whether or not dumping is on; text beyond 1023 bytes is cut.
void dump_message(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  std::fprintf(stderr, "transcribe-debug: %s\n", buf);
}

void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape, int n_dims,
                   const char* stage) {
  if (!dump_active()) return;
  if (data == nullptr || n_elem <= 0) {
    dump_message("dump_host_f32(\"%s\"): null data or zero elements", shown(name));
    return;
  }
  // The prefix is checked with the name: it becomes part of the path too.
  if (!safe_name(name) || (!state().prefixes.empty() && !safe_name(full_name(name).c_str()))) {
    dump_message("dump_host_f32: rejecting unsafe name \"%s\"", shown(name));
    return;
  }
  if (shape == nullptr || n_dims <= 0) {
    dump_message("dump_host_f32(\"%s\"): missing shape", name);
    return;
  }
  int64_t product = 1;
  for (int i = 0; i < n_dims; ++i) {
    if (shape[i] < 1) {
      dump_message("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
      return;
    }
    // After an overflow the product stays negative, since every factor is at least 1, and so
    // cannot equal the positive n_elem. A shape of 2^32 by 2^32 ends at -1.
    if (__builtin_mul_overflow(product, shape[i], &product)) product = -1;
  }
  if (product != n_elem) {
    dump_message("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, static_cast<long long>(product),
                 static_cast<long long>(n_elem));
    return;
  }
  const std::string p = full_name(name);
  write_files("dump_host_f32", name, p, p, data, n_elem, std::vector<int64_t>(shape, shape + n_dims), stage);
}

void dump_taps(const DumpTaps& taps) {
  // A tap that is refused only logs its message; the following ones are still written.
  for (const DumpTaps::Tap& tap : taps.list) dump_tensor(tap.name.c_str(), tap.tensor, tap.stage.c_str());
}

void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage) {
  if (!dump_active()) return;
  if (tensor == nullptr) {
    dump_message("dump_tensor(\"%s\"): null tensor", shown(name));
    return;
  }
  if (!safe_name(name) || (!state().prefixes.empty() && !safe_name(full_name(name).c_str()))) {
    dump_message("dump_tensor: rejecting unsafe name \"%s\"", shown(name));
    return;
  }
  if (tensor->type != GGML_TYPE_F32) {
    dump_message("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(tensor->type));
    return;
  }
  const size_t bytes = ggml_nbytes(tensor);
  if (bytes == 0) {
    dump_message("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    return;
  }
  if (bytes % sizeof(float) != 0) {
    dump_message("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, bytes);
    return;
  }
  // The non-throwing form turns a failed allocation into a message, so a dump does not end the
  // run.
  std::unique_ptr<float[]> host(new (std::nothrow) float[bytes / sizeof(float)]);
  if (!host) {
    dump_message("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, bytes);
    return;
  }
  // The data may lie in device memory, so it is fetched through the backend instead of read from
  // the tensor's pointer.
  ggml_backend_tensor_get(tensor, host.get(), 0, bytes);
  // ggml puts the fastest-varying dimension first and fills unused ones with 1. The loop finds the
  // last dimension that is not 1, and the reversed copy gives row-major order: ne {80, 300, 1, 1}
  // gives d = 1 and shape 300, 80. Ones further in stay: {5, 1, 7, 1} gives 7, 1, 5.
  int d = 0;
  for (int i = 3; i >= 1; --i) {
    if (tensor->ne[i] != 1) {
      d = i;
      break;
    }
  }
  std::vector<int64_t> shape;
  for (int i = d; i >= 0; --i) shape.push_back(tensor->ne[i]);
  write_files("dump_tensor", name, full_name(name), name, host.get(), static_cast<int64_t>(bytes / sizeof(float)),
              shape, stage);
}

}  // namespace transcribe

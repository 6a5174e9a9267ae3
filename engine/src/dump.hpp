// Tensor dumps for comparing intermediate values with another
// implementation: when TRANSCRIBE_DUMP_DIR names a folder (read once per
// process), host arrays and graph tensors are written there as NAME.f32
// (raw little-endian floats) and NAME.json (name, shape, statistics).
// Inactive, every operation is one flag test. Dumping never fails a run:
// problems are one line on standard error. Not made for concurrent runs.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

// The first call reads the variable; every call returns whether dumping is on.
bool dump_init();
bool dump_active();
// Marks the tensor and every tensor it is a view of as graph outputs, so
// that their data survive the computation.
void dump_mark_output(ggml_tensor* tensor);
void dump_push_prefix(const char* prefix);
void dump_pop_prefix();
void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape, int n_dims,
                   const char* stage);
void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage);
void dump_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The taps of one graph in the order they were declared (graph::tap with a
// stage), each with the stage its dump records. Filled only while dumping
// is on; dump_taps writes them after the computation.
struct DumpTaps {
  struct Tap {
    std::string name;
    const ggml_tensor* tensor = nullptr;
    std::string stage;
  };
  std::vector<Tap> list;
};
void dump_taps(const DumpTaps& taps);

}  // namespace transcribe

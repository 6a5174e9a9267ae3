// A decoder step graph for tests of the batched decode drivers: computed
// on a CPU scheduler, its arg-max for row r at position p is script[r][p]
// (a one-hot table looked up by the uploaded positions). Copies of the
// uploaded tokens, positions and mask are graph outputs a test reads back.
#pragma once

#include "batch.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace testkit {

class ScriptedStep {
 public:
  // script[r] holds one token per position 0..max_capacity-1.
  ScriptedStep(std::vector<std::vector<int32_t>> script, int max_capacity);
  ~ScriptedStep();
  ScriptedStep(const ScriptedStep&) = delete;
  ScriptedStep& operator=(const ScriptedStep&) = delete;

  ggml_backend_sched_t sched() const { return sched_; }
  transcribe::StepBuilder builder();
  // Capacities the builder was called with, in order.
  const std::vector<int>& builds() const { return builds_; }
  // What the last computed step was given.
  std::vector<float> last_mask() const;
  std::vector<int32_t> last_positions() const;
  std::vector<int64_t> last_positions_i64() const;
  std::vector<int32_t> last_tokens() const;

 private:
  int batch_ = 0;
  int max_capacity_ = 0;
  int vocab_ = 0;
  ggml_backend_t backend_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  ggml_context* table_ctx_ = nullptr;
  ggml_backend_buffer_t table_buffer_ = nullptr;
  ggml_tensor* table_ = nullptr;
  ggml_context* graph_ctx_ = nullptr;
  ggml_tensor* mask_copy_ = nullptr;
  ggml_tensor* pos_copy_ = nullptr;
  ggml_tensor* pos64_copy_ = nullptr;
  ggml_tensor* tok_copy_ = nullptr;
  std::vector<int> builds_;
};

// Row scripts for max_capacity positions.
std::vector<int32_t> script_constant(int max_capacity, int32_t token);
// Distinct tokens first, first + 1, ... (never repeating).
std::vector<int32_t> script_distinct(int max_capacity, int32_t first);

}  // namespace testkit

/*
 * Stands in for a decoder step: the graph looks up a one-hot table by position, so its arg-max is
 * the scripted token whatever tokens and mask are fed. The constructor fills the table, builder()
 * returns a callback that makes a new graph for a given capacity, and the last_* readers return
 * copies of the inputs from the latest run. They need a graph that has been built and computed.
 */
#include "kit/scripted_step/scripted_step.hpp"

#include "kit/engine/fake_family.hpp"

#include <algorithm>
#include <stdexcept>

namespace testkit {

ScriptedStep::ScriptedStep(std::vector<std::vector<int32_t>> script, int max_capacity)
    : batch_(static_cast<int>(script.size())), max_capacity_(max_capacity) {
  for (const auto& row : script)
    for (int32_t t : row) vocab_ = std::max(vocab_, t + 1);
  init_cpu_only_backends();
  backend_ = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (backend_ == nullptr) throw std::runtime_error("no CPU backend");
  sched_ = ggml_backend_sched_new(&backend_, nullptr, 1, 256, false, false);
  ggml_init_params tp{ggml_tensor_overhead() * 2, nullptr, true};
  table_ctx_ = ggml_init(tp);
  table_ = ggml_new_tensor_3d(table_ctx_, GGML_TYPE_F32, vocab_, max_capacity_, batch_);
  table_buffer_ = ggml_backend_alloc_ctx_tensors(table_ctx_, backend_);
  std::vector<float> host(static_cast<size_t>(vocab_) * max_capacity_ * batch_, 0.0f);
  // With a vocabulary of 5 and a capacity of 4, token 3 at row 1, position 2 sets element (1 * 4 +
  // 2) * 5 + 3 = 33. Positions past the end of a row stay all zero.
  for (int r = 0; r < batch_; ++r)
    for (int p = 0; p < max_capacity_ && p < static_cast<int>(script[r].size()); ++p)
      host[(static_cast<size_t>(r) * max_capacity_ + p) * vocab_ + script[r][p]] = 1.0f;
  ggml_backend_tensor_set(table_, host.data(), 0, host.size() * sizeof(float));
}

ScriptedStep::~ScriptedStep() {
  if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
  // The scheduler and the buffer use the backend, so they go before it.
  ggml_backend_sched_free(sched_);
  ggml_backend_buffer_free(table_buffer_);
  ggml_free(table_ctx_);
  ggml_backend_free(backend_);
}

transcribe::StepBuilder ScriptedStep::builder() {
  // The callback captures this, so the object must outlive it.
  return [this](int capacity, transcribe::EncDecStepIO& io) -> transcribe_status {
    builds_.push_back(capacity);
    // Freeing the old context ends the earlier graph and the tensors that io held from it.
    if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
    ggml_init_params gp{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
    graph_ctx_ = ggml_init(gp);
    ggml_context* ctx = graph_ctx_;
    io.tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, batch_);
    io.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, batch_);
    io.positions_i64 = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, batch_);
    io.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, capacity, batch_);
    for (ggml_tensor* t : {io.tokens, io.positions, io.positions_i64, io.mask}) ggml_set_input(t);
    // logits[r] = table[:, positions[r], r]; the arg-max is the script.
    ggml_tensor* index = ggml_reshape_2d(ctx, io.positions, 1, batch_);
    ggml_tensor* rows = ggml_get_rows(ctx, table_, index);
    ggml_tensor* logits = ggml_reshape_2d(ctx, rows, vocab_, batch_);
    io.output = ggml_argmax(ctx, logits);
    ggml_set_output(io.output);
    // The inputs' memory may be reused during the run, so the readers get copies marked as
    // outputs.
    mask_copy_ = ggml_cast(ctx, io.mask, GGML_TYPE_F32);
    pos_copy_ = ggml_dup(ctx, io.positions);
    pos64_copy_ = ggml_dup(ctx, io.positions_i64);
    tok_copy_ = ggml_dup(ctx, io.tokens);
    io.graph = ggml_new_graph(ctx);
    for (ggml_tensor* t : {mask_copy_, pos_copy_, pos64_copy_, tok_copy_}) {
      ggml_set_output(t);
      // Nothing leads from these copies to io.output, so they must be added to the graph by hand.
      ggml_build_forward_expand(io.graph, t);
    }
    ggml_build_forward_expand(io.graph, io.output);
    // Builders hand the driver an allocated graph.
    ggml_backend_sched_reset(sched_);
    if (!ggml_backend_sched_alloc_graph(sched_, io.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    return TRANSCRIBE_OK;
  };
}

namespace {

// T must match the tensor's element type, which is why the F16 mask was cast to F32.
template <class T>
std::vector<T> read(ggml_tensor* t) {
  std::vector<T> out(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(T));
  return out;
}

}  // namespace

std::vector<float> ScriptedStep::last_mask() const { return read<float>(mask_copy_); }
std::vector<int32_t> ScriptedStep::last_positions() const { return read<int32_t>(pos_copy_); }
std::vector<int64_t> ScriptedStep::last_positions_i64() const { return read<int64_t>(pos64_copy_); }
std::vector<int32_t> ScriptedStep::last_tokens() const { return read<int32_t>(tok_copy_); }

std::vector<int32_t> script_constant(int max_capacity, int32_t token) {
  return std::vector<int32_t>(static_cast<size_t>(max_capacity), token);
}

// A capacity of 4 from 10 gives 10, 11, 12, 13, so each output token tells its position.
std::vector<int32_t> script_distinct(int max_capacity, int32_t first) {
  std::vector<int32_t> v(static_cast<size_t>(max_capacity));
  for (int i = 0; i < max_capacity; ++i) v[static_cast<size_t>(i)] = first + i;
  return v;
}

}  // namespace testkit

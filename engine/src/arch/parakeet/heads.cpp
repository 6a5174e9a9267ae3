// The transducer head networks: predictor LSTM and joint network weights on
// private CPU backends, and the per-call step graphs on a decode backend of
// their own.
#include "arch/parakeet/parakeet.hpp"

#include "devices.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"

#include <cmath>
#include <cstring>

namespace transcribe::parakeet {

namespace {

// Uploads predictor LSTM and joint weights into ggml tensors on CPU backends, then builds step
// graphs once and runs them again for each decode step. The graph nodes point straight at the
// weight tensors, so the weights must be built first and must outlive the graphs. Each build sets
// a built flag last, and the compute functions check the graph's flag before touching its tensors.
// joint_compute takes an encoder row already projected to the joint's hidden width, which
// project_encoder_frames produces for all frames in one go.
constexpr const char* kOwner = "parakeet";

// The buffer goes before the backend it was allocated on. Each reference is nulled, so a release
// after a half-finished init or a second release does not free the same object twice.
void free_weights(ggml_context*& ctx, ggml_backend_t& backend, ggml_backend_buffer_t& buffer) noexcept {
  safe_buffer_free(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  safe_backend_free(backend);
  backend = nullptr;
}

// Writes as many floats as the vector holds and does not look at the tensor's size, so the caller
// must match the two.
void set_vec(ggml_tensor* t, const std::vector<float>& v) {
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Tensor objects for weights whose data goes to a backend buffer.
ggml_context* meta_ctx(size_t tensors) { return new_tensor_context(tensors, 0, true, nullptr); }

// The joint's step and the projection of encoder frames follow no depth.
constexpr int64_t kJointGraphNodes = 64;
constexpr int64_t kProjectionGraphNodes = 16;

}  // namespace

// The step graph repeats one block of nodes per layer, so its budget grows with the layer count.
// check_hparams_bounds asks for the same budget, which keeps the depth check and the graph in
// step.
GraphBudget predictor_step_budget(int64_t layers) noexcept { return graph_budget(0, layers, 32, 256); }

// The layer tensors live inside ctx, so their pointers must be cleared with it. The layers vector
// and the embedding table stay.
void ParakeetPredictor::release() noexcept {
  free_weights(ctx, backend, buffer);
  for (PredictorLstmLayer& l : layers) l.t_wx = l.t_wh = l.t_bias = nullptr;
  built = false;
}

void ParakeetJoint::release() noexcept {
  free_weights(ctx, backend, buffer);
  t_enc_w = t_enc_b = t_pred_w = t_pred_b = t_out_w = t_out_b = nullptr;
  built = false;
}

// The graph lives in ctx and is therefore only nulled. The threadpool needs the free function
// saved when it was made, and goes before the backend that was told to use it. x is not reset, so
// built is what tells whether the tensors may be used.
void PredictorStepGraph::release() noexcept {
  safe_buffer_free(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  graph = nullptr;
  if (threadpool != nullptr && threadpool_free != nullptr) threadpool_free(threadpool);
  threadpool = nullptr;
  safe_backend_free(backend);
  backend = nullptr;
  h_in.clear();
  c_in.clear();
  h_out.clear();
  c_out.clear();
  built = false;
}

// The backend belongs to the caller of build_joint_graph, so the pointer is dropped here and not
// freed.
void JointStepGraph::release() noexcept {
  safe_buffer_free(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  graph = nullptr;
  backend = nullptr;
  built = false;
}

// Copies a tensor of any type that ggml can convert into a flat float vector. F32 data is copied
// directly, and other types go through the type's to_float. out is resized only after the checks
// pass, so a false return leaves it untouched.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
  if (t == nullptr) {
    transcribe_log(kLogError, "parakeet decoder: read_tensor_to_f32: null tensor");
    return false;
  }
  const size_t bytes = ggml_nbytes(t);
  if (bytes == 0) {
    transcribe_log(kLogError, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
    return false;
  }
  const int64_t n = ggml_nelements(t);
  if (n <= 0) {
    transcribe_log(kLogError, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name, static_cast<long long>(n));
    return false;
  }
  if (t->buffer == nullptr && t->data == nullptr) {
    transcribe_log(kLogError, "parakeet decoder: tensor \"%s\" has no data", t->name);
    return false;
  }
  if (t->type == GGML_TYPE_F32) {
    // ggml_nbytes takes strides into account, so a packed tensor of 3 floats gives 12 bytes.
    // Another figure means gaps between elements, which a flat copy would misplace.
    if (bytes != static_cast<size_t>(n) * sizeof(float)) {
      transcribe_log(kLogError, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", t->name,
                     bytes, static_cast<size_t>(n) * sizeof(float));
      return false;
    }
    out.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(t, out.data(), 0, bytes);
    return true;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    transcribe_log(kLogError, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name, ggml_type_name(t->type));
    return false;
  }
  // to_float reads host memory while the tensor may sit in a backend buffer, so the raw bytes are
  // fetched first.
  std::vector<uint8_t> raw(bytes);
  ggml_backend_tensor_get(t, raw.data(), 0, bytes);
  out.resize(static_cast<size_t>(n));
  traits->to_float(raw.data(), out.data(), n);
  return true;
}

bool predictor_backend_init(ParakeetPredictor& p) {
  // Tested before release, so a call on a predictor without sizes or layers leaves it as it was.
  if (p.hidden <= 0 || p.layers.empty()) return false;
  p.release();
  p.backend = init_cpu_backend(kOwner);
  if (p.backend == nullptr) {
    transcribe_log(kLogError, "parakeet decoder: ggml CPU backend init failed (pred)");
    return false;
  }
  // Three tensors for each layer and one spare: 2 layers ask for room for 7.
  p.ctx = meta_ctx(3 * p.layers.size() + 1);
  if (p.ctx == nullptr) {
    p.release();
    return false;
  }
  const int64_t H = p.hidden;
  for (PredictorLstmLayer& l : p.layers) {
    // ggml puts the input length first, so this maps H inputs to 4 * H outputs, one block of H for
    // each of the four gate slices. With H = 640 it is 640 by 2560. Every layer takes H inputs,
    // the first one included, so an embedding row must also be H wide.
    l.t_wx = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, H, 4 * H);
    l.t_wh = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, H, 4 * H);
    l.t_bias = ggml_new_tensor_1d(p.ctx, GGML_TYPE_F32, 4 * H);
  }
  p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
  if (p.buffer == nullptr) {
    p.release();
    return false;
  }
  // The host vectors are emptied only after upload; from here on the tensors hold the weights. A
  // failure above leaves the vectors filled.
  for (PredictorLstmLayer& l : p.layers) {
    set_vec(l.t_wx, l.wx);
    set_vec(l.t_wh, l.wh);
    set_vec(l.t_bias, l.bias);
    l.wx = {};
    l.wh = {};
    l.bias = {};
  }
  p.built = true;
  return true;
}

// Loads the joint's weights, of which the output matrix comes from a model tensor of any
// convertible type and the rest from host vectors. The sizes in j must be set beforehand. The host
// vectors are emptied only on success.
bool decoder_cpu_backend_init(ParakeetJoint& j, const ggml_tensor* out_weight) {
  j.release();
  j.backend = init_cpu_backend(kOwner);
  if (j.backend == nullptr) {
    transcribe_log(kLogError, "parakeet decoder: ggml CPU backend init failed");
    return false;
  }
  j.ctx = meta_ctx(8);
  if (j.ctx == nullptr) {
    j.release();
    return false;
  }
  j.t_enc_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.enc_dim, j.hidden);
  j.t_enc_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.hidden);
  j.t_pred_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.pred_dim, j.hidden);
  j.t_pred_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.hidden);
  j.t_out_w = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.hidden, j.n_out);
  j.t_out_b = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.n_out);
  j.buffer = ggml_backend_alloc_ctx_tensors(j.ctx, j.backend);
  std::vector<float> out_w;
  // Only the element count is compared, so out_weight must already be laid out with hidden as its
  // first dimension. With hidden 640 and n_out 1030 it must have 659200 elements.
  if (j.buffer == nullptr || !read_tensor_to_f32(out_weight, out_w) ||
      out_w.size() != static_cast<size_t>(ggml_nelements(j.t_out_w))) {
    j.release();
    return false;
  }
  set_vec(j.t_out_w, out_w);
  set_vec(j.t_enc_w, j.enc_w);
  set_vec(j.t_enc_b, j.enc_b);
  set_vec(j.t_pred_w, j.pred_w);
  set_vec(j.t_pred_b, j.pred_b);
  set_vec(j.t_out_b, j.out_b);
  j.enc_w = {};
  j.enc_b = {};
  j.pred_w = {};
  j.pred_b = {};
  j.out_b = {};
  j.built = true;
  return true;
}

// Builds the whole predictor step graph, along with its backend and threadpool. It returns
// nothing: on failure built stays false and predictor_compute then returns null. The graph reads
// p's tensors in place, so releasing p makes s unusable.
void parakeet_cpu_threadpool_init(PredictorStepGraph& s, const ParakeetPredictor& p, int n_threads) {
  s.release();
  if (!p.built || p.hidden <= 0 || p.layers.empty()) return;
  s.hidden = p.hidden;
  s.n_layers = static_cast<int32_t>(p.layers.size());
  s.backend = init_cpu_backend(kOwner);
  if (s.backend == nullptr) return;
  // Zero or a negative count becomes one thread.
  const int n = std::max(1, n_threads);
  const BackendProcs procs = backend_procs(s.backend);
  if (procs.set_n_threads != nullptr) procs.set_n_threads(s.backend, n);
  // The threadpool is optional. Without these functions, or if the pool cannot be made, the graph
  // is still built and runs without it.
  if (procs.threadpool_new != nullptr && procs.set_threadpool != nullptr) {
    ggml_threadpool_params tp = ggml_threadpool_params_default(n);
    s.threadpool = procs.threadpool_new(&tp);
    s.threadpool_free = procs.threadpool_free;
    if (s.threadpool != nullptr) procs.set_threadpool(s.backend, s.threadpool);
  }
  const int64_t H = p.hidden;
  const GraphBudget budget = predictor_step_budget(static_cast<int64_t>(p.layers.size()));
  s.ctx = new_graph_context(budget, nullptr);
  if (s.ctx == nullptr) {
    s.release();
    return;
  }
  ggml_context* ctx = s.ctx;
  s.x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
  ggml_set_input(s.x);
  ggml_tensor* input = s.x;
  for (const PredictorLstmLayer& l : p.layers) {
    ggml_tensor* h_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
    ggml_tensor* c_in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
    ggml_set_input(h_in);
    ggml_set_input(c_in);
    // One product per weight matrix gives the sums for all four gates at once, as a vector of 4 *
    // H values that the views below cut up.
    ggml_tensor* gates = ggml_add(ctx, ggml_add(ctx, ggml_mul_mat(ctx, l.t_wx, input), ggml_mul_mat(ctx, l.t_wh, h_in)),
                                  l.t_bias);
    const size_t e = sizeof(float);
    ggml_tensor* i = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, H, 0));
    // View offsets are in bytes. With H = 640 the slices for i, f, g and o start at 0, 2560, 5120
    // and 7680, and the rows of the weights and bias must follow that order.
    ggml_tensor* f = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, H, static_cast<size_t>(H) * e));
    ggml_tensor* g = ggml_tanh(ctx, ggml_view_1d(ctx, gates, H, static_cast<size_t>(2 * H) * e));
    ggml_tensor* o = ggml_sigmoid(ctx, ggml_view_1d(ctx, gates, H, static_cast<size_t>(3 * H) * e));
    // The new cell keeps part of the old one and adds part of the candidate: f = 0.5, c_in = 2, i
    // = 1 and g = 0.25 give 1.25.
    ggml_tensor* c_out = ggml_add(ctx, ggml_mul(ctx, f, c_in), ggml_mul(ctx, i, g));
    ggml_tensor* h_out = ggml_mul(ctx, o, ggml_tanh(ctx, c_out));
    ggml_set_output(h_out);
    ggml_set_output(c_out);
    s.h_in.push_back(h_in);
    s.c_in.push_back(c_in);
    s.h_out.push_back(h_out);
    s.c_out.push_back(c_out);
    // Stacks the layers: each layer reads the hidden output of the one below from the same step.
    input = h_out;
  }
  s.graph = new_budget_graph(ctx, budget, nullptr);
  if (s.graph == nullptr) {
    s.release();
    return;
  }
  // ggml adds a node to a graph once, so c_out, which h_out already depends on, is not computed
  // twice.
  for (size_t l = 0; l < s.h_out.size(); ++l) {
    ggml_build_forward_expand(s.graph, s.h_out[l]);
    ggml_build_forward_expand(s.graph, s.c_out[l]);
  }
  // Storage is allocated once here and reused by every step, so predictor_compute only copies
  // inputs in and outputs out.
  s.buffer = ggml_backend_alloc_ctx_tensors(ctx, s.backend);
  if (s.buffer == nullptr) {
    s.release();
    return;
  }
  s.built = true;
}

// Runs on the caller's backend, which must be able to read j's weight buffer and must outlive g.
// Failure shows only as built staying false.
void build_joint_graph(JointStepGraph& g, const ParakeetJoint& j, ggml_backend_t backend) {
  g.release();
  if (!j.built || backend == nullptr) return;
  g.backend = backend;
  const GraphBudget budget = fixed_graph_budget(kJointGraphNodes);
  g.ctx = new_graph_context(budget, nullptr);
  if (g.ctx == nullptr) return;
  ggml_context* ctx = g.ctx;
  g.pred = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, j.pred_dim);
  // Sized by hidden and not by enc_dim, because the encoder row arrives already projected.
  g.enc = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, j.hidden);
  ggml_set_input(g.pred);
  ggml_set_input(g.enc);
  ggml_tensor* h = ggml_add(ctx, g.enc, ggml_add(ctx, ggml_mul_mat(ctx, j.t_pred_w, g.pred), j.t_pred_b));
  // Names other than relu and sigmoid end up as tanh. For transducer heads load_hparams lets only
  // relu, sigmoid and tanh through.
  if (j.activation == "relu") h = ggml_relu(ctx, h);
  else if (j.activation == "sigmoid") h = ggml_sigmoid(ctx, h);
  else h = ggml_tanh(ctx, h);
  g.logits = ggml_add(ctx, ggml_mul_mat(ctx, j.t_out_w, h), j.t_out_b);
  ggml_set_output(g.logits);
  g.graph = new_budget_graph(ctx, budget, nullptr);
  if (g.graph == nullptr) {
    g.release();
    return;
  }
  ggml_build_forward_expand(g.graph, g.logits);
  g.buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (g.buffer == nullptr) {
    g.release();
    return;
  }
  g.built = true;
}

// Sets the zero state, with one row per layer. Negative sizes count as zero, so the casts cannot
// wrap to huge values.
void lstm_state_init(LstmState& s, int32_t layers, int32_t hidden) {
  s.h.assign(static_cast<size_t>(std::max(layers, 0)), std::vector<float>(static_cast<size_t>(std::max(hidden, 0)), 0.0f));
  s.c = s.h;
}

// Projects t frames with one matrix product. Frame k of the result starts at k * hidden, so with
// hidden 640 frame 3 starts at 1920. enc must hold t * d_model floats. On failure out is
// unchanged.
bool project_encoder_frames(const ParakeetJoint& j, ggml_backend_t backend, const float* enc, int32_t t,
                            int32_t d_model, std::vector<float>& out) {
  if (backend == nullptr || j.t_enc_w == nullptr || j.t_enc_b == nullptr || enc == nullptr || t < 1 ||
      d_model != j.enc_dim)
    return false;
  const GraphBudget budget = fixed_graph_budget(kProjectionGraphNodes);
  ggml_context* ctx = new_graph_context(budget, nullptr);
  if (ctx == nullptr) return false;
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_model, t);
  ggml_set_input(x);
  ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, j.t_enc_w, x), j.t_enc_b);
  ggml_set_output(y);
  ggml_cgraph* graph = new_budget_graph(ctx, budget, nullptr);
  if (graph == nullptr) {
    ggml_free(ctx);
    return false;
  }
  ggml_build_forward_expand(graph, y);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  // Failures from here on go through ok, so that the buffer and the context are freed on every
  // path.
  bool ok = buffer != nullptr;
  if (ok) {
    ggml_backend_tensor_set(x, enc, 0, ggml_nbytes(x));
    ok = ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
  }
  if (ok) {
    out.resize(static_cast<size_t>(t) * static_cast<size_t>(j.hidden));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  }
  safe_buffer_free(buffer);
  ggml_free(ctx);
  return ok;
}

// Runs one LSTM step and returns the top layer's hidden row. The pointer refers to storage inside
// out and is valid until out changes. in is fully uploaded before out is written, so both may be
// the same object.
const float* predictor_compute(const ParakeetPredictor& p, PredictorStepGraph& s, int32_t token,
                               const LstmState& in, LstmState& out, std::vector<float>& embed) {
  const size_t H = static_cast<size_t>(p.hidden);
  // Only the layer counts are compared; each row of in must hold H floats.
  if (!s.built || in.h.size() != p.layers.size() || in.c.size() != p.layers.size()) return nullptr;
  embed.assign(H, 0.0f);
  // A token outside [0, vocab), such as -1, leaves the embedding at zero. With H = 640, token 3
  // copies 640 floats from offset 1920.
  if (token >= 0 && token < p.vocab) std::memcpy(embed.data(), p.embed.data() + static_cast<size_t>(token) * H, H * sizeof(float));
  ggml_backend_tensor_set(s.x, embed.data(), 0, H * sizeof(float));
  for (size_t l = 0; l < p.layers.size(); ++l) {
    ggml_backend_tensor_set(s.h_in[l], in.h[l].data(), 0, H * sizeof(float));
    ggml_backend_tensor_set(s.c_in[l], in.c[l].data(), 0, H * sizeof(float));
  }
  const ggml_status st = ggml_backend_graph_compute(s.backend, s.graph);
  if (st != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "parakeet decoder: predictor compute failed (%d)", static_cast<int>(st));
    return nullptr;
  }
  // out is touched only after the compute succeeded, so a failed step keeps the previous state.
  lstm_state_init(out, static_cast<int32_t>(p.layers.size()), p.hidden);
  for (size_t l = 0; l < p.layers.size(); ++l) {
    ggml_backend_tensor_get(s.h_out[l], out.h[l].data(), 0, H * sizeof(float));
    ggml_backend_tensor_get(s.c_out[l], out.c[l].data(), 0, H * sizeof(float));
  }
  return out.h.back().data();
}

bool joint_compute(const ParakeetJoint& j, JointStepGraph& g, const float* enc_row, const float* pred,
                   std::vector<float>& logits) {
  if (!g.built || enc_row == nullptr || pred == nullptr) return false;
  ggml_backend_tensor_set(g.pred, pred, 0, static_cast<size_t>(j.pred_dim) * sizeof(float));
  ggml_backend_tensor_set(g.enc, enc_row, 0, static_cast<size_t>(j.hidden) * sizeof(float));
  const ggml_status st = ggml_backend_graph_compute(g.backend, g.graph);
  if (st != GGML_STATUS_SUCCESS) {
    transcribe_log(kLogError, "parakeet decoder: joint compute failed (%d)", static_cast<int>(st));
    return false;
  }
  // The vector grows but never shrinks, so a caller may reuse a larger one; only the first n_out
  // values are written.
  if (logits.size() < static_cast<size_t>(j.n_out)) logits.resize(static_cast<size_t>(j.n_out));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, static_cast<size_t>(j.n_out) * sizeof(float));
  // While dumping, the row is turned into log-probabilities. Taking out the maximum first keeps
  // exp at or below 1, so it cannot overflow. Logits 1 and 3 give m = 3 and lse of about 3.127,
  // hence -2.127 and -0.127. The same amount is subtracted everywhere, so the ranking stays.
  if (dump_active()) {
    float m = logits[0];
    for (int32_t k = 1; k < j.n_out; ++k) m = std::max(m, logits[static_cast<size_t>(k)]);
    double z = 0.0;
    for (int32_t k = 0; k < j.n_out; ++k) z += std::exp(static_cast<double>(logits[static_cast<size_t>(k)] - m));
    const float lse = static_cast<float>(std::log(z)) + m;
    for (int32_t k = 0; k < j.n_out; ++k) logits[static_cast<size_t>(k)] -= lse;
  }
  return true;
}

}  // namespace transcribe::parakeet

// Set-up the model-family tests share: models and sessions held by owning
// pointers, the processor-only backends, kit files loaded through a
// family's load hook or through the C interface, graph outputs read back,
// error measures and test audio. They live in their own namespace so that
// tests that use both testkit and a family's helpers see one of each name.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "model.hpp"
#include "model_loading.hpp"
#include "session.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace testkit::family {

// Models and sessions made by a family's hooks, freed as the hooks made them:
// both types are complete here, so every test that deletes one runs the
// family's own destructor, whatever else it includes.
struct ModelFree {
  void operator()(transcribe_model* m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
struct SessionFree {
  void operator()(transcribe_session* s) const { delete s; }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;
// A model loaded through the C interface, freed through it.
struct ApiModelFree {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
using ApiModelPtr = std::unique_ptr<transcribe_model, ApiModelFree>;

namespace detail {
template <bool AcceptEarlier>
bool cpu_backends_ready() {
  static const bool done = [] {
    transcribe_init_backends_params init;
    transcribe_init_backends_params_init(&init);
    init.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    return transcribe_init_backends_ex(&init) == 0 || (AcceptEarlier && transcribe_device_count() > 0);
  }();
  return done;
}
}  // namespace detail

// The processor alone, once per process: no other backend module is loaded
// (the Vulkan driver keeps allocations for the life of the process).
inline void init_cpu_backends() { ASSERT_TRUE(detail::cpu_backends_ready<false>()); }
// As init_cpu_backends, where a direct load earlier in the process may have
// set the backends up already.
inline void init_cpu_backends_or_earlier() { ASSERT_TRUE(detail::cpu_backends_ready<true>()); }

// Load parameters of the given backend request, every other field zero.
inline transcribe_load_params cpu_load_params(int32_t backend = TRANSCRIBE_BACKEND_CPU) {
  transcribe_load_params p{};
  p.struct_size = sizeof p;
  p.backend_request = backend;
  return p;
}

using LoadHook = transcribe_status (*)(transcribe::LoadContext*, const transcribe_load_params*, transcribe_model**);
using InitContextHook = transcribe_status (*)(transcribe_model*, const transcribe_session_params*,
                                              transcribe_session**);

// Writes the builder as `name` in `dir`, opens it and loads it through the
// family's load hook with `params` (the processor when null). `prepare`
// may change the context between opening and loading.
inline transcribe_status load_through(LoadHook hook, const GgufBuilder& b, const TempFolder& dir, ModelPtr& out,
                                      const char* name = "m.gguf", const transcribe_load_params* params = nullptr,
                                      const std::function<void(transcribe::LoadContext&)>& prepare = {}) {
  const std::string path = b.write(dir.file(name)).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  if (prepare) prepare(ctx);
  const transcribe_load_params cpu = cpu_load_params();
  transcribe_model* m = nullptr;
  const transcribe_status st = hook(&ctx, params != nullptr ? params : &cpu, &m);
  out.reset(m);
  return st;
}

// A session opened through the family's hook (it is expected to succeed).
inline SessionPtr open_session_through(InitContextHook hook, transcribe_model* model, int32_t n_threads = 2,
                                       int32_t kv_type = 0, int32_t n_ctx = 0) {
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = n_threads;
  sp.kv_type = kv_type;
  sp.n_ctx = n_ctx;
  transcribe_session* s = nullptr;
  EXPECT_EQ(hook(model, &sp, &s), 0);
  return SessionPtr(s);
}

// Loads a file through the C interface's entry.
inline transcribe_status load_path(const std::string& path, ApiModelPtr& out,
                                   const transcribe_load_params* params = nullptr) {
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe_model_load_file(path.c_str(), params, &m);
  out.reset(m);
  return st;
}

struct ScriptedOptions {
  int32_t backend_request = TRANSCRIBE_BACKEND_CPU;
  int32_t kv_type = 0;
  int32_t n_ctx = 0;
  int32_t n_threads = 2;
  const char* file = "scripted.gguf";
  void (*before_load)() = nullptr;  // runs before the file is written
};

// A kit file loaded through the C interface with a session on it.
class ScriptedModel {
 public:
  ScriptedModel(const GgufBuilder& builder, const ScriptedOptions& o) {
    if (o.before_load != nullptr) o.before_load();
    const std::string path = builder.write(dir_.file(o.file)).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = o.backend_request;
    load_status = transcribe_model_load_file(path.c_str(), &lp, &model);
    if (load_status != 0) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = o.n_threads;
    sp.kv_type = o.kv_type;
    sp.n_ctx = o.n_ctx;
    session_status = transcribe_session_init(model, &sp, &session);
  }
  explicit ScriptedModel(const GgufBuilder& builder, int32_t backend_request = TRANSCRIBE_BACKEND_CPU,
                         int32_t kv_type = 0, int32_t n_ctx = 0)
      : ScriptedModel(builder, ScriptedOptions{backend_request, kv_type, n_ctx}) {}
  ~ScriptedModel() { close(); }
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  bool ok() const { return load_status == 0 && session_status == 0 && session != nullptr; }

  transcribe_status load_status = -1;
  transcribe_status session_status = -1;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;

 protected:
  // Frees the session, then the model; a holder of state the session points
  // at calls it before that state goes.
  void close() {
    transcribe_session_free(session);
    transcribe_model_free(model);
    session = nullptr;
    model = nullptr;
  }

 private:
  TempFolder dir_;
};

// Puts host values into a tensor of exactly their size.
template <typename T>
void upload(ggml_tensor* t, const std::vector<T>& v) {
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T));
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

// An F32 tensor's values, read back from its backend.
inline std::vector<float> read_floats(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// An F32 or F16 tensor's values as floats.
inline std::vector<float> read_f32_or_f16(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  } else {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    for (size_t i = 0; i < h.size(); ++i) v[i] = ggml_fp16_to_fp32(h[i]);
  }
  return v;
}

// Largest |a - b| over the largest |b| (over the common length; the
// difference is taken in the wider of the two element types).
template <typename A, typename B>
double relative_error(const A& a, const B& b) {
  double diff = 0.0;
  double scale = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    diff = std::max(diff, static_cast<double>(std::fabs(a[i] - b[i])));
    scale = std::max(scale, static_cast<double>(std::fabs(b[i])));
  }
  return scale > 0.0 ? diff / scale : diff;
}

// Largest error of `got` against `want`, relative to the largest magnitude
// of `want` (values near zero compare against the tensor's scale); sizes
// that differ give infinity.
template <typename A, typename B>
double scaled_error(const A& got, const B& want) {
  if (got.size() != want.size()) return INFINITY;
  double scale = 1e-6;
  for (const auto& w : want) scale = std::max(scale, std::abs(static_cast<double>(w)));
  double worst = 0;
  for (size_t i = 0; i < want.size(); ++i)
    worst = std::max(worst, std::abs(static_cast<double>(got[i]) - static_cast<double>(want[i])) / scale);
  return worst;
}

// Largest absolute difference of frame-major values against reference rows
// (infinity for a NaN or a count that differs).
inline double max_diff(const std::vector<float>& got, const std::vector<std::vector<double>>& ref) {
  double m = 0.0;
  size_t k = 0;
  for (const auto& row : ref)
    for (double r : row) {
      if (k >= got.size()) return std::numeric_limits<double>::infinity();
      const double d = std::fabs(static_cast<double>(got[k++]) - r);
      m = std::isnan(d) ? std::numeric_limits<double>::infinity() : std::max(m, d);
    }
  return k == got.size() ? m : std::numeric_limits<double>::infinity();
}

// Reference rows as one frame-major float vector.
inline std::vector<float> flatten(const std::vector<std::vector<double>>& rows) {
  std::vector<float> out;
  for (const auto& r : rows)
    for (double v : r) out.push_back(static_cast<float>(v));
  return out;
}

// A family's test tone: amplitude * sin(freq * i), plus
// ripple * sin(ripple_freq * i) where the ripple is not zero.
struct ToneShape {
  float amplitude = 0.3f;
  float ripple = 0.0f;
  float ripple_freq = 0.0f;
};
inline std::vector<float> tone(int n, float freq, const ToneShape& s = {}) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    float v = s.amplitude * std::sin(freq * static_cast<float>(i));
    if (s.ripple != 0.0f) v += s.ripple * std::sin(s.ripple_freq * static_cast<float>(i));
    pcm[static_cast<size_t>(i)] = v;
  }
  return pcm;
}

}  // namespace testkit::family

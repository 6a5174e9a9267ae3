// Shared pieces of the GigaAM tests: loading a fixture file through the
// load hook, a session on it, and a scripted model behind the C interface.
#pragma once

#include "arch/gigaam/gigaam.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/gigaam_gguf.hpp"
#include "kit/gigaam_scripted/gigaam_scripted.hpp"
#include "model_loading.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace gigaam_test {

using transcribe::gigaam::GigaamModel;
using transcribe::gigaam::GigaamSession;

struct ModelFree {
  void operator()(transcribe_model* m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
struct SessionFree {
  void operator()(transcribe_session* s) const { delete s; }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

inline void init_cpu_backends() {
  static const bool done = [] {
    transcribe_init_backends_params init;
    transcribe_init_backends_params_init(&init);
    init.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    // A direct load earlier in the process may have set the backends up.
    return transcribe_init_backends_ex(&init) == 0 || transcribe_device_count() > 0;
  }();
  ASSERT_TRUE(done);
}

// Loads through the family's hook on the processor alone (no device driver
// is loaded, so nothing of one stays behind).
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   int32_t backend = TRANSCRIBE_BACKEND_CPU) {
  init_cpu_backends();
  const std::string path = b.write(dir.file("m.gguf")).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  transcribe_load_params p{};
  p.struct_size = sizeof p;
  p.backend_request = backend;
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe::gigaam::load(&ctx, &p, &m);
  out.reset(m);
  return st;
}

inline GigaamModel* as_gigaam(const ModelPtr& m) { return dynamic_cast<GigaamModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t threads = 2) {
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe::gigaam::init_context(model, &sp, &s), 0);
  return SessionPtr(s);
}

inline GigaamSession* as_gigaam(const SessionPtr& s) { return dynamic_cast<GigaamSession*>(s.get()); }

inline std::vector<float> tone(int n, float freq = 0.03f) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    pcm[static_cast<size_t>(i)] = 0.3f * std::sin(freq * static_cast<float>(i)) + 0.1f * std::sin(0.37f * i);
  return pcm;
}

// A model file loaded through the C interface, with a session and the trace.
class Scripted {
 public:
  explicit Scripted(const testkit::GgufBuilder& b, int32_t backend = TRANSCRIBE_BACKEND_CPU, bool cpu_only = true) {
    if (cpu_only) init_cpu_backends();
    const std::string path = b.write(dir_.file("scripted.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = backend;
    load_status = transcribe_model_load_file(path.c_str(), &lp, &model);
    if (load_status != 0) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    session_status = transcribe_session_init(model, &sp, &session);
    if (session != nullptr) gigaam()->trace = &trace;
  }
  ~Scripted() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  bool ok() const { return load_status == 0 && session_status == 0 && session != nullptr; }
  GigaamSession* gigaam() const { return dynamic_cast<GigaamSession*>(session); }
  const GigaamModel* gmodel() const { return dynamic_cast<const GigaamModel*>(gigaam()->model); }

  transcribe_status run(const std::vector<float>& pcm, const char* language = nullptr, int32_t timestamps = 1) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = language;
    rp.timestamps = timestamps;
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
  }

  struct Tok {
    int32_t id;
    std::string text;
    int64_t t0, t1;
    bool operator==(const Tok&) const = default;
  };
  std::vector<Tok> tokens() const {
    std::vector<Tok> out;
    for (int32_t i = 0; i < transcribe_result_n_tokens(session); ++i) {
      transcribe_token t;
      transcribe_token_init(&t);
      EXPECT_EQ(transcribe_result_token(session, i, &t), 0);
      out.push_back({t.id, t.text != nullptr ? t.text : "", t.t0_ms, t.t1_ms});
    }
    return out;
  }

  transcribe_status load_status = -1;
  transcribe_status session_status = -1;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  transcribe::gigaam::GigaamTrace trace;

 private:
  testkit::TempFolder dir_;
};

inline const std::string kPrivet = "\xE2\x96\x81привет";
inline const std::string kMir = "\xE2\x96\x81мир";

}  // namespace gigaam_test

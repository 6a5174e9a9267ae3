// Models, sessions and results of the non-autoregressive Granite tests.
#pragma once

#include "arch/granite_nar/granite_nar.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/granite_nar_gguf.hpp"
#include "model_loading.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nar_test {

using transcribe::granite_nar::GraniteNarModel;
using transcribe::granite_nar::GraniteNarSession;

struct ModelFree {
  void operator()(transcribe_model* m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;

// The processor only, once per process.
inline void init_cpu_backends() {
  static const bool done = [] {
    transcribe_init_backends_params init;
    transcribe_init_backends_params_init(&init);
    init.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    return transcribe_init_backends_ex(&init) == 0;
  }();
  ASSERT_TRUE(done);
}

// Writes the builder and loads it through granite_nar::load on the CPU.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const std::string& variant = "") {
  const std::string path = b.write(dir.file("m.gguf")).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  ctx.variant = variant;
  transcribe_load_params cpu{};
  cpu.struct_size = sizeof cpu;
  cpu.backend_request = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe::granite_nar::load(&ctx, &cpu, &m);
  out.reset(m);
  return st;
}

inline GraniteNarModel* as_nar(const ModelPtr& m) { return dynamic_cast<GraniteNarModel*>(m.get()); }

// A model loaded through the C interface with a session on it.
class Loaded {
 public:
  explicit Loaded(const testkit::GgufBuilder& builder, int32_t backend_request = TRANSCRIBE_BACKEND_CPU,
                  int32_t n_ctx = 0) {
    const std::string path = builder.write(dir_.file("nar.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = backend_request;
    load_status = transcribe_model_load_file(path.c_str(), &lp, &model);
    if (load_status != 0) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    session_status = transcribe_session_init(model, &sp, &session);
  }
  explicit Loaded(const testkit::GraniteNarFixture& f = testkit::granite_nar_scripted_fixture())
      : Loaded(testkit::granite_nar_gguf(f)) {}
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  bool ok() const { return load_status == 0 && session_status == 0 && session != nullptr; }
  GraniteNarSession* nar() const { return dynamic_cast<GraniteNarSession*>(session); }

  transcribe_status load_status = -1;
  transcribe_status session_status = -1;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;

 private:
  testkit::TempFolder dir_;
};

struct Result {
  transcribe_status status = -1;
  std::string text;
  std::string raw_text;
  int32_t kind = -1;
  std::vector<std::string> segments;
  std::vector<std::pair<int64_t, int64_t>> times;
};

inline Result run(Loaded& m, const std::vector<float>& pcm) {
  Result r;
  r.status = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
  r.text = transcribe_result_text(m.session);
  r.raw_text = transcribe_result_raw_text(m.session);
  r.kind = transcribe_result_timestamp_kind(m.session);
  for (int32_t i = 0; i < transcribe_result_n_segments(m.session); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    EXPECT_EQ(transcribe_result_segment(m.session, i, &seg), 0);
    r.segments.push_back(seg.text);
    r.times.emplace_back(seg.t0_ms, seg.t1_ms);
  }
  return r;
}

}  // namespace nar_test

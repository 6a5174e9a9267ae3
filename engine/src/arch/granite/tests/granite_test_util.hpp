// Uploads reference weights into a test rig as Granite weight views.
#pragma once

#include "arch/granite/granite.hpp"
#include "kit/engine/block_rig.hpp"
#include "kit/engine/causal_reference.hpp"
#include "kit/engine/granite_reference.hpp"

#include <vector>

namespace granite_test {

inline transcribe::GraniteConformerLayer upload_layer(testkit::Rig& rig, const testkit::GraniteRefDims& d,
                                                      const testkit::GraniteRefLayer& w,
                                                      ggml_type matrix = GGML_TYPE_F32) {
  transcribe::GraniteConformerLayer L;
  for (int s = 0; s < transcribe::kGraniteConformerSlots; ++s) {
    const std::vector<int64_t> ne = testkit::GraniteRefLayer::extents(d, s);
    const bool is_matrix = ne.size() >= 2 && ne[0] % 32 == 0 && s != transcribe::kGcPw1W && s != transcribe::kGcPw2W;
    L.slot[static_cast<size_t>(s)] = rig.weight(is_matrix ? matrix : GGML_TYPE_F32, ne, w.slot[static_cast<size_t>(s)]);
  }
  return L;
}

inline std::vector<float> flatten(const testkit::Rows& rows) {
  std::vector<float> v;
  for (const auto& r : rows)
    for (double x : r) v.push_back(static_cast<float>(x));
  return v;
}

inline std::vector<double> flatten_d(const testkit::Rows& rows) {
  std::vector<double> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  return v;
}

inline testkit::Rows random_rows(int T, int D, uint32_t seed) {
  std::vector<float> v = testkit::random_values(static_cast<size_t>(T) * D, seed);
  testkit::Rows r(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(D)));
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < D; ++i) r[t][i] = v[static_cast<size_t>(t) * D + i];
  return r;
}

}  // namespace granite_test

// --- models and runs -------------------------------------------------------
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/granite_gguf.hpp"
#include "kit/granite_scripted/granite_scripted.hpp"
#include "model_loading.hpp"
#include "transcribe.h"

#include <cmath>
#include <memory>
#include <string>

namespace granite_test {

using transcribe::granite::GraniteModel;
using transcribe::granite::GraniteSession;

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

// Writes the builder and loads it through granite::load on the CPU.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out) {
  const std::string path = b.write(dir.file("m.gguf")).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  transcribe_load_params cpu{};
  cpu.struct_size = sizeof cpu;
  cpu.backend_request = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe::granite::load(&ctx, &cpu, &m);
  out.reset(m);
  return st;
}

inline GraniteModel* as_granite(const ModelPtr& m) { return dynamic_cast<GraniteModel*>(m.get()); }

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  std::vector<float> pcm(static_cast<size_t>(n_samples));
  for (int i = 0; i < n_samples; ++i)
    pcm[static_cast<size_t>(i)] = 0.3f * std::sin(freq * static_cast<float>(i)) + 0.05f * std::sin(0.7f * i);
  return pcm;
}

// A scripted model loaded through the C interface with a session on it.
class ScriptedModel {
 public:
  explicit ScriptedModel(const testkit::GgufBuilder& builder, int32_t backend_request = TRANSCRIBE_BACKEND_CPU,
                         int32_t kv_type = 0, int32_t n_ctx = 0) {
    const std::string path = builder.write(dir_.file("scripted.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = backend_request;
    load_status = transcribe_model_load_file(path.c_str(), &lp, &model);
    if (load_status != 0) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.kv_type = kv_type;
    sp.n_ctx = n_ctx;
    session_status = transcribe_session_init(model, &sp, &session);
  }
  explicit ScriptedModel(testkit::GraniteScript script) : ScriptedModel(scripted(script)) {}
  ~ScriptedModel() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  // The scripted file with every capability key the tests use.
  static testkit::GgufBuilder scripted(testkit::GraniteScript script,
                                       const testkit::GraniteFixture& f = testkit::granite_scripted_fixture()) {
    testkit::GgufBuilder b = testkit::granite_scripted_gguf(script, f);
    b.boolean("stt.capability.word_timestamps", true);
    b.boolean("stt.capability.speaker_diarization", true);
    b.boolean("stt.capability.vocabulary", true);
    b.boolean("stt.capability.transcript_prefix", true);
    return b;
  }

  bool ok() const { return load_status == 0 && session_status == 0 && session != nullptr; }
  GraniteSession* granite() const { return dynamic_cast<GraniteSession*>(session); }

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

inline Result read_result(transcribe_session* session, transcribe_status status) {
  Result r;
  r.status = status;
  r.text = transcribe_result_text(session);
  r.raw_text = transcribe_result_raw_text(session);
  r.kind = transcribe_result_timestamp_kind(session);
  for (int32_t i = 0; i < transcribe_result_n_segments(session); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    EXPECT_EQ(transcribe_result_segment(session, i, &seg), 0);
    r.segments.push_back(seg.text);
    r.times.emplace_back(seg.t0_ms, seg.t1_ms);
  }
  return r;
}

inline Result run(ScriptedModel& m, const std::vector<float>& pcm, const transcribe_run_params* params = nullptr) {
  const transcribe_status st = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
  return read_result(m.session, st);
}

inline transcribe_run_params run_params() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  return p;
}

}  // namespace granite_test

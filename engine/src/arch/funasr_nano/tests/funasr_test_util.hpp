// Shared pieces of the FunASR-Nano tests: loading a fixture through the
// load hook, a session on it, graph computation on the model's backends.
// The family-neutral helpers (backends, scripted models through the C
// interface, results) are the chat-decoder family's, shared as they are.
#pragma once

#include "arch/funasr_nano/funasr_nano.hpp"
#include "arch/qwen3_asr/tests/qwen3_test_util.hpp"
#include "kit/chat_scripted/chat_scripted.hpp"
#include "kit/engine/funasr_nano_gguf.hpp"

namespace funasr_test {

using namespace qwen3_test;
using transcribe::funasr_nano::FunAsrNanoModel;
using transcribe::funasr_nano::FunAsrNanoSession;
using testkit::FunAsrNanoFixture;
using testkit::FunAsrNanoScript;
using testkit::GgufBuilder;

// Writes the builder and loads it through funasr_nano::load.
inline transcribe_status load_nano(const GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const char* name = "m.gguf") {
  return testkit::family::load_through(transcribe::funasr_nano::load, b, dir, out, name);
}

inline FunAsrNanoModel* as_nano(const ModelPtr& m) { return dynamic_cast<FunAsrNanoModel*>(m.get()); }
inline FunAsrNanoSession* as_nano(const SessionPtr& s) { return dynamic_cast<FunAsrNanoSession*>(s.get()); }
inline FunAsrNanoSession* as_nano(const ScriptedModel& m) { return dynamic_cast<FunAsrNanoSession*>(m.session); }

inline SessionPtr open_nano_session(transcribe_model* model, int32_t kv_type = 0, int32_t n_ctx = 0) {
  return testkit::family::open_session_through(transcribe::funasr_nano::init_context, model, 2, kv_type, n_ctx);
}

inline ggml_context* nano_ctx(FunAsrNanoSession& s, int mib = 16) {
  EXPECT_EQ(transcribe::new_compute_ctx(s, transcribe::fixed_graph_budget(0, static_cast<size_t>(mib) << 20)), 0);
  return s.compute_ctx;
}

inline bool nano_alloc(FunAsrNanoSession& s, const FunAsrNanoModel& m, ggml_cgraph* g) {
  if (transcribe::funasr_nano::ensure_sched(s, m, true) != 0) return false;
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, g);
}

inline bool has_op(const ggml_cgraph* g, ggml_op op) {
  for (int i = 0; i < ggml_graph_n_nodes(const_cast<ggml_cgraph*>(g)); ++i)
    if (ggml_graph_node(const_cast<ggml_cgraph*>(g), i)->op == op) return true;
  return false;
}

// Seconds of test audio: two tones and a little noise-like ripple.
inline std::vector<float> seconds(double s) { return audio(static_cast<int>(s * 16000)); }

inline ScriptedModel& scripted(std::unique_ptr<ScriptedModel>& slot, FunAsrNanoScript script,
                               const FunAsrNanoFixture& f = {}, int32_t n_ctx = 0) {
  slot = std::make_unique<ScriptedModel>(testkit::funasr_nano_scripted_gguf(script, f), TRANSCRIBE_BACKEND_CPU, 0,
                                         n_ctx);
  return *slot;
}

// The batch hook through the internal header, as the batch drivers call it.
inline transcribe_status nano_batch(ScriptedModel& m, const std::vector<const float*>& pcm,
                                    const std::vector<int32_t>& counts, const transcribe_run_params* params = nullptr) {
  m.session->batch_results.clear();
  return transcribe::funasr_nano::run_batch(m.session, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()),
                                            params);
}

}  // namespace funasr_test

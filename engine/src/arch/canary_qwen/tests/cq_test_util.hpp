// Shared pieces of the Canary-Qwen tests: loading a fixture through the
// load hook, a session on it, scripted models through the C interface and
// the batch hook. The family-neutral helpers (backends, results, audio) are
// the chat-decoder family's, shared as they are.
#pragma once

#include "arch/canary_qwen/canary_qwen.hpp"
#include "arch/qwen3_asr/tests/qwen3_test_util.hpp"
#include "kit/canary_qwen_scripted/canary_qwen_scripted.hpp"
#include "kit/engine/canary_qwen_gguf.hpp"

namespace cq_test {

using namespace qwen3_test;
using testkit::CanaryQwenFixture;
using testkit::CanaryQwenScript;
using testkit::GgufBuilder;
using transcribe::canary_qwen::CanaryQwenModel;
using transcribe::canary_qwen::CanaryQwenSession;

// Writes the builder and loads it through canary_qwen::load.
inline transcribe_status load_cq(const GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                 int32_t backend = TRANSCRIBE_BACKEND_CPU) {
  const transcribe_load_params lp = testkit::family::cpu_load_params(backend);
  return testkit::family::load_through(transcribe::canary_qwen::load, b, dir, out, "m.gguf", &lp);
}

inline CanaryQwenModel* as_cq(const ModelPtr& m) { return dynamic_cast<CanaryQwenModel*>(m.get()); }
inline CanaryQwenSession* as_cq(const SessionPtr& s) { return dynamic_cast<CanaryQwenSession*>(s.get()); }
inline CanaryQwenSession* as_cq(const ScriptedModel& m) { return dynamic_cast<CanaryQwenSession*>(m.session); }
inline const CanaryQwenModel* model_of(const ScriptedModel& m) {
  return dynamic_cast<const CanaryQwenModel*>(m.model);
}

inline SessionPtr open_cq_session(transcribe_model* model, int32_t kv_type = 0, int32_t n_ctx = 0) {
  return testkit::family::open_session_through(transcribe::canary_qwen::init_context, model, 2, kv_type, n_ctx);
}

inline ScriptedModel& scripted(std::unique_ptr<ScriptedModel>& slot, CanaryQwenScript script,
                               const CanaryQwenFixture& f, int32_t n_ctx = 0,
                               int32_t backend = TRANSCRIBE_BACKEND_CPU) {
  slot = std::make_unique<ScriptedModel>(testkit::canary_qwen_scripted_gguf(script, f), backend, 0, n_ctx);
  return *slot;
}
inline ScriptedModel& scripted(std::unique_ptr<ScriptedModel>& slot, CanaryQwenScript script) {
  slot = std::make_unique<ScriptedModel>(testkit::canary_qwen_scripted_gguf(script));
  return *slot;
}

// The prompt length a run on n samples builds.
inline int prompt_length(const CanaryQwenModel& m, int n_samples) {
  const int frames = m.frontend->frame_count(static_cast<uint64_t>(n_samples));
  const int T_audio = transcribe::subsampled_length(frames, 8);
  return static_cast<int>(m.prefix_ids.size() + m.suffix_ids.size()) + T_audio;
}

// The batch hook through the internal header, as the batch drivers call it.
inline transcribe_status cq_batch(ScriptedModel& m, const std::vector<const float*>& pcm,
                                  const std::vector<int32_t>& counts) {
  m.session->batch_results.clear();
  return transcribe::canary_qwen::run_batch(m.session, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()),
                                            nullptr);
}

}  // namespace cq_test

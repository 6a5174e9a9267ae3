// The scheduler each family computes with on a machine without a GPU ("auto",
// the worker's default there): the BLAS backend beside the CPU only for float
// weights at one thread, the CPU backend alone at two threads and for
// quantized weights. Every family builds its scheduler on its first graph,
// through its run, its voice-activity, its diarization or its
// language-identification step; the session keeps it after that step.
#include "kit/engine/canary_gguf.hpp"
#include "kit/engine/canary_qwen_gguf.hpp"
#include "kit/engine/cohere_gguf.hpp"
#include "kit/engine/ecapa_gguf.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/funasr_nano_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/gigaam_gguf.hpp"
#include "kit/engine/granite5_ctc_gguf.hpp"
#include "kit/engine/granite_gguf.hpp"
#include "kit/engine/granite_nar_gguf.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/medasr_gguf.hpp"
#include "kit/engine/moonshine_gguf.hpp"
#include "kit/engine/moonshine_streaming_gguf.hpp"
#include "kit/engine/moss_gguf.hpp"
#include "kit/engine/parakeet_gguf.hpp"
#include "kit/engine/qwen3_asr_gguf.hpp"
#include "kit/engine/sensevoice_gguf.hpp"
#include "kit/engine/silero_gguf.hpp"
#include "kit/engine/sortformer_gguf.hpp"
#include "kit/engine/voxtral_gguf.hpp"
#include "kit/engine/voxtral_realtime_gguf.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "processor_accelerators.hpp"
#include "registry.hpp"
#include "roles.hpp"
#include "session.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

enum class Role { kRecognition, kVad, kDiarize, kLangId };

struct Row {
  const char* family;
  std::function<testkit::GgufBuilder()> file;
  Role role = Role::kRecognition;
  bool quantized = false;
  int32_t request = TRANSCRIBE_BACKEND_AUTO;
};

std::vector<float> audio(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    pcm[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.1f * std::sin(0.37f * i);
  return pcm;
}

bool blas_registered() {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
    if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_ACCEL) return true;
  return false;
}

std::vector<std::string> backend_names(ggml_backend_sched_t sched) {
  std::vector<std::string> names;
  for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i)
    names.emplace_back(ggml_backend_name(ggml_backend_sched_get_backend(sched, i)));
  return names;
}

struct ModelFree {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;

// One step of the row's role on a fresh session with `threads` threads; the
// backends of the scheduler it left, empty when it left none.
std::vector<std::string> scheduler_after_one_step(const Row& row, transcribe_model* model, int threads) {
  const std::vector<float> pcm = audio(32000);
  const int32_t n = static_cast<int32_t>(pcm.size());
  const transcribe_arch* arch = model->arch;
  std::unique_ptr<transcribe::SessionCore> core;
  transcribe_status status = -1;
  switch (row.role) {
    case Role::kRecognition: {
      transcribe_session_params sp;
      transcribe_session_params_init(&sp);
      sp.n_threads = threads;
      transcribe_session* s = nullptr;
      EXPECT_EQ(transcribe_session_init(model, &sp, &s), 0);
      if (s == nullptr) return {};
      std::unique_ptr<transcribe_session, void (*)(transcribe_session*)> session(s, transcribe_session_free);
      // Random weights decode long texts: the run stops at its first abort
      // check once the scheduler exists.
      s->abort_callback = [](void* self) { return static_cast<transcribe_session*>(self)->sched != nullptr; };
      s->abort_user_data = s;
      transcribe_run_params rp;
      transcribe_run_params_init(&rp);
      // The family's own run: the engine's entry point frees the scheduler
      // when the run returns.
      status = arch->run(s, pcm.data(), n, &rp);
      EXPECT_NE(s->sched, nullptr) << "run status " << status;
      return s->sched != nullptr ? backend_names(s->sched) : std::vector<std::string>{};
    }
    case Role::kVad: {
      transcribe_vad_session* s = nullptr;
      EXPECT_EQ(transcribe::vad_session_open(model, threads, &s), 0);
      core.reset(s);
      if (s == nullptr) return {};
      const int32_t frame = arch->vad_ops->frame_samples(model);
      std::vector<float> probs(static_cast<size_t>(n / frame));
      status = arch->vad_ops->process(s, pcm.data(), n / frame, probs.data());
      break;
    }
    case Role::kDiarize: {
      transcribe_diarize_session* s = nullptr;
      EXPECT_EQ(transcribe::diarize_session_open(model, threads, &s), 0);
      core.reset(s);
      if (s == nullptr) return {};
      transcribe::DiarizationOutput out;
      status = arch->diarize_ops->diarize(s, pcm.data(), n, nullptr, out);
      break;
    }
    case Role::kLangId: {
      transcribe_langid_session* s = nullptr;
      EXPECT_EQ(transcribe::langid_session_open(model, threads, &s), 0);
      core.reset(s);
      if (s == nullptr) return {};
      std::vector<float> scores;
      status = arch->langid_ops->identify(s, pcm.data(), n, scores);
      break;
    }
  }
  EXPECT_NE(core->sched, nullptr) << "step status " << status;
  return core->sched != nullptr ? backend_names(core->sched) : std::vector<std::string>{};
}

// Every family in its role, with its test file.
std::vector<Row> family_rows() {
  return {
      {"canary", [] { return testkit::canary_gguf(); }},
      {"canary_qwen", [] { return testkit::canary_qwen_gguf(); }},
      {"cohere", [] { return testkit::cohere_gguf(); }},
      {"ecapa_tdnn", [] { return testkit::ecapa_gguf(testkit::tiny_ecapa_shape()); }, Role::kLangId},
      {"funasr_nano", [] { return testkit::funasr_nano_gguf(); }},
      {"gigaam", [] { return testkit::gigaam_gguf(); }},
      {"granite", [] { return testkit::granite_gguf(); }},
      {"granite5_ctc", [] { return testkit::granite5_ctc_gguf(); }},
      {"granite_nar", [] { return testkit::granite_nar_gguf(); }},
      {"medasr", [] { return testkit::medasr_gguf(); }},
      {"moonshine", [] { return testkit::moonshine_gguf(); }},
      {"moonshine_streaming", [] { return testkit::moonshine_streaming_gguf(); }},
      {"moss", [] { return testkit::moss_gguf(); }},
      {"parakeet", [] { return testkit::parakeet_gguf(testkit::parakeet_fixture()); }},
      {"parakeet Q8_0", [] { return testkit::parakeet_gguf(testkit::parakeet_fixture("tdt", GGML_TYPE_Q8_0)); },
       Role::kRecognition, true},
      {"qwen3_asr", [] { return testkit::qwen3_asr_gguf(); }},
      {"qwen3_asr Q8_0",
       [] {
         testkit::Qwen3AsrFixture f;
         f.matrix = GGML_TYPE_Q8_0;
         return testkit::qwen3_asr_gguf(f);
       },
       Role::kRecognition, true},
      {"sensevoice", [] { return testkit::sensevoice_gguf(); }},
      // On "auto" the voice-activity model loads on the CPU backend alone;
      // the request with the accelerators gives its scheduler the choice.
      {"silero_vad",
       [] {
         const testkit::SileroGeometry g = testkit::tiny_silero_geometry();
         return testkit::silero_gguf(g, testkit::silero_random_weights(g, 1));
       },
       Role::kVad, false, TRANSCRIBE_BACKEND_CPU_ACCEL},
      {"sortformer", [] { return testkit::sortformer_gguf(testkit::sortformer_fixture()); }, Role::kDiarize},
      {"voxtral", [] { return testkit::voxtral_gguf(); }},
      {"voxtral_realtime", [] { return testkit::voxtral_realtime_gguf(); }},
      {"whisper", [] { return testkit::whisper_gguf(); }},
  };
}

TEST(FamilySchedulers, BlasOnlyForFloatWeightsUpToHalfTheProcessors) {
  testkit::init_cpu_only_backends();
  const bool blas = blas_registered();
  if (!blas) std::cout << "BLAS is not registered: every row expects the CPU backend alone\n";
  const std::vector<Row> rows = family_rows();
  const std::vector<std::string> cpu_alone = {"CPU"};
  const std::vector<std::string> with_blas = {"BLAS", "CPU"};
  for (const Row& row : rows) {
    testkit::LogCapture log;
    testkit::TempFolder dir;
    const std::string path = row.file().write(dir.file("model.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = row.request;
    transcribe_model* raw = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), &lp, &raw), 0) << row.family << "\n" << log.dump();
    ModelPtr model(raw);
    const int limit = transcribe::accel_max_threads(transcribe::usable_cpu_count());
    // 0 is the session default the worker runs with: this machine's
    // processors up to eight.
    for (int threads : {1, limit + 1, 0}) {
      SCOPED_TRACE(std::string(row.family) + ", " + std::to_string(threads) + " threads");
      const bool accelerated = blas && !row.quantized && transcribe::sched_thread_count(threads) <= limit;
      EXPECT_EQ(scheduler_after_one_step(row, model.get(), threads), accelerated ? with_blas : cpu_alone)
          << log.dump();
    }
  }
}

}  // namespace

namespace {

// Every 2-D float matrix of a family's file that Q8_0 can hold, in Q8_0: the
// form of the catalog's models.
testkit::GgufBuilder quantized_matrices(testkit::GgufBuilder b) {
  for (const std::string& name : b.tensor_names()) {
    const std::vector<int64_t> ne = b.extents(name);
    const ggml_type type = b.tensor_type(name);
    if ((type == GGML_TYPE_F32 || type == GGML_TYPE_F16) && ne.size() == 2 && ne[0] % 32 == 0 && ne[1] > 1)
      b.set_type(name, GGML_TYPE_Q8_0);
  }
  return b;
}

// With quantized matrices, the load puts the product-only ones in the
// processor's own product layout where it has one (AMX tiles on processors
// that have them). A matrix there that a family's graph reads other than as
// a product's weight (a row lookup, a view, a cast, a product with it as the
// activations) is a fatal assertion when the graph is split, so one step of
// every family's role shows that the rule left all such matrices alone. A
// family that refuses Q8_0 for some matrix is listed and passes over.
TEST(FamilySchedulers, QuantizedMatricesInTheProcessorsLayoutRunInEveryFamily) {
  testkit::init_cpu_only_backends();
  bool any_layout = false;
  for (const Row& row : family_rows()) {
    SCOPED_TRACE(row.family);
    testkit::LogCapture log;
    testkit::TempFolder dir;
    const std::string path = quantized_matrices(row.file()).write(dir.file("model.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    transcribe_model* raw = nullptr;
    if (transcribe_model_load_file(path.c_str(), &lp, &raw) != 0) {
      std::cout << row.family << ": refuses Q8_0 matrices\n";
      continue;
    }
    ModelPtr model(raw);
    for (int threads : {1, 2}) EXPECT_FALSE(scheduler_after_one_step(row, model.get(), threads).empty()) << log.dump();
    const bool moved = log.dump().find("processor's AMX layout") != std::string::npos ||
                       log.dump().find("processor's CPU_REPACK layout") != std::string::npos;
    any_layout = any_layout || moved;
    std::cout << row.family << (moved ? ": matrices in the processor's layout\n" : ": no matrix moved\n");
  }
  if (!any_layout) std::cout << "this processor has no product layout of its own for Q8_0\n";
}

}  // namespace

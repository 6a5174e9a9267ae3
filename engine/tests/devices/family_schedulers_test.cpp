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
#include "kit/engine/fake_product_layout.hpp"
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
#include "kit/engine/quantisable_tensors.hpp"
#include "quantisable.hpp"
#include "kit/engine/qwen3_asr_gguf.hpp"
#include "kit/engine/sensevoice_gguf.hpp"
#include "kit/engine/silero_gguf.hpp"
#include "kit/engine/sortformer_gguf.hpp"
#include "kit/engine/voxtral_gguf.hpp"
#include "kit/engine/voxtral_realtime_gguf.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "graph_helpers.hpp"
#include "processor_accelerators.hpp"
#include "registry.hpp"
#include "roles.hpp"
#include "session.hpp"
#include "threads.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
      // Its files hold every tensor in F32: its table names none, so it
      // has no Q8_0 file to run.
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

// Files whose matrix rows all hold whole Q8_0 blocks, so that the quantised
// test writes every entry of the family's table quantised: the tiny files of
// these families leave most of their rows narrower than a block.
std::vector<Row> wide_rows() {
  return {
      {"ecapa_tdnn wide",
       [] {
         testkit::EcapaShape e = testkit::tiny_ecapa_shape();
         e.C = e.se = e.attention = e.embedding = e.hidden = 32;
         return testkit::ecapa_gguf(e);
       },
       Role::kLangId},
      {"funasr_nano wide",
       [] {
         testkit::FunAsrNanoFixture f;
         f.num_mels = 8;
         f.lfr_m = 4;
         f.d_model = f.hidden = 32;
         f.adaptor_d_head = f.head_dim = 16;
         f.d_ff = f.ffn = 64;
         return testkit::funasr_nano_gguf(f);
       }},
      {"granite wide",
       [] {
         testkit::GraniteFixture f;
         f.enc_hidden = f.enc_head_dim = f.output_dim = f.prj_hidden = 32;
         f.enc_heads = 1;
         f.mels = 16;
         f.prj_intermediate = 64;
         return testkit::granite_gguf(f);
       }},
      {"granite_nar wide",
       [] {
         testkit::GraniteNarFixture f;
         f.enc_hidden = f.enc_head_dim = f.ctc_classes = f.prj_hidden = 32;
         f.enc_heads = 1;
         f.mels = 16;
         return testkit::granite_nar_gguf(f);
       }},
      {"moss wide",
       [] {
         testkit::MossFixture f;
         f.d_model = f.hidden = 32;
         f.head_dim = 16;
         f.enc_ffn = f.ffn = 64;
         return testkit::moss_gguf(f);
       }},
      {"sensevoice wide",
       [] {
         testkit::SenseVoiceFixture f;
         f.lfr_m = 4;
         f.d_model = 32;
         f.d_ff = 64;
         return testkit::sensevoice_gguf(f);
       }},
      {"sortformer wide",
       [] {
         testkit::SortformerFixture f = testkit::sortformer_fixture();
         f.enc.d_model = f.tf_d_model = 32;
         f.enc.d_ff = f.tf_d_ff = 64;
         f.enc.channels = 16;
         return testkit::sortformer_gguf(f);
       },
       Role::kDiarize},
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

// The tensors the family's loader takes as "matrix" (any of the matrix
// types, Q8_0 among them), read from its load of the float file: its table
// of what a file may hold quantised.
std::vector<std::string> quantisable_tensors(const Row& row, const std::string& path) {
  std::vector<std::string> names;
  transcribe_load_params lp;
  transcribe_load_params_init(&lp);
  lp.backend_request = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* raw = nullptr;
  transcribe::record_quantisable_tensors(&names);
  const transcribe_status status = transcribe_model_load_file(path.c_str(), &lp, &raw);
  transcribe::record_quantisable_tensors(nullptr);
  EXPECT_EQ(status, 0) << row.family;
  transcribe_model_free(raw);
  return names;
}

// The family's file with exactly its quantisable tensors in Q8_0, where
// their rows hold whole Q8_0 blocks; *written counts them.
testkit::GgufBuilder with_q8_0_matrices(testkit::GgufBuilder b, const std::vector<std::string>& names,
                                        size_t* written) {
  *written = 0;
  const std::vector<std::string> present = b.tensor_names();
  for (const std::string& name : names) {
    if (std::find(present.begin(), present.end(), name) == present.end()) continue;
    const std::vector<int64_t> ne = b.extents(name);
    if (ne.empty() || ne[0] % 32 != 0) continue;
    if (b.tensor_type(name) != GGML_TYPE_Q8_0) b.set_type(name, GGML_TYPE_Q8_0);
    ++*written;
  }
  return b;
}

// Every family loads and runs one step of its role with its quantisable
// matrices in Q8_0 (the form of the catalog's models), on the processor
// request alone and with its accelerators, at one and two threads: on this
// processor's own product layout, if it has one, and on a stand-in layout
// whose rule refuses what AMX refuses. A matrix in such a layout that a
// graph read otherwise than as the weight of one of ggml's products was a
// fatal assertion when the graph was split; now the move keeps such
// matrices out, and a graph that still cannot be placed fails with a
// status. A family whose loader takes no matrix in Q8_0 says so.
TEST(FamilySchedulers, QuantizedMatricesInTheProcessorsLayoutRunInEveryFamily) {
  testkit::init_cpu_only_backends();
  for (const bool fake_layout : {false, true}) {
    std::optional<testkit::FakeProductLayout> layout;
    if (fake_layout) layout.emplace();
    bool any_moved = false;
    std::vector<Row> rows = family_rows();
    for (Row& row : wide_rows()) rows.push_back(std::move(row));
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.family) + (fake_layout ? ", stand-in layout" : ", this processor"));
      testkit::TempFolder dir;
      const testkit::GgufBuilder plain = row.file();
      const std::vector<std::string> names =
          quantisable_tensors(row, plain.write(dir.file("plain.gguf")).string());
      // A family with a table in the engine is written from it; the others
      // take what their loaders check as matrices.
      const std::string family(row.family, std::string_view(row.family).find(' ') == std::string_view::npos
                                               ? std::string_view(row.family).size()
                                               : std::string_view(row.family).find(' '));
      size_t written = 0;
      testkit::GgufBuilder quantised = plain;
      if (transcribe::quantisable_table(family) != nullptr) {
        // A family with a table takes nothing else as a matrix.
        for (const std::string& name : names) EXPECT_TRUE(testkit::quantisable_tensor(family, name)) << name;
        written = testkit::quantise_allowed_tensors(quantised, family, GGML_TYPE_Q8_0).size();
      } else
        quantised = with_q8_0_matrices(plain, names, &written);
      const std::string path = quantised.write(dir.file("model.gguf")).string();
      if (written == 0) {
        if (!fake_layout)
          std::cout << row.family << ": " << names.size()
                    << " quantisable tensors, none with rows of whole Q8_0 blocks in its fixture\n";
        continue;
      }
      for (const int32_t request : {TRANSCRIBE_BACKEND_CPU, TRANSCRIBE_BACKEND_CPU_ACCEL}) {
        testkit::LogCapture log;
        transcribe_load_params lp;
        transcribe_load_params_init(&lp);
        lp.backend_request = request;
        transcribe_model* raw = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), &lp, &raw), 0)
            << row.family << " refuses its Q8_0 matrices\n" << log.dump();
        ModelPtr model(raw);
        for (int threads : {1, 2}) {
          SCOPED_TRACE("request " + std::to_string(request) + ", " + std::to_string(threads) + " threads");
          EXPECT_FALSE(scheduler_after_one_step(row, model.get(), threads).empty()) << log.dump();
          EXPECT_FALSE(log.has(TRANSCRIBE_LOG_ERROR, "cannot be scheduled")) << log.dump();
        }
        const bool moved = log.dump().find("MiB) in the processor's") != std::string::npos;
        any_moved = any_moved || moved;
        if (request == TRANSCRIBE_BACKEND_CPU)
          std::cout << row.family << (fake_layout ? " (stand-in layout)" : "") << ": " << written << " of "
                    << names.size() << " quantisable tensors in Q8_0"
                    << (moved ? ", matrices in the layout\n" : ", no matrix moved\n");
      }
    }
    // The shared FastConformer blocks' products are ggml's own with F32
    // activations: the stand-in takes them.
    if (fake_layout) {
      EXPECT_TRUE(any_moved);
    }
  }
}

}  // namespace

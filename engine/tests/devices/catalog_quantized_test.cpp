// The families the catalog ships as Q8_0 files, through the public
// interface on every processor request a user can make: "auto" (here the
// software Vulkan device the test runner shows), the processor, and the
// processor with its accelerators. Each file holds every tensor its
// family's table lets a file quantise in Q8_0, wherever their rows are whole
// Q8_0 blocks, as the catalog's files do (Whisper: every projection and the
// token embedding, the convolution kernels in F32), and each model loads and recognises one
// utterance; on a processor with its own product layout the matrices of the
// conformer blocks move into it, and no graph may end the process.
#include "graph_helpers.hpp"
#include "kit/engine/canary_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/gigaam_gguf.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/parakeet_gguf.hpp"
#include "kit/engine/quantisable_tensors.hpp"
#include "kit/engine/qwen3_asr_gguf.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Catalog {
  const char* family;
  std::function<testkit::GgufBuilder()> file;
  const char* table = family;  // the family's table of quantisable tensors
};

std::vector<Catalog> catalog_rows() {
  return {
      {"whisper",
       [] {
         testkit::WhisperFixture f = testkit::small_whisper_fixture();
         f.max_target_positions = 64;
         return testkit::whisper_gguf(f);
       }},
      {"parakeet", [] { return testkit::parakeet_gguf(testkit::parakeet_fixture("tdt", GGML_TYPE_Q8_0)); }},
      {"parakeet streaming",
       [] {
         testkit::ParakeetFixture f = testkit::parakeet_cache_aware_fixture();
         f.enc.d_model = 32;
         f.enc.d_ff = 64;
         return testkit::parakeet_gguf(f);
       },
       "parakeet"},
      {"canary",
       [] {
         testkit::CanaryFixture f;
         f.encoder.d_model = 32;
         f.encoder.d_ff = 64;
         f.dec_d = 32;
         f.dec_ff = 64;
         return testkit::canary_gguf(f);
       }},
      {"qwen3_asr", [] { return testkit::qwen3_asr_gguf(); }},
      {"gigaam",
       [] {
         testkit::GigaamFixture f;
         f.d_model = 32;
         f.d_ff = 64;
         return testkit::gigaam_gguf(f);
       }},
  };
}

bool load(const std::string& path, int32_t request, transcribe_model** out) {
  transcribe_load_params lp;
  transcribe_load_params_init(&lp);
  lp.backend_request = request;
  return transcribe_model_load_file(path.c_str(), &lp, out) == 0;
}

// The tensors the family's loader checks as "matrix" (any of the matrix
// types, Q8_0 among them), read from its load of the file.
std::vector<std::string> loader_matrices(const std::string& path) {
  std::vector<std::string> names;
  transcribe_model* model = nullptr;
  transcribe::record_quantisable_tensors(&names);
  const bool loaded = load(path, TRANSCRIBE_BACKEND_CPU, &model);
  transcribe::record_quantisable_tensors(nullptr);
  EXPECT_TRUE(loaded);
  transcribe_model_free(model);
  return names;
}

TEST(CatalogQuantized, EveryCatalogFamilyRunsItsQ8_0FileOnEveryProcessorRequest) {
  transcribe_init_backends_params params;
  transcribe_init_backends_params_init(&params);
  ASSERT_EQ(transcribe_init_backends_ex(&params), 0);
  std::vector<float> pcm(16000);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.1f * std::sin(0.37f * static_cast<float>(i));
  for (const Catalog& row : catalog_rows()) {
    testkit::TempFolder dir;
    testkit::GgufBuilder b = row.file();
    // The loader takes as a matrix nothing its table keeps out (a norm, a
    // bias, a convolution kernel, a position table).
    for (const std::string& name : loader_matrices(b.write(dir.file("plain.gguf")).string()))
      EXPECT_TRUE(testkit::quantisable_tensor(row.table, name)) << row.family << ": " << name;
    size_t allowed = 0;
    for (const std::string& name : b.tensor_names()) allowed += testkit::quantisable_tensor(row.table, name) ? 1 : 0;
    const size_t written = testkit::quantise_allowed_tensors(b, row.table, GGML_TYPE_Q8_0).size();
    ASSERT_GT(written, 0u) << row.family;
    // Whisper's fixture widths are whole blocks: every matrix is Q8_0.
    if (std::string(row.table) == "whisper") EXPECT_EQ(written, allowed);
    const std::string path = b.write(dir.file("q8_0.gguf")).string();
    for (const int32_t request : {TRANSCRIBE_BACKEND_AUTO, TRANSCRIBE_BACKEND_CPU, TRANSCRIBE_BACKEND_CPU_ACCEL}) {
      SCOPED_TRACE(std::string(row.family) + ", request " + std::to_string(request));
      testkit::LogCapture log;
      transcribe_model* model = nullptr;
      ASSERT_TRUE(load(path, request, &model)) << log.dump();
      transcribe_session* session = nullptr;
      ASSERT_EQ(transcribe_session_init(model, nullptr, &session), 0) << log.dump();
      // Random weights may stop a decode at its budget (18) or on a
      // repeating block (19): both leave a result.
      const auto start = std::chrono::steady_clock::now();
      const transcribe_status status = transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
      EXPECT_TRUE(status == 0 || status == 18 || status == 19) << "status " << status << "\n" << log.dump();
      std::cout << row.family << ", request " << request << ": status " << status << " after "
                << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
      transcribe_session_free(session);
      transcribe_model_free(model);
    }
    std::cout << row.family << ": " << written << " of " << allowed << " quantisable tensors in Q8_0\n";
  }
}

}  // namespace

// The families the catalog ships as Q8_0 files, through the public
// interface on every processor request a user can make: "auto" (here the
// software Vulkan device the test runner shows), the processor, and the
// processor with its accelerators. Each file holds its family's
// quantisable matrices in Q8_0 wherever their rows are whole Q8_0 blocks,
// as the catalog's files do, and each model loads and recognises one
// utterance; on a processor with its own product layout the matrices of the
// conformer blocks move into it, and no graph may end the process.
#include "graph_helpers.hpp"
#include "kit/engine/canary_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/gigaam_gguf.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/parakeet_gguf.hpp"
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
       }},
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

// Whisper's "matrix" tensors for one encoder and one decoder layer: the
// attention and feed-forward projections and the token embedding. The
// convolution kernels ("F32 or F16"), the position tables and the front
// end's tables are not among them.
std::vector<std::string> whisper_matrices() {
  std::vector<std::string> names = {"dec.token_embd.weight"};
  for (const char* t : {"attn.q", "attn.k", "attn.v", "attn.out", "ffn.fc1", "ffn.fc2"})
    names.push_back(std::string("enc.blocks.0.") + t + ".weight");
  for (const char* t : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "cross_attn.q", "cross_attn.k",
                        "cross_attn.v", "cross_attn.out", "ffn.fc1", "ffn.fc2"})
    names.push_back(std::string("dec.blocks.0.") + t + ".weight");
  std::sort(names.begin(), names.end());
  return names;
}

bool load(const std::string& path, int32_t request, transcribe_model** out) {
  transcribe_load_params lp;
  transcribe_load_params_init(&lp);
  lp.backend_request = request;
  return transcribe_model_load_file(path.c_str(), &lp, out) == 0;
}

// The file with every tensor the family's loader takes as "matrix" in
// Q8_0, where its rows are whole blocks; the count written.
size_t quantise(testkit::GgufBuilder& b, const std::string& plain_path, std::vector<std::string>* taken) {
  std::vector<std::string> names;
  transcribe_model* model = nullptr;
  transcribe::record_quantisable_tensors(&names);
  const bool loaded = load(plain_path, TRANSCRIBE_BACKEND_CPU, &model);
  transcribe::record_quantisable_tensors(nullptr);
  EXPECT_TRUE(loaded);
  transcribe_model_free(model);
  *taken = names;
  std::sort(taken->begin(), taken->end());
  const std::vector<std::string> present = b.tensor_names();
  size_t written = 0;
  for (const std::string& name : names) {
    if (std::find(present.begin(), present.end(), name) == present.end()) continue;
    const std::vector<int64_t> ne = b.extents(name);
    if (ne.empty() || ne[0] % 32 != 0) continue;
    if (b.tensor_type(name) != GGML_TYPE_Q8_0) b.set_type(name, GGML_TYPE_Q8_0);
    ++written;
  }
  return written;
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
    std::vector<std::string> taken;
    const size_t written = quantise(b, b.write(dir.file("plain.gguf")).string(), &taken);
    ASSERT_GT(written, 0u) << row.family;
    // Every 2-D matrix in Q8_0 with the convolution kernels in F32: the
    // form a Whisper file quantised as its format allows takes.
    if (std::string(row.family) == "whisper") {
      EXPECT_EQ(taken, whisper_matrices());
      EXPECT_EQ(written, taken.size());
    }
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
    std::cout << row.family << ": " << written << " matrices in Q8_0\n";
  }
}

}  // namespace

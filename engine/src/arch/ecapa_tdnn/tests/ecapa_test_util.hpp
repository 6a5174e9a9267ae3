// Shared pieces of the language-identifier tests: loading kit files through
// the engine's entry, sessions through the role, the engine's own front end
// for the reference's input, and error measures.
#pragma once

#include "arch/ecapa_tdnn/ecapa_tdnn.hpp"
#include "kit/engine/ecapa_gguf.hpp"
#include "kit/engine/ecapa_reference.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "roles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace ecapa_test {

using transcribe::ecapa_tdnn::Model;
using transcribe::ecapa_tdnn::Session;

using ModelPtr = testkit::family::ApiModelPtr;
// Takes a test from a built GGUF file to scores: write and load the file, open a session on the
// model, call identify. Casts to the family's own types let tests inspect its internals, and
// sessions sit in an owning pointer that deletes them. model_frames reruns the model's front end
// so that the reference starts from the same input as the graph.
struct SessionFree {
  void operator()(transcribe_langid_session* s) const { delete s; }
};
using SessionPtr = std::unique_ptr<transcribe_langid_session, SessionFree>;

using testkit::family::load_path;

// The file name is fixed, so loads sharing a folder write to the same path.
inline transcribe_status load_gguf(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const transcribe_load_params* params = nullptr) {
  return load_path(b.write(dir.file("langid.gguf")).string(), out, params);
}

inline const Model* as_ecapa(const ModelPtr& m) { return dynamic_cast<const Model*>(m.get()); }

// EXPECT is used because ASSERT needs a void function; after a failed open the test carries on
// with whatever s holds.
inline SessionPtr open_session(const transcribe_model* model, int32_t n_threads = 1) {
  transcribe_langid_session* s = nullptr;
  EXPECT_EQ(transcribe::langid_session_open(model, n_threads, &s), 0);
  return SessionPtr(s);
}

inline Session* as_session(const SessionPtr& s) { return dynamic_cast<Session*>(s.get()); }

// Calls the family's operation table directly, so its status codes reach the test unchanged.
inline transcribe_status identify(const SessionPtr& s, const std::vector<float>& pcm, std::vector<float>& scores) {
  return transcribe::ecapa_tdnn::kLangIdOps.identify(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), scores);
}

// The front end's frames (T rows of num_mels) for the reference.
inline std::vector<float> model_frames(const Model& m, const std::vector<float>& pcm, int64_t& T) {
  std::vector<float> mel;
  int n_mels = 0;
  int frames = 0;
  EXPECT_EQ(m.frontend->compute(pcm.data(), pcm.size(), mel, &n_mels, &frames, 1), 0);
  T = frames;
  std::vector<float> out(mel.size());
  // Swaps bins and frames: with T = 201, bin 1 of frame 0 moves from index 201 to index 1.
  for (int64_t b = 0; b < n_mels; ++b)
    for (int64_t t = 0; t < T; ++t) out[static_cast<size_t>(t * n_mels + b)] = mel[static_cast<size_t>(b * T + t)];
  return out;
}

inline std::vector<float> read_tensor(const ggml_tensor* t) { return testkit::family::read_floats(t); }

using testkit::family::scaled_error;

}  // namespace ecapa_test

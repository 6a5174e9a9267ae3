// Shared pieces of the diarizer tests: loading kit files through the
// engine's entry, sessions through the role header, a scheduler over a
// model's backends, test audio, and error measures.
#pragma once

#include "arch/sortformer/sortformer.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/sortformer_gguf.hpp"
#include "roles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sortformer_test {

using transcribe::DiarizationOutput;
using transcribe::sortformer::SortformerModel;
using transcribe::sortformer::SortformerSession;
using transcribe::sortformer::SortformerStreamParams;
using transcribe::sortformer::SortformerStreamState;

using ModelPtr = testkit::family::ApiModelPtr;
// Frees a session with plain delete through the handle type. unique_ptr skips the deleter for an
// empty pointer, so a failed open needs no special handling.
struct SessionFree {
  void operator()(transcribe_diarize_session* s) const { delete s; }
};
using SessionPtr = std::unique_ptr<transcribe_diarize_session, SessionFree>;
// The scheduler is a C object that only ggml_backend_sched_free may release. It leaves the
// backends alone, since they belong to the model, so the scheduler has to go before the model
// does.
struct SchedFree {
  void operator()(ggml_backend_sched* s) const { ggml_backend_sched_free(s); }
};
using SchedPtr = std::unique_ptr<ggml_backend_sched, SchedFree>;

using testkit::family::load_path;

// The file name is fixed, so two calls with the same folder write to the same path. Use a second
// TempFolder when both files have to exist at once.
inline transcribe_status load_gguf(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const transcribe_load_params* params = nullptr) {
  return load_path(b.write(dir.file("diar.gguf")).string(), out, params);
}

// Null when the pointer is empty or holds a model of another family, so check the load status
// before dereferencing.
inline const SortformerModel* as_sortformer(const ModelPtr& m) { return dynamic_cast<const SortformerModel*>(m.get()); }

// A failed open is recorded with EXPECT, which does not stop the test, so the returned pointer can
// be empty.
inline SessionPtr open_session(const transcribe_model* model, int32_t n_threads = 1) {
  transcribe_diarize_session* s = nullptr;
  EXPECT_EQ(transcribe::diarize_session_open(model, n_threads, &s), 0);
  return SessionPtr(s);
}

// Goes straight to the family's operation table and returns the status unchecked, which lets a
// test assert on refusals as well as on success.
inline transcribe_status diarize(const SessionPtr& s, const std::vector<float>& pcm, DiarizationOutput& out,
                                 const transcribe_run_params* params = nullptr) {
  return transcribe::sortformer::kDiarizeOps.diarize(s.get(), pcm.data(), static_cast<int64_t>(pcm.size()), params,
                                                     out);
}

inline SchedPtr make_sched(const SortformerModel& m) {
  // Copied because ggml takes a pointer to non-const handles and the model is const. ggml keeps
  // the handles rather than the array, so the copy may die on return.
  std::vector<ggml_backend_t> b = m.devices.backends;
  // ggml expects the CPU backend last in this list, so the order of devices.backends matters. The
  // null argument selects each backend's default buffer type.
  return SchedPtr(ggml_backend_sched_new(b.data(), nullptr, static_cast<int>(b.size()), 8192, false, true));
}

// Two alternating voices of different pitch and level with short pauses.
inline std::vector<float> test_audio(double seconds, int rate = 16000) {
  std::vector<float> pcm(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // At t = 1.0 s the turn is 1 and the phase 0.3 s, which gives the 310 Hz voice at level 0.25.
    const int turn = static_cast<int>(t / 0.7);
    const double phase = std::fmod(t, 0.7);
    const double f0 = turn % 2 == 0 ? 180.0 : 310.0;
    // The last 0.15 s of each turn drops to 0.01 rather than to zero.
    const double amp = phase < 0.55 ? (turn % 2 == 0 ? 0.4 : 0.25) : 0.01;
    // The second partial sits at 2.7 times the pitch, so it is not a harmonic. The last term is
    // noise computed from the index, which makes every run produce identical samples.
    pcm[i] = static_cast<float>(amp * (std::sin(2 * M_PI * f0 * t) + 0.4 * std::sin(2 * M_PI * 2.7 * f0 * t)) +
                                0.003 * std::sin(12345.678 * static_cast<double>(i * i % 9973)));
  }
  return pcm;
}

// The model's front end over the audio: mel-major features.
inline std::vector<float> features(const SortformerModel& m, const std::vector<float>& pcm, int& n_mels, int& n) {
  std::vector<float> out;
  EXPECT_EQ(m.frontend->compute(pcm.data(), pcm.size(), out, &n_mels, &n, 1), 0);
  return out;
}

using testkit::family::scaled_error;

// Sets an environment variable for a scope (unset when the value is none).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the variable is changed, because setenv and unsetenv may invalidate the
    // pointer getenv returned. A variable set to an empty string is remembered as such, distinct
    // from an unset one.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Nested scopes on one name unwind correctly, as each restores what it found on entry.
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  // A copy would restore the old value a second time, possibly after a later scope had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace sortformer_test

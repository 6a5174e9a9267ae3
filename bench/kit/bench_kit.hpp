// What the model-family benchmarks share: the generated model file and its
// load, a session at a thread count, 16 kHz test audio, the clock, the bare
// matrix product the encoders are compared against, the exit line of their
// share of it, and `BM_Load`.
#pragma once

#include "model.hpp"
#include "transcribe.h"

#include <benchmark/benchmark.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench_kit {

// Registers the processor's backends alone, once per process.
void init_cpu_backends();

struct ModelFree {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
struct SessionFree {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

// One generated model file and the model loaded from it. The file goes
// into a folder beside the executable, inside the build tree (full-size
// files are gigabytes, more than a temporary folder may hold), on first use;
// the folder goes when the object does, at exit for the usual static one.
class BenchModel {
 public:
  using Writer = std::function<void(const std::filesystem::path&)>;
  // `tag` names the folder, `file` the model file in it; `request` is the
  // backend request of the load (the CPU backend alone by default), and
  // `no_mmap` copies the weights instead of mapping them (for a benchmark
  // that rewrites weights between runs).
  BenchModel(std::string tag, std::string file, Writer write, int32_t request = TRANSCRIBE_BACKEND_CPU,
             bool no_mmap = false);
  ~BenchModel();
  BenchModel(const BenchModel&) = delete;
  BenchModel& operator=(const BenchModel&) = delete;

  // The file, written on the first call; empty when writing failed.
  const std::filesystem::path& path();
  // The loaded model, null when the file or its load failed.
  transcribe_model* get();
  template <class Model>
  Model* as() {
    return dynamic_cast<Model*>(get());
  }
  // The load parameters of the model.
  transcribe_load_params load_params() const;

 private:
  std::string tag_, file_;
  Writer write_;
  int32_t request_;
  bool no_mmap_;
  std::filesystem::path dir_, path_;
  bool written_ = false, loaded_ = false;
  ModelPtr model_;
};

// A session of `model` at `threads` threads as the family's session type;
// the benchmark is skipped with `failure` when the model or the session
// failed.
template <class Session>
class BenchSession {
 public:
  BenchSession(benchmark::State& state, transcribe_model* model, int threads,
               const char* failure = "model or session failed") {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* s = nullptr;
    if (model != nullptr && transcribe_session_init(model, &sp, &s) == 0) raw_.reset(s);
    session_ = dynamic_cast<Session*>(raw_.get());
    if (session_ == nullptr) state.SkipWithError(failure);
  }
  bool ok() const { return session_ != nullptr; }
  Session* get() const { return session_; }
  Session* operator->() const { return session_; }
  Session& operator*() const { return *session_; }
  transcribe_session* raw() const { return raw_.get(); }

 private:
  SessionPtr raw_;
  Session* session_ = nullptr;
};

// `seconds` of 16 kHz audio: a 220 Hz tone at 0.3 with Gaussian noise of
// 0.05 drawn from `seed`.
std::vector<float> speech_like(double seconds, uint32_t seed = 5);

// `count` utterances of `seconds` each, the i-th drawn from seed
// `first_seed + i`, with the pointer and sample-count arrays a batch takes.
struct Utterances {
  Utterances(int count, double seconds, uint32_t first_seed);
  std::vector<std::vector<float>> audio;
  std::vector<const float*> pcm;
  std::vector<int32_t> counts;
};

// Seconds since `start`.
double elapsed(std::chrono::steady_clock::time_point start);
// Seconds on the steady clock.
double now_s();

// One matrix product: a [k, m] weight of type `a` times `n` columns [k] of
// type `b`, optionally accumulated in single precision.
struct Product {
  ggml_type a;
  int64_t k, m;
  ggml_type b;
  int64_t n;
  bool f32_accumulate = false;
  double flops() const { return 2.0 * static_cast<double>(k) * static_cast<double>(m) * static_cast<double>(n); }
};

// GFLOP/s of the bare product on `backend` (usually the model's primary) at
// `threads`: one untimed pass, then the mean of `repeats`.
double bare_gflops(ggml_backend_t backend, const Product& product, int threads, int repeats);
// The same on a CPU backend and scheduler of its own.
double bare_gflops_own_scheduler(const Product& product, int threads, int repeats);

// The encoder's and the bare product's GFLOP/s by thread count, printed as
// one line a thread count at exit.
class EncoderShare {
 public:
  explicit EncoderShare(std::string what = "encoder") : what_(std::move(what)) {}
  std::map<int, double> measured, bare;
  void print() const;

 private:
  std::string what_;
};

// `BM_Load` of a family: `model`'s file loaded through the C interface
// (with its backend request) and freed, each iteration; counters `wall_us`
// (the whole call) and `load_us` (the model's own figure).
void load_benchmark(benchmark::State& state, BenchModel& model);

// main of a family benchmark: takes the contention flag when the benchmark
// has that mode (contention.hpp) and --ggml-products (ggml's own products
// and fused attention on the processor in place of the engine's blocked
// kernel), runs the benchmarks, then prints the `shares` in order.
int run_main(int argc, char** argv, std::initializer_list<const EncoderShare*> shares = {}, bool contention = false);

}  // namespace bench_kit

// The generated model files of the Parakeet benchmarks: each named fixture
// is written into a temporary folder, loaded on the CPU and kept for the
// whole run; the folder goes at exit.
#pragma once

#include "arch/parakeet/parakeet.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/parakeet_gguf.hpp"
#include "model_loading.hpp"
#include "transcribe.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

namespace parakeet_bench {

struct ModelFree {
  void operator()(transcribe_model* m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
struct SessionFree {
  void operator()(transcribe_session* s) const { delete s; }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

class ModelFiles {
 public:
  using Fixture = std::function<testkit::ParakeetFixture(const std::string&)>;
  ModelFiles(const std::string& tag, Fixture fixture)
      : tag_(tag),
        fixture_(std::move(fixture)),
        dir_(std::filesystem::temp_directory_path() / (tag + "_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~ModelFiles() {
    models_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ModelFiles(const ModelFiles&) = delete;
  ModelFiles& operator=(const ModelFiles&) = delete;

  // `request`: the backend request of the load (the CPU backend alone by
  // default; TRANSCRIBE_BACKEND_CPU_ACCEL adds the accelerators, BLAS).
  transcribe::parakeet::ParakeetModel* model(const std::string& name, int32_t request = TRANSCRIBE_BACKEND_CPU) {
    const std::string key = request == TRANSCRIBE_BACKEND_CPU ? name : name + "_request" + std::to_string(request);
    auto it = models_.find(key);
    if (it != models_.end()) return dynamic_cast<transcribe::parakeet::ParakeetModel*>(it->second.get());
    const std::filesystem::path path = dir_ / (key + ".gguf");
    std::fprintf(stderr, "%s: writing the %s model ...\n", tag_.c_str(), name.c_str());
    testkit::parakeet_gguf(fixture_(name)).write(path);
    transcribe::LoadContext ctx;
    transcribe_model* m = nullptr;
    transcribe_load_params lp{};
    lp.struct_size = sizeof lp;
    lp.backend_request = request;
    if (transcribe::open_model_gguf(ctx, path.string().c_str()) != 0 ||
        transcribe::parakeet::load(&ctx, &lp, &m) != 0)
      return nullptr;
    std::filesystem::remove(path);
    models_[key].reset(m);
    return dynamic_cast<transcribe::parakeet::ParakeetModel*>(m);
  }

 private:
  std::string tag_;
  Fixture fixture_;
  std::filesystem::path dir_;
  std::map<std::string, ModelPtr> models_;
};

// The catalog's encoder as a cache-aware model: "chunked_limited" with
// att_context (70, 13) and the menu (70, 13), (70, 6), RNN-T head.
inline testkit::ParakeetFixture catalog_cache_aware() {
  testkit::ParakeetFixture f = testkit::parakeet_bench_fixture("rnnt");
  f.style = "chunked_limited";
  f.enc.causal = true;
  f.att_left = 70;
  f.att_right = 13;
  f.context_menu = std::vector<int32_t>{70, 13, 70, 6};
  f.conv_left = 8;
  f.conv_right = 0;
  f.normalize = "none";
  f.sampling_frames_first = 1;
  return f;
}

// The mid size: 6 blocks of 256.
inline testkit::ParakeetFixture mid(testkit::ParakeetFixture f) {
  f.enc.layers = 6;
  f.enc.d_model = 256;
  f.enc.heads = 4;
  f.enc.d_ff = 1024;
  f.enc.channels = 64;
  f.vocab = 256;
  f.predictor_hidden = 320;
  f.joint_hidden = 320;
  return f;
}

inline SessionPtr session_for(transcribe::parakeet::ParakeetModel* m, int threads) {
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  transcribe::parakeet::init_context(m, &sp, &s);
  return SessionPtr(s);
}

}  // namespace parakeet_bench

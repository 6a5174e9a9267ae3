// The generated model files of the Parakeet benchmarks: one bench model a
// named fixture and backend request, written beside the executable and
// loaded on first use, kept for the whole run.
#pragma once

#include "arch/parakeet/parakeet.hpp"
#include "bench_kit.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/parakeet_gguf.hpp"
#include "transcribe.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace parakeet_bench {

class ModelFiles {
 public:
  using Fixture = std::function<testkit::ParakeetFixture(const std::string&)>;
  ModelFiles(std::string tag, Fixture fixture) : tag_(std::move(tag)), fixture_(std::move(fixture)) {}

  // `request`: the backend request of the load (the CPU backend alone by
  // default; TRANSCRIBE_BACKEND_CPU_ACCEL adds the accelerators, BLAS).
  bench_kit::BenchModel& bench_model(const std::string& name, int32_t request = TRANSCRIBE_BACKEND_CPU) {
    const std::string key = request == TRANSCRIBE_BACKEND_CPU ? name : name + "_request" + std::to_string(request);
    std::unique_ptr<bench_kit::BenchModel>& slot = models_[key];
    if (slot == nullptr)
      slot = std::make_unique<bench_kit::BenchModel>(
          tag_, key + ".gguf",
          [this, name](const std::filesystem::path& path) {
            std::fprintf(stderr, "%s: writing the %s model ...\n", tag_.c_str(), name.c_str());
            testkit::parakeet_gguf(fixture_(name)).write(path);
          },
          request);
    return *slot;
  }
  transcribe::parakeet::ParakeetModel* model(const std::string& name, int32_t request = TRANSCRIBE_BACKEND_CPU) {
    return bench_model(name, request).as<transcribe::parakeet::ParakeetModel>();
  }

 private:
  std::string tag_;
  Fixture fixture_;
  std::map<std::string, std::unique_ptr<bench_kit::BenchModel>> models_;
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

}  // namespace parakeet_bench

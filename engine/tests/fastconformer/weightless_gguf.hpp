// A fixture written by the GGUF kit and opened as the loaders open a model
// file: tensors described in a context, without their data.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>
#include <gguf.h>

#include <string>

struct WeightlessGguf {
  explicit WeightlessGguf(const testkit::GgufBuilder& b) {
    const std::string path = b.write(dir.file("fc.gguf")).string();
    gguf_init_params p{true, &ctx};
    gguf = gguf_init_from_file(path.c_str(), p);
  }
  ~WeightlessGguf() {
    if (gguf != nullptr) gguf_free(gguf);
    if (ctx != nullptr) ggml_free(ctx);
  }
  WeightlessGguf(const WeightlessGguf&) = delete;
  WeightlessGguf& operator=(const WeightlessGguf&) = delete;
  testkit::TempFolder dir;
  ggml_context* ctx = nullptr;
  gguf_context* gguf = nullptr;
};

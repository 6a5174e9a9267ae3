// Loading a model file: legacy sniffing, the GGUF path through the
// architecture registry, the role check.
#pragma once

#include "registry.hpp"
#include "tensor_index.hpp"
#include "transcribe.h"

#include <gguf.h>

#include <map>
#include <memory>
#include <string>

namespace transcribe {

struct GgufDeleter {
  void operator()(gguf_context* ctx) const noexcept {
    if (ctx == nullptr) return;
    forget_tensor_index(ctx);
    gguf_free(ctx);
  }
};
using GgufHandle = std::unique_ptr<gguf_context, GgufDeleter>;

// What a family's load hook gets for one GGUF file; destroyed after the hook
// returns.
struct LoadContext {
  std::string path;
  std::string arch;     // "general.architecture"
  std::string variant;  // "stt.variant", empty when absent
  // Every string-valued key of the file.
  std::map<std::string, std::string> kv;
  // The file's metadata and tensor directory (no tensor data).
  GgufHandle gguf;
  // The name indexes of this load's tensor directories and weight contexts
  // (the file's directory from the start; the loaders add theirs as they
  // open them). Added to through a const context too: an index changes
  // nothing a loader reads.
  mutable LoadIndexes indexes;
};

// Fills the context from the file and registers its tensor directory with
// the load's indexes: 3 when
// it does not exist, 4 when it is no readable GGUF file or its architecture
// or variant key is unusable.
transcribe_status open_model_gguf(LoadContext& ctx, const char* path);

// Where the load path finds its families (their GGUF and legacy loaders):
// the C entry passes the engine's registry; tests pass their own.
struct LoadSeams {
  ArchRegistry registry;
};

LoadSeams engine_load_seams();

// The body of transcribe_model_load_file (guard included; a model left in
// *out on failure is freed).
transcribe_status load_model_file(const char* path, const transcribe_load_params* params, transcribe_model** out,
                                  const LoadSeams& seams);

}  // namespace transcribe

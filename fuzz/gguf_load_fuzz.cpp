// GGUF model files through the engine's loader, session and one short run.
#include "model_load.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzkit::init_engine_cpu_only();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzkit::load_and_run_model(data, size, "model.gguf");
  return 0;
}

// The model-file path of the worker, as one fuzz input: the bytes become a
// file, the engine opens it on the CPU and, when it loads, a session runs
// 0.1 s of silence; everything is freed again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzkit {

// Registers the CPU backend only and silences the engine's log.
void init_engine_cpu_only();

void load_and_run_model(const std::uint8_t* data, std::size_t size, const char* file_name);

}  // namespace fuzzkit

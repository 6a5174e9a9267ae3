// Environment that a recognition worker is started with, beside what it
// inherits.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vocarin::worker {

// ggml's CPU backend computes through the OpenMP runtime, whose threads by
// default spin at every barrier for a long while before they sleep. When
// other programs keep the processor busy, the thread a barrier waits for is
// kept off a core by its spinning siblings, and each of the thousands of
// barriers of a run costs a scheduler slice: a streaming run that took half
// a second alone did not end within a minute beside eight busy programs,
// and took about a second with a short spin. A short spin costs nothing
// measurable on an idle machine (a decoding step 1.93 against 1.91 ms).
// Values the user has set for the runtime are kept.
inline std::vector<std::pair<std::string, std::string>> openmp_environment() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0';
  };
  if (set("GOMP_SPINCOUNT") || set("OMP_WAIT_POLICY")) return {};
  return {{"GOMP_SPINCOUNT", "10000"}};
}

}  // namespace vocarin::worker

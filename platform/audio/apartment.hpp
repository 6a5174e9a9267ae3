// Per-thread apartment bookkeeping in the shape of CoInitializeEx and
// CoUninitialize. Nothing needs an apartment on Linux; the calls are
// counted so that tests can see a thread's initialisation and teardown.
#pragma once

#include <cstdint>

#include "platform/audio/hresult.hpp"

namespace platform::audio {

enum class ApartmentModel { SingleThreaded, MultiThreaded };

// S_OK the first time on a thread, S_FALSE after (each needs its own
// uninitialise), RPC_E_CHANGED_MODE when the thread holds the other model.
HRESULT co_initialize_ex(ApartmentModel model);
void co_uninitialize();

struct ApartmentCounts {
  std::uint64_t initialized = 0;    // successful initialisations (S_OK or S_FALSE)
  std::uint64_t uninitialized = 0;  // uninitialise calls
};
ApartmentCounts apartment_counts();

// The calling thread's open initialisations (0 when none).
int apartment_depth();

}  // namespace platform::audio

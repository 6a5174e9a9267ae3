#include <cstdio>
#include <cstdlib>

#include "platform/audio/apartment.hpp"
#include "tolvo_audio/device.hpp"

namespace tolvo_audio {
namespace {

// The calling thread's apartment: initialised once, uninitialised when
// the thread ends unless the thread already held the other model.
struct ComThreadState {
  bool initialized = false;
  pa::HRESULT result = pa::S_OK;
  ~ComThreadState() {
    if (initialized && pa::succeeded(result)) pa::co_uninitialize();
  }
};

thread_local ComThreadState t_com;

}  // namespace

void com_thread_init() {
  if (t_com.initialized) return;
  const pa::HRESULT result = pa::co_initialize_ex(pa::ApartmentModel::SingleThreaded);
  if (pa::failed(result) && result != pa::RPC_E_CHANGED_MODE) {
    // Nothing else can make this call fail; there is no way on from here.
    std::fprintf(stderr, "tolvo-audio: apartment initialisation failed (os error %d)\n", result);
    std::abort();
  }
  t_com.result = result;
  t_com.initialized = true;
}

}  // namespace tolvo_audio

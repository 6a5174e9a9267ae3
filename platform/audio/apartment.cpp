/*
 * Keeps a nesting depth and model for each thread, and process-wide totals of the calls.
 */
#include "platform/audio/apartment.hpp"

#include <atomic>

namespace platform::audio {
namespace {

struct ThreadApartment {
  int depth = 0;
  ApartmentModel model = ApartmentModel::SingleThreaded;
};

thread_local ThreadApartment t_apartment;
std::atomic<std::uint64_t> g_initialized{0};
std::atomic<std::uint64_t> g_uninitialized{0};

}  // namespace

HRESULT co_initialize_ex(ApartmentModel model) {
  ThreadApartment& a = t_apartment;
  // The model binds only while depth is above zero, so a fully unwound thread may pick the other
  // one. A refusal changes neither depth nor total.
  if (a.depth > 0 && a.model != model) return RPC_E_CHANGED_MODE;
  const HRESULT result = a.depth == 0 ? S_OK : S_FALSE;
  a.model = model;
  ++a.depth;
  g_initialized.fetch_add(1);
  return result;
}

void co_uninitialize() {
  ThreadApartment& a = t_apartment;
  if (a.depth > 0) --a.depth;
  // Counted even at depth zero, so an unbalanced call shows in the totals.
  g_uninitialized.fetch_add(1);
}

ApartmentCounts apartment_counts() { return {g_initialized.load(), g_uninitialized.load()}; }

int apartment_depth() { return t_apartment.depth; }

}  // namespace platform::audio

/*
 * Takes the count from the affinity mask first, then from the hardware, then falls back to 1.
 */
#include "platform/cpu_count.hpp"

#include <sched.h>

#include <thread>

namespace transcribe {

int usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached, for example, when the kernel's mask is larger than cpu_set_t.
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

}  // namespace transcribe

#pragma once

namespace transcribe {

// Number of processors this process may run on, at least 1; asked anew at
// every call because the affinity can change while the process runs.
int usable_cpu_count();

}  // namespace transcribe

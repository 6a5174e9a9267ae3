// How the recorder writes durations in its log lines.
#pragma once

#include <chrono>
#include <string>

namespace tolvo_recorder {

// The short form: one decimal in s, ms, µs or ns, whichever fits the size
// ("12.5ms").
std::string duration_short(std::chrono::nanoseconds d);
// The debug form: the exact value in the largest unit that keeps it at
// least 1, without trailing zeros ("1.5s", "12.345678ms", "250ns").
std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace tolvo_recorder

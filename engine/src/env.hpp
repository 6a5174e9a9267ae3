// Environment switches of the engine (TRANSCRIBE_*). The environment is
// read at every call; nothing is cached here.
#pragma once

namespace transcribe {

// True when the variable is set, not empty and does not start with '0'.
bool env_flag(const char* name) noexcept;

// The variable's value, or null when it is unset or empty.
const char* env_str(const char* name) noexcept;

// True when the on-variable is on, else false when the off-variable is on,
// else the default: the on-variable wins when both are set.
bool env_switch(const char* on_name, const char* off_name, bool default_value) noexcept;

}  // namespace transcribe

/*
 * Reads switches from the process environment, all through env_str, so an empty variable counts as
 * unset everywhere.
 */
#include "env.hpp"

#include <cstdlib>

namespace transcribe {

bool env_flag(const char* name) noexcept {
  const char* value = env_str(name);
  // Only the first character decides: "0.5" is off, "false" is on.
  return value != nullptr && value[0] != '0';
}

const char* env_str(const char* name) noexcept {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

bool env_switch(const char* on_name, const char* off_name, bool default_value) noexcept {
  if (env_flag(on_name)) return true;
  if (env_flag(off_name)) return false;
  return default_value;
}

}  // namespace transcribe

/*
 * Demangles a type's name for use in messages and falls back to the raw name when that fails.
 */
#include "desktop/managed_state.hpp"

namespace desktop {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return out;
}

}  // namespace desktop

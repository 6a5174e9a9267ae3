/*
 * Joins policy directives into one line of text; a directive without sources is just its name.
 */
#include "desktop/config.hpp"

namespace desktop {

std::string csp_text(const std::vector<CspDirective>& csp) {
  std::string out;
  for (const auto& d : csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

}  // namespace desktop

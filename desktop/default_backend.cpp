#include "desktop/default_backend.hpp"

#include "desktop/headless/headless_backend.hpp"

namespace desktop {

// Until a windowing backend exists, the program runs headless: no window,
// no tray, and the process ends with its exit code.
std::unique_ptr<Backend> make_default_backend() {
  return std::make_unique<headless::HeadlessBackend>(headless::HeadlessOptions{.end_process = true});
}

}  // namespace desktop

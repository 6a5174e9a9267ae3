/*
 * Returns the X11 factory as the default source of hook hosts.
 */
#include "platform/input/x11/x11_host.hpp"
#include "tolvo_keys/listener.hpp"

namespace tolvo_keys {

platform::input::HookHostFactory default_host_factory() { return platform::input::x11::host_factory(); }

}  // namespace tolvo_keys

/*
 * Supplies the build's identity record and the handshake, which looks up the event's name on the
 * app, broadcasts the payload to all windows and returns the same value.
 */
#include "bridge/app_info.hpp"

#include "lib/base/events/typed_events.hpp"

namespace vocarin {

AppInfo get_app_info() { return AppInfo{"Vocarin", VOCARIN_VERSION, build_platform, build_architecture}; }

std::expected<BridgeReadyEvent, std::string> start_bridge(const desktop::AppHandle& app) {
  const BridgeReadyEvent ready{};
  const std::string name = events::event_binding<BridgeReadyEvent>(app, events::event_name<BridgeReadyEvent>);
  // An illegal name becomes an error value before anything is emitted.
  if (!desktop::is_valid_event_name(name)) return std::unexpected(desktop::illegal_event_name(name));
  if (auto sent = app.emit_to_all(name, wire::write(ready)); !sent) return std::unexpected(sent.error());
  return ready;
}

}  // namespace vocarin

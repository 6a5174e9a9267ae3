/*
 * Unpacks the event type tags into one pack and registers each type under its derived name, in
 * tuple order, until a name turns out to be taken.
 */
#include "lib/events/app_events.hpp"

namespace vocarin::events {

namespace {

template <class... T>
std::optional<std::string> register_all(EventRegistrations& registrations) {
  std::optional<std::string> taken;
  (
      [&] {
        // Once taken is set, later registrations are skipped; earlier ones are not undone here.
        if (!taken && registrations.register_event(std::string(event_name<T>), registration_of<T>())) {
          taken = std::string(event_name<T>);
        }
      }(),
      ...);
  return taken;
}

}  // namespace

std::optional<std::string> register_app_events(EventRegistrations& registrations) {
  return std::apply([&](auto... tag) { return register_all<typename decltype(tag)::type...>(registrations); },
                    AppEventTypes{});
}

}  // namespace vocarin::events

// Typed events: the registration list kept while the application is
// assembled, the registry that setup mounts, and the emit every producer
// uses. An emit serialises the payload in the caller and posts delivery to
// every window; it never waits for the windows.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app.hpp"
#include "lib/base/events/event_names.hpp"
#include "lib/base/wire/record.hpp"

namespace vocarin::events {

// Registers the payload type's description and returns its identity.
using Registration = std::function<wire::TypeIdentity(wire::TypeRegistry&)>;

template <class T>
Registration registration_of() {
  return [](wire::TypeRegistry& registry) {
    wire::register_type<T>(registry);
    return wire::identity_of<T>();
  };
}

// What mount publishes: each payload identity with its event name.
struct EventRegistryHandle {
  std::vector<std::pair<wire::TypeIdentity, std::string>> entries;
};

// The events in a map ordered by name, while the application is assembled.
class EventRegistrations {
 public:
  // true when the name was already registered (nothing is added then).
  bool register_event(std::string name, Registration registration);
  // Runs every registration against the type registry.
  EventRegistryHandle collect(wire::TypeRegistry& registry) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Registration> events_;
};

// Payload identity value -> event name; written once at mount, then read.
class TypedEventRegistry {
 public:
  void add(const wire::TypeIdentity& identity, std::string name);
  std::optional<std::string> find(std::uint64_t identity_value) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::uint64_t, std::pair<wire::TypeIdentity, std::string>> entries_;
};

// "Another event with name {} is already registered!"
std::string duplicate_event_message(std::string_view name);

// Takes the registry from managed state (creating and managing an empty one
// when there is none) and adds every entry of the handle.
void mount_event_registry(const desktop::AppHandle& app, const EventRegistryHandle& handle);

// The name to emit under: checks that the payload type was registered
// (otherwise the program stops with "Event {} not found in registry!").
std::string checked_event_name(const desktop::AppHandle& app, std::uint64_t identity_value, std::string_view name);

template <class T>
std::string event_binding(const desktop::AppHandle& app, std::string_view name) {
  return checked_event_name(app, wire::identity_value<T>(), name);
}

// Emits the payload to every window under its event name.
template <class T>
std::expected<void, std::string> emit(const T& payload, const desktop::AppHandle& app) {
  const std::string name = event_binding<T>(app, event_name<T>);
  return app.emit_to_all(name, wire::write(payload));
}

}  // namespace vocarin::events

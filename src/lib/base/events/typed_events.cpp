/*
 * Carries event names from assembly to emit. Registrations gather in a map, collect runs them
 * against the type registry and pairs each identity with its name, and mounting copies those pairs
 * into a lock-protected registry in the application's managed state. Emits then look up their
 * payload identity there, so mounting has to come first.
 */
#include "lib/base/events/typed_events.hpp"

#include <format>
#include <mutex>

namespace vocarin::events {

bool EventRegistrations::register_event(std::string name, Registration registration) {
  // emplace keeps the first registration of a name; its flag is negated, so registering a name
  // twice answers false, then true.
  return !events_.emplace(std::move(name), std::move(registration)).second;
}

EventRegistryHandle EventRegistrations::collect(wire::TypeRegistry& registry) const {
  EventRegistryHandle handle;
  for (const auto& [name, registration] : events_) handle.entries.emplace_back(registration(registry), name);
  return handle;
}

std::vector<std::string> EventRegistrations::names() const {
  std::vector<std::string> out;
  for (const auto& [name, registration] : events_) out.push_back(name);
  return out;
}

void TypedEventRegistry::add(const wire::TypeIdentity& identity, std::string name) {
  std::unique_lock lock(mutex_);
  // Adding an identity again replaces its name, so the last one wins and the size stays the same.
  entries_.insert_or_assign(identity.value, std::make_pair(identity, std::move(name)));
}

std::optional<std::string> TypedEventRegistry::find(std::uint64_t identity_value) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(identity_value);
  if (it == entries_.end()) return std::nullopt;
  // Returned as a copy, which stays valid after the lock is released.
  return it->second.second;
}

std::size_t TypedEventRegistry::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::string duplicate_event_message(std::string_view name) {
  return std::format("Another event with name {} is already registered!", name);
}

void mount_event_registry(const desktop::AppHandle& app, const EventRegistryHandle& handle) {
  auto registry = app.find_state<TypedEventRegistry>();
  if (!registry) {
    app.register_state(std::make_shared<TypedEventRegistry>());
    registry = app.require_state<TypedEventRegistry>();
  }
  // A registry that already existed keeps its entries, and the handle's are merged in.
  for (const auto& [identity, name] : handle.entries) registry->add(identity, name);
}

std::string checked_event_name(const desktop::AppHandle& app, std::uint64_t identity_value, std::string_view name) {
  auto registry = app.find_state<TypedEventRegistry>();
  if (!registry) {
    desktop::fatal("the typed event registry is not managed: setup must mount it before anything is emitted");
  }
  // The lookup only proves that the type is registered; the name returned is the caller's, not the
  // stored one.
  if (!registry->find(identity_value)) desktop::fatal(std::format("Event {} not found in registry!", name));
  return std::string(name);
}

}  // namespace vocarin::events

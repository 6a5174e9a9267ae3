// Long-lived application objects, at most one per type. The first object
// registered for a type stays; lookups may come from any thread.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "desktop/fatal.hpp"

namespace desktop {

// The readable name of a type ("vocarin::CliArgs").
std::string type_name(const std::type_info& type);

class ManagedState {
 public:
  // Stores the object under T; false (and the object is dropped) when an
  // object of T is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))).second;
  }

  // The object of T, or null.
  template <class T>
  std::shared_ptr<T> find() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The object of T; a missing one stops the program naming the type.
  template <class T>
  std::shared_ptr<T> require() const {
    if (auto object = find<T>()) return object;
    fatal("state not managed for type `" + type_name(typeid(T)) +
          "`; it must be registered before it is looked up");
  }

  template <class T>
  bool contains() const {
    return find<T>() != nullptr;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace desktop

// Description of one front-end command signature: registers the types of
// its arguments and result and names the arguments as declared.
#pragma once

#include "lib/base/wire/record.hpp"

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace vocarin::wire {

template <class T>
struct command_result {
  using value = T;
  static constexpr bool fallible = false;
};
template <class T>
struct command_result<std::expected<T, std::string>> {
  using value = T;
  static constexpr bool fallible = true;
};

// Result is the body's answer type: a value (always succeeds), void (unit)
// or std::expected<T, std::string> (value or error text). Args are the
// types of the arguments the caller passes, named by arg_names; parameters
// the framework supplies (application handle, managed state, the window)
// are never listed.
template <class Result, class... Args>
CommandDescription describe_command(TypeRegistry& registry, std::string_view name,
                                    std::string_view doc, bool asynchronous,
                                    const std::array<std::string_view, sizeof...(Args)>& arg_names) {
  CommandDescription d;
  d.name = std::string(name);
  d.doc = doc_text(doc);
  d.asynchronous = asynchronous;
  std::size_t k = 0;
  ((d.arguments.emplace_back(std::string(arg_names[k++]), shape_of<Args>(registry))), ...);
  using R = command_result<Result>;
  d.result = shape_of<typename R::value>(registry);
  if constexpr (R::fallible) d.error = TypeShape::make_primitive(Primitive::text);
  return d;
}

}  // namespace vocarin::wire

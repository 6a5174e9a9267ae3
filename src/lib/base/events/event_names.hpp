// Event names derived from payload type names at compile time: the name is
// cut before each capital letter, lower-cased and joined with '-'
// (ModelDownloadProgressEvent -> "model-download-progress-event").
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "lib/base/wire/record.hpp"

namespace vocarin::events {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

constexpr std::size_t kebab_size(std::string_view name) {
  std::size_t n = name.size();
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (is_upper(name[i])) ++n;
  }
  return n;
}

template <std::size_t N>
constexpr std::array<char, N + 1> kebab(std::string_view name) {
  std::array<char, N + 1> out{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (is_upper(c)) {
      if (i > 0) out[k++] = '-';
      out[k++] = static_cast<char>(c - 'A' + 'a');
    } else {
      out[k++] = c;
    }
  }
  return out;
}

template <class T>
struct EventName {
  static constexpr std::string_view type_name = wire::info<T>().name;
  static constexpr std::size_t size = kebab_size(type_name);
  static constexpr std::array<char, size + 1> storage = kebab<size>(type_name);
  static constexpr std::string_view value{storage.data(), size};
};

// The event name of a payload type.
template <class T>
inline constexpr std::string_view event_name = EventName<T>::value;

}  // namespace vocarin::events

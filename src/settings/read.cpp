#include "settings/read.hpp"

#include <tuple>
#include <type_traits>

namespace vocarin::settings {

namespace {

using nlohmann::json;

template <class M>
wire::Read<M> read_field(const json& value) {
  if constexpr (std::is_same_v<M, ShortcutBindings>) {
    return shortcut_bindings_from_json(value);
  } else {
    // Enumerations (a name, or a map of one name to null), replacements and
    // snippets (both fields required), lists and scalars read as every wire
    // value does.
    return wire::read<M>(value);
  }
}

// Reads a record whose absent fields keep the values of `out`: from an
// object by field name, or from an array of at most as many values as the
// record has fields, in field order.
template <class T>
std::expected<T, std::string> read_over(const json& value, T out) {
  constexpr auto info = wire::info<T>();
  constexpr std::size_t count = std::tuple_size_v<decltype(info.fields)>;
  std::string error;

  // Reads `element` into field `index`; true while no error has occurred.
  auto read_at = [&](std::size_t index, const json& element) {
    std::size_t k = 0;
    std::apply(
        [&](const auto&... field) {
          (([&] {
             if (k++ != index) return;
             using M = typename std::remove_cvref_t<decltype(field)>::member_type;
             auto read = read_field<M>(element);
             if (read) {
               out.*(field.member) = std::move(*read);
             } else {
               error = std::move(read.error());
             }
           }()),
           ...);
        },
        info.fields);
    return error.empty();
  };

  auto index_of = [&](const std::string& key) {
    std::size_t k = 0;
    std::apply([&](const auto&... field) { (void)((field.key == key || (++k, false)) || ...); },
               info.fields);
    return k;  // `count` when no field has this key
  };

  if (value.is_object()) {
    // The value tree keeps keys in ascending byte order, so of several bad
    // values the first key in that order is reported.
    for (const auto& [key, element] : value.items()) {
      const std::size_t index = index_of(key);
      if (index == count) continue;
      if (!read_at(index, element)) return std::unexpected(std::move(error));
    }
    return out;
  }
  if (value.is_array()) {
    const std::size_t present = std::min(value.size(), count);
    for (std::size_t k = 0; k < present; ++k)
      if (!read_at(k, value[k])) return std::unexpected(std::move(error));
    if (value.size() > count)
      return std::unexpected(wire::invalid_length(value.size(), wire::expect_fewer_elements));
    return out;
  }
  return std::unexpected(wire::invalid_type_of(value, wire::struct_expectation<T>()));
}

}  // namespace

std::expected<ShortcutBindings, std::string> shortcut_bindings_from_json(const json& value) {
  return read_over<ShortcutBindings>(value, ShortcutBindings::defaults());
}

std::expected<Settings, std::string> settings_from_json_value(json value) {
  return read_over<Settings>(value, Settings::defaults());
}

}  // namespace vocarin::settings

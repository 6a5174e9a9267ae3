/*
 * Walks the command table's row types and builds one description from each, with the row's
 * parameter tuple unpacked into template arguments. The registry is passed through to every
 * description, so a caller that wants only the registered types can drop the list.
 */
#include "lib/command_list.hpp"

#include <array>
#include <expected>
#include <string>
#include <tuple>
#include <type_traits>

#include "lib/command_table.hpp"
#include "lib/base/wire/command.hpp"

namespace vocarin::commands {

namespace {

// A fallible row keeps its Value inside std::expected, even void; an infallible void row becomes
// std::monostate.
template <class Row>
using ResultOf = std::conditional_t<Row::fallible, std::expected<typename Row::Value, std::string>,
                                    std::conditional_t<std::is_void_v<typename Row::Value>, std::monostate,
                                                       typename Row::Value>>;

template <class Row>
wire::CommandDescription describe(wire::TypeRegistry& registry) {
  return std::apply(
      [&](const auto&... param) {
        // Same pack order as the type arguments below, so names[i] belongs to the i-th type.
        const std::array<std::string_view, sizeof...(param)> names{param.name...};
        return wire::describe_command<ResultOf<Row>, typename std::remove_cvref_t<decltype(param)>::type...>(
            registry, Row::name, Row::doc, Row::asynchronous, names);
      },
      Row::params);
}

}  // namespace

std::vector<wire::CommandDescription> command_list(wire::TypeRegistry& registry) {
  std::vector<wire::CommandDescription> out;
  out.reserve(kCommandNames.size());
  for_each_row([&]<class Row>(Row) { out.push_back(describe<Row>(registry)); });
  return out;
}

void describe_commands(wire::TypeRegistry& registry) { (void)command_list(registry); }

}  // namespace vocarin::commands

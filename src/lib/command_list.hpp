// The command list handed to the type registry while the application is
// assembled: one description per command of the table, in table order.
#pragma once

#include <vector>

#include "lib/base/wire/types.hpp"

namespace vocarin::commands {

// Registers the types of every argument and result on the way.
std::vector<wire::CommandDescription> command_list(wire::TypeRegistry& registry);

// The same, for start-up, which keeps only the registered types.
void describe_commands(wire::TypeRegistry& registry);

}  // namespace vocarin::commands

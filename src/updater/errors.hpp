// The short Russian sentence shown for an updater failure: the action, a
// colon and the class of the internal error text, found by the words the
// HTTP layer, the policy and the signature checks put in their texts.
#pragma once

#include <string>
#include <string_view>

namespace vocarin::updater {

// "{action}: {class}." The error text itself is not part of the result.
std::string classify_update_error(std::string_view action, std::string_view error);

}  // namespace vocarin::updater

// Whether the signed update policy blocks new recordings: its deadline has
// passed and this version is below the minimum supported one.
#pragma once

#include "desktop/app.hpp"

namespace vocarin::policy {

// No managed PolicyState: no. Otherwise the status (which also moves the
// trusted clock floor) is required.
bool policy_requires_update(const desktop::AppHandle& app);

}  // namespace vocarin::policy

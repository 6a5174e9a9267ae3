/*
 * Answers from the managed PolicyState whether an update is required, with no when there is none.
 */
#include "policy/requires_update.hpp"

#include "policy/policy_state_iface.hpp"

namespace vocarin::policy {

bool policy_requires_update(const desktop::AppHandle& app) {
  auto state = app.find_state<PolicyState>();
  return state && state->policy_status().mode == PolicyMode::required;
}

}  // namespace vocarin::policy

// The verified update policy as the application core reads it.
#pragma once

#include "policy/policy_status.hpp"

namespace vocarin {

class PolicyState {
 public:
  virtual ~PolicyState() = default;
  virtual PolicyStatus policy_status() const = 0;
};

}  // namespace vocarin

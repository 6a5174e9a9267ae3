// The verified update policy as the application core reads it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "policy/policy_status.hpp"

namespace vocarin {

class PolicyState {
 public:
  virtual ~PolicyState() = default;
  // Also moves the trusted clock floor forward.
  virtual PolicyStatus policy_status() const = 0;
  // Verifies a fetched policy and its signature and, when it is not older
  // than the held one, holds and stores it. `server_date`: the response's
  // Date in Unix seconds, counted only when at most a day ahead.
  virtual std::expected<void, std::string> accept_policy(std::string_view policy, std::string_view signature,
                                                         std::optional<std::int64_t> server_date) = 0;
  // Seconds until the status turns required; none when nothing is pending.
  virtual std::optional<std::int64_t> seconds_to_policy_change() const = 0;
  // The installer of the policy's latest version must match its signed
  // digest; other versions pass.
  virtual std::expected<void, std::string> check_installer_digest(std::string_view version,
                                                                  std::string_view installer) const = 0;
  // The status when it differs from the one last emitted (which it then
  // becomes), none otherwise.
  virtual std::optional<PolicyStatus> status_if_changed() = 0;
};

}  // namespace vocarin

// What the verified update policy asks of the user.
#pragma once

#include <optional>
#include <string>

#include "lib/base/wire/record.hpp"

namespace vocarin {

// Carries the answer of the policy state to its readers: a mode, and the version and deadline
// behind it. A default PolicyStatus means that nothing is asked, as when no policy is held.
enum class PolicyMode { none, voluntary, required };
VOC_ENUM(PolicyMode, "src/policy", "",
         (none, "none", "Nothing to install (no policy, or this version is the newest)."),
         (voluntary, "voluntary", "A newer version exists; the prompt can be dismissed."),
         (required, "required", "The deadline passed: no new recording until a supported version is installed."))

struct PolicyStatus {
  PolicyMode mode = PolicyMode::none;
  // Set whenever a policy is held, even with mode none.
  std::optional<std::string> latest_version;
  std::optional<std::string> deadline;
  friend bool operator==(const PolicyStatus&, const PolicyStatus&) = default;
};
VOC_RECORD(PolicyStatus, "src/policy", "", VOC_FIELD(mode, ""), VOC_FIELD(latest_version, ""),
           VOC_FIELD(deadline,
                     "UTC `YYYY-MM-DDTHH:MM:SSZ`; set while this version is below the minimum supported one."))

}  // namespace vocarin

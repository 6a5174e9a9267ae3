// The policy state of the running application: the held verified policy
// with its file "update-policy.json", and the trusted clock floor, a lower
// bound of the current time that setting the system clock back cannot
// move: it grows with the boot-time clock (which counts through suspend),
// takes the system clock when that reads later, takes a server's date at
// acceptance when that is at most a day ahead, and survives restarts in
// the file (written at every accepted policy and after every 3600 s of
// growth). The floor is only as strong as the file: deleting or editing it
// starts the floor again from the system clock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "platform/clock/clock.hpp"
#include "platform/files/files.hpp"
#include "policy/build_facts.hpp"
#include "policy/policy_state_iface.hpp"
#include "policy/verify.hpp"

namespace vocarin::policy {

// The content of "update-policy.json".
struct Saved {
  std::string policy_json;
  std::string signature;
  std::int64_t clock_floor = 0;
};
// Compact JSON, members in this order; `policy_json` reads back to the
// exact bytes.
std::string write_saved(const Saved& saved);
// All three members required, each once; other members ignored.
std::optional<Saved> read_saved(std::string_view json);

// What the state reads time and files through; tests inject their own.
struct PolicyEnvironment {
  const platform::clock::Clock* monotonic = &platform::clock::boot_clock();
  const platform::clock::WallClock* wall = &platform::clock::system_wall_clock();
  platform::files::FileSystem* files = &platform::files::real_files();
};

class StoredPolicyState final : public PolicyState {
 public:
  // `policy` and `floor`: what the file held, verified.
  StoredPolicyState(std::filesystem::path path, std::string public_key, SemVer current_version, BuildFacts facts,
                    PolicyEnvironment env, std::optional<VerifiedPolicy> policy = std::nullopt,
                    std::int64_t floor = 0);

  PolicyStatus policy_status() const override;
  std::expected<void, std::string> accept_policy(std::string_view policy, std::string_view signature,
                                                 std::optional<std::int64_t> server_date) override;
  std::optional<std::int64_t> seconds_to_policy_change() const override;
  std::expected<void, std::string> check_installer_digest(std::string_view version,
                                                          std::string_view installer) const override;
  std::optional<PolicyStatus> status_if_changed() override;

  // For tests: the floor in memory and the one last written or read.
  std::int64_t clock_floor() const;
  std::int64_t saved_floor() const;

 private:
  // Mutex held.
  std::int64_t advance_clock_floor(std::optional<std::int64_t> server_date) const;
  std::expected<void, std::string> save_policy_state() const;

  const std::filesystem::path path_;
  const std::string public_key_;
  const SemVer current_version_;
  const BuildFacts facts_;
  const PolicyEnvironment env_;

  mutable std::mutex mutex_;
  std::optional<VerifiedPolicy> policy_;
  std::optional<PolicyStatus> last_emitted_;
  mutable platform::clock::Instant last_advance_;
  mutable std::int64_t clock_floor_ = 0;
  mutable std::int64_t saved_floor_ = 0;
};

// Reads "update-policy.json" and verifies what it holds; a missing,
// unreadable or unverifiable file gives a state without policy (the file is
// left as it is). Never fails.
std::shared_ptr<StoredPolicyState> load_policy_state(const std::filesystem::path& path,
                                                     const std::string& public_key,
                                                     const std::string& current_version, const BuildFacts& facts,
                                                     PolicyEnvironment env = {});

// Emits "policy-status" when the status differs from the last one emitted;
// nothing without a managed PolicyState. A failed emit is ignored.
void emit_policy_status_if_changed(const desktop::AppHandle& app);

}  // namespace vocarin::policy

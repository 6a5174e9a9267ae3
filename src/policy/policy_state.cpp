/*
 * Keeps the accepted update policy, its file and a clock floor that does not run backwards, and
 * answers from them whether an update is optional, required or not needed. load_policy_state
 * verifies the stored policy again before using its floor; accept_policy verifies a fetched one,
 * compares ids, then replaces the held policy and writes the file. Status queries are const yet
 * advance the floor and can write the file too, which is why the clock members are mutable. One
 * mutex guards the policy, the floor and the last emitted status, and the private helpers expect
 * it to be held.
 */
#include "policy/policy_state.hpp"

#include <sodium.h>

#include <array>
#include <nlohmann/json.hpp>

#include "lib/base/crypto/sodium_start.hpp"
#include "lib/base/events/typed_events.hpp"
#include "lib/base/wire/strict_reader.hpp"
#include "policy/time_text.hpp"

namespace vocarin::policy {

namespace {

constexpr std::int64_t kSaveEvery = 3600;
constexpr std::int64_t kServerDateLead = 86400;

// Called only after the caller asked whether libsodium started.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

}  // namespace

std::string write_saved(const Saved& saved) {
  nlohmann::ordered_json j;
  j["policy_json"] = saved.policy_json;
  j["signature"] = saved.signature;
  j["clock_floor"] = saved.clock_floor;
  // Invalid UTF-8 becomes U+FFFD here; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Saved> read_saved(std::string_view json) {
  auto saved = wire::read_whole<Saved>(json, [](wire::StrictReader& r, Saved& s) {
    auto policy = [&] { return r.read_string(s.policy_json); };
    auto signature = [&] { return r.read_string(s.signature); };
    auto floor = [&] { return r.read_i64(s.clock_floor); };
    std::array<wire::FieldSpec, 3> fields{{
        {"policy_json", true, policy},
        {"signature", true, signature},
        {"clock_floor", true, floor},
    }};
    return r.read_record("Saved", fields, false);
  });
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

// A floor without a policy is discarded and counting starts at 0. The floors test policy_, the
// member, which is declared before them and so is already initialised.
StoredPolicyState::StoredPolicyState(std::filesystem::path path, std::string public_key, SemVer current_version,
                                     BuildFacts facts, PolicyEnvironment env, std::optional<VerifiedPolicy> policy,
                                     std::int64_t floor)
    : path_(std::move(path)),
      public_key_(std::move(public_key)),
      current_version_(std::move(current_version)),
      facts_(std::move(facts)),
      env_(env),
      policy_(std::move(policy)),
      last_advance_(env_.monotonic->now()),
      clock_floor_(policy_ ? floor : 0),
      saved_floor_(policy_ ? floor : 0) {}

// The result is the largest of the old floor plus elapsed monotonic seconds, the system clock
// (negative counts as 0) and the server date, so it cannot fall. With the floor at 1000, the last
// advance at 10.0 s and now at 12.7 s, the candidate is 1002 and the last advance becomes 12.0 s,
// leaving 0.7 s for the next call.
std::int64_t StoredPolicyState::advance_clock_floor(std::optional<std::int64_t> server_date) const {
  // Whole seconds are credited and `last_advance` moves by exactly those,
  // so that calls less than a second apart still add up.
  const platform::clock::Instant now = env_.monotonic->now();
  std::int64_t candidate = clock_floor_;
  if (now > last_advance_) {
    const std::int64_t whole = std::chrono::duration_cast<std::chrono::seconds>(now - last_advance_).count();
    candidate += whole;
    last_advance_ = last_advance_ + std::chrono::seconds(whole);
  } else {
    last_advance_ = now;
  }
  std::int64_t floor = std::max(candidate, std::max<std::int64_t>(env_.wall->unix_seconds(), 0));
  if (server_date) floor = std::max(floor, *server_date);
  clock_floor_ = floor;
  // A failed write is ignored here: saved_floor_ stays behind, so the next call tries again.
  if (policy_ && floor - saved_floor_ >= kSaveEvery) (void)save_policy_state();
  return floor;
}

std::expected<void, std::string> StoredPolicyState::save_policy_state() const {
  if (!policy_) return {};
  const std::string json = write_saved(Saved{policy_->policy_json, policy_->signature, clock_floor_});
  std::filesystem::path tmp = path_;
  tmp.replace_extension("tmp");
  if (auto written = platform::files::replace_file_atomically(*env_.files, path_, tmp, json); !written)
    return std::unexpected(written.error().message);
  saved_floor_ = clock_floor_;
  return {};
}

std::expected<void, std::string> StoredPolicyState::accept_policy(std::string_view policy,
                                                                  std::string_view signature,
                                                                  std::optional<std::int64_t> server_date) {
  if (!crypto::sodium_started()) return std::unexpected(std::string(crypto::kSodiumNotStarted));
  // Verification reads only immutable members, so it runs before the lock and does not hold up
  // status queries.
  auto verified = verify_policy(policy, signature, public_key_, facts_);
  if (!verified) return std::unexpected(verified.error());
  const std::int64_t bound = std::max<std::int64_t>(env_.wall->unix_seconds(), 0) + kServerDateLead;
  // A date more than a day past the system clock is dropped, yet the policy itself can still be
  // accepted.
  if (server_date && *server_date > bound) server_date.reset();
  std::lock_guard lock(mutex_);
  if (policy_) {
    if (verified->policy_id < policy_->policy_id) return std::unexpected(std::string("an older policy was rejected"));
    if (verified->policy_id == policy_->policy_id && verified->policy_json != policy_->policy_json)
      return std::unexpected(std::string("a different policy with the same id was rejected"));
  }
  advance_clock_floor(server_date);
  // Held before it is saved: when the write fails the caller gets the error, but the new policy
  // already governs this run.
  policy_ = std::move(*verified);
  return save_policy_state();
}

PolicyStatus StoredPolicyState::policy_status() const {
  std::lock_guard lock(mutex_);
  const std::int64_t floor = advance_clock_floor(std::nullopt);
  PolicyStatus status;
  if (!policy_) return status;
  // For minimum 1.3.0 and latest 1.4.0, version 1.2.0 is voluntary until the floor reaches
  // mandatory_after and required from that second on; 1.3.0 is voluntary with no deadline, and
  // 1.4.0 gives none.
  if (current_version_ < policy_->minimum_supported_version) {
    status.mode = floor < policy_->mandatory_after ? PolicyMode::voluntary : PolicyMode::required;
    status.deadline = format_utc_timestamp(policy_->mandatory_after);
  } else {
    status.mode = current_version_ < policy_->latest_version ? PolicyMode::voluntary : PolicyMode::none;
  }
  status.latest_version = policy_->latest_version.text();
  return status;
}

std::optional<std::int64_t> StoredPolicyState::seconds_to_policy_change() const {
  std::lock_guard lock(mutex_);
  const std::int64_t floor = advance_clock_floor(std::nullopt);
  // Strictly greater, so the wait is at least 1 second; once the floor equals the deadline,
  // policy_status already says required.
  if (policy_ && current_version_ < policy_->minimum_supported_version && policy_->mandatory_after > floor)
    return policy_->mandatory_after - floor;
  return std::nullopt;
}

std::expected<void, std::string> StoredPolicyState::check_installer_digest(std::string_view version,
                                                                           std::string_view installer) const {
  std::lock_guard lock(mutex_);
  if (!policy_) return {};
  auto parsed = SemVer::parse(version);
  // The digest belongs to latest_version alone, and equality takes in build metadata: 1.4.0+b1 is
  // not 1.4.0.
  if (!parsed || !(*parsed == policy_->latest_version)) return {};
  if (!crypto::sodium_started()) return std::unexpected(std::string(crypto::kSodiumNotStarted));
  if (sha256_hex(installer) != policy_->artifact_sha256)
    return std::unexpected(std::string("installer digest does not match the signed policy"));
  return {};
}

std::optional<PolicyStatus> StoredPolicyState::status_if_changed() {
  // policy_status locks the mutex itself and std::mutex is not recursive, so it must return before
  // the lock below is taken.
  PolicyStatus status = policy_status();
  std::lock_guard lock(mutex_);
  if (last_emitted_ && *last_emitted_ == status) return std::nullopt;
  last_emitted_ = status;
  return status;
}

std::int64_t StoredPolicyState::clock_floor() const {
  std::lock_guard lock(mutex_);
  return clock_floor_;
}

std::int64_t StoredPolicyState::saved_floor() const {
  std::lock_guard lock(mutex_);
  return saved_floor_;
}

std::shared_ptr<StoredPolicyState> load_policy_state(const std::filesystem::path& path,
                                                     const std::string& public_key,
                                                     const std::string& current_version, const BuildFacts& facts,
                                                     PolicyEnvironment env) {
  // The running version is the build's own; a build whose version text is
  // no semantic version counts as 0.0.0, the oldest, so a policy still
  // governs it.
  SemVer version = SemVer::parse(current_version).value_or(SemVer{});
  std::optional<VerifiedPolicy> policy;
  std::int64_t floor = 0;
  // The saved floor counts only when the policy beside it verifies; a failure at any of the three
  // steps leaves no policy and floor 0.
  if (auto bytes = env.files->read_file(path)) {
    if (auto saved = read_saved(*bytes)) {
      if (auto verified = verify_policy(saved->policy_json, saved->signature, public_key, facts)) {
        policy = std::move(*verified);
        floor = saved->clock_floor;
      }
    }
  }
  return std::make_shared<StoredPolicyState>(path, public_key, std::move(version), facts, env, std::move(policy),
                                             floor);
}

void emit_policy_status_if_changed(const desktop::AppHandle& app) {
  auto state = app.find_state<PolicyState>();
  if (!state) return;
  if (auto status = state->status_if_changed()) (void)events::emit(*status, app);
}

}  // namespace vocarin::policy

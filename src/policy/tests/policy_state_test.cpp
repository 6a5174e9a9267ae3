// The policy state over test clocks and a temporary folder: what it holds,
// stores and answers, and how its clock floor moves.
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kit/update_signer/update_signer.hpp"
#include "policy/policy_state.hpp"
#include "policy/tests/policy_doc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vocarin::PolicyMode;
using vocarin::PolicyStatus;
using vocarin::policy::StoredPolicyState;
using vocarin::testing::kLinuxFacts;
using vocarin::testing::PolicyDoc;
using vocarin::testing::UpdateSigner;

// Drives the policy state without a network: signed documents go straight into it, and the effects
// are read from its answers and from the file it keeps in a temporary folder. Time comes from two
// clocks set by hand, a calendar clock that may jump either way and a monotonic one that is only
// advanced. Both feed the clock floor, the time below which the state does not fall back when the
// calendar is set back. Loading again from the same path stands for a restart.
constexpr std::int64_t kDeadline = 1769904000;  // 2026-02-01T00:00:00Z
constexpr std::int64_t kBefore = kDeadline - 10 * 86400;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits for each of the 32 digest bytes plus the closing zero that sodium_bin2hex writes,
  // 65 in all.
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

class PolicyStateTest : public ::testing::Test {
 protected:
  PolicyStateTest() {
    // mkdtemp replaces the X letters in place, so the string has to be writable and holds the real
    // folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "vocarin-policy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    // The data folder is not created here, so the first save has to make it.
    path_ = dir_ / "data" / "update-policy.json";
    wall_.set(kBefore);
  }
  ~PolicyStateTest() override {
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Each call builds a fresh state from whatever the file holds. The version is the running one
  // that policies are compared with.
  std::shared_ptr<StoredPolicyState> load(const std::string& version = "1.0.0") {
    vocarin::policy::PolicyEnvironment env{&mono_, &wall_, &platform::files::real_files()};
    return vocarin::policy::load_policy_state(path_, signer_.key_text(), version, kLinuxFacts, env);
  }
  std::expected<void, std::string> accept(StoredPolicyState& state, const std::string& doc,
                                          std::optional<std::int64_t> date = std::nullopt) {
    return state.accept_policy(doc, signer_.sign(doc), date);
  }
  std::optional<vocarin::policy::Saved> saved() const { return vocarin::policy::read_saved(read_all(path_)); }

  UpdateSigner signer_;
  platform::clock::ManualClock mono_;
  platform::clock::TestWallClock wall_;
  fs::path dir_;
  fs::path path_;
};

TEST_F(PolicyStateTest, NoFileMeansNoPolicyAndTheFirstAdvanceTakesTheSystemClock) {
  auto state = load();
  EXPECT_EQ(state->policy_status(), (PolicyStatus{PolicyMode::none, std::nullopt, std::nullopt}));
  // With no file to supply a floor, it starts at the calendar clock. Reading the answers writes
  // nothing.
  EXPECT_EQ(state->clock_floor(), kBefore);
  EXPECT_EQ(state->seconds_to_policy_change(), std::nullopt);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PolicyStateTest, AHandEditedFileIsIgnoredAndLeftAsItIs) {
  const std::string doc = PolicyDoc().json();
  auto edited = doc;
  edited.replace(edited.find("2.0.0"), 5, "9.0.0");
  fs::create_directories(path_.parent_path());
  // The signature belongs to the unedited text, so the whole file is dropped, including its floor:
  // kDeadline is not taken over and the floor starts at the calendar clock.
  const std::string bytes = vocarin::policy::write_saved({edited, signer_.sign(doc), kDeadline});
  std::ofstream(path_, std::ios::binary) << bytes;
  auto state = load();
  EXPECT_EQ(state->policy_status().mode, PolicyMode::none);
  EXPECT_EQ(state->clock_floor(), kBefore);
  EXPECT_EQ(read_all(path_), bytes);
}

TEST_F(PolicyStateTest, AFloorFromTheFileOutlastsAClockSetBackAcrossARestart) {
  {
    auto state = load();
    ASSERT_TRUE(accept(*state, PolicyDoc().json()));
    wall_.set(kDeadline + 60);
    EXPECT_EQ(state->policy_status().mode, PolicyMode::required);
    ASSERT_TRUE(accept(*state, PolicyDoc().json()));  // stores the floor
  }
  // The calendar now reads almost seven days before the deadline. The stored floor of kDeadline +
  // 60 wins, so the update stays required after the restart.
  wall_.set(kDeadline + 60 - 7 * 86400);
  auto restarted = load();
  EXPECT_EQ(restarted->clock_floor(), kDeadline + 60);
  auto status = restarted->policy_status();
  EXPECT_EQ(status.mode, PolicyMode::required);
  EXPECT_EQ(status.deadline, "2026-02-01T00:00:00Z");
  EXPECT_EQ(restarted->seconds_to_policy_change(), std::nullopt);
}

TEST_F(PolicyStateTest, ServerDatesAndRepeatedOrRivalPolicies) {
  auto state = load();
  const std::string doc = PolicyDoc().json();
  // The date is ignored, but the policy itself is still accepted and stored.
  ASSERT_TRUE(accept(*state, doc, kBefore + 86401));  // more than a day ahead: ignored
  EXPECT_EQ(state->clock_floor(), kBefore);
  EXPECT_EQ(saved()->clock_floor, kBefore);
  // Accepting an identical policy again is no error, and its date may raise the floor: 86399 s
  // ahead is inside the limit of 86400.
  ASSERT_TRUE(accept(*state, doc, kBefore + 86399));  // the same policy again, a date within the day
  EXPECT_EQ(state->clock_floor(), kBefore + 86399);
  EXPECT_EQ(saved()->clock_floor, kBefore + 86399);
  EXPECT_EQ(saved()->policy_json, doc);

  const std::string file = read_all(path_);
  // The date is one second above the present floor, so it would move the floor if a rejected
  // policy's date counted. The checks below show that floor and file stay put.
  auto older = accept(*state, PolicyDoc().set("policy_id", "6").json(), kBefore + 86400);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), "an older policy was rejected");
  // Same id 7 but different text, so neither can count as the newer one and the stored policy
  // stays.
  auto rival = accept(*state, PolicyDoc().text("latest_version", "3.0.0").json(), kBefore + 86400);
  ASSERT_FALSE(rival);
  EXPECT_EQ(rival.error(), "a different policy with the same id was rejected");
  // The id is newer, but the signature was made for the first document, so the signature error is
  // the one reported.
  auto unsigned_doc = state->accept_policy(PolicyDoc().set("policy_id", "9").json(), signer_.sign(doc), {});
  EXPECT_EQ(unsigned_doc.error(), "policy signature does not match");
  EXPECT_EQ(state->clock_floor(), kBefore + 86399);
  EXPECT_EQ(read_all(path_), file);
  EXPECT_EQ(state->policy_status().latest_version, "2.0.0");
}

TEST_F(PolicyStateTest, ModesFollowTheVersionsAndTheDeadline) {
  struct Case {
    const char* latest;
    const char* minimum;
    PolicyMode mode;
  };
  // The running version is 1.0.0. It equals the latest in the first and third case, so there is
  // nothing to offer; in the second, 2.0.0 is newer but the minimum 0.5.0 is met, so the update is
  // voluntary and no deadline is shown.
  for (const Case& c : {Case{"1.0.0", "1.0.0", PolicyMode::none}, Case{"2.0.0", "0.5.0", PolicyMode::voluntary},
                        Case{"1.0.0", "0.1.0", PolicyMode::none}}) {
    // Every document here has id 7. Without removing the file, the next one would be rejected as a
    // different policy with the same id.
    fs::remove(path_);
    auto state = load();
    ASSERT_TRUE(accept(*state, PolicyDoc().text("latest_version", c.latest).text("minimum_supported_version", c.minimum).json()));
    EXPECT_EQ(state->policy_status(), (PolicyStatus{c.mode, c.latest, std::nullopt})) << c.latest << " " << c.minimum;
    EXPECT_EQ(state->seconds_to_policy_change(), std::nullopt);
  }
  fs::remove(path_);
  auto below = load();
  ASSERT_TRUE(accept(*below, PolicyDoc().json()));
  // Now 1.0.0 is below the minimum 1.5.0, so the deadline applies. It is ten days off, which gives
  // 864000 s to the change; once it is reached, no further change is due.
  EXPECT_EQ(below->policy_status(), (PolicyStatus{PolicyMode::voluntary, "2.0.0", "2026-02-01T00:00:00Z"}));
  EXPECT_EQ(below->seconds_to_policy_change(), kDeadline - kBefore);
  wall_.set(kDeadline - 1);
  EXPECT_EQ(below->policy_status().mode, PolicyMode::voluntary);
  EXPECT_EQ(below->seconds_to_policy_change(), 1);
  wall_.set(kDeadline);
  EXPECT_EQ(below->policy_status(), (PolicyStatus{PolicyMode::required, "2.0.0", "2026-02-01T00:00:00Z"}));
  EXPECT_EQ(below->seconds_to_policy_change(), std::nullopt);
}

TEST_F(PolicyStateTest, CallsUnderASecondApartStillCreditTheMonotonicClock) {
  auto state = load();
  ASSERT_TRUE(accept(*state, PolicyDoc().json()));
  // With the calendar behind the floor, only the monotonic clock can raise it. Ten steps of 300 ms
  // make 3 s; dropping the fraction at each call would leave the floor where it was.
  wall_.set(kBefore - 86400);  // set back by a day
  for (int i = 0; i < 10; ++i) {
    mono_.advance(300ms);
    (void)state->policy_status();
  }
  EXPECT_EQ(state->clock_floor(), kBefore + 3);
}

TEST_F(PolicyStateTest, TheFloorIsWrittenAfterAnHourOfGrowthAndNotBefore) {
  auto state = load();
  ASSERT_TRUE(accept(*state, PolicyDoc().json()));
  // Puts the calendar far behind, so the growth measured here is purely monotonic.
  wall_.set(0);
  mono_.advance(3599s);
  (void)state->policy_status();
  EXPECT_EQ(state->saved_floor(), kBefore);
  EXPECT_EQ(saved()->clock_floor, kBefore);
  // The growth reaches 3600 s and the floor is saved. The call is a different query this time, so
  // both queries advance and store the floor.
  mono_.advance(1s);
  (void)state->seconds_to_policy_change();
  EXPECT_EQ(state->saved_floor(), kBefore + 3600);
  EXPECT_EQ(saved()->clock_floor, kBefore + 3600);
}

TEST_F(PolicyStateTest, AFailedSaveKeepsTheNewPolicyInMemoryAndTheOldFile) {
  auto state = load();
  ASSERT_TRUE(accept(*state, PolicyDoc().json()));
  const std::string file = read_all(path_);
  // A folder in the place of the temporary file makes the write fail before the real file is
  // touched.
  fs::create_directories(path_.parent_path() / "update-policy.tmp");
  auto failed = accept(*state, PolicyDoc().set("policy_id", "8").text("latest_version", "3.0.0").json());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory");
  // The new policy is in force although the save failed, so the error does not mean that it was
  // refused.
  EXPECT_EQ(state->policy_status().latest_version, "3.0.0");
  EXPECT_EQ(read_all(path_), file);
}

TEST_F(PolicyStateTest, SavedFormIsCompactAndPolicyTextReadsBackExactly) {
  // Holds a quote, a backslash, control characters, two- and three-byte UTF-8 and a slash. Only
  // the first three kinds are escaped; the rest must come out as they are.
  const std::string text = "{\"a\":\"q\\\"\"}\n\t\x01\x1f \xc3\xa9\xe2\x82\xac/\\";
  const std::string json = vocarin::policy::write_saved({text, "U0lH", -5});
  EXPECT_EQ(json, "{\"policy_json\":\"{\\\"a\\\":\\\"q\\\\\\\"\\\"}\\n\\t\\u0001\\u001f \xc3\xa9\xe2\x82\xac/\\\\\","
                  "\"signature\":\"U0lH\",\"clock_floor\":-5}");
  auto back = vocarin::policy::read_saved(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->policy_json, text);
  EXPECT_EQ(back->clock_floor, -5);
  // Order is free and an unknown member is skipped.
  EXPECT_TRUE(vocarin::policy::read_saved(R"({"x":[1],"signature":"s","clock_floor":1,"policy_json":"p"})"));
  // In turn a missing floor, a repeated one, a fraction, and 2^63, which is one more than a signed
  // 64-bit number holds.
  for (const char* bad : {R"({"policy_json":"p","signature":"s"})",
                          R"({"policy_json":"p","signature":"s","clock_floor":1,"clock_floor":2})",
                          R"({"policy_json":"p","signature":"s","clock_floor":1.5})",
                          R"({"policy_json":"p","signature":"s","clock_floor":9223372036854775808})"}) {
    EXPECT_FALSE(vocarin::policy::read_saved(bad)) << bad;
  }
}

TEST_F(PolicyStateTest, InstallerDigestBindsOnlyTheLatestVersion) {
  const std::string installer = "installer bytes";
  auto state = load();
  EXPECT_TRUE(state->check_installer_digest("2.0.0", "anything"));  // no policy
  ASSERT_TRUE(accept(*state, PolicyDoc().text("artifact_sha256", sha256_hex(installer)).json()));
  EXPECT_TRUE(state->check_installer_digest("2.0.0", installer));
  auto changed = state->check_installer_digest("2.0.0", "installer byteS");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "installer digest does not match the signed policy");
  // Success here means only that the policy has no say about this version. Build metadata counts,
  // so 2.0.0+b1 is not 2.0.0, and a text that is no version is passed over as well.
  for (const char* other : {"1.9.0", "2.0.0+b1", "2.0.0-rc.1", "not a version"}) {
    EXPECT_TRUE(state->check_installer_digest(other, "installer byteS")) << other;
  }
}

TEST_F(PolicyStateTest, StatusIsHandedOutOnlyWhenItChanged) {
  auto state = load();
  ASSERT_TRUE(accept(*state, PolicyDoc().json()));
  auto first = state->status_if_changed();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->mode, PolicyMode::voluntary);
  EXPECT_EQ(state->status_if_changed(), std::nullopt);
  // No new policy arrives; crossing the deadline alone changes the status, and that change is
  // handed out once.
  wall_.set(kDeadline);
  auto crossed = state->status_if_changed();
  ASSERT_TRUE(crossed.has_value());
  EXPECT_EQ(crossed->mode, PolicyMode::required);
  EXPECT_EQ(state->status_if_changed(), std::nullopt);
}

}  // namespace

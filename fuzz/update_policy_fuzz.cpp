// The signed update policy as the program meets it: the stored
// "update-policy.json" read back at start-up, and a fetched document
// verified against its signature. The fuzzer's bytes are signed here with a
// key made for the run, so the strict document reader behind the signature
// check is reached; a second reading treats the bytes after a NUL as the
// signature text the server sent.
#include <algorithm>

#include "fuzz_kit.hpp"
#include "policy/policy_state.hpp"
#include "policy/verify.hpp"
#include "kit/update_signer/update_signer.hpp"

namespace {

const vocarin::policy::BuildFacts kFacts{"linux", "x86_64", "1.0.0", "unknown"};

const vocarin::testing::UpdateSigner& signer() {
  static const vocarin::testing::UpdateSigner s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vocarin::policy;
  const std::string_view text = fuzzkit::as_text(data, size);
  static const std::string key = signer().key_text();

  if (auto saved = read_saved(text)) {
    auto again = read_saved(write_saved(*saved));
    FUZZ_CHECK(again && again->policy_json == saved->policy_json && again->signature == saved->signature &&
                   again->clock_floor == saved->clock_floor,
               "a stored policy reads back as itself");
  }

  auto verified = verify_policy(text, signer().sign(text), key, kFacts);
  if (verified) {
    FUZZ_CHECK(verified->policy_json == text, "the kept document is the signed bytes");
    FUZZ_CHECK(text.size() <= kMaxPolicyBytes, "an accepted document is within the size limit");
    FUZZ_CHECK(read_policy_wire(text).has_value(), "an accepted document reads");
  } else {
    FUZZ_CHECK(!verified.error().empty(), "a refusal says why");
  }

  const auto nul = std::find(text.begin(), text.end(), '\0');
  if (nul != text.end()) {
    const std::string_view doc(text.begin(), nul);
    const std::string_view signature(nul + 1, text.end());
    auto sent = verify_policy(doc, signature, key, kFacts);
    FUZZ_CHECK(sent || !sent.error().empty(), "a refusal says why");
  }
  return 0;
}

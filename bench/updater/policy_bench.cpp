// The cost of the policy checks: a whole verification of a 16384-byte
// policy with its parts (the BLAKE2b-512 prehash and the two Ed25519
// verifications) apart, the status query every recording start makes, and
// an acceptance with its atomic save.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>

#include "kit/update_signer/update_signer.hpp"
#include "policy/policy_state.hpp"
#include "policy/signature.hpp"
#include "policy/tests/policy_doc.hpp"
#include "policy/verify.hpp"

namespace {

namespace fs = std::filesystem;
using vocarin::testing::kLinuxFacts;

struct Fixture {
  vocarin::testing::UpdateSigner signer;
  std::string doc;
  std::string signature;
  std::string key;
  vocarin::policy::PublicKey public_key;
  vocarin::policy::Signature parsed;
  Fixture() {
    doc = vocarin::testing::PolicyDoc().json();
    // Padding with spaces brings the document to the size limit and leaves it valid JSON, since
    // whitespace may follow the value. It has to come before sign(), because the signature covers
    // the padded bytes.
    doc.resize(vocarin::policy::kMaxPolicyBytes, ' ');
    signature = signer.sign(doc);
    key = signer.key_text();
    // The key and signature are kept both as text, for verify_policy, and parsed, for the
    // benchmarks that call libsodium directly.
    public_key = *vocarin::policy::read_public_key(*vocarin::policy::decode_base64_text(key));
    parsed = *vocarin::policy::read_signature(*vocarin::policy::decode_base64_text(signature));
  }
};

// Built on the first call and shared afterwards. The benchmarks call it before their loops, so key
// generation and signing stay out of the measured time.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_VerifyPolicy16KiB(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto v = vocarin::policy::verify_policy(f.doc, f.signature, f.key, kLinuxFacts);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_VerifyPolicy16KiB)->Unit(benchmark::kMicrosecond);

void BM_Blake2b512Prehash16KiB(benchmark::State& state) {
  const auto& f = fixture();
  unsigned char digest[64];
  for (auto _ : state) {
    // A 64-byte output without a key is plain BLAKE2b-512, the digest that the first signature is
    // made over.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(f.doc.data()), f.doc.size(),
                       nullptr, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.doc.size()));
}
BENCHMARK(BM_Blake2b512Prehash16KiB)->Unit(benchmark::kMicrosecond);

void BM_Ed25519VerifyDigest(benchmark::State& state) {
  const auto& f = fixture();
  unsigned char digest[64];
  // Hashed once before the loop, so an iteration checks a signature over 64 bytes only, whatever
  // the size of the document.
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(f.doc.data()), f.doc.size(),
                     nullptr, 0);
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(f.parsed.signature.data(), digest, sizeof digest, f.public_key.key.data());
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_Ed25519VerifyDigest)->Unit(benchmark::kMicrosecond);

void BM_Ed25519VerifyGlobal(benchmark::State& state) {
  const auto& f = fixture();
  // The second signature covers the 64 raw bytes of the first one followed by the trusted comment.
  // The length is passed explicitly because raw signature bytes may contain zeros.
  std::string global(reinterpret_cast<const char*>(f.parsed.signature.data()), 64);
  global += f.parsed.trusted_comment;
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(f.parsed.global_signature.data(),
                                         reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                         f.public_key.key.data());
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_Ed25519VerifyGlobal)->Unit(benchmark::kMicrosecond);

// A policy state in a temporary folder of its own, with the fixture's policy already accepted, so
// that status queries and repeated acceptances start from a held policy.
struct StateFixture {
  fs::path dir;
  std::shared_ptr<vocarin::policy::StoredPolicyState> state;
  StateFixture() {
    std::string pattern = (fs::temp_directory_path() / "vocarin-policy-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string; afterwards it
    // holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    state = vocarin::policy::load_policy_state(dir / "update-policy.json", fixture().key, "1.0.0", kLinuxFacts);
    if (!state->accept_policy(fixture().doc, fixture().signature, std::nullopt)) std::abort();
  }
  ~StateFixture() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which would end the
    // program from inside a destructor.
    fs::remove_all(dir, ec);
  }
};

void BM_PolicyStatusHeld(benchmark::State& state) {
  StateFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.state->policy_status());
}
BENCHMARK(BM_PolicyStatusHeld)->Unit(benchmark::kMicrosecond);

void BM_AcceptPolicyWithSave(benchmark::State& state) {
  StateFixture f;
  for (auto _ : state) {
    // Each iteration offers the same document again, on top of the one accepted in the
    // constructor, so the loop measures repeated acceptance and not the first one.
    auto r = f.state->accept_policy(fixture().doc, fixture().signature, std::nullopt);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_AcceptPolicyWithSave)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// verify_policy over documents signed by the test signer, one row per rule,
// and the cross-check with minisign both ways.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "kit/update_signer/update_signer.hpp"
#include "policy/signature.hpp"
#include "policy/tests/policy_doc.hpp"
#include "policy/verify.hpp"
#include "text/unicode/unicode.hpp"

namespace {

namespace fs = std::filesystem;
using vocarin::testing::kLinuxFacts;
using vocarin::testing::kWindowsFacts;
using vocarin::testing::PolicyDoc;
using vocarin::testing::SignOptions;
using vocarin::testing::UpdateSigner;
using vocarin::policy::verify_policy;

// One signer serves the tests that call this: the static is built on the first call and lasts to
// the end of the program, so signatures and key_text() taken in separate calls belong to the same
// key.
const UpdateSigner& signer() {
  static const UpdateSigner s;
  return s;
}

// Brings a document to an exact byte count for the size limit rows. The size must not be below the
// document's own length, since resize would then cut the JSON. White space after the object is
// allowed, so 16384 bytes, equal to kMaxPolicyBytes, still verify.
std::string padded_to(std::string doc, std::size_t size) {
  doc.resize(size, ' ');  // white space after the object
  return doc;
}

// One case of the table. The default member initialisers let a row name only what differs from the
// plain case. Designated initialisers must follow the declaration order, so moving a member here
// can stop the rows from compiling.
struct Row {
  std::string name;
  std::string doc{};                        // what is verified
  std::optional<std::string> signed_doc{};  // what was signed, when it differs
  SignOptions sign{};
  std::optional<std::string> signature{};  // instead of a fresh signature
  std::optional<std::string> key{};        // instead of the signer's key
  vocarin::policy::BuildFacts facts = kLinuxFacts;
  std::string expected{};  // empty: verified
};

// Compares the whole message, so the rows also fix the order of the checks: where two rules are
// broken, the message of the earlier check is expected. A row with a changed document signs that
// changed document unless signed_doc is set, so that the signature passes and the later rule is
// reached.
TEST(PolicyVerify, EveryRuleHasItsMessage) {
  const std::string doc = PolicyDoc().json();
  const std::string key = signer().key_text();
  const UpdateSigner stranger;
  // Used under both facts: accepted with kWindowsFacts, refused with the default kLinuxFacts. The
  // platform text is compared exactly, so "Windows" with a capital fails even for a Windows build.
  const std::string windows_doc = PolicyDoc().text("platform", "windows").json();
  std::vector<Row> rows = {
      {.name = "plain", .doc = doc},
      {.name = "16384 bytes", .doc = padded_to(doc, 16384)},
      {.name = "16385 bytes", .doc = padded_to(doc, 16385), .signature = "not even base64",
       .expected = "policy is too large"},
      {.name = "changed white space", .doc = doc + " ", .signed_doc = doc,
       .expected = "policy signature does not match"},
      {.name = "changed byte", .doc = PolicyDoc().set("policy_id", "8").json(), .signed_doc = doc,
       .expected = "policy signature does not match"},
      {.name = "other key id", .doc = doc, .sign = {.other_key_id = true}, .expected = "policy signature does not match"},
      {.name = "Ed form", .doc = doc, .sign = {.prehash = false}, .expected = "policy signature does not match"},
      {.name = "tampered global", .doc = doc, .sign = {.tamper_global = true},
       .expected = "policy signature does not match"},
      {.name = "another signer", .doc = doc, .signature = stranger.sign(doc),
       .expected = "policy signature does not match"},
      {.name = "texts in white space", .doc = doc, .signature = "\n  " + signer().sign(doc) + " \r\n",
       .key = "\r\n " + key + "\n\n"},
      {.name = "CRLF lines, no final line feed", .doc = doc, .sign = {.crlf = true, .final_line_feed = false},
       .key = signer().key_text(true, false)},
      {.name = "empty key", .doc = doc, .key = "", .expected = "bad public key"},
      {.name = "key outside the alphabet", .doc = doc, .key = key.substr(0, 10) + "!" + key.substr(11),
       .expected = "bad base64"},
      {.name = "key of non-UTF-8 bytes", .doc = doc, .key = vocarin::testing::base64("\xff\xfe"),
       .expected = "bad text"},
      {.name = "three-line key", .doc = doc, .key = vocarin::testing::base64("c\nRWQ=\nx\n"),
       .expected = "bad public key"},
      {.name = "unreadable signature", .doc = doc, .signature = vocarin::testing::base64("one line"),
       .expected = "bad policy signature"},
      {.name = "not UTF-8", .doc = PolicyDoc().text("platform", "lin\xc3ux").json(), .expected = "policy is not UTF-8"},
      {.name = "eleventh member", .doc = PolicyDoc().add("extra", "1").json(),
       .expected = "policy has an invalid shape"},
      {.name = "missing member", .doc = PolicyDoc().drop("artifact_url").json(),
       .expected = "policy has an invalid shape"},
      {.name = "duplicate member", .doc = PolicyDoc().add("policy_id", "7").json(),
       .expected = "policy has an invalid shape"},
      {.name = "BOM", .doc = "\xef\xbb\xbf" + doc, .expected = "policy has an invalid shape"},
      {.name = "trailing text", .doc = doc + " x", .expected = "policy has an invalid shape"},
      {.name = "fraction", .doc = PolicyDoc().set("policy_id", "7.0").json(), .expected = "policy has an invalid shape"},
      {.name = "negative", .doc = PolicyDoc().set("policy_id", "-7").json(), .expected = "policy has an invalid shape"},
      {.name = "over-wide", .doc = PolicyDoc().set("schema_version", "4294967296").json(),
       .expected = "policy has an invalid shape"},
      {.name = "null", .doc = PolicyDoc().set("platform", "null").json(), .expected = "policy has an invalid shape"},
      {.name = "string for integer", .doc = PolicyDoc().set("schema_version", "\"1\"").json(),
       .expected = "policy has an invalid shape"},
      {.name = "array", .doc = "[" + doc + "]", .expected = "policy has an invalid shape"},
      {.name = "no leap day", .doc = PolicyDoc().text("published_at", "2026-02-29T00:00:00Z").json(),
       .expected = "bad published_at"},
      {.name = "before 1970", .doc = PolicyDoc().text("mandatory_after", "1969-12-31T23:59:59Z").json(),
       .expected = "bad mandatory_after"},
      {.name = "lower-case z", .doc = PolicyDoc().text("published_at", "2026-01-01T00:00:00z").json(),
       .expected = "bad published_at"},
      {.name = "missing leading zero", .doc = PolicyDoc().text("mandatory_after", "2026-2-01T00:00:00Z").json(),
       .expected = "bad mandatory_after"},
      {.name = "deadline at publication, minimum at latest",
       .doc = PolicyDoc()
                  .text("mandatory_after", "2026-01-01T00:00:00Z")
                  .text("minimum_supported_version", "2.0.0")
                  .json()},
      {.name = "bad latest", .doc = PolicyDoc().text("latest_version", "v2.0.0").json(), .expected = "bad latest_version"},
      {.name = "bad minimum", .doc = PolicyDoc().text("minimum_supported_version", "1.5").json(),
       .expected = "bad minimum version"},
      {.name = "no URL", .doc = PolicyDoc().text("artifact_url", "downloads/vocarin.exe").json(),
       .expected = "bad artifact_url"},
      {.name = "URL without host", .doc = PolicyDoc().text("artifact_url", "https://?x").json(),
       .expected = "bad artifact_url"},
      {.name = "policy_id 0", .doc = PolicyDoc().set("policy_id", "0").json(),
       .expected = "policy fields are not acceptable"},
      {.name = "schema 2", .doc = PolicyDoc().set("schema_version", "2").json(),
       .expected = "policy fields are not acceptable"},
      {.name = "Windows capitalised", .doc = PolicyDoc().text("platform", "Windows").json(), .facts = kWindowsFacts,
       .expected = "policy fields are not acceptable"},
      {.name = "windows on windows", .doc = windows_doc, .facts = kWindowsFacts},
      {.name = "windows on linux", .doc = windows_doc, .expected = "policy fields are not acceptable"},
      {.name = "linux on windows", .doc = doc, .facts = kWindowsFacts, .expected = "policy fields are not acceptable"},
      {.name = "other architecture", .doc = PolicyDoc().text("architecture", "aarch64").json(),
       .expected = "policy fields are not acceptable"},
      {.name = "http URL", .doc = PolicyDoc().text("artifact_url", "http://downloads.example.test/v.exe").json(),
       .expected = "policy fields are not acceptable"},
      {.name = "user name", .doc = PolicyDoc().text("artifact_url", "https://me@downloads.example.test/v.exe").json(),
       .expected = "policy fields are not acceptable"},
      {.name = "password", .doc = PolicyDoc().text("artifact_url", "https://:pw@downloads.example.test/v.exe").json(),
       .expected = "policy fields are not acceptable"},
      {.name = "empty user information", .doc = PolicyDoc().text("artifact_url", "https://:@h.example.test/v").json()},
      {.name = "HTTPS upper case", .doc = PolicyDoc().text("artifact_url", "HTTPS://downloads.example.test/v").json()},
      {.name = "backslashes and controls",
       .doc = PolicyDoc().text("artifact_url", " https:\\\\\\tdownloads.example.test\\\\v ").json()},
      {.name = "upper-case hex", .doc = PolicyDoc().text("artifact_sha256", std::string(64, 'A')).json(),
       .expected = "policy fields are not acceptable"},
      {.name = "short digest", .doc = PolicyDoc().text("artifact_sha256", std::string(63, 'a')).json(),
       .expected = "policy fields are not acceptable"},
      {.name = "minimum above latest", .doc = PolicyDoc().text("minimum_supported_version", "2.0.1").json(),
       .expected = "policy fields are not acceptable"},
      {.name = "deadline before publication",
       .doc = PolicyDoc().text("mandatory_after", "2025-12-31T23:59:59Z").json(),
       .expected = "policy fields are not acceptable"},
  };
  for (const Row& row : rows) {
    // value_or evaluates its argument first, so a fresh signature is made for every row and
    // dropped where the row brings its own. Without signed_doc the signer gets the very bytes that
    // are verified.
    const std::string signature = row.signature.value_or(signer().sign(row.signed_doc.value_or(row.doc), row.sign));
    auto result = verify_policy(row.doc, signature, row.key.value_or(key), row.facts);
    if (row.expected.empty()) {
      // gtest evaluates the streamed text only on failure, which matters here because error() may
      // not be called on a result that holds a value.
      ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error();
      EXPECT_EQ(result->policy_json, row.doc) << row.name;
      // The row "texts in white space" passes a signature with spaces and line breaks around it,
      // which the result must not keep.
      EXPECT_EQ(result->signature, vocarin::settings::trim_white_space(signature)) << row.name;
    } else {
      // Must stop the test, since error() on the next line is valid only for a failed result.
      ASSERT_FALSE(result.has_value()) << row.name;
      EXPECT_EQ(result.error(), row.expected) << row.name;
    }
  }
}

// The table looks only at the document and signature texts on success. Here the converted values
// are checked, so that mixing up two fields of the same type in verify_policy is noticed.
TEST(PolicyVerify, VerifiedPolicyHoldsTheParsedValues) {
  const std::string doc = PolicyDoc().json();
  auto v = verify_policy(doc, signer().sign(doc), signer().key_text(), kLinuxFacts);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->policy_id, 7u);
  EXPECT_EQ(v->latest_version.text(), "2.0.0");
  EXPECT_EQ(v->minimum_supported_version.text(), "1.5.0");
  // 2026-02-01T00:00:00Z: 20485 days after 1970-01-01, times 86400 seconds.
  EXPECT_EQ(v->mandatory_after, 1769904000);
  EXPECT_EQ(v->artifact_sha256, std::string(64, 'a'));
}

// An installer signature is accepted with prehash on or off, whereas the "Ed form" row above
// expects verify_policy to refuse one made with prehash off.
TEST(PolicyVerify, InstallerSignaturesAcceptBothForms) {
  const std::string installer = "#!/bin/sh\necho installer\n";
  const std::string key = signer().key_text();
  EXPECT_TRUE(vocarin::policy::check_installer_signature(installer, signer().sign(installer), key));
  EXPECT_TRUE(vocarin::policy::check_installer_signature(installer, signer().sign(installer, {.prehash = false}), key));
  auto changed = vocarin::policy::check_installer_signature(installer + " ", signer().sign(installer), key);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "signature does not match");
  EXPECT_EQ(vocarin::policy::check_installer_signature(installer, "@@", key).error(), "bad base64");
  EXPECT_EQ(vocarin::policy::check_installer_signature(installer, signer().sign(installer), "").error(),
            "bad public key");
}

// ------------------------------------------------------------- minisign

std::optional<std::string> minisign_program() {
  // A path given in the environment is taken without the access check below, so a wrong one makes
  // the tests fail instead of being skipped.
  if (const char* given = std::getenv("VOCARIN_MINISIGN")) return std::string(given);
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/minisign";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, not
// an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held, which lets a test overwrite its signature file. The stream's
// destructor flushes and closes before the function returns, so minisign, started afterwards, can
// read the content.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// gtest builds a new object of this class for each test, so the tests share neither program_ nor
// the directory. SetUp must have succeeded before run or dir_ is used.
class MinisignCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = minisign_program();
    if (!program_) GTEST_SKIP() << "minisign is not installed";
    // mkdtemp writes the final name over the six X characters in place, so it needs a writable
    // buffer, and dir_ can be set only after the call.
    std::string pattern = (fs::temp_directory_path() / "vocarin-minisign-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // gtest calls TearDown even after a skip, when dir_ is still empty and there is nothing to
    // remove. The error_code overload keeps a failed clean-up from throwing.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Returns the status from std::system, 0 when minisign succeeds; the output is discarded, so the
  // status is the only sign of the outcome. The single quotes keep a path with spaces whole, so a
  // path must not itself contain one.
  int run(const std::string& args) { return std::system(("'" + *program_ + "' " + args + " >/dev/null 2>&1").c_str()); }

  std::optional<std::string> program_;
  fs::path dir_;
};

TEST_F(MinisignCrossCheck, ItsKeyAndSignatureVerifyHere) {
  const fs::path pub = dir_ / "key.pub", sec = dir_ / "key.sec", doc_path = dir_ / "policy.json";
  // -W makes a secret key without a password, so the command does not wait for one.
  ASSERT_EQ(run("-G -W -p '" + pub.string() + "' -s '" + sec.string() + "'"), 0);
  const std::string doc = PolicyDoc().json();
  write_all(doc_path, doc);
  ASSERT_EQ(run("-S -s '" + sec.string() + "' -m '" + doc_path.string() + "' -t 'release policy'"), 0);
  // verify_policy decodes base64 before it reads a key or a signature, so minisign's plain files
  // are wrapped first.
  const std::string key_text = vocarin::testing::wrap_text(read_all(pub));
  const std::string sig_text = vocarin::testing::wrap_text(read_all(dir_ / "policy.json.minisig"));
  auto verified = verify_policy(doc, sig_text, key_text, kLinuxFacts);
  ASSERT_TRUE(verified.has_value()) << verified.error();
  // A line feed after the object is still valid JSON, so only the signature check can refuse this
  // document.
  auto changed = verify_policy(doc + "\n", sig_text, key_text, kLinuxFacts);
  EXPECT_EQ(changed.error(), "policy signature does not match");
}

TEST_F(MinisignCrossCheck, TheKitsSignaturesPassMinisign) {
  const fs::path pub = dir_ / "kit.pub", doc_path = dir_ / "policy.json";
  const std::string doc = PolicyDoc().json();
  write_all(pub, signer().minisign_public_key_file());
  write_all(doc_path, doc);
  // -V is given no signature path, so minisign looks for this name next to the document.
  write_all(dir_ / "policy.json.minisig", signer().minisign_signature_file(doc));
  EXPECT_EQ(run("-V -p '" + pub.string() + "' -m '" + doc_path.string() + "'"), 0);
  // Same document and key, with only the global signature spoilt: the failure shows that the
  // success above depends on it.
  write_all(dir_ / "policy.json.minisig", signer().minisign_signature_file(doc, {.tamper_global = true}));
  EXPECT_NE(run("-V -p '" + pub.string() + "' -m '" + doc_path.string() + "'"), 0);
}

}  // namespace

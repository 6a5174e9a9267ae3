// The updater component against the loopback server: manifest reading,
// version order, platform keys, endpoint templating, the download with its
// limits and signature check.
#include <gtest/gtest.h>

#include "kit/https_server/https_server.hpp"
#include "kit/update_signer/update_signer.hpp"
#include "platform/http/fake_http.hpp"
#include "updater/component/manifest.hpp"
#include "updater/component/updater.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vocarin::policy::BuildFacts;
using vocarin::testing::Gate;
using vocarin::testing::HttpsServer;
using vocarin::testing::Route;
using vocarin::updater::FoundUpdate;
using vocarin::updater::Updater;

const BuildFacts kLinux{"linux", "x86_64", "1.3.9", "unknown"};
const BuildFacts kWindows{"windows", "x86_64", "1.3.9", "nsis"};

BuildFacts with_version(BuildFacts f, std::string v) {
  f.version = std::move(v);
  return f;
}

// The insecure flag is written only on request, so an ordinary entry lacks the key altogether and
// gets the strict transport rule.
json entry_for(const std::string& endpoint, const std::string& key = "", bool insecure = false) {
  json e = {{"endpoints", {endpoint}}, {"pubkey", key}};
  if (insecure) e["dangerousInsecureTransportProtocol"] = true;
  return e;
}

// The signature is derived from the url, so a test can tell which entry it was taken from:
// platform("L") carries "sig-L".
json platform(const std::string& url) { return {{"url", url}, {"signature", "sig-" + url}}; }

class ComponentTest : public ::testing::Test {
 protected:
  // The result has three outcomes: an error, a success holding nothing (no newer version), and a
  // success holding an update. Each call replaces the manifest route and builds a new Updater, so
  // table rows do not influence one another.
  std::expected<std::optional<FoundUpdate>, std::string> check(const Route& route, const BuildFacts& facts,
                                                               vocarin::updater::UpdaterLimits limits = {}) {
    server_.route("/releases/latest.json", route);
    const json entry = entry_for(server_.url("/releases/latest.json"));
    auto updater = Updater::build(&entry, facts, factory_, limits);
    EXPECT_TRUE(updater.has_value());
    return updater->check();
  }
  static Route manifest(const json& j) { return Route::ok(j.dump(), "application/json"); }

  HttpsServer server_;
  // Declared after server_ because its initialiser needs the server's CA.
  platform::http::FakeClientFactory factory_{server_.ca_pem()};
};

TEST_F(ComponentTest, VersionsPlatformsAndManifestForms) {
  // A row expects one of three things: a non-empty error means failure, an empty version means
  // nothing newer, otherwise both version and url must match.
  struct Case {
    const char* name;
    json manifest;
    BuildFacts facts;
    std::optional<std::string> version;  // found
    std::optional<std::string> url;
    std::string error;  // a part of the error text
  };
  const json linux_platforms = {{"linux-x86_64", platform("L")}};
  // On Windows the key with the bundle type is tried before the plain one: with both present the
  // url is "N", and with only windows-x86_64 it is "W". Linux facts have a single key. A manifest
  // without platforms falls back to its top-level url and signature, and name serves when version
  // is absent. Pre-releases sort below their release, so 1.4.0-beta.1 is no update for 1.4.0, yet
  // 1.4.0 is one for 1.4.0-beta.1. Month 13 and the two-part "1.4" are errors and not "nothing
  // newer".
  std::vector<Case> cases = {
      {"equal", {{"version", "1.3.9"}, {"platforms", linux_platforms}}, kLinux, {}, {}, ""},
      {"lower", {{"version", "1.3.8"}, {"platforms", linux_platforms}}, kLinux, {}, {}, ""},
      {"leading v", {{"version", "vv1.4.0"}, {"platforms", linux_platforms}}, kLinux, "1.4.0", "L", ""},
      {"pre-release below", {{"version", "1.4.0-beta.1"}, {"platforms", linux_platforms}},
       with_version(kLinux, "1.4.0"), {}, {}, ""},
      {"release above pre-release", {{"version", "1.4.0"}, {"platforms", linux_platforms}},
       with_version(kLinux, "1.4.0-beta.1"), "1.4.0", "L", ""},
      {"plain key only", {{"version", "1.4.0"}, {"platforms", {{"windows-x86_64", platform("W")}}}}, kWindows,
       "1.4.0", "W", ""},
      {"nsis key only", {{"version", "1.4.0"}, {"platforms", {{"windows-x86_64-nsis", platform("N")}}}}, kWindows,
       "1.4.0", "N", ""},
      {"nsis wins",
       {{"version", "1.4.0"}, {"platforms", {{"windows-x86_64", platform("W")}, {"windows-x86_64-nsis", platform("N")}}}},
       kWindows, "1.4.0", "N", ""},
      {"neither", {{"version", "1.4.0"}, {"platforms", {{"darwin-aarch64", platform("D")}}}}, kWindows, {}, {},
       "the platform windows-x86_64-nsis or windows-x86_64 was not found in the response `platforms` object"},
      {"linux ignores windows keys",
       {{"version", "1.4.0"}, {"platforms", {{"windows-x86_64", platform("W")}, {"linux-x86_64", platform("L")}}}},
       kLinux, "1.4.0", "L", ""},
      {"top-level entry", {{"version", "1.4.0"}, {"url", "T"}, {"signature", "s"}}, kWindows, "1.4.0", "T", ""},
      {"no signature", {{"version", "1.4.0"}, {"url", "T"}}, kLinux, {}, {},
       "the `signature` field was not set on the updater response"},
      {"no url", {{"version", "1.4.0"}, {"signature", "s"}}, kLinux, {}, {},
       "the `url` field was not set on the updater response"},
      {"name as version", {{"name", "v2.0.0"}, {"platforms", linux_platforms}}, kLinux, "2.0.0", "L", ""},
      {"bad pub_date", {{"version", "1.4.0"}, {"pub_date", "2024-13-01T00:00:00Z"}, {"platforms", linux_platforms}},
       kLinux, {}, {}, "invalid pub_date"},
      {"good pub_date",
       {{"version", "1.4.0"}, {"pub_date", "2024-02-29T01:00:00.123+01:00"}, {"notes", "n"}, {"x", 1},
        {"platforms", linux_platforms}},
       kLinux, "1.4.0", "L", ""},
      {"bad version", {{"version", "1.4"}, {"platforms", linux_platforms}}, kLinux, {}, {}, "invalid version"},
  };
  for (const Case& c : cases) {
    auto result = check(manifest(c.manifest), c.facts);
    // Error rows are settled first. Only a part of the text is compared, so wording around it may
    // change without breaking the row.
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    // Nothing newer has to be a success with an empty optional; an error here would be shown to
    // the user as a failed check.
    if (!c.version) {
      EXPECT_FALSE(result->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(result->has_value()) << c.name;
    EXPECT_EQ((*result)->version, *c.version) << c.name;
    EXPECT_EQ((*result)->url, *c.url) << c.name;
  }
  // The table compares only version and url, so the date, notes and signature get a check of their
  // own.
  auto dated = check(manifest({{"version", "1.4.0"},
                               {"pub_date", "2024-02-29T01:00:00.123+01:00"},
                               {"notes", "n"},
                               {"platforms", linux_platforms}}),
                     kLinux);
  ASSERT_TRUE(dated && *dated);
  // 01:00 at offset +01:00 is midnight UTC on 29 February 2024, which is 1709164800 in Unix
  // seconds; the .123 fraction is dropped.
  EXPECT_EQ((*dated)->date, 1709164800);
  EXPECT_EQ((*dated)->notes, "n");
  EXPECT_EQ((*dated)->signature, "sig-L");
}

TEST_F(ComponentTest, StatusesTransportAndRequest) {
  // A 204 has no body to parse, so it must be recognised by its status and reported as no update.
  Route no_content;
  no_content.status_line = "HTTP/1.1 204 No Content";
  auto none = check(no_content, kLinux);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  // Both codes give the same sentence, without the number. The classifier of error texts sorts
  // that sentence under connection failures.
  for (int code : {404, 500}) {
    auto failed = check(Route::status(code, "Nope"), kLinux);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Could not fetch a valid release JSON from the remote");
  }
  auto not_json = check(Route::ok("{not json"), kLinux);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error(), "the release JSON could not be parsed");

  Route stalled = manifest({{"version", "1.4.0"}});
  // Nothing in this test opens the gate, so the response head never arrives and only the 300 ms
  // manifest limit can end the request.
  stalled.before_head = std::make_shared<Gate>();
  vocarin::updater::UpdaterLimits limits;
  limits.manifest_total = 300ms;
  auto slow = check(stalled, kLinux, limits);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

  // The request itself: Accept and the user agent.
  server_.route("/releases/latest.json", no_content);
  const json entry = entry_for(server_.url("/releases/latest.json"));
  // Asserts only that the check succeeded, which a 204 satisfies without an update; the request it
  // left on the server is what matters.
  ASSERT_TRUE(Updater::build(&entry, kLinux, factory_)->check());
  auto last = server_.requests().back();
  EXPECT_EQ(last.header("Accept"), "application/json");
  // The user agent carries the version from the build facts, 1.3.9 here.
  EXPECT_EQ(last.header("User-Agent"), "vocarin-updater/1.3.9");

  // A closed port.
  std::string closed;
  {
    // Destroyed at the end of the block, which leaves an address with no listener.
    HttpsServer gone;
    closed = gone.url("/releases/latest.json");
  }
  const json dead = entry_for(closed);
  auto refused = Updater::build(&dead, kLinux, factory_)->check();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("error sending request")) << refused.error();
}

TEST_F(ComponentTest, BuildRulesAndTemplating) {
  // A missing updater entry arrives as a null pointer and is a build failure, not a crash.
  EXPECT_FALSE(Updater::build(nullptr, kLinux, factory_));
  const json none = {{"endpoints", json::array()}};
  EXPECT_EQ(Updater::build(&none, kLinux, factory_).error(), "the updater has no endpoint configured");
  // This entry and the next differ only in the insecure flag: plain http is refused at build time
  // unless the flag is set.
  const json http = entry_for("http://h/releases/latest.json");
  EXPECT_FALSE(Updater::build(&http, kLinux, factory_));
  const json allowed = entry_for("http://h/releases/latest.json", "", true);
  EXPECT_TRUE(Updater::build(&allowed, kLinux, factory_));

  EXPECT_EQ(vocarin::updater::encode_version("1.0.0+b1"), "1.0.0%2Bb1");
  // Escaping works byte by byte: the control byte becomes %01 and the two UTF-8 bytes of one
  // letter become %C3 and %A9, while digits, dots and the hyphen stay as they are.
  EXPECT_EQ(vocarin::updater::encode_version("1.0.0-\x01\xc3\xa9"), "1.0.0-%01%C3%A9");
  const BuildFacts facts{"windows", "x86_64", "1.0.0+b1", "nsis"};
  // Placeholders are recognised both as literal braces and percent-encoded as %7B%7B...%7D%7D. The
  // version is escaped in either form, so 1.0.0+b1 appears twice as 1.0.0%2Bb1.
  EXPECT_EQ(vocarin::updater::template_endpoint(
                "https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D/"
                "{{target}}-{{arch}}-{{current_version}}-{{bundle_type}}",
                facts),
            "https://h/windows/x86_64/1.0.0%2Bb1/nsis/windows-x86_64-1.0.0%2Bb1-nsis");
  // The bundle type "unknown" adds no second key.
  EXPECT_EQ(vocarin::updater::platform_keys(kLinux), std::vector<std::string>{"linux-x86_64"});

  // A templated endpoint that is no URL fails the check at once.
  const json bad = entry_for("https://h/{{current_version}} x");
  auto result = Updater::build(&bad, with_version(kLinux, "1.0.0"), factory_)->check();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("not a valid URL"), std::string::npos) << result.error();
}

TEST_F(ComponentTest, DownloadVerifiesTheExactBytesWithinItsLimits) {
  // The stranger signs correctly but with a key the updater was not configured with.
  vocarin::testing::UpdateSigner signer, stranger;
  const std::string installer(200000, 'i');
  server_.route("/installer", Route::ok(installer));
  // Made without Route::ok and sent in two parts, so that no total length is announced to the
  // client.
  Route unannounced;
  unannounced.body_parts = {installer.substr(0, 100000), installer.substr(100000)};
  server_.route("/unannounced", unannounced);
  const json entry = entry_for(server_.url("/releases/latest.json"), signer.key_text());
  auto updater = Updater::build(&entry, kLinux, factory_);
  ASSERT_TRUE(updater);

  // The signature covers exactly these 200000 bytes. The request header asking for JSON is there
  // on purpose, to see what the download does with it.
  FoundUpdate found{"1.4.0", {}, {}, server_.url("/installer"), signer.sign(installer), {"Accept: application/json"}, false};
  std::uint64_t received = 0;
  std::vector<std::optional<std::uint64_t>> totals;
  auto bytes = updater->download(found, [&](std::uint64_t n, std::optional<std::uint64_t> total) {
    // The first argument is the size of the new chunk and not a running total, so the sum has to
    // reach 200000.
    received += n;
    totals.push_back(total);
  });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, installer);
  EXPECT_EQ(received, installer.size());
  for (auto t : totals) EXPECT_EQ(t, installer.size());
  // The download's own Accept value must win over the "application/json" carried by the found
  // update.
  EXPECT_EQ(server_.requests().back().header("Accept"), "application/octet-stream");

  // The totals from the first download have to go, since they hold a length. The signature still
  // fits because both routes serve the same bytes.
  totals.clear();
  found.url = server_.url("/unannounced");
  ASSERT_TRUE(updater->download(found, [&](std::uint64_t, std::optional<std::uint64_t> t) { totals.push_back(t); }));
  ASSERT_FALSE(totals.empty());
  for (auto t : totals) EXPECT_EQ(t, std::nullopt);

  found.url = server_.url("/installer");
  found.signature = stranger.sign(installer);
  // An empty progress callback is allowed. The bytes arrive complete, so the key is the only
  // reason left for the failure.
  auto other_key = updater->download(found, {});
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error(), "signature verification failed: signature does not match");

  // The stranger's signature is still set, yet the error names the 404: the status is judged
  // before any signature.
  found.url = server_.url("/missing");
  EXPECT_EQ(updater->download(found, {}).error(), "Download request failed with status: 404");

  Route big = Route::ok(installer);
  // The response offers 200000 bytes against a limit of 1000 and is then held open after the body,
  // so the refusal must come without waiting for the end.
  big.after_body = std::make_shared<Gate>();  // a read would stall
  server_.route("/big", big);
  vocarin::updater::UpdaterLimits limits;
  limits.download_max_bytes = 1000;
  auto small = Updater::build(&entry, kLinux, factory_, limits);
  found.url = server_.url("/big");
  auto too_big = small->download(found, {});
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().find("larger than the limit"), std::string::npos) << too_big.error();

  HttpsServer plain(HttpsServer::Mode::plain);
  plain.route("/installer", Route::ok(installer));
  // The download address comes from the manifest and not from the entry checked by build, so the
  // https rule has to hold here as well.
  found.url = plain.url("/installer");
  auto insecure = updater->download(found, {});
  ASSERT_FALSE(insecure);
  EXPECT_TRUE(insecure.error().starts_with("error sending request")) << insecure.error();
  // Zero requests shows that the refusal came before anything was sent over the plain connection.
  EXPECT_EQ(plain.request_count(), 0u);
}

}  // namespace

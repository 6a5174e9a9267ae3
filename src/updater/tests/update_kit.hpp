// A headless application wired for update tests: the loopback HTTPS
// server with a release manifest, a signed installer and a signed policy,
// the real policy state, and the recording fakes of the application kit.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kit/https_server/https_server.hpp"
#include "kit/update_signer/update_signer.hpp"
#include "lib/tests/app_kit.hpp"
#include "platform/http/fake_http.hpp"
#include "policy/policy_state.hpp"
#include "policy/tests/policy_doc.hpp"
#include "updater/updates.hpp"

namespace vocarin::testing {

// A fake installer: writes its arguments, the modes of its folder and of
// itself and the SHA-256 of its own bytes to the file that
// VOCARIN_FAKE_INSTALLER_MARKER names.
inline std::string fake_installer_script() {
  return "#!/bin/sh\n"
         "m=\"$VOCARIN_FAKE_INSTALLER_MARKER\"\n"
         "[ -n \"$m\" ] || exit 1\n"
         "{\n"
         "  echo \"args $# $0\"\n"
         "  echo \"folder $(stat -c %a \"$(dirname \"$0\")\")\"\n"
         "  echo \"file $(stat -c %a \"$0\")\"\n"
         "  echo \"sha256 $(sha256sum \"$0\" | cut -d' ' -f1)\"\n"
         "} > \"$m.tmp\" && mv \"$m.tmp\" \"$m\"\n";
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The server side of an update: manifest, installer and policy routes.
struct UpdateServer {
  UpdateSigner signer;
  HttpsServer server;
  std::shared_ptr<platform::http::FakeClientFactory> factory =
      std::make_shared<platform::http::FakeClientFactory>(server.ca_pem());

  std::string manifest_url() const { return server.url("/releases/latest.json"); }

  // The manifest offering `version` with the installer at /installer,
  // signed with `signature` (by default the signer's over `installer`).
  void offer(const std::string& version, const std::string& installer, std::optional<std::string> signature = {},
             std::optional<std::string> url = {}) {
    const std::string sig = signature ? *signature : signer.sign(installer, {.trusted_comment = "file:installer"});
    nlohmann::json manifest{{"version", version},
                            {"notes", "Что нового"},
                            {"platforms", {{"linux-x86_64", {{"url", url ? *url : server.url("/installer")},
                                                             {"signature", sig}}}}}};
    server.route("/releases/latest.json", Route::ok(manifest.dump(), "application/json"));
    server.route("/installer", Route::ok(installer));
  }
  void offer_nothing_newer() {
    server.route("/releases/latest.json",
                 Route::ok(nlohmann::json{{"version", "0.0.1"}, {"url", "https://h/i"}, {"signature", "s"}}.dump()));
  }

  // A signed policy whose latest version is `latest` with that digest.
  void serve_policy(const std::string& latest, const std::string& sha256) {
    PolicyDoc doc;
    doc.text("latest_version", latest).text("minimum_supported_version", "0.1.0").text("artifact_sha256", sha256);
    const std::string body = doc.json();
    server.route("/releases/policy.json", Route::ok(body, "application/json"));
    server.route("/releases/policy.json.sig", Route::ok(signer.sign(body)));
  }

  std::size_t requests_for(const std::string& path) const {
    auto log = server.requests();
    return static_cast<std::size_t>(std::ranges::count_if(log, [&](const LoggedRequest& r) { return r.path == path; }));
  }

  nlohmann::json updater_entry() const {
    return nlohmann::json{{"endpoints", {manifest_url()}}, {"pubkey", signer.key_text()}};
  }
};

// The application over the fakes, with the real policy state and the
// server's client factory.
struct UpdateApp {
  FakeProviders fakes;
  std::shared_ptr<FakeMute> mute = std::make_shared<FakeMute>();
  std::shared_ptr<FakeOverlay> overlay;
  std::unique_ptr<AssembledApp> app;
  std::shared_ptr<Updates> updates;

  explicit UpdateApp(UpdateServer& server, std::function<void(const desktop::AppHandle&)> before_setup = {}) {
    mute->log = fakes.log;
    overlay = std::make_shared<FakeOverlay>(fakes.log);
    AssembledApp::Options o;
    o.providers = fakes.providers();
    o.providers.load_policy_state = [](const std::filesystem::path& file, const std::string& key,
                                       const std::string& version) {
      return std::shared_ptr<PolicyState>(policy::load_policy_state(file, key, version, policy::this_build(version)));
    };
    o.providers.restore_mute_marker = [this](const std::filesystem::path&) { return std::shared_ptr<MuteState>(mute); };
    o.providers.overlay = [this](const desktop::AppHandle&) { return std::shared_ptr<Overlay>(overlay); };
    o.providers.update_service = {};
    o.updater_entry = server.updater_entry();
    o.before_setup = [factory = server.factory, before_setup](const desktop::AppHandle& a) {
      a.register_state(std::shared_ptr<platform::http::ClientFactory>(factory));
      if (before_setup) before_setup(a);
    };
    app = std::make_unique<AssembledApp>(std::move(o));
    updates = app->app().require_state<Updates>();
  }

  const desktop::AppHandle& handle() const { return app->app(); }
  FakeTranscription& service() { return *fakes.transcription; }

  // Payloads of the events of this name that window "main" received.
  std::vector<nlohmann::json> payloads(const std::string& name) const {
    app->backend().drain();
    std::vector<nlohmann::json> out;
    if (auto window = app->backend().window("main")) {
      for (const auto& e : window->events()) {
        if (e.name == name) out.push_back(nlohmann::json::parse(e.payload));
      }
    }
    return out;
  }
};

}  // namespace vocarin::testing

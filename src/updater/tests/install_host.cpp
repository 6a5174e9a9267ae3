// The headless application configured for a loopback update server, for
// the install test that needs the real end of the process:
//   install_host MANIFEST_URL CA_PEM_FILE PUBLIC_KEY [--tamper-read]
// calls install_update once. A successful install ends the process with
// code 0 before any answer; otherwise it prints "answer {text}", then
// "alive tray={0|1} window={0|1}" and exits with code 3.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/tests/app_kit.hpp"
#include "platform/files/fake_files.hpp"
#include "platform/http/fake_http.hpp"
#include "policy/policy_state.hpp"
#include "updater/update_service.hpp"

int main(int argc, char** argv) {
  using namespace vocarin;
  if (argc < 4) {
    std::fprintf(stderr, "usage: install_host MANIFEST_URL CA_PEM_FILE PUBLIC_KEY [--tamper-read]\n");
    return 2;
  }
  std::ifstream ca_file(argv[2]);
  std::stringstream ca;
  ca << ca_file.rdbuf();
  const bool tamper = argc > 4 && std::string(argv[4]) == "--tamper-read";

  vocarin::testing::FakeProviders fakes;
  vocarin::testing::AssembledApp::Options o;
  o.providers = fakes.providers();
  o.providers.load_policy_state = [](const std::filesystem::path& file, const std::string& key,
                                     const std::string& version) {
    return std::shared_ptr<PolicyState>(policy::load_policy_state(file, key, version, policy::this_build(version)));
  };
  o.providers.update_service = [](const desktop::AppHandle&) -> std::shared_ptr<UpdateService> {
    return std::make_shared<updater::UpdateServiceImpl>();
  };
  o.updater_entry = nlohmann::json{{"endpoints", {argv[1]}}, {"pubkey", argv[3]}};
  auto factory = std::make_shared<platform::http::FakeClientFactory>(ca.str());
  o.before_setup = [&](const desktop::AppHandle& app) {
    app.register_state(std::shared_ptr<platform::http::ClientFactory>(factory));
    if (tamper) {
      auto files = std::make_shared<platform::files::FakeFiles>();
      files->fail({platform::files::FileOp::read, 0, "", -1});
      app.register_state(std::shared_ptr<platform::files::FileSystem>(files));
    }
  };
  vocarin::testing::AssembledApp app(std::move(o));
  if (!app.setup_result()) {
    std::fprintf(stderr, "setup failed: %s\n", app.setup_result().error().c_str());
    return 2;
  }
  auto answer = app.backend().invoke_for_test("install_update", nlohmann::json::object());
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::printf("no answer\n");
    return 4;
  }
  std::printf("answer %s\n", vocarin::testing::rejection_text(answer.get()).c_str());
  app.backend().drain();
  auto tray = app.backend().tray("main");
  auto window = app.backend().window("main");
  std::printf("alive tray=%d window=%d\n", tray && !tray->removed() ? 1 : 0,
              window && !window->destroyed() ? 1 : 0);
  std::fflush(stdout);
  return 3;
}

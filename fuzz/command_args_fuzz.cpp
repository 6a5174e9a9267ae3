// The page's commands as the dispatcher receives them: the application is
// assembled once on the headless backend with a fake for every provider
// (real settings file and history database in a scratch data folder), then
// every input is one call: the first byte picks one of the commands, the
// rest is the JSON text of its arguments. Each call is answered within its
// time limit, and a call refused for its arguments changes neither the
// settings file nor the history.
#include "fuzz_kit.hpp"
#include "lib/command_list.hpp"
#include "lib/tests/app_kit.hpp"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>

namespace fs = std::filesystem;
using vocarin::testing::AssembledApp;
using vocarin::testing::FakeProviders;

namespace {

struct Harness {
  FakeProviders fakes;
  std::unique_ptr<AssembledApp> app;
  std::vector<std::string> names;
};

Harness* harness = nullptr;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

desktop::CommandAnswer call(const std::string& name, nlohmann::json args) {
  auto answer = harness->app->backend().invoke_for_test(name, std::move(args));
  FUZZ_CHECK(answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready, "answered in time");
  return answer.get();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Opening a folder or an address spawns a program found on PATH: none is
  // found here, so the commands answer their failure instead.
  ::setenv("PATH", "/nonexistent", 1);
  harness = new Harness;
  AssembledApp::Options options;
  options.providers = harness->fakes.providers();
  harness->app = std::make_unique<AssembledApp>(std::move(options));
  FUZZ_CHECK(harness->app->setup_result().has_value(), "the application sets up");
  vocarin::wire::TypeRegistry registry;
  for (const auto& command : vocarin::commands::command_list(registry)) harness->names.push_back(command.name);
  FUZZ_CHECK(harness->names.size() == 37, "every command of the table");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string& name = harness->names[data[0] % harness->names.size()];
  const std::string_view text = fuzzkit::as_text(data + 1, size - 1);
  nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_discarded()) args = std::string(text.begin(), text.end()) ;

  const fs::path settings_file = harness->app->data_dir() / "settings.json";
  const std::string settings_before = file_text(settings_file);
  const auto history_before = call("get_history", nlohmann::json::object());

  const auto answer = call(name, std::move(args));
  if (!answer.ok && answer.json.find("invalid args") != std::string::npos) {
    FUZZ_CHECK(file_text(settings_file) == settings_before, "a refused argument leaves the settings file");
    const auto history_after = call("get_history", nlohmann::json::object());
    FUZZ_CHECK(history_after.json == history_before.json, "a refused argument leaves the history");
  }
  return 0;
}

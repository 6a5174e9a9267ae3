// download_and_select_model and cancel_model_download through the real
// dispatcher on the headless application, with a manager over a test
// catalog on the loopback server and the test client factory registered.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app_kit.hpp"
#include "download_kit.hpp"
#include "kit/https_server/file_routes.hpp"
#include "kit/https_server/https_server.hpp"
#include "lib/base/http_client.hpp"
#include "models/download/download.hpp"
#include "platform/http/fake_http.hpp"
#include "settings/changes.hpp"
#include "settings/store.hpp"

namespace vocarin::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AssembledApp;
using testing::rejection_text;
using vocarin::testing::FileServing;
using vocarin::testing::Gate;
using vocarin::testing::HttpsServer;

// Runs the download commands end to end inside an assembled application and checks the answer, the
// server's requests, the files, the window's events and the stored selection. SetUp builds a
// two-model catalog pointing at the loopback server and keeps the product's download context
// except for its clock and sleeper. A test starts the command on a second thread, waits until a
// held body has put a known number of bytes on disk, then advances the clock or cancels. The
// application uses fixture members by address, so TearDown destroys it before they go.
constexpr std::size_t kSize = 3'000'000;
const std::string kRevision(40, 'e');

class DownloadCommandsTest : public ::testing::Test {
 protected:
  // The body is made before the application, because the catalog callback reads its size and
  // digest.
  void SetUp() override {
    body = std::make_shared<const std::string>(vocarin::testing::seeded_body(kSize, 9));
    AssembledApp::Options options;
    options.before_setup = [this](const desktop::AppHandle& app) {
      // Registered under the interface type, since state is looked up by type and a pointer to the
      // fake class would be a different entry.
      app.register_state(std::shared_ptr<platform::http::ClientFactory>(factory));
    };
    options.providers.model_catalog = [this](const fs::path& folder, events::ModelEventSink sink)
        -> std::expected<std::shared_ptr<ModelManager>, std::string> {
      Catalog catalog;
      catalog.hub = server.url("/hub");
      // Both entries share one body and repository and differ in id and file name. The second
      // gives tests a selection to start from that is not the model being downloaded.
      for (const char* id : {"m", "other"}) {
        CatalogModel m;
        m.id = id;
        m.name = id;
        m.repository = "owner/repo";
        m.revision = kRevision;
        m.file = {std::string(id) + ".gguf", body->size(), vocarin::testing::sha256_hex(*body)};
        catalog.models.push_back(m);
      }
      ManagerOptions o;
      // Starts from the product's own context and swaps only the clock and the sleeper, so
      // retries, checks and events run as in the product. Both are pointers to fixture members.
      o.download = make_download_file([this](const desktop::AppHandle& app, ModelManagerImpl& manager) {
        DownloadContext c = product_download_context(app, manager);
        c.clock = &clock;
        c.pause_sleeper = &sleeper;
        return c;
      });
      auto made = ModelManagerImpl::create(event_function(std::move(sink)), folder, std::move(catalog), o);
      if (!made) return std::unexpected(made.error());
      return std::shared_ptr<ModelManager>(*made);
    };
    app = std::make_unique<AssembledApp>(std::move(options));
    ASSERT_TRUE(app->setup_result()) << app->setup_result().error();
  }
  // The server stops first, then the application goes while the clock, sleeper and factory it uses
  // still exist.
  void TearDown() override {
    server.stop();
    app.reset();
  }

  // Must agree with the hub address the product builds from the catalog: hub, repository,
  // "resolve", revision, file name. For "m" it is /hub/owner/repo/resolve/, forty times e, then
  // /m.gguf.
  static std::string path_of(const std::string& id) {
    return "/hub/owner/repo/resolve/" + kRevision + "/" + id + ".gguf";
  }
  fs::path models() const { return app->data_dir() / "models"; }
  std::string selected() const {
    return app->app().require_state<settings::SettingsStore>()->current().selected_model;
  }
  // Writes the setting directly, without a command, so no download or model event comes from
  // preparing a test.
  void select(const std::string& id) {
    auto store = app->app().require_state<settings::SettingsStore>();
    ASSERT_TRUE(settings::store_selected_model(app->app(), *store, id));
  }
  // Success gives the JSON text, "null" for commands without a value, and a rejection gives its
  // message, so one comparison covers both.
  std::string call(const std::string& command, const std::string& id) {
    auto answer = app->call(command, {{"modelId", id}});
    return answer.ok ? answer.json : rejection_text(answer);
  }
  // The arguments are copied because the task may outlive the caller's temporaries.
  std::future<std::string> call_async(const std::string& command, const std::string& id) {
    return std::async(std::launch::async, [this, command, id] { return call(command, id); });
  }
  // The model events window "main" received: state kinds, and "progress".
  std::vector<std::string> model_events() const {
    // Drained first so that events still queued are delivered before the list is read.
    app->backend().drain();
    std::vector<std::string> out;
    auto window = app->backend().window("main");
    if (!window) return out;
    for (const auto& e : window->events()) {
      if (e.name == "model-state-event") {
        out.push_back(nlohmann::json::parse(e.payload)["kind"].get<std::string>());
      } else if (e.name == "model-download-progress-event" && (out.empty() || out.back() != "progress")) {
        // Neighbouring progress events fold into one entry, because their number depends on
        // timing: started, progress five times, verifying reads as started, progress, verifying.
        out.push_back("progress");
      }
    }
    return out;
  }
  bool wait_partial(const std::string& id, std::size_t n) const {
    return download_kit::wait_file_size(models() / (id + ".gguf.partial"), n);
  }
  // A missing file reads as empty, which differs from the expected body and so fails the
  // comparison instead of throwing.
  static std::string read(const fs::path& p) { return download_kit::file_bytes(p).value_or(""); }

  HttpsServer server;
  std::shared_ptr<platform::http::FakeClientFactory> factory =
      std::make_shared<platform::http::FakeClientFactory>(server.ca_pem());
  platform::clock::TestClock clock;
  platform::clock::TestSleeper sleeper{clock};
  std::shared_ptr<const std::string> body;
  // Declared last, so it is also destroyed first if TearDown has not reset it.
  std::unique_ptr<AssembledApp> app;
};

// One command call survives a stall: the retry happens inside it, so the caller sees a single
// success and the window a single download_started.
TEST_F(DownloadCommandsTest, DownloadsResumesAfterAStallVerifiesMovesAndSelects) {
  auto held = std::make_shared<Gate>();
  server.handle(path_of("m"),
                vocarin::testing::in_turn(
                    {vocarin::testing::file_handler(
                         vocarin::testing::held_body(body, held, 1'000'000)),
                     vocarin::testing::file_handler(vocarin::testing::whole_file(body))}));
  select("other");
  auto answer = call_async("download_and_select_model", "m");
  // The first answer stops after 1000000 bytes. Only when they are on disk may the clock pass the
  // 60 s stall limit, otherwise the second Range would start elsewhere.
  ASSERT_TRUE(wait_partial("m", 1'000'000));
  clock.advance(61s);
  EXPECT_EQ(answer.get(), "null");
  held->release();

  const auto requests = server.requests();
  // Exactly two requests: the stalled one from the start, and the retry from the byte after the
  // last one written.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), std::nullopt);
  EXPECT_EQ(requests[1].header("Range"), "bytes=1000000-");
  EXPECT_EQ(read(models() / "m.gguf"), *body);
  // The partial name is gone because the verified file was moved to its final name, not copied.
  EXPECT_FALSE(fs::exists(models() / "m.gguf.partial"));
  EXPECT_EQ(model_events(), (std::vector<std::string>{"download_started", "progress", "verifying", "downloaded"}));
  EXPECT_EQ(selected(), "m");
  auto list = nlohmann::json::parse(app->call("get_models").json);
  EXPECT_EQ(list[0]["status"], "ready");
  EXPECT_TRUE(list[0]["is_selected"].get<bool>());
}

// A file already under its final name makes the command only change the selection: no request, no
// events.
TEST_F(DownloadCommandsTest, ReadyModelIsSelectedWithoutARequestAndCustomIdsAreUnknown) {
  fs::create_directories(models());
  std::ofstream(models() / "m.gguf", std::ios::binary) << *body;
  EXPECT_EQ(call("download_and_select_model", "m"), "null");
  EXPECT_EQ(selected(), "m");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(model_events().empty());

  // The text says the model is unknown. Both commands refuse an id with the custom prefix, and the
  // earlier selection stays.
  EXPECT_EQ(call("download_and_select_model", "custom:mine.gguf"), "Неизвестная модель");
  EXPECT_EQ(call("download_model", "custom:mine.gguf"), "Неизвестная модель");
  EXPECT_EQ(selected(), "m");
}

// A cancel is an ordinary success for the command that asks for it, while the waiting download
// command is rejected because there is no model to select.
TEST_F(DownloadCommandsTest, CancelDuringTheTransferKeepsThePartialAndTheSelection) {
  auto held = std::make_shared<Gate>();
  server.handle(path_of("m"), vocarin::testing::file_handler(
                                  vocarin::testing::held_body(body, held, 700'000)));
  select("other");
  auto answer = call_async("download_and_select_model", "m");
  // The cancel has to come while the body is held, so the kept partial has exactly 700000 bytes.
  ASSERT_TRUE(wait_partial("m", 700'000));
  EXPECT_EQ(call("cancel_model_download", "m"), "null");
  EXPECT_EQ(answer.get(), "Модель не скачана");
  held->release();
  EXPECT_EQ(read(models() / "m.gguf.partial"), body->substr(0, 700'000));
  EXPECT_FALSE(fs::exists(models() / "m.gguf"));
  EXPECT_EQ(selected(), "other");
  // The list ends with cancelled; verifying and downloaded must not appear.
  EXPECT_EQ(model_events(), (std::vector<std::string>{"download_started", "progress", "cancelled"}));
  EXPECT_EQ(call("cancel_model_download", "m"), "null") << "nothing running is fine too";
}

}  // namespace
}  // namespace vocarin::models

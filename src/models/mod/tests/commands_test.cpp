// The model commands through the real dispatcher on the assembled
// application: a real manager over a temporary folder with a scripted
// download, and a stand-in engine service.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "product_providers.hpp"
#include "app_kit.hpp"
#include "kit/app/idle_transcription.hpp"
#include "models/manager/manager.hpp"
#include "models/mod/model_setup.hpp"
#include "settings/changes.hpp"
#include "settings/store.hpp"
#include "shell/actions.hpp"

namespace vocarin::models {
namespace {

namespace fs = std::filesystem;
using testing::AssembledApp;
using testing::rejection_text;

// Engine whose answers the tests set through its public fields, and whose counters show what the
// commands asked of it. Counters and the busy flag are atomic because the commands do their work
// on another thread than the test's.
class ScriptedEngine final : public testkit::IdleTranscription {
 public:
  EngineStatus engine_status() const override {
    std::lock_guard lock(mutex);
    return status;
  }
  bool busy() const override { return busy_flag; }
  void spawn_engine_setup_thread() override { ++setups; }
  void unload_engine(const desktop::AppHandle&, std::function<void(std::expected<void, std::string>)> done) override {
    // Both ways to unload share one body, so the count and the refusal are the same for either.
    done(unload_engine_checked());
  }
  std::expected<void, std::string> unload_engine_checked() override {
    // Counted before the refusal check, so a refused unload is counted as well.
    ++unloads;
    std::lock_guard lock(mutex);
    if (recognising) return std::unexpected(std::string("Идёт распознавание: выгрузка невозможна"));
    // A successful unload resets the status, so the engine no longer reports the model's id.
    status = EngineStatus{};
    return {};
  }

  // Mutable so that the const `engine_status` can lock it.
  mutable std::mutex mutex;
  EngineStatus status;
  bool recognising = false;
  std::atomic<bool> busy_flag{false};
  std::atomic<int> setups{0}, unloads{0};
};

// Catalog entry whose file name is the id plus ".gguf", so "a" gives "a.gguf". The scripted
// download writes under the same name, and the two must stay in step.
CatalogModel entry(std::string id, std::uint64_t size) {
  CatalogModel m;
  m.id = id;
  m.name = id;
  m.repository = "owner/repo";
  m.revision = std::string(40, '0');
  m.file = {id + ".gguf", size, std::string(64, '0')};
  return m;
}

// Creates missing parent folders, which "custom/mine.gguf" relies on, and replaces an existing
// file. The stream is a temporary, so the file is closed and has its full size when the function
// returns.
void write(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// What the scripted download does for one call.
struct Script {
  // Set: the download fails with this text. Unset: it reports success, whether or not a file was
  // written.
  std::optional<std::string> error;
  // False together with no error plays a cancelled download: success without a file.
  bool writes_file = false;
};

// Builds the whole application around a scripted download and engine. A test calls `start` first,
// since `app` is null until then, and may change `script` and `engine` between commands because
// the callbacks read them through the fixture at call time.
class CommandsTest : public ::testing::Test {
 protected:
  // Not done in the constructor, because tests choose what is present. Without a download the
  // manager still exists but its download function is empty; without a manager the provider is
  // left unset.
  void start(bool with_download = true, bool with_manager = true) {
    AssembledApp::Options options;
    if (with_manager) {
      options.providers.model_catalog = [this, with_download](const fs::path& folder, events::ModelEventSink sink)
          -> std::expected<std::shared_ptr<ModelManager>, std::string> {
        Catalog catalog;
        catalog.models = {entry("a", 8), entry("b", 4)};
        ManagerOptions o;
        if (with_download) o.download = [this](const desktop::AppHandle&, ModelManagerImpl& m, const std::string& id) {
          // Counted before the outcome is decided, so failing downloads count too.
          ++downloads;
          // Writes exactly the size the catalog gives, 8 bytes for "a" and 4 for "b". The id must
          // be in the catalog, as the result of `find` is used unchecked; cases with an
          // unknown-model error therefore write nothing.
          if (script.writes_file) write(m.models_folder() / (id + ".gguf"), m.catalog().find(id)->file.size_bytes);
          if (script.error) return std::expected<void, std::string>(std::unexpected(*script.error));
          return std::expected<void, std::string>{};
        };
        auto made = ModelManagerImpl::create(event_function(std::move(sink)), folder, std::move(catalog), o);
        if (!made) return std::unexpected(made.error());
        // The fixture shares ownership of the concrete manager, so a test can reach
        // `register_download_token` on the same object the application uses.
        manager = *made;
        return std::shared_ptr<ModelManager>(manager);
      };
    }
    options.providers.create_transcription_service =
        [this](const desktop::AppHandle&, std::shared_ptr<ModelManager>, std::function<settings::Settings()>)
        -> std::expected<std::shared_ptr<TranscriptionService>, std::string> { return engine; };
    // The options' callbacks capture `this`, so the fixture has to outlive the application.
    app = std::make_unique<AssembledApp>(std::move(options));
    ASSERT_TRUE(app->setup_result()) << app->setup_result().error();
  }
  std::string selected() const {
    return app->app().require_state<settings::SettingsStore>()->current().selected_model;
  }
  // Stores the selection directly rather than through the select command, so a test can name a
  // model that has no file.
  void select(const std::string& id) {
    auto store = app->app().require_state<settings::SettingsStore>();
    ASSERT_TRUE(settings::store_selected_model(app->app(), *store, id));
  }
  // Gives the JSON answer on success, which is "null" for commands without a result, or the
  // rejection text on failure. One string comparison then covers both outcomes.
  std::string call(const std::string& command, const std::string& id) {
    auto answer = app->call(command, {{"modelId", id}});
    return answer.ok ? answer.json : rejection_text(answer);
  }
  fs::path folder() const { return app->data_dir() / "models"; }

  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ModelManagerImpl> manager;
  Script script;
  std::atomic<int> downloads{0};
  // Declared last so that it is destroyed first, while the script, counter, manager and engine its
  // callbacks use still exist.
  std::unique_ptr<AssembledApp> app;
};

TEST_F(CommandsTest, GetModelsWithNoSelection) {
  start();
  auto answer = app->call("get_models");
  ASSERT_TRUE(answer.ok) << answer.json;
  auto list = nlohmann::json::parse(answer.json);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& m : list) {
    EXPECT_FALSE(m["is_selected"].get<bool>());
    EXPECT_EQ(m["status"], "remote");
  }
}

// Each row runs one command on "a" while "b" is selected, and checks the answer, the selection and
// the file together. The last row shows that a refused selection does not undo the download.
TEST_F(CommandsTest, DownloadSequencing) {
  start();
  struct Case {
    const char* what;
    const char* command;
    Script script;
    bool busy;
    std::string answer;
    std::string selected_after;  // starting from "b"
    bool file_after;
  };
  const std::string busy_text(shell::kBusySwitch);
  const std::vector<Case> cases = {
      {"refusal passed on", "download_model", {"Модель уже скачивается", false}, false, "Модель уже скачивается", "b",
       false},
      {"unknown id passed on", "download_and_select_model", {"Неизвестная модель", false}, false,
       "Неизвестная модель", "b", false},
      {"download only", "download_model", {std::nullopt, true}, false, "null", "b", true},
      {"cancelled: nothing to select", "download_and_select_model", {std::nullopt, false}, false,
       "Модель не скачана", "b", false},
      {"downloaded and selected", "download_and_select_model", {std::nullopt, true}, false, "null", "a", true},
      {"selection refused while recording", "download_and_select_model", {std::nullopt, true}, true, busy_text, "b",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what an earlier row left behind. Without it the cancelled row would find the file
    // from "download only" and select it.
    fs::remove(folder() / "a.gguf");
    select("b");
    script = c.script;
    engine->busy_flag = c.busy;
    EXPECT_EQ(call(c.command, "a"), c.answer);
    EXPECT_EQ(selected(), c.selected_after);
    EXPECT_EQ(fs::exists(folder() / "a.gguf"), c.file_after);
  }
  // Every row reaches the download exactly once, including those it refuses: six rows, six calls.
  EXPECT_EQ(downloads, static_cast<int>(cases.size()));
}

TEST_F(CommandsTest, DeleteSequencing) {
  start();
  // The loaded model, no recognition: unloaded, deleted, selection cleared.
  write(folder() / "a.gguf", 8);
  // A leftover partial file must go together with the finished one.
  write(folder() / "a.gguf.partial", 3);
  select("a");
  engine->status = EngineStatus{EngineState::loaded, "a", std::nullopt};
  // Starting the application may already have raised the counter, so only its growth is checked.
  // Clearing the selection must start the engine setup again.
  const int setups_before = engine->setups;
  EXPECT_EQ(call("delete_model", "a"), "null");
  EXPECT_EQ(engine->unloads, 1);
  EXPECT_FALSE(fs::exists(folder() / "a.gguf"));
  EXPECT_FALSE(fs::exists(folder() / "a.gguf.partial"));
  EXPECT_EQ(selected(), "");
  EXPECT_GT(engine->setups, setups_before);

  // The loaded model during a recognition: the refusal, files kept.
  write(folder() / "a.gguf", 8);
  select("a");
  engine->status = EngineStatus{EngineState::transcribing, "a", std::nullopt};
  // The engine holds "a" and refuses to unload, so the command ends before the delete step and the
  // selection stays too.
  engine->recognising = true;
  EXPECT_EQ(call("delete_model", "a"), "Идёт распознавание: выгрузка невозможна");
  EXPECT_TRUE(fs::exists(folder() / "a.gguf"));
  EXPECT_EQ(selected(), "a");

  // Another model loaded: nothing unloaded; the selected one is only
  // selected, so it is deleted and the selection cleared.
  engine->status = EngineStatus{EngineState::loaded, "b", std::nullopt};
  // The refused unload above was counted as well, so the total is compared with a fresh reading.
  // `recognising` is still true here: an attempted unload would turn the "null" below into a
  // refusal.
  const int unloads = engine->unloads;
  EXPECT_EQ(call("delete_model", "a"), "null");
  EXPECT_EQ(engine->unloads, unloads);
  EXPECT_EQ(selected(), "");
  auto list = nlohmann::json::parse(app->call("get_models").json);
  for (const auto& m : list) EXPECT_FALSE(m["is_selected"].get<bool>());

  // A registered download refuses, and a custom model goes too.
  engine->status = EngineStatus{};
  engine->recognising = false;
  // The token alone marks "b" as downloading; no download runs.
  ASSERT_TRUE(manager->register_download_token("b", CancelToken()));
  write(folder() / "b.gguf", 4);
  EXPECT_EQ(call("delete_model", "b"), "Модель сейчас скачивается: сначала отмените загрузку.");
  EXPECT_TRUE(fs::exists(folder() / "b.gguf"));
  write(folder() / "custom" / "mine.gguf", 2);
  // Selecting another model shows that deleting an unselected one leaves the selection alone.
  select("b");
  EXPECT_EQ(call("delete_model", "custom:mine.gguf"), "null");
  EXPECT_EQ(selected(), "b");
  // The second delete finds no file, and the manager's error is passed on.
  EXPECT_EQ(call("delete_model", "custom:mine.gguf"), "Модель не найдена");
}

// With a manager but no download function, the command itself answers and names the command that
// was called. With no manager registered, the answer is the same for listing and deleting.
TEST_F(CommandsTest, MissingManagerOrDownloader) {
  start(/*with_download=*/false);
  EXPECT_EQ(call("download_model", "a"), "command download_model needs `Downloader`, but no state is managed for it");
  EXPECT_EQ(call("download_and_select_model", "a"),
            "command download_and_select_model needs `Downloader`, but no state is managed for it");
  // Ends the first application before the second is built; assigning directly would have both
  // alive at once.
  app.reset();
  start(true, /*with_manager=*/false);
  EXPECT_EQ(call("get_models", "a"), "Менеджер моделей недоступен");
  EXPECT_EQ(call("delete_model", "a"), "Менеджер моделей недоступен");
}

// The product's factory in setup: the built-in catalog over <data>/models.
TEST(ModelSetup, ProductFactoryListsCatalogAndCustomModels) {
  AssembledApp::Options options;
  vocarin::add_model_providers(options.providers);
  options.prepare = [](const fs::path& data) { write(data / "models" / "custom" / "mine.gguf", 5); };
  AssembledApp app(std::move(options));
  ASSERT_TRUE(app.setup_result()) << app.setup_result().error();
  EXPECT_TRUE(fs::is_directory(app.data_dir() / "models" / "custom"));

  auto answer = app.call("get_models");
  ASSERT_TRUE(answer.ok) << answer.json;
  auto list = nlohmann::json::parse(answer.json);
  // Thirteen catalog models at 0 to 12, then the custom file at 13.
  ASSERT_EQ(list.size(), 14u);
  EXPECT_EQ(list[0]["id"], "canary-1b-v2");
  EXPECT_EQ(list[12]["id"], "whisper-large-v3-turbo");
  EXPECT_EQ(list[13]["id"], "custom:mine.gguf");
  // The custom model's id keeps the file extension, while its name drops it.
  EXPECT_EQ(list[13]["name"], "mine");
  EXPECT_EQ(list[13]["size_bytes"], 5.0);
  EXPECT_FALSE(list[13]["is_selected"].get<bool>());

  EXPECT_EQ(app.call("set_active_model", {{"modelId", "custom:mine.gguf"}}).json, "null");
  list = nlohmann::json::parse(app.call("get_models").json);
  EXPECT_TRUE(list[13]["is_selected"].get<bool>());
  // In the catalog but with no file on disk, so it cannot be selected.
  EXPECT_EQ(rejection_text(app.call("set_active_model", {{"modelId", "whisper-tiny"}})), "Модель не скачана");
  // The product downloads: only catalog models.
  EXPECT_EQ(rejection_text(app.call("download_model", {{"modelId", "custom:mine.gguf"}})), "Неизвестная модель");
  auto models = app.app().find_state<ModelManager>();
  ASSERT_TRUE(models);
  EXPECT_TRUE(models->catalog_capabilities("nemotron-3.5-asr-streaming-0.6b")->streaming);
}

}  // namespace
}  // namespace vocarin::models

// The model manager over a temporary models folder: statuses, the custom
// folder, id resolution, deletion, events and the cancellation token.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "lib/base/wire/record.hpp"
#include "models/manager/manager.hpp"
#include "platform/files/fake_files.hpp"

namespace vocarin::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::files::FakeFiles;
using platform::files::FileOp;

// A filled-in catalog entry. The tests depend mostly on the id, the file name and the size; the
// other fields only have to hold something.
CatalogModel entry(std::string id, std::string filename, std::uint64_t size) {
  CatalogModel m;
  m.id = std::move(id);
  m.name = "Name of " + m.id;
  m.description = "d";
  m.repository = "owner/repo";
  m.revision = std::string(40, '0');
  m.license = "mit";
  m.family = "whisper";
  m.parameters = "1M";
  m.languages = {"en", "ru"};
  m.capabilities = {true, false, true, false};
  m.quant = "Q8_0";
  m.file = {std::move(filename), size, std::string(64, '0')};
  return m;
}

// Keeps the events in the order they were sent, under a mutex so that a sending thread and a
// reading test do not collide. Readers get copies.
class Recorder {
 public:
  // The function captures this recorder by pointer, so the recorder has to outlive each manager
  // that was given it.
  EventFunction function() {
    return [this](const ModelEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    };
  }
  // Filters out progress events and keeps the order of the rest, so a test can compare the whole
  // sequence of state events.
  std::vector<ModelStateEvent> states() const {
    std::lock_guard lock(mutex_);
    std::vector<ModelStateEvent> out;
    for (const auto& e : events_)
      if (auto* s = std::get_if<ModelStateEvent>(&e)) out.push_back(*s);
    return out;
  }
  std::vector<ModelDownloadProgressEvent> progress() const {
    std::lock_guard lock(mutex_);
    std::vector<ModelDownloadProgressEvent> out;
    for (const auto& e : events_)
      if (auto* p = std::get_if<ModelDownloadProgressEvent>(&e)) out.push_back(*p);
    return out;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ModelEvent> events_;
};

// Comparing JSON text checks the id, the kind and the error at once, and the wire names with them.
std::string state_text(const ModelStateEvent& e) { return wire::write(e); }

// Each test gets its own temporary folder, a catalog of two models ("a" of 10 bytes, "b" of 4), a
// file system that can be told to fail, and a recorder of events.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    std::string pattern = (fs::temp_directory_path() / "vocarin-models-XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so it needs a writable buffer, and `pattern` holds the
    // real name afterwards. A constructor cannot use the ASSERT macros, hence the abort.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    // Only named here, not created: `create` has to make it, and one test puts a file in its place
    // first.
    dir_ = root_ / "models";
    catalog_.hub = "https://hub.example";
    catalog_.models = {entry("a", "a.gguf", 10), entry("b", "b.gguf", 4)};
  }
  ~ManagerTest() override {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The manager keeps a reference to `files_`, so it must not outlive the fixture. No download
  // function is set; tests drive the states and tokens by hand.
  std::shared_ptr<ModelManagerImpl> make() {
    ManagerOptions options;
    options.files = &files_;
    auto made = ModelManagerImpl::create(events_.function(), dir_, catalog_, options);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? *made : nullptr;
  }
  // Makes missing parent folders and replaces an existing file. The content is irrelevant, as
  // readiness depends on the length.
  static void write(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
  const ModelInfo& find(const std::vector<ModelInfo>& list, const std::string& id) {
    for (const auto& m : list)
      if (m.id == id) return m;
    static ModelInfo none;
    ADD_FAILURE() << "no model " << id;
    return none;
  }

  fs::path root_, dir_;
  Catalog catalog_;
  FakeFiles files_;
  Recorder events_;
};

// Each row puts a state, a finished file and a partial file in place, then checks the one entry
// that results. Together the rows pin the precedence between them.
TEST_F(ManagerTest, StatusFollowsStateFileAndSelection) {
  struct Case {
    const char* what;
    std::optional<DownloadState> state;
    std::optional<std::size_t> file;  // length of models/a.gguf
    std::optional<std::size_t> partial;
    bool selected;
    ModelStatus status;
    std::optional<std::string> error;
    // Expected `downloaded_bytes`: 10 for a ready file, otherwise the length of the partial one.
    double downloaded;
  };
  // The lengths sit around the 10 bytes that "a" expects: 9 and 11 are as good as no file. The
  // last rows combine a state with a file: Verifying hides a ready file, while a ready file hides
  // Failed.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, false, ModelStatus::remote, std::nullopt, 0},
      {"nothing, selected", std::nullopt, std::nullopt, std::nullopt, true, ModelStatus::missing, std::nullopt, 0},
      {"ready", std::nullopt, 10, std::nullopt, false, ModelStatus::ready, std::nullopt, 10},
      {"one byte short", std::nullopt, 9, std::nullopt, false, ModelStatus::remote, std::nullopt, 0},
      {"one byte long, selected", std::nullopt, 11, std::nullopt, true, ModelStatus::missing, std::nullopt, 0},
      {"partial", std::nullopt, std::nullopt, 6, false, ModelStatus::remote, std::nullopt, 6},
      {"downloading", DownloadState::Downloading(), std::nullopt, 3, false, ModelStatus::downloading, std::nullopt, 3},
      {"verifying over a ready file", DownloadState::Verifying(), 10, std::nullopt, false, ModelStatus::verifying,
       std::nullopt, 10},
      {"failed with the file", DownloadState::Failed("сбой"), 10, std::nullopt, true, ModelStatus::ready,
       std::nullopt, 10},
      {"failed without it", DownloadState::Failed("сбой"), std::nullopt, 2, true, ModelStatus::failed, "сбой", 2},
  };
  // One manager serves all rows, so each row must first remove both files and set its own state,
  // even when that state is none.
  auto manager = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a file that is not there is no error for `fs::remove`, so the first row needs no
    // special case.
    fs::remove(dir_ / "a.gguf");
    fs::remove(dir_ / "a.gguf.partial");
    if (c.file) write(dir_ / "a.gguf", *c.file);
    if (c.partial) write(dir_ / "a.gguf.partial", *c.partial);
    manager->set_download_state("a", c.state);
    const auto list = manager->list_models(c.selected ? "a" : "");
    ASSERT_EQ(list.size(), 2u);
    const auto& a = list[0];
    EXPECT_EQ(a.id, "a");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.downloaded_bytes, c.downloaded);
    EXPECT_EQ(a.size_bytes, 10.0);
    EXPECT_EQ(a.is_selected, c.selected);
    EXPECT_FALSE(a.is_custom);
    // Resolution looks at the file alone: in the Verifying and Failed rows with 10 bytes the id
    // still resolves. An empty `c.file` compares unequal to 10, so rows without a file expect no
    // path.
    EXPECT_EQ(manager->resolve_model_path("a").has_value(), c.file == 10u);
    // Model "b" has no file and no state and is not selected, so nothing done to "a" may show up
    // in it.
    EXPECT_EQ(list[1].status, ModelStatus::remote);
  }
  // A partial file that is a link counts as nothing downloaded, whatever
  // its target holds.
  fs::remove(dir_ / "a.gguf.partial");
  // Six bytes, so that following the link would give 6 instead of the expected 0.
  write(root_ / "elsewhere", 6);
  fs::create_symlink(root_ / "elsewhere", dir_ / "a.gguf.partial");
  // The last row left a Failed state behind, which has to go before the next listing.
  manager->set_download_state("a", std::nullopt);
  EXPECT_EQ(manager->list_models("")[0].downloaded_bytes, 0.0);

  // A listing writes nothing and sends nothing.
  EXPECT_EQ(events_.count(), 0u);
}

// Fills the custom folder with entries that must be listed and others that must be skipped, then
// damages the folder itself.
TEST_F(ManagerTest, CustomFolderListsModelFilesByName) {
  auto manager = make();
  const fs::path custom = dir_ / "custom";
  // Written out of order so that the sorting shows. "A.GGUF" and "a.gguf" have to be two files,
  // which needs a file system that respects case.
  write(custom / "b.gguf", 3);
  write(custom / "A.GGUF", 5);
  write(custom / "a.gguf", 7);
  write(custom / "notes.txt", 1);
  // A name with nothing before the extension is not listed.
  write(custom / ".gguf", 1);
  fs::create_directories(custom / "x.gguf");
  fs::create_symlink(custom / "a.gguf", custom / "link.gguf");
  // A FIFO and a socket are no model files either: the engine could not
  // read them as one.
  ASSERT_EQ(::mkfifo((custom / "fifo.gguf").c_str(), 0600), 0);
  // `bind` is what creates the socket file, and closing the descriptor leaves that file in the
  // folder.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (custom / "sock.gguf").string();
  // `sun_path` is a short fixed array. Strictly less leaves room for the closing NUL, which the
  // zeroed structure already supplies.
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(sock);

  auto list = manager->list_models("custom:a.gguf");
  // Two catalog models plus A.GGUF, a.gguf and b.gguf. The text file, the bare extension, the
  // folder, the link, the FIFO and the socket are left out.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1].id, "b");
  // In byte order, so the capital letter comes first. "A.GGUF" keeps its extension in the name,
  // because only the lower-case form is cut off.
  const std::vector<std::tuple<std::string, std::string, double, bool>> expected = {
      {"custom:A.GGUF", "A.GGUF", 5, false}, {"custom:a.gguf", "a", 7, true}, {"custom:b.gguf", "b", 3, false}};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const auto& [id, name, size, selected] = expected[k];
    // The custom entries start after the two catalog models, at index 2.
    const auto& m = list[2 + k];
    EXPECT_EQ(m.id, id);
    EXPECT_EQ(m.name, name);
    EXPECT_EQ(m.size_bytes, size);
    EXPECT_EQ(m.downloaded_bytes, size);
    EXPECT_EQ(m.status, ModelStatus::ready);
    EXPECT_EQ(m.description, "Пользовательская модель: не проверена приложением.");
    EXPECT_EQ(m.family, "custom");
    EXPECT_TRUE(m.is_custom);
    EXPECT_EQ(m.is_selected, selected) << id;
    EXPECT_TRUE(m.languages.empty());
    EXPECT_FALSE(m.capabilities.streaming || m.capabilities.translate || m.capabilities.language_detection ||
                 m.capabilities.timestamps);
    EXPECT_EQ(m.error, std::nullopt);
  }
  // Every trailing ".gguf" goes from the name; a name that is not UTF-8 is
  // repaired in the id, which then resolves to nothing.
  write(custom / "z.gguf.gguf", 1);
  // The byte FF cannot occur in UTF-8. It also sorts after the dot of "z.gguf.gguf", which puts
  // this file last, at index 6.
  write(custom / "z\xFF.gguf", 1);
  list = manager->list_models("");
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[5].name, "z");
  // EF BF BD is the replacement character U+FFFD in UTF-8.
  EXPECT_EQ(list[6].id, "custom:z\xEF\xBF\xBD.gguf");
  // The id now names a file with the replacement character, while the file on disk still has the
  // byte FF, so nothing is found.
  EXPECT_FALSE(manager->resolve_model_path(list[6].id));

  // Removed behind the manager's back: the listing fails, and only the two catalog models remain.
  fs::remove_all(custom);
  list = manager->list_models("");
  EXPECT_EQ(list.size(), 2u);
  // An unreadable folder lists the same way.
  fs::create_directories(custom);
  write(custom / "c.gguf", 1);
  // The failure is injected rather than made with permission bits, which would not stop a run as
  // root. It is used up by one call: the first listing gives 2 entries, the second gives 3 with
  // c.gguf.
  files_.fail({FileOp::list_folder, EACCES, "custom"});
  EXPECT_EQ(manager->list_models("").size(), 2u);
  EXPECT_EQ(manager->list_models("").size(), 3u);
}

// Puts real files at the places that wrong ids would lead to, so a refusal is due to the rules and
// not to an absent file.
TEST_F(ManagerTest, ResolveOnlyPlainFilesInsideTheFolder) {
  auto manager = make();
  write(dir_ / "custom" / "x.gguf", 2);
  write(dir_ / "custom" / "sub" / "x.gguf", 2);
  // On this platform a backslash is an ordinary character, so this is a real file directly in the
  // custom folder. Its id must be refused all the same.
  write(dir_ / "custom" / "sub\\x.gguf", 2);
  // The target that "custom:../x.gguf" would reach. It also shows that a file in the models folder
  // has no id unless the catalog lists it.
  write(dir_ / "x.gguf", 2);
  write(root_ / "outside.gguf", 2);
  fs::create_symlink(root_ / "outside.gguf", dir_ / "custom" / "link.gguf");
  fs::create_directories(dir_ / "custom" / "folder.gguf");
  write(dir_ / "a.gguf", 10);
  write(dir_ / "b.gguf", 5);
  // The id with a NUL is given its length, 7 + 6 + 1 + 4 = 18, so the part after the NUL is kept.
  // Cut at the NUL it would read "custom:x.gguf", which resolves.
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"custom:", std::nullopt},
      {"custom:.", std::nullopt},
      {"custom:..", std::nullopt},
      {"custom:sub\\x.gguf", std::nullopt},
      {"custom:sub/x.gguf", std::nullopt},
      {"custom:../x.gguf", std::nullopt},
      {std::string("custom:x.gguf\0.txt", 18), std::nullopt},
      {"custom:link.gguf", std::nullopt},
      {"custom:folder.gguf", std::nullopt},
      {"custom:missing.gguf", std::nullopt},
      {"custom:x.gguf", dir_ / "custom" / "x.gguf"},
      {"Custom:x.gguf", std::nullopt},
      {"a", dir_ / "a.gguf"},
      {"b", std::nullopt},  // 5 bytes where 4 are due
      {"A", std::nullopt},
      {"x.gguf", std::nullopt},
  };
  for (const auto& [id, path] : cases) EXPECT_EQ(manager->resolve_model_path(id), path) << id;

  // A catalog file may be a link; its target's length counts.
  fs::remove(dir_ / "b.gguf");
  // Exactly the 4 bytes that "b" expects, since the length of the target decides.
  write(root_ / "b-real.gguf", 4);
  fs::create_symlink(root_ / "b-real.gguf", dir_ / "b.gguf");
  // The result is the path of the link in the models folder, not the path of its target.
  EXPECT_EQ(manager->resolve_model_path("b"), dir_ / "b.gguf");

  EXPECT_EQ(manager->catalog_capabilities("a")->streaming, true);
  // None, although the custom file exists: capabilities come from the catalog alone.
  EXPECT_FALSE(manager->catalog_capabilities("custom:x.gguf"));
  EXPECT_FALSE(manager->catalog_capabilities("zzz"));
}

// Walks through refusal, success and failure in turn, and checks the files, the stored state and
// the events after them.
TEST_F(ManagerTest, Deletion) {
  auto manager = make();
  // Refused while a download is registered, every file kept.
  write(dir_ / "a.gguf", 10);
  // The token alone blocks the deletion; no download state is set at this point.
  ASSERT_TRUE(manager->register_download_token("a", CancelToken()));
  EXPECT_FALSE(manager->register_download_token("a", CancelToken()));
  EXPECT_EQ(manager->delete_model_file("a"), std::unexpected(std::string(kDownloadRunning)));
  EXPECT_TRUE(fs::exists(dir_ / "a.gguf"));
  manager->remove_download_token("a");
  // An old failure is planted so that the deletion can be seen to clear it.
  manager->set_download_state("a", DownloadState::Failed("old"));
  EXPECT_TRUE(manager->delete_model_file("a"));
  EXPECT_FALSE(fs::exists(dir_ / "a.gguf"));
  EXPECT_EQ(manager->download_state("a"), std::nullopt);

  // Only a partial file; then neither file: still deleted.
  write(dir_ / "b.gguf.partial", 2);
  EXPECT_TRUE(manager->delete_model_file("b"));
  EXPECT_FALSE(fs::exists(dir_ / "b.gguf.partial"));
  // Nothing is left to remove, yet this sends a second deleted event for "b", which the list below
  // expects.
  EXPECT_TRUE(manager->delete_model_file("b"));

  write(dir_ / "custom" / "mine.gguf", 1);
  EXPECT_TRUE(manager->delete_model_file("custom:mine.gguf"));
  EXPECT_FALSE(fs::exists(dir_ / "custom" / "mine.gguf"));
  // A custom file that is gone is an error, whereas a catalog model without files was deleted with
  // success just above.
  EXPECT_EQ(manager->delete_model_file("custom:mine.gguf"), std::unexpected(std::string("Модель не найдена")));
  EXPECT_EQ(manager->delete_model_file("nope"), std::unexpected(std::string("Неизвестная модель")));

  std::vector<std::string> sent;
  for (const auto& e : events_.states()) sent.push_back(state_text(e));
  // Four successful deletions gave four events. The refusal for "a", the second try at the custom
  // file and the unknown id sent nothing.
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"model_id":"a","kind":"deleted","error":null})",
                                            R"({"model_id":"b","kind":"deleted","error":null})",
                                            R"({"model_id":"b","kind":"deleted","error":null})",
                                            R"({"model_id":"custom:mine.gguf","kind":"deleted","error":null})"}));

  // A folder in the way of the removal: the system's text, state kept.
  fs::create_directories(dir_ / "a.gguf" / "inner");
  manager->set_download_state("a", DownloadState::Failed("old"));
  // The file system cannot remove a folder as a file. This is not the "absent" case, so the
  // deletion stops with an error and keeps the state.
  auto failed = manager->delete_model_file("a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Не удалось удалить файл: " + std::system_category().message(EISDIR));
  EXPECT_EQ(manager->download_state("a"), DownloadState::Failed("old"));
  // A custom file whose removal fails answers with the system's text alone.
  write(dir_ / "custom" / "kept.gguf", 1);
  // Fails the removal of a path that matches this name. The file itself is in order, so the
  // resolver still finds it and the error comes from the removal step.
  files_.fail({FileOp::remove, EACCES, "kept.gguf"});
  EXPECT_EQ(manager->delete_model_file("custom:kept.gguf"),
            std::unexpected(std::system_category().message(EACCES)));
  // Still the four from before: neither failed deletion sent an event.
  EXPECT_EQ(events_.states().size(), 4u);
}

// Follows one download through its reports, then tests cancelling. No download task runs; the test
// makes the calls such a task would make.
TEST_F(ManagerTest, ReportsAndCancel) {
  auto manager = make();
  manager->report_download("a", DownloadPhase::Progress(DownloadProgress::of("a", 5, 10, std::nullopt)));
  // Progress alone creates no state, so a model that has only reported progress is not listed as
  // downloading.
  EXPECT_EQ(manager->download_state("a"), std::nullopt);
  manager->report_download("a", DownloadPhase::Verifying());
  EXPECT_EQ(manager->download_state("a"), DownloadState::Verifying());
  manager->report_download("a", DownloadPhase::Downloading());
  EXPECT_EQ(manager->download_state("a"), DownloadState::Downloading());
  EXPECT_EQ(manager->list_models("")[0].status, ModelStatus::downloading);
  EXPECT_EQ(manager->fail_download("a", "Нет сети"), "Нет сети");
  EXPECT_EQ(manager->list_models("")[0].error, "Нет сети");
  // Sends the event only; the next check shows that the earlier Failed state is still stored.
  manager->emit_model_state("a", ModelEventKind::cancelled, std::nullopt);
  EXPECT_EQ(manager->download_state("a"), DownloadState::Failed("Нет сети"));

  const auto progress = events_.progress();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(wire::write(progress[0]),
            R"({"model_id":"a","downloaded":5.0,"total":10.0,"percentage":50.0,"bytes_per_sec":null})");
  std::vector<std::string> sent;
  for (const auto& e : events_.states()) sent.push_back(state_text(e));
  // Three events for the calls above: the Downloading report stored its state without sending, and
  // progress is counted separately.
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"model_id":"a","kind":"verifying","error":null})",
                                            R"({"model_id":"a","kind":"failed","error":"Нет сети"})",
                                            R"({"model_id":"a","kind":"cancelled","error":null})"}));

  // Cancel of an idle id sends and changes nothing; of a registered one it
  // signals the token, which stays registered.
  const auto before = events_.count();
  manager->cancel_download("b");
  EXPECT_EQ(events_.count(), before);
  CancelToken token;
  // The manager gets a copy that shares its flag with the local `token`, which is how the test
  // sees the cancel arrive.
  ASSERT_TRUE(manager->register_download_token("b", token));
  manager->cancel_download("b");
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(manager->is_downloading("b"));
  EXPECT_EQ(events_.count(), before);
  // Cancelling only signals the token. It writes no state, so the list does not change by this
  // call alone.
  EXPECT_EQ(manager->download_state("b"), std::nullopt);
}

// Calls `create` directly, because `make` treats a failure as a test error. With default options
// it works on the real file system.
TEST_F(ManagerTest, FolderThatCannotBeMadeFailsTheConstructor) {
  write(dir_, 1);  // a file named "models"
  auto made = ModelManagerImpl::create(events_.function(), dir_, catalog_);
  ASSERT_FALSE(made);
  // A file stands where a folder is due. Either of the two system errors is accepted for that.
  EXPECT_TRUE(made.error() == std::system_category().message(ENOTDIR) ||
              made.error() == std::system_category().message(EEXIST))
      << made.error();
  fs::remove(dir_);
  // The failed attempt left nothing that stands in the way of a second one once the file is gone.
  auto fine = ModelManagerImpl::create(events_.function(), dir_, catalog_);
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fs::is_directory(dir_ / "custom"));
  EXPECT_EQ((*fine)->models_folder(), dir_);
  EXPECT_EQ((*fine)->retry_delay(), 1s);
}

// Uses the built-in catalog to pin the JSON that the list is sent as, then checks the arithmetic
// of progress.
TEST(ModelRecords, WireForms) {
  auto catalog = load_builtin_catalog();
  ASSERT_TRUE(catalog);
  // The process id in the name keeps test programs that run at the same time out of each other's
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("vocarin-records-" + std::to_string(::getpid()));
  // An empty event function is valid here; the manager skips sending when there is none.
  auto manager = ModelManagerImpl::create({}, dir, *catalog);
  ASSERT_TRUE(manager);
  // The first catalog entry. The texts below name that model, so a change at the head of the
  // catalog has to be followed here.
  const auto info = (*manager)->list_models("")[0];
  const std::string json = wire::write(info);
  EXPECT_TRUE(json.starts_with(R"({"id":"canary-1b-v2","name":"Canary 1B v2",)")) << json;
  // Byte counts are doubles and are written with ".0". The folder is new, so nothing is downloaded
  // and the status is remote.
  EXPECT_NE(json.find(R"("size_bytes":1144290016.0,"downloaded_bytes":0.0,"status":"remote","error":null,)"
                      R"("is_custom":false,"is_selected":false})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("capabilities":{"streaming":false,"translate":true,"language_detection":false,)"
                      R"("timestamps":false})"),
            std::string::npos)
      << json;
  std::error_code ec;
  fs::remove_all(dir, ec);

  const auto empty = DownloadProgress::of("x", 0, 0, std::nullopt);
  EXPECT_EQ(empty.percentage, 0.0);
  // 1 of 3 does not divide evenly and would give 0 in whole-number arithmetic.
  const auto third = DownloadProgress::of("x", 1, 3, 2.5);
  EXPECT_DOUBLE_EQ(third.percentage, 100.0 / 3.0);
  EXPECT_EQ(third.bytes_per_sec, 2.5);
}

// ------------------------------------------------------------------ token

TEST(CancelTokenTest, CancelEndsAWaitAtOnce) {
  platform::clock::TestClock clock;
  CancelToken token;
  const CancelToken copy = token;
  // The test clock is not advanced, so the deadline one hour ahead is never reached and only the
  // cancel can end this wait.
  auto waited = std::async(std::launch::async, [&] { return copy.wait_until(clock, clock.now() + 1h); });
  // Gives the other thread time to be really waiting. If it starts late it meets a token already
  // cancelled, and the result is the same.
  std::this_thread::sleep_for(20ms);
  token.cancel();
  // A limit in real time, so that a wait that ignores the cancel shows up as a failed check.
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), CancelToken::Wait::cancelled);
  // On a token already cancelled the wait returns without regard to the deadline.
  EXPECT_EQ(token.wait_until(clock, clock.now() + 1h), CancelToken::Wait::cancelled);
}

TEST(CancelTokenTest, ClockPastTheDeadlineTimesOut) {
  platform::clock::TestClock clock;
  CancelToken token;
  // The deadline is computed on the other thread, so it has to be read before the clock moves; the
  // pause below gives it the time.
  auto waited = std::async(std::launch::async, [&] { return token.wait_until(clock, clock.now() + 1h); });
  std::this_thread::sleep_for(20ms);
  // Two hours take the clock past the one-hour deadline. The wait notices when it next reads the
  // clock, well within the five seconds allowed.
  clock.advance(2h);
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waited.get(), CancelToken::Wait::timed_out);
  EXPECT_FALSE(token.is_cancelled());
}

TEST(CancelTokenTest, WakeCallbacks) {
  // The callbacks run on this thread, inside `cancel` or `add_wake`, so plain counters captured by
  // reference are enough.
  CancelToken token;
  int early = 0, removed = 0, late = 0;
  token.add_wake([&] { ++early; });
  const auto id = token.add_wake([&] { ++removed; });
  token.remove_wake(id);
  token.cancel();
  // The second cancel must not run the first callback again: `early` stays at 1.
  token.cancel();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(removed, 0);
  // The token is already cancelled, so the callback has run by the time `add_wake` returns.
  token.add_wake([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace vocarin::models

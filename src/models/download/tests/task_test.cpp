// The download of one catalog model through the manager: refusals, retries
// with their pauses, mirrors, cancels, the move into place, and events and
// states in their order.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "download_kit.hpp"
#include "kit/https_server/file_routes.hpp"
#include "kit/https_server/https_server.hpp"
#include "models/download/download.hpp"
#include "platform/files/fake_files.hpp"
#include "platform/http/fake_http.hpp"

namespace vocarin::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vocarin::testing::FileServing;
using vocarin::testing::Gate;
using vocarin::testing::HttpsServer;
using vocarin::testing::Route;

// The refusal test does its sums with this size: 1,500,000 less a partial of 500,000 leaves
// 1,000,000 bytes to fetch. A change here also moves the limit that test sets for the free space.
constexpr std::size_t kSizeA = 1'500'000;
constexpr std::size_t kSizeB = 2'000'000;
const std::string kRevision(40, 'c');

// The switch has no default, so a compiler can warn when a kind is added without a name. A value
// outside the enumeration falls through to "?".
std::string kind_name(ModelEventKind kind) {
  switch (kind) {
    case ModelEventKind::download_started: return "download_started";
    case ModelEventKind::verifying: return "verifying";
    case ModelEventKind::downloaded: return "downloaded";
    case ModelEventKind::cancelled: return "cancelled";
    case ModelEventKind::failed: return "failed";
    case ModelEventKind::deleted: return "deleted";
  }
  return "?";
}

// Each test gets its own HTTPS server, private folder, test clock and manager. A test plants files
// and handlers, calls `download` or `download_async`, and then compares the requests, the recorded
// events and the files on disk. Download threads, server handlers and the test body share the
// recorded data, which is why it sits behind `mutex`.
class TaskTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body. The two bodies come from different
  // seeds, so a file saved under the wrong model cannot compare equal.
  void SetUp() override {
    auto made = platform::files::create_private_folder();
    ASSERT_TRUE(made);
    dir = *made;
    body_a = std::make_shared<const std::string>(vocarin::testing::seeded_body(kSizeA, 1));
    body_b = std::make_shared<const std::string>(vocarin::testing::seeded_body(kSizeB, 2));
  }
  void TearDown() override {
    // Sleepers are released before the server and the folder go away, so that no download is still
    // held in a pause at that point.
    sleeper.release_all();
    server.stop();
    fs::remove_all(dir);
  }

  // Size and digest are computed from the body itself, so a download succeeds only if the server
  // delivers exactly these bytes.
  CatalogModel entry(const std::string& id, const std::string& body) const {
    CatalogModel m;
    m.id = id;
    m.name = id;
    m.repository = "owner/" + id;
    m.revision = kRevision;
    m.file = {id + ".gguf", body.size(), vocarin::testing::sha256_hex(body)};
    return m;
  }
  void make_manager(std::vector<std::string> mirrors = {}) {
    Catalog catalog;
    // The two trailing slashes are deliberate input: the handlers are registered under
    // "/hub/owner/...", so requests reach them only if the surplus slashes are dropped when the
    // address is built.
    catalog.hub = server.url("/hub//");
    catalog.mirrors = std::move(mirrors);
    catalog.models = {entry("a", *body_a), entry("b", *body_b)};
    ManagerOptions options;
    // The manager works through the fixture's fake file system, which lets a fault set with
    // `files.fail` strike in the middle of a download.
    options.files = &files;
    auto made = ModelManagerImpl::create([this](const ModelEvent& e) { record(e); }, dir / "models",
                                         std::move(catalog), options);
    ASSERT_TRUE(made);
    manager = *made;
  }
  // The hub address has a "resolve" segment between repository and revision; the mirror address
  // below does not. Both must equal what the download code builds, or the handler is never
  // reached.
  static std::string hub_path(const std::string& id) {
    return "/hub/owner/" + id + "/resolve/" + kRevision + "/" + id + ".gguf";
  }
  static std::string mirror_path(const std::string& id) { return "/mirror/owner/" + id + "/" + kRevision + "/" + id + ".gguf"; }
  fs::path models() const { return dir / "models"; }
  fs::path final_file(const std::string& id) const { return models() / (id + ".gguf"); }
  fs::path partial(const std::string& id) const { return models() / (id + ".gguf.partial"); }

  // The context holds plain pointers to fixture members and a callback that captures `this`, so it
  // must not be used after the fixture is gone.
  DownloadContext context() {
    DownloadContext c;
    c.factory = &factory;
    c.clock = &clock;
    // A negative `free` stands for a volume whose free space is unknown. Tests that leave it at -1
    // still download, so an unknown amount does not refuse a download.
    c.free_space = [this](const fs::path& folder) -> std::optional<std::uint64_t> {
      EXPECT_EQ(folder, models());
      return free.load() < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(free.load()));
    };
    c.pause_sleeper = &sleeper;
    return c;
  }
  std::expected<void, std::string> download(const std::string& id) {
    return download_model_file(*manager, id, context());
  }
  // The async policy forces a separate thread. A deferred task would start only at `get()`, and a
  // test waiting for a gate before that would wait in vain. The id is captured by value because
  // the caller's string may be a temporary.
  std::future<std::expected<void, std::string>> download_async(const std::string& id) {
    return std::async(std::launch::async, [this, id] { return download(id); });
  }

  // State events become one line each, for example "a:downloaded" or "a:failed " followed by the
  // error text, so that whole sequences compare as vectors. Progress events are only counted, and
  // tests ask for a minimum rather than an exact number.
  void record(const ModelEvent& e) {
    std::lock_guard lock(mutex);
    if (const auto* state = std::get_if<ModelStateEvent>(&e)) {
      states.push_back(state->model_id + ":" + kind_name(state->kind) +
                       (state->error ? " " + *state->error : ""));
    } else {
      ++progress_events;
    }
  }
  std::vector<std::string> state_events() const {
    std::lock_guard lock(mutex);
    return states;
  }
  // The request offsets and the server's own request log are not cleared; a test that goes on
  // after this must compare request counts with an earlier value.
  void clear_events() {
    std::lock_guard lock(mutex);
    states.clear();
    progress_events = 0;
  }
  // Serves the file, recording the clock's offset at every request.
  vocarin::testing::Handler timed(vocarin::testing::Handler inner) {
    // The inner handler is copied into the lambda, which outlives this call. The lock covers only
    // the note of the offset: an inner handler that blocks would otherwise also block `record` and
    // `state_events`.
    return [this, inner](const vocarin::testing::LoggedRequest& request, std::size_t index) {
      {
        std::lock_guard lock(mutex);
        request_offsets.push_back(clock.offset());
      }
      return inner(request, index);
    };
  }
  // A file that cannot be read gives an empty string, so a comparison with a non-empty body fails
  // instead of stopping the test.
  static std::string read(const fs::path& p) { return download_kit::file_bytes(p).value_or(""); }

  // The order of these members matters, since they are initialised as declared: the factory needs
  // the running server's certificate, and the sleeper needs the clock.
  HttpsServer server;
  platform::http::FakeClientFactory factory{server.ca_pem()};
  platform::clock::TestClock clock;
  platform::clock::TestSleeper sleeper{clock};
  platform::files::FakeFiles files;
  // Atomic because a download thread may read it while the test body changes it.
  std::atomic<std::int64_t> free{-1};
  fs::path dir;
  std::shared_ptr<const std::string> body_a, body_b;
  std::shared_ptr<ModelManagerImpl> manager;
  mutable std::mutex mutex;
  std::vector<std::string> states;
  int progress_events = 0;
  std::vector<platform::clock::Duration> request_offsets;
};

// The offsets lie within 50 ms below the expected pauses: a pause's slices
// are measured on the clock, which real time also moves a little.
void expect_offsets(const std::vector<platform::clock::Duration>& seen, const std::vector<platform::clock::Duration>& want) {
  // A different count leaves the helper here, before the loop could index past the end of `want`.
  // With a wanted offset of 6 s the loop accepts values above 5.95 s and up to 6 s.
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LE(seen[i], want[i]) << i;
    EXPECT_GT(seen[i], want[i] - 50ms) << i;
  }
}

TEST_F(TaskTest, ThreeFailuresThenFailedAfterPausesOfTwoAndFourSeconds) {
  make_manager();
  // The server sends the reason "Odd", yet the expected text says "<unknown status code>": the
  // wording follows from the number, not from what the server wrote.
  server.handle(hub_path("a"), timed(vocarin::testing::always(Route::status(599, "Odd"))));
  auto result = download("a");
  const std::string text = "Не удалось скачать модель: server returned HTTP 599 <unknown status code>";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), text);
  // Three attempts still give one start and one failure; the retries in between raise no state
  // events.
  EXPECT_EQ(state_events(), (std::vector<std::string>{"a:download_started", "a:failed " + text}));
  EXPECT_EQ(manager->download_state("a"), DownloadState::Failed(text));
  EXPECT_FALSE(manager->is_downloading("a"));
  // Offsets add up: the first request comes at 0 s, the second after a pause of 2 s, the third
  // after 4 s more, at 6 s.
  expect_offsets(request_offsets, {0s, 2s, 6s});
}

TEST_F(TaskTest, HubThenMirrorWhoseFirstTryHasNoPause) {
  make_manager({server.url("/mirror/")});
  server.handle(hub_path("a"), timed(vocarin::testing::always(Route::status(404, "Not Found"))));
  server.handle(mirror_path("a"), timed(vocarin::testing::file_handler(vocarin::testing::whole_file(body_a))));
  ASSERT_TRUE(download("a"));
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  // A 404 is not taken as final: the hub gets its full three attempts before the mirror is asked.
  EXPECT_EQ(paths, (std::vector<std::string>{hub_path("a"), hub_path("a"), hub_path("a"), mirror_path("a")}));
  // The mirror's request has the same offset as the last hub request, 6 s, which shows that no
  // pause lies between them.
  expect_offsets(request_offsets, {0s, 2s, 6s, 6s});
  EXPECT_EQ(read(final_file("a")), *body_a);
  EXPECT_FALSE(fs::exists(partial("a")));
  const auto events = state_events();
  ASSERT_GE(events.size(), 3u);
  // Moving on to the mirror does not announce a second start.
  EXPECT_EQ(events, (std::vector<std::string>{"a:download_started", "a:verifying", "a:downloaded"}));
  EXPECT_GE(progress_events, 2);
  // Success leaves no download state behind; the model's readiness shows in the list instead,
  // where "a" comes first as in the catalog.
  EXPECT_EQ(manager->download_state("a"), std::nullopt);
  EXPECT_EQ(manager->list_models("")[0].status, ModelStatus::ready);
}

TEST_F(TaskTest, CancelDuringAPauseKeepsThePartial) {
  // This sleeper holds its callers until they are released, so the pause lasts as long as the test
  // needs. It is declared before `running`, whose destructor waits for the task, and so outlives
  // the thread that uses it.
  platform::clock::TestSleeper held(clock, true);
  make_manager();
  fs::create_directories(models());
  std::ofstream(partial("a"), std::ios::binary) << body_a->substr(0, 1000);
  server.handle(hub_path("a"), vocarin::testing::always(Route::status(503, "Busy")));
  DownloadContext c = context();
  c.pause_sleeper = &held;
  auto running = std::async(std::launch::async, [&] { return download_model_file(*manager, "a", c); });
  // The cancel must fall inside the pause. Without this wait it could arrive before the download
  // had even registered.
  ASSERT_TRUE(held.wait_for_sleepers(1));
  manager->cancel_download("a");
  held.release_all();
  // A cancelled download counts as success for the caller; only the event tells it from a finished
  // one.
  EXPECT_TRUE(running.get());
  EXPECT_EQ(state_events(), (std::vector<std::string>{"a:download_started", "a:cancelled"}));
  EXPECT_EQ(manager->download_state("a"), std::nullopt);
  EXPECT_FALSE(manager->is_downloading("a"));
  // The 503 answer must not touch the 1000 bytes already on disk, as a later download can resume
  // from them.
  EXPECT_EQ(read(partial("a")), body_a->substr(0, 1000));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TaskTest, RefusalsSendNothingOrFailedAlone) {
  make_manager();
  // A ready model and an id outside the catalog: nothing at all.
  fs::create_directories(models());
  // The file has the catalog's size and content, so the model is ready and the call returns
  // success without work.
  std::ofstream(final_file("b"), std::ios::binary) << *body_b;
  EXPECT_TRUE(download("b"));
  EXPECT_EQ(download("custom:mine.gguf").error(), "Неизвестная модель");
  // Ids are compared exactly: "A" does not find the model "a".
  EXPECT_EQ(download("A").error(), "Неизвестная модель");
  EXPECT_TRUE(state_events().empty());
  EXPECT_EQ(server.request_count(), 0u);

  // A second call while one runs, also with the disk tight: refused, and
  // the running download is not marked failed.
  auto head = std::make_shared<Gate>();
  server.handle(hub_path("a"), vocarin::testing::file_handler(vocarin::testing::held_head(body_a, head)));
  auto first = download_async("a");
  // Once the server holds the answer's head, the first download is certainly registered, so the
  // next call must meet it.
  ASSERT_TRUE(head->wait_reached());
  EXPECT_EQ(download("a").error(), "Модель уже скачивается");
  free = 0;
  // The answer stays the same with no free space at all, so the check for a running download comes
  // before the one for room.
  EXPECT_EQ(download("a").error(), "Модель уже скачивается");
  EXPECT_EQ(state_events(), std::vector<std::string>{"a:download_started"});
  EXPECT_EQ(manager->download_state("a"), DownloadState::Downloading());
  free = -1;
  head->release();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(state_events().back(), "a:downloaded");

  // Not enough room: failed without download_started, and the token is gone.
  clear_events();
  // Without this the model would still be ready and the call would return before looking at the
  // space.
  fs::remove(final_file("a"));
  std::ofstream(partial("a"), std::ios::binary) << body_a->substr(0, 500'000);
  // The partial of 500,000 bytes leaves 1,000,000 to fetch. The whole sum is 68,158,864 bytes, and
  // one byte less must be refused. In the message both amounts are rounded up to 69 MB, so they
  // look equal although the free space is too small.
  free = 67'108'864 + 1'000'000 + 50'000 - 1;
  const std::string refusal = "Недостаточно места на диске: нужно около 69 МБ, свободно 69 МБ.";
  EXPECT_EQ(download("a").error(), refusal);
  EXPECT_EQ(state_events(), std::vector<std::string>{"a:failed " + refusal});
  EXPECT_EQ(manager->download_state("a"), DownloadState::Failed(refusal));
  EXPECT_FALSE(manager->is_downloading("a"));
  // Exactly 68,158,864 bytes are enough: the limit itself is allowed.
  free += 1;
  EXPECT_TRUE(download("a"));
  EXPECT_EQ(read(final_file("a")), *body_a);
}

TEST_F(TaskTest, MoveIntoPlace) {
  make_manager();
  server.handle(hub_path("a"), vocarin::testing::file_handler(vocarin::testing::whole_file(body_a)));
  // A final file of the wrong size is replaced.
  fs::create_directories(models());
  // Three bytes instead of 1,500,000, so the model does not count as ready and the download goes
  // ahead.
  std::ofstream(final_file("a"), std::ios::binary) << "old";
  ASSERT_TRUE(download("a"));
  EXPECT_EQ(read(final_file("a")), *body_a);

  // A final path held by a non-empty folder: the verified partial stays,
  // and the next call verifies it again without a request and moves it.
  fs::remove(final_file("a"));
  // A file cannot be renamed onto a directory; the system answers EISDIR, whose text ends the
  // expected message.
  fs::create_directories(final_file("a") / "inside");
  clear_events();
  const std::string text = "Не удалось сохранить файл: Is a directory";
  EXPECT_EQ(download("a").error(), text);
  EXPECT_EQ(state_events(), (std::vector<std::string>{"a:download_started", "a:verifying", "a:failed " + text}));
  EXPECT_EQ(read(partial("a")), *body_a);
  // The count is kept to show that the later call finds the complete partial and asks the server
  // for nothing.
  const std::size_t requests = server.request_count();
  fs::remove_all(final_file("a"));
  clear_events();
  ASSERT_TRUE(download("a"));
  EXPECT_EQ(server.request_count(), requests);
  EXPECT_EQ(state_events(), (std::vector<std::string>{"a:download_started", "a:verifying", "a:downloaded"}));
  EXPECT_EQ(read(final_file("a")), *body_a);
  EXPECT_FALSE(fs::exists(partial("a")));

  // A failed rename is reported the same way.
  fs::remove(final_file("a"));
  // EXDEV is what a rename across file systems returns. The download reports it and keeps the
  // partial; it does not fall back to copying.
  files.fail({platform::files::FileOp::rename_replacing, EXDEV, ".partial", 1, 0});
  EXPECT_EQ(download("a").error(), "Не удалось сохранить файл: Invalid cross-device link");
  EXPECT_TRUE(fs::exists(partial("a")));
}

TEST_F(TaskTest, ACutBodyIsResumedByTheNextAttempt) {
  make_manager();
  Route cut = Route::ok(body_a->substr(0, 600'000));
  // The header promises 1,500,000 bytes while the body ends after 600,000, so the client sees a
  // transfer cut short rather than a small file.
  cut.headers = {"Content-Length: " + std::to_string(kSizeA)};
  server.handle(hub_path("a"), vocarin::testing::in_turn({vocarin::testing::always(cut),
                                                          vocarin::testing::file_handler(vocarin::testing::whole_file(body_a))}));
  ASSERT_TRUE(download("a"));
  std::vector<std::optional<std::string>> ranges;
  for (const auto& r : server.requests()) ranges.push_back(r.header("Range"));
  // The first request asks for the whole file. The second starts at 600000, the length of the
  // partial that the cut transfer left.
  EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{std::nullopt, "bytes=600000-"}));
  EXPECT_EQ(read(final_file("a")), *body_a);
  EXPECT_EQ(state_events(), (std::vector<std::string>{"a:download_started", "a:verifying", "a:downloaded"}));
}

TEST_F(TaskTest, AWrongDigestFailsEveryAttemptFromTheStart) {
  make_manager();
  auto changed = std::make_shared<std::string>(*body_a);
  (*changed)[kSizeA / 2] ^= 0x01;
  // One flipped bit in the middle leaves the size right, so only the digest can tell the files
  // apart.
  server.handle(hub_path("a"), vocarin::testing::file_handler(vocarin::testing::whole_file(changed)));
  const std::string text =
      "Не удалось скачать модель: Download verification failed for model a: file is corrupt. Please retry.";
  auto result = download("a");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), text);
  std::vector<std::optional<std::string>> ranges;
  for (const auto& r : server.requests()) ranges.push_back(r.header("Range"));
  // Each of the three requests lacks a Range header, because a mismatch removes the partial and
  // leaves nothing to resume.
  EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>(3, std::nullopt)));
  EXPECT_EQ(manager->download_state("a"), DownloadState::Failed(text));
  EXPECT_EQ(manager->list_models("")[0].status, ModelStatus::failed);
  EXPECT_EQ(state_events().back(), "a:failed " + text);
  EXPECT_FALSE(fs::exists(final_file("a")));
  EXPECT_FALSE(fs::exists(partial("a")));
}

TEST_F(TaskTest, ALinkAtTheFinalNameIsReplacedAndItsTargetKept) {
  make_manager();
  server.handle(hub_path("a"), vocarin::testing::file_handler(vocarin::testing::whole_file(body_a)));
  fs::create_directories(models());
  const fs::path outside = dir / "outside.gguf";
  std::ofstream(outside, std::ios::binary) << "the user's own file";
  // Renaming onto a link replaces the link itself and does not follow it. Writing through the
  // final name would instead overwrite the file outside the models folder.
  fs::create_symlink(outside, final_file("a"));
  ASSERT_TRUE(download("a"));
  EXPECT_FALSE(fs::is_symlink(final_file("a")));
  EXPECT_EQ(read(final_file("a")), *body_a);
  EXPECT_EQ(read(outside), "the user's own file");
}

TEST_F(TaskTest, TwoModelsDownloadAtOnce) {
  make_manager();
  auto gate_a = std::make_shared<Gate>();
  auto gate_b = std::make_shared<Gate>();
  server.handle(hub_path("a"), vocarin::testing::file_handler(
                                   vocarin::testing::held_body(body_a, gate_a, 1000)));
  server.handle(hub_path("b"), vocarin::testing::file_handler(
                                   vocarin::testing::held_body(body_b, gate_b, 1000)));
  auto a = download_async("a");
  auto b = download_async("b");
  // Both transfers must reach their gates before either is released. If one download waited for
  // the other to end, the second gate would not be reached.
  ASSERT_TRUE(gate_a->wait_reached());
  ASSERT_TRUE(gate_b->wait_reached());
  EXPECT_TRUE(manager->is_downloading("a"));
  EXPECT_TRUE(manager->is_downloading("b"));
  gate_a->release();
  gate_b->release();
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(read(final_file("a")), *body_a);
  EXPECT_EQ(read(final_file("b")), *body_b);
}

}  // namespace
}  // namespace vocarin::models

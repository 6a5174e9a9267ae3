// The install flow in process against the loopback server: the gate, the
// pending update, the progress events, the signature and digest checks,
// the busy test and the unload after the download, the unmute before the
// start. The installer really starts (a small script); the end of the
// process is replaced by a note.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "diagnostics/diagnostics.hpp"
#include "platform/files/fake_files.hpp"
#include "updater/install.hpp"
#include "updater/tests/update_kit.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vocarin::testing::Gate;
using vocarin::testing::Route;
using vocarin::testing::UpdateApp;
using vocarin::testing::UpdateServer;
namespace updater = vocarin::updater;
namespace fs = std::filesystem;

// Runs the install on the test's own process, so the marker file and started_ are the two signs of
// a start: the first written by the script, the second set by the hook that stands in for the end
// of the process.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    marker_ = fs::temp_directory_path() / ("installer-marker-" + std::to_string(::getpid()));
    // A marker left by an earlier process with the same id would otherwise count as a start.
    fs::remove(marker_);
    ::setenv("VOCARIN_FAKE_INSTALLER_MARKER", marker_.c_str(), 1);
    installer_ = vocarin::testing::fake_installer_script();
  }
  ~InstallTest() override { fs::remove(marker_); }

  // The installer wrote its marker (it runs detached: wait a little).
  bool installer_ran() const {
    // Waits at most 500 times 10 ms, about 5 seconds, and returns as soon as the file appears. The
    // script renames it into place, so its text can be read at once.
    for (int i = 0; i < 500 && !fs::exists(marker_); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(marker_);
  }
  std::string marker_text() const {
    std::ifstream in(marker_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Without this hook a successful install would end the test process itself. The lambda keeps a
  // pointer to the fixture, so the options must not outlive the test.
  updater::InstallOptions noting_the_start() {
    updater::InstallOptions o;
    o.after_start = [this] { started_ = true; };
    return o;
  }

  UpdateServer server_;
  fs::path marker_;
  std::string installer_;
  // Atomic because an install may run on a thread the test starts, while the test body reads the
  // flag.
  std::atomic<bool> started_{false};
};

TEST_F(InstallTest, ANewerVersionIsCheckedDownloadedVerifiedAndStarted) {
  server_.offer("2.0.0", installer_);
  // The policy names the offered version, so its digest is compared and has to match for the
  // install to go on.
  server_.serve_policy("2.0.0", vocarin::testing::sha256_hex(installer_));
  UpdateApp app(server_);
  auto result = updater::update_download_install(app.handle(), noting_the_start());
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(started_);
  ASSERT_TRUE(installer_ran());
  const std::string text = marker_text();
  EXPECT_NE(text.find("args 0 /"), std::string::npos) << text;  // its absolute path alone
  EXPECT_NE(text.find("folder 700\n"), std::string::npos) << text;
  EXPECT_NE(text.find("file 700\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sha256 " + vocarin::testing::sha256_hex(installer_)), std::string::npos) << text;
  // Engine unloaded and the playback device restored before the start.
  EXPECT_EQ(app.service().unloads.load(), 1);
  EXPECT_EQ(app.mute->unmutes.load(), 1);
  EXPECT_TRUE(app.updates->install_running());  // the program would end now
  auto progress = app.payloads("update-progress-event");
  ASSERT_FALSE(progress.empty());
  // The last event must report the full size in both fields, so a listener sees the download reach
  // its end.
  EXPECT_EQ(progress.back()["downloaded"], static_cast<double>(installer_.size()));
  EXPECT_EQ(progress.back()["total"], static_cast<double>(installer_.size()));
}

TEST_F(InstallTest, TheGateRefusesASecondInstallAndARunningDictation) {
  server_.offer("2.0.0", installer_);
  UpdateApp app(server_);

  // Stands for a dictation in progress. The refusal must come before any request is sent, and must
  // not leave the install marked as running, or later attempts would be refused too.
  app.service().begin_engine_use();
  auto busy = updater::update_download_install(app.handle(), noting_the_start());
  EXPECT_EQ(busy.error(), "Идёт запись или распознавание: обновите после завершения.");
  EXPECT_EQ(server_.server.request_count(), 0u);
  EXPECT_FALSE(app.updates->install_running());
  app.service().end_engine_use();

  // The first install holds in the middle of its download.
  Route held = Route::ok(installer_);
  // The server stops after 10 bytes of the body until the gate is released. Once wait_reached
  // returns, the first install is surely inside its download, so the second call meets it without
  // any timing guess.
  held.after_body = std::make_shared<Gate>();
  held.hold_after_bytes = 10;
  // Replaces the plain route that offer set up; the manifest still points to the same path. This
  // has to happen before the thread starts.
  server_.server.route("/installer", held);
  std::expected<void, std::string> first;
  std::thread t([&] { first = updater::update_download_install(app.handle(), noting_the_start()); });
  ASSERT_TRUE(held.after_body->wait_reached());
  auto second = updater::update_download_install(app.handle(), noting_the_start());
  EXPECT_EQ(second.error(), "Обновление уже устанавливается");
  // The refused second call must not clear the mark that belongs to the first one.
  EXPECT_TRUE(app.updates->install_running());
  held.after_body->release();
  t.join();
  EXPECT_TRUE(first) << first.error();
}

TEST_F(InstallTest, APendingUpdateIsInstalledWithoutAnotherCheckAndNothingNewerIsSaid) {
  UpdateApp app(server_);
  server_.offer_nothing_newer();
  auto none = updater::update_download_install(app.handle(), noting_the_start());
  EXPECT_EQ(none.error(), "Новых версий нет");
  EXPECT_FALSE(app.updates->install_running());
  EXPECT_EQ(server_.requests_for("/releases/latest.json"), 1u);

  // Unannounced length: every event has no total and a growing count.
  Route unannounced;
  // The two parts join to the exact installer bytes, so a signature over the whole still fits
  // although the body arrives in pieces.
  unannounced.body_parts = {installer_.substr(0, 40), installer_.substr(40)};
  server_.server.route("/chunked", unannounced);
  // Puts the update in place directly, with its own address and signature. The manifest still
  // offers nothing newer, so an install that succeeds can only have used this entry.
  app.updates->set_pending_update({"2.0.0", {}, {}, server_.server.url("/chunked"), server_.signer.sign(installer_),
                                   {"Accept: application/json"}, false});
  ASSERT_TRUE(updater::update_download_install(app.handle(), noting_the_start()));
  EXPECT_EQ(server_.requests_for("/releases/latest.json"), 1u);  // no new check
  auto progress = app.payloads("update-progress-event");
  ASSERT_FALSE(progress.empty());
  double last = 0;
  for (const auto& p : progress) {
    EXPECT_TRUE(p["total"].is_null()) << p;
    // The comparison is strict and starts from 0, so an event that reports no new bytes fails as
    // well as one that goes backwards.
    EXPECT_GT(p["downloaded"].get<double>(), last);
    last = p["downloaded"].get<double>();
  }
  EXPECT_EQ(last, static_cast<double>(installer_.size()));
  EXPECT_TRUE(app.updates->pending_update().has_value());  // left in place
}

TEST_F(InstallTest, SignatureAndDigestFailuresStartNothing) {
  // A valid signer whose key is not the one the application is configured with.
  vocarin::testing::UpdateSigner stranger;
  struct Case {
    const char* name;
    std::string signature;          // empty: the right one
    std::string policy_version;     // the version the signed policy names
    bool change_policy_digest;
    std::string expected;           // empty: installs
    bool diagnostics_entry;
  };
  // The second case has a good signature, but the policy for 2.0.0 carries the digest of the
  // installer plus "x", so only the digest check can stop it. The third has the same wrong digest
  // under 3.0.0 while 2.0.0 is offered, so the digest is skipped and the install succeeds.
  const std::vector<Case> cases{
      {"another key", stranger.sign(installer_), "2.0.0", false,
       "Не удалось скачать обновление: подпись обновления не подошла.", false},
      {"digest differs", "", "2.0.0", true, std::string(updater::kDigestMismatch), true},
      {"another version is not compared", "", "3.0.0", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker_);
    // The fixture is shared by all cases, so a start noted in one would otherwise be seen in the
    // next.
    started_ = false;
    server_.offer("2.0.0", installer_, c.signature.empty() ? std::nullopt : std::optional(c.signature));
    server_.serve_policy(c.policy_version,
                         vocarin::testing::sha256_hex(c.change_policy_digest ? installer_ + "x" : installer_));
    // A new application for each case, so the pending update, the unload count and the running
    // mark do not carry over.
    UpdateApp app(server_);
    // The error list is not part of the application built above and may already hold entries, so a
    // case that should add none compares the size with this one.
    const auto before = vocarin::diagnostics::error_list().snapshot(platform::clock::now()).size();
    auto result = updater::update_download_install(app.handle(), noting_the_start());
    const auto entries = vocarin::diagnostics::error_list().snapshot(platform::clock::now());
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << result.error();
      EXPECT_TRUE(installer_ran());
      // After a success the install stays marked as running, so the checks below hold for failures
      // only.
      continue;
    }
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_FALSE(started_);
    EXPECT_FALSE(app.updates->install_running());
    // Both checks come before the unload, so a rejected installer leaves the engine loaded.
    EXPECT_EQ(app.service().unloads.load(), 0);
    if (c.diagnostics_entry) {
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries.front().source, "обновление");
      EXPECT_EQ(entries.front().message, "installer digest does not match the signed policy");
    } else {
      EXPECT_EQ(entries.size(), before);
    }
  }
}

// The busy test is made twice, at the gate and after the download, because a recognition can begin
// in between. The second half passes both tests and is stopped by the unload itself.
TEST_F(InstallTest, BusyAgainAfterTheDownloadOrAnEngineThatWillNotUnload) {
  Route held = Route::ok(installer_);
  held.after_body = std::make_shared<Gate>();
  held.hold_after_bytes = 10;
  server_.offer("2.0.0", installer_);
  server_.server.route("/installer", held);
  UpdateApp app(server_);
  std::expected<void, std::string> result;
  std::thread t([&] { result = updater::update_download_install(app.handle(), noting_the_start()); });
  ASSERT_TRUE(held.after_body->wait_reached());
  // Done only after the server reports the held download: the gate has been passed by then, so the
  // refusal must come from the later test.
  app.service().begin_engine_use();  // a recognition that began before the install
  held.after_body->release();
  t.join();
  EXPECT_EQ(result.error(), "Идёт запись или распознавание: обновите после завершения.");
  EXPECT_FALSE(app.updates->install_running());
  app.service().end_engine_use();

  server_.server.route("/installer", Route::ok(installer_));
  // The engine is free again, so the install reaches the unload, and the text of the refusal is
  // answered unchanged.
  app.service().unload_refusal = "Идёт распознавание: выгрузка невозможна";
  result = updater::update_download_install(app.handle(), noting_the_start());
  EXPECT_EQ(result.error(), "Идёт распознавание: выгрузка невозможна");
  // The unmute follows the unload, so a refused unload leaves the playback device as it was.
  EXPECT_EQ(app.mute->unmutes.load(), 0);
  EXPECT_FALSE(started_);
  EXPECT_FALSE(app.updates->install_running());
}

TEST_F(InstallTest, AnInstallerThatDoesNotReadBackOrIsNoProgramStartsNothing) {
  auto files = std::make_shared<platform::files::FakeFiles>();
  // The installer is downloaded and verified, but reading the stored file fails, so it must not be
  // started.
  files->fail({platform::files::FileOp::read, 0, "", -1});
  server_.offer("2.0.0", installer_);
  UpdateApp app(server_, [files](const desktop::AppHandle& a) {
    a.register_state(std::shared_ptr<platform::files::FileSystem>(files));
  });
  auto changed = updater::update_download_install(app.handle(), noting_the_start());
  // Only the prefix is compared; the rest depends on how the read failure is worded.
  EXPECT_TRUE(changed.error().starts_with("Не удалось установить обновление: ")) << changed.error();
  EXPECT_FALSE(started_);
  EXPECT_FALSE(app.updates->install_running());
  // File reads work again, so the next failure can only come from the bytes served.
  files->clear_faults();

  // offer signs these bytes with the right key, so they pass the signature check and fail only
  // when started as a program.
  const std::string garbage(4096, '\x7f');
  server_.offer("2.0.0", garbage);
  // The failed install left its update pending, with a signature over the script. Without this
  // call that signature would be checked against the new bytes, and the test would see a signature
  // error instead.
  app.updates->clear_pending_update();
  auto no_program = updater::update_download_install(app.handle(), noting_the_start());
  EXPECT_EQ(no_program.error(), "Не удалось установить обновление: неизвестная ошибка.");
  EXPECT_FALSE(started_);
  EXPECT_FALSE(app.updates->install_running());
}

}  // namespace

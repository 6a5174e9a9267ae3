// The real end of an install, in a child process running the headless
// application: the installer starts from a private folder and the process
// ends with code 0 and no answer; a failed install leaves it running with
// its tray and window.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kit/process.hpp"
#include "updater/tests/update_kit.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vocarin::testing::UpdateServer;

// What one child run left behind: code stays -1 until run_command returns, and out is the text the
// tests compare.
struct Host {
  int code = -1;
  std::string out;
};

// Each test gets its own server and a folder named after the process id, so parallel test
// processes do not share files. The marker path reaches the installer through the environment,
// which the child inherits, so it has to be set before run.
class InstallHostTest : public ::testing::Test {
 protected:
  InstallHostTest() {
    folder_ = fs::temp_directory_path() / ("install-host-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    marker_ = folder_ / "marker";
    ::setenv("VOCARIN_FAKE_INSTALLER_MARKER", marker_.c_str(), 1);
    // The temporary stream closes at the end of this statement, so the certificate is completely
    // on disk before a child reads it.
    std::ofstream(folder_ / "ca.pem") << server_.server.ca_pem();
  }
  ~InstallHostTest() override { fs::remove_all(folder_); }

  Host run(bool tamper = false) {
    std::vector<std::string> argv{VOCARIN_INSTALL_HOST, server_.manifest_url(), (folder_ / "ca.pem").string(),
                                  server_.signer.key_text()};
    if (tamper) argv.push_back("--tamper-read");
    Host h;
    h.code = testkit::run_command(argv, &h.out);
    return h;
  }
  // The installer can outlive the host, so this polls for up to 500 times 10 ms, about 5 seconds.
  // The script writes a .tmp file and renames it, so a marker that exists is complete.
  bool installer_ran() const {
    for (int i = 0; i < 500 && !fs::exists(marker_); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(marker_);
  }

  UpdateServer server_;
  fs::path folder_, marker_;
  const std::string installer_ = vocarin::testing::fake_installer_script();
};

TEST_F(InstallHostTest, TheVerifiedInstallerStartsFromAPrivateFolderAndTheProgramEnds) {
  server_.offer("2.0.0", installer_);
  server_.serve_policy("2.0.0", vocarin::testing::sha256_hex(installer_));
  Host h = run();
  EXPECT_EQ(h.code, 0) << h.out;
  EXPECT_EQ(h.out.find("answer"), std::string::npos) << h.out;
  ASSERT_TRUE(installer_ran());
  std::ifstream in(marker_);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("args 0 /"), std::string::npos) << text;
  // The three lines must stand next to each other: owner-only modes on folder and file, and a
  // digest showing that the bytes run are the bytes served.
  EXPECT_NE(text.find("folder 700\nfile 700\nsha256 " + vocarin::testing::sha256_hex(installer_)), std::string::npos)
      << text;
}

TEST_F(InstallHostTest, AFailedInstallAnswersAndTheProgramKeepsItsTrayAndWindow) {
  struct Case {
    const char* name;
    std::string served;  // the bytes the server sends for the signed installer
    std::string signed_bytes;
    bool tamper_read;
    std::string answer;
  };
  std::string changed = installer_;
  // Flips one bit in the middle and keeps the length, so only the signature over the content can
  // tell the difference.
  changed[changed.size() / 2] ^= 0x20;
  // Signed over these same bytes, so the signature check passes and the failure comes from
  // starting it.
  const std::string no_program(2048, '\x01');
  const std::vector<Case> cases{
      {"one changed byte", changed, installer_, false, "Не удалось скачать обновление: подпись обновления не подошла."},
      {"does not read back", installer_, installer_, true, "Не удалось установить обновление: неизвестная ошибка."},
      {"no program", no_program, no_program, false, "Не удалось установить обновление: неизвестная ошибка."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker_);
    server_.offer("2.0.0", c.served, server_.signer.sign(c.signed_bytes));
    // The policy names 3.0.0 while 2.0.0 is offered, so its made-up digest is not compared and
    // each case fails for its own reason.
    server_.serve_policy("3.0.0", std::string(64, 'a'));
    Host h = run(c.tamper_read);
    EXPECT_EQ(h.code, 3) << h.out;
    // Compares the whole output, so a second answer or any extra line also fails the test.
    EXPECT_EQ(h.out, "answer " + c.answer + "\nalive tray=1 window=1\n");
    EXPECT_FALSE(fs::exists(marker_));
  }
}

}  // namespace

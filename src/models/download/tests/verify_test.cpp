// The digest check of a downloaded file: what it logs, reports, removes and
// answers.
#include <gtest/gtest.h>

#include <fstream>

#include "kit/https_server/file_routes.hpp"
#include "models/download/verify.hpp"
#include "platform/files/fake_files.hpp"
#include "platform/log/log.hpp"

namespace vocarin::models {
namespace {

namespace fs = std::filesystem;
using platform::files::FakeFiles;
using platform::files::FileOp;

// Each test starts with an intact file and its true digest, then damages the file, the digest or
// the file system. The log sink collects what the check writes meanwhile.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::files::create_private_folder();
    ASSERT_TRUE(made);
    dir = *made;
    // The name contains ".partial", the text by which the faults below pick their file.
    path = dir / "m.gguf.partial";
    // 200,000 bytes are three blocks of 65,536 and a rest of 3,392, so the hash has to be carried
    // over several reads.
    body = vocarin::testing::seeded_body(200'000, 7);
    digest = vocarin::testing::sha256_hex(body);
    std::ofstream(path, std::ios::binary) << body;
  }
  void TearDown() override { fs::remove_all(dir); }

  // The model id is fixed to "m", which appears in the expected texts. Only the kind of each phase
  // is kept, in the order reported.
  std::expected<void, std::string> check(platform::files::FileSystem& files, const std::string& expected) {
    return sha256_file(files, path, expected, "m", [this](const DownloadPhase& p) { phases.push_back(p.kind); });
  }

  fs::path dir, path;
  std::string body, digest;
  std::vector<DownloadPhase::Kind> phases;
  platform::log::CaptureSink log;
};

TEST_F(VerifyTest, MatchingFileIsVerifiedAndKept) {
  ASSERT_TRUE(check(platform::files::real_files(), digest));
  EXPECT_EQ(phases, (std::vector{DownloadPhase::Kind::Verifying, DownloadPhase::Kind::Downloading}));
  auto records = log.matching("SHA256 verified for model m", kDownloadLogTarget);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::Info);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(VerifyTest, OneChangedByteLogsBothDigestsAndRemovesTheFile) {
  std::string changed = body;
  // Byte 123,456 lies in the second block, and the size stays the same, so a check of the length
  // or of the first block alone would miss it.
  changed[123'456] ^= 1;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
  auto result = check(platform::files::real_files(), digest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download verification failed for model m: file is corrupt. Please retry.");
  // Without a match the phase does not go back to Downloading.
  EXPECT_EQ(phases, std::vector{DownloadPhase::Kind::Verifying});
  const std::string warning = "SHA256 mismatch for model m: expected " + digest + ", got " +
                              vocarin::testing::sha256_hex(changed);
  auto records = log.matching(warning, kDownloadLogTarget);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, warning);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(VerifyTest, UpperCaseDigestNeverMatches) {
  std::string upper = digest;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A digest made only of figures would have no upper case, and the test would then prove nothing.
  ASSERT_NE(upper, digest);
  auto result = check(platform::files::real_files(), upper);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download verification failed for model m: file is corrupt. Please retry.");
}

TEST_F(VerifyTest, UnreadableFilesGiveTheFailedToVerifyText) {
  // Here the open fails. The removal that follows finds no file either, but its failure is dropped
  // and the text names the reason of the open.
  fs::remove(path);
  auto missing = check(platform::files::real_files(), digest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to verify download for model m: No such file or directory. Please retry.");

  // A read that fails half-way: the file goes too.
  std::ofstream(path, std::ios::binary) << body;
  FakeFiles files;
  // The open succeeds and the read returns EIO, which takes the other way into the same error
  // text.
  files.fail({FileOp::input_read, EIO, ".partial", 1, 0});
  auto failed = check(files, digest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to verify download for model m: Input/output error. Please retry.");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(VerifyTest, ThrowingReadIsAPanicAndKeepsTheFile) {
  FakeFiles files;
  // The last argument makes the fault throw instead of returning an error.
  files.fail({FileOp::input_read, 0, ".partial", 1, 0, true});
  auto result = check(files, digest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "SHA256 task panicked: injected fault");
  EXPECT_EQ(phases, std::vector{DownloadPhase::Kind::Verifying});
  // The exception leaves the check before any removal. Nothing was learned about the bytes, so
  // they stay for another attempt.
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace vocarin::models

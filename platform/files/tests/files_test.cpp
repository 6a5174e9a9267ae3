/*
 * Checks reading, atomic replacement, renaming, folder creation and streamed input and output
 * against real files in a temporary folder made afresh for each test. Some tests call real_files()
 * and compare the outcome with errno codes and strerror text. Others pass a FakeFiles, which still
 * works on the disk but logs its calls and fails on demand. Content is mostly prepared and
 * inspected with the fixture's put and get, which use standard streams instead of the interface
 * under test.
 */
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/files/fake_files.hpp"
#include "platform/files/files.hpp"

namespace fs = std::filesystem;
using namespace platform::files;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir may be
    // set only after the call.
    std::string tmpl = (fs::temp_directory_path() / "files_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  static void put(const fs::path& p, const std::string& bytes) {
    // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before a test goes on. Existing content is replaced.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string get(const fs::path& p) {
    // A file that cannot be opened also yields an empty string, so tests that care about absence
    // check fs::exists as well.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir;
};

TEST_F(FilesTest, ReadsWholeFilesAndPassesSystemErrorsOn) {
  // The explicit length keeps the bytes after the NUL; without it the string would end after "a".
  const std::string bytes("a\0b\xff\n", 5);
  put(dir / "f", bytes);
  put(dir / "empty", "");
  EXPECT_EQ(real_files().read_file(dir / "f").value(), bytes);
  EXPECT_EQ(real_files().read_file(dir / "empty").value(), "");

  auto missing = real_files().read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().message, std::strerror(ENOENT));

  // A folder is there but unreadable as a file, so it must not be reported as not found.
  auto folder = real_files().read_file(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  EXPECT_FALSE(folder.error().not_found());
}

TEST_F(FilesTest, AtomicReplaceWritesFlushesRenamesThenFlushesFolder) {
  const fs::path target = dir / "settings.json";
  put(target, "old");
  FakeFiles fake;
  ASSERT_TRUE(replace_file_atomically(fake, target, "new content"));
  EXPECT_EQ(get(target), "new content");
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));

  auto calls = fake.calls();
  // The exact count shows that this overload does not call create_folders, unlike the one that
  // takes a temporary name.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, FileOp::write);
  EXPECT_EQ(calls[0].path, dir / "settings.json.tmp");
  EXPECT_EQ(calls[1].op, FileOp::rename_replacing);
  EXPECT_EQ(calls[1].path, dir / "settings.json.tmp");
  EXPECT_EQ(calls[1].to, target);
  // On POSIX systems a rename is sure to survive a crash only once the containing folder is
  // flushed, so this step has to come last.
  EXPECT_EQ(calls[2].op, FileOp::sync_folder);
  EXPECT_EQ(calls[2].path, dir);

  // A new file needs no earlier one.
  ASSERT_TRUE(replace_file_atomically(real_files(), dir / "fresh", ""));
  EXPECT_TRUE(fs::exists(dir / "fresh"));
}

TEST_F(FilesTest, FailedStepsKeepTheOldContentAndRemoveTheTemporaryFile) {
  struct Case {
    const char* name;
    FakeFiles::Fault fault;
    bool ok;
    const char* content_after;
  };
  // A fault lists the operation, the errno code, the path suffix, how many calls fail and how many
  // bytes get through first. The first row lets 3 bytes of "fresh" into t.tmp before ENOSPC, and
  // the target must still read "old".
  const Case cases[] = {
      {"write fails part-way", {FileOp::write, ENOSPC, ".tmp", 1, 3}, false, "old"},
      {"write fails at once", {FileOp::write, EACCES, "", 1, 0}, false, "old"},
      {"rename fails", {FileOp::rename_replacing, EXDEV, "", 1, 0}, false, "old"},
      {"folder flush fails after the rename", {FileOp::sync_folder, EIO, "", 1, 0}, true, "fresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / "t";
    // The rows share one path, so each starts by restoring the old content.
    put(target, "old");
    FakeFiles fake;
    fake.fail(c.fault);
    auto r = replace_file_atomically(fake, target, "fresh");
    // After the rename the new content is already in place, so a failed folder flush still counts
    // as success; failures before that point are reported.
    EXPECT_EQ(bool(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().code, c.fault.code);
      EXPECT_EQ(r.error().message, std::strerror(c.fault.code));
    }
    EXPECT_EQ(get(target), c.content_after);
    EXPECT_FALSE(fs::exists(dir / "t.tmp"));
  }
}

TEST_F(FilesTest, RenameOntoANonEmptyFolderFailsWithTheSystemText) {
  const fs::path target = dir / "target";
  fs::create_directories(target / "inside");
  auto r = replace_file_atomically(real_files(), target, "x");
  ASSERT_FALSE(r);
  // The exact code is left open; the test only ties the message to whichever code the system
  // returned.
  EXPECT_EQ(r.error().message, std::strerror(r.error().code));
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST_F(FilesTest, RenameWithoutReplacingNeverOverwrites) {
  put(dir / "a", "A");
  put(dir / "b", "B");
  // A plain POSIX rename would silently replace "b", so both files are checked afterwards.
  auto r = real_files().rename_noreplace(dir / "a", dir / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EEXIST);
  EXPECT_EQ(get(dir / "a"), "A");
  EXPECT_EQ(get(dir / "b"), "B");

  ASSERT_TRUE(real_files().rename_noreplace(dir / "a", dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(get(dir / "c"), "A");
}

TEST_F(FilesTest, MoveAsideTakesTheFirstFreeName) {
  put(dir / "s", "current");
  put(dir / "s.bak-7", "first");
  put(dir / "s.bak-7.1", "second");
  // The wanted name and its ".1" form are both taken, so the search must go on to ".2" without
  // touching either.
  auto moved = move_aside(real_files(), dir / "s", dir / "s.bak-7");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir / "s.bak-7.2");
  EXPECT_EQ(get(dir / "s.bak-7"), "first");
  EXPECT_EQ(get(dir / "s.bak-7.1"), "second");
  EXPECT_EQ(get(dir / "s.bak-7.2"), "current");

  // The source is gone by now. That has to end the search with an error, not look like one more
  // occupied name.
  auto again = move_aside(real_files(), dir / "s", dir / "s.bak-7");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().not_found());
}

TEST_F(FilesTest, RemoveAndCreateFolders) {
  put(dir / "f", "x");
  EXPECT_TRUE(real_files().is_regular_file(dir / "f"));
  EXPECT_FALSE(real_files().is_regular_file(dir));
  ASSERT_TRUE(real_files().remove_file(dir / "f"));
  EXPECT_FALSE(real_files().exists(dir / "f"));
  EXPECT_TRUE(real_files().remove_file(dir / "f").error().not_found());

  ASSERT_TRUE(real_files().create_folders(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  // Folders that already exist count as success, whereas removing a missing file above is an
  // error.
  EXPECT_TRUE(real_files().create_folders(dir / "a" / "b"));

  put(dir / "file", "x");
  // A regular file stands where a parent folder is needed.
  auto blocked = real_files().create_folders(dir / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, std::strerror(blocked.error().code));
}

TEST_F(FilesTest, FaultsMatchByPathSuffixAndCount) {
  put(dir / "keep", "k");
  FakeFiles fake;
  // A count of -1 never runs out, and the suffix keeps this fault away from "keep" although the
  // operation is the same.
  fake.fail({FileOp::read, EIO, "other", -1, 0});
  // Two failures are allowed for, so the third read reaches the disk and returns "k".
  fake.fail({FileOp::read, EACCES, "keep", 2, 0});
  EXPECT_EQ(fake.read_file(dir / "keep").error().code, EACCES);
  EXPECT_EQ(fake.read_file(dir / "keep").error().code, EACCES);
  EXPECT_EQ(fake.read_file(dir / "keep").value(), "k");
  // This file was never created, so getting EIO instead of ENOENT shows that the fault replaces
  // the real result.
  EXPECT_EQ(fake.read_file(dir / "other").error().code, EIO);
  EXPECT_EQ(fake.read_file(dir / "other").error().code, EIO);
  // Calls that failed are logged too: three for "keep" and two for "other".
  EXPECT_EQ(fake.calls().size(), 5u);
}

TEST_F(FilesTest, AtomicReplaceWithItsOwnTemporaryNameCreatesTheFolder) {
  const fs::path target = dir / "a" / "b" / "update-policy.json";
  const fs::path tmp = dir / "a" / "b" / "update-policy.tmp";
  FakeFiles fake;
  // Neither "a" nor "b" exists yet, so this overload has to create the folders before it writes
  // the temporary file.
  ASSERT_TRUE(replace_file_atomically(fake, target, tmp, "new"));
  EXPECT_EQ(get(target), "new");
  EXPECT_FALSE(fs::exists(tmp));
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, FileOp::create_folders);
  EXPECT_EQ(calls[1].path, tmp);
  EXPECT_EQ(calls[2].to, target);

  // A folder in the way of the temporary name: the system's text, the old
  // content kept.
  fs::create_directory(tmp);
  auto blocked = replace_file_atomically(real_files(), target, tmp, "newer");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, EISDIR);
  EXPECT_EQ(get(target), "new");
}

TEST_F(FilesTest, PrivateFoldersAndNewFilesRefuseWhatIsThereAlready) {
  auto folder = create_private_folder();
  ASSERT_TRUE(folder) << folder.error().message;
  struct stat st{};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());

  const fs::path file = *folder / "installer";
  ASSERT_TRUE(write_new_file(file, "#!/bin/sh\n"));
  EXPECT_EQ(get(file), "#!/bin/sh\n");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = write_new_file(file, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(get(file), "#!/bin/sh\n");

  // The link points to a name that does not exist. Following it would create "elsewhere", so the
  // refusal and the missing file are both checked.
  const fs::path link = *folder / "link";
  fs::create_symlink(dir / "elsewhere", link);
  auto through_link = write_new_file(link, "x");
  ASSERT_FALSE(through_link);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  // TearDown removes only dir, so the private folder is removed here.
  fs::remove_all(*folder);
}

TEST_F(FilesTest, StreamedFilesTakeOnlyARegularFile) {
  const fs::path target = dir / "target";
  put(target, "keep");
  const fs::path link = dir / "link", fifo = dir / "fifo", sock = dir / "sock";
  fs::create_symlink(target, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array. The strict comparison leaves room for the terminating NUL that
  // strcpy adds.
  ASSERT_LT(sock.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, sock.c_str());
  // Binding creates the socket's file, which stays in the folder after the descriptor is closed.
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(s);

  const std::string loop = std::strerror(ELOOP);
  const struct Row {
    fs::path path;
    std::string error;
  } rows[] = {
      {link, loop},
      {fifo, fifo.string() + " is not a regular file"},
      {sock, sock.string() + " is not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.filename().string());
    // None of these waits for a peer: a blocking open of the FIFO would
    // hang here.
    EXPECT_EQ(real_files().open_output(row.path, true).error().message, row.error);
    // The flag selects appending when true and truncating when false. Truncating through the link
    // would empty the target, which the last check would notice.
    EXPECT_EQ(real_files().open_output(row.path, false).error().message, row.error);
    EXPECT_EQ(real_files().open_input(row.path).error().message, row.error);
    // The link's target holds 4 bytes, so a length of 0 shows that links are not followed here
    // either.
    EXPECT_EQ(regular_file_length(real_files(), row.path), 0u);
  }
  EXPECT_EQ(get(target), "keep");
}

TEST_F(FilesTest, StreamedFilesAppendOrTruncateAndReadBack) {
  const fs::path file = dir / "model.partial";
  put(file, "abc");
  {
    auto out = real_files().open_output(file, true);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_TRUE((*out)->write("def"));
    ASSERT_TRUE((*out)->sync());
    ASSERT_TRUE((*out)->close());
    EXPECT_TRUE((*out)->close()) << "a second close does nothing";
  }
  EXPECT_EQ(get(file), "abcdef");
  {
    auto out = real_files().open_output(file, false);
    ASSERT_TRUE(out);
    ASSERT_TRUE((*out)->write(std::string(70000, 'z')));
  }  // closed unchecked by the destructor
  EXPECT_EQ(get(file), std::string(70000, 'z'));

  auto in = real_files().open_input(file);
  ASSERT_TRUE(in);
  // The buffer is smaller than the 70000 bytes, so one read cannot return them all; a read of 0
  // bytes marks the end.
  std::vector<char> buffer(65536);
  std::size_t total = 0;
  for (;;) {
    auto n = (*in)->read(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 70000u);

  EXPECT_EQ(real_files().open_input(dir / "none").error().code, ENOENT);
  EXPECT_EQ(real_files().open_input(dir).error().code, EISDIR);
  // Opening for output does not create missing parent folders.
  EXPECT_EQ(real_files().open_output(dir / "no" / "such", false).error().message, std::strerror(ENOENT));
  EXPECT_EQ(real_files().open_output(dir, true).error().code, EISDIR);

  EXPECT_EQ(regular_file_length(real_files(), file), 70000u);
  EXPECT_EQ(regular_file_length(real_files(), dir / "none"), 0u);

  auto free = real_files().free_bytes(dir);
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(real_files().free_bytes(dir / "none").error().code, ENOENT);
}

TEST_F(FilesTest, StreamedFileFaultsPartialWritesAndThrowingReads) {
  const fs::path file = dir / "model.partial";
  FakeFiles fake;
  // Two bytes of "12345" get through before the failure. The fault is then spent, so "6" is
  // written normally and the file holds "126".
  fake.fail({FileOp::output_write, ENOSPC, ".partial", 1, 2});
  fake.fail({FileOp::output_close, EIO, ".partial", 1, 0});
  {
    auto out = fake.open_output(file, false);
    ASSERT_TRUE(out);
    auto failed = (*out)->write("12345");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, std::strerror(ENOSPC));
    ASSERT_TRUE((*out)->write("6"));
    EXPECT_EQ((*out)->close().error().code, EIO);
  }
  EXPECT_EQ(get(file), "126") << "the bytes before the failure and the later write";

  fake.fail({FileOp::input_read, EIO, ".partial", 1, 0});
  // Faults for the same operation are used up in the order they were added: first EIO, then this
  // one, whose last field makes the read throw.
  fake.fail({FileOp::input_read, 0, ".partial", 1, 0, true});
  auto in = fake.open_input(file);
  ASSERT_TRUE(in);
  std::array<char, 8> buffer{};
  EXPECT_EQ((*in)->read(buffer).error().code, EIO);
  EXPECT_THROW((void)(*in)->read(buffer), std::runtime_error);
  // The two failed reads consumed no input, so all 3 bytes are still there.
  EXPECT_EQ((*in)->read(buffer).value(), 3u);

  fake.fail({FileOp::free_bytes, EACCES, "", 1, 0});
  EXPECT_EQ(fake.free_bytes(dir).error().code, EACCES);
  EXPECT_TRUE(fake.free_bytes(dir));
  fake.fail({FileOp::open_output, EROFS, "", 1, 0});
  EXPECT_EQ(fake.open_output(file, true).error().code, EROFS);
}

}  // namespace


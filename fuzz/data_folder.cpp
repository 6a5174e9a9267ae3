/*
 * Keeps one directory open for the object's lifetime and reaches it two ways: fd_ resolves names
 * for opening and unlinking, while entries_ is a stream that lists them and is rewound before each
 * pass. For each input the folder is emptied, the file written, and after the reader has run the
 * comparisons look at what is left. Failures in setup, emptying or writing abort the process,
 * while a file that cannot be compared just counts as different.
 */
#include "data_folder.hpp"

#include "fuzz_kit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fuzzkit {

namespace {

[[noreturn]] void broken(const char* what, const std::filesystem::path& path) {
  std::fprintf(stderr, "data folder: cannot %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::abort();
}

bool dot_entry(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

}  // namespace

DataFolder::DataFolder(std::string_view name, std::string_view file)
    : path_(scratch() / name), file_(file), file_path_(path_ / file) {
  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
  if (ec) broken("create", path_);
  fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) broken("open", path_);
  // fdopendir takes over the descriptor it is given and closedir closes it, so the stream gets a
  // duplicate and fd_ stays valid for openat and unlinkat.
  const int listing = ::dup(fd_);
  if (listing < 0 || (entries_ = ::fdopendir(listing)) == nullptr) broken("list", path_);
}

DataFolder::~DataFolder() {
  if (entries_ != nullptr) ::closedir(entries_);
  if (fd_ >= 0) ::close(fd_);
}

void DataFolder::empty() {
  ::rewinddir(entries_);
  while (const dirent* entry = ::readdir(entries_)) {
    if (dot_entry(entry->d_name)) continue;
    if (::unlinkat(fd_, entry->d_name, 0) == 0) continue;
    // Only the readers' files are expected here; a folder goes the slow way.
    std::error_code ec;
    // remove_all returns how many entries it deleted, so 0 is a failure even when ec is clear.
    if (errno != EISDIR || std::filesystem::remove_all(path_ / entry->d_name, ec) == 0 || ec)
      broken("remove", path_ / entry->d_name);
  }
  ::rewinddir(entries_);
  while (const dirent* entry = ::readdir(entries_)) {
    if (dot_entry(entry->d_name)) continue;
    // No call has failed at this point, so errno is set by hand to give the message a reason.
    errno = EEXIST;
    broken("empty", path_ / entry->d_name);
  }
}

void DataFolder::write(std::string_view bytes) {
  const int fd = ::openat(fd_, file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) broken("create", file_path_);
  // A write may take only part of the bytes: if 4 of 10 are taken, the view shrinks to the last 6.
  // Empty input skips the loop and leaves a zero-length file.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) broken("write", file_path_);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) broken("write", file_path_);
}

bool DataFolder::holds(const char* file, std::string_view bytes) {
  // openat ignores fd_ when the path is absolute, which is why a bare entry name and a full path
  // both work.
  const int fd = ::openat(fd_, file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == bytes.size();
  if (same) {
    buffer_.resize(bytes.size());
    std::size_t got = 0;
    while (got < buffer_.size()) {
      const ssize_t n = ::read(fd, buffer_.data() + got, buffer_.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // A file that shrank after fstat ends the loop early, and the length test below then reports
      // a difference.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    same = got == bytes.size() && std::string_view(buffer_) == bytes;
  }
  ::close(fd);
  return same;
}

bool DataFolder::holds_elsewhere(std::string_view bytes) {
  ::rewinddir(entries_);
  while (const dirent* entry = ::readdir(entries_)) {
    if (dot_entry(entry->d_name) || file_ == entry->d_name) continue;
    if (holds(entry->d_name, bytes)) return true;
  }
  return false;
}

}  // namespace fuzzkit

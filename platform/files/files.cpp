/*
 * Implements file access over POSIX calls and builds crash-resistant replacement on top of it.
 * Failures travel as values: the errno of a failed call becomes a `FileError` inside `Result`, and
 * callers pass it upward. `Descriptor` owns the descriptors in the file system and stream classes,
 * so early returns close them. Streamed files first pass through `open_regular`, which hands a
 * checked descriptor to the stream object. The replace and move-aside helpers use a `FileSystem`
 * reference rather than direct system calls, so a wrapper can observe or fail their steps.
 */
#include "platform/files/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform::files {

namespace fs = std::filesystem;

// Only ENOENT counts; a path whose parent is not a folder (ENOTDIR) is not reported as not found.
bool FileError::not_found() const { return code == ENOENT; }

FileError error_from_errno(int code) {
  return FileError{code, std::system_category().message(code)};
}

namespace {

// Must run before another call can change errno. In a `return`, the error is built before local
// `Descriptor` objects are destroyed, so their close cannot overwrite the code.
std::unexpected<FileError> last_error() { return std::unexpected(error_from_errno(errno)); }

// A mode from stat(2) describes a link's target, so `symbolic_link` can only result from lstat(2)
// or fstatat(2) with AT_SYMLINK_NOFOLLOW.
FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::folder;
  if (S_ISLNK(mode)) return FileKind::symbolic_link;
  return FileKind::other;
}

// Closes a descriptor once; the result of an explicit close is checked by
// the callers that care (a write's close can report a deferred error).
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // The field is cleared before closing, so the destructor will not close the number again. That
  // holds even when close fails: Linux has normally freed the descriptor by then, and another
  // thread may already have been given the same number.
  int release_and_close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// Holds no fields, so the shared instance from `real_files` needs no locking of its own.
class LinuxFiles final : public FileSystem {
 public:
  Result<std::string> read_file(const fs::path& path) override {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return last_error();
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return std::unexpected(error_from_errno(EISDIR));
    std::string bytes;
    // The size is only a hint to save reallocations. The loop below reads until `read` returns 0,
    // so a file that grows, shrinks or reports size 0 still yields what was actually read.
    if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }

  Result<void> write_file_synced(const fs::path& path, std::string_view bytes) override {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return last_error();
    const char* data = bytes.data();
    size_t left = bytes.size();
    // One write may accept fewer bytes than asked, so the pointer and the remainder advance by
    // `n`: with 10 bytes and n = 4, the next call starts at byte 4 with 6 left.
    while (left > 0) {
      ssize_t n = ::write(fd.get(), data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    // The flush comes before the close because it needs the open descriptor; success is reported
    // only after both have succeeded.
    if (::fsync(fd.get()) != 0) return last_error();
    if (fd.release_and_close() != 0) return last_error();
    return {};
  }

  Result<void> rename_replacing(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  Result<void> rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
      return last_error();
    return {};
  }

  Result<void> sync_folder(const fs::path& folder) override {
    // `parent_path()` of a bare name such as "state.json" is empty, and opening an empty path
    // fails with ENOENT, so the current folder stands in for it.
    const fs::path target = folder.empty() ? fs::path(".") : folder;
    Descriptor fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return last_error();
    if (::fsync(fd.get()) != 0) return last_error();
    return {};
  }

  Result<void> remove_file(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  Result<void> create_folders(const fs::path& folder) override {
    // An empty path means the current folder here, as in `sync_folder`, so there is nothing to
    // create.
    if (folder.empty()) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(error_from_errno(ec.value()));
    return {};
  }

  // Using lstat makes a dangling link count as existing. Any lstat failure, including a denied
  // search of a parent, gives false.
  bool exists(const fs::path& path) override {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
  }

  bool is_regular_file(const fs::path& path) override {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  Result<FileMetadata> metadata(const fs::path& path, bool follow_links) override {
    struct stat st{};
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return last_error();
    return FileMetadata{static_cast<std::uint64_t>(st.st_size), kind_of(st.st_mode)};
  }

  Result<std::vector<FolderEntry>> list_folder(const fs::path& folder) override {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return last_error();
    // The stream takes the descriptor over; the entries are then looked at
    // relative to it, so a rename of the folder meanwhile cannot mix two.
    const int dir_fd = fd.get();
    DIR* dir = ::fdopendir(dir_fd);
    // Ownership passes only on success: if `fdopendir` fails, `fd` still closes the descriptor;
    // afterwards `closedir` does, and `dir_fd` stays usable until then.
    if (dir == nullptr) return last_error();
    (void)fd.release();
    std::vector<FolderEntry> entries;
    int failure = 0;
    for (;;) {
      // `readdir` returns null both at the end and on an error, and only errno tells them apart.
      // It is reset on each pass because a failed `fstatat` below may have left a value in it.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        // Saved now because `closedir` may change errno before the result is built.
        failure = errno;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries.push_back(FolderEntry{std::string(name), kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(dir);
    if (failure != 0) return std::unexpected(error_from_errno(failure));
    return entries;
  }
};

// Writes go straight to the descriptor with no buffer in this class. After `close`, `write` and
// `sync` fail with EBADF, while a second `close` succeeds without doing anything.
class PosixOutputFile final : public OutputFile {
 public:
  explicit PosixOutputFile(int fd) : fd_(fd) {}

  Result<void> write(std::string_view bytes) override {
    if (!fd_.valid()) return std::unexpected(error_from_errno(EBADF));
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Result<void> sync() override {
    if (!fd_.valid()) return std::unexpected(error_from_errno(EBADF));
    if (::fsync(fd_.get()) != 0) return last_error();
    return {};
  }

  Result<void> close() override {
    if (!fd_.valid()) return {};
    if (fd_.release_and_close() != 0) return last_error();
    return {};
  }

 private:
  Descriptor fd_;
};

class PosixInputFile final : public InputFile {
 public:
  explicit PosixInputFile(int fd) : fd_(fd) {}

  // Makes one successful read, so a result shorter than the buffer does not by itself mean the end
  // of the file. An empty buffer also gives 0, which looks the same as the end, so callers need to
  // pass at least one byte.
  Result<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

 private:
  Descriptor fd_;
};

}  // namespace

namespace {

FileError not_regular(const fs::path& path) { return FileError{EINVAL, path.string() + " is not a regular file"}; }

// Opens without following a link at `path` and without blocking on a FIFO
// or device, then takes the descriptor only when it is a regular file (the
// mode after the open, so a swap between a check and the open cannot slip
// through); blocking is switched back on for the reads and writes.
Result<int> open_regular(const fs::path& path, int flags) {
  Descriptor fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    const int code = errno;
    // A FIFO without a reader (for writing) or a socket refuses the open
    // itself: it is named for what it is.
    struct stat st{};
    // errno was saved above because this lstat can overwrite it. Links are excluded so that they
    // keep the system's own error text.
    if ((code == ENXIO || code == ENODEV || code == EOPNOTSUPP) && ::lstat(path.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return std::unexpected(not_regular(path));
    return std::unexpected(error_from_errno(code));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::unexpected(error_from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  const int status = ::fcntl(fd.get(), F_GETFL);
  // Clears only O_NONBLOCK and writes the other status flags back, so O_APPEND survives for
  // appending outputs.
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return last_error();
  // From here the plain number is owned by the caller, which must put it into an object that
  // closes it.
  return fd.release();
}

}  // namespace

// `LinuxFiles` does not override the streamed opens or `free_bytes`, so these base versions serve
// it too.
Result<std::unique_ptr<OutputFile>> FileSystem::open_output(const fs::path& path, bool append) {
  auto fd = open_regular(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::make_unique<PosixOutputFile>(*fd);
}

Result<std::unique_ptr<InputFile>> FileSystem::open_input(const fs::path& path) {
  auto fd = open_regular(path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::make_unique<PosixInputFile>(*fd);
}

// A failed lookup also gives 0, so the result cannot tell an empty file from a missing or
// unreadable one.
std::uint64_t regular_file_length(FileSystem& files, const fs::path& path) {
  auto meta = files.metadata(path, false);
  return meta && meta->kind == FileKind::regular ? meta->length : 0;
}

Result<std::uint64_t> FileSystem::free_bytes(const fs::path& folder) {
  struct statvfs st{};
  if (::statvfs(folder.c_str(), &st) != 0) return last_error();
  std::uint64_t bytes = 0;
  // 1000 blocks of 4096 bytes give 4096000. A product beyond 64 bits is reported as the largest
  // value instead of wrapping round to a small one.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize), &bytes))
    return UINT64_MAX;
  return bytes;
}

FileSystem& real_files() {
  // Built on the first call; C++ makes that initialisation safe when several threads arrive at
  // once.
  static LinuxFiles files;
  return files;
}

fs::path temporary_path(const fs::path& target) {
  fs::path tmp = target;
  // `+=` appends to the text without a separator, so "dir/state.json" becomes
  // "dir/state.json.tmp". Staying in the same folder lets the rename replace the target in one
  // step.
  tmp += ".tmp";
  return tmp;
}

namespace {

// The bytes must be flushed before the rename; otherwise a power loss could leave the target's
// name on incomplete data. `tmp` must be on the target's file system, because rename(2) cannot
// cross from one to another.
Result<void> write_and_rename(FileSystem& files, const fs::path& target, const fs::path& tmp,
                              std::string_view bytes) {
  if (auto written = files.write_file_synced(tmp, bytes); !written) {
    (void)files.remove_file(tmp);
    return written;
  }
  if (auto renamed = files.rename_replacing(tmp, target); !renamed) {
    (void)files.remove_file(tmp);
    return renamed;
  }
  (void)files.sync_folder(target.parent_path());
  return {};
}

}  // namespace

Result<void> replace_file_atomically(FileSystem& files, const fs::path& target,
                                     std::string_view bytes) {
  return write_and_rename(files, target, temporary_path(target), bytes);
}

Result<void> replace_file_atomically(FileSystem& files, const fs::path& target, const fs::path& tmp,
                                     std::string_view bytes) {
  if (target.has_parent_path()) {
    if (auto made = files.create_folders(target.parent_path()); !made) return made;
  }
  return write_and_rename(files, target, tmp, bytes);
}

Result<fs::path> create_private_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // `mkdtemp` overwrites the six X characters in place, so the pattern must be a writable string,
  // and afterwards it holds the real name.
  std::string pattern = (base / "vocarin-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(error_from_errno(errno));
  return fs::path(pattern);
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(error_from_errno(errno));
  // Takes the code by value, so errno is read before `close` and `unlink` can change it. Removing
  // the path is justified because O_EXCL proved this call created the file; a failed open returns
  // without unlinking.
  auto fail = [&](int code) -> Result<void> {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(error_from_errno(code));
  };
  // The mode asked for, whatever the umask took away.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  // Does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    return std::unexpected(error_from_errno(code));
  }
  return {};
}

// If `base` is "a.bak" and both "a.bak" and "a.bak.1" exist, n = 0 and n = 1 fail with EEXIST and
// n = 2 returns "a.bak.2". Trying the rename itself, rather than checking first, leaves no gap in
// which another process could take the name.
Result<fs::path> move_aside(FileSystem& files, const fs::path& path, const fs::path& base) {
  // The counter is bounded only to rule out an endless loop on a file
  // system that reports EEXIST for everything.
  constexpr unsigned max_tries = 100000;
  for (unsigned n = 0; n < max_tries; ++n) {
    fs::path name = base;
    if (n > 0) name += "." + std::to_string(n);
    auto renamed = files.rename_noreplace(path, name);
    if (renamed) {
      (void)files.sync_folder(path.parent_path());
      return name;
    }
    // Only a taken name is worth another try; other errors, such as a missing `path`, would recur
    // with the next name.
    if (renamed.error().code != EEXIST) return std::unexpected(renamed.error());
  }
  return std::unexpected(error_from_errno(EEXIST));
}

}  // namespace platform::files

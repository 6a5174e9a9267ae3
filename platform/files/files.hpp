#pragma once
// File operations for persisted data: whole-file reads, atomic replacement
// (temporary file, flush, rename, flush of the folder), renames that never
// replace, removal and folder creation.
//
// Failures carry the operating system's error number and its message,
// unchanged, so callers can hand the text on to the user as it is.
//
// `FileSystem` is the seam: `real_files()` is the Linux backing, and
// `FakeFiles` (fake_files.hpp) wraps it to inject faults in tests.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::files {

struct FileError {
  int code = 0;         // errno value
  std::string message;  // the system's text for `code`

  bool not_found() const;
};

// Builds the error for an errno value, with the system's own text.
FileError error_from_errno(int code);

template <typename T>
using Result = std::expected<T, FileError>;

enum class FileKind { regular, folder, symbolic_link, other };

// What stat(2) or lstat(2) says of a path.
struct FileMetadata {
  std::uint64_t length = 0;
  FileKind kind = FileKind::other;
};

// One entry of a folder listing: its name as the bytes on disk, and its kind
// and length as lstat(2) sees them (a link is reported as a link).
struct FolderEntry {
  std::string name;
  FileKind kind = FileKind::other;
  std::uint64_t length = 0;
};

// A file written piece by piece (a download): every write passes all its
// bytes to the system or fails; `sync` flushes them to the disk; `close`
// reports a deferred error. Destroying an open file closes it unchecked.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual Result<void> write(std::string_view bytes) = 0;
  virtual Result<void> sync() = 0;
  virtual Result<void> close() = 0;
};

// A file read piece by piece into the caller's buffer.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Bytes read into `buffer`; 0 at the end of the file.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Reads the whole file as bytes.
  virtual Result<std::string> read_file(const std::filesystem::path& path) = 0;

  // Creates or truncates `path`, writes every byte, flushes the file to the
  // disk and closes it. On a failure after the file was created the file may
  // hold part of the bytes; the caller decides whether to remove it.
  virtual Result<void> write_file_synced(const std::filesystem::path& path,
                                         std::string_view bytes) = 0;

  // rename(2): replaces `to` when it exists.
  virtual Result<void> rename_replacing(const std::filesystem::path& from,
                                        const std::filesystem::path& to) = 0;

  // Renames without ever replacing: fails with EEXIST when `to` exists.
  virtual Result<void> rename_noreplace(const std::filesystem::path& from,
                                        const std::filesystem::path& to) = 0;

  // Flushes a folder's entries (a rename inside it) to the disk.
  virtual Result<void> sync_folder(const std::filesystem::path& folder) = 0;

  // Removes a file (not a folder).
  virtual Result<void> remove_file(const std::filesystem::path& path) = 0;

  // Creates the folder and every missing parent; an existing folder is fine.
  virtual Result<void> create_folders(const std::filesystem::path& folder) = 0;

  // Whether anything (file, folder, link) exists at `path`.
  virtual bool exists(const std::filesystem::path& path) = 0;

  // Whether `path` is a regular file (links followed).
  virtual bool is_regular_file(const std::filesystem::path& path) = 0;

  // Length and kind of `path`; with `follow_links` false a symbolic link is
  // described itself, not its target.
  virtual Result<FileMetadata> metadata(const std::filesystem::path& path, bool follow_links) = 0;

  // The entries of a folder ("." and ".." left out), in the order the
  // system returns them. An entry whose attributes cannot be read (removed
  // meanwhile, say) is left out; only a folder that cannot be opened or
  // read is an error.
  virtual Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) = 0;

  // Opens `path` for writing, created when missing (mode 0644): appended to
  // with `append`, else emptied first. The streamed files and the free-space
  // query fall back to the Linux backing when a file system does not
  // provide its own.
  //
  // Both streamed opens take only a regular file: a symbolic link at `path`
  // is not followed (the system's ELOOP text), a folder fails with EISDIR,
  // and a FIFO, socket or device fails at once, without waiting for a peer,
  // with "{path} is not a regular file" (code EINVAL).
  virtual Result<std::unique_ptr<OutputFile>> open_output(const std::filesystem::path& path, bool append);

  // Opens `path` for reading.
  virtual Result<std::unique_ptr<InputFile>> open_input(const std::filesystem::path& path);

  // Bytes available to this user on the volume of `folder` (statvfs(3):
  // f_bavail × f_frsize).
  virtual Result<std::uint64_t> free_bytes(const std::filesystem::path& folder);
};

// The length of the regular file at `path`, a link not followed; 0 for a
// link, anything else that is not a regular file, or nothing at all.
std::uint64_t regular_file_length(FileSystem& fs, const std::filesystem::path& path);

// The Linux backing, one process-wide instance.
FileSystem& real_files();

// The temporary name of an atomic write: the target's full name + ".tmp".
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Replaces `target` with `bytes` so that a crash or power loss leaves either
// the old or the new content: writes `temporary_path(target)`, flushes it,
// renames it over `target`, then flushes the folder. When the write or the
// rename fails, the temporary file is removed (a failure of that removal is
// ignored) and the error of the failed step is returned; `target` keeps its
// old content. A failed flush of the folder after the rename is not reported:
// the new content is in place by then, and calling the write failed would
// make the caller's state disagree with the file. The folder must exist.
Result<void> replace_file_atomically(FileSystem& fs, const std::filesystem::path& target,
                                     std::string_view bytes);

// The same with a temporary path of the caller's choosing, for files whose
// temporary name is part of their outside form; the folder of `target` is
// created first, with any missing parents.
Result<void> replace_file_atomically(FileSystem& fs, const std::filesystem::path& target,
                                     const std::filesystem::path& temporary, std::string_view bytes);

// A new folder only this user can enter (mode 0700), with a random name in
// the system's temporary folder (mkdtemp(3)).
Result<std::filesystem::path> create_private_folder();

// Creates `path`, which must not exist and must not be a link (O_EXCL,
// O_NOFOLLOW), with `mode`, writes every byte and flushes it to the disk.
// A file left half-written by a failure is removed.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0700);

// Moves `path` aside to the first free name of `base`, `base`.1, `base`.2, …
// (never replacing an earlier file). Returns the name used.
Result<std::filesystem::path> move_aside(FileSystem& fs, const std::filesystem::path& path,
                                         const std::filesystem::path& base);

}  // namespace platform::files

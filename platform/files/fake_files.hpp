#pragma once
// A `FileSystem` for tests: passes every call to an inner file system (the
// real one by default), records the calls, and fails chosen calls with a
// chosen error number, so that tests can reach failure paths that running
// as root would otherwise hide.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/files.hpp"

namespace platform::files {

enum class FileOp {
  read,
  write,
  rename_replacing,
  rename_noreplace,
  sync_folder,
  remove,
  create_folders,
  metadata,
  list_folder,
  open_output,
  output_write,
  output_sync,
  output_close,
  open_input,
  input_read,
  free_bytes
};

class FakeFiles final : public FileSystem {
 public:
  struct Call {
    FileOp op;
    std::filesystem::path path;
    std::filesystem::path to;  // renames only
  };

  struct Fault {
    FileOp op;
    // For reads with `code` 0: the read succeeds with its first byte
    // changed (a file that does not read back as it was written).
    int code;
    // Only calls whose (first) path ends with this text; empty: every call.
    std::string path_suffix;
    // How many matching calls fail; negative: all of them.
    int times = 1;
    // For writes: bytes really written before the failure (a write that
    // fails part-way).
    size_t partial_bytes = 0;
    // Throws std::runtime_error("injected fault") instead of failing, as a
    // broken library below the layer might.
    bool throws = false;
  };

  explicit FakeFiles(FileSystem& inner = real_files());

  void fail(Fault fault);
  void clear_faults();
  std::vector<Call> calls() const;
  void clear_calls();

  Result<std::string> read_file(const std::filesystem::path& path) override;
  Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) override;
  Result<void> rename_replacing(const std::filesystem::path& from,
                                const std::filesystem::path& to) override;
  Result<void> rename_noreplace(const std::filesystem::path& from,
                                const std::filesystem::path& to) override;
  Result<void> sync_folder(const std::filesystem::path& folder) override;
  Result<void> remove_file(const std::filesystem::path& path) override;
  Result<void> create_folders(const std::filesystem::path& folder) override;
  bool exists(const std::filesystem::path& path) override;
  bool is_regular_file(const std::filesystem::path& path) override;
  Result<FileMetadata> metadata(const std::filesystem::path& path, bool follow_links) override;
  Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) override;
  // The streamed files' writes, syncs, closes and reads are calls too, with
  // the file's path.
  Result<std::unique_ptr<OutputFile>> open_output(const std::filesystem::path& path, bool append) override;
  Result<std::unique_ptr<InputFile>> open_input(const std::filesystem::path& path) override;
  Result<std::uint64_t> free_bytes(const std::filesystem::path& folder) override;

 private:
  class Output;
  class Input;

  // Records the call and returns the fault that fires for it, if any.
  std::optional<Fault> enter(FileOp op, const std::filesystem::path& path,
                             const std::filesystem::path& to = {});

  FileSystem& inner_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<Fault> faults_;
};

}  // namespace platform::files

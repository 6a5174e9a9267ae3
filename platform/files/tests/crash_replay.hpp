#pragma once
// Power loss at every moment of a persisted write, for tests.
//
// `RecordingFiles` passes every call to the real file layer and records the
// calls that change the disk, with their bytes. `crash_states` then replays
// that sequence over the folder as it was before, stopping at every point a
// power loss may hit, and gives the folder as a disk would hold it after
// that loss:
//   - the data of `write_file_synced` is on the disk once the call returned;
//     a loss during the call leaves part of it (none, half, all but one
//     byte) in the file;
//   - a folder entry (a new file, a rename, a removal) is on the disk only
//     after the next `sync_folder` of its folder; of the entries changed
//     since then, any first few in order survive, the rest are lost;
//   - writing over an existing name changes that file in place.
// Every state is one folder image: file name to bytes (plain files of one
// folder; subfolders are not modelled).

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/files.hpp"

namespace platform::files::testing {

using FolderImage = std::map<std::string, std::string>;

// The plain files of `folder` and their bytes.
FolderImage read_folder_image(const std::filesystem::path& folder);
// Empties `folder` and writes the image into it.
void write_folder_image(const std::filesystem::path& folder, const FolderImage& image);

struct DiskCall {
  enum class Kind { write, rename, remove, sync_folder } kind;
  std::string name;  // file name inside the folder (sync: empty)
  std::string to;    // renames
  std::string bytes; // writes
};

class RecordingFiles final : public FileSystem {
 public:
  explicit RecordingFiles(FileSystem& inner = real_files()) : inner_(inner) {}

  std::vector<DiskCall> calls() const;

  Result<std::string> read_file(const std::filesystem::path& path) override { return inner_.read_file(path); }
  Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) override;
  Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Result<void> sync_folder(const std::filesystem::path& folder) override;
  Result<void> remove_file(const std::filesystem::path& path) override;
  Result<void> create_folders(const std::filesystem::path& folder) override { return inner_.create_folders(folder); }
  bool exists(const std::filesystem::path& path) override { return inner_.exists(path); }
  bool is_regular_file(const std::filesystem::path& path) override { return inner_.is_regular_file(path); }
  Result<FileMetadata> metadata(const std::filesystem::path& path, bool follow_links) override {
    return inner_.metadata(path, follow_links);
  }
  Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) override {
    return inner_.list_folder(folder);
  }

 private:
  void add(DiskCall call);
  FileSystem& inner_;
  mutable std::mutex mutex_;
  std::vector<DiskCall> calls_;
};

// Every folder image a power loss can leave, from `before` and the calls
// of one save (duplicates removed).
std::vector<FolderImage> crash_states(const FolderImage& before, const std::vector<DiskCall>& calls);

}  // namespace platform::files::testing

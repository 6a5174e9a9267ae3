/*
 * Records the disk-changing calls of a save and computes which folder contents a power loss could
 * leave behind. `RecordingFiles` forwards calls to an inner file system and keeps a log under a
 * mutex; `crash_states` replays that log on a small in-memory `Disk`, collecting images as it
 * goes. The image helpers load a real folder into a map and write one back, so a test reads the
 * starting image before the recorded save runs.
 */
#include "platform/files/tests/crash_replay.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

namespace platform::files::testing {

namespace fs = std::filesystem;

// A folder that cannot be opened gives an empty image, because the error code form of the iterator
// then starts at its end.
FolderImage read_folder_image(const fs::path& folder) {
  FolderImage image;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    image[entry.path().filename().string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return image;
}

// The folder itself is deleted and made again, so subfolders go too. A failed removal is ignored,
// but a failed creation throws.
void write_folder_image(const fs::path& folder, const FolderImage& image) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  for (const auto& [name, bytes] : image) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

// Returns a copy made under the lock, so the caller can replay it while other threads go on
// recording.
std::vector<DiskCall> RecordingFiles::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingFiles::add(DiskCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

Result<void> RecordingFiles::write_file_synced(const fs::path& path, std::string_view bytes) {
  // Logged before the call and whatever its result, since a failed write may already have created
  // or emptied the file. Renames and removals are logged only on success.
  add({DiskCall::Kind::write, path.filename().string(), {}, std::string(bytes)});
  return inner_.write_file_synced(path, bytes);
}

Result<void> RecordingFiles::rename_replacing(const fs::path& from, const fs::path& to) {
  auto result = inner_.rename_replacing(from, to);
  if (result) add({DiskCall::Kind::rename, from.filename().string(), to.filename().string(), {}});
  return result;
}

Result<void> RecordingFiles::rename_noreplace(const fs::path& from, const fs::path& to) {
  auto result = inner_.rename_noreplace(from, to);
  // The same kind as a replacing rename: success means the new name was free, so the replay has
  // nothing else to distinguish.
  if (result) add({DiskCall::Kind::rename, from.filename().string(), to.filename().string(), {}});
  return result;
}

Result<void> RecordingFiles::sync_folder(const fs::path& folder) {
  // No folder name is kept, and the replay treats a sync as covering all entries, so a recording
  // should stay within one folder.
  add({DiskCall::Kind::sync_folder, {}, {}, {}});
  return inner_.sync_folder(folder);
}

Result<void> RecordingFiles::remove_file(const fs::path& path) {
  auto result = inner_.remove_file(path);
  if (result) add({DiskCall::Kind::remove, path.filename().string(), {}, {}});
  return result;
}

namespace {

// Files are inodes; the folder maps names to them.
struct Disk {
  std::vector<std::string> inodes;
  std::map<std::string, std::size_t> durable;   // entries on the disk
  std::map<std::string, std::size_t> visible;   // entries as the program sees them
  // Entry changes since the last folder sync, in order, each one whole
  // (a rename moves its entry in one step): name -> inode, or none when
  // the name goes.
  using Change = std::vector<std::pair<std::string, std::optional<std::size_t>>>;
  std::vector<Change> pending;

  void change(Change c) {
    for (const auto& [name, inode] : c) {
      if (inode) visible[name] = *inode; else visible.erase(name);
    }
    pending.push_back(std::move(c));
  }

  // The images a loss now can leave: every prefix of the pending changes.
  void images(std::set<FolderImage>& out) const {
    // Keeping 0 changes gives the durable folder and keeping all of them gives the visible one;
    // two pending changes therefore yield up to three images.
    for (std::size_t kept = 0; kept <= pending.size(); ++kept) {
      auto entries = durable;
      for (std::size_t i = 0; i < kept; ++i) {
        for (const auto& [name, inode] : pending[i]) {
          if (inode) entries[name] = *inode; else entries.erase(name);
        }
      }
      FolderImage image;
      for (const auto& [name, inode] : entries) image[name] = inodes[inode];
      out.insert(std::move(image));
    }
  }
};

}  // namespace

// Starting from state.json = "old", writing "new" to a temporary file and renaming it over
// state.json gives six images: the old file alone, the old file beside a temporary holding "",
// "n", "ne" or "new", and finally state.json = "new". With no sync, the old file alone stays
// possible to the end.
std::vector<FolderImage> crash_states(const FolderImage& before, const std::vector<DiskCall>& calls) {
  Disk disk;
  for (const auto& [name, bytes] : before) {
    disk.inodes.push_back(bytes);
    // The starting folder counts as fully on disk, with nothing pending.
    disk.durable[name] = disk.visible[name] = disk.inodes.size() - 1;
  }
  std::set<FolderImage> states;
  disk.images(states);
  for (const auto& call : calls) {
    switch (call.kind) {
      case DiskCall::Kind::write: {
        std::size_t inode;
        if (auto it = disk.visible.find(call.name); it != disk.visible.end()) {
          // Reusing the inode models truncation in place: a durable name that points to it shows
          // the partial bytes too.
          inode = it->second;
        } else {
          disk.inodes.emplace_back();
          inode = disk.inodes.size() - 1;
          disk.change({{call.name, inode}});
        }
        // A loss while the bytes go out: the file holds a part of them.
        for (std::size_t part : {std::size_t{0}, call.bytes.size() / 2, call.bytes.size() ? call.bytes.size() - 1 : 0}) {
          disk.inodes[inode] = call.bytes.substr(0, part);
          disk.images(states);
        }
        disk.inodes[inode] = call.bytes;
        break;
      }
      case DiskCall::Kind::rename: {
        auto it = disk.visible.find(call.name);
        // A name the replay does not know, such as one absent from the starting image and never
        // written, is skipped.
        if (it == disk.visible.end()) break;
        const std::size_t inode = it->second;
        // Both halves form one change, so no image shows the file under both names or neither.
        // Erasing first also keeps a rename onto the same name correct.
        disk.change({{call.name, std::nullopt}, {call.to, inode}});
        break;
      }
      case DiskCall::Kind::remove:
        disk.change({{call.name, std::nullopt}});
        break;
      case DiskCall::Kind::sync_folder:
        // Later images can no longer lose these entries; images collected earlier remain in
        // `states`.
        disk.durable = disk.visible;
        disk.pending.clear();
        break;
    }
    // Also covers the moment after a write has finished, when the file holds all its bytes but a
    // new name may still be lost.
    disk.images(states);
  }
  return {states.begin(), states.end()};
}

}  // namespace platform::files::testing

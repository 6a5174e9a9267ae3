/*
 * Wraps a file system so that tests can see which operations were asked for and make chosen ones
 * fail. An operation that can be faulted first goes through `enter`, which logs it and looks for a
 * matching fault; without one, the call goes on to the inner file system. Opened files are wrapped
 * too and report back to the same object, so one log and one fault list cover both. A mutex guards
 * these two lists and is not held while the inner file system works.
 */
#include "platform/files/fake_files.hpp"

#include <algorithm>
#include <stdexcept>

namespace platform::files {

namespace fs = std::filesystem;

// Only a reference is kept, so the inner file system must outlive this object.
FakeFiles::FakeFiles(FileSystem& inner) : inner_(inner) {}

// Faults are tried in the order they were added, so the earlier of two that match the same call
// fires first.
void FakeFiles::fail(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FakeFiles::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<FakeFiles::Call> FakeFiles::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeFiles::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// The call is logged before faults are looked up, so failed and throwing calls appear in the log
// too. At most one fault fires per call; later matches keep their counts for later calls.
std::optional<FakeFiles::Fault> FakeFiles::enter(FileOp op, const fs::path& path, const fs::path& to) {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{op, path, to});
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // The suffix is compared as plain text, not by path component: "b.txt" also matches "ab.txt".
    if (it->op != op || !path.native().ends_with(it->path_suffix)) continue;
    // Copied because the erase below would leave the iterator invalid.
    Fault fired = *it;
    // A fault with a count of 2 fires, drops to 1, fires again and is removed. A count that isn't
    // positive is never decremented, so the fault stays until the list is cleared.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    if (fired.throws) throw std::runtime_error("injected fault");
    return fired;
  }
  return std::nullopt;
}

Result<std::string> FakeFiles::read_file(const fs::path& path) {
  auto fault = enter(FileOp::read, path);
  if (fault && fault->code != 0) return std::unexpected(error_from_errno(fault->code));
  auto bytes = inner_.read_file(path);
  // Only a fault with code 0 gets this far. Flipping the lowest bit always changes the byte, for
  // example 'a' (0x61) to 0x60, and keeps the length; an empty file or a failed read is returned
  // unchanged.
  if (fault && bytes && !bytes->empty()) (*bytes)[0] = static_cast<char>((*bytes)[0] ^ 0x01);
  return bytes;
}

Result<void> FakeFiles::write_file_synced(const fs::path& path, std::string_view bytes) {
  if (auto fault = enter(FileOp::write, path)) {
    // With 3 partial bytes, "hello" leaves "hel" behind; a count past the end is cut to the full
    // text. The inner result is dropped because the caller gets the injected error either way.
    // With 0 the inner file system isn't touched.
    if (fault->partial_bytes > 0)
      (void)inner_.write_file_synced(path, bytes.substr(0, std::min(fault->partial_bytes, bytes.size())));
    return std::unexpected(error_from_errno(fault->code));
  }
  return inner_.write_file_synced(path, bytes);
}

Result<void> FakeFiles::rename_replacing(const fs::path& from, const fs::path& to) {
  // Faults are matched on the source path alone; the target is only logged.
  if (auto fault = enter(FileOp::rename_replacing, from, to))
    return std::unexpected(error_from_errno(fault->code));
  return inner_.rename_replacing(from, to);
}

Result<void> FakeFiles::rename_noreplace(const fs::path& from, const fs::path& to) {
  if (auto fault = enter(FileOp::rename_noreplace, from, to))
    return std::unexpected(error_from_errno(fault->code));
  return inner_.rename_noreplace(from, to);
}

Result<void> FakeFiles::sync_folder(const fs::path& folder) {
  if (auto fault = enter(FileOp::sync_folder, folder)) return std::unexpected(error_from_errno(fault->code));
  return inner_.sync_folder(folder);
}

Result<void> FakeFiles::remove_file(const fs::path& path) {
  if (auto fault = enter(FileOp::remove, path)) return std::unexpected(error_from_errno(fault->code));
  return inner_.remove_file(path);
}

Result<void> FakeFiles::create_folders(const fs::path& folder) {
  if (auto fault = enter(FileOp::create_folders, folder))
    return std::unexpected(error_from_errno(fault->code));
  return inner_.create_folders(folder);
}

// These two queries go straight to the inner file system: they are not logged and cannot be made
// to fail.
bool FakeFiles::exists(const fs::path& path) { return inner_.exists(path); }

bool FakeFiles::is_regular_file(const fs::path& path) { return inner_.is_regular_file(path); }

Result<FileMetadata> FakeFiles::metadata(const fs::path& path, bool follow_links) {
  if (auto fault = enter(FileOp::metadata, path)) return std::unexpected(error_from_errno(fault->code));
  return inner_.metadata(path, follow_links);
}

Result<std::vector<FolderEntry>> FakeFiles::list_folder(const fs::path& folder) {
  if (auto fault = enter(FileOp::list_folder, folder)) return std::unexpected(error_from_errno(fault->code));
  return inner_.list_folder(folder);
}

// Wraps an open output file, logging each operation under the path it was opened with. It keeps a
// reference to its owner, so it must not be used after the owner is gone.
class FakeFiles::Output final : public OutputFile {
 public:
  Output(FakeFiles& owner, fs::path path, std::unique_ptr<OutputFile> inner)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}

  Result<void> write(std::string_view bytes) override {
    if (auto fault = owner_.enter(FileOp::output_write, path_)) {
      // As with whole-file writes, the first part really reaches the file before the error is
      // returned.
      if (fault->partial_bytes > 0) (void)inner_->write(bytes.substr(0, std::min(fault->partial_bytes, bytes.size())));
      return std::unexpected(error_from_errno(fault->code));
    }
    return inner_->write(bytes);
  }
  Result<void> sync() override {
    if (auto fault = owner_.enter(FileOp::output_sync, path_)) return std::unexpected(error_from_errno(fault->code));
    return inner_->sync();
  }
  Result<void> close() override {
    // The inner file is closed even when a failure is injected, so the caller sees an error
    // although the close was passed on.
    if (auto fault = owner_.enter(FileOp::output_close, path_)) {
      (void)inner_->close();
      return std::unexpected(error_from_errno(fault->code));
    }
    return inner_->close();
  }

 private:
  FakeFiles& owner_;
  fs::path path_;
  std::unique_ptr<OutputFile> inner_;
};

// The reading counterpart: a fault that fires here returns before the inner file is read, so the
// buffer is left untouched and the read position doesn't move.
class FakeFiles::Input final : public InputFile {
 public:
  Input(FakeFiles& owner, fs::path path, std::unique_ptr<InputFile> inner)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    if (auto fault = owner_.enter(FileOp::input_read, path_)) return std::unexpected(error_from_errno(fault->code));
    return inner_->read(buffer);
  }

 private:
  FakeFiles& owner_;
  fs::path path_;
  std::unique_ptr<InputFile> inner_;
};

Result<std::unique_ptr<OutputFile>> FakeFiles::open_output(const fs::path& path, bool append) {
  if (auto fault = enter(FileOp::open_output, path)) return std::unexpected(error_from_errno(fault->code));
  auto inner = inner_.open_output(path, append);
  // A real open failure is handed on as it is; the wrapper is built only around a file that did
  // open.
  if (!inner) return std::unexpected(inner.error());
  return std::make_unique<Output>(*this, path, std::move(*inner));
}

Result<std::unique_ptr<InputFile>> FakeFiles::open_input(const fs::path& path) {
  if (auto fault = enter(FileOp::open_input, path)) return std::unexpected(error_from_errno(fault->code));
  auto inner = inner_.open_input(path);
  if (!inner) return std::unexpected(inner.error());
  return std::make_unique<Input>(*this, path, std::move(*inner));
}

Result<std::uint64_t> FakeFiles::free_bytes(const fs::path& folder) {
  if (auto fault = enter(FileOp::free_bytes, folder)) return std::unexpected(error_from_errno(fault->code));
  return inner_.free_bytes(folder);
}

}  // namespace platform::files

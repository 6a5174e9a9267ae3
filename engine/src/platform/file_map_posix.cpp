/*
 * Maps a file whole through open, fstat and mmap; the resulting view owns the mapping until
 * unmap_file_view, while the descriptor lives only inside map_file_view.
 */
#include "platform/file_map.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace transcribe::platform {

bool map_file_view(const std::string& path, FileView& view, std::string& error) {
  // Overwrites without unmapping, so an earlier view must be unmapped first.
  view = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "open failed: error " + std::to_string(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is read before close, which may overwrite it.
    error = "fstat failed: error " + std::to_string(errno);
    ::close(fd);
    return false;
  }
  // mmap rejects a length of zero, so an empty file gets its own message.
  if (st.st_size <= 0) {
    error = "empty file";
    ::close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) {
    error = "mmap failed: error " + std::to_string(errno);
    ::close(fd);
    return false;
  }
  ::close(fd);
  // Read-ahead so first use does not fault page by page; failing is fine.
  (void)::posix_madvise(data, size, POSIX_MADV_WILLNEED);
  view.data = data;
  view.size = size;
  return true;
}

void unmap_file_view(FileView& view) noexcept {
  if (view.data != nullptr) ::munmap(const_cast<void*>(view.data), static_cast<size_t>(view.size));
  view = {};
}

}  // namespace transcribe::platform

// Read-only mapping of a whole file. POSIX backing with mmap; a Win32
// backing would use CreateFileW / CreateFileMappingW / MapViewOfFile.
//
// The file stays deletable and replaceable by rename while mapped;
// truncating it in place would fault the mapping, so model files are only
// ever replaced by rename.
#pragma once

#include <cstdint>
#include <string>

namespace transcribe::platform {

// Whether this platform maps files at all.
inline constexpr bool kFileMappingAvailable = true;

struct FileView {
  const void* data = nullptr;
  uint64_t size = 0;
};

// Maps the file at `path` (UTF-8, used as it is) read-only and asks for it to
// be read ahead. On failure `error` says which call failed ("open failed:
// error 2", ..., "empty file") and everything opened is closed again.
bool map_file_view(const std::string& path, FileView& view, std::string& error);

// Unmaps a view from map_file_view and clears it; an empty view is left.
void unmap_file_view(FileView& view) noexcept;

}  // namespace transcribe::platform

// A folder inside the process's scratch folder that the targets of file
// readers keep across inputs: made once, and emptied before every input.
// Making the folder anew for each input, and reading and writing its files
// through streams, cost a directory-stream buffer, stream buffers and path
// objects per input; under AddressSanitizer each of those is fresh memory,
// which was a large share of what those targets spent outside the reader.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace fuzzkit {

class DataFolder {
 public:
  // Creates scratch()/name (aborts when it cannot).
  explicit DataFolder(std::string_view name);
  ~DataFolder();
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Removes everything in the folder, then aborts unless it is empty:
  // whatever one input left there must never be seen by the next.
  void empty();

  // Writes `bytes` as the file `name` of the folder, replacing it; aborts
  // when it cannot.
  void write(const char* name, std::string_view bytes);

  // Whether the regular file at `file` (a name in the folder, or a full
  // path) holds exactly `bytes`.
  bool holds(const char* file, std::string_view bytes);

  // Whether an entry of the folder other than `except` holds exactly `bytes`.
  bool holds_elsewhere(std::string_view except, std::string_view bytes);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  DIR* entries_ = nullptr;
  // Reused by every read, so that comparing files allocates nothing once it
  // has grown to the largest of them.
  std::string buffer_;
};

}  // namespace fuzzkit

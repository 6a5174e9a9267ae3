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
  // Creates scratch()/name (aborts when it cannot), the folder of the
  // reader's file `file`.
  DataFolder(std::string_view name, std::string_view file);
  ~DataFolder();
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  // The full path of the reader's file.
  const std::filesystem::path& file() const { return file_path_; }

  // Removes everything in the folder, then aborts unless it is empty:
  // whatever one input left there must never be seen by the next.
  void empty();

  // Writes `bytes` as the reader's file, replacing it; aborts when it
  // cannot.
  void write(std::string_view bytes);

  // Whether the regular file at `file` (a name in the folder, or a full
  // path) holds exactly `bytes`.
  bool holds(const char* file, std::string_view bytes);

  // Whether an entry of the folder other than the reader's file holds
  // exactly `bytes`.
  bool holds_elsewhere(std::string_view bytes);

 private:
  std::filesystem::path path_;
  std::string file_;
  std::filesystem::path file_path_;
  int fd_ = -1;
  DIR* entries_ = nullptr;
  // Reused by every read, so that comparing files allocates nothing once it
  // has grown to the largest of them.
  std::string buffer_;
};

}  // namespace fuzzkit

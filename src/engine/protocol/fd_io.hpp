// Buffered reading and writing over a file descriptor (8 KiB buffers,
// interrupted calls retried). Errors are texts: the system's
// "{strerror text} (os error {errno})", or "failed to write whole buffer"
// when a write accepts no bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vocarin::protocol {

inline constexpr std::size_t kIoBufferSize = 8192;

std::string os_error_text(int error_number);

class FdReader {
 public:
  explicit FdReader(int fd, std::size_t capacity = kIoBufferSize);

  // Reads up to `out.size()` bytes: buffered bytes first, then the stream.
  // 0 means the end of the stream.
  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out);

  int fd() const { return fd_; }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes all of `bytes` to the descriptor without buffering.
std::expected<void, std::string> write_all_fd(int fd, std::span<const std::uint8_t> bytes);

class FdWriter {
 public:
  explicit FdWriter(int fd, std::size_t capacity = kIoBufferSize);

  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> flush();

  int fd() const { return fd_; }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

}  // namespace vocarin::protocol

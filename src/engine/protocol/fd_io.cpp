/*
 * Moves bytes between a file descriptor and callers through fixed-size buffers. FdReader hands out
 * what is left in its buffer and calls read() only once that is used up, so one call may return
 * fewer bytes than asked for. FdWriter collects small writes and passes its buffer to
 * write_all_fd, which loops until the kernel has taken everything. Buffered output reaches the
 * descriptor only when a later write needs the room or flush() is called; there is no flush on
 * destruction.
 */
#include "engine/protocol/fd_io.hpp"

#include <cerrno>
#include <cstring>
#include <format>

#include <unistd.h>

namespace vocarin::protocol {

std::string os_error_text(int error_number) {
  return std::format("{} (os error {})", std::strerror(error_number), error_number);
}

FdReader::FdReader(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity == 0 ? 1 : capacity) {}

std::expected<std::size_t, std::string> FdReader::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    // A request at least as large as the buffer bypasses it.
    if (out.size() >= buffer_.size()) {
      while (true) {
        const ssize_t n = ::read(fd_, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(os_error_text(errno));
      }
    }
    while (true) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n >= 0) {
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        break;
      }
      if (errno != EINTR) return std::unexpected(os_error_text(errno));
    }
    // A zero-byte read is the end of the stream; begin_ and end_ are both 0 here, so the next call
    // asks the descriptor again.
    if (end_ == 0) return 0;
  }
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

std::expected<void, std::string> write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

FdWriter::FdWriter(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity == 0 ? 1 : capacity) {}

std::expected<void, std::string> FdWriter::write_all(std::span<const std::uint8_t> bytes) {
  // With 8192 bytes of buffer, 8000 used and 500 arriving, the 8000 go out first and the 500 are
  // then stored. A block that bypasses the buffer below also finds it empty, which keeps the bytes
  // in order.
  if (used_ + bytes.size() > buffer_.size()) {
    if (auto r = flush(); !r) return r;
  }
  if (bytes.size() >= buffer_.size()) return write_all_fd(fd_, bytes);
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

std::expected<void, std::string> FdWriter::flush() {
  if (used_ == 0) return {};
  auto r = write_all_fd(fd_, std::span(buffer_.data(), used_));
  // Cleared on failure too, so a later flush does not send the same bytes again.
  used_ = 0;
  return r;
}

}  // namespace vocarin::protocol

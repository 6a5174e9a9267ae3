/*
 * Tells how much memory a process holds resident, by parsing the statm file in its /proc folder.
 * The Linux source opens the folder once and keeps its descriptor; each query reads statm afresh
 * through it and hands the text to a parser that multiplies the resident page count by the page
 * size. A query that fails gives an empty optional, while a null pointer means that the process
 * could not be opened. The fake source hands out objects with preset answers instead.
 */
#include "platform/process_memory/process_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace platform::process_memory {

// The first number is parsed only to reach the second, the resident page count: "4000 500 300"
// with pages of 4096 gives 500 * 4096 = 2048000 bytes.
std::optional<std::uint64_t> resident_bytes_from_statm(std::string_view text, std::uint64_t page_size) {
  // "size resident shared text lib data dt"
  auto skip_blanks = [&](std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
  };
  std::size_t at = skip_blanks(0);
  std::uint64_t fields[2] = {0, 0};
  for (auto& field : fields) {
    const char* begin = text.data() + at;
    const char* end = text.data() + text.size();
    auto [next, ec] = std::from_chars(begin, end, field);
    if (ec != std::errc() || next == begin) return std::nullopt;
    at = skip_blanks(static_cast<std::size_t>(next - text.data()));
  }
  // Dividing first detects a product too large for 64 bits before it can wrap. A page size of zero
  // skips the division and yields 0.
  if (page_size != 0 && fields[1] > UINT64_MAX / page_size) return std::nullopt;
  return fields[1] * page_size;
}

namespace {

class ProcFolder final : public Process {
 public:
  explicit ProcFolder(int fd) : fd_(fd) {}
  ~ProcFolder() override {
    if (fd_ >= 0) (void)::close(fd_);
  }
  ProcFolder(const ProcFolder&) = delete;
  ProcFolder& operator=(const ProcFolder&) = delete;

  std::optional<std::uint64_t> working_set_bytes() const override {
    // The held folder stays tied to the process it was opened for: once that has ended and been
    // reaped, this fails, even if a new process has the same pid.
    const int fd = ::openat(fd_, "statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[256];
    ssize_t n;
    do {
      n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    (void)::close(fd);
    if (n <= 0) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return resident_bytes_from_statm(std::string_view(buffer, static_cast<std::size_t>(n)),
                                     static_cast<std::uint64_t>(page));
  }

 private:
  int fd_;
};

std::unique_ptr<Process> open_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<ProcFolder>(fd);
}

class FakeProcess final : public Process {
 public:
  explicit FakeProcess(std::optional<std::uint64_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint64_t> working_set_bytes() const override { return bytes_; }

 private:
  std::optional<std::uint64_t> bytes_;
};

// A process whose folder cannot be opened still answers the query with
// "failed", as a handle whose query returns failure would.
class Unreadable final : public Process {
 public:
  std::optional<std::uint64_t> working_set_bytes() const override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<Process> LinuxProcessMemory::current_process() const {
  if (auto self = open_folder("/proc/self")) return self;
  return std::make_unique<Unreadable>();
}

std::unique_ptr<Process> LinuxProcessMemory::open_process(std::uint32_t pid) const {
  if (pid == 0) return nullptr;
  return open_folder("/proc/" + std::to_string(pid));
}

std::unique_ptr<Process> FakeProcessMemory::current_process() const {
  return std::make_unique<FakeProcess>(self_bytes);
}

std::unique_ptr<Process> FakeProcessMemory::open_process(std::uint32_t pid) const {
  auto it = processes.find(pid);
  if (it == processes.end()) return nullptr;
  return std::make_unique<FakeProcess>(it->second);
}

const ProcessMemory& system_process_memory() {
  static const LinuxProcessMemory memory;
  return memory;
}

}  // namespace platform::process_memory

// The working set of a process, shaped like the system calls the report
// makes: the current process, a process opened by id for a limited query
// (the handle is closed when it goes away), and the query itself. On Linux
// a process is its /proc folder and the working set is its resident pages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace platform::process_memory {

// An open process; closing it never fails the caller.
class Process {
 public:
  virtual ~Process() = default;
  // The working-set size in bytes; nothing when the query fails.
  virtual std::optional<std::uint64_t> working_set_bytes() const = 0;
};

class ProcessMemory {
 public:
  virtual ~ProcessMemory() = default;
  // The process this code runs in (never fails to "open").
  virtual std::unique_ptr<Process> current_process() const = 0;
  // Opens another process for a limited query; null when it cannot be
  // opened (for example because it has ended).
  virtual std::unique_ptr<Process> open_process(std::uint32_t pid) const = 0;
};

// Resident bytes from the text of a statm file: its second field (pages)
// times the page size; nothing when the text does not hold it.
std::optional<std::uint64_t> resident_bytes_from_statm(std::string_view text, std::uint64_t page_size);

// /proc/self and /proc/<pid>, read through a descriptor of the process's
// folder so that a process opened once is queried as that process.
class LinuxProcessMemory final : public ProcessMemory {
 public:
  std::unique_ptr<Process> current_process() const override;
  std::unique_ptr<Process> open_process(std::uint32_t pid) const override;
};

// Fixed answers for tests: the current process's size (nothing: the query
// fails) and the processes that can be opened.
class FakeProcessMemory final : public ProcessMemory {
 public:
  std::optional<std::uint64_t> self_bytes;
  std::map<std::uint32_t, std::optional<std::uint64_t>> processes;
  std::unique_ptr<Process> current_process() const override;
  std::unique_ptr<Process> open_process(std::uint32_t pid) const override;
};

const ProcessMemory& system_process_memory();

}  // namespace platform::process_memory

/*
 * Gives the process one temporary folder, made by the first call that needs it and removed by a
 * static object's destructor at normal exit. An abort skips that destructor, so the folder then
 * stays on disk.
 */
#include "fuzz_kit.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

namespace fuzzkit {

namespace {

struct Scratch {
  std::filesystem::path path;
  pid_t owner = 0;
  Scratch() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real path.
    std::string pattern = (base / "vocarin-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = pattern;
    owner = ::getpid();
  }
  ~Scratch() {
    // A forked child (the kill tests' writers) leaves the folder to its parent.
    if (::getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Scratch& instance() {
  static Scratch s;
  return s;
}

}  // namespace

const std::filesystem::path& scratch() { return instance().path; }

std::filesystem::path write_scratch(std::string_view name, std::span<const std::uint8_t> bytes) {
  auto path = scratch() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the test below also catches a write that fails only then.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

void clear_scratch() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(scratch(), ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace fuzzkit

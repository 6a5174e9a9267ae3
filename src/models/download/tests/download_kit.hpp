// Small file helpers of the download tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace vocarin::models::download_kit {

// The bytes of a file; none when it does not exist.
inline std::optional<std::string> file_bytes(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Real time, bounded: the file has reached `n` bytes (a transfer wrote
// them).
inline bool wait_file_size(const std::filesystem::path& path, std::size_t n) {
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) >= n && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace vocarin::models::download_kit

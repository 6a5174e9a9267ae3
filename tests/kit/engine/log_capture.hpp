// Records the engine's log for a test: installs a callback that keeps every
// message and answers "messages at level L containing T".
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

struct LogMessage {
  int level;
  std::string text;
  void* user_data;
};

class LogCapture {
 public:
  // Installs the recording callback with this object as user data.
  LogCapture();
  // Installs the silent sink: the engine keeps no pointer to a dead object.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Messages at `level` whose text contains `needle` (level -1: any level).
  size_t count(int level, std::string_view needle) const;
  bool has(int level, std::string_view needle) const { return count(level, needle) > 0; }
  std::vector<LogMessage> messages() const;
  void clear();
  // Every message, one a line, for failure output.
  std::string dump() const;

  static void record(int level, const char* text, void* user_data);

 private:
  mutable std::mutex mutex_;
  std::vector<LogMessage> messages_;
};

}  // namespace testkit

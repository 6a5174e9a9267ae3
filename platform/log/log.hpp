// Process-wide logging: levels, one installable sink, and a maximum level
// checked before a record is formatted. Without a sink every record is
// dropped unformatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <format>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4 };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Records above this level are dropped before formatting. Default: Debug.
void set_max_level(Level level);
Level max_level();

// Installs the one sink (an empty function removes it). The previous sink
// may still be finishing a record on another thread when this returns.
void set_sink(Sink sink);

// True when a record of this level would reach a sink.
bool enabled(Level level);

// Hands an already formatted record to the sink.
void emit(Level level, std::string_view target, std::string_view message);

template <class... Args>
void write(Level level, std::string_view target, std::format_string<Args...> fmt,
           Args&&... args) {
  if (!enabled(level)) return;
  emit(level, target, std::format(fmt, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, std::format_string<Args...> fmt, Args&&... args) {
  write(Level::Error, target, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, std::format_string<Args...> fmt, Args&&... args) {
  write(Level::Warn, target, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, std::format_string<Args...> fmt, Args&&... args) {
  write(Level::Info, target, fmt, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, std::format_string<Args...> fmt, Args&&... args) {
  write(Level::Debug, target, fmt, std::forward<Args>(args)...);
}

// For tests: installs itself as the sink while it lives and keeps every
// record it receives.
class CaptureSink {
 public:
  struct Entry {
    Level level;
    std::string target;
    std::string message;
  };

  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Entry> entries() const;
  // Records whose message contains `needle` (and, when given, whose target
  // equals `target`).
  std::vector<Entry> matching(std::string_view needle, std::string_view target = {}) const;
  bool contains(std::string_view needle) const { return !matching(needle).empty(); }
  void clear();

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<Entry> entries;
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform::log

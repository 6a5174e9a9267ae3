/*
 * Collects log messages for as long as the object lives. The callback gets the object back through
 * its user data, and one mutex guards the vector against a logging thread and a reading test.
 */
#include "kit/engine/log_capture.hpp"

#include "transcribe.h"

namespace testkit {

LogCapture::LogCapture() { transcribe_log_set(&LogCapture::record, this); }

LogCapture::~LogCapture() { transcribe_log_set(nullptr, nullptr); }

void LogCapture::record(int level, const char* text, void* user_data) {
  auto* self = static_cast<LogCapture*>(user_data);
  if (self == nullptr) return;
  std::lock_guard lock(self->mutex_);
  // Null text becomes an empty string, because std::string cannot be built from a null pointer.
  self->messages_.push_back({level, text != nullptr ? text : "", user_data});
}

// A negative level matches any level, and an empty needle matches any text.
size_t LogCapture::count(int level, std::string_view needle) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& m : messages_)
    if ((level < 0 || m.level == level) && m.text.find(needle) != std::string::npos) ++n;
  return n;
}

std::vector<LogMessage> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

std::string LogCapture::dump() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& m : messages_) out += "[" + std::to_string(m.level) + "] " + m.text + "\n";
  return out;
}

}  // namespace testkit

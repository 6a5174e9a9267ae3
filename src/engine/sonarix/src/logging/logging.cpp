// Engine log lines into the program's logging facility.
#include "engine/sonarix/sonarix.hpp"

#include "platform/log/log.hpp"

#include <cstring>

namespace sonarix {

void native_log_callback(int level, const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  using platform::log::Level;
  Level mapped;
  switch (level) {
    case TRANSCRIBE_LOG_INFO: mapped = Level::Info; break;
    case TRANSCRIBE_LOG_WARN: mapped = Level::Warn; break;
    case TRANSCRIBE_LOG_ERROR: mapped = Level::Error; break;
    case TRANSCRIBE_LOG_DEBUG: mapped = Level::Debug; break;
    case TRANSCRIBE_LOG_CONT: mapped = Level::Info; break;
    default: return;
  }
  // Nothing is converted for a line that no sink would receive.
  if (!platform::log::enabled(mapped)) return;
  std::string line = vocarin::protocol::sanitize_utf8(std::string_view(text, std::strlen(text)));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  platform::log::emit(mapped, "sonarix::logging", line);
}

}  // namespace sonarix

/*
 * Names threads twice: in full in a thread-local string, and shortened for the operating system.
 * spawn starts the thread, which names itself before it runs the body, so the body can already
 * rely on both names.
 */
#include "platform/thread/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <format>
#include <system_error>

namespace platform::thread {
namespace {

thread_local std::string t_name;

}  // namespace

std::string os_name_for(std::string_view name) {
  if (name.size() <= kOsNameMax) return std::string(name);
  // name[cut] is the first byte dropped. With 14 ASCII bytes, then D0 96 and x, name[15] is the
  // continuation byte 96, so the cut moves to 14 and the whole letter goes.
  std::size_t cut = kOsNameMax;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_name(std::string_view name) {
  t_name.assign(name);
  const std::string os = os_name_for(name);
  // Linux rejects a longer name outright instead of cutting it, hence the shortened copy.
  pthread_setname_np(pthread_self(), os.c_str());
}

const std::string& current_name() { return t_name; }

std::string current_os_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

std::expected<std::thread, std::string> spawn(std::string name, std::move_only_function<void()> body) {
  try {
    // mutable lets the thread call body, whose call operator is not const.
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    const int code = e.code().value();
    return std::unexpected(std::format("{} (os error {})", std::strerror(code), code));
  }
}

}  // namespace platform::thread

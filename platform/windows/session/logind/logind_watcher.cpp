// The session watcher over logind. Only signals sent by the owner of
// org.freedesktop.login1 are matched, so no other bus client can make the
// listener re-arm its hooks; lock, unlock and activity are taken from our
// own session only, found by our pid. A process outside any session (a
// service, a test) still hears resumes.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/input/vk.hpp"
#include "platform/windows/session/session.hpp"

namespace platform::windows::session {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

// sd-bus reports failures as negative errno values, so r is negated for strerror: -2 gives "what:
// No such file or directory".
std::string bus_error_text(const char* what, int r) { return std::string(what) + ": " + std::strerror(-r); }

class LogindWatcher final : public SessionWatcher {
 public:
  explicit LogindWatcher(SessionProc proc) : proc_(std::move(proc)) {}

  // Also runs after an open() that failed halfway, when bus_ may be null or just some of the slots
  // exist. Releasing the slots removes the matches, whose handlers hold a pointer to this object.
  ~LogindWatcher() override {
    for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  std::expected<void, std::string> open() {
    if (int r = sd_bus_open_system(&bus_); r < 0) {
      bus_ = nullptr;
      return std::unexpected(bus_error_text("cannot connect to the system bus", r));
    }
    // Placed before the session lookup, because an empty session path ends open() successfully
    // with this match alone. A later failure returns its error and leaves the slots made so far to
    // the destructor.
    if (auto ok = match(kManagerPath, kManager, "PrepareForSleep", &LogindWatcher::on_sleep); !ok) return ok;
    const std::string session = own_session();
    if (session.empty()) return {};
    if (auto ok = match(session.c_str(), kSession, "Lock", &LogindWatcher::on_lock); !ok) return ok;
    if (auto ok = match(session.c_str(), kSession, "Unlock", &LogindWatcher::on_unlock); !ok) return ok;
    return match(session.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                 &LogindWatcher::on_properties);
  }

  int fd() const override { return sd_bus_get_fd(bus_); }

  // One sd_bus_process call handles at most one message and runs its handler inline, so the loop
  // repeats until nothing is left (0) or an error comes back.
  void dispatch() override {
    // A broken connection answers with an error: the watcher then stays
    // silent, which only costs the re-arm after a resume.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
  }

 private:
  using Handler = int (*)(sd_bus_message*, void*, sd_bus_error*);

  std::expected<void, std::string> match(const char* path, const char* iface, const char* member, Handler handler) {
    sd_bus_slot* slot = nullptr;
    // The handler gets this as its user data, so the watcher must keep its address while the slot
    // lives; open_logind_watcher() therefore creates it on the heap before calling open().
    if (int r = sd_bus_match_signal(bus_, &slot, kService, path, iface, member, handler, this); r < 0)
      return std::unexpected(bus_error_text("cannot watch logind", r));
    slots_.push_back(slot);
    return {};
  }

  // A failed call and an unreadable reply both end as an empty path, which open() takes to mean no
  // session, not an error.
  std::string own_session() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string path;
    if (sd_bus_call_method(bus_, kService, kManagerPath, kManager, "GetSessionByPID", &error, &reply, "u",
                           static_cast<std::uint32_t>(getpid())) >= 0) {
      const char* p = nullptr;
      // p points into the reply's memory, so the path is copied before the reply is released
      // below.
      if (sd_bus_message_read(reply, "o", &p) >= 0 && p != nullptr) path = p;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return path;
  }

  void notify(std::uint32_t message, std::uint32_t param) {
    // Calling an empty std::function would throw, here from inside an sd-bus callback.
    if (proc_) proc_(message, param);
  }

  static int on_sleep(sd_bus_message* m, void* self, sd_bus_error*) {
    // sd-bus stores a "b" value as a full int, so a bool here would be overrun. The signal carries
    // true before the sleep and false after it; a resume is reported for false alone.
    int going_to_sleep = 0;
    if (sd_bus_message_read(m, "b", &going_to_sleep) >= 0 && !going_to_sleep)
      static_cast<LogindWatcher*>(self)->notify(input::WM_POWERBROADCAST, input::PBT_APMRESUMEAUTOMATIC);
    return 0;
  }

  static int on_lock(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<LogindWatcher*>(self)->notify(input::WM_WTSSESSION_CHANGE, input::WTS_SESSION_LOCK);
    return 0;
  }

  static int on_unlock(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<LogindWatcher*>(self)->notify(input::WM_WTSSESSION_CHANGE, input::WTS_SESSION_UNLOCK);
    return 0;
  }

  // PropertiesChanged(s interface, a{sv} changed, as invalidated): only
  // Active turning true counts, as a console connect.
  static int on_properties(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* iface = nullptr;
    // PropertiesChanged is sent for any interface of the session object, so changes that belong to
    // another interface are dropped here.
    if (sd_bus_message_read(m, "s", &iface) < 0 || iface == nullptr || std::strcmp(iface, kSession) != 0) return 0;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return 0;
    // Remembered and reported after the loop, so an entry that fails to parse later on drops the
    // whole signal. With Active true followed by IdleHint false, the first entry sets the flag,
    // the second is skipped, and one notification goes out at the end.
    bool active = false;
    // Returns 0 at the end of the array, which ends the loop.
    while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0) return 0;
      if (name != nullptr && std::strcmp(name, "Active") == 0) {
        int value = 0;
        if (sd_bus_message_read(m, "v", "b", &value) < 0) return 0;
        active = value != 0;
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      // Leaving an entry fails while part of it is unread, which is why values of other properties
      // are skipped above and not just ignored.
      if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    if (active) static_cast<LogindWatcher*>(self)->notify(input::WM_WTSSESSION_CHANGE, input::WTS_CONSOLE_CONNECT);
    return 0;
  }

  SessionProc proc_;
  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
};

}  // namespace

std::expected<std::unique_ptr<SessionWatcher>, std::string> open_logind_watcher(SessionProc proc) {
  auto watcher = std::make_unique<LogindWatcher>(std::move(proc));
  // On failure the half-opened watcher is destroyed on return, which releases its bus and slots.
  if (auto ok = watcher->open(); !ok) return std::unexpected(ok.error());
  return watcher;
}

}  // namespace platform::windows::session

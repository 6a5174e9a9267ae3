// fake-logind: owns org.freedesktop.login1 on the bus that
// DBUS_SYSTEM_BUS_ADDRESS names and acts as much of logind as the session
// watcher reads. GetSessionByPID answers session "c1" for every pid (or
// NoSessionForPID with --no-session). Commands on standard input, one per
// line, emit the signals:
//   sleep true|false     Manager.PrepareForSleep
//   lock | unlock        Session.Lock / Session.Unlock of c1
//   lock-other           Session.Lock of another session, c2
//   active true|false    c1's Active property, announced by PropertiesChanged
//   spoof                a PrepareForSleep(false) sent by a client that does
//                        not own the logind name
// Prints "ready" once the name is owned and "ok" after each command has
// been written to the bus.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kOwnSession = "/org/freedesktop/login1/session/c1";
constexpr const char* kOtherSession = "/org/freedesktop/login1/session/c2";

bool g_has_session = true;
int g_active = 0;

int get_session_by_pid(sd_bus_message* m, void*, sd_bus_error* error) {
  std::uint32_t pid = 0;
  if (int r = sd_bus_message_read(m, "u", &pid); r < 0) return r;
  if (!g_has_session)
    return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID", "no session for this pid");
  return sd_bus_reply_method_return(m, "o", kOwnSession);
}

int get_active(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", g_active);
}

const sd_bus_vtable kManagerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", get_session_by_pid, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSessionTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Active", "b", get_active, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("Lock", "", 0),
    SD_BUS_SIGNAL("Unlock", "", 0),
    SD_BUS_VTABLE_END,
};

int fail(const char* what, int r) {
  std::fprintf(stderr, "fake-logind: %s: %s\n", what, std::strerror(-r));
  return 1;
}

// A second connection, not the name's owner, sending logind's signal.
int spoof_sleep() {
  sd_bus* other = nullptr;
  if (int r = sd_bus_open_system(&other); r < 0) return r;
  int r = sd_bus_emit_signal(other, kManagerPath, kManager, "PrepareForSleep", "b", 0);
  sd_bus_flush_close_unref(other);
  return r;
}

int run_command(sd_bus* bus, const std::string& line) {
  if (line == "sleep true" || line == "sleep false")
    return sd_bus_emit_signal(bus, kManagerPath, kManager, "PrepareForSleep", "b", line == "sleep true" ? 1 : 0);
  if (line == "lock") return sd_bus_emit_signal(bus, kOwnSession, kSession, "Lock", "");
  if (line == "unlock") return sd_bus_emit_signal(bus, kOwnSession, kSession, "Unlock", "");
  if (line == "lock-other") return sd_bus_emit_signal(bus, kOtherSession, kSession, "Lock", "");
  if (line == "active true" || line == "active false") {
    g_active = line == "active true" ? 1 : 0;
    return sd_bus_emit_properties_changed(bus, kOwnSession, kSession, "Active", nullptr);
  }
  if (line == "spoof") return spoof_sleep();
  return -EINVAL;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--no-session") == 0) g_has_session = false;

  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) return fail("cannot connect to the bus", r);
  if (int r = sd_bus_add_object_vtable(bus, nullptr, kManagerPath, kManager, kManagerTable, nullptr); r < 0)
    return fail("manager object", r);
  for (const char* path : {kOwnSession, kOtherSession})
    if (int r = sd_bus_add_object_vtable(bus, nullptr, path, kSession, kSessionTable, nullptr); r < 0)
      return fail("session object", r);
  if (int r = sd_bus_request_name(bus, "org.freedesktop.login1", 0); r < 0) return fail("cannot own the name", r);
  std::cout << "ready" << std::endl;

  std::string pending;
  for (;;) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sd_bus_get_fd(bus), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) {
      char buf[256];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        const int r = run_command(bus, line);
        sd_bus_flush(bus);
        if (r < 0) std::fprintf(stderr, "fake-logind: %s: %s\n", line.c_str(), std::strerror(-r));
        std::cout << (r < 0 ? "error" : "ok") << std::endl;
      }
    }
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}

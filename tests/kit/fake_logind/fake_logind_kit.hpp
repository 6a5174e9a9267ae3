// Runs a private D-Bus bus with fake-logind on it for a test, standing in
// for the system bus and logind:
//
//   testkit::FakeLogind logind;            // or FakeLogind({.session = false})
//   ASSERT_TRUE(logind.ready()) << logind.error();
//   setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
//   ... open the watcher ...
//   logind.send("unlock");                 // see fake_logind.cpp for commands
#pragma once

#include <sys/types.h>

#include <string>

namespace testkit {

class FakeLogind {
 public:
  struct Options {
    bool session = true;  // GetSessionByPID answers a session
  };
  FakeLogind() : FakeLogind(Options{}) {}
  explicit FakeLogind(Options options);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  // Runs one command; true once it reached the bus.
  bool send(const std::string& command);

 private:
  std::string read_line(int fd);

  std::string dir_, address_, error_;
  pid_t bus_pid_ = -1, logind_pid_ = -1;
  int bus_out_ = -1, logind_in_ = -1, logind_out_ = -1;
};

}  // namespace testkit

// An X display of a test's own: an Xvfb (1280 x 800 x 24 unless asked
// otherwise), started on the first free display number (-displayfd) and
// ended with the object. It counts as up only once a client has connected
// to it and seen the screen it asked for; a server that never gets there
// is replaced by a fresh one (a few tries), and error() then carries what
// the servers printed. The
// shared display of a test run carries other tests' windows, which would
// cover a screenshot or take the keyboard focus; this one carries only what
// the test puts on it.
//
//   testkit::PrivateDisplay display;
//   ASSERT_TRUE(display.ok()) << display.error();
//   display.run({"xdotool", "getmouselocation"}, &out);   // on that display
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

class PrivateDisplay {
 public:
  // geometry: "WIDTHxHEIGHTxDEPTH".
  explicit PrivateDisplay(const std::string& geometry = "1280x800x24");
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return pid_ > 0 && !name_.empty(); }
  // Why the display did not start.
  const std::string& error() const { return error_; }
  // ":N".
  const std::string& name() const { return name_; }
  // The environment entries that put a program on this display.
  std::vector<std::string> env() const;
  // Runs argv to its end on this display; the exit code (-1 when it could
  // not run); standard output appended to *out when given.
  int run(const std::vector<std::string>& argv, std::string* out = nullptr) const;
  // Writes the whole screen as PNG into $VOCARIN_SCREENSHOT_DIR/name (no
  // folder set: nothing, true).
  bool screenshot(const std::string& name) const;

 private:
  pid_t pid_ = -1;
  std::string name_, error_;
};

}  // namespace testkit

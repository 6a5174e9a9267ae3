// The desktop role's start-up flags.
#pragma once

namespace vocarin {

// Managed state, registered once at start-up; readers that do not find it
// treat every flag as false.
struct CliArgs {
  bool start_hidden = false;  // "--start-hidden"
  bool no_tray = false;       // "--no-tray"
  bool update_now = false;    // "--update-now"
  friend bool operator==(const CliArgs&, const CliArgs&) = default;
};

}  // namespace vocarin

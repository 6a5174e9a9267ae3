// Screen facts from the X server: monitors from XRandR (1.5 or later), the
// work area from the window manager's _NET_WORKAREA, the scale from the
// Xft.dpi resource. One connection of our own, opened on first use, serves
// every caller behind a mutex; it is never the toolkit's, whose error
// handling and thread are not ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/windows/monitors/monitors.hpp"

namespace platform::windows::monitors {
namespace {

// Nothing when the two are disjoint or only touch: x 0 width 1920 against x 1920 width 1280 gives
// left = right = 1920. Edges are summed in 64 bits because x + width can pass the 32-bit range.
std::optional<Rect> intersect(const Rect& a, const Rect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return std::nullopt;
  // Narrowing back loses nothing: left and top are input coordinates, and the differences are no
  // larger than either input's size.
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
              static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};
}

// "Xft.dpi:\t144" among the resource lines; 1.0 when absent or not positive.
double scale_from_resources(std::string_view resources) {
  constexpr std::string_view key = "Xft.dpi:";
  while (!resources.empty()) {
    const auto end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
    // The key must start the line, so indented or longer names that merely contain it are passed
    // over.
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    double dpi = 0;
    // from_chars ignores the locale and skips no leading blanks, hence the loop above. It stops at
    // the first character that is not part of the number, so trailing text does no harm; 144 gives
    // 144 / 96 = 1.5.
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), dpi);
    (void)ptr;
    if (ec == std::errc{} && std::isfinite(dpi) && dpi > 0) return dpi / 96.0;
    // The first line with the key decides; a bad value there ends the search instead of trying
    // later lines.
    return 1.0;
  }
  return 1.0;
}

// Public queries take the mutex and then use the private helpers, which rely on it being held. The
// mutex is not recursive, so a helper that called a public query would deadlock.
class X11ScreenInfo final : public ScreenInfo {
 public:
  ~X11ScreenInfo() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  std::optional<Point> cursor_position() override {
    std::lock_guard lock(mutex_);
    // Must come before root(), which dereferences display_.
    if (!open()) return std::nullopt;
    Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    // False when the pointer is on another screen than this root's.
    if (!XQueryPointer(display_, root(), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask))
      return std::nullopt;
    return Point{root_x, root_y};
  }

  std::optional<Monitor> monitor_from_point(Point p) override {
    std::lock_guard lock(mutex_);
    // The list is fetched from the server on every query, so layout changes show up without any
    // cache to invalidate.
    for (const auto& m : monitors())
      if (m.bounds.contains(p)) return m;
    return std::nullopt;
  }

  std::optional<Monitor> primary_monitor() override {
    std::lock_guard lock(mutex_);
    const auto all = monitors();
    for (const auto& m : all)
      if (m.primary) return m;
    if (!all.empty()) return all.front();
    return std::nullopt;
  }

 private:
  // A failed attempt leaves display_ null, so the next query tries again. Without a usable XRandR
  // the connection still counts as open: the pointer can be read, while monitors() stays empty.
  bool open() {
    if (display_ != nullptr) return true;
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    randr_ = XRRQueryExtension(display_, &event_base, &error_base) && XRRQueryVersion(display_, &major, &minor) &&
             (major > 1 || (major == 1 && minor >= 5));
    return true;
  }

  Window root() const { return DefaultRootWindow(display_); }

  // The 32-bit items of a root window property; empty when it is not set.
  std::vector<long> cardinals(const char* name) {
    std::vector<long> out;
    // True means look up only: a name no client has interned gives None instead of creating the
    // atom.
    const Atom atom = XInternAtom(display_, name, True);
    if (atom == None) return out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 1024 items are read. A property of another type
    // comes back as Success with zero items, which leaves the result empty.
    if (XGetWindowProperty(display_, root(), atom, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32) {
      const long* items = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
      out.assign(items, items + count);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  // The property holds x, y, width, height for each desktop in turn. With 8 values and current
  // desktop 1, reading starts at item 4; a current desktop of 3 fails 3 < 8 / 4, and desktop 0 is
  // used.
  std::optional<Rect> net_workarea() {
    const auto area = cardinals("_NET_WORKAREA");
    if (area.size() < 4) return std::nullopt;
    std::size_t desktop = 0;
    const auto current = cardinals("_NET_CURRENT_DESKTOP");
    if (!current.empty() && current[0] >= 0 && static_cast<std::size_t>(current[0]) < area.size() / 4)
      desktop = static_cast<std::size_t>(current[0]);
    const long* r = area.data() + desktop * 4;
    return Rect{static_cast<std::int32_t>(r[0]), static_cast<std::int32_t>(r[1]), static_cast<std::int32_t>(r[2]),
                static_cast<std::int32_t>(r[3])};
  }

  double scale() {
    double s = 1.0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, root(), XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && format == 8)
      s = scale_from_resources(std::string_view(reinterpret_cast<const char*>(data), count));
    if (data != nullptr) XFree(data);
    return s;
  }

  // The work area is one rectangle for the whole desktop, so it is cut to each monitor. Work area
  // 0,32 3840x1048 on a monitor at 1920,0 1920x1080 gives 1920,32 1920x1048.
  std::vector<Monitor> monitors() {
    std::vector<Monitor> out;
    if (!open() || !randr_) return out;
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display_, root(), True, &n);
    if (info == nullptr) return out;
    const auto workarea = net_workarea();
    const double s = scale();
    for (int i = 0; i < n; ++i) {
      Monitor m;
      m.bounds = Rect{info[i].x, info[i].y, info[i].width, info[i].height};
      if (m.bounds.width <= 0 || m.bounds.height <= 0) continue;
      // The full bounds remain when no work area is published or it misses this monitor.
      m.work_area = m.bounds;
      if (workarea)
        if (auto inside = intersect(*workarea, m.bounds)) m.work_area = *inside;
      m.scale = s;
      m.primary = info[i].primary != 0;
      out.push_back(m);
    }
    XRRFreeMonitors(info);
    return out;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  bool randr_ = false;
};

}  // namespace

std::shared_ptr<ScreenInfo> make_x11_screen_info() { return std::make_shared<X11ScreenInfo>(); }

}  // namespace platform::windows::monitors

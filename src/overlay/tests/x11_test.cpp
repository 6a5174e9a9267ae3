// The overlay on a real X server (a private Xvfb, so no other test's window
// lies above it): the window's kind and properties, click-through, focus,
// the drawn colours, its place, hiding, and the running program's overlay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "child.hpp"
#include "kit/desktop/private_display.hpp"
#include "kit/desktop/running_app.hpp"
#include "kit/x_target/x_target.hpp"
#include "overlay/overlay_service.hpp"
#include "overlay/tests/held_sleeper.hpp"
#include "settings/store.hpp"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as
// names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace vocarin::overlay {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

struct Rgb {
  int r, g, b;
};
// A place inside a window, counted from that window's top-left corner and not from the screen's,
// because XGetImage reads it that way.
struct Point {
  int x, y;
};
// The colours the tests expect, one per dot or bar, compared through `near`. The red serves two
// phases, recording and message, so seeing it alone does not tell those apart.
constexpr Rgb kBackground{28, 28, 30};
constexpr Rgb kReadyDot{61, 139, 253};
constexpr Rgb kRedDot{229, 72, 77};
constexpr Rgb kAmberDot{242, 201, 76};
constexpr Rgb kGrey{138, 138, 141};

// mkdtemp replaces the six X's inside `pattern` itself, so the string returned is the real
// folder's name. An empty path means the folder could not be made.
fs::path temp_folder(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// The test's own view of the display.
class XView {
 public:
  // A second connection to the server, apart from the overlay's own, so the checks see what the
  // server holds and not what the overlay believes it sent.
  explicit XView(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~XView() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // The mapped windows directly below the root whose WM_CLASS is this.
  std::vector<Window> mapped_with_class(const char* name) {
    std::vector<Window> out;
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      XClassHint hint{};
      // IsViewable is stricter than mapped: the window and its ancestors must all be mapped. A
      // window still waiting for its first frame is left out here.
      if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
      if (XGetClassHint(display_, children[i], &hint)) {
        if (hint.res_class != nullptr && std::string(hint.res_class) == name) out.push_back(children[i]);
        // XGetClassHint allocates both strings for the caller, so they are freed for each window,
        // matching or not.
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
    }
    if (children != nullptr) XFree(children);
    return out;
  }
  // Looks for the window among the root's children instead of asking about it directly: a request
  // naming a destroyed window raises BadWindow, and Xlib's default handler then ends the process.
  // The other queries here call this first for that reason.
  bool exists(Window w) {
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    bool found = false;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; ++i) found = found || children[i] == w;
      if (children != nullptr) XFree(children);
    }
    return found;
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return exists(w) && XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }
  // x, y, width, height on the screen.
  std::array<int, 4> geometry(Window w) {
    XWindowAttributes a{};
    // Four zeros stand for a window that is gone. They cannot be mistaken for a real place, since
    // X allows no window of zero width or height.
    if (!exists(w) || !XGetWindowAttributes(display_, w, &a)) return {0, 0, 0, 0};
    return {a.x, a.y, a.width, a.height};
  }
  // The window's own pixel (its alpha dropped); nothing when unreadable.
  std::optional<Rgb> pixel(Window w, int x, int y) {
    if (!exists(w)) return std::nullopt;
    XImage* image = XGetImage(display_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Red sits in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. A pixel of 0xff3d8bfd gives
    // 0x3d, 0x8b, 0xfd, which is (61, 139, 253), the ready dot; the leading 0xff is the alpha.
    return Rgb{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }
  Window focus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(display_, &w, &revert);
    return w;
  }

 private:
  Display* display_;
};

// Each channel may be off by one to absorb rounding: red 60 still passes for the ready dot's 61,
// while 59 does not. An unreadable pixel counts as no match, so a polling caller simply tries
// again.
bool near(std::optional<Rgb> got, Rgb want) {
  return got && std::abs(got->r - want.r) <= 1 && std::abs(got->g - want.g) <= 1 && std::abs(got->b - want.b) <= 1;
}

std::string describe(std::optional<Rgb> c) {
  if (!c) return "none";
  std::ostringstream out;
  out << "(" << c->r << ", " << c->g << ", " << c->b << ")";
  return out.str();
}

// Gives each test its own server, settings file, app and overlay service. Members are destroyed
// from the last declared to the first, so the fixture's hold on the service goes before the
// sleeper the service points to, and the view closes its connection before the display goes away.
class OverlayX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << display_.error();
    // The overlay's X11 parts open $DISPLAY.
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    view_ = std::make_unique<XView>(display_.name());
    ASSERT_TRUE(view_->ok());
    folder_ = temp_folder("vocarin-overlay-x11");
    store_ = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(folder_ / "settings.json"));
    testkit::RunningApp::Options options;
    options.setup = [this](const desktop::AppHandle& app) -> std::expected<void, std::string> {
      // The app and the fixture share one store, so a test can save a setting through `store_` and
      // have the service meet it at its next call.
      app.register_state(store_);
      return {};
    };
    running_ = std::make_unique<testkit::RunningApp>(std::move(options));
    // Timers stay held: no phase changes on its own.
    service_ = OverlayService::create(OverlayService::Parts{platform::windows::overlay::make_x11_overlay_window_backend(),
                                                            platform::windows::monitors::make_x11_screen_info(),
                                                            make_pango_text_measurer(), &sleeper_});
  }
  void TearDown() override {
    // The service ends first, while the app and the display it works with still exist. The folder
    // goes last because the settings file lives in it, and the error code keeps a failed removal
    // from throwing.
    EXPECT_TRUE(testing::end_service(service_, sleeper_));
    running_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  const desktop::AppHandle& app() const { return running_->app(); }
  // Taken fresh from the overlay's state at each call: 0 before the first show and again after a
  // hide.
  Window window() { return static_cast<Window>(service_->native().state().window); }
  // Waits until the overlay window shows this colour at the dot centre and
  // the background inside.
  ::testing::AssertionResult drawn(Point dot, Rgb colour, Point inside) {
    // The id is read once, so the whole wait concerns one window; a replacement made meanwhile
    // would not pass for it.
    const Window w = window();
    if (w == 0) return ::testing::AssertionFailure() << "no overlay window";
    if (eventually([&] {
          // Viewability comes first because XGetImage on an unmapped window is a BadMatch error.
          // Two points are sampled so that a window filled with a single colour cannot pass.
          return view_->viewable(w) && near(view_->pixel(w, dot.x, dot.y), colour) &&
                 near(view_->pixel(w, inside.x, inside.y), kBackground);
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "dot " << describe(view_->pixel(w, dot.x, dot.y)) << ", inside "
                                         << describe(view_->pixel(w, inside.x, inside.y));
  }
  testkit::PrivateDisplay display_;
  std::unique_ptr<XView> view_;
  fs::path folder_;
  std::shared_ptr<settings::SettingsStore> store_;
  std::unique_ptr<testkit::RunningApp> running_;
  testing::HeldSleeper sleeper_;
  std::shared_ptr<OverlayService> service_;
};

TEST_F(OverlayX11, AnOverrideRedirectArgbWindowWithoutInputThatNeverTakesTheFocus) {
  // The target fills 1280 x 800 from the origin, so the overlay's expected places all lie on top
  // of it.
  testkit::XTarget target({"--title", "Below", "--geometry", "1280x800+0+0"});
  ASSERT_TRUE(target.ready());
  const Window focused = view_->focus();
  // The target must hold the focus before the overlay appears, or the later comparisons with
  // `focused` would prove nothing.
  ASSERT_EQ(focused, static_cast<Window>(target.window()));

  service_->overlay_settle(app());
  // The id is known as soon as the show returns, but the painter maps the window only after its
  // first frame, hence the polling.
  ASSERT_TRUE(eventually([&] { return window() != 0 && view_->viewable(window()); }));
  const Window w = window();
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(view_->display(), w, &attributes));
  EXPECT_TRUE(attributes.override_redirect);
  EXPECT_EQ(attributes.depth, 32);
  EXPECT_EQ(view_->mapped_with_class("VocarinOverlay"), std::vector<Window>{w});
  char* name = nullptr;
  ASSERT_TRUE(XFetchName(view_->display(), w, &name));
  EXPECT_STREQ(name, "Vocarin");
  XFree(name);
  XWMHints* hints = XGetWMHints(view_->display(), w);
  ASSERT_NE(hints, nullptr);
  // The flag says that the `input` field was set at all; without it the false below could be mere
  // default. Together they tell a window manager not to give this window the focus.
  EXPECT_TRUE(hints->flags & InputHint);
  EXPECT_FALSE(hints->input);
  XFree(hints);
  // No process id: the tests find the program's main window by it.
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // With False as its last argument XInternAtom creates the atom if need be, so the query always
  // names a valid one. A returned type of None then means that the window lacks the property.
  XGetWindowProperty(view_->display(), w, XInternAtom(view_->display(), "_NET_WM_PID", False), 0, 1, False,
                     AnyPropertyType, &type, &format, &items, &after, &data);
  EXPECT_EQ(type, static_cast<Atom>(None));
  if (data != nullptr) XFree(data);
  // The count starts at -1 so that a call which never writes it fails the check. Zero rectangles
  // is an empty input region, through which pointer events fall to the window below; a window with
  // no input shape set would report one rectangle covering itself.
  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(view_->display(), w, ShapeInput, &count, &ordering);
  EXPECT_EQ(count, 0);
  if (rects != nullptr) XFree(rects);

  // Every phase: drawn, and the focus stays where it was.
  const struct {
    OverlayPhase phase;
    // At scale 1 the dot starts 16 from the left with radius 5, so its centre is x = 21, and y =
    // 20 is half of the pill's 40. The bar phase is sampled at the middle of 56 x 18, which is
    // (28, 9). The `inside` points lie left of the dot or bar, on plain background.
    Point dot;
    Rgb colour;
    Point inside;
  } phases[] = {
      {OverlayPhase::ready, {21, 20}, kReadyDot, {10, 20}},      {OverlayPhase::collapsed, {28, 9}, kGrey, {6, 9}},
      {OverlayPhase::recording, {21, 20}, kRedDot, {10, 20}},    {OverlayPhase::recognising, {21, 20}, kAmberDot, {10, 20}},
      {OverlayPhase::message, {21, 20}, kRedDot, {10, 20}},
  };
  for (const auto& p : phases) {
    SCOPED_TRACE(static_cast<int>(p.phase));
    if (p.phase == OverlayPhase::message)
      service_->overlay_show_message(app(), "Не расслышал");
    else
      service_->overlay_set_phase(app(), p.phase, "", "", std::nullopt, false);
    EXPECT_TRUE(drawn(p.dot, p.colour, p.inside));
    EXPECT_EQ(view_->focus(), focused);
    // A change of phase repaints the existing window and does not make another.
    EXPECT_EQ(window(), w);
  }
  // The polls of the focus could miss one taken and given back between them; the target's own
  // event log would not.
  EXPECT_TRUE(target.events({"focus_out"}).empty());
}

TEST_F(OverlayX11, AClickOnTheOverlayReachesTheWindowBelow) {
  testkit::XTarget target({"--title", "Below", "--geometry", "1280x800+0+0"});
  ASSERT_TRUE(target.ready());
  service_->overlay_show_recording(app());
  // Clicking before the pill is on screen would reach the target with nothing in between and prove
  // nothing.
  ASSERT_TRUE(drawn({21, 20}, kRedDot, {10, 20}));
  const auto g = view_->geometry(window());
  // The middle of the pill, for instance 538 + 204 / 2 = 640 and 750 + 40 / 2 = 770. No window
  // existed before this show, so the pill starts at its target and does not move under the
  // pointer.
  const int x = g[0] + g[2] / 2, y = g[1] + g[3] / 2;
  // With --sync xdotool waits for the pointer to arrive before it clicks.
  ASSERT_EQ(display_.run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}), 0);
  const auto press = target.wait_for([](const nlohmann::json& e) { return e["event"] == "button_press"; });
  ASSERT_FALSE(press.is_null());
  // Root coordinates do not depend on which window reports them, so they must equal the clicked
  // point exactly.
  EXPECT_EQ(press["x_root"], x);
  EXPECT_EQ(press["y_root"], y);
}

TEST_F(OverlayX11, TheRecordingPillSettlesAtTheBottomCentre) {
  // From the ready pill's place, animated to the recording one.
  service_->overlay_settle(app());
  ASSERT_TRUE(eventually([&] { return window() != 0 && view_->viewable(window()); }));
  service_->overlay_show_recording(app());
  // 538 + 204 / 2 = 640 is the middle of a screen 1280 wide, and 750 + 40 = 790 leaves 10 below on
  // a height of 800.
  const std::array<int, 4> want{538, 750, 204, 40};
  EXPECT_TRUE(eventually([&] { return view_->geometry(window()) == want; }))
      << view_->geometry(window())[0] << ", " << view_->geometry(window())[1] << ", "
      << view_->geometry(window())[2] << " x " << view_->geometry(window())[3];
  EXPECT_TRUE(drawn({21, 20}, kRedDot, {10, 20}));
}

TEST_F(OverlayX11, HidingDestroysTheWindowAndTheNextShowMakesANewOne) {
  service_->overlay_set_phase(app(), OverlayPhase::recognising, "", "", std::nullopt, false);
  ASSERT_TRUE(drawn({21, 20}, kAmberDot, {10, 20}));
  const Window first = window();
  auto s = store_->current();
  // With the idle display switched off, settling has nothing to show and hides the overlay instead
  // of returning to the ready pill.
  s.overlay_show_idle = false;
  ASSERT_TRUE(store_->save(s));
  service_->overlay_settle(app());
  // The id is cleared before the hiding call returns, so this needs no wait. The server's side is
  // polled in the next step.
  EXPECT_EQ(window(), 0u);
  EXPECT_TRUE(eventually([&] { return !view_->exists(first); }));
  service_->overlay_show_message(app(), "Снова");
  // A new window (X may hand the new one the old number again).
  ASSERT_TRUE(drawn({21, 20}, kRedDot, {10, 20}));
  // Exactly one mapped window of this class: the first was not left behind beside the new one.
  EXPECT_EQ(view_->mapped_with_class("VocarinOverlay"), std::vector<Window>{window()});
}

// The program itself: the ready pill after start-up, the bar after it, and
// the main window still found by its process id and title.
TEST(OverlayX11Program, TheReadyPillAppearsAtStartAndCollapsesToTheBar) {
  testkit::PrivateDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  XView view(display.name());
  ASSERT_TRUE(view.ok());
  const fs::path root = temp_folder("vo");
  // Every folder the program is pointed to lies under the temporary root, so the run neither reads
  // nor changes the user's own settings.
  for (auto sub : {"run", "cache", "data", "config", "app"}) fs::create_directories(root / sub);
  // The XDG base directory rules want the runtime folder open to its owner alone.
  fs::permissions(root / "run", fs::perms::owner_all);
  std::vector<std::string> env = display.env();
  env.insert(env.end(), {"VOCARIN_DATA_DIR=" + (root / "app").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
                         "XDG_CACHE_HOME=" + (root / "cache").string(), "XDG_DATA_HOME=" + (root / "data").string(),
                         "XDG_CONFIG_HOME=" + (root / "config").string(), "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                         "LIBGL_ALWAYS_SOFTWARE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1"});
  {
    // This inner scope ends the child object before its folders are removed below.
    desktop_test::Child program({VOCARIN_PROGRAM}, env);
    Window overlay = 0;
    std::array<int, 4> pill{};
    ASSERT_TRUE(eventually([&] {
      const auto found = view.mapped_with_class("VocarinOverlay");
      // Exactly one overlay window is expected. Height 40 tells the pill from the bar, whose
      // height is 18, and the geometry is kept from that same poll because the pill soon shrinks.
      if (found.size() != 1) return false;
      overlay = found[0];
      pill = view.geometry(overlay);
      return pill[3] == 40;
    })) << program.error_output();
    // Wider than the bar, so what was caught is the pill itself.
    EXPECT_GT(pill[2], 56);
    // The bar: 56 x 18 at the bottom centre.
    const std::array<int, 4> bar{612, 772, 56, 18};
    // The same window id is asked again: collapsing resizes the window rather than replacing it.
    // 612 + 56 / 2 = 640 keeps the centre.
    EXPECT_TRUE(eventually([&] { return view.geometry(overlay) == bar; })) << program.error_output();
    // The resize can reach the server before the bar's first paint.
    EXPECT_TRUE(eventually([&] { return near(view.pixel(overlay, 28, 9), kGrey); }))
        << describe(view.pixel(overlay, 28, 9));

    std::string found;
    EXPECT_TRUE(eventually([&] {
      found.clear();
      // --all demands both the process id and the title. The overlay carries the same title but no
      // process id, so only the main window may match. xdotool prints one id per line, which makes
      // the newline count the number of windows.
      display.run({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(program.pid()), "--name",
                   "^Vocarin$"},
                  &found);
      return std::ranges::count(found, '\n') == 1;
    })) << found;
    EXPECT_NE(std::stoul(found), overlay);
    // The program must answer SIGTERM with an orderly end, exit code 0, and not die from the
    // signal.
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.error_output();
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace vocarin::overlay

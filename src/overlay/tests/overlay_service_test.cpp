// The overlay's phases, sizes, placement, timers, hover and level feeder
// over the fake window, screen and measurer, with timers on held virtual
// time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "kit/app/idle_audio.hpp"
#include "audio/manager/audio_manager_iface.hpp"
#include "kit/desktop/running_app.hpp"
#include "overlay/overlay_service.hpp"
#include "overlay/tests/held_sleeper.hpp"
#include "overlay_native/tests/fake_text_measurer.hpp"
#include "platform/windows/monitors/fake/fake_screen_info.hpp"
#include "platform/windows/overlay/fake/fake_overlay_window.hpp"
#include "settings/store.hpp"

namespace vocarin::overlay {
namespace {

using namespace std::chrono_literals;
namespace monitors = platform::windows::monitors;
using testing::eventually;
using testing::HeldSleeper;

// The value is atomic because the feeder thread reads it while the test changes it.
class FakeAudio final : public testkit::IdleAudio {
 public:
  float level() const override { return value.load(); }
  std::atomic<float> value{0.5f};
};

monitors::Monitor monitor(monitors::Rect bounds, monitors::Rect work, double scale, bool primary) {
  return monitors::Monitor{bounds, work, scale, primary};
}

// Runs a real service inside a running application with fake audio, window, screen and measurer.
// The one monitor is 1280 x 800 at scale 1, so DIP and pixels are equal and expected rectangles
// can be worked out by hand: the 204 x 40 pill sits at (1280 - 204) / 2 = 538 and 800 - 40 - 10 =
// 750.
class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vocarin-overlay-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    store_ = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(folder_ / "settings.json"));
    testkit::RunningApp::Options options;
    options.setup = [this](const desktop::AppHandle& app) -> std::expected<void, std::string> {
      app.register_state(store_);
      // Registered under the interface type, because that is the type the level feeder looks up.
      app.register_state<AudioManager>(audio_);
      return {};
    };
    running_ = std::make_unique<testkit::RunningApp>(std::move(options));
    screen_->set_monitors({monitor({0, 0, 1280, 800}, {0, 0, 1280, 800}, 1.0, true)});
    // This cursor only chooses the monitor. Hovering is driven separately, through the pointer of
    // the fake window.
    screen_->set_cursor(monitors::Point{10, 10});
    service_ = OverlayService::create(
        OverlayService::Parts{window_, screen_, std::make_shared<testing::FakeTextMeasurer>(), &sleeper_});
  }
  void TearDown() override {
    // The service ends first, while the application whose handle its helpers use is still running;
    // the settings folder goes last.
    EXPECT_TRUE(testing::end_service(service_, sleeper_));
    running_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  const desktop::AppHandle& app() const { return running_->app(); }
  // Saves an edited copy of the settings. The service takes a new snapshot with each phase change,
  // so the edit shows from the next call on.
  void change(const std::function<void(settings::Settings&)>& fn) {
    auto s = store_->current();
    fn(s);
    ASSERT_TRUE(store_->save(s));
  }
  std::optional<OverlayContent> shown() { return service_->native().state().content; }
  std::optional<OverlayPhase> shown_phase() {
    auto c = shown();
    return c ? std::optional(c->phase) : std::nullopt;
  }
  RectF target() { return service_->native().state().target; }
  // Every timer and feeder thread waits on a deadline ahead or has ended.
  bool settled() {
    // A helper is counted from before its thread starts until its body returns, so the two numbers
    // differ while one is still on its way to sleep or has woken and not finished.
    return eventually([&] { return service_->helper_threads() == sleeper_.waiting(); });
  }
  // Lets virtual time pass and waits until the threads it woke are done.
  void pass(std::chrono::milliseconds d) {
    // Needed before the clock moves: a sleep computes its deadline when it begins, so a thread
    // that arrived after the advance would wait too long.
    ASSERT_TRUE(settled());
    sleeper_.advance(d);
    ASSERT_TRUE(settled());
  }

  std::filesystem::path folder_;
  std::shared_ptr<settings::SettingsStore> store_;
  std::shared_ptr<FakeAudio> audio_ = std::make_shared<FakeAudio>();
  std::unique_ptr<testkit::RunningApp> running_;
  std::shared_ptr<platform::windows::overlay::FakeOverlayWindowBackend> window_ =
      std::make_shared<platform::windows::overlay::FakeOverlayWindowBackend>();
  std::shared_ptr<monitors::FakeScreenInfo> screen_ = std::make_shared<monitors::FakeScreenInfo>();
  // Declared before the service, and so destroyed after it, because the service keeps a plain
  // reference to it.
  HeldSleeper sleeper_;
  std::shared_ptr<OverlayService> service_;
};

TEST_F(Overlay, PlacementOnTheMonitorUnderThePointer) {
  monitors::FakeScreenInfo screen;
  screen.set_monitors({monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.5, false),
                       monitor({1920, 0, 1280, 800}, {1920, 0, 1280, 800}, 1.0, true)});
  screen.set_cursor(monitors::Point{100, 100});
  // The pointer is on the 1.5 monitor: 204 x 40 DIP is 306 x 60 pixels, so left is (1920 - 306) /
  // 2 = 807 and top is 1040 - 60 - 15 = 965. The work area's height counts, not the full 1080.
  EXPECT_EQ(overlay_place(screen, 204, 40, settings::OverlayPosition::bottom), (Placement{807, 965, 1.5}));
  EXPECT_EQ(overlay_place(screen, 204, 40, settings::OverlayPosition::top), (Placement{807, 15, 1.5}));
  EXPECT_EQ(physical_pixels(204, 1.5), 306);
  EXPECT_EQ(physical_pixels(40, 1.5), 60);
  // Outside every monitor (or unreadable): the primary one.
  screen.set_cursor(monitors::Point{-50, -50});
  // The primary monitor starts at x = 1920, so left is 1920 + (1280 - 204) / 2 = 2458.
  EXPECT_EQ(overlay_place(screen, 204, 40, settings::OverlayPosition::bottom), (Placement{2458, 750, 1.0}));
  screen.set_cursor(std::nullopt);
  EXPECT_EQ(overlay_place(screen, 204, 40, settings::OverlayPosition::bottom), (Placement{2458, 750, 1.0}));
  screen.set_monitors({});
  EXPECT_EQ(overlay_place(screen, 204, 40, settings::OverlayPosition::bottom), (Placement{0, 0, 1.0}));
  EXPECT_EQ(round_clamped(std::nan("")), 0);
  EXPECT_EQ(round_clamped(1e12), 2147483647);
  EXPECT_EQ(round_clamped(-1e12), -2147483648);
}

TEST_F(Overlay, SizesOfThePhases) {
  // The fake measurer: half the em size a code point.
  service_->overlay_set_phase(app(), OverlayPhase::recognising, "", "", std::nullopt, false);
  // "Распознаю": 9 x 6.5 + 56 = 114.5 DIP.
  EXPECT_EQ(target(), (RectF{583, 750, 115, 40}));
  service_->overlay_show_message(app(), std::string(100, 'x'));
  // At 6.5 DIP each, 100 characters alone would take 650, so this shows the upper limit on a
  // measured width.
  EXPECT_EQ(target().width, 320);
  service_->overlay_show_message(app(), "");
  EXPECT_EQ(shown()->message, std::optional<std::string>(""));
  service_->overlay_show_recording(app());
  EXPECT_EQ(target(), (RectF{538, 750, 204, 40}));
  service_->overlay_set_phase(app(), OverlayPhase::recording, "c", "t", std::nullopt, true);
  // Live recording uses the large nominal size: (1280 - 520) / 2 = 380 and 800 - 130 - 10 = 660.
  EXPECT_EQ(target(), (RectF{380, 660, 520, 130}));
  service_->overlay_set_phase(app(), OverlayPhase::collapsed, "", "", std::nullopt, false);
  // The same sums for the bar: (1280 - 56) / 2 = 612 and 800 - 18 - 10 = 772.
  EXPECT_EQ(target(), (RectF{612, 772, 56, 18}));
}

TEST_F(Overlay, StyleNoneHidesEveryPhaseWhileTheTimersStillRun) {
  change([](auto& s) { s.overlay_style = settings::OverlayStyle::none; });
  service_->overlay_settle(app());
  EXPECT_FALSE(shown());
  service_->overlay_show_message(app(), "Ошибка");
  EXPECT_FALSE(shown());
  EXPECT_EQ(service_->helper_threads(), 2);  // the ready and the message timer
  // Both timers wake in this step. The ready timer finds that the message moved the generation and
  // ends; the message timer settles the overlay and so starts a new ready timer.
  pass(2500ms);
  // The message timer brought the overlay to rest, whose ready timer runs.
  EXPECT_EQ(service_->helper_threads(), 1);
  EXPECT_EQ(service_->phase(), OverlayPhase::ready);
  pass(1500ms);
  EXPECT_EQ(service_->helper_threads(), 0);
  EXPECT_EQ(service_->phase(), OverlayPhase::collapsed);
  EXPECT_FALSE(shown());
  // Hiding a view that was never shown must not create a window.
  EXPECT_TRUE(window_->created().empty());
}

TEST_F(Overlay, MinimalKeepsTheSmallRecordingPill) {
  change([](auto& s) { s.overlay_style = settings::OverlayStyle::minimal; });
  service_->overlay_show_recording(app());
  EXPECT_EQ(target(), (RectF{538, 750, 204, 40}));
  EXPECT_EQ(shown_phase(), OverlayPhase::recording);
}

TEST_F(Overlay, WithoutIdleRestIsHiddenAndAMessageStaysItsTime) {
  change([](auto& s) { s.overlay_show_idle = false; });
  service_->overlay_settle(app());
  EXPECT_FALSE(shown());
  // Settling without an idle rest hides at once and has nothing to wait for, so no timer is
  // started.
  EXPECT_EQ(service_->helper_threads(), 0);
  service_->overlay_show_message(app(), "Нет текста");
  EXPECT_EQ(shown_phase(), OverlayPhase::message);
  // One millisecond short of the message time, then exactly on it, to pin the boundary.
  pass(2499ms);
  EXPECT_EQ(shown_phase(), OverlayPhase::message);
  pass(1ms);
  EXPECT_EQ(service_->helper_threads(), 0);
  EXPECT_FALSE(shown());
  EXPECT_TRUE(window_->open_windows().empty());
}

TEST_F(Overlay, ReadyCollapsesAfterItsTimeAndASecondMessageKeepsItsFullTime) {
  service_->overlay_settle(app());
  EXPECT_EQ(shown_phase(), OverlayPhase::ready);
  pass(1499ms);
  EXPECT_EQ(shown_phase(), OverlayPhase::ready);
  pass(1ms);
  EXPECT_EQ(service_->helper_threads(), 0);
  EXPECT_EQ(shown_phase(), OverlayPhase::collapsed);

  service_->overlay_show_message(app(), "первое");
  // The first message would end at 2500 ms and the second, started at 2000 ms, at 4500 ms. The
  // steps below stop at 2500, 4499 and 4500.
  pass(2000ms);
  service_->overlay_show_message(app(), "второе");
  pass(500ms);  // the first message's time is up: it finds the generation moved
  EXPECT_EQ(service_->helper_threads(), 1);
  EXPECT_EQ(shown()->message, std::optional<std::string>("второе"));
  pass(1999ms);
  EXPECT_EQ(shown()->message, std::optional<std::string>("второе"));
  pass(1ms);  // the second one's full time is up: rest, with its ready timer
  EXPECT_EQ(shown_phase(), OverlayPhase::ready);
  EXPECT_EQ(service_->helper_threads(), 1);
}

TEST_F(Overlay, HoverHoldsTheReadyPillAndLeavingCollapsesItASecondLater) {
  service_->overlay_settle(app());
  const auto rect = target();
  // The painter sees the pointer over the pill and reports it.
  const auto before = service_->generation();
  window_->set_pointer(monitors::Point{static_cast<int>(rect.x) + 5, static_cast<int>(rect.y) + 5});
  // The report comes from the painter, outside the test's control, so the test polls. Entering
  // sets the ready phase again, which moves the generation.
  ASSERT_TRUE(eventually([&] { return service_->generation() > before; }));
  pass(1500ms);  // the ready timer: generation moved on
  EXPECT_EQ(service_->helper_threads(), 0);
  EXPECT_EQ(shown_phase(), OverlayPhase::ready);

  // Leaving starts the hover timer.
  window_->set_pointer(monitors::Point{0, 0});
  // Waits for the sleep itself and not for the generation, which moves before the timer thread has
  // set its deadline.
  ASSERT_TRUE(eventually([&] { return sleeper_.waiting() == 1; }));
  pass(999ms);
  EXPECT_EQ(shown_phase(), OverlayPhase::ready);
  pass(1ms);
  EXPECT_EQ(shown_phase(), OverlayPhase::collapsed);

  // Entering the bar grows it back into the pill.
  const auto bar = target();
  window_->set_pointer(monitors::Point{static_cast<int>(bar.x) + 2, static_cast<int>(bar.y) + 2});
  // Growing back needs no virtual time, since entering changes the phase directly.
  ASSERT_TRUE(eventually([&] { return shown_phase() == OverlayPhase::ready; }));

  // While recording hovering changes nothing.
  service_->overlay_show_recording(app());
  const auto g = service_->generation();
  service_->overlay_hover_changed(true);
  service_->overlay_hover_changed(false);
  // Leaving would normally move the generation even though the picture stays the same, so an equal
  // number shows that both calls returned early.
  EXPECT_EQ(service_->generation(), g);
  EXPECT_EQ(shown_phase(), OverlayPhase::recording);
  EXPECT_EQ(service_->helper_threads(), 1);  // the level feeder only
}

TEST_F(Overlay, TheLevelFeederRunsUntilTheNextPhaseOrRecording) {
  service_->overlay_show_recording(app());
  // Once settled, the feeder has pushed its first level and is asleep until 50 ms.
  ASSERT_TRUE(settled());
  EXPECT_EQ(service_->native().state().levels, std::vector<float>{0.5f});
  audio_->value = 0.25f;
  pass(50ms);
  EXPECT_EQ(service_->native().state().levels, (std::vector<float>{0.5f, 0.25f}));
  // The live worker's text keeps the feeder going.
  service_->overlay_set_phase(app(), OverlayPhase::recording, "a ", "b", std::nullopt, true);
  // The live update moved the generation but kept the token, so the same feeder adds a third
  // level.
  pass(50ms);
  EXPECT_EQ(service_->native().state().levels.size(), 3u);
  EXPECT_EQ(service_->helper_threads(), 1);

  // A new recording ends the old feeder at its next wake and starts its own.
  service_->overlay_show_recording(app());
  ASSERT_TRUE(settled());
  // The old feeder is still asleep and notices the new token only when it wakes.
  EXPECT_EQ(service_->helper_threads(), 2);
  pass(50ms);
  EXPECT_EQ(service_->helper_threads(), 1);
  // Starting another recording does not clear the levels: three from before, one pushed at once by
  // the new feeder and one after 50 ms make five.
  EXPECT_EQ(service_->native().state().levels.size(), 5u);  // the old one ended without a push

  service_->overlay_set_phase(app(), OverlayPhase::recognising, "", "", std::nullopt, false);
  EXPECT_TRUE(service_->native().state().levels.empty());
  // The feeder wakes, finds the token cleared and ends, so the emptied list stays empty.
  pass(50ms);
  EXPECT_EQ(service_->helper_threads(), 0);
  EXPECT_TRUE(service_->native().state().levels.empty());
}

}  // namespace
}  // namespace vocarin::overlay

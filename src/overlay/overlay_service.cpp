/*
 * Turns phase requests into a sized, placed picture on the native overlay and schedules what
 * follows. Changes pass through apply_phase, which records the phase under phase_mutex_, then
 * measures, places and shows outside that lock. Two numbers decide whether waiting work still
 * counts: generation_ moves with each accepted change and makes older timers stale, while
 * level_token_ names the recording a level feeder belongs to. Timers and feeders run on detached
 * threads that hold a shared pointer to the service, so the service must be owned by a shared_ptr.
 */
#include "overlay/overlay_service.hpp"

#include <cmath>
#include <cstdio>
#include <thread>

#include "audio/manager/audio_manager_iface.hpp"
#include "platform/thread/thread.hpp"
#include "settings/changes.hpp"

namespace vocarin::overlay {

namespace monitors = platform::windows::monitors;

SizeDip nominal_size(OverlayPhase phase, bool live) {
  switch (phase) {
    case OverlayPhase::collapsed:
      return {56, 18};
    case OverlayPhase::recording:
      return live ? SizeDip{520, 130} : SizeDip{204, 40};
    case OverlayPhase::ready:
    case OverlayPhase::recognising:
    case OverlayPhase::message:
      break;
  }
  // Only the height is final here: a recognising view measured at 114.5 DIP becomes 114.5 x 40.
  return {56, 40};  // the margins; the measured text width replaces it
}

std::int32_t round_clamped(double v) {
  // NaN has to go first: std::clamp would pass it through, and converting it to an integer is
  // undefined. Clamping happens while the value is still a double, so 1e12 becomes 2147483647
  // before the cast.
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

std::int32_t physical_pixels(double dip, double scale) { return round_clamped(dip * scale); }

Placement overlay_place(monitors::ScreenInfo& screen, double width, double height,
                        settings::OverlayPosition position) {
  std::optional<monitors::Monitor> monitor;
  // An unreadable cursor and a cursor outside the monitors both leave `monitor` empty and fall
  // through to the primary one.
  if (const auto cursor = screen.cursor_position()) monitor = screen.monitor_from_point(*cursor);
  if (!monitor) monitor = screen.primary_monitor();
  if (!monitor) return Placement{0, 0, 1.0};
  const auto& area = monitor->work_area;
  const double s = monitor->scale;
  // The work area is already in pixels, so the DIP size and margin are scaled before they are
  // combined with it. The area's own origin is added, which keeps the result right on a second
  // monitor.
  const double left = area.x + (area.width - width * s) / 2;
  const double top = position == settings::OverlayPosition::top ? area.y + kEdgeMarginDip * s
                                                                 : area.y + area.height - height * s - kEdgeMarginDip * s;
  return Placement{round_clamped(left), round_clamped(top), s};
}

settings::Settings read_settings_snapshot(const desktop::AppHandle& app) { return settings::settings_snapshot(app); }

std::shared_ptr<OverlayService> OverlayService::create(Parts parts) {
  return std::make_shared<OverlayService>(std::move(parts));
}

// The order of the members matters: sleeper_ reads parts_ after the move into it, and native_
// keeps company with hover_, which must exist before it.
OverlayService::OverlayService(Parts parts)
    : parts_(std::move(parts)),
      sleeper_(parts_.sleeper != nullptr ? *parts_.sleeper : platform::clock::real_sleeper()),
      native_(std::make_unique<NativeOverlay>(parts_.window, hover_)) {}

std::optional<desktop::AppHandle> OverlayService::app() const {
  std::lock_guard lock(app_mutex_);
  return app_;
}

OverlayPhase OverlayService::phase() const {
  std::lock_guard lock(phase_mutex_);
  return phase_;
}

void OverlayService::overlay_set_phase(const desktop::AppHandle& app, OverlayPhase phase, std::string committed,
                                       std::string tentative, std::optional<std::string> message, bool live) {
  // Live text only updates the recording view it belongs to: a feed that
  // returns after the stop must not bring that view back.
  const Change change = phase == OverlayPhase::recording && live ? Change::live_update : Change::enter;
  apply_phase(app, phase, std::move(committed), std::move(tentative), std::move(message), live, change);
}

std::optional<std::uint64_t> OverlayService::apply_phase(const desktop::AppHandle& app, OverlayPhase phase,
                                                         std::string committed, std::string tentative,
                                                         std::optional<std::string> message, bool live,
                                                         Change change, std::uint64_t* published) {
  // Read once, so that the style and the position used for one change agree.
  const settings::Settings settings = read_settings_snapshot(app);
  {
    std::lock_guard lock(app_mutex_);
    if (!app_) {
      app_ = app;
      std::weak_ptr<OverlayService> weak = weak_from_this();
      // The callback holds a weak pointer, so it does not keep the service alive, and a hover
      // report that comes too late does nothing.
      native_->install_hover_callback([weak](bool inside) {
        if (auto self = weak.lock()) self->overlay_hover_changed(inside);
      });
    }
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(phase_mutex_);
    // A refused update leaves before the generation moves, so a message or ready timer already
    // running stays valid. The token is tested too because step_and_hide clears it without
    // changing phase_.
    if (change == Change::live_update && (phase_ != OverlayPhase::recording || level_token_.load() == 0))
      return std::nullopt;
    phase_ = phase;
    generation = ++generation_;
    if (change == Change::enter_recording) {
      // The counter starts at 1, which leaves 0 free to mean that no feeder should run.
      level_token_ = recording_counter_.fetch_add(1);
      // Handed out under the lock, so the caller gets its own token even if another recording
      // starts right after.
      if (published != nullptr) *published = level_token_.load();
    } else if (phase != OverlayPhase::recording) {
      level_token_ = 0;
    }
  }
  if (phase != OverlayPhase::recording) native_->overlay_clear_levels();
  // The phase and generation have already moved, so callers still start their timers and the
  // phases follow one another unseen.
  if (settings.overlay_style == settings::OverlayStyle::none) {
    native_->overlay_hide(generation);
    return generation;
  }
  SizeDip size = nominal_size(phase, live);
  // The text is measured at the monitor's scale, which is known only after a first placement. The
  // measured width then shifts the left edge, hence the second placement: on a 1280 pixel wide
  // area, 56 DIP starts at 612 but 114.5 DIP at 583.
  const Placement first = overlay_place(*parts_.screen, size.width, size.height, settings.overlay_position);
  OverlayContent content{std::move(committed), std::move(tentative), std::move(message), first.scale, phase,
                         generation};
  if (const auto width = overlay_measure_text(content, *parts_.measurer)) size.width = *width;
  const Placement at = overlay_place(*parts_.screen, size.width, size.height, settings.overlay_position);
  native_->overlay_show_native(content, at.left, at.top, physical_pixels(size.width, at.scale),
                               physical_pixels(size.height, at.scale));
  return generation;
}

std::uint64_t OverlayService::step_and_hide() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(phase_mutex_);
    // Moving the generation makes pending timers stale; clearing the token ends a feeder at its
    // next check.
    generation = ++generation_;
    level_token_ = 0;
  }
  native_->overlay_hide(generation);
  return generation;
}

void OverlayService::overlay_settle(const desktop::AppHandle& app) {
  if (read_settings_snapshot(app).overlay_show_idle) {
    if (const auto g = apply_phase(app, OverlayPhase::ready, {}, {}, std::nullopt, false, Change::enter))
      start_timer(TimerKind::ready, *g);
  } else {
    step_and_hide();
  }
}

void OverlayService::overlay_show_message(const desktop::AppHandle& app, std::string text) {
  if (const auto g = apply_phase(app, OverlayPhase::message, {}, {}, std::move(text), false, Change::enter))
    start_timer(TimerKind::message, *g);
}

void OverlayService::overlay_show_recording(const desktop::AppHandle& app) {
  std::uint64_t token = 0;
  // The feeder is tied to the token and not to the generation, because live updates move the
  // generation while the recording goes on.
  if (apply_phase(app, OverlayPhase::recording, {}, {}, std::nullopt, false, Change::enter_recording, &token))
    spawn_helper("overlay-level", [](OverlayService& self, std::uint64_t t) { self.level_feeder(t); }, token);
}

void OverlayService::overlay_hover_changed(bool inside) {
  if (!app()) return;
  // Relies on the declared order of the phases: collapsed and ready come before recording and
  // react to the pointer.
  if (phase() >= OverlayPhase::recording) return;
  if (inside) {
    // No timer is started here, so the pill stays open for as long as the pointer is inside.
    if (auto a = app()) overlay_set_phase(*a, OverlayPhase::ready, {}, {}, std::nullopt, false);
  } else {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(phase_mutex_);
      // Outdates earlier timers, so the pill gets the full hover time after the pointer leaves.
      generation = ++generation_;
    }
    start_timer(TimerKind::hover, generation);
  }
}

void OverlayService::stop() { step_and_hide(); }

bool OverlayService::wait_helpers_done(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (helpers_.load() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class Body>
void OverlayService::spawn_helper(const char* name, Body body, std::uint64_t value) {
  // Counted before the thread exists, so wait_helpers_done cannot see zero while a helper is about
  // to start. A failed spawn takes the count back.
  ++helpers_;
  auto self = shared_from_this();
  auto thread = platform::thread::spawn(name, [self, body, value] {
    body(*self, value);
    --self->helpers_;
  });
  if (!thread) {
    --helpers_;
    std::fprintf(stderr, "overlay: %s\n", thread.error().c_str());
    return;
  }
  thread->detach();
}

void OverlayService::start_timer(TimerKind kind, std::uint64_t generation) {
  const char* name = kind == TimerKind::ready ? "overlay-ready" : kind == TimerKind::hover ? "overlay-hover"
                                                                                          : "overlay-message";
  spawn_helper(
      name,
      [kind](OverlayService& self, std::uint64_t g) {
        self.sleeper_.sleep_for(kind == TimerKind::ready   ? kReadyTimer
                                : kind == TimerKind::hover ? kHoverTimer
                                                           : kMessageTimer);
        // Checked after the sleep: a change made meanwhile owns the view, and this timer ends
        // without touching it.
        if (self.generation_.load() != g) return;
        auto app = self.app();
        if (!app) return;
        if (kind == TimerKind::message) {
          self.overlay_settle(*app);
        } else if (!self.hover_.load()) {
          self.overlay_set_phase(*app, OverlayPhase::collapsed, {}, {}, std::nullopt, false);
        }
      },
      generation);
}

void OverlayService::level_feeder(std::uint64_t token) {
  const auto app = this->app();
  // The token is compared before each push, so a feeder whose recording was replaced during its
  // sleep adds no further level.
  while (level_token_.load() == token) {
    float level = 0;
    if (app)
      if (auto audio = app->find_state<AudioManager>()) level = audio->level();
    native_->overlay_push_level(level);
    sleeper_.sleep_for(kLevelPeriod);
  }
}


}  // namespace vocarin::overlay

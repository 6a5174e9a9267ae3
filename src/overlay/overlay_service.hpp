// The recording overlay's logic: which phase it shows, how large it is and
// where it goes on the monitor under the pointer, the timers that collapse
// it or bring it back to rest, hovering, and the level feeder of the
// recording phase. Every entry point returns at once; waits happen on
// short-lived timer threads, each of which acts only while the overlay
// generation it was started with is still current.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "overlay_native/native_overlay.hpp"
#include "overlay_native/text_measurer.hpp"
#include "platform/clock/clock.hpp"
#include "platform/windows/monitors/monitors.hpp"
#include "settings/settings.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::overlay {

inline constexpr double kEdgeMarginDip = 10;
inline constexpr auto kReadyTimer = std::chrono::milliseconds(1500);
inline constexpr auto kHoverTimer = std::chrono::milliseconds(1000);
inline constexpr auto kMessageTimer = std::chrono::milliseconds(2500);
inline constexpr auto kLevelPeriod = std::chrono::milliseconds(50);

struct SizeDip {
  double width = 0, height = 0;
  friend bool operator==(const SizeDip&, const SizeDip&) = default;
};

// The size of a phase before its text is measured.
SizeDip nominal_size(OverlayPhase phase, bool live);

// A value rounded to the nearest integer, clamped to the 32-bit range, NaN
// as 0.
std::int32_t round_clamped(double v);
// A length in DIP as physical pixels at `scale`.
std::int32_t physical_pixels(double dip, double scale);

struct Placement {
  std::int32_t left = 0, top = 0;
  double scale = 1.0;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// Where a width x height DIP overlay goes on the monitor under the pointer
// (else the primary one): centred, 10 DIP from the bottom or top of the
// work area. Without any monitor (0, 0) at scale 1.
Placement overlay_place(platform::windows::monitors::ScreenInfo& screen, double width, double height,
                        settings::OverlayPosition position);

// A copy of the current settings.
settings::Settings read_settings_snapshot(const desktop::AppHandle& app);

class OverlayService final : public Overlay, public std::enable_shared_from_this<OverlayService> {
 public:
  struct Parts {
    std::shared_ptr<platform::windows::overlay::OverlayWindowBackend> window;
    std::shared_ptr<platform::windows::monitors::ScreenInfo> screen;
    std::shared_ptr<TextMeasurer> measurer;
    platform::clock::Sleeper* sleeper = nullptr;  // the real one when null
  };
  static std::shared_ptr<OverlayService> create(Parts parts);

  void overlay_set_phase(const desktop::AppHandle& app, OverlayPhase phase, std::string committed,
                         std::string tentative, std::optional<std::string> message, bool live) override;
  void overlay_settle(const desktop::AppHandle& app) override;
  void overlay_show_message(const desktop::AppHandle& app, std::string text) override;
  void overlay_show_recording(const desktop::AppHandle& app) override;
  // Called by the painter when the pointer enters or leaves the overlay.
  void overlay_hover_changed(bool inside);

  OverlayPhase phase() const;
  std::uint64_t generation() const { return generation_.load(); }
  NativeOverlay& native() { return *native_; }
  // Timer and level-feeder threads still running.
  int helper_threads() const { return helpers_.load(); }
  // Waits (real time, bounded) until no timer or feeder thread runs.
  bool wait_helpers_done(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Makes every pending timer and feeder a no-op and hides the overlay.
  void stop();

  explicit OverlayService(Parts parts);  // use create()

 private:
  enum class TimerKind { ready, hover, message };
  // A phase change enters its phase (the recording view also publishes a
  // new level-feed token); a live update only repaints the recording view
  // still current.
  enum class Change { enter, enter_recording, live_update };
  // The generation the change was decided under; nothing when a live
  // update found its recording view gone. Entering the recording view
  // stores its level-feed token in `published`.
  std::optional<std::uint64_t> apply_phase(const desktop::AppHandle& app, OverlayPhase phase, std::string committed,
                                           std::string tentative, std::optional<std::string> message, bool live,
                                           Change change, std::uint64_t* published = nullptr);
  // Ends the current view without a phase of its own (no idle rest, stop).
  std::uint64_t step_and_hide();
  void start_timer(TimerKind kind, std::uint64_t generation);
  void level_feeder(std::uint64_t token);
  template <class Body>
  void spawn_helper(const char* name, Body body, std::uint64_t value);
  std::optional<desktop::AppHandle> app() const;

  Parts parts_;
  platform::clock::Sleeper& sleeper_;

  mutable std::mutex phase_mutex_;
  OverlayPhase phase_ = OverlayPhase::ready;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> level_token_{0};
  std::atomic<std::uint64_t> recording_counter_{1};
  std::atomic<bool> hover_{false};
  std::atomic<int> helpers_{0};

  mutable std::mutex app_mutex_;  // the set-once application handle
  std::optional<desktop::AppHandle> app_;

  // Last: destroyed first, so its painters end while the rest still lives.
  std::unique_ptr<NativeOverlay> native_;
};


}  // namespace vocarin::overlay

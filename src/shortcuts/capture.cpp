#include "shortcuts/capture.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <format>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/base/events/typed_events.hpp"
#include "text/unicode/unicode.hpp"
#include "tolvo_keys/keys.hpp"

namespace vocarin::shortcuts {

using tolvo_keys::Modifiers;

namespace {

// The longest the capture thread waits for a key before it looks at its
// stop flag again; keys and due releases wake it at once.
constexpr auto kStopCheck = std::chrono::milliseconds(50);
constexpr auto kReleaseLag = std::chrono::milliseconds(250);

struct Group {
  const char* word;
  std::uint32_t mask;
};
constexpr Group kGroups[] = {{"ctrl", Modifiers::CTRL},
                             {"alt", Modifiers::ALT},
                             {"shift", Modifiers::SHIFT},
                             {"super", Modifiers::SUPER},
                             {"fn", Modifiers::FN}};

}  // namespace

ShortcutCaptureEvent capture_event(const tolvo_keys::KeyEvent& event) {
  ShortcutCaptureEvent out;
  for (const auto& group : kGroups) {
    if ((event.modifiers.bits & group.mask) == group.mask) out.modifiers.emplace_back(group.word);
  }
  // The key as the hotkey text writes it, so the front end can save what it
  // shows.
  if (event.key) out.key = settings::lower_case_key(tolvo_keys::key_name(*event.key));
  out.is_key_down = event.is_key_down;
  if (event.key || !event.modifiers.empty())
    out.hotkey_string = tolvo_keys::format_hotkey(tolvo_keys::Hotkey{event.modifiers, event.key});
  return out;
}

std::expected<void, std::string> emit_shortcut_capture_event(const desktop::AppHandle& app,
                                                             const ShortcutCaptureEvent& event) {
  return events::emit(event, app);
}

namespace {

// While a capture runs the hotkey listener swallows nothing. On X11 its
// passive grabs would otherwise keep a bound key (ctrl+alt+z, say) from the
// settings window, whose own keyboard events then end the gesture with the
// modifiers alone before the capture listener's report of the key arrives.
void suspend_swallowing(ShortcutRecord& record, bool suspended) {
  if (!record.has_listener()) return;
  std::lock_guard lock(record.listener_mutex);
  if (record.listener) record.listener->blocking_set()->suspend(suspended);
}

}  // namespace

bool stop_capture(ShortcutRecord& record) {
  bool was = false;
  {
    // `capturing` changes under the capture mutex too, so a stop that meets
    // a start halfway never leaves the hotkeys off without a capture.
    std::lock_guard lock(record.capture_mutex);
    if (auto flag = std::exchange(record.capture, nullptr)) flag->store(true);
    was = record.capturing.exchange(false);
  }
  if (was) suspend_swallowing(record, false);
  return was;
}

std::expected<void, std::string> start_shortcut_capture(ShortcutRecord& record, const desktop::AppHandle& app,
                                                        const std::shared_ptr<ServiceThreads>& threads) {
  (void)stop_capture(record);
  auto listener = tolvo_keys::spawn_key_listener(nullptr, record.host_factory);
  if (!listener)
    return std::unexpected(
        std::format("Не удалось запустить захват клавиш: {}", tolvo_keys::hotkey_error_text(listener.error())));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(record.capture_mutex);
    // Two starts at once: the one stored first would otherwise lose its
    // flag and capture for the rest of the run.
    if (auto previous = std::exchange(record.capture, flag)) previous->store(true);
    record.capturing.store(true);
  }
  suspend_swallowing(record, true);
  // A stop that came in between has already resumed: resume again so the
  // hotkeys are never left without their grabs.
  if (!record.capturing.load()) suspend_swallowing(record, false);
  threads->spawn("shortcut capture", [app, flag, held = std::make_shared<tolvo_keys::KeyListener>(
                                                     std::move(*listener))] {
    shortcut_capture_loop(app, flag, *held);
  });
  return {};
}

void stop_shortcut_capture(ShortcutRecord& record) { (void)stop_capture(record); }

void shortcut_capture_loop(const desktop::AppHandle& app, const std::shared_ptr<std::atomic<bool>>& stop,
                           tolvo_keys::KeyListener& listener) {
  using Clock = std::chrono::steady_clock;
  // The settings window hears its own keys too, and the page commits what
  // the last press named once both sources have let every key go. Its
  // events may come later than these: a release sent at once could end the
  // gesture while the page's own presses are still on their way, and the
  // late modifier press ("ctrl+alt") would then be committed in place of
  // the whole combination. Releases are therefore held back a little, and
  // whatever follows one waits behind it, so the order stays as pressed.
  struct Pending {
    Clock::time_point due;
    ShortcutCaptureEvent event;
  };
  std::deque<Pending> pending;
  while (!stop->load()) {
    const auto now = Clock::now();
    while (!pending.empty() && pending.front().due <= now) {
      (void)emit_shortcut_capture_event(app, pending.front().event);
      pending.pop_front();
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kStopCheck);
    if (!pending.empty())
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(pending.front().due - now));
    auto event = tolvo_keys::wait_capture_event(listener, wait);
    if (!event) {
      // A listener whose thread ended has nothing more to give: wait for
      // the stop as before, without spinning.
      if (event.error() == platform::channel::RecvError::Closed) std::this_thread::sleep_for(kStopCheck);
      continue;
    }
    const auto arrived = Clock::now();
    Clock::time_point due = event->is_key_down ? arrived : arrived + kReleaseLag;
    if (!pending.empty()) due = std::max(due, pending.back().due);
    pending.push_back({due, capture_event(*event)});
  }
  tolvo_keys::stop_key_listener(listener);
}

}  // namespace vocarin::shortcuts

#include "shortcuts/capture.hpp"

#include <chrono>
#include <format>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/events/typed_events.hpp"
#include "text/unicode/unicode.hpp"
#include "tolvo_keys/keys.hpp"

namespace vocarin::shortcuts {

using tolvo_keys::Modifiers;

namespace {

constexpr auto kIdlePoll = std::chrono::milliseconds(10);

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

bool stop_capture(ShortcutRecord& record) {
  // `capturing` changes under the capture mutex too, so a stop that meets a
  // start halfway never leaves the hotkeys off without a capture.
  std::lock_guard lock(record.capture_mutex);
  if (auto flag = std::exchange(record.capture, nullptr)) flag->store(true);
  return record.capturing.exchange(false);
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
  threads->spawn("shortcut capture", [app, flag, held = std::make_shared<tolvo_keys::KeyListener>(
                                                     std::move(*listener))] {
    shortcut_capture_loop(app, flag, *held);
  });
  return {};
}

void stop_shortcut_capture(ShortcutRecord& record) { (void)stop_capture(record); }

void shortcut_capture_loop(const desktop::AppHandle& app, const std::shared_ptr<std::atomic<bool>>& stop,
                           tolvo_keys::KeyListener& listener) {
  while (!stop->load()) {
    auto event = tolvo_keys::poll_capture_event(listener);
    if (!event) {
      std::this_thread::sleep_for(kIdlePoll);
      continue;
    }
    (void)emit_shortcut_capture_event(app, capture_event(*event));
  }
  tolvo_keys::stop_key_listener(listener);
}

}  // namespace vocarin::shortcuts

// What the application core needs of the global shortcuts.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "settings/changes.hpp"

namespace vocarin {

struct BindingTexts {
  std::string transcribe;
  std::string cancel;
  std::string undo;
  std::string repeat;
};

class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  // Checks and registers changed bindings; with the previous bindings it
  // restores them.
  virtual std::expected<void, std::string> register_bindings(const BindingTexts& bindings) = 0;
  // The current hotkey error, nothing while all hotkeys work.
  virtual std::optional<std::string> shortcut_status() const = 0;
  virtual std::expected<void, std::string> start_shortcut_capture(const desktop::AppHandle& app) = 0;
  virtual std::expected<void, std::string> stop_shortcut_capture(const desktop::AppHandle& app) = 0;
  // The tray's record item: start when idle, otherwise stop.
  virtual void toggle_recording_from_tray(const desktop::AppHandle& app) = 0;
};

namespace shortcuts {

// The hotkey re-registration of settings changes, over the service.
inline std::shared_ptr<settings::HotkeyRebinding> hotkey_rebinding(std::shared_ptr<ShortcutService> service) {
  return std::make_shared<settings::HotkeyRebinding>(
      settings::HotkeyRebinding{[service = std::move(service)](const settings::ShortcutBindings& b) {
        return service->register_bindings(BindingTexts{b.transcribe, b.cancel, b.undo, b.repeat});
      }});
}

// A hotkey command without a shortcut service.
inline constexpr std::string_view kShortcutsUnavailable = "Горячие клавиши недоступны";

}  // namespace shortcuts

}  // namespace vocarin

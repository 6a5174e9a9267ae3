// The tray icon "main": its menu, what its items and icon clicks do, and
// the rebuilds that keep the menu current.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"

namespace vocarin::shell {

inline constexpr std::string_view kTrayId = "main";

struct TrayModelItem {
  std::string id;
  std::string name;
  bool selected = false;
  friend bool operator==(const TrayModelItem&, const TrayModelItem&) = default;
};

// An event of the icon itself (not of its menu).
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class State { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
};

std::expected<void, std::string> setup_tray(const desktop::AppHandle& app);
std::expected<desktop::Menu, std::string> build_tray_menu(const desktop::AppHandle& app);
// Ready models only, in the manager's order; empty without a manager.
std::vector<TrayModelItem> tray_model_items(const desktop::AppHandle& app);
void on_tray_menu_event(const desktop::AppHandle& app, std::string_view item_id);
void on_tray_icon_event(const desktop::AppHandle& app, const TrayIconEvent& event);
// Rebuilds the menu of tray "main"; from another thread it posts one
// coalesced rebuild to the main thread and returns. Failures are ignored.
void refresh_tray_menu(const desktop::AppHandle& app);

}  // namespace vocarin::shell

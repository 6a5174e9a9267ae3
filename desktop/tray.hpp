// The tray icon with its menu.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace desktop {

// Describes a tray icon as plain data plus an interface for changing it later. A Menu is a tree of
// these items, built with the static helpers and placed in a TraySpec; user actions come back
// through on_event as a TrayEvent, where item_id tells which entry was chosen. Changes to a live
// Tray report failure as an error text in the returned value.
struct MenuItem {
  enum class Kind { item, check, submenu, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> items;  // submenu entries

  static MenuItem item(std::string id, std::string text, bool enabled = true) {
    return {Kind::item, std::move(id), std::move(text), enabled, false, {}};
  }
  // checked comes before enabled here, but after it in the struct; swapping the two flags still
  // compiles.
  static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true) {
    return {Kind::check, std::move(id), std::move(text), enabled, checked, {}};
  }
  // The id stays empty, so only the entries inside can be told apart by id.
  static MenuItem submenu(std::string text, std::vector<MenuItem> items, bool enabled = true) {
    return {Kind::submenu, {}, std::move(text), enabled, false, std::move(items)};
  }
  static MenuItem separator() { return {Kind::separator, {}, {}, true, false, {}}; }
  // Compares nested items too, so one changed check mark deep in a submenu makes two menus
  // unequal.
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

using Menu = std::vector<MenuItem>;

struct TrayEvent {
  enum class Kind { menu_item, click, double_click };
  Kind kind = Kind::click;
  std::string item_id;  // for menu_item
};

struct TraySpec {
  std::string id;
  std::vector<std::uint8_t> icon_png;
  std::string tooltip;
  Menu menu;
  // Called on the main thread for menu choices and icon clicks.
  std::function<void(const TrayEvent&)> on_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // Takes a complete menu; there is no call to change a single entry.
  virtual std::expected<void, std::string> set_menu(Menu menu) = 0;
  virtual std::expected<void, std::string> set_visible(bool visible) = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string text) = 0;
  virtual std::expected<void, std::string> set_icon(std::vector<std::uint8_t> png) = 0;
};

// The entry that starts the program at sign-in.
class AutostartManager {
 public:
  virtual ~AutostartManager() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

}  // namespace desktop

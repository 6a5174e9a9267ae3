// Web-view windows: their configuration entry, the handle the application
// holds, and the events they raise.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

enum class TitleBarStyle { visible, transparent, overlay };
enum class Theme { light, dark };

// Everything a window is created from. Defaults describe an ordinary,
// hidden, centred, resizable window.
struct WindowSpec {
  std::string label;
  std::string url = "index.html";  // page path inside the asset table
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  bool center = true;
  std::optional<double> x, y;
  bool create_at_start = false;
  bool visible = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
  bool browser_extensions = false;
  bool javascript = true;
  bool autofill = true;
  bool use_https_scheme = false;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  bool prevent_overflow = false;
  bool no_redirection_bitmap = false;
  std::optional<std::string> background_color, user_agent, proxy_url, data_directory, window_class,
      parent;
  std::optional<bool> background_throttling;
  bool devtools = false;
  std::vector<std::string> additional_browser_args;
};

// What happened to a window; a close request may be prevented (for example
// to hide the window instead). `page_loaded` comes with every committed load
// of the window's page (the first one and every reload): the page before it
// is gone, with whatever it had started.
struct WindowEvent {
  enum class Kind { close_requested, destroyed, focus_changed, page_loaded };
  Kind kind = Kind::close_requested;
  bool focused = false;

  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

// A window the application holds. Calls are made on the main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual bool is_visible() const = 0;
  // Asks the window to close, as the user's close button does.
  virtual std::expected<void, std::string> close() = 0;
  // Hands one event (name and compact JSON payload) to the page's listeners.
  virtual std::expected<void, std::string> deliver_event(std::string_view name, std::string_view payload) = 0;
};

}  // namespace desktop

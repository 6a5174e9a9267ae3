// A window of the GTK backend: a GTK 3 window holding a WebKitGTK 4.1 web
// view on the page origin, with the IPC shim in the page, the window's
// events sent to the application, the listener table of the page's event
// subscriptions and, for tests, script runs and dialog answers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/backend.hpp"

namespace desktop::gtk {

class GtkBackend;

class GtkWebWindow : public Window {
 public:
  GtkWebWindow(GtkBackend& backend, const WindowSpec& spec, const AppConfiguration& config);
  ~GtkWebWindow() override;

  const std::string& label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  bool is_visible() const override;
  std::expected<void, std::string> close() override;
  std::expected<void, std::string> deliver_event(std::string_view name, std::string_view payload) override;

  // Test side (main thread): the window's size, a resize request, the
  // view's current address, and an async script body whose result comes
  // back as JSON ({"ok":..., "value"|"error":...}).
  std::pair<int, int> size() const;
  void resize(int width, int height);
  std::string uri() const;
  void run_script(const std::string& body, std::function<void(std::string)> done);
  // Test side: the page's alert, confirm and prompt dialogs go to fn with
  // their kind ("alert", "confirm", "prompt") and text; fn answers whether
  // to accept. Without it WebKit shows its own dialog.
  void answer_script_dialogs(std::function<bool(const std::string& kind, const std::string& text)> fn);

  // Listener table (main thread).
  std::uint64_t add_listener(const std::string& event);
  void remove_listener(const std::string& event, std::uint64_t id);
  std::size_t listener_count() const;

 private:
  friend class GtkBackend;
  struct Signals;
  void destroyed();
  // Destroys the native window without any event.
  void destroy_silently();

  GtkBackend& backend_;
  std::string label_;
  void* window_ = nullptr;  // GtkWidget*
  void* view_ = nullptr;    // WebKitWebView*
  std::map<std::string, std::vector<std::uint64_t>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::function<bool(const std::string&, const std::string&)> dialog_answer_;
};

// The IPC shim's text, embedded at build time.
const char* shim_text();
// Compact JSON with invalid UTF-8 replaced, as the page receives it.
std::string dump_json(const nlohmann::json& value);

}  // namespace desktop::gtk

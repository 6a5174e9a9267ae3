// The desktop backend for real use: the GTK main loop and its task queue,
// the web context that serves the embedded page from vocarin://localhost,
// the IPC bridge with replies, the single-instance channel and the XDG
// autostart entry. Its windows (gtk_web_window.hpp) hold a WebKitGTK 4.1
// web view; its tray (gtk_tray.hpp) is an ayatana app indicator.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/assets/serve.hpp"
#include "desktop/backend.hpp"
#include "desktop/linux/single_instance.hpp"
#include "desktop/gtk/gtk_web_window.hpp"
#include "platform/autostart/autostart.hpp"

namespace desktop::gtk {

// The page origin every window serves and accepts IPC from.
inline constexpr const char* page_scheme = "vocarin";
inline constexpr const char* page_host = "localhost";

struct GtkOptions {
  std::string identifier = "app.vocarin.desktop";  // autostart entry, runtime folder
  std::string product_name = "Vocarin";            // autostart entry name, failure dialog title
  // An https link the page tries to follow: handed here instead of
  // navigating (the receiver decides whether it may be opened).
  std::function<void(const std::string& url)> on_external_link;
  // false: the final exit returns from App::run (tests).
  bool end_process = true;
};

// Whether a URI has the page origin vocarin://localhost (no port, no user).
bool is_page_origin(const char* uri);

// What the web view gets for a path of the page origin: the served file
// and, for an HTML page, its Content-Security-Policy header (the
// configured policy with the shim's hash in script-src). The scheme
// handler answers with exactly this; tests dump it.
struct PageAnswer {
  ServedAsset asset;
  std::string csp;  // empty unless the file is HTML
};
std::expected<PageAnswer, std::string> answer_page_request(const AppConfiguration& config, std::string_view path);

class GtkWebWindow;

class GtkTray;

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(GtkOptions options = {});
  ~GtkBackend() override;

  std::expected<bool, std::string> claim_single_instance(
      const AppConfiguration& config,
      std::function<void(std::vector<std::string>, std::string)> on_second_instance) override;
  void post(std::function<void()> task) override;
  void run(BackendHost& host) override;
  void stop() override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowSpec& spec,
                                                                    const AppConfiguration& config) override;
  std::expected<std::shared_ptr<Tray>, std::string> create_tray(TraySpec spec) override;
  AutostartManager& autostart() override;
  void report_startup_failure(std::string_view text) override;
  bool ends_process() const override { return options_.end_process; }
  void remove_all_for_exit(const std::vector<std::shared_ptr<Window>>& windows,
                           const std::vector<std::shared_ptr<Tray>>& trays) override;

  // Test side: activates the menu item with this id of the tray, as a
  // click in the menu does.
  bool activate_tray_item(const std::string& tray_id, const std::string& item_id);

  // The shim's hash source, added to every page's script-src.
  static const std::string& shim_hash_source();

 private:
  friend class GtkWebWindow;
  friend class GtkTray;
  struct Callbacks;
  bool ensure_gtk();
  void drain();
  void schedule_drain_locked();
  void handle_message(GtkWebWindow& window, void* message, void* reply);
  void deliver_to_all(const std::string& name, const std::string& payload);
  void* web_context();
  std::shared_ptr<GtkWebWindow> find_window(const GtkWebWindow* window);
  std::expected<std::filesystem::path, std::string> runtime_folder();

  GtkOptions options_;
  BackendHost* host_ = nullptr;
  const AppConfiguration* config_ = nullptr;
  int gtk_state_ = 0;  // 0 untried, 1 ready, -1 failed
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool ready_ = false;
  bool drain_scheduled_ = false;
  bool running_ = false;
  void* context_ = nullptr;  // WebKitWebContext*
  std::vector<std::weak_ptr<GtkWebWindow>> windows_;
  std::vector<std::shared_ptr<GtkTray>> trays_;
  std::unique_ptr<single_instance::Listener> instance_;
  std::unique_ptr<AutostartManager> autostart_;
};

}  // namespace desktop::gtk

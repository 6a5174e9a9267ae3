// A real backend without a display, for tests of setup, commands and
// events: a main-thread task queue driven by run(), windows and a tray as
// recorded objects, an in-memory autostart entry, and a test call path.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend.hpp"

namespace desktop::headless {

struct DeliveredEvent {
  std::string name;
  std::string payload;
  friend bool operator==(const DeliveredEvent&, const DeliveredEvent&) = default;
};

class HeadlessBackend;

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(HeadlessBackend& backend, WindowSpec spec) : backend_(backend), spec_(std::move(spec)) {}
  const std::string& label() const override { return spec_.label; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  bool is_visible() const override;
  std::expected<void, std::string> close() override;
  std::expected<void, std::string> deliver_event(std::string_view name, std::string_view payload) override;

  // Test side.
  const WindowSpec& spec() const { return spec_; }
  bool minimized() const;
  bool focused() const;
  bool destroyed() const;
  void minimize();
  // Posts a close request as the user's close button would.
  void request_close();
  // Posts a committed load of the page, as a reload does.
  void commit_page_load();
  std::vector<DeliveredEvent> events() const;

 private:
  friend class HeadlessBackend;
  HeadlessBackend& backend_;
  WindowSpec spec_;
  mutable std::mutex mutex_;
  bool visible_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  std::vector<DeliveredEvent> events_;
};

class HeadlessTray : public Tray {
 public:
  HeadlessTray(HeadlessBackend& backend, TraySpec spec) : backend_(backend), spec_(std::move(spec)) {}
  const std::string& id() const override { return spec_.id; }
  std::expected<void, std::string> set_menu(Menu menu) override;
  std::expected<void, std::string> set_visible(bool visible) override;
  std::expected<void, std::string> set_tooltip(std::string text) override;
  std::expected<void, std::string> set_icon(std::vector<std::uint8_t> png) override;

  // Test side.
  Menu menu() const;
  bool visible() const;
  // Removed by the clean-up before the program ends.
  bool removed() const;
  std::string tooltip() const;
  std::vector<std::uint8_t> icon() const;
  // Posts a menu choice or an icon event to the main thread.
  void inject(TrayEvent event);

 private:
  friend class HeadlessBackend;
  HeadlessBackend& backend_;
  TraySpec spec_;
  mutable std::mutex mutex_;
  bool visible_ = true;
  bool removed_ = false;
};

class HeadlessAutostart : public AutostartManager {
 public:
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;
  // Every later call fails with this text (nothing: calls work again).
  void fail_with(std::optional<std::string> error);

 private:
  std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::string> error_;
};

struct HeadlessOptions {
  // false: the final exit returns from App::run instead of ending the
  // process, so tests can watch it.
  bool end_process = false;
};

class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(HeadlessOptions options = {});

  std::expected<bool, std::string> claim_single_instance(
      const AppConfiguration& config,
      std::function<void(std::vector<std::string>, std::string)> on_second_instance) override;
  void post(std::function<void()> task) override;
  void run(BackendHost& host) override;
  void stop() override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowSpec& spec,
                                                                    const AppConfiguration& config) override;
  std::expected<std::shared_ptr<Tray>, std::string> create_tray(TraySpec spec) override;
  AutostartManager& autostart() override { return autostart_; }
  void report_startup_failure(std::string_view text) override;
  bool ends_process() const override { return options_.end_process; }
  void remove_all_for_exit(const std::vector<std::shared_ptr<Window>>& windows,
                           const std::vector<std::shared_ptr<Tray>>& trays) override;

  // Test side. Commands answer through the future once the main thread
  // has delivered the answer.
  std::future<CommandAnswer> invoke_for_test(std::string name, nlohmann::json args,
                                             std::string window_label = "main");
  std::shared_ptr<HeadlessWindow> window(std::string_view label) const;
  std::shared_ptr<HeadlessTray> tray(std::string_view id) const;
  HeadlessAutostart& headless_autostart() { return autostart_; }
  std::vector<std::string> startup_failures() const;
  // Waits until the main thread has run everything posted before this call
  // (returns at once when the loop does not run).
  void drain();
  bool running() const;

 private:
  friend class HeadlessWindow;
  void window_closed(HeadlessWindow& window);
  void page_loaded(HeadlessWindow& window);

  HeadlessOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  bool running_ = false;
  BackendHost* host_ = nullptr;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::vector<std::shared_ptr<HeadlessTray>> trays_;
  std::vector<std::string> failures_;
  HeadlessAutostart autostart_;
};

}  // namespace desktop::headless

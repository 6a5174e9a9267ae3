/*
 * Runs the application's main-thread work without a display. Tasks from other threads and from the
 * application go through post() into one queue, which run() empties in order on the thread that
 * called it. Close requests, page loads, tray choices and test commands take that route too, so
 * the host is called only from the loop's thread. Windows, trays and the autostart entry are plain
 * records, each with its own mutex, which lets a test thread read them while the application
 * changes them.
 */
#include "desktop/headless/headless_backend.hpp"

#include "desktop/runtime.hpp"

namespace desktop::headless {

std::expected<void, std::string> HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  visible_ = true;
  return {};
}

std::expected<void, std::string> HeadlessWindow::hide() {
  std::lock_guard lock(mutex_);
  visible_ = false;
  return {};
}

std::expected<void, std::string> HeadlessWindow::unminimize() {
  std::lock_guard lock(mutex_);
  minimized_ = false;
  return {};
}

std::expected<void, std::string> HeadlessWindow::set_focus() {
  std::lock_guard lock(mutex_);
  focused_ = true;
  return {};
}

bool HeadlessWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool HeadlessWindow::minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}

bool HeadlessWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

bool HeadlessWindow::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

void HeadlessWindow::minimize() {
  std::lock_guard lock(mutex_);
  minimized_ = true;
}

std::expected<void, std::string> HeadlessWindow::close() {
  request_close();
  return {};
}

// Changes nothing by itself: window_closed() decides when the queued task runs. close() therefore
// reports success even if the host then prevents the closing.
void HeadlessWindow::request_close() {
  backend_.post([this] { backend_.window_closed(*this); });
}

void HeadlessWindow::commit_page_load() {
  backend_.post([this] { backend_.page_loaded(*this); });
}

std::expected<void, std::string> HeadlessWindow::deliver_event(std::string_view name, std::string_view payload) {
  std::lock_guard lock(mutex_);
  // The flag is set under this same mutex, so once the window is marked destroyed no further event
  // is recorded.
  if (destroyed_) return std::unexpected(std::string("window is gone"));
  events_.push_back({std::string(name), std::string(payload)});
  return {};
}

std::vector<DeliveredEvent> HeadlessWindow::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::expected<void, std::string> HeadlessTray::set_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  spec_.menu = std::move(menu);
  return {};
}

std::expected<void, std::string> HeadlessTray::set_visible(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
  return {};
}

std::expected<void, std::string> HeadlessTray::set_tooltip(std::string text) {
  std::lock_guard lock(mutex_);
  spec_.tooltip = std::move(text);
  return {};
}

std::expected<void, std::string> HeadlessTray::set_icon(std::vector<std::uint8_t> png) {
  std::lock_guard lock(mutex_);
  spec_.icon_png = std::move(png);
  return {};
}

Menu HeadlessTray::menu() const {
  std::lock_guard lock(mutex_);
  return spec_.menu;
}

bool HeadlessTray::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool HeadlessTray::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

std::string HeadlessTray::tooltip() const {
  std::lock_guard lock(mutex_);
  return spec_.tooltip;
}

std::vector<std::uint8_t> HeadlessTray::icon() const {
  std::lock_guard lock(mutex_);
  return spec_.icon_png;
}

void HeadlessTray::inject(TrayEvent event) {
  backend_.post([this, event = std::move(event)] {
    // The handler is looked up when the task runs, not when the event is injected, and is called
    // on a copy after the lock is released. A handler that calls set_menu() or set_tooltip() on
    // this tray would otherwise lock the same non-recursive mutex twice.
    std::function<void(const TrayEvent&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = spec_.on_event;
    }
    if (handler) handler(event);
  });
}

std::expected<void, std::string> HeadlessAutostart::enable() {
  std::lock_guard lock(mutex_);
  // The error is checked before the flag is touched, so a failed call leaves enabled_ as it was,
  // and that value shows again once the error is cleared.
  if (error_) return std::unexpected(*error_);
  enabled_ = true;
  return {};
}

std::expected<void, std::string> HeadlessAutostart::disable() {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  enabled_ = false;
  return {};
}

std::expected<bool, std::string> HeadlessAutostart::is_enabled() {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  return enabled_;
}

void HeadlessAutostart::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

HeadlessBackend::HeadlessBackend(HeadlessOptions options) : options_(options) {}

std::expected<bool, std::string> HeadlessBackend::claim_single_instance(
    const AppConfiguration&, std::function<void(std::vector<std::string>, std::string)>) {
  return true;  // there is never a second headless instance
}

void HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_all();
}

void HeadlessBackend::run(BackendHost& host) {
  {
    std::lock_guard lock(mutex_);
    host_ = &host;
    running_ = true;
    // Reset before on_ready(), so a stop() made from inside on_ready() still ends the loop at its
    // first wait. A stop() made before run() is forgotten here.
    stop_ = false;
  }
  host.on_ready();
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      // Stopping wins over queued work: with three tasks waiting and stop_ set, none of the three
      // runs and they stay in tasks_.
      if (stop_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The lock is released by now, because a task may call post(), stop() or create_window(), and
    // each of them takes mutex_.
    run_guarded(task);
  }
  std::lock_guard lock(mutex_);
  running_ = false;
  ready_.notify_all();
}

void HeadlessBackend::stop() {
  std::lock_guard lock(mutex_);
  stop_ = true;
  ready_.notify_all();
}

bool HeadlessBackend::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::expected<std::shared_ptr<Window>, std::string> HeadlessBackend::create_window(const WindowSpec& spec,
                                                                                   const AppConfiguration&) {
  auto window = std::make_shared<HeadlessWindow>(*this, spec);
  window->visible_ = false;  // created hidden whatever the entry says; shown explicitly
  std::lock_guard lock(mutex_);
  // Entries stay in this list after the window is destroyed, so tests can still look at its final
  // state and recorded events.
  windows_.push_back(window);
  return std::shared_ptr<Window>(window);
}

void HeadlessBackend::window_closed(HeadlessWindow& window) {
  // Two close requests may be queued before the first one runs; the second then finds the window
  // destroyed and sends no events.
  if (window.destroyed() || !host_) return;
  WindowEvent request;
  request.kind = WindowEvent::Kind::close_requested;
  host_->on_window_event(window.label(), request);
  // The answer is read as soon as the host returns, so a handler has to prevent the closing during
  // the call, not later.
  if (request.close_prevented()) return;
  {
    std::lock_guard lock(window.mutex_);
    // The record is updated before the destroyed event goes out, so a handler that asks the window
    // sees it gone and hidden.
    window.destroyed_ = true;
    window.visible_ = false;
  }
  WindowEvent destroyed;
  destroyed.kind = WindowEvent::Kind::destroyed;
  host_->on_window_event(window.label(), destroyed);
  host_->on_window_destroyed(window.label());
}

// Marks everything as gone without telling the host: unlike window_closed(), no close request is
// sent, so nothing can prevent it. Objects that are not of the headless types are skipped.
void HeadlessBackend::remove_all_for_exit(const std::vector<std::shared_ptr<Window>>& windows,
                                          const std::vector<std::shared_ptr<Tray>>& trays) {
  for (const auto& w : windows) {
    if (auto* window = dynamic_cast<HeadlessWindow*>(w.get())) {
      std::lock_guard lock(window->mutex_);
      window->destroyed_ = true;
      window->visible_ = false;
    }
  }
  for (const auto& t : trays) {
    if (auto* tray = dynamic_cast<HeadlessTray*>(t.get())) {
      std::lock_guard lock(tray->mutex_);
      tray->removed_ = true;
      tray->visible_ = false;
      // An inject() task that runs after this finds no handler and drops its event.
      tray->spec_.on_event = nullptr;
    }
  }
}

void HeadlessBackend::page_loaded(HeadlessWindow& window) {
  if (window.destroyed() || !host_) return;
  WindowEvent loaded;
  loaded.kind = WindowEvent::Kind::page_loaded;
  host_->on_window_event(window.label(), loaded);
}

std::expected<std::shared_ptr<Tray>, std::string> HeadlessBackend::create_tray(TraySpec spec) {
  auto tray = std::make_shared<HeadlessTray>(*this, std::move(spec));
  std::lock_guard lock(mutex_);
  trays_.push_back(tray);
  return std::shared_ptr<Tray>(tray);
}

void HeadlessBackend::report_startup_failure(std::string_view text) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(text);
}

std::vector<std::string> HeadlessBackend::startup_failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::future<CommandAnswer> HeadlessBackend::invoke_for_test(std::string name, nlohmann::json args,
                                                            std::string window_label) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto future = promise->get_future();
  // The responder takes a copy of name, as the original is moved into the call below. Its callback
  // runs on whichever thread answers, so it posts once more to complete the future on the main
  // thread.
  Responder responder(name, [this, promise](CommandAnswer answer) {
    post([promise, answer = std::move(answer)] { promise->set_value(answer); });
  });
  post([this, call = CommandCall{std::move(name), std::move(args), std::move(window_label),
                                 std::move(responder)}]() mutable {
    if (host_) host_->on_command(std::move(call));
  });
  return future;
}

std::shared_ptr<HeadlessWindow> HeadlessBackend::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // Searched from the newest, since destroyed windows remain listed: after "main" is closed and
  // created again, this returns the second one.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    if ((*it)->label() == label) return *it;
  }
  return nullptr;
}

std::shared_ptr<HeadlessTray> HeadlessBackend::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : trays_) {
    if (t->id() == id) return t;
  }
  return nullptr;
}

// Queues a marker and waits for it: with two tasks pending the marker runs third, and work those
// two post lands behind it and is not waited for. Call it from another thread than the loop's,
// which would otherwise block on a task only it can run.
void HeadlessBackend::drain() {
  if (!running()) return;  // nothing would run the queue
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  post([done] { done->set_value(); });
  f.wait();
}

}  // namespace desktop::headless

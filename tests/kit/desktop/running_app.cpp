/*
 * Runs a desktop application on a thread of its own and passes work to it. The constructor blocks
 * until the setup hook has run or the build has failed, which keeps its local promise alive for
 * the thread and makes app_ and backend_ readable afterwards. Window work is then posted to that
 * thread, and the exit code comes back through a shared future, which wait_exit() and the
 * destructor can both wait on.
 */
#include "kit/desktop/running_app.hpp"

namespace testkit {

desktop::AppConfiguration small_config() {
  desktop::AppConfiguration c;
  c.product_name = "Test";
  c.version = "1.0.0";
  c.identifier = "app.test";
  desktop::WindowSpec main;
  main.label = "main";
  main.title = "Test";
  c.windows.push_back(main);
  return c;
}

RunningApp::RunningApp(Options options) : exited_(exit_code_.get_future().share()) {
  std::promise<void> ready;
  auto ready_future = ready.get_future();
  thread_ = std::jthread([this, options = std::move(options), &ready]() mutable {
    auto be = std::make_unique<desktop::headless::HeadlessBackend>();
    backend_ = be.get();
    desktop::Builder builder;
    builder.backend(std::move(be));
    if (options.known_folders) builder.known_folders(options.known_folders);
    if (options.invoke) builder.invoke_handler(options.invoke);
    if (options.on_window_event) builder.on_window_event(options.on_window_event);
    builder.setup([this, setup = options.setup, &ready](const desktop::AppHandle& a) {
      // Stored before the test's own setup hook runs and before the constructor is released.
      app_ = a;
      auto r = setup ? setup(a) : std::expected<void, std::string>{};
      ready.set_value();
      return r;
    });
    // An empty identifier means that the test gave no configuration.
    auto built = builder.build(options.config.identifier.empty() ? small_config() : options.config);
    if (!built) {
      ready.set_value();
      exit_code_.set_value(-1);
      return;
    }
    exit_code_.set_value(built->run(options.on_run));
  });
  ready_future.wait();
}

RunningApp::~RunningApp() {
  // app_ is unset when the build failed before setup. A loop that has already ended needs no
  // request.
  if (app_ && exited_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) app_.request_exit(0);
  exited_.wait();
}

void RunningApp::on_main(const std::function<void()>& fn) const {
  std::promise<void> done;
  // Capturing by reference holds because this call does not return before the posted function has
  // finished.
  app_.post_main([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

std::shared_ptr<desktop::headless::HeadlessWindow> RunningApp::open_window(const std::string& label) const {
  on_main([&] {
    if (const auto* spec = app_.config().window(label)) {
      (void)app_.create_window(*spec);
    } else {
      desktop::WindowSpec s;
      s.label = label;
      (void)app_.create_window(s);
    }
  });
  return backend_->window(label);
}

int RunningApp::wait_exit() { return exited_.get(); }

}  // namespace testkit

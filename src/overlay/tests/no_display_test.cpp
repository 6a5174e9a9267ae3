// With no X display the overlay's window cannot be made: every call returns
// at once, nothing is shown and no thread of the overlay stays behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "product_providers.hpp"
#include "kit/desktop/running_app.hpp"
#include "overlay/overlay_service.hpp"
#include "settings/store.hpp"

namespace vocarin::overlay {
namespace {

// Linux lists one entry per thread of the process here. The test harness's own threads are
// included, so only the difference between two counts means anything.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(OverlayNoDisplay, CreationFailsAtOnceAndLeavesNoThread) {
  ASSERT_EQ(std::getenv("DISPLAY") ? std::string(std::getenv("DISPLAY")) : std::string(), "");
  std::string pattern = (std::filesystem::temp_directory_path() / "vocarin-overlay-XXXXXX").string();
  // mkdtemp writes the real name into the string's own buffer, so from here on `pattern` is the
  // folder that is used and finally removed.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  auto store = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(std::filesystem::path(pattern) / "s.json"));
  testkit::RunningApp::Options options;
  options.setup = [store](const desktop::AppHandle& app) -> std::expected<void, std::string> {
    app.register_state(store);
    return {};
  };
  auto running = std::make_unique<testkit::RunningApp>(std::move(options));
  auto backend = platform::windows::overlay::make_x11_overlay_window_backend();
  // Asks the backend directly first, to pin down the error that the service itself does not report
  // through overlay_set_phase.
  auto window = backend->create(std::chrono::milliseconds(3000));
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), "no X display");

  Providers providers;
  vocarin::add_overlay_providers(providers);
  ASSERT_TRUE(providers.overlay);
  // The concrete type is needed to reach native() and its state.
  auto overlay = std::dynamic_pointer_cast<OverlayService>(providers.overlay(running->app()));
  ASSERT_TRUE(overlay);
  // Taken once the application and the service exist, so their threads are in both counts.
  const std::size_t before = thread_count();
  const auto start = std::chrono::steady_clock::now();
  overlay->overlay_set_phase(running->app(), OverlayPhase::recognising, "", "", std::nullopt, false);
  // Sets the message phase directly. overlay_show_message would also start a timer thread, which
  // would upset the count below.
  overlay->overlay_set_phase(running->app(), OverlayPhase::message, "", "", "x", false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(overlay->native().state().window, 0u);
  EXPECT_EQ(thread_count(), before);
  overlay.reset();
  running.reset();
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace vocarin::overlay

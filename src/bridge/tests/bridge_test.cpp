/*
 * Checks the identity record and the handshake as the exact JSON text that goes over the wire. The
 * handshake test runs an app with two windows, so one call has to reach both.
 */
#include "bridge/app_info.hpp"

#include <gtest/gtest.h>

#include <format>

#include "kit/desktop/running_app.hpp"
#include "lib/events/app_events.hpp"

namespace vocarin {
namespace {

TEST(Bridge, AppInfoIsTheBuildsOwn) {
  // Doubled braces are std::format escapes for literal ones. The version is spelled out, so this
  // text must change together with VOCARIN_VERSION.
  const std::string expected = std::format(R"({{"name":"Vocarin","version":"0.1.0","platform":"{}","architecture":"{}"}})",
                                           build_platform, build_architecture);
  EXPECT_EQ(wire::write(get_app_info()), expected);
  EXPECT_EQ(wire::write(get_app_info()), expected);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_STREQ(build_platform, "linux");
  EXPECT_STREQ(build_architecture, "x86_64");
#endif
}

TEST(Bridge, EveryStartAnswersAndBroadcasts) {
  testkit::RunningApp running({.config = {}, .setup = [](const desktop::AppHandle& app) {
                                 events::EventRegistrations r;
                                 events::register_app_events(r);
                                 wire::TypeRegistry types;
                                 // start_bridge looks the event's name up on the app, so the
                                 // registry is mounted in setup, before the first call.
                                 events::mount_event_registry(app, r.collect(types));
                                 return std::expected<void, std::string>{};
                               },
                               .invoke = {}, .on_run = {}, .on_window_event = {}, .known_folders = {}});
  auto main = running.open_window("main");
  auto other = running.open_window("other");
  for (int i = 0; i < 2; ++i) {
    auto answer = start_bridge(running.app());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(wire::write(*answer), R"({"protocolVersion":1})");
  }
  running.backend().drain();
  // One entry per call: each window must have received both broadcasts.
  const std::vector<desktop::headless::DeliveredEvent> expected(2, {"bridge-ready-event", R"({"protocolVersion":1})"});
  EXPECT_EQ(main->events(), expected);
  EXPECT_EQ(other->events(), expected);
}

}  // namespace
}  // namespace vocarin

// Typed events: registration, mount, emit and delivery to windows.
#include "lib/events/app_events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kit/desktop/running_app.hpp"

namespace vocarin::events {
namespace {

using desktop::headless::DeliveredEvent;

TEST(Events, FifteenNamesInRegistrationOrder) {
  std::vector<std::string> derived;
  // The fold calls emplace_back once per tag from left to right, so derived keeps the order of
  // AppEventTypes. A tag carries its event type as a nested type, and no event object is built.
  std::apply([&](auto... tag) { (derived.emplace_back(event_name<typename decltype(tag)::type>), ...); },
             AppEventTypes{});
  // Comparing whole vectors makes a missing, extra or swapped name fail, so the type list and the
  // name table have to be edited together.
  EXPECT_EQ(derived, std::vector<std::string>(std::begin(app_event_names), std::end(app_event_names)));
  EXPECT_EQ(event_name<ModelDownloadProgressEvent>, "model-download-progress-event");

  EventRegistrations r;
  EXPECT_EQ(register_app_events(r), std::nullopt);
  // The registration list is ordered by name.
  auto names = r.names();
  EXPECT_EQ(names.size(), 15u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // A second pass over the same registrations returns the clashing name instead of stopping;
  // stopping is left to register_events_or_stop.
  EXPECT_EQ(register_app_events(r), "bridge-ready-event");  // the first one is already taken

  wire::TypeRegistry types;
  auto handle = r.collect(types);
  EXPECT_EQ(handle.entries.size(), 15u);
  EXPECT_NE(types.find("EngineState"), nullptr);  // nested payload types are described too
  EXPECT_NE(types.find("ModelEventKind"), nullptr);
}

struct Fixture : ::testing::Test {
  // Both locals are gone by the time the handle is used, so it must not depend on them.
  static EventRegistryHandle app_handle() {
    EventRegistrations r;
    register_app_events(r);
    wire::TypeRegistry types;
    return r.collect(types);
  }
  testkit::RunningApp running{{.config = {}, .setup = [](const desktop::AppHandle& app) {
                                 // Mounted during setup, before a test body can emit; without it
                                 // emit stops the process, as the death test below shows.
                                 mount_event_registry(app, app_handle());
                                 return std::expected<void, std::string>{};
                               },
                               .invoke = {}, .on_run = {}, .on_window_event = {}, .known_folders = {}}};
};

TEST_F(Fixture, EmitWithoutWindowSucceedsAndDeliversNothing) {
  EXPECT_TRUE(emit(HistoryChangedEvent{}, running.app()));
  // Opened after the emit: a late window gets no replay of earlier events.
  auto window = running.open_window("main");
  running.backend().drain();
  EXPECT_TRUE(window->events().empty());
}

TEST_F(Fixture, WindowsReceiveCompactPayloadsInEmitOrder) {
  auto main = running.open_window("main");
  auto other = running.open_window("other");
  // Emits from a second thread; join and then drain make sure that all three events are issued and
  // handled before the lists are compared.
  std::thread producer([&] {
    EXPECT_TRUE(emit(MicrophonesChangedEvent{}, running.app()));
    EXPECT_TRUE(emit_model_state_event({"base", ModelEventKind::failed, "нет сети"}, running.app()));
    // 1.5 and 120.0 have exact float values, so their JSON text is short and stable; the empty
    // optional becomes null.
    EXPECT_TRUE(emit_transcription_event({true, "привет", "ru", 1.5f, 120.0f, std::nullopt}, running.app()));
  });
  producer.join();
  running.backend().drain();
  // Payloads are compared as text, so key order and the absence of spaces count too.
  const std::vector<DeliveredEvent> expected = {
      {"microphones-changed-event", "{}"},
      {"model-state-event", R"({"model_id":"base","kind":"failed","error":"нет сети"})"},
      {"transcription-event",
       R"({"ok":true,"text":"привет","language":"ru","audio_seconds":1.5,"elapsed_ms":120.0,"error":null})"},
  };
  EXPECT_EQ(main->events(), expected);
  EXPECT_EQ(other->events(), expected);
}

TEST_F(Fixture, EngineStatusNotifierEmitsEngineStatus) {
  auto main = running.open_window("main");
  auto notify = engine_status_notifier(running.app());
  notify(EngineStatus{EngineState::loading, "tiny", std::nullopt});
  running.backend().drain();
  EXPECT_EQ(main->events(), (std::vector<DeliveredEvent>{
                                {"engine-status", R"({"state":"loading","model_id":"tiny","error":null})"}}));
  EXPECT_EQ(event_binding<EngineStatus>(running.app(), "engine-status"), "engine-status");
  // A bad name comes back as an error from emit_to_all, unlike an unregistered payload type, which
  // ends the process.
  EXPECT_EQ(running.app().emit_to_all("engine status", "{}").error(),
            "illegal event name `engine status`: only letters, digits, '-', '/', ':' and '_' are allowed");
}

// Has a record description, so it can be turned into JSON, but is not registered as an event; emit
// therefore fails at the lookup.
struct Unregistered {
  bool x = false;
};
VOC_RECORD(Unregistered, "tests/events", "", VOC_FIELD(x, ""))

TEST(EventsDeathTest, UnregisteredPayloadAndMissingRegistryStop) {
  EXPECT_EXIT(
      {
        testkit::RunningApp running({.config = {}, .setup = [](const desktop::AppHandle& app) {
                                       EventRegistrations r;
                                       register_app_events(r);
                                       wire::TypeRegistry types;
                                       mount_event_registry(app, r.collect(types));
                                       return std::expected<void, std::string>{};
                                     },
                                     .invoke = {}, .on_run = {}, .on_window_event = {}, .known_folders = {}});
        (void)emit(Unregistered{}, running.app());
      },
      ::testing::ExitedWithCode(101), "Event unregistered not found in registry!");
  EXPECT_EXIT(
      {
        testkit::RunningApp running({});
        (void)emit(EngineStatus{}, running.app());
      },
      ::testing::ExitedWithCode(101), "typed event registry is not managed");
}

}  // namespace
}  // namespace vocarin::events

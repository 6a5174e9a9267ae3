// The dispatcher over the real command table: names, argument reading in
// declared order with its exact texts, synchronous and asynchronous
// execution, one answer per call, and the answers of missing services.
#include <gtest/gtest.h>

#include <thread>

#include "app_kit.hpp"

namespace vocarin::testing {
namespace {

using nlohmann::json;

// Drives the real command table through an assembled app and compares the answers to the letter.
// Most tests use the app's own call, which gives one finished answer; a direct call into
// commands::invoke_handler is used where its return value, the answering thread or the number of
// answers matters. The Dispatch fixture gives each test fresh fakes and an app whose setup
// succeeded. The MissingServices tests leave out the providers or stop setup at a chosen folder,
// then check what commands answer when a state they need was not registered.
int count_of(const std::vector<std::string>& names, std::string_view name) {
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// A call made straight into the dispatcher, answered into a promise; the
// thread that delivered the answer is kept, and later answers are counted.
struct DirectCall {
  // Shared with the responder, so an answer that arrives late from another thread still finds the
  // promise and the counter alive.
  std::shared_ptr<std::promise<std::pair<desktop::CommandAnswer, std::thread::id>>> answered =
      std::make_shared<std::promise<std::pair<desktop::CommandAnswer, std::thread::id>>>();
  std::shared_ptr<std::atomic<int>> deliveries = std::make_shared<std::atomic<int>>(0);

  // Use one DirectCall per call: the promise takes a single answer, so a second call made from the
  // same object would only raise the counter.
  desktop::CommandCall make(std::string name, desktop::CommandArgs args) {
    desktop::CommandCall call;
    call.name = std::move(name);
    call.args = std::move(args);
    call.window_label = "main";
    // The captures copy the shared pointers, not the DirectCall, so the responder does not depend
    // on this object's lifetime.
    call.responder = desktop::Responder(call.name, [answered = answered, deliveries = deliveries](
                                                       desktop::CommandAnswer answer) {
      // fetch_add gives the value before the addition, so only the first answer sees 0 and fills
      // the promise; filling it twice would throw. After two answers the counter is 2 and the
      // promise holds the first. The thread id is read here because this runs on the thread that
      // delivers.
      if (deliveries->fetch_add(1) == 0) answered->set_value({std::move(answer), std::this_thread::get_id()});
    });
    return call;
  }
};

class Dispatch : public ::testing::Test {
 protected:
  // Declared before app and so destroyed after it. Tests may still change the fakes once setup is
  // done, as the throwing test does.
  FakeProviders fakes;
  std::unique_ptr<AssembledApp> app;
  void SetUp() override {
    AssembledApp::Options options;
    options.providers = fakes.providers();
    app = std::make_unique<AssembledApp>(std::move(options));
    // A failed setup ends the fixture here, so the bodies can rely on all services being
    // registered.
    ASSERT_TRUE(app->setup_result()) << app->setup_result().error();
  }
};

TEST_F(Dispatch, ArgumentsAreReadInOrderWithTheirExactTexts) {
  const std::string kU32 = "expected u32";
  struct Case {
    std::string command;
    json args;
    std::optional<std::string> rejection;  // nothing: accepted
    bool history_changes;                  // the body ran and changed the history
  };
  // The ids probe the edges of u32: 4294967295 is accepted, 4294967296 and -1 are invalid values,
  // and 2.0 is an invalid type although it is a whole number. Null arguments count as an object
  // without keys, extra keys are ignored, and value_json does not stand in for valueJson. An
  // accepted id needs no entry behind it: the history is empty and the change event is still sent.
  const std::vector<Case> cases = {
      {"delete_history_entry", {{"id", 4294967295u}}, std::nullopt, true},
      {"delete_history_entry", {{"id", -1}},
       "invalid args `id` for command `delete_history_entry`: invalid value: integer `-1`, expected u32", false},
      {"delete_history_entry", {{"id", 4294967296u}},
       "invalid args `id` for command `delete_history_entry`: invalid value: integer `4294967296`, expected u32",
       false},
      {"delete_history_entry", {{"id", 2.0}},
       "invalid args `id` for command `delete_history_entry`: invalid type: floating point `2.0`, expected u32",
       false},
      {"delete_history_entry", {{"id", "2"}},
       "invalid args `id` for command `delete_history_entry`: invalid type: string \"2\", expected u32", false},
      {"delete_history_entry", json(nullptr),
       "invalid args `id` for command `delete_history_entry`: command delete_history_entry missing required key id",
       false},
      {"set_history_pinned", {{"id", 3}},
       "invalid args `pinned` for command `set_history_pinned`: command set_history_pinned missing required key "
       "pinned",
       false},
      // `id` fails first; `pinned` (also bad here) is never looked at.
      {"set_history_pinned", {{"id", "3"}, {"pinned", "yes"}},
       "invalid args `id` for command `set_history_pinned`: invalid type: string \"3\", expected u32", false},
      {"set_history_pinned", {{"id", 3}, {"pinned", 1}},
       "invalid args `pinned` for command `set_history_pinned`: invalid type: integer `1`, expected a boolean", false},
      {"set_history_pinned", {{"id", 3}, {"pinned", true}, {"extra", "ignored"}}, std::nullopt, true},
      {"update_setting", {{"key", "typing_wpm"}, {"value_json", "50"}},
       "invalid args `valueJson` for command `update_setting`: command update_setting missing required key "
       "valueJson",
       false},
      {"update_setting", {{"key", 5}, {"valueJson", "50"}},
       "invalid args `key` for command `update_setting`: invalid type: integer `5`, expected a string", false},
      {"clear_history", json(nullptr), std::nullopt, true},
      {"clear_history", {{"id", "whatever"}}, std::nullopt, true},
      {"get_app_info", json::array({1, 2}), std::nullopt, false},
  };
  // A running total over all cases, because they share one app and its event list grows. The four
  // accepted history calls bring it to 4; a refused call must leave it as it was, which shows that
  // its body did not run.
  int history_events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const auto answer = app->call(c.command, c.args);
    if (c.rejection) {
      EXPECT_EQ(rejection_text(answer), *c.rejection);
    } else {
      EXPECT_TRUE(answer.ok) << answer.json;
    }
    if (c.history_changes) ++history_events;
    EXPECT_EQ(count_of(app->event_names(), "history-changed-event"), history_events);
  }
}

TEST_F(Dispatch, BytesPayloadFailsEveryValueArgument) {
  struct Case {
    std::string command;
    // Without a rejection the command reads no arguments, so the kind of payload does not matter
    // to it.
    std::optional<std::string> rejection;
  };
  const std::vector<Case> cases = {
      {"delete_history_entry",
       "invalid args `id` for command `delete_history_entry`: command delete_history_entry expected a value for key "
       "id but the IPC call used a bytes payload"},
      {"download_model",
       "invalid args `modelId` for command `download_model`: command download_model expected a value for key "
       "modelId but the IPC call used a bytes payload"},
      {"get_app_info", std::nullopt},  // nothing to read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    DirectCall direct;
    bool handled = false;
    // Posted to the backend instead of being called on the test's thread; the references captured
    // here must stay valid until the drain below.
    app->backend().post([&] {
      // The byte vector selects the bytes form of the arguments, where there are no keys to look
      // up.
      auto call = direct.make(c.command, std::vector<std::uint8_t>{1, 2, 3});
      handled = commands::invoke_handler(app->app(), call);
    });
    auto answer = direct.answered->get_future().get().first;
    // The answer can arrive before invoke_handler has returned and handled is assigned. Draining
    // lets the posted function finish, so the flag can be read and the captured locals can go.
    app->backend().drain();
    EXPECT_TRUE(handled);
    if (c.rejection) {
      EXPECT_EQ(rejection_text(answer), *c.rejection);
    } else {
      EXPECT_TRUE(answer.ok);
    }
  }
}

TEST_F(Dispatch, OnlyExactNamesMatch) {
  // Near misses in letter case, spaces and length. The full name download_and_select_model has 25
  // bytes, so the three variants lie just below and above it. The last entry is built with an
  // explicit length of 14: a comparison that stopped at the zero byte would take it for
  // get_settings.
  const std::vector<std::string> names = {
      "Get_settings", "get_settings ", " get_settings", "get_setting", "",
      "download_and_select_mod",     // 23 bytes
      "download_and_select_mode",    // 24 bytes
      "download_and_select_models",  // 26 bytes
      std::string("get_settings\0x", 14),
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rejection_text(app->call(name)), "Command " + name + " not found");
    // Goes in without a responder: for an unknown name the handler reports false, and the "not
    // found" text is seen on the app's own call route.
    desktop::CommandCall call;
    call.name = name;
    EXPECT_FALSE(commands::invoke_handler(app->app(), call));
  }
  // The counter-check: the exact spellings of the two names imitated above do work.
  EXPECT_TRUE(app->call("get_settings").ok);
  EXPECT_TRUE(app->call("download_and_select_model", {{"modelId", "tiny"}}).ok);
}

TEST_F(Dispatch, AsyncCommandsAnswerFromTheirTask) {
  // The dispatcher returns at once; the refusal of the bad argument comes
  // from the task on the async pool.
  DirectCall bad;
  auto call = bad.make("copy_history_entry", json{{"id", "x"}});
  // True means that the name was found and the call taken over, not that the command succeeded;
  // here the argument is bad and the result is still true.
  EXPECT_TRUE(commands::invoke_handler(app->app(), call));
  // Blocks until the task has answered. The thread id that comes with the answer shows that it did
  // not run on the caller.
  auto [answer, thread] = bad.answered->get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(rejection_text(answer),
            "invalid args `id` for command `copy_history_entry`: invalid type: string \"x\", expected u32");

  // A synchronous command has answered before the dispatcher returns.
  DirectCall sync;
  auto info = sync.make("get_app_info", json::object());
  EXPECT_TRUE(commands::invoke_handler(app->app(), info));
  auto answered = sync.answered->get_future();
  // A wait of zero seconds only asks whether the answer is already there, so a late answer fails
  // the check instead of being waited for.
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(answered.get().second, std::this_thread::get_id());
}

TEST_F(Dispatch, ThrowingBodiesAreAnsweredExactlyOnce) {
  // Set after setup, so only the command meets the exception. Its text ends up behind "command
  // list_microphones failed: ".
  fakes.audio->throw_on_list = true;
  DirectCall thrown;
  auto call = thrown.make("list_microphones", json::object());
  EXPECT_TRUE(commands::invoke_handler(app->app(), call));
  EXPECT_EQ(rejection_text(thrown.answered->get_future().get().first),
            "command list_microphones failed: device enumeration crashed");

  // The fake engine answers and then throws: its answer stands.
  DirectCall unload;
  auto unload_call = unload.make("unload_engine", json::object());
  EXPECT_TRUE(commands::invoke_handler(app->app(), unload_call));
  // The engine's own answer is the one in the promise, so the exception that follows must not turn
  // it into a rejection.
  auto answer = unload.answered->get_future().get().first;
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");

  // Every task has run once both answers are in; nothing answered twice.
  app->app().runtime().spawn([] {});
  app->backend().drain();
  // Read after the drain because the promise is filled by the first answer; one produced by the
  // later throw could arrive after get() has returned.
  EXPECT_EQ(*thrown.deliveries, 1);
  EXPECT_EQ(*unload.deliveries, 1);
}

TEST_F(Dispatch, BodiesForwardToTheirServices) {
  struct Case {
    std::string command;
    json args;
    bool ok;
    std::string json_text;
  };
  // The values come from the fakes and are compared as text, so key order and number format count:
  // 0.0 must not become 0. A refusal arrives as a quoted JSON string with ok false, and a command
  // without a result answers null.
  const std::vector<Case> cases = {
      {"get_audio_level", {}, true, "0.25"},
      {"get_policy_status", {}, true, R"({"mode":"voluntary","latest_version":"0.2.0","deadline":null})"},
      {"get_engine_status", {}, true, R"({"state":"loaded","model_id":"tiny","error":null})"},
      {"list_microphones", {}, true, R"([{"id":"mic-1","name":"USB","is_default":true,"channels":2}])"},
      {"test_microphone", {}, true, R"({"peak":0.5,"sound_heard":true,"speech_detected":false})"},
      {"list_output_devices", {}, false, R"("Не удалось получить список устройств")"},
      {"list_compute_devices", {}, true,
       R"([{"key":"cpu","description":"Processor","kind":"cpu","is_gpu":false,"memory_mb":0.0}])"},
      {"check_for_updates", {}, true,
       R"({"state":"up_to_date","current_version":"0.1.0","version":null,"notes":null,"error":null})"},
      {"install_update", {}, false, R"("Новых версий нет")"},
      {"get_models", {}, true, "[]"},
      {"download_model", {{"modelId", "tiny"}}, false, R"("Модель уже скачивается")"},
      {"get_shortcut_status", {}, true, "null"},
      {"start_shortcut_capture", {}, true, "null"},
      {"preview_feedback_sound", {}, true, "null"},
      {"clear_history", {}, true, "0"},
      {"get_update_status", {}, true,
       R"({"state":"unknown","current_version":"0.1.0","version":null,"notes":null,"error":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Empty braces in the table make a null value, which is sent as an empty object.
    const auto answer = app->call(c.command, c.args.is_null() ? json::object() : c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.json, c.json_text);
  }
}

TEST_F(Dispatch, SettingsCommandsAnswerTheRecord) {
  // The answer is the whole settings record after the change, and a separate get_settings must
  // then show the same value.
  auto changed = app->call("update_setting", {{"key", "typing_wpm"}, {"valueJson", "55"}});
  ASSERT_TRUE(changed.ok) << changed.json;
  EXPECT_EQ(json::parse(changed.json)["typing_wpm"], 55);
  EXPECT_EQ(json::parse(app->call("get_settings").json)["typing_wpm"], 55);
  EXPECT_EQ(app->call("get_default_settings").json, wire::write(settings::Settings::defaults()));
  // A key that is part of the record can still be closed to changes; the refusal has its own text.
  EXPECT_EQ(rejection_text(app->call("update_setting", {{"key", "schema_version"}, {"valueJson", "3"}})),
            "Версию настроек нельзя изменить");
  // The typing_wpm of 55 set above has to be gone again, so the answer equals the default record.
  EXPECT_EQ(app->call("reset_settings").json, wire::write(settings::Settings::defaults()));
}

// ------------------------------------------------------- missing services

struct Missing {
  std::string command;
  json args;
  bool ok;
  // For a success this is the raw JSON, quotes included; for a refusal it is the plain text
  // inside. A status that is itself a string therefore appears with quotes in the tables and a
  // rejection without.
  std::string json_text;
};

// Runs the cases in order against one app, so a command that changes something would affect the
// rows after it.
void expect_answers(const AssembledApp& app, const std::vector<Missing>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = app.call(c.command, c.args.is_null() ? json::object() : c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(c.ok ? answer.json : rejection_text(answer), c.json_text);
  }
}

// Builds the general text for a state that was not registered: list_microphones and AudioManager
// give "command list_microphones needs `AudioManager`, but no state is managed for it".
std::string needs(const std::string& command, const std::string& type) {
  return "command " + command + " needs `" + type + "`, but no state is managed for it";
}

TEST(MissingServices, EachCommandAnswersItsOwnText) {
  // No providers at all, yet setup has to succeed: the services are optional, and their absence
  // shows only when a command asks for one.
  AssembledApp app({});
  ASSERT_TRUE(app.setup_result()) << app.setup_result().error();
  const json model = {{"modelId", "tiny"}};
  // Three kinds of answer. Some commands refuse with a text of their own, some succeed with a
  // neutral value such as level 0.0 or state "unloaded", and the rest give the general text from
  // needs(). Which kind applies depends on the command: both get_engine_status and unload_engine
  // go without an engine, but only the second refuses.
  expect_answers(app, {
      {"get_models", {}, false, "Менеджер моделей недоступен"},
      {"download_model", model, false, "Менеджер моделей недоступен"},
      {"download_and_select_model", model, false, "Менеджер моделей недоступен"},
      {"cancel_model_download", model, false, "Менеджер моделей недоступен"},
      {"set_active_model", model, false, "Менеджер моделей недоступен"},
      {"delete_model", model, false, "Менеджер моделей недоступен"},
      {"open_models_folder", {}, false, "Менеджер моделей недоступен"},
      {"test_microphone", {}, false, "Аудио недоступно"},
      {"unload_engine", {}, false, "Движок недоступен"},
      {"start_shortcut_capture", {}, false, "Горячие клавиши недоступны"},
      {"stop_shortcut_capture", {}, false, "Горячие клавиши недоступны"},
      {"get_shortcut_status", {}, true, R"("Горячие клавиши недоступны")"},
      {"get_audio_level", {}, true, "0.0"},
      {"get_engine_status", {}, true, R"({"state":"unloaded","model_id":null,"error":null})"},
      {"get_policy_status", {}, true, R"({"mode":"none","latest_version":null,"deadline":null})"},
      {"list_microphones", {}, false, needs("list_microphones", "AudioManager")},
      {"list_output_devices", {}, false, needs("list_output_devices", "AudioManager")},
      {"preview_feedback_sound", {}, false, needs("preview_feedback_sound", "AudioManager")},
      {"list_compute_devices", {}, false, needs("list_compute_devices", "ComputeDevices")},
      {"check_for_updates", {}, false, needs("check_for_updates", "UpdateService")},
      {"install_update", {}, false, needs("install_update", "UpdateService")},
  });
}

TEST(MissingServices, HistoryAndStatisticsWithoutTheDatabase) {
  AssembledApp::Options options;
  // The folder is resolved for the policy, then the settings, then the database, so the third
  // failure leaves the settings in place but no history.
  options.fail_folder_at = 3;  // setup stops at the database
  AssembledApp app(std::move(options));
  // The app object stays usable after a failed setup, which lets the commands be called at all.
  ASSERT_FALSE(app.setup_result());
  const json id = {{"id", 1}};
  expect_answers(app, {
      {"get_history", {}, false, "История недоступна"},
      {"set_history_pinned", {{"id", 1}, {"pinned", true}}, false, "История недоступна"},
      {"delete_history_entry", id, false, "История недоступна"},
      {"clear_history", {}, false, "История недоступна"},
      {"copy_history_entry", id, false, "История недоступна"},
      {"get_stats", {}, false, "Статистика недоступна"},
      {"reset_stats", {}, false, "Статистика недоступна"},
  });
}

TEST(MissingServices, SettingsStoreIsReadFirst) {
  AssembledApp::Options options;
  // The first resolution is the policy's, so setup ends before it gets to the settings.
  options.fail_folder_at = 1;  // not even the settings are there
  AssembledApp app(std::move(options));
  ASSERT_FALSE(app.setup_result());
  const json model = {{"modelId", "tiny"}};
  // The general text names the settings store as "state" here. With the store absent,
  // update_setting complains about it and not about its absent key. get_default_settings still
  // succeeds because it does not need the store.
  expect_answers(app, {
      {"get_settings", {}, false, needs("get_settings", "state")},
      {"reset_settings", {}, false, needs("reset_settings", "state")},
      // The store is read before the (missing) value arguments.
      {"update_setting", {}, false, needs("update_setting", "state")},
      {"set_active_model", model, false, needs("set_active_model", "state")},
      {"delete_model", model, false, needs("delete_model", "state")},
      {"download_and_select_model", {}, false, needs("download_and_select_model", "state")},
      {"get_default_settings", {}, true, wire::write(settings::Settings::defaults())},
  });
}

}  // namespace
}  // namespace vocarin::testing

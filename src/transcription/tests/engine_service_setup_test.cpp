// The real engine service in a headless application without a model
// catalog: registered by setup, answering the engine commands.
#include "product_providers.hpp"
#include "lib/tests/app_kit.hpp"
#include "transcription/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vocarin::testing {
namespace {

TEST(EngineServiceSetup, TheRealServiceWithoutACatalog) {
  FakeProviders fakes;
  AssembledApp::Options options;
  options.providers = fakes.providers();
  options.providers.model_catalog = {};
  options.providers.create_transcription_service = {};
  vocarin::add_transcription_providers(options.providers);
  AssembledApp app(std::move(options));
  ASSERT_TRUE(app.setup_result()) << app.setup_result().error();

  auto service = transcription::transcription_service_of(app.app());
  ASSERT_NE(service, nullptr);
  // The setup thread unloads (the default policy keeps nothing loaded at start).
  bool reported = false;
  for (int i = 0; i < 500 && !reported; ++i) {
    for (const auto& name : app.event_names()) reported = reported || name == "engine-status";
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(app.call("get_engine_status").json, R"({"state":"unloaded","model_id":null,"error":null})");
  const auto unload = app.call("unload_engine");
  EXPECT_TRUE(unload.ok);
  EXPECT_EQ(unload.json, "null");
  EXPECT_FALSE(service->selected_model_streams());
  EXPECT_EQ(service->preload_model("tiny").error(), "Модель не скачана");
}

}  // namespace
}  // namespace vocarin::testing

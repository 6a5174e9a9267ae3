#include "kit/app/idle_transcription.hpp"

#include <gtest/gtest.h>

namespace {

// A fake that overrides nothing must behave as a service with no model and
// no worker, so that tests which ignore the engine never block or see work.
TEST(IdleTranscription, AnswersAsAServiceWithNothingLoaded) {
  testkit::IdleTranscription idle;
  EXPECT_EQ(idle.engine_status(), vocarin::EngineStatus{});
  EXPECT_FALSE(idle.loaded_model_capabilities());
  EXPECT_FALSE(idle.gpu_blocked_for_setting());
  EXPECT_EQ(idle.worker_pid(), 0u);
  EXPECT_FALSE(idle.busy());
  EXPECT_FALSE(idle.selected_model_streams());
  EXPECT_TRUE(idle.unload_engine_checked());
  EXPECT_TRUE(idle.preload_selected_model());
  EXPECT_TRUE(idle.live_stream_begin(std::nullopt));

  auto fed = idle.live_stream_feed({0.f, 0.f});
  ASSERT_TRUE(fed);
  EXPECT_TRUE(fed->committed.empty());
  EXPECT_TRUE(fed->tentative.empty());

  auto finished = idle.live_stream_finish(1.f);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "Модель не загружена");
}

TEST(IdleTranscription, UnloadAnswersAtOnce) {
  testkit::IdleTranscription idle;
  int answers = 0;
  idle.unload_engine(desktop::AppHandle{}, [&](std::expected<void, std::string> r) {
    EXPECT_TRUE(r);
    ++answers;
  });
  EXPECT_EQ(answers, 1);
}

}  // namespace

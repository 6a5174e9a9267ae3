// Freeing a session, its model and their ggml resources while every guarded
// free is made to throw: each is logged once and contained.
#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

namespace {

TEST(SessionTeardown, EveryGuardedFreeIsContained) {
  testkit::init_cpu_only_backends();
  testkit::TempFolder dir;
  testkit::LogCapture log;
  testkit::FakeFamily family;
  testkit::fake_script() = {};
  testkit::fake_script().place_weights = true;
  testkit::fake_script().init_creates_sched = true;
  // Same size, another type in memory: copied into a weight buffer.
  testkit::fake_script().memory_types = {{"b", GGML_TYPE_I32}};
  testkit::GgufBuilder b;
  b.str("general.architecture", "fake").tensor("a", GGML_TYPE_F32, {16, 4}).tensor("b", GGML_TYPE_F32, {16});
  transcribe_model* model = nullptr;
  ASSERT_EQ(family.load(b.write(dir.file("m.gguf")).string(), nullptr, &model), 0) << log.dump();
  // The processor and any accelerator beside it (BLAS where installed).
  const size_t n_backends = static_cast<testkit::FakeModel*>(model)->devices.backends.size();
  ASSERT_GE(n_backends, 1u);
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), 0);
  ASSERT_NE(session->sched, nullptr);
  std::vector<float> pcm(160, 0.0f);
  testkit::fake_script().run_creates_sched = false;
  log.clear();
  EXPECT_EQ(transcribe_run(session, pcm.data(), 160, nullptr), 0);  // releases the init's scheduler
  EXPECT_EQ(log.count(2, "ggml_backend_sched_free threw during teardown"), 1u) << log.dump();
  log.clear();
  transcribe_session_free(session);
  transcribe_model_free(model);
  const std::string fault = "threw during teardown (contained; resource may leak): TRANSCRIBE_TEST_TEARDOWN_THROW fault injection";
  EXPECT_EQ(log.count(2, "ggml_backend_buffer_free " + fault), 2u) << log.dump();  // mapped and weight buffers
  EXPECT_EQ(log.count(2, "ggml_backend_free " + fault), n_backends) << log.dump();
  EXPECT_EQ(log.count(2, "threw during teardown"), 2u + n_backends) << log.dump();
}

}  // namespace

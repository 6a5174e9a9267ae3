// A recording recognised by the program's own worker role over a scripted
// Whisper file on the processor.
#include "kit/whisper_scripted/whisper_scripted.hpp"
#include "transcription/recognize.hpp"
#include "transcription/tests/service_kit.hpp"

namespace vocarin::transcription::testing {
namespace {

TEST_F(ServiceTest, TheRealWorkerRecognisesTwoSeconds) {
  const auto model = std::filesystem::path(::testing::TempDir()) / "recognition-scripted-whisper.gguf";
  testkit::whisper_scripted_gguf(testkit::hello_world_script()).write(model);
  models->files["tiny"] = model;
  exe = VOCARIN_EXE;
  start();
  service->begin_engine_use();
  auto outcome = transcribe_recording(*service, std::vector<float>(32000, 0.01f), {}, std::nullopt);
  service->end_engine_use();
  ASSERT_TRUE(outcome) << outcome.error().value_or("cancelled");
  EXPECT_EQ(outcome->text, "hello world");
  EXPECT_EQ(outcome->language, "de");
  EXPECT_FLOAT_EQ(outcome->audio_seconds, 2.0f);
  EXPECT_EQ(states(), (std::vector<EngineState>{EngineState::loading, EngineState::loaded, EngineState::transcribing,
                                                EngineState::loaded}));
  ASSERT_TRUE(service->loaded_model_capabilities());
  EXPECT_EQ(service->loaded_model_capabilities()->backend, "CPU");  // compared lower-cased
  std::filesystem::remove(model);
}

}  // namespace
}  // namespace vocarin::transcription::testing

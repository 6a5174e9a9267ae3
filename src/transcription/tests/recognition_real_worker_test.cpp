// Recordings recognised by the program's own worker role on the processor:
// a scripted Whisper file, and a generated cache-aware Parakeet file that
// knows English only and cannot detect a language.
#include "kit/parakeet_scripted/parakeet_scripted.hpp"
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
  auto outcome = service->transcribe_recording(std::vector<float>(32000, 0.01f), {}, std::nullopt);
  service->end_engine_use();
  ASSERT_TRUE(outcome) << outcome.failure().value_or("cancelled");
  EXPECT_EQ(outcome->text, "hello world");
  EXPECT_EQ(outcome->language, "de");
  EXPECT_FLOAT_EQ(outcome->audio_seconds, 2.0f);
  EXPECT_EQ(states(), (std::vector<EngineState>{EngineState::loading, EngineState::loaded, EngineState::transcribing,
                                                EngineState::loaded}));
  ASSERT_TRUE(service->loaded_model_capabilities());
  EXPECT_EQ(service->loaded_model_capabilities()->backend, "CPU");  // compared lower-cased
  std::filesystem::remove(model);
}

// On the default language "auto" a model that lists only English is asked
// for English: the recording is recognised, and a stream starts and gives
// live text.
TEST_F(ServiceTest, AnEnglishOnlyModelOnAutoRecognisesAndStreams) {
  const auto model = std::filesystem::path(::testing::TempDir()) / "recognition-english-parakeet.gguf";
  testkit::ParakeetScript parakeet;
  parakeet.head = "rnnt";
  parakeet.stream_style = "cache_aware";
  parakeet.vocab = 48;
  parakeet.chain = testkit::parakeet_token_chain(30);
  testkit::parakeet_scripted_gguf(parakeet).write(model);
  models->files["tiny"] = model;
  ASSERT_EQ(settings.selected_language, "auto");
  exe = VOCARIN_EXE;
  start();
  service->begin_engine_use();
  auto outcome = service->transcribe_recording(std::vector<float>(24000, 0.01f), {}, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.failure().value_or("cancelled");
  std::string whole = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 31; i < 35; ++i) whole += " w" + std::to_string(i);
  EXPECT_EQ(outcome->text, whole);
  ASSERT_TRUE(service->loaded_model_capabilities());
  EXPECT_EQ(service->loaded_model_capabilities()->architecture, "parakeet");

  auto begun = service->live_stream_begin(std::nullopt);
  ASSERT_TRUE(begun) << begun.error();
  std::string shown;
  for (int i = 0; i < 8 && shown.empty(); ++i) {
    auto text = service->live_stream_feed(std::vector<float>(1600, 0.01f));
    ASSERT_TRUE(text) << text.error();
    shown = text->committed + text->tentative;
  }
  EXPECT_FALSE(shown.empty()) << "no live text after eight feeds";
  EXPECT_TRUE(whole.starts_with(shown)) << shown;
  service->live_stream_abort();
  service->end_engine_use();
  std::filesystem::remove(model);
}

}  // namespace
}  // namespace vocarin::transcription::testing

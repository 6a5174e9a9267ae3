// Recognition of a recording over the scripted fake worker: padding,
// chunks, request options, retries, errors and the cancel.
#include "transcription/recognize.hpp"

#include "engine/supervisor/supervisor.hpp"
#include "models/catalog/catalog.hpp"
#include "transcription/tests/service_kit.hpp"

#include <future>

namespace vocarin::transcription::testing {
namespace {

using ES = EngineState;

// Makes the call the way the recording pipeline does, inside an engine use of its own.
// transcribe_recording takes a second use and has to give it back by itself, so exactly one must
// remain on return: 2 would mean a leak, 0 that it ended the caller's use.
RecognitionOutcome recognise(TranscriptionServiceImpl& s, std::vector<float> samples,
                             std::vector<audio::PauseMarker> pauses = {},
                             std::optional<std::string> title = std::nullopt) {
  s.begin_engine_use();
  auto outcome = s.transcribe_recording(std::move(samples), std::move(pauses), std::move(title));
  EXPECT_EQ(s.running(), 1u) << "the recognition left a use behind";
  s.end_engine_use();
  return outcome;
}

// Turns an outcome into text for failure messages. A success is sorted out first, then a cancel,
// because a cancel is neither a success nor a failure with an error text.
std::string error_of(const RecognitionOutcome& o) {
  if (o) return "no error";
  return o.is_cancelled() ? "cancelled" : o.failure().value_or("?");
}

// A model that takes at most 30 s in one request: 30000 ms at 16 kHz are 480000 samples.
const nlohmann::json kWindow30 = {{"capabilities", {{"max_audio_ms", 30000}}}};

TEST_F(ServiceTest, ShortRecordingsArePaddedToOneAndAQuarterSeconds) {
  start(nlohmann::json::array({{{"text", " short "}, {"language", "ru"}}, {{"text", "second"}}}));
  // 12800 samples are 0.8 s and go out as 20000, which is 1.25 s. The filler is zeros at the end,
  // so the first sample stays 0.25 and the last reads 0.0, while audio_seconds still gives the
  // length before padding. The reply " short " comes back trimmed.
  auto padded = recognise(*service, std::vector<float>(12800, 0.25f));
  ASSERT_TRUE(padded) << error_of(padded);
  EXPECT_EQ(padded->text, "short");
  EXPECT_EQ(padded->language, "ru");
  EXPECT_FLOAT_EQ(padded->audio_seconds, 0.8f);
  EXPECT_FALSE(padded->translated);
  // Exactly one second is already long enough: the 16000 samples go out unpadded and the last one
  // is still 0.5.
  auto whole = recognise(*service, std::vector<float>(16000, 0.5f));
  ASSERT_TRUE(whole) << error_of(whole);
  const auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["samples"], 20000);
  EXPECT_EQ(r[0]["first"], 0.25);
  EXPECT_EQ(r[0]["last"], 0.0);
  EXPECT_EQ(r[1]["samples"], 16000);
  EXPECT_EQ(r[1]["last"], 0.5);
  EXPECT_EQ(service->engine_status(), (EngineStatus{ES::loaded, "tiny", std::nullopt}));
}

TEST_F(ServiceTest, LongRecordingsGoInChunksThatFitTheModel) {
  start(nlohmann::json::array({{{"text", "a."}}, {{"text", "b."}}, {{"text", "c."}}}), kWindow30);
  auto chunked = recognise(*service, std::vector<float>(70 * 16000, 0.1f));
  ASSERT_TRUE(chunked) << error_of(chunked);
  // The full stops before the two inner seams are dropped and the parts joined with spaces; only
  // the last chunk keeps its own.
  EXPECT_EQ(chunked->text, "a b c.");
  const auto r = runs();
  ASSERT_EQ(r.size(), 3u);
  std::uint64_t sum = 0;
  for (const auto& run : r) {
    EXPECT_LE(run["samples"].get<std::uint64_t>(), 30u * 16000) << "a request beyond the model's window";
    sum += run["samples"].get<std::uint64_t>();
  }
  // 70 s are 1120000 samples. The sum over the three requests must match exactly, so no sample is
  // lost at a seam or sent twice.
  EXPECT_EQ(sum, 70u * 16000);
  // The first cut falls at 27 s or earlier, which leaves at least 3 s of the 30 s window unused.
  EXPECT_LE(r[0]["samples"].get<std::uint64_t>(), 27u * 16000);

  // The same window with long form supported: the model now gets all 70 s in one request, however
  // small max_audio_ms is.
  auto long_form = kWindow30;
  long_form["supports_long_form"] = true;
  auto whole = make_script(nlohmann::json::array(), long_form);
  whole["default"] = {{"text", "whole"}};  // the position carries on past the list
  script.write(whole);
  // Both ids resolve to the same script file, but choosing another id forces a new load, and only
  // a load can bring in the rewritten answer with long form support.
  change([](auto& s) { s.selected_model = "base"; });
  auto once = recognise(*service, std::vector<float>(70 * 16000, 0.1f));
  ASSERT_TRUE(once) << error_of(once);
  // Three requests from the chunked recording and a single one for this recording.
  ASSERT_EQ(runs().size(), 4u);
  EXPECT_EQ(runs().back()["samples"], 70 * 16000);
}

TEST_F(ServiceTest, TheSecondChunkCarriesTheEndOfTheFirstAsItsPrompt) {
  // The letter takes two bytes in UTF-8, so 200 characters are 400 bytes. A limit counted in bytes
  // would carry over only 100 letters and fail the comparison below.
  std::string first, last200;
  for (int i = 0; i < 300; ++i) first += "я";  // characters, not bytes, count
  for (int i = 0; i < 200; ++i) last200 += "я";
  auto load = kWindow30;
  load["supports_context_prompt"] = true;
  start(nlohmann::json::array({{{"text", first}}, {{"text", "end"}}}), load);
  // With the window context off the title must not reach the worker, yet the text of the previous
  // chunk is still carried over: the setting governs the title alone.
  change([](auto& s) { s.window_context = false; });
  auto outcome = recognise(*service, std::vector<float>(40 * 16000, 0.1f), {}, std::string("Secret title"));
  ASSERT_TRUE(outcome) << error_of(outcome);
  const auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0]["options"]["prompt"].is_null()) << "the title was sent with window_context off";
  EXPECT_EQ(r[1]["options"]["prompt"], last200);
}

TEST_F(ServiceTest, AWorkerKilledInTheSecondChunkIsRetriedOnAFreshOne) {
  // 40 s make two chunks. The script's position survives the crash, so the fresh worker takes the
  // third entry for the repeated second chunk. Three runs and two loads show that the first chunk
  // was not recognised again.
  start(nlohmann::json::array({{{"text", "first"}}, {{"crash", true}}, {{"text", "second"}}}), kWindow30);
  auto outcome = recognise(*service, std::vector<float>(40 * 16000, 0.1f));
  ASSERT_TRUE(outcome) << error_of(outcome);
  EXPECT_EQ(outcome->text, "first second");
  EXPECT_EQ(loads(), 2u);
  EXPECT_EQ(runs().size(), 3u);
  EXPECT_EQ(service->engine_status().state, ES::loaded);
}

TEST_F(ServiceTest, AnEngineErrorEndsTheRecognitionAndKeepsTheWorker) {
  // An error that the worker itself answers is not a death: the process lives on with its model
  // loaded, so the next recognition needs no new load.
  start(nlohmann::json::array({{{"error", "bad audio"}}}));
  auto outcome = recognise(*service, std::vector<float>(16000));
  EXPECT_EQ(error_of(outcome), "bad audio");
  EXPECT_NE(service->worker_pid(), 0u);
  EXPECT_EQ(service->engine_status().state, ES::loaded);
  EXPECT_EQ(loads(), 1u);
}

TEST_F(ServiceTest, TwoDeathsEndWithTheLastErrorAndNoPartialText) {
  // The first chunk succeeds, then the second kills its worker twice. One fresh worker is the
  // whole allowance, so the second death ends the recognition, and the text "kept?" already
  // recognised is not returned.
  start(nlohmann::json::array({{{"text", "kept?"}}, {{"crash", true}}, {{"crash", true}}}), kWindow30);
  auto outcome = recognise(*service, std::vector<float>(40 * 16000, 0.1f));
  ASSERT_TRUE(outcome.failure()) << error_of(outcome);
  EXPECT_TRUE(outcome.failure()->starts_with("transcription worker died")) << *outcome.failure();
  const auto status = service->engine_status();
  EXPECT_EQ(status.state, ES::failed);
  // The status carries the same error text as the outcome, so both places tell the user the same
  // thing.
  EXPECT_EQ(status.error, outcome.failure());
  EXPECT_EQ(service->worker_pid(), 0u);
}

TEST_F(ServiceTest, ACancelInTheFirstOfThreeChunks) {
  // With "auto" the GPU is allowed, and the script names a GPU backend, so a killed worker could
  // be taken for a GPU failure. The test checks that a cancel is not noted as one.
  change([](auto& s) { s.compute_device = "auto"; });
  start(nlohmann::json::array({{{"stall", true}}, {{"text", "next"}}}), kWindow30);
  // The diagnostics list is shared by the whole process and may hold entries of earlier tests, so
  // only the difference from this count means anything.
  const std::size_t gpu_notes = diagnostics_from("видеокарта");
  // The recognition blocks in the stalled request, so it runs on another thread while this one
  // cancels it.
  auto running = std::async(std::launch::async, [&] { return recognise(*service, std::vector<float>(70 * 16000)); });
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
  // The abort comes before the kill. In the other order the recognition could see a plain worker
  // death first and retry the chunk on a fresh worker.
  service->set_abort();
  supervisor::terminate_worker_process(static_cast<pid_t>(service->worker_pid()));
  auto outcome = running.get();
  EXPECT_TRUE(outcome.is_cancelled()) << error_of(outcome);
  // A cancel leaves the engine unloaded with neither model nor error, unlike a worker death, which
  // ends in the failed state.
  EXPECT_EQ(service->engine_status(), (EngineStatus{ES::unloaded, std::nullopt, std::nullopt}));
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(diagnostics_from("видеокарта"), gpu_notes);

  // The stalled request used up the first script entry, so this recognition gets "next", after a
  // second load because the first worker is gone.
  auto next = recognise(*service, std::vector<float>(16000));
  ASSERT_TRUE(next) << error_of(next);
  EXPECT_EQ(next->text, "next");
  EXPECT_EQ(loads(), 2u);
}

// A cancel that meets the answer on its way still cancels: the answer is
// dropped, and the recognition and its chunk give back their uses.
TEST_F(ServiceTest, ACancelDuringAnAnsweredChunkIsACancel) {
  // No kill follows this abort: the worker lives and answers after 300 ms. The recording needs two
  // chunks, so a second request would show that the recognition went on after the cancel.
  start(nlohmann::json::array({{{"text", "late"}, {"delay_ms", 300}}, {{"text", "next"}}}), kWindow30);
  auto running = std::async(std::launch::async, [&] { return recognise(*service, std::vector<float>(40 * 16000)); });
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
  service->set_abort();
  const auto outcome = running.get();
  EXPECT_TRUE(outcome.is_cancelled()) << error_of(outcome);
  EXPECT_EQ(runs().size(), 1u) << "a chunk was sent after the cancel";
  EXPECT_EQ(service->running(), 0u);
}

// ---------------------------------------------------------------- request options

protocol::LoadedInfo model(std::vector<std::string> languages, bool detects) {
  // Only what the language choice depends on is filled in; a test switches on the other abilities
  // one at a time.
  protocol::LoadedInfo info;
  info.capabilities.languages = std::move(languages);
  info.capabilities.supports_language_detect = detects;
  return info;
}

// Checks the choice as a table. Matching ignores case, region and the kind of separator, and the
// answer keeps the model's spelling: "pt_BR" finds "PT-pt" and asks for "PT-pt". An explicit
// language the model lacks gives none, even when it cannot detect; only "auto" falls back to the
// first language listed.
TEST(RequestOptions, LanguageOfARequest) {
  struct Case {
    std::string setting;
    std::vector<std::string> languages;
    bool detects;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      // "auto": a detecting model decides itself; one that cannot is asked
      // for Russian in its own spelling, else for its first language.
      {"auto", {"ru", "en"}, true, std::nullopt},
      {"auto", {"ru"}, false, "ru"},
      {"auto", {"ru-RU"}, false, "ru-RU"},
      {"auto", {"en"}, false, "en"},
      {"auto", {"en", "ru"}, false, "ru"},
      {"auto", {"de", "fr"}, false, "de"},
      {"auto", {}, false, std::nullopt},
      // An explicit language: the model's entry of the same primary subtag.
      {"en-US", {"ru", "en"}, true, "en"},
      {"pt_BR", {"PT-pt"}, false, "PT-pt"},
      {"de", {"ru", "en"}, true, std::nullopt},
      {"de", {"ru", "en"}, false, std::nullopt},
      {"en", {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string languages;
    for (const auto& l : c.languages) languages += l + " ";
    EXPECT_EQ(resolve_request_language(c.setting, c.languages, c.detects), c.want)
        << c.setting << " / " << languages << "/ detects " << c.detects;
  }
}

// The built-in catalog's models on "auto" are asked what they always were:
// nothing when they detect, Russian (which every other entry lists)
// otherwise.
TEST(RequestOptions, TheCatalogsRequestsOnAuto) {
  const auto catalog = models::load_builtin_catalog();
  ASSERT_TRUE(catalog) << catalog.error();
  // An empty catalog would let the loop below pass without checking anything.
  ASSERT_FALSE(catalog->models.empty());
  for (const auto& m : catalog->models) {
    const bool detects = m.capabilities.language_detection;
    const std::optional<std::string> before =
        m.languages.empty() || detects ? std::nullopt : std::optional<std::string>("ru");
    // An entry that cannot detect and does not list "ru" would resolve to another language and
    // fail here, named by its id.
    EXPECT_EQ(resolve_request_language("auto", m.languages, detects), before) << m.id;
  }
}

TEST(RequestOptions, TranslationVocabularyAndPrompts) {
  settings::Settings s;
  s.translate_to_english = true;
  s.custom_words = {"Alpha", "Beta"};
  s.window_context = true;
  protocol::LoadedInfo info = model({"de", "fr", "en"}, true);
  info.capabilities.supports_translate = true;
  // The model translates, but not into English, so the request stays a transcription and keeps the
  // custom words.
  info.capabilities.translate_target_languages = {"de", "fr"};
  info.supports_vocabulary = true;
  auto no_translation = build_run_options(s, info, {});
  EXPECT_EQ(no_translation.task, protocol::Task::Transcribe);
  EXPECT_EQ(no_translation.vocabulary, s.custom_words);

  // `info` and `s` are changed step by step from here on, so each case builds on the ones before
  // it. Once English is a target the request becomes a translation, and neither custom words nor
  // title go along.
  info.capabilities.translate_target_languages = {"en"};
  auto translated = build_run_options(s, info, {std::string("Notes"), std::nullopt});
  EXPECT_EQ(translated.task, protocol::Task::Translate);
  EXPECT_EQ(translated.target_language, "en");
  EXPECT_TRUE(translated.vocabulary.empty());
  EXPECT_FALSE(translated.prompt);

  s.translate_to_english = false;
  // A model with an initial prompt gets the custom words and the trimmed title in one string, in
  // the Whisper options. The vocabulary then stays empty, so the words are not sent twice.
  info.supports_initial_prompt = true;
  auto initial = build_run_options(s, info, {std::string(" Notes "), std::nullopt});
  ASSERT_TRUE(initial.family);
  EXPECT_EQ(std::get<protocol::WhisperRunOptions>(initial.family->value).initial_prompt, "Alpha, Beta, Notes");
  EXPECT_TRUE(initial.vocabulary.empty());
  EXPECT_FALSE(initial.prompt);

  // When both kinds of prompt are supported, the context prompt wins: title and earlier text are
  // joined with a space, the words go back to the vocabulary, and no Whisper options are set.
  info.supports_context_prompt = true;
  auto context = build_run_options(s, info, {std::string("Notes"), std::string("earlier text")});
  EXPECT_EQ(context.prompt, "Notes earlier text");
  EXPECT_EQ(context.vocabulary, s.custom_words);
  EXPECT_FALSE(context.family);
}

}  // namespace
}  // namespace vocarin::transcription::testing

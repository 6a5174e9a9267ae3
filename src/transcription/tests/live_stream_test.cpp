// Live-text streams through the real service: the four stream requests over
// the scripted fake worker, the drop of a worker that died in a stream, the
// whole live path of a recording in the headless application, the finish of
// a captured recording, the close thread of every other outcome, and one
// stream through the real worker loop over the fake engine.
#include "transcription/live_stream.hpp"

#include <functional>
#include <future>
#include <thread>

#include "audio/live/live_audio.hpp"
#include "audio/mod/tests/audio_app_kit.hpp"
#include "overlay/overlay_service.hpp"
#include "overlay/tests/held_sleeper.hpp"
#include "overlay_native/tests/fake_text_measurer.hpp"
#include "platform/log/log.hpp"
#include "platform/windows/monitors/fake/fake_screen_info.hpp"
#include "platform/windows/overlay/fake/fake_overlay_window.hpp"
#include "transcription/recognize.hpp"
#include "transcription/tests/service_kit.hpp"

#if defined(WORKER_FAKE_ENGINE)
#include "fake_engine/fake_engine.hpp"
#endif

namespace vocarin::transcription::testing {
namespace {

// The full text a scripted refusal carries. The tests compare it whole in the begin error and look
// for it in the log, so the service and the live worker must pass the worker's words on unchanged.
const std::string kNotImplemented = "not implemented by this model: stream begin: not implemented (status 2)";
// The character's three UTF-8 bytes. It stands directly before the first word after a pause with
// no space of its own, and as a separate constant its last hex escape can't swallow letters that
// follow it.
const std::string kPauseMarker = "\xEE\x80\x81";  // U+E001

// The kinds of the stream requests the fake worker received, in order.
std::vector<std::string> stream_requests(const testkit::FakeWorkerReport& report) {
  std::vector<std::string> out;
  for (const auto& line : report.lines()) {
    // A line without a request field gives an empty kind and is skipped, as are loads and
    // recognitions. What is left can be compared as a plain sequence of stream requests.
    const std::string kind = line.value("request", "");
    if (kind.starts_with("Stream")) out.push_back(kind);
  }
  return out;
}

// A live worker's join handle whose thread gives `body`'s answer, or what
// it threw.
audio::LiveWorkerHandle live_worker_doing(std::function<bool()> body) {
  std::promise<bool> promise;
  // The future has to be taken before the promise moves into the thread; afterwards the local
  // promise has no shared state left to give one.
  std::future<bool> result = promise.get_future();
  // The lambda owns both the promise and the body, so nothing in the thread refers to this
  // function's locals after it returns. It is mutable because setting the promise changes a
  // captured value.
  std::thread thread([promise = std::move(promise), body = std::move(body)]() mutable {
    try {
      promise.set_value(body());
    } catch (...) {
      // The exception travels through the future to whoever joins the handle. Leaving the thread
      // function with it would end the whole test program through std::terminate.
      promise.set_exception(std::current_exception());
    }
  });
  return audio::LiveWorkerHandle(std::move(thread), std::move(result));
}

// Adds a scripted stream to the service fixture. The script has up to four parts, begin, feeds,
// finish and abort; a part left out gets an ordinary successful answer in these tests.
class StreamTest : public ServiceTest {
 protected:
  // A service whose worker answers the stream requests from `stream`.
  void start_streaming(nlohmann::json stream, nlohmann::json load = nlohmann::json::object(),
                       nlohmann::json runs = nlohmann::json::array()) {
    // Passed as copies, because both values are moved into the second script just below. The
    // script is then written again with the stream part added, which has to happen before a test
    // loads the model and so starts the worker.
    start(runs, load);
    auto s = make_script(std::move(runs), std::move(load));
    s["stream"] = std::move(stream);
    script.write(s);
  }
  std::vector<std::string> streamed() const { return stream_requests(report); }
};

// ---------------------------------------------------------------- the requests

TEST_F(StreamTest, WithoutAModelNothingReachesAWorker) {
  start_streaming(nlohmann::json::object());
  // Begin, feed and finish each report the missing model as an error. The abort returns nothing,
  // so for it the empty request report is the proof that it did nothing.
  EXPECT_EQ(service->live_stream_begin(std::string("Title")), std::unexpected(std::string("Модель не загружена")));
  EXPECT_EQ(service->live_stream_feed(std::vector<float>(1600)).error(), "Модель не загружена");
  EXPECT_EQ(service->live_stream_finish(1.0f).error(), "Модель не загружена");
  service->live_stream_abort();
  EXPECT_TRUE(report.lines().empty()) << "a worker was started or asked";
  EXPECT_EQ(service->engine_status().state, EngineState::unloaded);
}

// One whole stream on a loaded model: each feed returns the committed and tentative text of its
// own script entry, and the finish turns the worker's raw answer into a transcript. The requests
// must leave the use count and the engine status alone.
TEST_F(StreamTest, BeginThreeFeedsAndFinishGiveTheScriptedTextsInOrder) {
  start_streaming({{"feeds",
                    {{{"committed", ""}, {"tentative", "при"}},
                     {{"committed", "привет"}, {"tentative", " ми"}},
                     {{"committed", "привет мир"}, {"tentative", ""}}}},
                   {"finish",
                    {{"text", "  Привет, мир. \n"},
                     {"language", "ru"},
                     {"segments", {{{"t0_ms", 0}, {"t1_ms", 800}, {"text", "Привет,"}},
                                   {{"t0_ms", 900}, {"t1_ms", 1500}, {"text", "мир."}}}}}}});
  ASSERT_TRUE(service->preload_selected_model());
  // The preload sends statuses of its own. They are dropped here so that the empty list at the end
  // speaks for the stream requests alone.
  clear_statuses();
  const std::uint64_t uses = service->running();

  // Every successful request stamps the last use: after the clock moved on
  // by a second, the stamp is at least that late.
  clock.advance(1s);
  // Read after the clock has moved and before the request. A request that failed to stamp would
  // leave the last use a full second behind this value, so the comparison catches it at each step.
  std::uint64_t before = service->now_ms();
  ASSERT_TRUE(service->live_stream_begin(std::nullopt));
  EXPECT_GE(service->last_use_ms(), before);
  std::vector<std::string> shown;
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    before = service->now_ms();
    auto text = service->live_stream_feed(std::vector<float>(1600, 0.1f));
    ASSERT_TRUE(text) << text.error();
    EXPECT_GE(service->last_use_ms(), before);
    shown.push_back(text->committed + "|" + text->tentative);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"|при", "привет| ми", "привет мир|"}));

  clock.advance(1s);
  before = service->now_ms();
  auto final_text = service->live_stream_finish(2.5f);
  ASSERT_TRUE(final_text) << final_text.error();
  // The scripted text has two spaces in front and a space and a line break behind; the service
  // trims both ends.
  EXPECT_EQ(final_text->text, "Привет, мир.");
  EXPECT_EQ(final_text->language, "ru");
  // The length is the argument given to the finish, not a sum over the fed samples: 2.5 comes back
  // although the three feeds held 1600 samples each.
  EXPECT_FLOAT_EQ(final_text->audio_seconds, 2.5f);
  EXPECT_FALSE(final_text->translated);
  ASSERT_EQ(final_text->segments.size(), 2u);
  EXPECT_EQ(final_text->segments[1].text, "мир.");
  // Segment times arrive in milliseconds and leave in seconds: 900 ms becomes 0.9 and 1500 ms
  // becomes 1.5.
  EXPECT_FLOAT_EQ(final_text->segments[1].start, 0.9f);
  EXPECT_FLOAT_EQ(final_text->segments[1].end, 1.5f);
  EXPECT_GE(service->last_use_ms(), before);

  EXPECT_EQ(streamed(), (std::vector<std::string>{"StreamBegin", "StreamFeed", "StreamFeed", "StreamFeed",
                                                  "StreamFinish"}));
  for (const auto& feed : report.requests("StreamFeed")) EXPECT_EQ(feed["samples"], 1600);
  // No use counted, no status sent: the recording's own use covers it.
  EXPECT_EQ(service->running(), uses);
  EXPECT_TRUE(states().empty());
}

TEST_F(StreamTest, TheFinalTextGetsPauseMarkersAndLosesItsWhiteSpace) {
  // Only the start of the second segment varies. The first ends at 600 ms, so a start at 1300
  // leaves a gap of 700 ms, 1100 leaves 500 and 900 leaves 300. The later gap, from 2000 to 2100
  // ms, is too short for a marker in any of the cases.
  const auto command = [](int gap_start_ms) {
    return nlohmann::json{{"text", "Привет новая строка как дела"},
                          {"segments",
                           {{{"t0_ms", 0}, {"t1_ms", 600}, {"text", "Привет"}},
                            {{"t0_ms", gap_start_ms}, {"t1_ms", 1600}, {"text", "новая"}},
                            {{"t0_ms", 1600}, {"t1_ms", 2000}, {"text", "строка"}},
                            {{"t0_ms", 2100}, {"t1_ms", 2800}, {"text", "как дела"}}}}};
  };
  // A command right at the start: the stream has no lead-in, so 0.2 s of
  // silence before it is no pause.
  const nlohmann::json at_start = {
      {"text", "Новая строка"},
      {"segments", {{{"t0_ms", 200}, {"t1_ms", 500}, {"text", "Новая"}}, {{"t0_ms", 500}, {"t1_ms", 900}, {"text", "строка"}}}}};
  struct Case {
    nlohmann::json finish;
    std::string want;
  };
  // The limit is inclusive: a gap of exactly 500 ms gets the marker and 300 ms does not. The last
  // case has white space alone and no segments; it must give an empty text, not an error.
  const std::vector<Case> cases = {
      {command(1300), "Привет " + kPauseMarker + "новая строка как дела"},
      {command(1100), "Привет " + kPauseMarker + "новая строка как дела"},  // exactly 0.5 s
      {command(900), "Привет новая строка как дела"},
      {at_start, "Новая строка"},
      {{{"text", " \t\n "}}, ""},
  };
  nlohmann::json finishes = nlohmann::json::array();
  // The finish part may be a list, from which the worker takes one entry for each finish. The
  // order here must stay that of the cases, since the loop below pairs them by index.
  for (const auto& c : cases) finishes.push_back(c.finish);
  start_streaming({{"finish", finishes}});
  ASSERT_TRUE(service->preload_selected_model());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(service->live_stream_begin(std::nullopt));
    auto final_text = service->live_stream_finish(3.0f);
    ASSERT_TRUE(final_text) << final_text.error();
    EXPECT_EQ(final_text->text, cases[i].want) << "case " << i;
  }
}

// An error answer is not a dead worker. The text comes back word for word, while the process, the
// capabilities and the status stay as they were, so a model that can't stream is still good for
// ordinary recognition.
TEST_F(StreamTest, EngineErrorsAreReturnedAndTheWorkerStays) {
  start_streaming({{"begin", {{"error", kNotImplemented}}},
                   {"feeds", {{{"error", "backend error: stream feed: backend error (status 8)"}}}},
                   {"finish", {{"error", "no active stream"}}},
                   {"abort", {{"error", "no active stream"}}}});
  ASSERT_TRUE(service->preload_selected_model());
  const std::uint32_t pid = service->worker_pid();
  const auto status = service->engine_status();
  EXPECT_EQ(service->live_stream_begin(std::nullopt).error(), kNotImplemented);
  EXPECT_EQ(service->live_stream_feed(std::vector<float>(160)).error(),
            "backend error: stream feed: backend error (status 8)");
  EXPECT_EQ(service->live_stream_finish(1.0f).error(), "no active stream");
  // The abort has no result, so the worker's error is dropped here. That it was sent at all shows
  // in the count of four stream requests below.
  service->live_stream_abort();
  EXPECT_EQ(service->worker_pid(), pid);
  EXPECT_TRUE(service->loaded_model_capabilities());
  EXPECT_EQ(service->engine_status(), status);
  EXPECT_EQ(loads(), 1u);
  EXPECT_EQ(streamed().size(), 4u);
  // The worker is still the loaded one: a recognition runs on it.
  EXPECT_TRUE(service->preload_selected_model());
  EXPECT_EQ(loads(), 1u);
}

TEST_F(StreamTest, TheTranslatedFlagFollowsTheBeginOptions) {
  struct Case {
    std::vector<std::string> targets;
    bool translate_setting;
    bool want;
  };
  // The result is marked translated when the setting is on and the model's target list either
  // holds "en" or is empty; an empty list counts as no limit. With "de" and "fr" alone the setting
  // has no effect, and with the setting off "en" in the list changes nothing.
  const std::vector<Case> cases = {
      {{"de", "fr"}, true, false},
      {{}, true, true},
      {{"de", "en"}, true, true},
      {{"en"}, false, false},
  };
  start_streaming({{"finish", {{"text", "text"}}}});
  for (const auto& c : cases) {
    nlohmann::json load = {{"capabilities", {{"supports_translate", true}, {"translate_target_languages", c.targets}}}};
    auto s = make_script(nlohmann::json::array(), load);
    s["stream"] = {{"finish", {{"text", "text"}}}};
    script.write(s);
    change([&](auto& st) { st.translate_to_english = c.translate_setting; });
    // The capabilities come with a load, and a preload of a model already loaded starts nothing
    // new. Without this unload the second case would still run with the targets of the first.
    ASSERT_TRUE(service->unload_engine_checked());
    ASSERT_TRUE(service->preload_selected_model());
    ASSERT_TRUE(service->live_stream_begin(std::nullopt));
    auto final_text = service->live_stream_finish(1.0f);
    ASSERT_TRUE(final_text) << final_text.error();
    EXPECT_EQ(final_text->translated, c.want) << ::testing::PrintToString(c.targets);
    // The report grows over all cases, so the last begin is the one of this case. The task sent to
    // the worker and the flag on the transcript must agree.
    EXPECT_EQ(report.requests("StreamBegin").back()["options"]["task"], c.want ? "Translate" : "Transcribe");
  }
}

// ---------------------------------------------------------------- a worker that dies in a stream

TEST_F(StreamTest, AWorkerThatDiesInAFeedIsDroppedAndTheNextRecognitionLoadsAFreshOne) {
  change([](auto& s) { s.compute_device = "auto"; });  // the GPU is allowed
  // The first feed answers and the second kills the worker. The run entry is for the fresh worker
  // that the recognition at the end starts.
  start_streaming({{"feeds", {{{"committed", "a"}}, {{"crash", true}}}}}, nlohmann::json::object(),
                  nlohmann::json::array({{{"text", "recognised"}}}));
  ASSERT_TRUE(service->preload_selected_model());
  ASSERT_TRUE(service->live_stream_begin(std::nullopt));
  ASSERT_TRUE(service->live_stream_feed(std::vector<float>(1600)));
  // The baseline for the comparison at the end: a death in a stream, even with the GPU allowed,
  // must add no such note, and neither may the recognition that follows.
  const std::size_t gpu_notes = diagnostics_from("видеокарта");
  clear_statuses();

  auto failed = service->live_stream_feed(std::vector<float>(1600));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("transcription worker died: ")) << failed.error();
  EXPECT_EQ(service->worker_pid(), 0u);
  EXPECT_FALSE(service->loaded_model_capabilities());
  {
    // The engine can be read only with its lock held. The block gives the lock back before the
    // next service calls, which would otherwise run while this thread still holds it.
    auto guard = service->lock_engine();
    EXPECT_FALSE(service->engine(guard).has_value());
  }
  EXPECT_TRUE(states().empty()) << "a stream request changed the engine status";
  // The failed feed may return before the dead process has been collected, so the check waits
  // instead of looking once.
  EXPECT_TRUE(eventually([] { return platform::process::registered_children().empty(); }))
      << "the dead worker was not reaped";
  // The requests that follow find no model; nothing is sent anywhere.
  EXPECT_EQ(service->live_stream_finish(1.0f).error(), "Модель не загружена");
  service->live_stream_abort();

  // A recognition runs inside a counted use, as a recording would do it. It has to load the model
  // itself: two loads in total but a single run show that the dead worker was already gone, not
  // discovered by a failed first attempt.
  service->begin_engine_use();
  auto outcome = service->transcribe_recording(std::vector<float>(16000, 0.1f), {}, std::nullopt);
  service->end_engine_use();
  ASSERT_TRUE(outcome) << outcome.failure().value_or("cancelled");
  EXPECT_EQ(outcome->text, "recognised");
  EXPECT_EQ(runs().size(), 1u) << "the recognition needed a second attempt";
  EXPECT_EQ(loads(), 2u);
  EXPECT_EQ(diagnostics_from("видеокарта"), gpu_notes);
}

TEST_F(StreamTest, AStalledOrDeadWorkerIsDroppedByEveryStreamRequest) {
  struct Case {
    const char* what;
    nlohmann::json stream;
    // Gives the error text, or nothing for the abort, which can't report one. In that case the
    // expected start of the error is not looked at, and the dropped worker is the whole proof.
    std::function<std::optional<std::string>(TranscriptionServiceImpl&)> request;
    std::string error_start;
  };
  const nlohmann::json stall = {{"stall", true}};
  const nlohmann::json crash = {{"crash", true}};
  const std::vector<Case> cases = {
      {"begin stalls", {{"begin", stall}},
       [](auto& s) { return s.live_stream_begin(std::nullopt).error(); }, "transcription worker timed out"},
      {"finish crashes", {{"finish", crash}},
       [](auto& s) {
         (void)s.live_stream_begin(std::nullopt);
         return s.live_stream_finish(1.0f).error();
       },
       "transcription worker died: "},
      {"abort crashes", {{"abort", crash}},
       [](auto& s) {
         (void)s.live_stream_begin(std::nullopt);
         s.live_stream_abort();
         return std::optional<std::string>();
       },
       ""},
  };
  auto limits = short_limits();
  // A stalled worker is given up once this call limit has passed, so the stall case costs the test
  // about 300 ms.
  limits.call = 300ms;
  for (const auto& c : cases) {
    auto s = make_script(nlohmann::json::array());
    s["stream"] = c.stream;
    script.write(s);
    // Each case gets a service of its own, made after its script is written, so no state or
    // process of the case before can affect it. The checks below confirm that no child process is
    // left when the next case begins.
    service = std::make_shared<TranscriptionServiceImpl>(exe, models, [this] { return read(); }, nullptr, limits,
                                                         clock, sleeper);
    ASSERT_TRUE(service->preload_selected_model()) << c.what;
    const auto error = c.request(*service);
    if (error) {
      EXPECT_TRUE(error->starts_with(c.error_start)) << c.what << ": " << *error;
    }
    EXPECT_EQ(service->worker_pid(), 0u) << c.what;
    EXPECT_FALSE(service->loaded_model_capabilities()) << c.what;
    EXPECT_TRUE(eventually([] { return platform::process::registered_children().empty(); })) << c.what;
  }
}

// ---------------------------------------------------------------- finishing a captured recording

TEST_F(StreamTest, FinishLiveTranscriptUsesOnlyAUsableStreamWithText) {
  // Three entries for the three usable cases, used in table order. The unusable cases must not
  // consume one, since they have to end in an abort and never ask for a finish.
  start_streaming({{"finish", {{{"text", " готово "}, {"language", "ru"}}, {{"text", "  "}}, {{"error", "bad"}}}}});
  ASSERT_TRUE(service->preload_selected_model());
  struct Case {
    const char* what;
    std::function<bool()> live_worker;
    std::optional<std::string> want;
    std::string last_request;
  };
  // The live worker's answer decides the request: true leads to a finish, while false or an
  // exception leads to an abort. A finish with blank text or an error also gives no transcript,
  // which leaves the caller to recognise the recording in the ordinary way.
  const std::vector<Case> cases = {
      {"usable, with text", [] { return true; }, "готово", "StreamFinish"},
      {"usable, white space only", [] { return true; }, std::nullopt, "StreamFinish"},
      {"usable, the finish fails", [] { return true; }, std::nullopt, "StreamFinish"},
      {"unusable", [] { return false; }, std::nullopt, "StreamAbort"},
      {"the live worker threw", []() -> bool { throw std::runtime_error("boom"); }, std::nullopt, "StreamAbort"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(service->live_stream_begin(std::nullopt));
    auto transcript = finish_live_transcript(*service, live_worker_doing(c.live_worker), 4.0f);
    EXPECT_EQ(transcript ? std::optional(transcript->text) : std::nullopt, c.want) << c.what;
    if (transcript) {
      EXPECT_EQ(transcript->language, "ru");
      EXPECT_FLOAT_EQ(transcript->audio_seconds, 4.0f);
    }
    EXPECT_EQ(streamed().back(), c.last_request) << c.what;
  }
  // The totals over the five cases: three finishes and two aborts. A failed finish is therefore
  // not followed by an abort, and no stream gets both.
  EXPECT_EQ(report.requests("StreamFinish").size(), 3u);
  EXPECT_EQ(report.requests("StreamAbort").size(), 2u);
  EXPECT_NE(service->worker_pid(), 0u);
}

TEST_F(StreamTest, TheCloseThreadBodyAbortsAndEndsTheUse) {
  // With this setting the model goes as soon as the last use ends, so the worker's process shows
  // directly whether the close ended the use it should.
  change([](auto& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::immediately; });
  start_streaming(nlohmann::json::object());

  // A second recording began its use before the first one's close: the
  // worker stays for it.
  service->begin_engine_use();
  service->begin_engine_use();
  ASSERT_TRUE(service->preload_selected_model());
  ASSERT_TRUE(service->live_stream_begin(std::nullopt));
  // Called directly, not on a thread of its own, so the join, the abort and the end of the use are
  // all done when it returns and the checks need no waiting. The count goes from two to one, which
  // keeps the model loaded.
  live_stream_close_thread(live_worker_doing([] { return true; }), service);
  EXPECT_EQ(streamed().back(), "StreamAbort");
  EXPECT_EQ(service->running(), 1u);
  EXPECT_NE(service->worker_pid(), 0u);
  EXPECT_FALSE(platform::process::registered_children().empty());

  // A live worker that threw is joined like any other; the last use goes
  // and the model with it.
  ASSERT_TRUE(service->live_stream_begin(std::nullopt));
  // The exception must not escape the close: the stream is still aborted and the use still ended.
  // The count goes from one to zero, and the immediate setting unloads the model.
  live_stream_close_thread(live_worker_doing([]() -> bool { throw std::runtime_error("boom"); }), service);
  EXPECT_EQ(report.requests("StreamAbort").size(), 2u);
  EXPECT_EQ(service->running(), 0u);
  EXPECT_EQ(service->worker_pid(), 0u);
  EXPECT_EQ(service->engine_status().state, EngineState::unloaded);

  // Without a live worker there is nothing to abort: only the use ends.
  service->begin_engine_use();
  live_stream_close_thread(std::nullopt, service);
  EXPECT_EQ(report.requests("StreamAbort").size(), 2u);
  EXPECT_EQ(service->running(), 0u);
}

TEST(LiveStreamClose, WithoutAServiceTheLiveWorkerIsOnlyJoined) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ended{false};
  auto joined = std::async(std::launch::async, [&] {
    live_stream_close_thread(live_worker_doing([&] {
                               released.wait();
                               ended = true;
                               return true;
                             }),
                             nullptr);
    // Read right after the close returns. The flag is set before the worker's thread ends, so true
    // here means that the close waited for it.
    return ended.load();
  });
  // This has to go on after a failure. A future from std::async waits in its destructor, and an
  // early return before the release would leave it waiting for a live worker that nobody lets go.
  EXPECT_EQ(joined.wait_for(100ms), std::future_status::timeout) << "the close did not wait for the live worker";
  release.set_value();
  EXPECT_TRUE(joined.get());
}

// ---------------------------------------------------------------- the whole live path

// What the overlay was asked to show.
class RecordingOverlay final : public Overlay {
 public:
  void overlay_settle(const desktop::AppHandle&) override {}
  void overlay_show_message(const desktop::AppHandle&, std::string) override {}
  void overlay_show_recording(const desktop::AppHandle&) override {}
  void overlay_set_phase(const desktop::AppHandle&, OverlayPhase phase, std::string committed, std::string tentative,
                         std::optional<std::string> message, bool live) override {
    // The live worker adds text from its own thread while the test reads the list, so both sides
    // take the lock, and the reader gets a copy.
    std::lock_guard lock(mutex);
    // One call makes one line: phase 2 with committed "раз", tentative " два" and live set gives
    // "2 раз| два live". The bar keeps the two texts apart, and a message would follow after a
    // space.
    shown.push_back(std::format("{} {}|{} {}{}", static_cast<int>(phase), committed, tentative, live ? "live" : "",
                                message ? " " + *message : ""));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return shown;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> shown;
};

// A recording's live path in the headless application: the audio side's
// live worker, the real service over the fake worker, a recording overlay.
class LivePath : public ::testing::Test {
 protected:
  // `shown`: the overlay registered in place of the recording one.
  explicit LivePath(std::shared_ptr<Overlay> shown = nullptr) {
    // The fake worker takes its script as the model file, so selecting the model "live" is what
    // hands it the script. The catalogue entry marks the model as able to stream.
    models->files["live"] = script.path();
    models->catalog["live"] = ModelCapabilities{.streaming = true};
    app = std::make_unique<audio::testing::AudioApp>([this, shown](const desktop::AppHandle& a) {
      auto store = a.require_state<settings::SettingsStore>();
      // The settings are read through the application's store at each call, so a change a test
      // makes after the set-up still reaches the service. Unlike the stream tests above, this
      // service runs on the real clock.
      service = std::make_shared<TranscriptionServiceImpl>(
          testkit::fake_worker_path(), models, [store] { return store->current(); }, nullptr, short_limits(),
          platform::clock::boot_clock(), platform::clock::real_sleeper());
      a.register_state<TranscriptionService>(service);
      if (shown) {
        a.register_state<Overlay>(shown);
      } else if (with_overlay) {
        a.register_state<Overlay>(overlay);
      }
      a.register_state<vocarin::LiveSlot>(std::make_shared<audio::LiveSlotImpl>());
    });
    app->change_settings([](auto& s) {
      s.selected_model = "live";
      s.compute_device = "cpu";
      s.overlay_style = settings::OverlayStyle::live;
    });
  }
  ~LivePath() override {
    // The application holds a reference to the service too. Both have to go before the wait, or
    // the service and its worker process would still be alive while the test waits for the process
    // to end.
    app.reset();
    service.reset();
    EXPECT_TRUE(eventually([] { return platform::process::registered_children().empty(); }))
        << "a worker process was left behind";
  }

  void script_stream(nlohmann::json stream) { script.write({{"stream", std::move(stream)}}); }
  std::vector<std::string> live_events() const { return app->events("live-text-event"); }
  bool wait_events(std::size_t n) {
    // Waits for exactly this many events. One too many makes it time out and fail as well, so it
    // also guards against doubled live text.
    return audio::testing::eventually([&] { return live_events().size() == n; }, 10s);
  }
  std::optional<audio::LiveWorkerHandle> take() { return audio::live_slot_take(app->app()); }

  testkit::FakeWorkerReport report;
  testkit::FakeWorkerScript script{nlohmann::json::object()};
  std::shared_ptr<ScriptModels> models = std::make_shared<ScriptModels>();
  std::shared_ptr<RecordingOverlay> overlay = std::make_shared<RecordingOverlay>();
  bool with_overlay = true;
  std::shared_ptr<TranscriptionServiceImpl> service;
  // Declared last because its set-up function uses the members above, which must already be built
  // when the constructor makes it.
  std::unique_ptr<audio::testing::AudioApp> app;
};

TEST_F(LivePath, LiveTextFlowsAndTheStopUsesTheStreamsTranscript) {
  script_stream({{"feeds",
                  {{{"committed", ""}, {"tentative", "раз"}},
                   {{"committed", "раз"}, {"tentative", " два"}},
                   {{"committed", "раз два"}, {"tentative", " три"}}}},
                 {"finish", {{"text", "Раз, два, три."}, {"language", "ru"}}}});
  // No test code loads the model first; starting the live path brings it up and begins the stream.
  audio::LiveSender tx = audio::start_live_worker(app->app(), std::string("Editor"));
  ASSERT_TRUE(tx);
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(tx.send(audio::LiveBlock(1600, 0.1f)));
    // The next block is sent only after the text for the last one has arrived. Blocks sent faster
    // could be joined into one feed, and the three scripted answers would no longer match three
    // blocks.
    ASSERT_TRUE(wait_events(i)) << "no live text after feed " << i;
  }
  EXPECT_EQ(live_events(), (std::vector<std::string>{R"({"committed":"","tentative":"раз"})",
                                                     R"({"committed":"раз","tentative":" два"})",
                                                     R"({"committed":"раз два","tentative":" три"})"}));
  EXPECT_EQ(overlay->seen(), (std::vector<std::string>{"2 |раз live", "2 раз| два live", "2 раз два| три live"}));

  // The channel must be closed before the finish. The finish joins the live worker, and that
  // worker ends only once its channel is closed and the queue is empty.
  tx.reset();  // the recording stops
  auto handle = take();
  ASSERT_TRUE(handle);
  auto transcript = finish_live_transcript(*service, std::move(*handle), 0.3f);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->text, "Раз, два, три.");
  EXPECT_EQ(transcript->language, "ru");
  EXPECT_FLOAT_EQ(transcript->audio_seconds, 0.3f);
  EXPECT_EQ(stream_requests(report), (std::vector<std::string>{"StreamBegin", "StreamFeed", "StreamFeed",
                                                               "StreamFeed", "StreamFinish"}));
}

TEST_F(LivePath, BlocksQueuedDuringASlowFeedGoOutTogetherAndOnlyTheLiveStyleReachesTheOverlay) {
  app->change_settings([](auto& s) { s.overlay_style = settings::OverlayStyle::minimal; });
  script_stream({{"feeds", {{{"committed", "one"}, {"delay_ms", 600}}, {{"committed", "two"}}}}});
  audio::LiveSender tx = audio::start_live_worker(app->app(), std::nullopt);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx.send(audio::LiveBlock(1600, 0.1f)));
  // The first feed must have reached the worker before more blocks are queued, or they could go
  // out with it. During its 600 ms delay the other three pile up.
  ASSERT_TRUE(eventually([&] { return report.requests("StreamFeed").size() == 1; }));
  for (float v : {0.2f, 0.3f, 0.4f}) ASSERT_TRUE(tx.send(audio::LiveBlock(1600, v)));
  ASSERT_TRUE(wait_events(2));
  const auto feeds = report.requests("StreamFeed");
  ASSERT_EQ(feeds.size(), 2u);
  // Three blocks of 1600 samples make one feed of 4800. The first sample is 0.2 and the last 0.4,
  // so the blocks were joined in the order they were sent.
  EXPECT_EQ(feeds[1]["samples"], 4800);
  EXPECT_FLOAT_EQ(feeds[1]["first"].get<float>(), 0.2f);
  EXPECT_FLOAT_EQ(feeds[1]["last"].get<float>(), 0.4f);
  // Both feeds still gave their live text events; the style setting holds back just the overlay
  // calls.
  EXPECT_TRUE(overlay->seen().empty()) << "the minimal style got live text";
  tx.reset();
  auto handle = take();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->join(), true);
}

TEST_F(LivePath, ABeginTheWorkerRefusesMakesTheFinishAbortAndGiveNone) {
  script_stream({{"begin", {{"error", kNotImplemented}}}});
  platform::log::CaptureSink log;
  // Two recordings: each refusal is one warning with the worker's text,
  // whatever audio follows it.
  for (int recording = 1; recording <= 2; ++recording) {
    SCOPED_TRACE(recording);
    audio::LiveSender tx = audio::start_live_worker(app->app(), std::nullopt);
    ASSERT_TRUE(tx);
    // Sending must succeed whether or not the refusal has arrived yet. The live worker goes on
    // taking blocks without passing them to the worker, as the request list below shows.
    for (int block = 0; block < 3; ++block) ASSERT_TRUE(tx.send(audio::LiveBlock(1600, 0.1f)));
    tx.reset();
    auto handle = take();
    ASSERT_TRUE(handle);
    // The refused begin makes the live worker's answer false, so the finish sends an abort and
    // gives no transcript. The second round then begins a stream on the same worker.
    EXPECT_FALSE(finish_live_transcript(*service, std::move(*handle), 1.0f));
    const auto warnings = log.matching(kNotImplemented, audio::kLiveLogTarget);
    ASSERT_EQ(warnings.size(), std::size_t(recording));
    EXPECT_EQ(warnings.back().level, platform::log::Level::Warn);
    EXPECT_EQ(warnings.back().message, "live text: the stream did not start: " + kNotImplemented);
  }
  EXPECT_EQ(log.matching("", audio::kLiveLogTarget).size(), 2u) << "the feeds after a refusal logged too";
  EXPECT_EQ(stream_requests(report),
            (std::vector<std::string>{"StreamBegin", "StreamAbort", "StreamBegin", "StreamAbort"}));
  EXPECT_TRUE(live_events().empty());
  EXPECT_NE(service->worker_pid(), 0u) << "the refusal cost the worker";
}

TEST_F(LivePath, TheCloseOfATooShortRecordingJoinsAbortsAndUnloads) {
  app->change_settings([](auto& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::immediately; });
  script_stream({{"feeds", {{{"committed", "a"}, {"delay_ms", 500}}, {{"committed", "b"}}}}});
  // This use is the one the close ends. With immediate unloading, reaching zero is also what stops
  // the worker process.
  service->begin_engine_use();  // the recording start
  audio::LiveSender tx = audio::start_live_worker(app->app(), std::nullopt);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx.send(audio::LiveBlock(1600, 0.1f)));
  ASSERT_TRUE(eventually([&] { return report.requests("StreamFeed").size() == 1; }));
  // The stop comes while the first feed runs, with one more block queued:
  // the live worker feeds it before it ends, and only then is the stream
  // aborted.
  ASSERT_TRUE(tx.send(audio::LiveBlock(1600, 0.2f)));
  tx.reset();
  spawn_live_stream_close(app->app());
  // The handle is taken from the slot before the call returns, while the join goes on elsewhere. A
  // new recording can therefore store its own handle at once.
  EXPECT_FALSE(take()) << "the close left the handle in the slot";
  ASSERT_TRUE(eventually([&] { return service->running() == 0 && service->worker_pid() == 0; }));
  EXPECT_EQ(stream_requests(report), (std::vector<std::string>{"StreamBegin", "StreamFeed", "StreamFeed",
                                                               "StreamAbort"}));
  EXPECT_TRUE(eventually([] { return platform::process::registered_children().empty(); }));
  EXPECT_EQ(service->engine_status().state, EngineState::unloaded);
}

TEST_F(LivePath, WithoutALiveWorkerTheCloseOnlyEndsTheUse) {
  service->begin_engine_use();
  ASSERT_TRUE(service->preload_selected_model());
  spawn_live_stream_close(app->app());
  ASSERT_TRUE(eventually([&] { return service->running() == 0; }));
  EXPECT_TRUE(stream_requests(report).empty());
  // The fixture leaves the unload timeout as it is, so the end of the last use does not take the
  // model at once. The earlier test gets its unload from the immediate setting.
  EXPECT_NE(service->worker_pid(), 0u) << "min5 unloaded at once";
}

// The program's overlay over a fake window and screen (1280 x 800 at scale
// 1), its timers on held time.
struct RealOverlay {
  RealOverlay() {
    screen->set_monitors({{{0, 0, 1280, 800}, {0, 0, 1280, 800}, 1.0, true}});
    screen->set_cursor(platform::windows::monitors::Point{10, 10});
    overlay_service = overlay::OverlayService::create(overlay::OverlayService::Parts{
        window, screen, std::make_shared<overlay::testing::FakeTextMeasurer>(), &sleeper});
  }
  std::shared_ptr<platform::windows::overlay::FakeOverlayWindowBackend> window =
      std::make_shared<platform::windows::overlay::FakeOverlayWindowBackend>();
  std::shared_ptr<platform::windows::monitors::FakeScreenInfo> screen =
      std::make_shared<platform::windows::monitors::FakeScreenInfo>();
  // The overlay service gets a plain pointer to this sleeper. Declared before the service, it is
  // destroyed after it, and that order must be kept.
  overlay::testing::HeldSleeper sleeper;
  std::shared_ptr<overlay::OverlayService> overlay_service;
};

// Stands for the overlay in the application without owning it: the
// overlay keeps the application's handle, so it must go first.
class OverlayForward final : public Overlay {
 public:
  explicit OverlayForward(std::weak_ptr<Overlay> to) : to_(std::move(to)) {}
  void overlay_set_phase(const desktop::AppHandle& app, OverlayPhase phase, std::string committed,
                         std::string tentative, std::optional<std::string> message, bool live) override {
    // The lock keeps the overlay alive for the length of the call. Once it is gone the call does
    // nothing, so late calls from the application do no harm.
    if (auto o = to_.lock())
      o->overlay_set_phase(app, phase, std::move(committed), std::move(tentative), std::move(message), live);
  }
  void overlay_settle(const desktop::AppHandle& app) override {
    if (auto o = to_.lock()) o->overlay_settle(app);
  }
  void overlay_show_message(const desktop::AppHandle& app, std::string text) override {
    if (auto o = to_.lock()) o->overlay_show_message(app, std::move(text));
  }
  void overlay_show_recording(const desktop::AppHandle& app) override {
    if (auto o = to_.lock()) o->overlay_show_recording(app);
  }

 private:
  std::weak_ptr<Overlay> to_;
};

// The order of the bases matters: the overlay must exist before the live path's constructor
// registers the forwarder to it. On the way out this destructor ends the overlay first, then the
// application goes, and the window, screen and sleeper go last.
class LiveOverlayRace : public RealOverlay, public LivePath {
 protected:
  LiveOverlayRace() : LivePath(std::make_shared<OverlayForward>(overlay_service)) {}
  ~LiveOverlayRace() override { EXPECT_TRUE(overlay::testing::end_service(overlay_service, sleeper)); }
  // Every timer and feeder thread waits on a deadline ahead or has ended.
  bool settled() {
    return overlay::testing::eventually(
        [&] { return overlay_service->helper_threads() == sleeper.waiting(); });
  }
};

// The stop's own overlay call, as the recording command makes it once the
// live channel is closed.
struct StopOutcome {
  const char* name;
  std::function<void(Overlay&, const desktop::AppHandle&)> call;
  OverlayPhase phase;
  std::optional<std::string> message;
};

// A feed is held at the worker while the recording stops. Its text still goes out as an event, but
// the overlay must keep the view the stop gave it, for each of three ways to stop.
TEST_F(LiveOverlayRace, AFeedThatAnswersAfterTheStopLeavesTheStopsView) {
  const StopOutcome outcomes[] = {
      {"captured",
       [](Overlay& o, const desktop::AppHandle& a) {
         o.overlay_set_phase(a, OverlayPhase::recognising, {}, {}, std::nullopt, false);
       },
       OverlayPhase::recognising, std::nullopt},
      {"too short", [](Overlay& o, const desktop::AppHandle& a) { o.overlay_show_message(a, "Слишком короткая запись"); },
       OverlayPhase::message, "Слишком короткая запись"},
      {"cancelled", [](Overlay& o, const desktop::AppHandle& a) { o.overlay_settle(a); }, OverlayPhase::ready,
       std::nullopt},
  };
  auto& shown = *overlay_service;
  script_stream({{"feeds", {{{"committed", "раз"}}, {{"committed", "раз два"}, {"delay_ms", 700}}}}});
  for (const auto& outcome : outcomes) {
    SCOPED_TRACE(outcome.name);
    // The report and the events grow over all rows, so each row counts from its own start.
    const std::size_t feeds_before = report.requests("StreamFeed").size();
    const std::size_t events_before = live_events().size();
    shown.overlay_show_recording(app->app());
    audio::LiveSender tx = audio::start_live_worker(app->app(), std::nullopt);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx.send(audio::LiveBlock(1600, 0.1f)));
    ASSERT_TRUE(wait_events(events_before + 1));
    // The live view is 520 wide and 130 high. On the 1280 wide screen it is centred at (1280 -
    // 520) / 2 = 380, and its lower edge, 660 + 130 = 790, lies 10 above the bottom.
    EXPECT_EQ(shown.native().state().target, (overlay::RectF{380, 660, 520, 130})) << "no live view";

    ASSERT_TRUE(tx.send(audio::LiveBlock(1600, 0.2f)));
    // The stop may come only when the second feed is already at the worker. Its 700 ms delay then
    // places the answer after the stop's overlay call.
    ASSERT_TRUE(eventually([&] { return report.requests("StreamFeed").size() == feeds_before + 2; }))
        << "the second feed never reached the worker";
    tx.reset();  // the stop closes the live channel first
    outcome.call(shown, app->app());
    // Taken after the stop's own call, which may move the generation itself. From here on the late
    // feed must leave it alone.
    const std::uint64_t stopped = shown.generation();

    auto handle = take();
    ASSERT_TRUE(handle);
    // The join returns after the late answer has been handled, so the checks below look at the
    // final state and need no sleep.
    EXPECT_TRUE(handle->join());  // the held feed has answered
    ASSERT_EQ(live_events().size(), events_before + 2) << "the held feed gave no text";
    EXPECT_EQ(shown.generation(), stopped) << "the late feed moved the generation";
    EXPECT_EQ(shown.phase(), outcome.phase);
    const auto content = shown.native().state().content;
    ASSERT_TRUE(content);
    EXPECT_EQ(content->phase, outcome.phase);
    EXPECT_EQ(content->message, outcome.message);
    EXPECT_NE(shown.native().state().target.height, 130) << "the live size came back";

    if (outcome.phase == OverlayPhase::message) {
      // The message's timer must already be waiting before the held time moves on. The second wait
      // lets it finish its work, so the next row starts with the overlay at rest.
      ASSERT_TRUE(settled());
      sleeper.advance(2500ms);
      ASSERT_TRUE(settled());
      EXPECT_EQ(shown.phase(), OverlayPhase::ready) << "the message did not come back to rest";
    }
    service->live_stream_abort();  // as the stop's close thread does; the next row streams anew
  }
}

TEST(LiveStreamCloseApp, WithoutAManagedServiceOnlyTheJoinHappens) {
  auto slot = std::make_shared<audio::LiveSlotImpl>();
  audio::testing::AudioApp app([&](const desktop::AppHandle& a) { a.register_state<vocarin::LiveSlot>(slot); });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ended{false};
  slot->store(live_worker_doing([&] {
    released.wait();
    ended = true;
    return true;
  }));
  // The live worker is still blocked at this point, so a join on the calling thread would hang the
  // test here. The slot is empty right after the call, and the flag is set later, once the worker
  // is released.
  spawn_live_stream_close(app.app());
  EXPECT_FALSE(slot->occupied());
  release.set_value();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

// ---------------------------------------------------------------- through the real worker loop

#if defined(WORKER_FAKE_ENGINE)
TEST_F(ServiceTest, AStreamThroughTheRealWorkerLoop) {
  fake_engine::Script engine;
  engine.supports_streaming = true;
  engine.result.text = " hello world ";
  engine.result.language = "en";
  // In each entry the third text is the committed part and the fourth the tentative one, as the
  // expected list shows: "hello", " wor" comes back as "hello| wor".
  engine.stream_feeds = {{0, "hel", "", "hel", {}},
                         {0, "hello", "hello", "", {}},
                         {0, "hello wor", "hello", " wor", {}}};
  // A child process gets its environment when it starts, so the variable and the other executable
  // both have to be set before the service starts a worker. The variable lasts until the end of
  // the test.
  testkit::ScopedEnv engine_script("FAKE_ENGINE_SCRIPT", fake_engine::to_json(engine));
  exe = WORKER_FAKE_ENGINE;
  start();
  ASSERT_TRUE(service->preload_selected_model());
  ASSERT_TRUE(service->live_stream_begin(std::nullopt));
  std::vector<std::string> shown;
  for (int i = 0; i < 3; ++i) {
    auto text = service->live_stream_feed(std::vector<float>(1600, 0.1f));
    ASSERT_TRUE(text) << text.error();
    shown.push_back(text->committed + "|" + text->tentative);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"|hel", "hello|", "hello| wor"}));
  auto final_text = service->live_stream_finish(0.3f);
  ASSERT_TRUE(final_text) << final_text.error();
  EXPECT_EQ(final_text->text, "hello world");
  EXPECT_EQ(final_text->language, "en");
  // The stream is over: the worker takes other requests again.
  EXPECT_TRUE(service->live_stream_feed(std::vector<float>(160)).error().starts_with("no active stream"));
  EXPECT_NE(service->worker_pid(), 0u);
}
#endif

}  // namespace
}  // namespace vocarin::transcription::testing

// The recording command over a headless application with fake managed
// objects: the table of outcomes, the order of one
// dictation, the start checks, the hand-off, the dictation worker thread and
// both cancels.
#include <gtest/gtest.h>

#include "shortcut_kit.hpp"

namespace {

using namespace vocarin;
using namespace vocarin::shortcuts;
using namespace vocarin::shortcuts::testing;

// The tray item toggles: it starts when no recording is shown as running and stops otherwise. So
// {tray, tray} is one full recording.
enum class Act { tray, cancel };

// One scenario: `prepare` sets up a fresh kit, `acts` run in order, and the remaining fields are
// compared after the last act but before the clean-up. An empty `prepare` means the kit's
// defaults.
struct Row {
  const char* name;
  std::function<void(ShortcutApp&)> prepare;
  std::vector<Act> acts;
  std::string overlay;  // the last overlay call
  std::vector<std::string> cues;
  // When set, exactly one more diagnostic with this text must exist after the acts.
  std::optional<std::string> diagnostic;
  std::vector<std::string> results;  // "recording-result-event" payloads
  // Read right after the last act. A row that leaves a recording or a recognition running
  // therefore expects true, even though the clean-up disarms the key later.
  bool cancel_armed_after;
  // True expects one engine use begun and ended. False expects none ended yet, either because none
  // began or because a recording or a held worker still owns it.
  bool stream_closed;
};

// Without a matching entry it gives an empty string, so a comparison fails with a readable message
// instead of reading the back of an empty vector.
std::string last_with_prefix(ShortcutApp& kit, const std::string& prefix) {
  auto all = kit.log.with_prefix(prefix);
  return all.empty() ? std::string() : all.back();
}

// "recording-result-event " is 23 characters long, so the rest is the bare JSON payload.
std::vector<std::string> result_payloads(ShortcutApp& kit) {
  std::vector<std::string> out;
  for (auto& e : kit.log.with_prefix("recording-result-event ")) out.push_back(e.substr(23));
  return out;
}

// The recognition now waits at the latch until open() is called. A test that holds it must open
// the latch before waiting for the kit to be idle, or the worker can't finish.
void hold(ShortcutApp& kit) { kit.script.hold_recognition = std::make_shared<Latch>(); }

void require_update(ShortcutApp& kit) { kit.policy->status.mode = PolicyMode::required; }

// The entries, less those that other threads write at their own pace: the
// engine use a live-stream close ends and the live worker's stream calls.
std::vector<std::string> in_command_order(const std::vector<std::string>& entries) {
  // The other entries keep their relative order. Only the positions of the dropped ones are left
  // unchecked, so a test that cares about them has to count them separately.
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e != "end_use" && !e.starts_with("stream_")) out.push_back(e);
  return out;
}

// Each row gets its own kit, runs its acts, checks the state they leave, and is then cleaned up
// until the worker is idle and the engine uses balance. The clean-up matters to the next row as
// well, because the busy flag lives outside the kit.
TEST(RecordingCommand, OutcomesTable) {
  // The recorder's message must reach the overlay, the diagnostic and the result payload
  // unchanged, so the row builds its three expectations from this one constant.
  const std::string silent = audio::kNoSoundMessage;
  const std::vector<Row> rows{
      {"start refused: update required", require_update, {Act::tray},
       "overlay message Требуется обновление Vocarin", {}, std::nullopt, {}, false, false},
      {"start refused: recognition running", [](ShortcutApp&) { dictation_busy().store(true); }, {Act::tray},
       "overlay message Идёт распознавание предыдущей записи", {}, std::nullopt, {},
       // Kept for the running recognition's cancel.
       true, false},
      {"start refused: update installing", [](ShortcutApp& k) { k.updates->mark_installing(); }, {Act::tray},
       "overlay message Устанавливается обновление", {}, std::nullopt, {}, false, false},
      {"start failed", [](ShortcutApp& k) { k.script.start = std::unexpected(std::string("Микрофон занят")); },
       {Act::tray}, "overlay message Микрофон занят", {"cue Start", "cue Error"}, "Микрофон занят",
       {R"({"result":"failed","seconds":0.0,"message":"Микрофон занят"})"}, false, true},
      {"recording", nullptr, {Act::tray}, "overlay recording", {"cue Start"}, std::nullopt, {}, true, false},
      {"too short", [](ShortcutApp& k) { k.script.stopped = {RecordingResult::too_short, {}, {}, {}, 0.25f}; },
       {Act::tray, Act::tray}, "overlay message Слишком короткая запись", {"cue Start", "cue Stop"}, std::nullopt,
       {R"({"result":"too_short","seconds":0.25,"message":null})"}, false, true},
      {"no speech", [](ShortcutApp& k) { k.script.stopped = {RecordingResult::no_speech, {}, {}, {}, 1.5f}; },
       {Act::tray, Act::tray}, "overlay message Не расслышал", {"cue Start", "cue Stop"}, std::nullopt,
       {R"({"result":"no_speech","seconds":1.5,"message":null})"}, false, true},
      {"stop failed",
       [silent](ShortcutApp& k) { k.script.stopped = {RecordingResult::failed, {}, {}, silent, 2.5f}; },
       {Act::tray, Act::tray}, "overlay message " + silent, {"cue Start", "cue Error"}, silent,
       {R"({"result":"failed","seconds":2.5,"message":")" + silent + R"("})"}, false, true},
      {"captured", hold, {Act::tray, Act::tray}, "overlay recognising", {"cue Start", "cue Stop"}, std::nullopt,
       {R"({"result":"captured","seconds":1.0,"message":null})"}, true, false},
      {"cancel of a recording", nullptr, {Act::tray, Act::cancel}, "overlay settle", {"cue Start", "cue Cancel"},
       std::nullopt, {}, false, true},
      {"cancel of a recognition", hold, {Act::tray, Act::tray, Act::cancel}, "overlay settle",
       {"cue Start", "cue Stop", "cue Cancel"}, std::nullopt,
       {R"({"result":"captured","seconds":1.0,"message":null})"}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ShortcutApp kit;
    if (row.prepare) row.prepare(kit);
    // The count is taken before the acts and compared as a difference, since diagnostics are
    // looked up outside the kit and earlier rows or tests may have left the same text.
    const std::size_t diagnostics_before = row.diagnostic ? diagnostics_with(*row.diagnostic) : 0;
    for (Act act : row.acts) {
      // This is the index of the first entry the coming act will write, which must be its command
      // event.
      const std::size_t before = kit.log.entries().size();
      // It has to be read before the act, because the act changes it: a tray press is a stop if a
      // recording was shown, otherwise a start.
      const bool recording = kit.activation().recording;
      if (act == Act::tray)
        kit.tray();
      else
        kit.press_cancel();
      const auto entries = kit.log.entries();
      // This must be an ASSERT: entries[before] below would read past the end if the act wrote
      // nothing.
      ASSERT_GT(entries.size(), before);
      // Every command is announced first.
      const char* wire = act == Act::cancel ? "cancel" : recording ? "stop" : "start";
      EXPECT_EQ(entries[before], std::string("recording-command-event {\"command\":\"") + wire + "\"}");
      // Only a tray press that stops a recording hands work to the worker. Waiting until the
      // worker stands at the latch makes sure that the next act, or the checks after the loop,
      // meet a recognition that is really running.
      if (kit.script.hold_recognition && act == Act::tray && recording) {
        ASSERT_TRUE(kit.script.hold_recognition->wait_for_waiter());
      }
    }
    EXPECT_EQ(last_with_prefix(kit, "overlay "), row.overlay);
    EXPECT_EQ(kit.log.with_prefix("cue "), row.cues);
    if (row.diagnostic) {
      EXPECT_EQ(diagnostics_with(*row.diagnostic), diagnostics_before + 1);
    }
    EXPECT_EQ(result_payloads(kit), row.results);
    EXPECT_EQ(kit.cancel_registered(), row.cancel_armed_after);
    // The close of the live stream ends the recording's engine use.
    if (row.stream_closed)
      EXPECT_TRUE(eventually([&] { return kit.engine->begun.load() == 1 && kit.engine->ended.load() == 1; }));
    else
      EXPECT_EQ(kit.engine->ended.load(), 0);

    if (kit.script.hold_recognition)
      kit.script.hold_recognition->open();
    else
      dictation_busy().store(false);  // only the row that pretends a recognition runs set it
    // The "recording" row ends with the recorder still on. It is cancelled here so that its engine
    // use ends as well.
    if (kit.activation().recording) kit.press_cancel();
    ASSERT_TRUE(kit.wait_idle());
    // Every engine use begun is ended once, whoever ends it.
    EXPECT_TRUE(eventually([&] { return kit.engine->ended.load() == kit.engine->begun.load(); }));
    EXPECT_EQ(kit.engine->ended.load(), kit.engine->begun.load());
    // In the excepted row no worker ran; the busy flag was only set by hand. So nothing comes
    // along to disarm the cancel key that the refusal kept armed.
    if (std::string(row.name) != "start refused: recognition running") {
      EXPECT_FALSE(kit.cancel_registered());
    }
  }
}

// Compares the complete log of one dictation, so an added, missing or moved step fails the test.
// Among the orders it fixes: the engine use begins before the start cue, the sound is unmuted
// before the stop cue, and the result event comes before the transcription starts.
TEST(RecordingCommand, OneDictationInOrder) {
  ShortcutApp kit;
  kit.tray();
  kit.tray();
  ASSERT_TRUE(kit.wait_idle());
  // The use may be ended by another thread after the kit counts as idle, and the comparison below
  // expects that entry as the last one.
  ASSERT_TRUE(eventually([&] { return kit.log.count("end_use") == 1; }));
  const std::vector<std::string> expected{
      R"(recording-command-event {"command":"start"})",
      "begin_use",
      "cue Start",
      "capture_target",
      "preload",
      "start_recording",
      "overlay recording",
      R"(recording-command-event {"command":"stop"})",
      "stop_and_classify",
      "unmute",
      "cue Stop",
      R"(recording-result-event {"result":"captured","seconds":1.0,"message":null})",
      "overlay recognising",
      "transcribe 16000 Document - Editor",
      R"(transcription-event {"ok":true,"text":"привет мир","language":"ru","audio_seconds":1.0,"elapsed_ms":0.0,"error":null})",
      "insert привет мир current",
      R"(paste-result-event {"ok":true,"error":null})",
      "overlay settle",
      "end_use",
  };
  EXPECT_EQ(kit.log.entries(), expected);
  EXPECT_EQ(dictation_id().load(), 1u);
  EXPECT_FALSE(kit.cancel_registered());
}

TEST(RecordingCommand, MuteAndLiveFeedAtStart) {
  ShortcutApp kit({}, [](settings::Settings& s) { s.mute_while_recording = true; });
  kit.script.streams = true;
  kit.tray();
  const std::vector<std::string> tail{"start_recording live", "mute on", "overlay recording"};
  // The live worker may write its stream entries between these steps or after them, so the last
  // three entries are stable only once those are filtered out.
  auto entries = in_command_order(kit.log.entries());
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(entries.end() - 3, entries.end()), tail);
  // With a live feed the model is not preloaded separately; the live
  // worker opens the stream with the target's title.
  EXPECT_EQ(kit.log.count("preload"), 0u);
  EXPECT_TRUE(eventually([&] { return kit.log.count("stream_begin Document - Editor") == 1; }));
  // A cancelled live recording must abort its stream and not finish it. The abort comes from the
  // live worker, hence the polling below.
  kit.press_cancel();
  EXPECT_TRUE(eventually([&] { return kit.log.count("stream_abort") == 1; }));
}

// Both reasons to refuse hold at once, and the overlay text tells which check comes first.
TEST(RecordingCommand, UpdateRequiredBeatsARunningRecognition) {
  ShortcutApp kit;
  require_update(kit);
  dictation_busy().store(true);
  kit.tray();
  EXPECT_EQ(last_with_prefix(kit, "overlay "), "overlay message Требуется обновление Vocarin");
  EXPECT_FALSE(kit.activation().recording);
  // The flag is not part of the kit, so left set it would refuse starts in later tests.
  dictation_busy().store(false);
}

// Recording does not depend on the engine: the start works and arms the cancel key, but no use is
// begun and no model is preloaded.
TEST(RecordingCommand, WithoutTheEngineServiceAStartStillRecords) {
  Managed managed;
  managed.engine = false;
  ShortcutApp kit(managed);
  kit.tray();
  EXPECT_EQ(kit.log.count("start_recording"), 1u);
  EXPECT_EQ(kit.log.count("begin_use"), 0u);
  EXPECT_EQ(kit.log.count("preload"), 0u);
  EXPECT_TRUE(kit.cancel_registered());
  // A captured recording has nobody to recognise it: dropped, disarmed.
  kit.tray();
  EXPECT_EQ(kit.log.count("overlay recognising"), 1u);
  EXPECT_FALSE(dictation_busy().load());
  // The id stays 0 because no dictation was handed over, while a normal hand-off in a fresh kit
  // makes it 1.
  EXPECT_EQ(dictation_id().load(), 0u);
  EXPECT_FALSE(kit.cancel_registered());
}

// The command is announced and then nothing else happens. The recording state that the tray press
// set must still be taken back, or the next press would count as a stop.
TEST(RecordingCommand, WithoutTheAudioManagerOnlyTheResetRuns) {
  Managed managed;
  managed.audio = false;
  ShortcutApp kit(managed);
  kit.tray();
  EXPECT_EQ(kit.log.entries(), (std::vector<std::string>{R"(recording-command-event {"command":"start"})"}));
  EXPECT_FALSE(kit.activation().recording);
  EXPECT_FALSE(kit.cancel_registered());
}

// The title reaches the recogniser only when both conditions hold. The two other cases switch off
// one condition each, so neither alone is enough.
TEST(RecordingCommand, HandoffCarriesTheTitleOnlyWithWindowContextAndPasteState) {
  struct Case {
    bool window_context, paste;
    std::string title;
  };
  for (const auto& c : {Case{true, true, "Document - Editor"}, Case{false, true, "<none>"},
                        Case{true, false, "<none>"}}) {
    // The trace packs both flags into one number: 11 for both, 1 for paste only, 10 for window
    // context only.
    SCOPED_TRACE(c.window_context * 10 + c.paste);
    Managed managed;
    managed.paste = c.paste;
    ShortcutApp kit(managed, [&](settings::Settings& s) { s.window_context = c.window_context; });
    hold(kit);
    kit.tray();
    kit.tray();
    // With the worker held at the latch, the busy flag, the id and the armed cancel key can be
    // read without racing its end.
    ASSERT_TRUE(kit.script.hold_recognition->wait_for_waiter());
    EXPECT_TRUE(dictation_busy().load());
    EXPECT_EQ(dictation_id().load(), 1u);
    EXPECT_TRUE(kit.cancel_registered());
    EXPECT_EQ(kit.log.with_prefix("transcribe ").back(), "transcribe 16000 " + c.title);
    kit.script.hold_recognition->open();
    ASSERT_TRUE(kit.wait_idle());
  }
}

// Both rounds stream while recording and ask the live worker for its transcript once. If it has
// one, that text is inserted and no transcription runs; if not, the worker falls back to
// transcribing the recording.
TEST(DictationWorker, LiveTranscriptIsUsedWhenGiven) {
  for (bool live_text : {true, false}) {
    SCOPED_TRACE(live_text);
    ShortcutApp kit;
    kit.script.streams = true;
    if (live_text) {
      kit.script.live_transcript = transcription::RecordingTranscript{"живой текст", {}, "ru", {}, 1.0f, false};
    }
    kit.tray();
    kit.tray();
    ASSERT_TRUE(kit.wait_idle());
    ASSERT_TRUE(eventually([&] { return kit.log.count("end_use") == 1; }));
    EXPECT_EQ(kit.log.count("finish_live"), 1u);
    EXPECT_EQ(kit.log.with_prefix("transcribe ").size(), live_text ? 0u : 1u);
    EXPECT_EQ(kit.log.with_prefix("insert "),
              (std::vector<std::string>{live_text ? "insert живой текст current" : "insert привет мир current"}));
  }
}

TEST(DictationWorker, AFailedDeliveryStillEndsUseDisarmsAndClearsBusy) {
  ShortcutApp kit;
  // The insertion throws on the worker thread. An exception that left the thread's function would
  // end the whole process, so the worker has to catch it and still do its closing steps.
  kit.script.insert_throws = true;
  ::testing::internal::CaptureStderr();
  kit.tray();
  kit.tray();
  ASSERT_TRUE(kit.wait_idle());
  // Read only after the kit is idle, since the worker writes this line. The comparison is exact,
  // so other output on stderr would fail it too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dictation: paste target vanished\n");
  EXPECT_EQ(kit.engine->ended.load(), 1);
  EXPECT_FALSE(kit.cancel_registered());
  // The next recording starts.
  kit.tray();
  // The count includes the first recording, so 2 means that this press really started another one
  // and was not refused as busy.
  EXPECT_EQ(kit.log.count("start_recording"), 2u);
  kit.press_cancel();
}

// A failed recognition is still announced, with empty text and the error filled in. The overlay
// shows the same error, and nothing is inserted.
TEST(DictationWorker, ErrorOutcomeIsDelivered) {
  ShortcutApp kit;
  kit.script.outcome = transcription::RecognitionOutcome::failed("transcription worker died: gone");
  kit.tray();
  kit.tray();
  ASSERT_TRUE(kit.wait_idle());
  EXPECT_EQ(kit.log.with_prefix("transcription-event "),
            (std::vector<std::string>{R"(transcription-event {"ok":false,"text":"","language":null,"audio_seconds":0.0,"elapsed_ms":0.0,"error":"transcription worker died: gone"})"}));
  EXPECT_EQ(last_with_prefix(kit, "overlay "), "overlay message transcription worker died: gone");
  EXPECT_EQ(kit.log.with_prefix("insert ").size(), 0u);
}

TEST(RecordingCancel, DuringRecognition) {
  ShortcutApp kit;
  // The value is arbitrary; it only has to turn up again in the "kill" entry below.
  kit.engine->pid = 4242;
  hold(kit);
  kit.tray();
  kit.tray();
  ASSERT_TRUE(kit.script.hold_recognition->wait_for_waiter());
  // Cleared so that the comparison below sees the cancel's own entries and not those of the
  // recording before it.
  kit.log.clear();
  kit.press_cancel();
  // No stop_recording or unmute appears, unlike in a cancel during recording, because the recorder
  // was already stopped when the recognition began.
  EXPECT_EQ(kit.log.entries(), (std::vector<std::string>{R"(recording-command-event {"command":"cancel"})", "abort",
                                                         "kill 4242", "overlay settle", "cue Cancel"}));
  // The hand-off made the id 1 and the cancel raises it to 2. The worker still carries 1, so its
  // result counts as stale when it arrives.
  EXPECT_EQ(dictation_id().load(), 2u);
  // The flag belongs to the worker, which still stands at the latch. Clearing it at the cancel
  // would let a new dictation start beside the old one.
  EXPECT_TRUE(dictation_busy().load());
  EXPECT_FALSE(kit.cancel_registered());

  // New starts stay refused until the worker ends; the refusal keeps the
  // cancel key armed for the recognition that still runs.
  kit.log.clear();
  kit.tray();
  EXPECT_EQ(last_with_prefix(kit, "overlay "), "overlay message Идёт распознавание предыдущей записи");
  EXPECT_EQ(kit.log.count("start_recording"), 0u);
  EXPECT_FALSE(kit.activation().recording);
  EXPECT_TRUE(kit.cancel_registered());

  kit.script.hold_recognition->open();
  ASSERT_TRUE(kit.wait_idle());
  // Stale: nothing delivered; the use ended once; the worker disarmed.
  EXPECT_EQ(kit.log.with_prefix("transcription-event ").size(), 0u);
  EXPECT_EQ(kit.log.with_prefix("insert ").size(), 0u);
  // The worker ends the use even though its result is dropped. If the cancel ended it too, the
  // count would be 2.
  EXPECT_EQ(kit.engine->ended.load(), 1);
  EXPECT_FALSE(kit.cancel_registered());
  kit.tray();
  EXPECT_EQ(kit.log.count("start_recording"), 1u);
  kit.press_cancel();
}

// Here the recorder is still on, so between the kill and the overlay the cancel also stops the
// recording and lifts the mute.
TEST(RecordingCancel, DuringRecording) {
  ShortcutApp kit;
  kit.engine->pid = 77;
  kit.tray();
  kit.log.clear();
  kit.press_cancel();
  EXPECT_EQ(in_command_order(kit.log.entries()),
            (std::vector<std::string>{R"(recording-command-event {"command":"cancel"})", "abort", "kill 77",
                                      "stop_recording", "unmute", "overlay settle", "cue Cancel"}));
  EXPECT_FALSE(kit.activation().recording);
  EXPECT_FALSE(kit.cancel_registered());
  // The use ends when the live stream closes, on another thread, so it may come after the cancel
  // has returned.
  EXPECT_TRUE(eventually([&] { return kit.engine->ended.load() == 1; }));
  EXPECT_EQ(kit.engine->ended.load(), kit.engine->begun.load());
}

TEST(RecordingCancel, AfterTheRecognitionEndedItClosesNothing) {
  // The cancel was decided while the recognition ran, but its command came
  // after the worker had ended: no recording is open, so no engine use is
  // ended a second time.
  ShortcutApp kit;
  kit.tray();
  kit.tray();
  ASSERT_TRUE(kit.wait_idle());
  // The command is handed straight to the handler, which stands for a cancel decided earlier: by
  // now the worker has disarmed the cancel key.
  handle_recording_command(*kit.record, kit.app(), RecordingCommand::cancel);
  EXPECT_EQ(kit.log.count("stop_recording"), 0u);
  EXPECT_EQ(kit.engine->ended.load(), kit.engine->begun.load());
}

// Commands decided in one order but run in another (the tray and the event
// loop are two threads): a start whose stop or cancel ran first is dropped,
// so nothing records with the state idle and no engine use is left open.
TEST(RecordingCommandOverlap, AStartOvertakenByItsStopOrCancelIsDropped) {
  for (bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "stop");
    ShortcutApp kit;
    auto start = transcribe_key_command(*kit.record, kit.transcribe_id(), tolvo_keys::HotkeyState::Pressed, 300,
                                        settings::ShortcutActivation::hold_or_toggle);
    ASSERT_EQ(start, RecordingCommand::start);
    if (by_cancel) {
      kit.press_cancel();
    } else {
      // The clock moves a full second between press and release, so in the hold_or_toggle mode the
      // release counts as the end of a hold and gives a stop.
      kit.clock.advance(1s);
      auto stop = transcribe_key_command(*kit.record, kit.transcribe_id(), tolvo_keys::HotkeyState::Released, 300,
                                         settings::ShortcutActivation::hold_or_toggle);
      ASSERT_EQ(stop, RecordingCommand::stop);
      handle_recording_command(*kit.record, kit.app(), *stop);
    }
    // The late start must notice that its recording is no longer wanted. Otherwise the recorder
    // would run while the state says idle, and the next press would be taken for another start.
    handle_recording_command(*kit.record, kit.app(), *start);
    EXPECT_EQ(kit.log.count("start_recording"), 0u);
    EXPECT_EQ(kit.log.count("stop_and_classify"), 0u);
    EXPECT_EQ(kit.log.with_prefix("recording-result-event").size(), 0u);
    // The dropped start must be turned away before it begins an engine use, as there would be no
    // stop to end it.
    EXPECT_EQ(kit.engine->begun.load(), 0);
    EXPECT_FALSE(kit.activation().recording);
    EXPECT_FALSE(kit.cancel_registered());
  }
}

TEST(RecordingCommandOverlap, AStartWhileTheLastStopIsPendingStartsNothingTwice) {
  ShortcutApp kit;
  kit.tray();
  // The key's stop is decided; before it runs, the tray starts again.
  kit.clock.advance(1s);
  const auto mode = settings::ShortcutActivation::toggle;
  const auto stop = transcribe_key_command(*kit.record, kit.transcribe_id(), tolvo_keys::HotkeyState::Pressed, 300, mode);
  ASSERT_EQ(stop, RecordingCommand::stop);
  // In toggle mode the release decides nothing. It is still sent, so that the key does not count
  // as held for the rest of the test.
  ASSERT_EQ(transcribe_key_command(*kit.record, kit.transcribe_id(), tolvo_keys::HotkeyState::Released, 300, mode),
            std::nullopt);
  // The pending stop has already set the state to idle, so this press is decided as a start
  // although the recorder has not been stopped yet.
  kit.tray();
  // The recorder still runs: no second start, no second engine use, no
  // error shown.
  EXPECT_EQ(kit.log.count("start_recording"), 1u);
  EXPECT_EQ(kit.engine->begun.load(), 1);
  EXPECT_EQ(kit.log.with_prefix("cue "), (std::vector<std::string>{"cue Start"}));
  // The delayed stop now runs and takes the first recording through recognition, which ends the
  // single engine use.
  handle_recording_command(*kit.record, kit.app(), *stop);
  ASSERT_TRUE(kit.wait_idle());
  EXPECT_TRUE(eventually([&] { return kit.engine->ended.load() == 1; }));
  // The state still shows the tray's recording; its stop finds nothing to
  // classify and disarms the cancel key.
  EXPECT_TRUE(kit.activation().recording);
  kit.tray();
  // Still 1: that call came from the delayed stop above. The tray's stop finds no open recording
  // and does not ask the recorder again.
  EXPECT_EQ(kit.log.count("stop_and_classify"), 1u);
  EXPECT_FALSE(kit.activation().recording);
  EXPECT_FALSE(kit.cancel_registered());
  EXPECT_EQ(kit.engine->ended.load(), kit.engine->begun.load());
}

// Many threads press the keys and the tray item at once, against a
// recorder that refuses a second start and a recognition that ends at
// random moments.
TEST(RecordingCommandRaces, StartStopAndCancelFromManyThreads) {
  ShortcutApp kit;
  std::atomic<bool> recorder_on{false};
  std::atomic<int> captured{0};
  // The recorder takes its time, so that commands would overlap.
  auto slow = [] { std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 500)); };
  kit.script.start_hook = [&, slow]() -> std::expected<void, std::string> {
    slow();
    // exchange returns the previous value, so testing and setting are one step. Of two overlapping
    // starts just one gets through, and the other sees true and is refused.
    if (recorder_on.exchange(true)) return std::unexpected(std::string("Запись уже идёт"));
    return {};
  };
  kit.script.stop_hook = [&, slow] {
    slow();
    // The same exchange the other way round: a stop without a running recorder reads false and
    // reports a failure.
    if (!recorder_on.exchange(false))
      return audio::StoppedRecording{RecordingResult::failed, {}, {}, "Запись не идёт", 0};
    // About one stop in three ends without a hand-off, so the paths with and without a dictation
    // worker mix.
    if (std::rand() % 3 == 0) return audio::StoppedRecording{RecordingResult::too_short, {}, {}, {}, 0.1f};
    captured.fetch_add(1);
    return audio::StoppedRecording{RecordingResult::captured, std::vector<float>(320, 0.1f), {}, {}, 1.0f};
  };
  // A cancel discards the recording without going through the stop hook, so the model of the
  // recorder has to be switched off here too.
  kit.script.discard_hook = [&] { recorder_on.store(false); };
  kit.script.recognise = [] {
    // Each recognition takes less than 3 ms, short enough that some end while other threads are in
    // the middle of a command.
    std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 3000));
    return transcription::RecognitionOutcome(
        transcription::RecordingTranscript{"текст", {}, "ru", {}, 1.0f, false});
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&kit, t] {
      // The seeds run from 1234 to 1237, one for each thread.
      std::srand(1234 + t);
      for (int i = 0; i < 400; ++i) {
        switch (std::rand() % 4) {
          case 0: kit.tray(); break;
          case 1: kit.key(tolvo_keys::HotkeyState::Pressed); break;
          case 2: kit.key(tolvo_keys::HotkeyState::Released); break;
          case 3: {
            std::optional<tolvo_keys::HotkeyId> id;
            {
              // The id is copied under the lock and used after the lock is released. By then the
              // cancel key may have been disarmed or registered anew, which is one of the overlaps
              // the test wants.
              std::lock_guard lock(kit.record->state_mutex);
              if (kit.record->state.cancel.registered) id = kit.record->state.cancel.id;
            }
            // With no cancel key registered there is nothing to press. This break leaves the
            // switch, and the step still advances the clock.
            if (!id) break;
            auto command = transcribe_key_command(*kit.record, *id, tolvo_keys::HotkeyState::Pressed, 300,
                                                  settings::ShortcutActivation::hold_or_toggle);
            if (command) handle_recording_command(*kit.record, kit.app(), *command);
            break;
          }
        }
        // Steps of 0 to 399 ms on the clock that the threads share, so releases come after both
        // short and long holds.
        kit.clock.advance(std::chrono::milliseconds(std::rand() % 400));
      }
    });
  }
  for (auto& t : threads) t.join();
  // The last key goes up; a recording still shown as running is stopped.
  kit.key(tolvo_keys::HotkeyState::Released);
  // The random steps may end in the middle of a recording. Without this stop its engine use would
  // stay open and the balance below could not be reached.
  if (kit.activation().recording) kit.tray();
  ASSERT_TRUE(kit.wait_idle());
  EXPECT_TRUE(eventually([&] { return kit.engine->ended.load() == kit.engine->begun.load(); }));
  EXPECT_EQ(kit.engine->ended.load(), kit.engine->begun.load());
  EXPECT_FALSE(dictation_busy().load());
  EXPECT_FALSE(kit.cancel_registered());
  EXPECT_FALSE(recorder_on.load());
  EXPECT_FALSE(kit.activation().recording);
  // These two counts keep the test from passing without having tested anything: at least one
  // engine use must have begun and at least one recording must have been captured.
  EXPECT_GT(kit.engine->begun.load(), 0);
  EXPECT_GT(captured.load(), 0);
}

}  // namespace

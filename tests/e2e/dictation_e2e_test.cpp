// One dictation along the whole road, the way a user makes it: the real
// program in its desktop role under the test run's X server, D-Bus session
// and PulseAudio daemon; xdotool holds the hotkey while espeak-ng speech
// plays into a virtual microphone; the text lands in a GTK text field of
// another window. The worker loads a generated Whisper model whose scripted
// weights say " Э-э, привет мир." whatever the audio: this proves the road,
// not the quality of recognition.
//
// Each program run is one test whose ordered steps name themselves in a
// failure; a failed run leaves the program's stderr, the field's log, the
// sound server's streams and sinks and a screenshot in its artefact folder.
#include "e2e_fixture.hpp"
#include "kit/whisper_scripted/whisper_scripted.hpp"

namespace {

using namespace e2e_test;

constexpr const char* kModelFile = "e2e-whisper.gguf";
constexpr const char* kModelId = "custom:e2e-whisper.gguf";
// What is left of the scripted " Э-э, привет мир.": the leading space and the hesitation are gone
// and the first letter is a capital.
constexpr const char* kInserted = "Привет мир.";

json base_settings() {
  return json{{"selected_model", kModelId}, {"compute_device", "cpu"}, {"window_context", false},
              {"custom_words", json::array()}, {"audio_feedback", true}, {"mute_while_recording", true},
              {"check_updates", false}};
}

class Dictation : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so the base's failure has to be
    // asked for before going on.
    if (HasFatalFailure()) return;
    model_ = scratch_ / kModelFile;
    testkit::whisper_scripted_gguf(testkit::e2e_dictation_script()).write(model_);
  }

  // Its assertions return from here only; a test must check HasFatalFailure after calling it.
  void start(const json& settings) {
    app_ = std::make_unique<e2e::VocarinRun>(VOCARIN_PROGRAM, settings, model_, kModelFile);
    ASSERT_TRUE(app_->start());
    wait_ready();
  }

  // Compares every row with the same text, so it fits only runs whose dictations all end up alike.
  // Without rows from wait_rows there is nothing to compare and it returns.
  void expect_rows(std::size_t n, const std::string& text) {
    const auto rows = wait_rows(n);
    if (!rows) return;
    for (const auto& row : *rows) {
      EXPECT_EQ(row.text, text);
      EXPECT_EQ(row.language, "ru");
      EXPECT_EQ(row.model, kModelId);
      EXPECT_FALSE(row.translated);
    }
  }

  fs::path model_;
};

TEST_F(Dictation, Paste) {
  start(base_settings());
  if (HasFatalFailure()) return;
  const fs::path marker = app_->data_dir() / "mute.marker";
  // Filled in step 1 and read in step 3 as the upper limit for the stored audio length.
  double held = 0;

  if (!step("1 hold", [&] {
        held = hold_and_speak([&] {
          // Declared outside the polling lambda so that the failure message can show the last
          // geometry seen.
          std::optional<std::array<int, 4>> pill;
          EXPECT_TRUE(e2e::eventually([&] { return (pill = x_->overlay_geometry()) == kRecordingPill; }, 5s))
              << "overlay " << describe(pill);
          EXPECT_TRUE(e2e::eventually([&] { return pulse_->speakers_muted() == true && fs::exists(marker); }, 5s))
              << "speakers not muted or no mute.marker";
        });
      }))
    return;

  if (!step("2 inserted", [&] {
        wait_text(kInserted);
        // Leaves time for a second paste to arrive; counting at once would miss a doubled
        // insertion.
        x_->pump(300ms);
        EXPECT_EQ(count("paste"), 1u);
        EXPECT_EQ(presses_of({"F9"}), 0u) << "the field received F9";
      }))
    return;

  pid_t first_worker = 0;
  if (!step("3 afterwards", [&] {
        std::optional<std::string> clip;
        // The paste goes through the clipboard, so the text that was there before must come back.
        EXPECT_TRUE(e2e::eventually([&] { return (clip = x_->clipboard_text()) == "до вставки"; }, 5s))
            << "CLIPBOARD: " << clip.value_or("(none)");
        EXPECT_TRUE(e2e::eventually([&] { return pulse_->speakers_muted() == false && !fs::exists(marker); }, 5s))
            << "speakers still muted or mute.marker left";
        expect_rows(1, kInserted);
        e2e::HistoryProbe probe(app_->data_dir() / "vocarin.db");
        if (auto rows = probe.rows(); rows && rows->size() == 1) {
          // The recording cannot last longer than the key was held, and more than 0.3 s shows that
          // sound was really captured.
          EXPECT_GT((*rows)[0].audio_seconds, 0.3);
          EXPECT_LE((*rows)[0].audio_seconds, held);
        }
        // "Привет мир." is two words from one dictation; step 5 doubles both numbers to 4 and 2.
        expect_today(2, 1);
        std::vector<e2e::WorkerChild> found;
        EXPECT_TRUE(e2e::eventually([&] { return (found = workers()).size() == 1; }, 5s))
            << found.size() << " worker children";
        if (found.size() == 1) {
          EXPECT_FALSE(found[0].has("--gpu"));
          // Remembered so that step 5 can tell a newly started worker from this one.
          first_worker = found[0].pid;
        }
        std::optional<std::array<int, 4>> seen;
        EXPECT_TRUE(e2e::eventually(
            [&] {
              // The ready pill has no fixed size here: a fourth number of 40 with a third above 56
              // is enough, unless it is the recording pill. It is awaited before the bar, because
              // it is gone once the bar shows.
              seen = x_->overlay_geometry();
              return seen && (*seen)[3] == 40 && (*seen)[2] > 56 && *seen != kRecordingPill;
            },
            10s))
            << "no ready pill";
        EXPECT_TRUE(e2e::eventually([&] { return x_->overlay_geometry() == kBar; }, 3s)) << "no bar within 3 s";
      }))
    return;

  if (!step("4 cancel", [&] {
        grabbed("F9");
        // Position in the event list; the counts below look only at what comes after it, so the
        // paste of step 2 does not disturb them.
        const std::size_t mark = x_->events().size();
        ASSERT_TRUE(x_->key("F9"));  // a tap latches the recording
        wait_stream();
        if (HasFatalFailure()) return;
        // The cancel key is armed with the recording.
        ASSERT_TRUE(x_->wait_grabbed("Escape", 3s)) << "Escape is not grabbed while recording";
        ASSERT_TRUE(x_->key("Escape"));
        EXPECT_TRUE(e2e::eventually([&] { return pulse_->record_streams(app_->pid()) == 0; }, 5s))
            << "the record stream is left after cancel";
        EXPECT_TRUE(e2e::eventually([&] { return workers().empty(); }, 5s)) << "the worker is left after cancel";
        // That nothing arrives cannot be polled for, so late text gets three seconds to show up
        // before the field's events are read.
        std::this_thread::sleep_for(3s);
        x_->pump();
        EXPECT_EQ(count("text", mark), 0u) << "the field got text";
        EXPECT_EQ(presses_of({"Escape"}, mark), 0u) << "the field got Escape";
        expect_rows(1, kInserted);
      }))
    return;

  if (!step("5 dictate again", [&] {
        hold_and_speak([&] {
          pid_t fresh = 0;
          EXPECT_TRUE(e2e::eventually(
              [&] {
                // Cancelling ended the first worker, so another process id must appear, and
                // already while the key is down, before the text is due.
                for (const auto& w : workers())
                  if (w.pid != first_worker) fresh = w.pid;
                return fresh != 0;
              },
              10s))
              << "no new worker while F9 is held";
        });
        // No trailing space is set in this run, so the second text follows the first directly:
        // "Привет мир.Привет мир."
        wait_text(std::string(kInserted) + kInserted);
        expect_rows(2, kInserted);
        expect_today(4, 2);
      }))
    return;

  if (!step("6 undo", [&] {
        grabbed("ctrl+alt+z");
        const std::size_t mark = x_->events().size();
        ASSERT_TRUE(x_->key("ctrl+alt+z"));
        // Undo takes back the last insertion only: of the two texts one remains.
        wait_text(kInserted, 10s);
        x_->pump(500ms);
        const auto presses = x_->events_since(mark, "key_press");
        std::vector<json> z;
        for (const auto& e : presses)
          if (e.data.value("name", "") == "z" || e.data.value("name", "") == "Z") z.push_back(e.data);
        ASSERT_EQ(z.size(), 1u) << "z presses in the field";
        // The defaults are chosen to fail: an event without "control" reads as false and one
        // without "alt" as true. The field must see a plain Ctrl+Z although the hotkey itself
        // contains Alt.
        EXPECT_TRUE(z[0].value("control", false));
        EXPECT_FALSE(z[0].value("alt", true));

        grabbed("ctrl+alt+z");
        // A second undo has nothing to take back: it must send no key and leave the first
        // dictation's text alone.
        const std::size_t second = x_->events().size();
        ASSERT_TRUE(x_->key("ctrl+alt+z"));
        std::this_thread::sleep_for(2s);
        x_->pump();
        EXPECT_EQ(presses_of({"z", "Z"}, second), 0u) << "the second undo sent a z";
        EXPECT_EQ(count("text", second) + count("undo", second), 0u);
        EXPECT_EQ(x_->text(), kInserted);
      }))
    return;

  if (!step("7 repeat", [&] {
        grabbed("ctrl+alt+y");
        ASSERT_TRUE(x_->key("ctrl+alt+y"));
        wait_text(std::string(kInserted) + kInserted, 10s);
        x_->pump(300ms);
        // Counted from the start of the run: one paste in step 2, one in step 5 and one for the
        // repeat.
        EXPECT_EQ(count("paste"), 3u);
      }))
    return;

  step("8 end", [&] {
    // Noted before the program ends, since afterwards they can no longer be found as its children.
    for (const auto& w : workers()) seen_workers_.insert(w.pid);
    EXPECT_EQ(app_->terminate(), 0) << app_->error_output();
    expect_workers_gone();
    EXPECT_EQ(pulse_->speakers_muted(), false);
    expect_no_failures();
  });
}

TEST_F(Dictation, Typed) {
  json settings = base_settings();
  settings["shortcut_activation"] = "toggle";
  settings["paste_method"] = "direct";
  settings["append_trailing_space"] = true;
  settings["model_unload_timeout"] = "immediately";
  settings["replacements"] = json::array({{{"from", "мир"}, {"to", "World"}}});
  settings["audio_feedback"] = false;
  settings["mute_while_recording"] = false;
  // Taken before the program starts. Comparing the owner as well as the text in step 3 also
  // catches a program that takes the clipboard and puts the same text back.
  const Window owner = x_->clipboard_owner();
  start(settings);
  if (HasFatalFailure()) return;
  // The replacement turns "мир" into "World", and the setting for a trailing space adds the last
  // character.
  const std::string typed = "Привет World. ";

  if (!step("1 toggle", [&] {
        grabbed("F9");
        ASSERT_TRUE(x_->key("F9"));
        wait_stream();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pulse_->play(wav_));
        // In toggle mode the second press ends the recording, so it must wait until the speech has
        // played out, plus a margin for the sound still on its way.
        pulse_->wait_played();
        std::this_thread::sleep_for(300ms);
        grabbed("F9");
        ASSERT_TRUE(x_->key("F9"));
      }))
    return;

  if (!step("2 typed", [&] {
        wait_text(typed);
        x_->pump(300ms);
        EXPECT_EQ(count("paste"), 0u);
        EXPECT_EQ(presses_of({"F9"}), 0u) << "the field received F9";
        // One key press per character at least: typed, not pasted.
        EXPECT_GE(count("key_press"), 14u);
      }))
    return;

  if (!step("3 clipboard", [&] {
        EXPECT_EQ(x_->clipboard_owner(), owner);
        EXPECT_EQ(x_->clipboard_text(), "до вставки");
      }))
    return;

  if (!step("4 history", [&] {
        e2e::HistoryProbe probe(app_->data_dir() / "vocarin.db");
        std::optional<std::vector<e2e::HistoryRow>> rows;
        EXPECT_TRUE(e2e::eventually([&] { return (rows = probe.rows()) && rows->size() == 1; }, 5s));
        if (rows && rows->size() == 1) {
          // History keeps the text after the replacement but without the trailing space, which
          // belongs to the insertion only.
          EXPECT_EQ((*rows)[0].text, "Привет World.");
        }
      }))
    return;

  step("5 unloaded", [&] {
    // Checked while the program still runs: the immediate unload timeout has to end the worker,
    // not the program's exit.
    EXPECT_TRUE(e2e::eventually([&] { return workers().empty(); }, 10s)) << "a worker child is left";
    expect_no_failures();
    EXPECT_EQ(app_->terminate(), 0) << app_->error_output();
  });
}

}  // namespace

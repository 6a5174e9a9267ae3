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
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <format>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "kit/audio/speech_mix.hpp"
#include "kit/e2e/e2e_kit.hpp"
#include "kit/whisper_scripted/whisper_scripted.hpp"

namespace {

namespace fs = std::filesystem;
namespace e2e = testkit::e2e;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kModelFile = "e2e-whisper.gguf";
constexpr const char* kModelId = "custom:e2e-whisper.gguf";
constexpr const char* kInserted = "Привет мир.";
constexpr std::array<int, 4> kRecordingPill{538, 750, 204, 40};
constexpr std::array<int, 4> kBar{612, 772, 56, 18};

// What the program writes to stderr only when something on the road failed.
constexpr const char* kFailurePrefixes[] = {"history: ",          "stats: ",          "microphone failed: ",
                                            "audio cue failed: ", "cancel shortcut: ", "shortcuts watchdog: ",
                                            "dictation: ",        "Failed to setup app: "};

std::vector<std::string> failure_lines(const std::string& stderr_text) {
  std::vector<std::string> found;
  std::istringstream lines(stderr_text);
  for (std::string line; std::getline(lines, line);) {
    bool bad = line.starts_with("tolvo-keys: ") && line.find("failed") != std::string::npos;
    for (const char* prefix : kFailurePrefixes) bad = bad || line.starts_with(prefix);
    if (bad) found.push_back(line);
  }
  return found;
}

json base_settings() {
  return json{{"selected_model", kModelId}, {"compute_device", "cpu"}, {"window_context", false},
              {"custom_words", json::array()}, {"audio_feedback", true}, {"mute_while_recording", true},
              {"check_updates", false}};
}

bool alive_worker(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  return all.find("--transcribe-worker") != std::string::npos;
}

class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no virtual display: run through tools/test.sh";
    ASSERT_TRUE(std::getenv("PULSE_SERVER")) << "no PulseAudio daemon: run through tools/test.sh";
    scratch_ = fs::path(::testing::TempDir()) / ("e2e-" + std::to_string(getpid()));
    fs::create_directories(scratch_);
    model_ = scratch_ / kModelFile;
    testkit::whisper_scripted_gguf(testkit::e2e_dictation_script()).write(model_);
    // "Привет мир" with half a second of digital silence on either side.
    auto speech = testkit::audio::speak_16k("Привет мир", "ru", scratch_);
    ASSERT_TRUE(speech) << "espeak-ng or sox failed";
    std::vector<float> padded(8000, 0.0f);
    padded.insert(padded.end(), speech->begin(), speech->end());
    padded.insert(padded.end(), 8000, 0.0f);
    wav_ = scratch_ / "speech.wav";
    ASSERT_TRUE(testkit::audio::write_wav16(wav_, padded, 16000, scratch_));
    speech_seconds_ = static_cast<double>(padded.size()) / 16000.0;

    pulse_ = std::make_unique<e2e::PulseRig>();
    ASSERT_EQ(pulse_->error(), "");
    x_ = std::make_unique<e2e::XRig>(TEXT_FIELD);
    ASSERT_EQ(x_->error(), "");
  }

  void TearDown() override {
    if (HasFailure()) save_artefacts();
    if (app_) app_->terminate(10s);
    app_.reset();
    x_.reset();
    pulse_.reset();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  void save_artefacts() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path dir = e2e::artefact_dir(info ? info->name() : "e2e");
    if (app_) std::ofstream(dir / "vocarin.stderr") << app_->error_output();
    if (x_) {
      x_->pump();
      std::ofstream field(dir / "text_field.log");
      for (const auto& line : x_->log_lines()) field << line << '\n';
      x_->screenshot(dir / "screen.png", SCREENSHOT);
    }
    if (pulse_) std::ofstream(dir / "pactl.txt") << pulse_->describe();
    std::fprintf(stderr, "e2e artefacts: %s\n", dir.c_str());
  }

  // Runs one step; a failure inside names it, and a fatal one ends the run.
  bool step(const std::string& name, const std::function<void()>& body) {
    SCOPED_TRACE("step " + name);
    body();
    return !HasFatalFailure();
  }

  void start(const json& settings) {
    app_ = std::make_unique<e2e::VocarinRun>(VOCARIN_PROGRAM, settings, model_, kModelFile);
    ASSERT_TRUE(app_->start());
    // The ready pill is shown after the hotkeys started; the F9 grab is
    // the hotkey library's passive grab in place.
    const bool ready = e2e::eventually(
        [&] { return !x_->mapped_with_class("VocarinOverlay").empty() && x_->grab_refused("F9"); }, 30s);
    ASSERT_TRUE(ready) << "not ready within 30 s\n" << app_->error_output();
  }

  // The hotkey library's passive grabs of these keys are in place.
  void grabbed(const std::string& keys) {
    ASSERT_TRUE(x_->wait_grabbed(keys, 10s)) << keys << " is not grabbed\n" << app_->error_output();
  }

  void wait_stream() {
    ASSERT_TRUE(e2e::eventually([&] { return pulse_->record_streams(app_->pid()) > 0; }, 10s))
        << "no record stream\n" << pulse_->describe();
  }

  void wait_text(const std::string& wanted, std::chrono::milliseconds timeout = 60s) {
    const bool got = e2e::eventually(
        [&] {
          x_->pump();
          return x_->text() == wanted;
        },
        timeout);
    ASSERT_TRUE(got) << "the field holds \"" << x_->text() << "\", not \"" << wanted << "\"\n"
                     << app_->error_output();
  }

  std::size_t count(const std::string& kind, std::size_t from = 0) const {
    return x_->events_since(from, kind).size();
  }
  std::size_t presses_of(const std::vector<std::string>& names, std::size_t from = 0) const {
    std::size_t n = 0;
    for (const auto& e : x_->events_since(from, "key_press"))
      for (const auto& name : names) n += e.data.value("name", "") == name;
    return n;
  }

  std::vector<e2e::WorkerChild> workers() {
    auto found = e2e::worker_children(app_->pid());
    for (const auto& w : found) seen_workers_.insert(w.pid);
    return found;
  }

  void expect_rows(std::size_t n, const std::string& text) {
    e2e::HistoryProbe probe(app_->data_dir() / "vocarin.db");
    std::optional<std::vector<e2e::HistoryRow>> rows;
    EXPECT_TRUE(e2e::eventually([&] { return (rows = probe.rows()) && rows->size() == n; }, 5s))
        << "history rows: " << (rows ? rows->size() : 0);
    if (!rows) return;
    for (const auto& row : *rows) {
      EXPECT_EQ(row.text, text);
      EXPECT_EQ(row.language, "ru");
      EXPECT_EQ(row.model, kModelId);
      EXPECT_FALSE(row.translated);
    }
  }

  void expect_today(long long words, long long dictations) {
    e2e::HistoryProbe probe(app_->data_dir() / "vocarin.db");
    std::optional<e2e::DayStats> day;
    EXPECT_TRUE(e2e::eventually([&] { return (day = probe.today()) && day->count == dictations; }, 5s));
    ASSERT_TRUE(day);
    EXPECT_EQ(day->words, words);
    EXPECT_EQ(day->count, dictations);
  }

  // Holds F9 while the speech plays (and 0.3 s more); the seconds held.
  double hold_and_speak(const std::function<void()>& while_held = {}) {
    grabbed("F9");
    const auto down = Clock::now();
    EXPECT_TRUE(x_->key_down("F9"));
    wait_stream();
    if (while_held) while_held();
    EXPECT_TRUE(pulse_->play(wav_));
    pulse_->wait_played();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(x_->key_up("F9"));
    return std::chrono::duration<double>(Clock::now() - down).count();
  }

  void expect_no_failures() {
    const auto bad = failure_lines(app_->error_output());
    EXPECT_TRUE(bad.empty()) << "failure lines on stderr:\n" << app_->error_output();
  }

  fs::path scratch_, model_, wav_;
  double speech_seconds_ = 0;
  std::unique_ptr<e2e::PulseRig> pulse_;
  std::unique_ptr<e2e::XRig> x_;
  std::unique_ptr<e2e::VocarinRun> app_;
  std::set<pid_t> seen_workers_;
};

TEST_F(Dictation, Paste) {
  start(base_settings());
  if (HasFatalFailure()) return;
  const fs::path marker = app_->data_dir() / "mute.marker";
  double held = 0;

  if (!step("1 hold", [&] {
        held = hold_and_speak([&] {
          std::optional<std::array<int, 4>> pill;
          EXPECT_TRUE(e2e::eventually([&] { return (pill = x_->overlay_geometry()) == kRecordingPill; }, 5s))
              << "overlay " << (pill ? std::format("{}x{}+{}+{}", (*pill)[2], (*pill)[3], (*pill)[0], (*pill)[1])
                                     : std::string("missing"));
          EXPECT_TRUE(e2e::eventually([&] { return pulse_->speakers_muted() == true && fs::exists(marker); }, 5s))
              << "speakers not muted or no mute.marker";
        });
      }))
    return;

  if (!step("2 inserted", [&] {
        wait_text(kInserted);
        x_->pump(300ms);
        EXPECT_EQ(count("paste"), 1u);
        EXPECT_EQ(presses_of({"F9"}), 0u) << "the field received F9";
      }))
    return;

  pid_t first_worker = 0;
  if (!step("3 afterwards", [&] {
        std::optional<std::string> clip;
        EXPECT_TRUE(e2e::eventually([&] { return (clip = x_->clipboard_text()) == "до вставки"; }, 5s))
            << "CLIPBOARD: " << clip.value_or("(none)");
        EXPECT_TRUE(e2e::eventually([&] { return pulse_->speakers_muted() == false && !fs::exists(marker); }, 5s))
            << "speakers still muted or mute.marker left";
        expect_rows(1, kInserted);
        e2e::HistoryProbe probe(app_->data_dir() / "vocarin.db");
        if (auto rows = probe.rows(); rows && rows->size() == 1) {
          EXPECT_GT((*rows)[0].audio_seconds, 0.3);
          EXPECT_LE((*rows)[0].audio_seconds, held);
        }
        expect_today(2, 1);
        std::vector<e2e::WorkerChild> found;
        EXPECT_TRUE(e2e::eventually([&] { return (found = workers()).size() == 1; }, 5s))
            << found.size() << " worker children";
        if (found.size() == 1) {
          EXPECT_FALSE(found[0].has("--gpu"));
          first_worker = found[0].pid;
        }
        std::optional<std::array<int, 4>> seen;
        EXPECT_TRUE(e2e::eventually(
            [&] {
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
        const std::size_t mark = x_->events().size();
        ASSERT_TRUE(x_->key("F9"));  // a tap latches the recording
        wait_stream();
        if (HasFatalFailure()) return;
        // The cancel key is armed with the recording.
        x_->wait_grabbed("Escape", 3s);
        ASSERT_TRUE(x_->key("Escape"));
        EXPECT_TRUE(e2e::eventually([&] { return pulse_->record_streams(app_->pid()) == 0; }, 5s))
            << "the record stream is left after cancel";
        EXPECT_TRUE(e2e::eventually([&] { return workers().empty(); }, 5s)) << "the worker is left after cancel";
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
                for (const auto& w : workers())
                  if (w.pid != first_worker) fresh = w.pid;
                return fresh != 0;
              },
              10s))
              << "no new worker while F9 is held";
        });
        wait_text(std::string(kInserted) + kInserted);
        expect_rows(2, kInserted);
        expect_today(4, 2);
      }))
    return;

  if (!step("6 undo", [&] {
        grabbed("ctrl+alt+z");
        const std::size_t mark = x_->events().size();
        ASSERT_TRUE(x_->key("ctrl+alt+z"));
        wait_text(kInserted, 10s);
        x_->pump(500ms);
        const auto presses = x_->events_since(mark, "key_press");
        std::vector<json> z;
        for (const auto& e : presses)
          if (e.data.value("name", "") == "z" || e.data.value("name", "") == "Z") z.push_back(e.data);
        ASSERT_EQ(z.size(), 1u) << "z presses in the field";
        EXPECT_TRUE(z[0].value("control", false));
        EXPECT_FALSE(z[0].value("alt", true));

        grabbed("ctrl+alt+z");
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
        EXPECT_EQ(count("paste"), 3u);
      }))
    return;

  step("8 end", [&] {
    for (const auto& w : workers()) seen_workers_.insert(w.pid);
    EXPECT_EQ(app_->terminate(), 0) << app_->error_output();
    std::this_thread::sleep_for(6s);
    for (pid_t pid : seen_workers_) EXPECT_FALSE(alive_worker(pid)) << "worker " << pid << " left";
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
  const Window owner = x_->clipboard_owner();
  start(settings);
  if (HasFatalFailure()) return;
  const std::string typed = "Привет World. ";

  if (!step("1 toggle", [&] {
        grabbed("F9");
        ASSERT_TRUE(x_->key("F9"));
        wait_stream();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pulse_->play(wav_));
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
          EXPECT_EQ((*rows)[0].text, "Привет World.");
        }
      }))
    return;

  step("5 unloaded", [&] {
    EXPECT_TRUE(e2e::eventually([&] { return workers().empty(); }, 10s)) << "a worker child is left";
    expect_no_failures();
    EXPECT_EQ(app_->terminate(), 0) << app_->error_output();
  });
}

}  // namespace

// What every end-to-end run shares: the spoken "Привет мир" with half a
// second of digital silence on either side, the PulseAudio and X rigs, the
// program run, ordered steps that name themselves in a failure, and the
// artefacts a failed run leaves (the program's stderr, the field's log, the
// sound server's streams and sinks, a screenshot).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/audio/speech_mix.hpp"
#include "kit/e2e/e2e_kit.hpp"

namespace e2e_test {

namespace fs = std::filesystem;
namespace e2e = testkit::e2e;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::array<int, 4> kRecordingPill{538, 750, 204, 40};
inline constexpr std::array<int, 4> kLivePanel{380, 660, 520, 130};
inline constexpr std::array<int, 4> kBar{612, 772, 56, 18};

// What the program writes to stderr only when something on the road failed.
inline constexpr const char* kFailurePrefixes[] = {"history: ",          "stats: ",          "microphone failed: ",
                                                   "audio cue failed: ", "cancel shortcut: ", "shortcuts watchdog: ",
                                                   "dictation: ",        "Failed to setup app: "};

inline std::vector<std::string> failure_lines(const std::string& stderr_text) {
  std::vector<std::string> found;
  std::istringstream lines(stderr_text);
  for (std::string line; std::getline(lines, line);) {
    bool bad = line.starts_with("tolvo-keys: ") && line.find("failed") != std::string::npos;
    for (const char* prefix : kFailurePrefixes) bad = bad || line.starts_with(prefix);
    if (bad) found.push_back(line);
  }
  return found;
}

inline bool alive_worker(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  return all.find("--transcribe-worker") != std::string::npos;
}

inline std::string describe(const std::optional<std::array<int, 4>>& g) {
  return g ? std::format("{}x{}+{}+{}", (*g)[2], (*g)[3], (*g)[0], (*g)[1]) : std::string("missing");
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no virtual display: run through tools/test.sh";
    ASSERT_TRUE(std::getenv("PULSE_SERVER")) << "no PulseAudio daemon: run through tools/test.sh";
    scratch_ = fs::path(::testing::TempDir()) / ("e2e-" + std::to_string(getpid()));
    fs::create_directories(scratch_);
    auto speech = testkit::audio::speak_16k("Привет мир", "ru", scratch_);
    ASSERT_TRUE(speech) << "espeak-ng or sox failed";
    std::vector<float> padded(8000, 0.0f);
    padded.insert(padded.end(), speech->begin(), speech->end());
    padded.insert(padded.end(), 8000, 0.0f);
    wav_ = scratch_ / "speech.wav";
    ASSERT_TRUE(testkit::audio::write_wav16(wav_, padded, 16000, scratch_));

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

  // The ready pill is shown after the hotkeys started; the F9 grab is the
  // hotkey library's passive grab in place.
  void wait_ready() {
    const bool ready = e2e::eventually(
        [&] { return !x_->mapped_with_class("VocarinOverlay").empty() && x_->grab_refused("F9"); }, 30s);
    ASSERT_TRUE(ready) << "not ready within 30 s\n" << app_->error_output();
  }

  void grabbed(const std::string& keys) {
    ASSERT_TRUE(x_->wait_grabbed(keys, 10s)) << keys << " is not grabbed\n" << app_->error_output();
  }

  void wait_stream() {
    ASSERT_TRUE(e2e::eventually([&] { return pulse_->record_streams(stream_pid_ > 0 ? stream_pid_ : program_pid()) > 0; }, 10s))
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
    auto found = e2e::worker_children(program_pid());
    for (const auto& w : found) seen_workers_.insert(w.pid);
    return found;
  }

  std::optional<std::vector<e2e::HistoryRow>> wait_rows(std::size_t n) {
    e2e::HistoryProbe probe(app_->data_dir() / "vocarin.db");
    std::optional<std::vector<e2e::HistoryRow>> rows;
    EXPECT_TRUE(e2e::eventually([&] { return (rows = probe.rows()) && rows->size() == n; }, 5s))
        << "history rows: " << (rows ? rows->size() : 0);
    return rows;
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
  // `while_held` runs once the record stream is there, before the speech.
  double hold_and_speak(const std::function<void()>& while_held = {},
                        const std::function<void()>& before_release = {}) {
    grabbed("F9");
    const auto down = Clock::now();
    EXPECT_TRUE(x_->key_down("F9"));
    wait_stream();
    if (while_held) while_held();
    EXPECT_TRUE(pulse_->play(wav_));
    pulse_->wait_played();
    std::this_thread::sleep_for(300ms);
    if (before_release) before_release();
    EXPECT_TRUE(x_->key_up("F9"));
    return std::chrono::duration<double>(Clock::now() - down).count();
  }

  // Every worker seen has gone 6 s after the program ended.
  void expect_workers_gone() {
    for (const auto& w : workers()) seen_workers_.insert(w.pid);
    std::this_thread::sleep_for(6s);
    for (pid_t pid : seen_workers_) EXPECT_FALSE(alive_worker(pid)) << "worker " << pid << " left";
  }

  void expect_no_failures() {
    const auto bad = failure_lines(app_->error_output());
    EXPECT_TRUE(bad.empty()) << "failure lines on stderr:\n" << app_->error_output();
  }

  // The program's own process: the started one, unless a launcher stays
  // between (then the test sets program_ once it knows it).
  pid_t program_pid() const { return program_ > 0 ? program_ : app_->pid(); }
  pid_t program_ = -1;
  // The pid the program tells the audio server (its own pid namespace's).
  pid_t stream_pid_ = -1;

  fs::path scratch_, wav_;
  std::unique_ptr<e2e::PulseRig> pulse_;
  std::unique_ptr<e2e::XRig> x_;
  std::unique_ptr<e2e::VocarinRun> app_;
  std::set<pid_t> seen_workers_;
};

}  // namespace e2e_test

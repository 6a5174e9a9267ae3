// dictation_latency_bench: how much the pipeline adds to the engine, from
// the user's key release to the text in the target window.
//
// Runs under the test services (tools/test.sh --bench
// dictation/dictation_latency_bench). The model is the scripted Whisper
// model of the end-to-end test at the real tiny shape (4 + 4 layers, width
// 384, 6 heads, feed-forward 1536, F16 matrices, seeded random encoder), so
// the encoder costs what a real tiny model costs. This process is itself
// the focused target window (an Xlib window of its own): it presses F9
// through XTest, plays a 2 s utterance into the rig's microphone, releases
// F9 and takes the time after XSync; the arrival is when the pasted
// CLIPBOARD text reaches it after the program's Ctrl+V.
//   KeyReleaseToText/warm     the model stays loaded (min5)
//   KeyReleaseToText/preload  immediately: every recording loads the model
//                             while the user speaks
//   EngineOnly/worker         the run the program makes: a recognition
//                             worker of the program, the model loaded for
//                             the processor as the program's "cpu" setting
//                             loads it, its default thread count, one Run
//                             request with the same samples; the time of the
//                             request, with the worker's own mel, encode and
//                             decode times as `recognition_ms`
//   EngineOnly/inprocess      transcribe_run on the same samples in this
//                             process, a second reference
// Both engine cases also report, per run, the process's minor page faults
// (`faults_per_run`: memory the run had to take from the system), the times
// its threads went to sleep (`sleeps_per_run`: OpenMP threads that stopped
// spinning at a barrier or between graphs and had to be woken) and the times
// they were taken off a processor for another thread (`preempted_per_run`;
// each can hold the whole thread team at the next barrier).
// The end-to-end cases report `ratio_to_engine` (their mean over the
// worker's mean, the goal is at most 1.2), `ratio_to_inprocess` (over the
// in-process mean, when that case ran first), `engine_ms`, and where the time
// went, timed from outside the program in five hops: `stop_ms` from the key
// release until the recorder has stopped (its "recording stopped after"
// line in the program's log, its standard error), `chunking_ms` until the
// worker has read its request (the
// classification, the chunking, the request write), `worker_ms` until it
// has written its answer, `text_passes_ms` until the program owns
// CLIPBOARD (reading the answer, the text passes, history), `insertion_ms`
// until the text has arrived (the insertion's waits and the paste); and
// `load_1min`, the machine's load average at the case's start, which the
// figures depend on. The watch polls every 0.5 ms, except for the first half
// of the worker's run (as EngineOnly/worker measured it), when it leaves the
// worker alone. `worker_sleeps` and `worker_preempted` are the
// worker's sleeps and preemptions between its request and its answer,
// beside the program (its overlay, the display server) and this process. Above 1.2 the hops are also printed.
// The engine's protocol headers first: Xlib's macros (None, Bool) would
// change them.
#include "engine/protocol/messages.hpp"
#include "engine/supervisor/supervisor.hpp"

#include <sys/types.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "kit/audio/speech_mix.hpp"
#include "kit/e2e/e2e_kit.hpp"
#include "kit/whisper_scripted/whisper_scripted.hpp"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
namespace e2e = testkit::e2e;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kModelFile = "e2e-whisper.gguf";
constexpr int kEndToEndIterations = 3;
constexpr int kEngineIterations = 3;

// The generated model, the 2 s utterance and its WAV, once per process.
struct Assets {
  fs::path dir, model, wav;
  std::vector<float> samples;
  bool ok = false;

  static Assets& get() {
    static Assets assets;
    return assets;
  }

 private:
  Assets() {
    std::string pattern = (fs::temp_directory_path() / "dictation-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    model = dir / kModelFile;
    testkit::whisper_scripted_gguf(testkit::e2e_dictation_script(true)).write(model);
    auto speech = testkit::audio::speak_16k("Привет мир", "ru", dir);
    if (!speech) return;
    // 0.3 s of silence, the speech, silence up to 2 s.
    samples.assign(4800, 0.0f);
    samples.insert(samples.end(), speech->begin(), speech->end());
    if (samples.size() < 32000) samples.resize(32000, 0.0f);
    wav = dir / "utterance.wav";
    ok = testkit::audio::write_wav16(wav, samples, 16000, dir);
  }
  ~Assets() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

// Mean seconds of the worker's run, measured by EngineOnly/worker or, when
// that case was filtered out, on first need.
std::optional<double> g_engine_mean;
// Mean seconds of EngineOnly/inprocess, when it ran.
std::optional<double> g_inprocess_mean;

// A process's minor page faults and its threads' voluntary and involuntary
// context switches so far.
struct FaultsAndSleeps {
  long long faults = 0, sleeps = 0, preempted = 0;
  FaultsAndSleeps operator-(const FaultsAndSleeps& o) const {
    return {faults - o.faults, sleeps - o.sleeps, preempted - o.preempted};
  }
  FaultsAndSleeps& operator+=(const FaultsAndSleeps& o) {
    faults += o.faults;
    sleeps += o.sleeps;
    preempted += o.preempted;
    return *this;
  }
};
FaultsAndSleeps faults_and_sleeps(pid_t pid) {
  FaultsAndSleeps out;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (std::ifstream stat(dir + "/stat"); stat) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt: the name
    // may hold spaces and parentheses.
    std::string line;
    std::getline(stat, line);
    if (const auto close = line.rfind(')'); close != std::string::npos) {
      std::istringstream rest(line.substr(close + 1));
      std::string field;
      for (int i = 0; i < 7 && rest >> field; ++i) {
      }
      rest >> out.faults;
    }
  }
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(dir + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string key; status >> key;) {
      long long n = 0;
      if (key == "voluntary_ctxt_switches:" && status >> n) {
        out.sleeps += n;
      } else if (key == "nonvoluntary_ctxt_switches:" && status >> n) {
        out.preempted += n;
        break;
      }
      status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
  }
  return out;
}

struct ModelFree {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};

class InProcessEngine {
 public:
  InProcessEngine() {
    transcribe_init_backends_params p;
    transcribe_init_backends_params_init(&p);
    p.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    transcribe_init_backends_ex(&p);
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* m = nullptr;
    if (transcribe_model_load_file(Assets::get().model.c_str(), &lp, &m) != 0) return;
    model_.reset(m);
    // The worker's session: the default thread count.
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    transcribe_session* s = nullptr;
    if (transcribe_session_init(model_.get(), &sp, &s) == 0) session_.reset(s);
  }
  bool ok() const { return session_ != nullptr; }
  // Seconds of one run; nothing when it failed or said something else.
  std::optional<double> run() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    const auto& pcm = Assets::get().samples;
    const auto t0 = Clock::now();
    if (transcribe_run(session_.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &p) != 0) return std::nullopt;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const char* text = transcribe_result_text(session_.get());
    if (text == nullptr || std::string(text).find("привет") == std::string::npos) return std::nullopt;
    return seconds;
  }

 private:
  std::unique_ptr<transcribe_model, ModelFree> model_;
  std::unique_ptr<transcribe_session, SessionFree> session_;
};

void BM_EngineInProcess(benchmark::State& state) {
  if (!Assets::get().ok) return state.SkipWithError("the model or the utterance could not be made");
  InProcessEngine engine;
  if (!engine.ok() || !engine.run()) return state.SkipWithError("the engine did not run the model");
  double total = 0;
  FaultsAndSleeps counted;
  for (auto _ : state) {
    const FaultsAndSleeps before = faults_and_sleeps(::getpid());
    auto s = engine.run();
    const FaultsAndSleeps after = faults_and_sleeps(::getpid());
    if (!s) return state.SkipWithError("run failed");
    state.SetIterationTime(*s);
    total += *s;
    counted += after - before;
  }
  const double n = static_cast<double>(state.iterations());
  g_inprocess_mean = total / n;
  state.counters["faults_per_run"] = static_cast<double>(counted.faults) / n;
  state.counters["sleeps_per_run"] = static_cast<double>(counted.sleeps) / n;
  state.counters["preempted_per_run"] = static_cast<double>(counted.preempted) / n;
}

// A loaded worker of the program, as the program loads it for the "cpu"
// setting.
class WorkerEngine {
 public:
  WorkerEngine() {
    auto worker = vocarin::supervisor::spawn_worker(VOCARIN_PROGRAM, false);
    if (!worker) {
      error_ = "the worker did not start: " + vocarin::supervisor::fmt_worker_error(worker.error());
      return;
    }
    worker_.emplace(std::move(*worker));
    if (auto loaded = vocarin::supervisor::worker_load_model(*worker_, Assets::get().model, "cpu"); !loaded) {
      error_ = "the worker did not load the model: " + vocarin::supervisor::fmt_worker_error(loaded.error());
      return;
    }
    if (!run()) error_ = "the warm-up run failed";
  }
  ~WorkerEngine() {
    if (worker_) (void)vocarin::supervisor::shutdown_worker(std::move(*worker_));
  }
  const std::string& error() const { return error_; }

  struct Run {
    double seconds = 0;      // the request, as the program waits for it
    double recognition = 0;  // the worker's mel, encode and decode times
    FaultsAndSleeps counted;  // the worker's, during the request
  };
  std::optional<Run> run() {
    const FaultsAndSleeps before = faults_and_sleeps(worker_->pid());
    const auto t0 = Clock::now();
    auto transcript = vocarin::supervisor::worker_transcribe(*worker_, Assets::get().samples, {});
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const FaultsAndSleeps after = faults_and_sleeps(worker_->pid());
    if (!transcript || transcript->text.find("привет") == std::string::npos) return std::nullopt;
    const auto& t = transcript->timings;
    return Run{seconds, (t.mel_ms + t.encode_ms + t.decode_ms) / 1000.0, after - before};
  }

 private:
  std::optional<vocarin::supervisor::EngineWorker> worker_;
  std::string error_;
};

void BM_EngineWorker(benchmark::State& state) {
  if (!Assets::get().ok) return state.SkipWithError("the model or the utterance could not be made");
  WorkerEngine engine;
  if (!engine.error().empty()) return state.SkipWithError(engine.error().c_str());
  double total = 0, recognition = 0;
  FaultsAndSleeps counted;
  for (auto _ : state) {
    auto r = engine.run();
    if (!r) return state.SkipWithError("worker_transcribe failed");
    state.SetIterationTime(r->seconds);
    total += r->seconds;
    recognition += r->recognition;
    counted += r->counted;
  }
  const double n = static_cast<double>(state.iterations());
  g_engine_mean = total / n;
  state.counters["recognition_ms"] = recognition / n * 1000.0;
  state.counters["faults_per_run"] = static_cast<double>(counted.faults) / n;
  state.counters["sleeps_per_run"] = static_cast<double>(counted.sleeps) / n;
  state.counters["preempted_per_run"] = static_cast<double>(counted.preempted) / n;
}

double engine_mean() {
  if (g_engine_mean) return *g_engine_mean;
  double total = 0;
  int n = 0;
  if (WorkerEngine engine; engine.error().empty()) {
    for (; n < kEngineIterations; ++n) {
      auto r = engine.run();
      if (!r) break;
      total += r->seconds;
    }
  }
  g_engine_mean = n > 0 ? total / n : 0.0;
  return *g_engine_mean;
}

// Bytes a process has read and written through system calls so far.
struct ProcessIo {
  long long read = -1, written = -1;
};
ProcessIo process_io(pid_t pid) {
  ProcessIo io;
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; in >> key;) {
    long long value = 0;
    in >> value;
    if (key == "rchar:") io.read = value;
    if (key == "wchar:") io.written = value;
  }
  return io;
}

// Where one dictation's time went, each mark in seconds after the key
// release; nothing for a mark that was not seen.
struct Hops {
  std::optional<double> stopped, request, answer, clipboard;
  FaultsAndSleeps worker_run;  // the worker's, from request to answer
};

// The recorder's lines "recording stopped after …" in a log.
std::size_t recorder_stops(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("recording stopped after"); at != std::string::npos;
       at = log.find("recording stopped after", at + 1))
    ++n;
  return n;
}

// Watches the program from outside while one dictation runs: the recorder's
// stop line in its log (`stops_before` of them came before the release),
// the worker reading its request and writing its answer (its I/O counters),
// and the program taking CLIPBOARD for the insertion (on an X connection of
// its own).
class HopWatch {
 public:
  // `quiet`: how long after the request the watch leaves the worker alone.
  HopWatch(const e2e::VocarinRun& app, Clock::time_point released, std::size_t stops_before,
           std::chrono::microseconds quiet)
      : app_(app),
        program_(app.pid()),
        released_(released),
        stops_before_(stops_before),
        quiet_(quiet),
        request_bytes_(16000 * static_cast<long long>(sizeof(float))) {
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ != nullptr) thread_ = std::thread([this] { watch(); });
  }
  ~HopWatch() { stop(); }
  Hops stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    return hops_;
  }

 private:
  void watch() {
    const Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
    const Window owner_before = XGetSelectionOwner(dpy_, clipboard);
    pid_t worker = 0;
    ProcessIo before;
    FaultsAndSleeps worker_before;
    auto since = [this] { return std::chrono::duration<double>(Clock::now() - released_).count(); };
    while (!stop_.load()) {
      if (!hops_.stopped && recorder_stops(app_.error_output()) > stops_before_) hops_.stopped = since();
      if (worker == 0) {
        const auto workers = testkit::e2e::worker_children(program_);
        if (!workers.empty()) {
          worker = workers.front().pid;
          before = process_io(worker);
        }
      } else if (!hops_.answer) {
        // The request carries the samples, at least a second of them (the
        // program pads shorter chunks); what the worker writes after it is
        // the answer. A model load still running at the release reads its
        // file's header the same way and can be taken for the request.
        const ProcessIo io = process_io(worker);
        if (!hops_.request && io.read - before.read >= request_bytes_) {
          hops_.request = since();
          before.written = io.written;
          worker_before = faults_and_sleeps(worker);
          // Every wake-up of this thread beside the worker, which runs at a
          // lower priority, can take a processor from one of its threads
          // and hold the rest at the next barrier: no polling during the
          // part of the run that surely comes before the answer.
          std::this_thread::sleep_for(quiet_);
        } else if (hops_.request && io.written > before.written) {
          hops_.answer = since();
          hops_.worker_run = faults_and_sleeps(worker) - worker_before;
        }
      }
      // The program takes CLIPBOARD only with the answer: no round trips to
      // the display while the worker runs.
      if (hops_.answer && !hops_.clipboard) {
        const Window owner = XGetSelectionOwner(dpy_, clipboard);
        if (owner != None && owner != owner_before) hops_.clipboard = since();
      }
      std::this_thread::sleep_for(500us);
    }
  }

  const e2e::VocarinRun& app_;
  pid_t program_;
  Clock::time_point released_;
  std::size_t stops_before_;
  std::chrono::microseconds quiet_;
  long long request_bytes_;
  Display* dpy_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Hops hops_;
};

// The focused target window: answers the program's Ctrl+V by converting
// CLIPBOARD and notes when the text arrives.
class TargetWindow {
 public:
  TargetWindow() {
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy_, &event, &error, &major, &minor)) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 40, 40, 600, 300, 0, 0, 0xffffff);
    XStoreName(dpy_, win_, "Latency target");
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
    XMapWindow(dpy_, win_);
    for (XEvent ev;;) {
      XNextEvent(dpy_, &ev);
      if (ev.type == MapNotify) break;
    }
    focus();
    f9_ = XKeysymToKeycode(dpy_, XK_F9);
    ok_ = f9_ != 0;
  }
  ~TargetWindow() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return ok_; }

  void focus() {
    XWarpPointer(dpy_, None, win_, 0, 0, 0, 0, 300, 150);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }

  void f9(bool down) {
    XTestFakeKeyEvent(dpy_, f9_, down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }

  // Handles events until a pasted text arrives; its arrival time.
  std::optional<Clock::time_point> wait_paste(std::chrono::milliseconds timeout) {
    const Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    const Atom property = XInternAtom(dpy_, "LATENCY_PASTE", False);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (XPending(dpy_) == 0) {
        // Wait on the connection itself: no wake-ups of this process beside
        // the program while nothing arrives.
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        (void)::poll(&p, 1, 100);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == KeyPress && (ev.xkey.state & ControlMask) &&
          XLookupKeysym(&ev.xkey, 0) == XK_v) {
        XConvertSelection(dpy_, clipboard, utf8, property, win_, ev.xkey.time);
        XFlush(dpy_);
      } else if (ev.type == SelectionNotify && ev.xselection.property != None) {
        const auto arrived = Clock::now();
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy_, win_, property, 0, 1 << 16, True, AnyPropertyType, &type, &format, &items, &after,
                           &data);
        const bool text = data != nullptr && items > 0;
        if (data != nullptr) XFree(data);
        if (text) return arrived;
      }
    }
    return std::nullopt;
  }

  // Drops what queued up between dictations.
  void drain() {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
    }
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  KeyCode f9_ = 0;
  bool ok_ = false;
};

void BM_KeyReleaseToText(benchmark::State& state, const char* unload) {
  Assets& assets = Assets::get();
  if (!assets.ok) return state.SkipWithError("the model or the utterance could not be made");
  // The hop watch reads X on a thread of its own.
  static const bool x_threads = XInitThreads() != 0;
  if (!x_threads) return state.SkipWithError("Xlib without thread support");
  e2e::PulseRig pulse;
  if (!pulse.error().empty()) return state.SkipWithError(pulse.error().c_str());
  e2e::XRig probes({});
  TargetWindow target;
  if (!probes.error().empty() || !target.ok()) return state.SkipWithError("no X display with XTest");
  const nlohmann::json settings{{"selected_model", std::string("custom:") + kModelFile},
                                {"compute_device", "cpu"},
                                {"window_context", false},
                                {"check_updates", false},
                                {"model_unload_timeout", unload}};
  e2e::VocarinRun app(VOCARIN_PROGRAM, settings, assets.model, kModelFile);
  if (!app.start()) return state.SkipWithError("the program did not start");
  if (!e2e::eventually(
          [&] { return !probes.mapped_with_class("VocarinOverlay").empty() && probes.grab_refused("F9"); }, 30s)) {
    std::fprintf(stderr, "%s\n", app.error_output().c_str());
    return state.SkipWithError("the program did not get ready");
  }

  // Sums of the hop marks over the timed dictations, and how many saw each.
  struct HopSums {
    double stopped = 0, request = 0, answer = 0, clipboard = 0, text = 0;
    FaultsAndSleeps worker_run;
    int seen = 0;
  } sums;
  double load[1] = {0.0};
  if (getloadavg(load, 1) != 1) load[0] = -1.0;
  bool timed = false;
  // One dictation: the seconds from key release to the pasted text.
  auto dictate = [&]() -> std::optional<double> {
    target.focus();
    target.drain();
    if (!probes.wait_grabbed("F9", 10s)) return std::nullopt;
    target.f9(true);
    if (!e2e::eventually([&] { return pulse.record_streams(app.pid()) > 0; }, 10s)) {
      target.f9(false);
      return std::nullopt;
    }
    pulse.play(assets.wav);
    pulse.wait_played();
    const std::size_t stops = recorder_stops(app.error_output());
    target.f9(false);
    const auto released = Clock::now();
    // Half the worker's run alone, when EngineOnly/worker measured it.
    const auto quiet = std::chrono::microseconds(g_engine_mean ? static_cast<long long>(*g_engine_mean * 5e5) : 0);
    HopWatch watch(app, released, stops, quiet);
    const auto arrived = target.wait_paste(180s);
    const Hops hops = watch.stop();
    if (!arrived) return std::nullopt;
    const double seconds = std::chrono::duration<double>(*arrived - released).count();
    if (timed && hops.stopped && hops.request && hops.answer && hops.clipboard) {
      sums.stopped += *hops.stopped;
      sums.request += *hops.request;
      sums.answer += *hops.answer;
      sums.clipboard += *hops.clipboard;
      sums.text += seconds;
      sums.worker_run += hops.worker_run;
      ++sums.seen;
    }
    // Let the delivery finish (clipboard given back, engine use ended).
    std::this_thread::sleep_for(1500ms);
    return seconds;
  };

  if (!dictate()) {
    std::fprintf(stderr, "%s\n", app.error_output().c_str());
    return state.SkipWithError("the warm-up dictation gave no text");
  }
  double total = 0;
  timed = true;
  for (auto _ : state) {
    auto s = dictate();
    if (!s) {
      std::fprintf(stderr, "%s\n", app.error_output().c_str());
      return state.SkipWithError("a dictation gave no text");
    }
    state.SetIterationTime(*s);
    total += *s;
  }
  const double mean = total / static_cast<double>(state.iterations());
  const double engine = engine_mean();
  const double ratio = engine > 0 ? mean / engine : 0.0;
  state.counters["engine_ms"] = engine * 1000.0;
  state.counters["ratio_to_engine"] = ratio;
  if (g_inprocess_mean) state.counters["ratio_to_inprocess"] = mean / *g_inprocess_mean;
  state.counters["load_1min"] = load[0];
  if (sums.seen > 0) {
    // Each hop's mean length, in milliseconds.
    const double n = sums.seen;
    const double hops[] = {sums.stopped / n, (sums.request - sums.stopped) / n, (sums.answer - sums.request) / n,
                           (sums.clipboard - sums.answer) / n, (sums.text - sums.clipboard) / n};
    const char* const names[] = {"stop_ms", "chunking_ms", "worker_ms", "text_passes_ms", "insertion_ms"};
    for (int i = 0; i < 5; ++i) state.counters[names[i]] = hops[i] * 1000.0;
    state.counters["worker_sleeps"] = static_cast<double>(sums.worker_run.sleeps) / n;
    state.counters["worker_preempted"] = static_cast<double>(sums.worker_run.preempted) / n;
    if (ratio > 1.2) {
      std::fprintf(stderr,
                   "%s: %.0f ms against the worker's %.0f ms (ratio %.2f), load %.1f; where it went (mean of %d):\n"
                   "  key release to the recorder stopped (its log line)                 %8.1f ms\n"
                   "  recorder stopped to the worker's request (classification, chunking) %8.1f ms\n"
                   "  the worker's run, request read to answer written                   %8.1f ms\n"
                   "  answer to CLIPBOARD taken (reply, text passes, history)            %8.1f ms\n"
                   "  CLIPBOARD taken to the text in the window (insertion waits, paste) %8.1f ms\n",
                   state.name().c_str(), mean * 1000.0, engine * 1000.0, ratio, load[0], sums.seen,
                   hops[0] * 1000.0, hops[1] * 1000.0, hops[2] * 1000.0, hops[3] * 1000.0, hops[4] * 1000.0);
    }
  }
  app.terminate();
}

BENCHMARK(BM_EngineWorker)->Name("EngineOnly/worker")->UseManualTime()->Iterations(kEngineIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineInProcess)->Name("EngineOnly/inprocess")->UseManualTime()->Iterations(kEngineIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeyReleaseToText, warm, "min5")->Name("KeyReleaseToText/warm")->UseManualTime()
    ->Iterations(kEndToEndIterations)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_KeyReleaseToText, preload, "immediately")->Name("KeyReleaseToText/preload")->UseManualTime()
    ->Iterations(kEndToEndIterations)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

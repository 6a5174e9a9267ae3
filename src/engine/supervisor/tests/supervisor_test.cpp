// The supervisor against real fake-worker processes with short limits.
#include "engine/supervisor/supervisor.hpp"

#include "engine/protocol/frame.hpp"
#include "engine/protocol/json.hpp"
#include "fake_worker/fake_worker_report.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vocarin::supervisor {
namespace {

namespace vp = vocarin::protocol;
using testkit::ScopedEnv;

// Short limits; long enough for a loaded machine wherever nothing is meant
// to time out.
WorkerLimits short_limits() {
  WorkerLimits l;
  l.startup = 10s;
  l.model_load = 10s;
  l.call = 10s;
  l.shutdown = 10s;
  l.post_kill_wait = 5s;
  return l;
}

// The child takes over the environment as it is at the spawn, so a test that wants a special mode
// has to set its ScopedEnv before this call.
std::expected<EngineWorker, WorkerError> spawn_fake(bool gpu = false, WorkerLimits limits = short_limits()) {
  return spawn_worker(testkit::fake_worker_path(), gpu, limits);
}

std::string error_text(const WorkerError& e) { return fmt_worker_error(e); }

// Reading error() of a result that holds a value is undefined, so the success case gets a text of
// its own.
template <class T>
std::string error_of(const std::expected<T, WorkerError>& r) {
  return r ? "no error" : fmt_worker_error(r.error());
}

// Signal 0 only asks whether the pid exists. A killed child that nobody has reaped still exists,
// so false here means that the process was reaped as well.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

int own_nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, 0);
}

// The fake worker answers a run with the number of samples it received, so "3 samples" shows that
// the audio arrived whole.
const std::vector<float> kThreeSamples = {0.1f, -0.2f, 0.3f};

TEST(SupervisorSpawn, StartsTheWorkerRoleWithOrWithoutGpu) {
  // Without a spin of the user's (the test runner sets one), the worker gets
  // the supervisor's own.
  ScopedEnv no_spin("GOMP_SPINCOUNT", std::nullopt);
  for (const bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "gpu" : "no gpu");
    // Made anew in each pass, so that the count of starts below is one both without and with the
    // GPU.
    testkit::FakeWorkerReport report;
    auto worker = spawn_fake(gpu);
    ASSERT_TRUE(worker) << error_of(worker);
    auto status = shutdown_worker(std::move(*worker));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(platform::process::exit_status_text(*status), "exit code: 0");

    const auto starts = report.starts();
    ASSERT_EQ(starts.size(), 1u);
    const auto& s = starts[0];
    nlohmann::json argv = {testkit::fake_worker_path(), "--transcribe-worker"};
    if (gpu) argv.push_back("--gpu");
    EXPECT_EQ(s["argv"], argv);
    // The report gives null for a variable the worker does not have, so the pass without the GPU
    // checks that none of the Vulkan settings is there.
    const nlohmann::json unset = nullptr;
    EXPECT_EQ(s["env"]["VK_LOADER_LAYERS_DISABLE"], gpu ? nlohmann::json("~implicit~") : unset);
    EXPECT_EQ(s["env"]["DISABLE_VULKAN_OBS_CAPTURE"], gpu ? nlohmann::json("1") : unset);
    EXPECT_EQ(s["env"]["DISABLE_RTSS_LAYER"], gpu ? nlohmann::json("1") : unset);
    EXPECT_EQ(s["env"]["GOMP_SPINCOUNT"], "10000");
    // Relative to this process: started at nice 0, the test expects 5 in the worker; started at 3,
    // it expects 8.
    EXPECT_EQ(s["nice"], own_nice() + 5);
    EXPECT_EQ(s["stderr"], "/dev/null");
    // Just the three standard streams: a descriptor of this process that survived the exec would
    // show up as a further number.
    EXPECT_EQ(s["fds"], nlohmann::json({0, 1, 2}));
  }
}

// The supervisor's 10000 is only a default. A value already in the environment has to reach the
// worker unchanged.
TEST(SupervisorSpawn, KeepsTheUsersOpenMpSpin) {
  ScopedEnv spin("GOMP_SPINCOUNT", "500");
  testkit::FakeWorkerReport report;
  auto worker = spawn_fake();
  ASSERT_TRUE(worker) << error_of(worker);
  ASSERT_TRUE(shutdown_worker(std::move(*worker)));
  const auto starts = report.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["env"]["GOMP_SPINCOUNT"], "500");
}

// If the second worker had inherited the write end of the first one's input pipe, closing it in
// the supervisor would not end that input. The first worker would then wait until the 10 s
// shutdown limit and be killed instead of exiting with code 0.
TEST(SupervisorSpawn, ASecondWorkerLeavesTheFirstOneFreeToEnd) {
  testkit::FakeWorkerReport report;
  auto first = spawn_fake();
  ASSERT_TRUE(first) << error_of(first);
  auto second = spawn_fake();
  ASSERT_TRUE(second) << error_of(second);
  // Exit code 0 within the limit: it saw the end of its input, nobody else
  // held its pipe open and it did not need to be killed.
  auto status = shutdown_worker(std::move(*first));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(platform::process::exit_status_text(*status), "exit code: 0");
  auto text = worker_transcribe(*second, kThreeSamples, {});
  ASSERT_TRUE(text) << error_of(text);
  EXPECT_EQ(text->text, "3 samples");
  for (const auto& s : report.starts()) EXPECT_EQ(s["fds"], nlohmann::json({0, 1, 2}));
}

TEST(SupervisorSpawn, FailedHandshakes) {
  struct Case {
    const char* mode;
    std::string expected;
    bool engine;
    std::chrono::milliseconds startup;
  };
  // Only the silent worker gets a short startup limit, because there the timeout is the expected
  // result. The other two do answer, and 10 s keeps a slow machine from turning their errors into
  // timeouts. An answer of the wrong kind counts as an engine error, a missing one does not.
  const Case cases[] = {
      {"silent", "transcription worker timed out during startup", false, 200ms},
      {"hello_error", "fake engine refused to start", true, 10s},
      {"hello_streamok", "unexpected worker response: StreamOk", true, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv mode("FAKE_WORKER_MODE", c.mode);
    auto limits = short_limits();
    limits.startup = c.startup;
    auto worker = spawn_fake(false, limits);
    ASSERT_FALSE(worker);
    EXPECT_EQ(error_text(worker.error()), c.expected);
    EXPECT_EQ(worker.error().engine(), c.engine);
    // Reaped: no child of ours is left.
    EXPECT_TRUE(platform::process::registered_children().empty());
  }
  // A program that can't be started gives the same kind of error text as a worker that died, with
  // the system's reason in it: ENOENT, number 2.
  auto missing = spawn_worker("/nonexistent/vocarin", false, short_limits());
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "transcription worker died: No such file or directory (os error 2)");
}

TEST(SupervisorCalls, AnswersOfALiveWorker) {
  auto worker = spawn_fake();
  ASSERT_TRUE(worker) << error_of(worker);
  auto text = worker_transcribe(*worker, kThreeSamples, {});
  ASSERT_TRUE(text) << error_of(text);
  EXPECT_EQ(text->text, "3 samples");

  // An engine error leaves the worker up and in step.
  vp::RunOptions failing;
  // This prompt makes the fake worker answer the run with an error instead of a transcript.
  failing.prompt = "fail";
  auto failed = worker_transcribe(*worker, kThreeSamples, failing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().engine());
  EXPECT_EQ(error_text(failed.error()), "fake run failed");
  // The count differs from the first run on purpose. An answer left over in the pipe would say
  // something else, so "16000 samples" can only belong to this request.
  text = worker_transcribe(*worker, std::vector<float>(16000), {});
  ASSERT_TRUE(text) << error_of(text);
  EXPECT_EQ(text->text, "16000 samples");

  ASSERT_TRUE(worker_stream_begin(*worker, {}));
  auto fed = worker_stream_feed(*worker, kThreeSamples);
  ASSERT_TRUE(fed) << error_of(fed);
  EXPECT_EQ(fed->committed, "fed 3");
  EXPECT_EQ(fed->tentative, "...");
  auto final_text = worker_stream_finish(*worker);
  ASSERT_TRUE(final_text) << error_of(final_text);
  EXPECT_EQ(final_text->text, "final");
  // The finish has already ended the stream, so this abort finds none open and must still succeed.
  EXPECT_TRUE(worker_stream_abort(*worker));
}

// The wrong answer was a complete, readable frame, so requests and answers are still in step. That
// is why the worker is kept, and the stream begin at the end gets an answer of its own.
TEST(SupervisorCalls, AnAnswerOfTheWrongKindKeepsTheWorkerUp) {
  ScopedEnv mode("FAKE_WORKER_MODE", "streamok_on_run");
  auto worker = spawn_fake();
  ASSERT_TRUE(worker) << error_of(worker);
  auto text = worker_transcribe(*worker, kThreeSamples, {});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().engine());
  EXPECT_EQ(error_text(text.error()), "unexpected worker response: StreamOk");
  EXPECT_TRUE(worker_stream_begin(*worker, {}));
}

// The error text the codec gives for the fake worker's garbage frame.
std::string garbage_frame_error() {
  // Sending the bytes through a real pipe and the real codec yields the exact error text, so the
  // expectation below does not have to repeat the parser's wording.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const std::uint8_t garbage[] = {5, 0, 0, 0, 'n', 'o', 'p', 'e', '!', 0, 0, 0, 0};
  // The 13 bytes fit into the pipe's buffer, so the write returns although nobody reads yet.
  EXPECT_TRUE(vp::write_all_fd(fds[1], garbage));
  ::close(fds[1]);
  vp::FdReader reader(fds[0]);
  auto frame = vp::read_response_frame(reader);
  ::close(fds[0]);
  EXPECT_FALSE(frame);
  return frame ? std::string() : frame.error();
}

TEST(SupervisorCalls, AWorkerThatDiesDuringARun) {
  struct Case {
    const char* mode;
    std::string expected;
  };
  // Signal 11 and exit code 2 are the worker's own end. Signal 9 in the last case comes from the
  // supervisor: after an unreadable frame it can't tell where the next one starts, so the worker
  // can't be used further.
  const Case cases[] = {
      {"crash_on_run", "transcription worker died: worker closed the pipe (signal: 11 (SIGSEGV))"},
      {"exit2_on_run", "transcription worker died: worker closed the pipe (exit code: 2)"},
      {"garbage_on_run", "transcription worker died: " + garbage_frame_error() + " (signal: 9 (SIGKILL))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv mode("FAKE_WORKER_MODE", c.mode);
    auto worker = spawn_fake();
    ASSERT_TRUE(worker) << error_of(worker);
    auto text = worker_transcribe(*worker, kThreeSamples, {});
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().died());
    EXPECT_EQ(error_text(text.error()), c.expected);
    EXPECT_FALSE(platform::process::is_registered_child(worker->pid()));
    // Later calls fail too and never reach a process.
    auto again = worker_stream_begin(*worker, {});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().died()) << error_text(again.error());
  }
}

// A worker that answers a Run only after `delay_ms`, with that call limit.
std::expected<EngineWorker, WorkerError> spawn_late_answering(const std::string& delay_ms,
                                                              std::chrono::milliseconds call_limit) {
  // Both variables are put back on return, which does not affect the worker: it keeps the
  // environment it was started with.
  ScopedEnv mode("FAKE_WORKER_MODE", "late_run");
  ScopedEnv delay("FAKE_WORKER_DELAY_MS", delay_ms);
  auto limits = short_limits();
  limits.call = call_limit;
  return spawn_fake(false, limits);
}

TEST(SupervisorCalls, AfterATimeOutNoLateAnswerIsEverReturned) {
  // The call gives up at 200 ms while the answer is due at 1000 ms. With the sleep of 900 ms
  // below, the later calls start at about 1100 ms, when a surviving worker would have answered.
  auto worker = spawn_late_answering("1000", 200ms);
  ASSERT_TRUE(worker) << error_of(worker);
  const pid_t pid = worker->pid();
  auto text = worker_transcribe(*worker, kThreeSamples, {});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().timed_out());
  EXPECT_EQ(error_text(text.error()), "transcription worker timed out during transcription");
  EXPECT_FALSE(platform::process::is_registered_child(pid));
  EXPECT_FALSE(alive(pid));

  // Past the moment the answer would have come.
  std::this_thread::sleep_for(900ms);
  for (int i = 0; i < 2; ++i) {
    auto later = worker_transcribe(*worker, kThreeSamples, {});
    ASSERT_FALSE(later) << "a late answer came through: " << later->text;
    EXPECT_TRUE(later.error().died()) << error_text(later.error());
  }
}

TEST(SupervisorCalls, ACallOnAnUnloadedWorkerTouchesNoProcess) {
  // A worker that exits at the end of its input could end by itself after the reset below, and the
  // last check could not tell that from a kill.
  ScopedEnv mode("FAKE_WORKER_MODE", "ignore_eof");
  auto worker = spawn_fake();
  ASSERT_TRUE(worker) << error_of(worker);
  worker->requests.reset();  // what shutdown_worker does first
  auto text = worker_transcribe(*worker, kThreeSamples, {});
  ASSERT_FALSE(text);
  EXPECT_EQ(error_text(text.error()), "transcription worker died: worker already unloaded");
  // try_wait does not block. A result that holds an empty optional means that the call worked and
  // the child is still running.
  auto state = worker->child.try_wait();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value()) << "the worker was touched";
}

TEST(SupervisorCalls, LoadSendsTheDeviceSettingAsBackendAndKey) {
  struct Case {
    std::string setting;
    nlohmann::json backend;
    nlohmann::json device;
  };
  // Only the exact words "cpu" and "auto" choose a backend without a device. Other settings are
  // passed on unchanged as the device key with the Auto backend, so "CPU" and " auto" are neither
  // lowercased nor trimmed.
  const Case cases[] = {
      {"cpu", "Cpu", nullptr},
      {"auto", "Auto", nullptr},
      {"vulkan:0000:03:00.0", "Auto", "vulkan:0000:03:00.0"},
      {"", "Auto", ""},
      {"CPU", "Auto", "CPU"},
      {" auto", "Auto", " auto"},
  };
  testkit::FakeWorkerReport report;
  auto worker = spawn_fake();
  ASSERT_TRUE(worker) << error_of(worker);
  for (const auto& c : cases) {
    SCOPED_TRACE("setting \"" + c.setting + "\"");
    auto info = worker_load_model(*worker, "/models/m.gguf", c.setting);
    ASSERT_TRUE(info) << error_of(info);
    EXPECT_EQ(info->arch, "fake");
    EXPECT_EQ(nlohmann::json(info->backend), c.backend);
  }
  const auto loads = report.loads();
  // Has to stop the test on a mismatch, because the loop uses one index for both the loads and the
  // cases.
  ASSERT_EQ(loads.size(), std::size(cases));
  for (std::size_t i = 0; i < loads.size(); ++i) {
    SCOPED_TRACE("setting \"" + cases[i].setting + "\"");
    EXPECT_EQ(loads[i]["path"], "/models/m.gguf");
    EXPECT_EQ(loads[i]["backend"], cases[i].backend);
    EXPECT_EQ(loads[i]["device"], cases[i].device);
  }
}

TEST(SupervisorShutdown, AWorkerThatIgnoresTheEndOfItsInputIsKilledAtTheLimit) {
  ScopedEnv mode("FAKE_WORKER_MODE", "ignore_eof");
  auto limits = short_limits();
  limits.shutdown = 200ms;
  auto worker = spawn_fake(false, limits);
  ASSERT_TRUE(worker) << error_of(worker);
  const pid_t pid = worker->pid();
  // A kill at the limit still counts as a shutdown that worked: the call returns a status, and
  // only its text tells the kill from a normal exit.
  auto status = shutdown_worker(std::move(*worker));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(platform::process::exit_status_text(*status), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(platform::process::is_registered_child(pid));
}

TEST(SupervisorShutdown, DroppingAWorkerKillsAndReapsIt) {
  // This worker does not end when its input closes, so the checks after the block pass only if
  // dropping it really kills.
  ScopedEnv mode("FAKE_WORKER_MODE", "ignore_eof");
  pid_t pid;
  {
    auto worker = spawn_fake();
    ASSERT_TRUE(worker) << error_of(worker);
    pid = worker->pid();
    // Moving keeps one owner: only the last one ends the process.
    EngineWorker moved = std::move(*worker);
    EXPECT_TRUE(alive(pid));
  }
  EXPECT_FALSE(platform::process::is_registered_child(pid));
  EXPECT_FALSE(alive(pid));
}

TEST(SupervisorCancel, TerminatingByPidEndsAPendingRun) {
  // The answer would take 20 s and the call limit is 30 s, so the cancel after about 100 ms is
  // what ends the run.
  auto worker = spawn_late_answering("20000", 30s);
  ASSERT_TRUE(worker) << error_of(worker);
  const pid_t pid = worker->pid();
  // The thread gets the pid by value and never touches the worker object, which the pending call
  // is using at that moment.
  std::jthread cancel([pid] {
    std::this_thread::sleep_for(100ms);
    terminate_worker_process(pid);
  });
  auto text = worker_transcribe(*worker, kThreeSamples, {});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().died());
  // Mostly "worker closed the pipe"; a loaded machine may let the kill come
  // before the request was written, and then the write fails.
  EXPECT_TRUE(error_text(text.error()).ends_with(" (signal: 9 (SIGKILL))")) << error_text(text.error());
}

}  // namespace
}  // namespace vocarin::supervisor

#include "engine/protocol/json.hpp"
#include "fake_engine/fake_engine.hpp"
#include "worker/worker_runner.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <format>
#include <fstream>

#include <unistd.h>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;
using testkit::WorkerOptions;
using testkit::WorkerProcess;

// Records of the fake engine's calls made by one worker process.
class CallLog {
 public:
  // `mkstemp` fills in the X's in place, so the name has to be a writable array. The descriptor is
  // closed at once because the records are written by another process, which opens the file by its
  // path.
  CallLog() {
    char name[] = "/tmp/worker_calls_XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    path_ = name;
  }
  // Removes the file, so the log has to outlive the worker that writes to it and any later
  // reading.
  ~CallLog() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Returns the recorded calls in the order they were made; an empty `entry` returns all of them.
  // The file is opened afresh on each call. Each line must be a whole JSON object, as `parse`
  // throws on a partial one, so read it after the worker has ended.
  std::vector<nlohmann::json> entries(std::string_view entry = {}) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      if (entry.empty() || j["entry"] == entry) out.push_back(j);
    }
    return out;
  }

 private:
  std::string path_;
};

// The script travels as JSON in an environment variable, as the engine runs in another process. It
// is copied here, so later changes to `s` have no effect on a worker. Without a log no call file
// is named.
WorkerOptions options(const fake_engine::Script& s, const CallLog* log = nullptr,
                      std::vector<std::string> extra_args = {}) {
  WorkerOptions o;
  o.argv = {WORKER_FAKE_ENGINE, "--transcribe-worker"};
  for (auto& a : extra_args) o.argv.push_back(a);
  o.env = {"FAKE_ENGINE_SCRIPT=" + fake_engine::to_json(s)};
  if (log) o.env.push_back("FAKE_ENGINE_CALLS=" + log->path());
  return o;
}

// Sends one request and returns the text form of its answer.
std::string exchange_text(WorkerProcess& w, const vp::Request& request, std::span<const float> samples = {}) {
  EXPECT_TRUE(w.send(request, samples));
  // The three ways to fail stay apart: a read error, the end of the output, and an error sent by
  // the worker as an ordinary response.
  auto frame = w.receive();
  if (!frame) return "read error: " + frame.error();
  if (!frame->has_value()) return "end of output";
  EXPECT_TRUE((*frame)->samples.empty());
  return vp::fmt_response_debug((*frame)->message);
}

// Uses the same formatter as `exchange_text`, so quoting and escapes match and the tests compare
// only the message.
std::string error_text(std::string_view message) { return vp::fmt_response_debug(vp::response::Error{std::string(message)}); }

// A load request with the usual defaults: no device key and the automatic backend.
vp::request::Load load_of(std::string path, std::optional<std::string> device = std::nullopt,
                          vp::Backend backend = vp::Backend::Auto) {
  return vp::request::Load{std::move(path), backend, std::move(device)};
}

TEST(WorkerLoop, AnswersWithAndWithoutModel) {
  fake_engine::Script s;
  // Text outside ASCII, to show that it passes through the JSON message and the formatter
  // unchanged.
  s.result.text = "привет";
  s.features = 1u << 7;
  // What every model without stream hooks answers.
  s.status["transcribe_stream_begin"] = 2;
  CallLog log;
  WorkerProcess w(options(s, &log));
  ASSERT_TRUE(w.started());
  const float samples[] = {0.0f, 0.5f, -0.5f};
  const std::string no_stream = error_text("no active stream");
  const std::string no_model = error_text("no model loaded");
  EXPECT_EQ(exchange_text(w, vp::request::Hello{}), "Hello");
  // The reader thread carries its name, cut to what the system keeps.
  std::vector<std::string> names;
  // Linux lists each thread of a process under `task` and keeps 15 characters of its name, hence
  // "transcribe-work". The Hello before this has been answered, so the reader thread is running by
  // now.
  for (const auto& task : std::filesystem::directory_iterator(std::format("/proc/{}/task", w.pid()))) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  EXPECT_NE(std::ranges::find(names, "transcribe-work"), names.end());
  // Without a model, a run and a stream begin name the missing model, while feed, finish and abort
  // name the missing stream.
  EXPECT_EQ(exchange_text(w, vp::request::Run{}, samples), no_model);
  EXPECT_EQ(exchange_text(w, vp::request::StreamBegin{}), no_model);
  EXPECT_EQ(exchange_text(w, vp::request::StreamFeed{}, samples), no_stream);
  EXPECT_EQ(exchange_text(w, vp::request::StreamFinish{}), no_stream);
  EXPECT_EQ(exchange_text(w, vp::request::StreamAbort{}), no_stream);

  const std::string loaded = exchange_text(w, load_of("/models/tiny.gguf"));
  EXPECT_TRUE(loaded.starts_with("Loaded(LoadedInfo { arch: \"whisper\", variant: \"tiny\", backend: \"CPU\", "
                                 "device: \"Fake processor\", device_memory_mb: 8192, "))
      << loaded;
  EXPECT_NE(loaded.find("supports_vocabulary: true, supports_long_form: false"), std::string::npos) << loaded;
  const std::string transcript = exchange_text(w, vp::request::Run{}, samples);
  EXPECT_TRUE(transcript.starts_with("Transcript(Transcript { text: \"привет\"")) << transcript;
  EXPECT_EQ(exchange_text(w, vp::request::StreamBegin{}),
            error_text("not implemented by this model: stream begin: not implemented (status 2)"));
  // The refused begin must not count as an open stream, so the next three requests get the same
  // answers as before the load.
  EXPECT_EQ(exchange_text(w, vp::request::StreamFeed{}, samples), no_stream);
  EXPECT_EQ(exchange_text(w, vp::request::StreamFinish{}), no_stream);
  EXPECT_EQ(exchange_text(w, vp::request::StreamAbort{}), no_stream);
  EXPECT_EQ(exchange_text(w, vp::request::Hello{}), "Hello");

  // A failed load after a good one leaves no model.
  EXPECT_EQ(exchange_text(w, load_of("/models/x.gguf", "cuda:9")), error_text("Compute device not found: cuda:9"));
  EXPECT_EQ(exchange_text(w, vp::request::Run{}, samples), no_model);
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);

  // The run got the samples; the log callback came before any other call.
  const auto runs = log.entries("transcribe_run");
  // Three runs were requested, but those before the load and after the failed one are refused by
  // the worker itself, so the engine sees one.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["fields"]["n_samples"], "3");
  const auto all = log.entries();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]["entry"], "transcribe_log_set");
  // Just one of the two loads produced a model, so one session and one model are released.
  EXPECT_EQ(log.entries("transcribe_session_free").size(), 1u);
  EXPECT_EQ(log.entries("transcribe_model_free").size(), 1u);
}

TEST(WorkerStream, TheStreamLoop) {
  fake_engine::Script s;
  s.result.text = "hello world";
  // The first field is the status, the third and fourth are the committed and tentative text. The
  // list starts over with each stream: the last stream's first feed gives "hel" again.
  s.stream_feeds = {{0, "hel", "", "hel", {}},
                    {0, "hello", "hello", "", {}},
                    {0, "hello wor", "hello", " wor", {}},
                    {0, "x", "", "", {}},
                    {8, "", "", "", {}}};
  CallLog log;
  WorkerProcess w(options(s, &log));
  ASSERT_TRUE(w.started());
  const std::vector<float> samples(160, 0.1f);
  const std::string active = error_text("a stream is active");
  ASSERT_TRUE(exchange_text(w, load_of("/models/tiny.gguf")).starts_with("Loaded("));
  EXPECT_EQ(exchange_text(w, vp::request::StreamBegin{}), "StreamOk");
  EXPECT_EQ(exchange_text(w, vp::request::StreamFeed{}, samples), "StreamText { committed: \"\", tentative: \"hel\" }");
  // Other requests are refused and the stream stays open.
  EXPECT_EQ(exchange_text(w, load_of("/models/other.gguf")), active);
  EXPECT_EQ(exchange_text(w, vp::request::Run{}, samples), active);
  // Even Hello is refused while a stream is open; only feed, finish and abort are served.
  EXPECT_EQ(exchange_text(w, vp::request::Hello{}), active);
  EXPECT_EQ(exchange_text(w, vp::request::StreamBegin{}), active);
  // Gets the second entry of the script, which shows that the refused requests in between used up
  // no feed.
  EXPECT_EQ(exchange_text(w, vp::request::StreamFeed{}, samples),
            "StreamText { committed: \"hello\", tentative: \"\" }");
  const std::string final_text = exchange_text(w, vp::request::StreamFinish{});
  EXPECT_TRUE(final_text.starts_with("StreamFinal(Transcript { text: \"hello world\"")) << final_text;
  EXPECT_EQ(exchange_text(w, vp::request::StreamFeed{}, samples), error_text("no active stream"));
  EXPECT_TRUE(exchange_text(w, vp::request::Run{}, samples).starts_with("Transcript(")) << "a run after the finish";

  // Abort, then a failing feed: each ends the stream.
  EXPECT_EQ(exchange_text(w, vp::request::StreamBegin{}), "StreamOk");
  EXPECT_EQ(exchange_text(w, vp::request::StreamAbort{}), "StreamOk");
  EXPECT_EQ(exchange_text(w, vp::request::StreamAbort{}), error_text("no active stream"));
  EXPECT_EQ(exchange_text(w, vp::request::StreamBegin{}), "StreamOk");
  EXPECT_EQ(exchange_text(w, vp::request::StreamFeed{}, samples), "StreamText { committed: \"\", tentative: \"hel\" }");
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);

  // Every stream end resets the engine's stream (finish and abort); the
  // closed input ends the process before the last open stream.
  EXPECT_EQ(log.entries("transcribe_stream_reset").size(), 2u);
  const auto begins = log.entries("transcribe_stream_begin");
  // Four begins were sent, but the one during an open stream was refused before it reached the
  // engine.
  ASSERT_EQ(begins.size(), 3u);
  EXPECT_EQ(begins[0]["fields"]["mode"], "0");
  EXPECT_EQ(begins[0]["fields"]["agreement"], "0");
  EXPECT_EQ(begins[0]["fields"]["ext"], "null");
}

TEST(WorkerStream, AFailingFeedEndsTheStream) {
  fake_engine::Script s;
  s.stream_feeds = {{8, "", "", "", {}}};
  CallLog log;
  WorkerProcess w(options(s, &log));
  ASSERT_TRUE(w.started());
  const std::vector<float> samples(16, 0.1f);
  ASSERT_TRUE(exchange_text(w, load_of("/models/tiny.gguf")).starts_with("Loaded("));
  EXPECT_EQ(exchange_text(w, vp::request::StreamBegin{}), "StreamOk");
  EXPECT_EQ(exchange_text(w, vp::request::StreamFeed{}, samples),
            error_text("backend error: stream feed: backend error (status 8)"));
  // The failed feed has already closed the stream, so no abort is needed and the worker can run or
  // begin again.
  EXPECT_EQ(exchange_text(w, vp::request::StreamFeed{}, samples), error_text("no active stream"));
  EXPECT_TRUE(exchange_text(w, vp::request::Run{}, samples).starts_with("Transcript("));
  EXPECT_EQ(exchange_text(w, vp::request::StreamBegin{}), "StreamOk");
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
  // The one reset belongs to the failed feed. The second stream is still open when the input ends,
  // and that exit makes no reset.
  EXPECT_EQ(log.entries("transcribe_stream_reset").size(), 1u);
}

TEST(WorkerLoop, LoadFailures) {
  // `entry` is the engine function made to fail, `status` the code it returns, and `answer` the
  // full message expected from the worker.
  struct Case {
    std::string entry;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"transcribe_model_load_file", 3,
       "Failed to load model: model file not found: load /m/a.gguf: file not found (status 3)"},
      {"transcribe_session_init", 20,
       "Failed to create session: unsupported role: session init: model does not serve the requested role (status 20)"},
      {"transcribe_model_capabilities", 20,
       "Failed to read model capabilities: unsupported role: capabilities: model does not serve the requested role "
       "(status 20)"},
      {"transcribe_run", 18,
       "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap before "
       "end-of-stream (status 18)"},
  };
  for (const auto& c : cases) {
    fake_engine::Script s;
    s.status[c.entry] = c.status;
    WorkerProcess w(options(s));
    const std::string answer = exchange_text(w, load_of("/m/a.gguf"));
    // A failing run leaves the load intact, so its error shows only on the run. The other three
    // entries fail within the load, and even those that fail after the file was read must leave no
    // model.
    if (c.entry == "transcribe_run") {
      EXPECT_TRUE(answer.starts_with("Loaded(")) << answer;
      EXPECT_EQ(exchange_text(w, vp::request::Run{}), error_text(c.answer));
    } else {
      EXPECT_EQ(answer, error_text(c.answer));
      EXPECT_EQ(exchange_text(w, vp::request::Run{}), error_text("no model loaded"));
    }
    w.close_stdin();
    EXPECT_EQ(w.wait(), 0);
  }
}

TEST(WorkerLoop, DeviceKeysChooseTheBackend) {
  fake_engine::Script s;
  s.devices = {fake_engine::Device{"Vulkan0", "Fake GPU", "vulkan", std::string("0000:03:00.0"), 2ull << 30, 0, 1},
               fake_engine::Device{"CPU", "Fake processor", "cpu", std::string(""), 1ull << 30, 0, 0}};
  // Makes the loaded model report no device, the case checked in the second answer.
  s.model_device = -1;
  CallLog log;
  WorkerProcess w(options(s, &log));
  // The three loads cover a key with the automatic backend, a key that contradicts the backend,
  // and a backend with no key.
  EXPECT_TRUE(exchange_text(w, load_of("/m", "vulkan:0000:03:00.0", vp::Backend::Auto)).starts_with("Loaded("));
  const std::string cpu = exchange_text(w, load_of("/m", "cpu:Fake processor", vp::Backend::Vulkan));
  // Without a device of the model, the device text is empty and memory 0.
  EXPECT_TRUE(cpu.starts_with("Loaded(LoadedInfo { arch: \"whisper\", variant: \"tiny\", backend: \"CPU\", "
                              "device: \"\", device_memory_mb: 0,"))
      << cpu;
  EXPECT_TRUE(exchange_text(w, load_of("/m", std::nullopt, vp::Backend::Cuda)).starts_with("Loaded("));
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
  const auto loads = log.entries("transcribe_model_load_file");
  ASSERT_EQ(loads.size(), 3u);
  // A device key decides over the backend in the request. The Vulkan key gives request 3 and
  // device 0; the processor's key gives 1 and device 1 although Vulkan was asked for; without a
  // key, Cuda gives 5 and no device index.
  EXPECT_EQ(loads[0]["fields"]["backend_request"], "3");
  EXPECT_EQ(loads[0]["fields"]["device"], "0");
  EXPECT_EQ(loads[1]["fields"]["backend_request"], "1");
  EXPECT_EQ(loads[1]["fields"]["device"], "1");
  EXPECT_EQ(loads[2]["fields"]["backend_request"], "5");
  EXPECT_EQ(loads[2]["fields"]["device"], "null");
  for (auto& l : loads) EXPECT_EQ(l["fields"]["no_mmap"], "0");
}

TEST(WorkerExit, EndOfInput) {
  {
    WorkerProcess idle(options({}));
    idle.close_stdin();
    EXPECT_EQ(idle.wait(), 0);
    EXPECT_EQ(idle.read_all_stdout(), "");
  }
  // Ending the input during a long run ends the worker without an answer.
  fake_engine::Script slow;
  // Twenty seconds, long enough that the input is closed while the run is still going.
  slow.run_sleep_ms = 20000;
  WorkerProcess w(options(slow));
  EXPECT_TRUE(exchange_text(w, load_of("/m")).starts_with("Loaded("));
  // Sent without reading an answer, because none is to come. The load before it is awaited, so the
  // run really reaches the engine.
  ASSERT_TRUE(w.send(vp::request::Run{}));
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
  EXPECT_EQ(w.read_all_stdout(), "");
}

TEST(WorkerExit, BrokenInput) {
  // Returns its bytes unchanged; it only lets each entry below read as a frame.
  auto frame = [](std::vector<std::uint8_t> bytes) { return bytes; };
  // A frame is a four-byte length with the low byte first, the JSON message, another length, and
  // the sample bytes. "Hello" with its quotes is 7 bytes. Six sample bytes are refused because a
  // float takes four.
  const std::vector<std::vector<std::uint8_t>> inputs{
      // Hello with a samples length of 6.
      frame({7, 0, 0, 0, '"', 'H', 'e', 'l', 'l', 'o', '"', 6, 0, 0, 0, 1, 2, 3, 4, 5, 6}),
      // Three bytes of a length.
      frame({7, 0, 0}),
      // An undecodable message.
      frame({3, 0, 0, 0, 'b', 'a', 'd', 0, 0, 0, 0}),
  };
  for (const auto& bytes : inputs) {
    WorkerProcess w(options({}));
    ASSERT_TRUE(w.send_bytes(bytes));
    // Needed for the cut-off length: until the input ends, the worker would wait for the fourth
    // byte.
    w.close_stdin();
    // Input that ends inside a frame or cannot be decoded gives exit code 1 and no answer, unlike
    // input that ends between frames, which gives 0.
    EXPECT_EQ(w.wait(), 1);
    EXPECT_EQ(w.read_all_stdout(), "");
  }
}

TEST(WorkerExit, OutputProblems) {
  WorkerOptions closed = options({});
  closed.stdout_closed = true;
  WorkerProcess no_stdout(closed);
  // The worker ends by itself with its input still open, so the check for a usable stdout does not
  // wait for a request.
  EXPECT_EQ(no_stdout.wait(), 2);
  EXPECT_EQ(no_stdout.stderr_text(), "transcribe worker: failed to claim stdout: Bad file descriptor (os error 9)\n");

  // A response that cannot be written ends the worker with 1, not a signal.
  WorkerProcess gone(options({}));
  // With no reader left on the pipe, a write raises SIGPIPE, which kills a process by default.
  // Exit code 1 shows that the worker got a write error and ended on its own.
  gone.close_stdout();
  ASSERT_TRUE(gone.send(vp::request::Hello{}));
  EXPECT_EQ(gone.wait(), 1);
}

TEST(WorkerOutput, EngineStdoutGoesToStderr) {
  fake_engine::Script s;
  // The worker's answers travel over stdout, so text printed there by the engine would be read as
  // part of a frame. It has to be sent elsewhere.
  s.stdout_text = "engine chatter on stdout\n";
  s.log_lines = {{3, "an engine log line\n"}};
  WorkerProcess w(options(s));
  EXPECT_TRUE(exchange_text(w, load_of("/m")).starts_with("Loaded("));
  // Another exchange after the chatter shows that the frames are still in step.
  EXPECT_EQ(exchange_text(w, vp::request::Hello{}), "Hello");
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
  // Log lines are dropped: the worker installs no log output.
  EXPECT_EQ(w.stderr_text(), "engine chatter on stdout\n");
}

TEST(WorkerDevices, ListPrintsOneLine) {
  fake_engine::Script s;
  // The three devices cover the parts of a key: the kind, then the id, or the description when
  // there is no id, as for the processor. Memory is printed in units of 2^20 bytes: 3 << 30 gives
  // 3072.0, and the 5 spare bytes of the processor do not show in 1024.0.
  s.devices = {fake_engine::Device{"Vulkan0", "Fake GPU", "vulkan", std::string("0000:03:00.0"), 3ull << 30, 0, 2},
               fake_engine::Device{"CPU", "Fake processor", "cpu", std::nullopt, (1ull << 30) + 5, 0, 0},
               fake_engine::Device{"A", "Accel", "accel", std::string("a"), 0, 0, 7}};
  // The switches must work in either order.
  const std::vector<std::vector<std::string>> orders{{"--list-devices"}, {"--list-devices", "--gpu"},
                                                      {"--gpu", "--list-devices"}};
  for (const auto& args : orders) {
    CallLog log;
    WorkerProcess w(options(s, &log, args));
    // The listing needs no request and no closed input: the worker prints its line and ends.
    EXPECT_EQ(w.read_all_stdout(),
              R"([{"key":"vulkan:0000:03:00.0","description":"Fake GPU","kind":"vulkan","is_gpu":true,"memory_mb":3072.0},)"
              R"({"key":"cpu:Fake processor","description":"Fake processor","kind":"cpu","is_gpu":false,"memory_mb":1024.0},)"
              R"({"key":"accel:a","description":"Accel","kind":"accel","is_gpu":false,"memory_mb":0.0}])"
              "\n");
    EXPECT_EQ(w.wait(), 0);
    const auto init = log.entries("transcribe_init_backends_ex");
    ASSERT_EQ(init.size(), 1u);
    // The two-argument cases are the ones with `--gpu`. They allow all 32 bits of the mask,
    // 4294967295, while the plain listing allows only the lowest.
    const bool gpu = args.size() == 2;
    EXPECT_EQ(init[0]["fields"]["allowed_backends"], gpu ? "4294967295" : "1");
    EXPECT_EQ(init[0]["fields"]["backend_dir"], "null");
    EXPECT_EQ(init[0]["struct_size"], 24);
  }
}

TEST(WorkerDevices, FailedBackendInitialisation) {
  fake_engine::Script s;
  s.status["transcribe_init_backends_ex"] = 8;
  const std::string text = "Failed to initialize Sonarix backends: backend error: init_backends_with: backend error (status 8)";
  {
    // A listing has no one to answer, so the failure goes to stderr, stdout stays empty and the
    // exit code is 1.
    WorkerProcess list(options(s, nullptr, {"--list-devices"}));
    EXPECT_EQ(list.read_all_stdout(), "");
    EXPECT_EQ(list.wait(), 1);
    EXPECT_EQ(list.stderr_text(), text + "\n");
  }
  WorkerProcess w(options(s, nullptr, {"--gpu"}));
  // A serving worker stays up and reports the failure in place of its answer to the first request.
  // The load after it gets its own answer, so the error is given once and the frames stay in step.
  EXPECT_EQ(exchange_text(w, vp::request::Hello{}), error_text(text));
  EXPECT_TRUE(exchange_text(w, load_of("/m")).starts_with("Loaded("));
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
}

}  // namespace
}  // namespace vocarin::worker

// The worker role of the executable itself, over the real engine.
#include "engine/protocol/json.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "kit/engine/whisper_legacy_bin.hpp"
#include "kit/parakeet_scripted/parakeet_scripted.hpp"
#include "kit/whisper_scripted/whisper_scripted.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sched.h>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

// Command line for the real executable in its worker role. `args` go after the role switch and are
// moved out, since the vector is the function's own copy.
testkit::WorkerOptions vocarin_worker(std::vector<std::string> args) {
  testkit::WorkerOptions o;
  o.argv = {VOCARIN_EXE, "--transcribe-worker"};
  for (auto& a : args) o.argv.push_back(std::move(a));
  return o;
}

// Runs a worker that only prints its devices and exits. No request is sent: the output is read to
// its end, then the exit code is checked, then the line is parsed. A parse failure is reported
// here and gives an empty list, which the caller must reject.
std::vector<ComputeDevice> listed_devices(std::vector<std::string> args) {
  testkit::WorkerProcess w(vocarin_worker(std::move(args)));
  const std::string out = w.read_all_stdout();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
  // This check also covers empty output: there `find` gives npos and `size() - 1` wraps round to
  // the same value, so the next comparison alone would hold.
  EXPECT_TRUE(out.ends_with("\n")) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  auto devices = vp::read_device_list(out);
  EXPECT_TRUE(devices) << (devices ? "" : devices.error());
  return devices ? *devices : std::vector<ComputeDevice>{};
}

TEST(WorkerRealEngine, ListsTheProcessor) {
  // Listed without `--gpu`, so a GPU must not appear even on a machine that has one.
  const auto devices = listed_devices({"--list-devices"});
  ASSERT_FALSE(devices.empty());
  bool cpu = false;
  for (const auto& d : devices) {
    EXPECT_FALSE(d.is_gpu) << d.key;
    cpu = cpu || d.key.starts_with("cpu:");
  }
  EXPECT_TRUE(cpu);
}

// Sends one request and reads one frame, giving its debug text. A read error or the end of the
// output becomes "no answer", which equals no expected text and so fails the caller's check.
std::string answer(testkit::WorkerProcess& w, const vp::Request& r, std::span<const float> samples = {}) {
  EXPECT_TRUE(w.send(r, samples));
  auto frame = w.receive();
  if (!frame || !frame->has_value()) return "no answer";
  return vp::fmt_response_debug((*frame)->message);
}

TEST(WorkerRealEngine, LoadFailures) {
  testkit::TempFolder folder;
  const auto missing = folder.file("missing.gguf");
  // A GGUF file whose only key is an architecture the engine does not have, so it opens but cannot
  // be matched to a model. `missing` above is a path that is never written.
  const auto unknown = testkit::GgufBuilder().str("general.architecture", "no_such_arch").write(folder.file("u.gguf"));
  testkit::WorkerProcess w(vocarin_worker({}));
  EXPECT_EQ(answer(w, vp::request::Hello{}), "Hello");
  // The message holds the full path of the file, which differs from run to run, so the expected
  // text is built from it.
  EXPECT_EQ(answer(w, vp::request::Load{missing, vp::Backend::Cpu, std::nullopt}),
            vp::fmt_response_debug(vp::response::Error{"Failed to load model: model file not found: load " +
                                                       missing.string() + ": file not found (status 3)"}));
  EXPECT_EQ(answer(w, vp::request::Load{unknown, vp::Backend::Cpu, std::nullopt}),
            vp::fmt_response_debug(vp::response::Error{"Failed to load model: model load failed: load " +
                                                       unknown.string() + ": unsupported architecture (status 5)"}));
  // Neither load left a model behind, so the run is turned away with the worker's own message,
  // which has no engine status in it.
  EXPECT_EQ(answer(w, vp::request::Run{}), vp::fmt_response_debug(vp::response::Error{"no model loaded"}));
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
}

TEST(WorkerRealEngine, LoadsALegacyWhisperFile) {
  testkit::TempFolder folder;
  testkit::WhisperFixture f = testkit::small_whisper_fixture();
  f.short_window = false;
  // The legacy Whisper format has no field for the feed-forward width, which is taken as four
  // times the model width. The fixture must keep that ratio or its tensors would not fit the
  // header.
  f.ffn_dim = 4 * f.d_model;
  const auto bin = testkit::whisper_legacy_bin(testkit::whisper_gguf(f)).write(folder.file("tiny.bin"));
  testkit::WorkerProcess w(vocarin_worker({}));
  EXPECT_EQ(answer(w, vp::request::Hello{}), "Hello");
  const std::string loaded = answer(w, vp::request::Load{bin, vp::Backend::Cpu, std::nullopt});
  EXPECT_TRUE(loaded.starts_with("Loaded")) << loaded << "\n" << w.stderr_text();
  EXPECT_NE(loaded.find("whisper"), std::string::npos) << loaded;
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
}

// Holds this process to at most two processors until `restore`. A worker
// spawned meanwhile inherits the affinity, and the engine sizes its compute
// threads by it: on a loaded machine, a thread per processor spends a tiny
// model's steps waiting at barriers.
class TwoProcessors {
 public:
  // Records the current affinity and narrows it to the first two processors in it. With 4, 5, 6
  // and 7 allowed, 4 and 5 are kept; with one or two allowed, nothing changes and `narrowed_`
  // stays false. Pid 0 means the calling thread, so `restore` belongs on the thread that built the
  // object.
  TwoProcessors() {
    CPU_ZERO(&saved_);
    narrowed_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0 && CPU_COUNT(&saved_) > 2;
    if (!narrowed_) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    // Picks from the saved set and not simply 0 and 1, which a container or `taskset` may have
    // ruled out.
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        ++kept;
      }
    // Becomes false if the narrowing failed, so `restore` then has nothing to undo.
    narrowed_ = sched_setaffinity(0, sizeof two, &two) == 0;
  }
  // Covers a test that leaves before it calls `restore` itself.
  ~TwoProcessors() { restore(); }
  // Not copyable: a copy would put the saved affinity back a second time, perhaps after someone
  // else changed it.
  TwoProcessors(const TwoProcessors&) = delete;
  TwoProcessors& operator=(const TwoProcessors&) = delete;
  // Can be called more than once: the first call clears `narrowed_`, so the destructor after it
  // does nothing.
  void restore() {
    if (narrowed_) sched_setaffinity(0, sizeof saved_, &saved_);
    narrowed_ = false;
  }

 private:
  // The affinity found at construction; `restore` uses it only while `narrowed_` is true.
  cpu_set_t saved_;
  bool narrowed_ = false;
};

// Whisper has no stream hooks: the engine itself refuses the stream, and
// the worker goes on serving runs. The scripted model at its smallest width
// decodes "hello world" in a handful of steps.
TEST(WorkerRealEngine, WhisperRefusesAStreamAndStillRuns) {
  testkit::TempFolder folder;
  testkit::WhisperScript script = testkit::hello_world_script();
  script.fixture.d_model = 32;
  script.fixture.ffn_dim = 32;
  const auto model = testkit::whisper_scripted_gguf(script).write(folder.file("w.gguf"));
  // The narrowing has to surround the spawn, because a child takes its affinity at the fork.
  // Restoring right after it leaves the worker on two processors and gives the test its own set
  // back.
  TwoProcessors narrow;
  testkit::WorkerProcess w(vocarin_worker({}));
  narrow.restore();
  const std::string loaded = answer(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.starts_with("Loaded")) << loaded << "\n" << w.stderr_text();
  // Begun with a model loaded, so the answer comes from the engine with status 2, and is not the
  // worker's "no model loaded".
  EXPECT_EQ(answer(w, vp::request::StreamBegin{}),
            vp::fmt_response_debug(
                vp::response::Error{"not implemented by this model: stream begin: not implemented (status 2)"}));
  const std::vector<float> audio(32000, 0.0f);
  const std::string ran = answer(w, vp::request::Run{}, audio);
  EXPECT_NE(ran.find("hello world"), std::string::npos) << ran;
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

// Each scripted Parakeet head loads, reports its long-form support, and
// answers a run with the scripted transcript at the scripted times.
TEST(WorkerRealEngine, ParakeetHeadsLoadAndRun) {
  // `vad` both puts the extra head into the file and is the expected value of
  // `supports_long_form`; `times` is searched for as it stands in the printed answer.
  struct Case {
    const char* head;
    bool vad;
    const char* times;
  };
  // The times are multiples of 80 ms: 1440 is 18 steps and 1520 is 19, while the tdt text spans
  // steps 1 to 3.
  const Case cases[] = {{"ctc", true, "t0_ms: 1440, t1_ms: 1520"}, {"rnnt", false, "t0_ms: 0, t1_ms: 80"},
                        {"tdt", false, "t0_ms: 80, t1_ms: 240"}};
  for (const Case& c : cases) {
    // Adds the head to each failure message, since the three cases share the same lines.
    SCOPED_TRACE(c.head);
    testkit::TempFolder folder;
    testkit::ParakeetScript script;
    script.head = c.head;
    script.vad_head = c.vad;
    const auto model = testkit::parakeet_scripted_gguf(script).write(folder.file("p.gguf"));
    TwoProcessors narrow;
    // Each head gets its own process, so nothing loaded for one can carry over to the next.
    testkit::WorkerProcess w(vocarin_worker({}));
    narrow.restore();
    const std::string loaded = answer(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
    ASSERT_TRUE(loaded.starts_with("Loaded")) << loaded << "\n" << w.stderr_text();
    EXPECT_NE(loaded.find("arch: \"parakeet\""), std::string::npos) << loaded;
    EXPECT_NE(loaded.find(std::string("supports_long_form: ") + (c.vad ? "true" : "false")), std::string::npos)
        << loaded;
    const std::vector<float> audio(24000, 0.0f);
    const std::string ran = answer(w, vp::request::Run{}, audio);
    EXPECT_TRUE(ran.starts_with("Transcript")) << ran;
    EXPECT_NE(ran.find("text: \"hello world\""), std::string::npos) << ran;
    EXPECT_NE(ran.find(c.times), std::string::npos) << ran;
    w.close_stdin();
    EXPECT_EQ(w.wait(), 0) << w.stderr_text();
  }
}

// A cache-aware Parakeet model streams: every feed answers the committed
// text so far, which only grows, and the finish the whole transcript; the
// worker then still serves runs.
TEST(WorkerRealEngine, ParakeetCacheAwareStreams) {
  testkit::TempFolder folder;
  testkit::ParakeetScript script;
  script.head = "rnnt";
  script.stream_style = "cache_aware";
  script.vocab = 48;
  script.chain = testkit::parakeet_token_chain(30);
  const auto model = testkit::parakeet_scripted_gguf(script).write(folder.file("p.gguf"));
  TwoProcessors narrow;
  testkit::WorkerProcess w(vocarin_worker({}));
  narrow.restore();
  const std::string loaded = answer(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.starts_with("Loaded")) << loaded << "\n" << w.stderr_text();
  EXPECT_NE(loaded.find("supports_streaming: true"), std::string::npos) << loaded;
  const std::string begun = answer(w, vp::request::StreamBegin{});
  ASSERT_TRUE(begun.starts_with("StreamOk")) << begun << "\n" << w.stderr_text();
  const std::vector<float> piece(1600, 0.01f);
  std::string committed;
  size_t grew = 0;
  // Eight feeds of 1600 samples, 12800 in all. They use `send` and `receive` directly, because the
  // check needs the committed text as a field and not the printed answer.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(w.send(vp::request::StreamFeed{}, piece));
    auto frame = w.receive();
    ASSERT_TRUE(frame && frame->has_value()) << w.stderr_text();
    const auto* text = std::get_if<vp::response::StreamText>(&(*frame)->message);
    ASSERT_NE(text, nullptr) << vp::fmt_response_debug((*frame)->message);
    // The new text must begin with the previous one: committed words may be added to but not taken
    // back or changed.
    EXPECT_TRUE(text->committed.starts_with(committed)) << text->committed;
    // Counts the feeds that added text. At least two are required below, which shows the text
    // arriving in parts and not all at once.
    grew += text->committed.size() > committed.size() ? 1 : 0;
    // Copied, because `text` points into `frame`, which ends with this round of the loop.
    committed = text->committed;
  }
  EXPECT_GE(grew, 2u);
  ASSERT_TRUE(w.send(vp::request::StreamFinish{}));
  auto frame = w.receive();
  ASSERT_TRUE(frame && frame->has_value()) << w.stderr_text();
  const auto* final_text = std::get_if<vp::response::StreamFinal>(&(*frame)->message);
  ASSERT_NE(final_text, nullptr) << vp::fmt_response_debug((*frame)->message);
  // The 26 letters and then " w31 w32 w33 w34", 30 pieces in all, as many as the chain of 30 asked
  // for above.
  std::string whole = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 31; i < 35; ++i) whole += " w" + std::to_string(i);
  EXPECT_EQ(final_text->transcript.text, whole);
  EXPECT_TRUE(whole.starts_with(committed));
  const std::vector<float> audio(24000, 0.0f);
  // A run after the finish must give the same whole text as the stream, so streaming leaves
  // nothing behind that changes offline work.
  const std::string ran = answer(w, vp::request::Run{}, audio);
  EXPECT_TRUE(ran.starts_with("Transcript")) << ran;
  EXPECT_NE(ran.find(whole), std::string::npos) << ran;
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker

// The worker role of the executable itself, over the real engine.
#include "engine/protocol/json.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "kit/engine/whisper_legacy_bin.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

testkit::WorkerOptions vocarin_worker(std::vector<std::string> args) {
  testkit::WorkerOptions o;
  o.argv = {VOCARIN_EXE, "--transcribe-worker"};
  for (auto& a : args) o.argv.push_back(std::move(a));
  return o;
}

std::vector<ComputeDevice> listed_devices(std::vector<std::string> args) {
  testkit::WorkerProcess w(vocarin_worker(std::move(args)));
  const std::string out = w.read_all_stdout();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
  EXPECT_TRUE(out.ends_with("\n")) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  auto devices = vp::read_device_list(out);
  EXPECT_TRUE(devices) << (devices ? "" : devices.error());
  return devices ? *devices : std::vector<ComputeDevice>{};
}

TEST(WorkerRealEngine, ListsTheProcessor) {
  const auto devices = listed_devices({"--list-devices"});
  ASSERT_FALSE(devices.empty());
  bool cpu = false;
  for (const auto& d : devices) {
    EXPECT_FALSE(d.is_gpu) << d.key;
    cpu = cpu || d.key.starts_with("cpu:");
  }
  EXPECT_TRUE(cpu);
}

std::string answer(testkit::WorkerProcess& w, const vp::Request& r) {
  EXPECT_TRUE(w.send(r));
  auto frame = w.receive();
  if (!frame || !frame->has_value()) return "no answer";
  return vp::fmt_response_debug((*frame)->message);
}

TEST(WorkerRealEngine, LoadFailures) {
  testkit::TempFolder folder;
  const auto missing = folder.file("missing.gguf");
  const auto unknown = testkit::GgufBuilder().str("general.architecture", "no_such_arch").write(folder.file("u.gguf"));
  testkit::WorkerProcess w(vocarin_worker({}));
  EXPECT_EQ(answer(w, vp::request::Hello{}), "Hello");
  EXPECT_EQ(answer(w, vp::request::Load{missing, vp::Backend::Cpu, std::nullopt}),
            vp::fmt_response_debug(vp::response::Error{"Failed to load model: model file not found: load " +
                                                       missing.string() + ": file not found (status 3)"}));
  EXPECT_EQ(answer(w, vp::request::Load{unknown, vp::Backend::Cpu, std::nullopt}),
            vp::fmt_response_debug(vp::response::Error{"Failed to load model: model load failed: load " +
                                                       unknown.string() + ": unsupported architecture (status 5)"}));
  EXPECT_EQ(answer(w, vp::request::Run{}), vp::fmt_response_debug(vp::response::Error{"no model loaded"}));
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0);
}

TEST(WorkerRealEngine, LoadsALegacyWhisperFile) {
  testkit::TempFolder folder;
  testkit::WhisperFixture f = testkit::small_whisper_fixture();
  f.short_window = false;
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

}  // namespace
}  // namespace vocarin::worker

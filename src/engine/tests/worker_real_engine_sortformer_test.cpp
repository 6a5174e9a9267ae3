// The executable's worker role with a diarizer: it is not a
// recognizer, so the worker refuses it naming the role and goes on serving.
#include "engine/protocol/json.hpp"
#include "kit/engine/sortformer_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/whisper_scripted/whisper_scripted.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

// Sends one request and reads one frame, so requests and answers stay in step. A read error and
// the end of the output both become "no answer", a text no real response prints, so a dead worker
// shows up in the caller's message instead of a null access.
std::string answer(testkit::WorkerProcess& w, const vp::Request& r, std::span<const float> samples = {}) {
  EXPECT_TRUE(w.send(r, samples));
  auto frame = w.receive();
  if (!frame || !frame->has_value()) return "no answer";
  return vp::fmt_response_debug((*frame)->message);
}

TEST(WorkerRealEngineSortformer, RefusesTheDiarizerAndServesTheNextLoad) {
  testkit::TempFolder folder;
  const auto diarizer = testkit::sortformer_gguf(testkit::sortformer_fixture(2)).write(folder.file("diar.gguf"));
  const auto whisper = testkit::whisper_scripted_gguf(testkit::hello_world_script()).write(folder.file("w.gguf"));

  testkit::WorkerProcess w(testkit::real_worker_options());
  // The file itself is well formed; the refusal is about the role, so the message must name it and
  // carry status 20.
  const std::string refused = answer(w, vp::request::Load{diarizer, vp::Backend::Cpu, std::nullopt});
  EXPECT_NE(refused.find("Error"), std::string::npos) << refused;
  EXPECT_NE(refused.find("does not serve the requested role"), std::string::npos) << refused;
  EXPECT_NE(refused.find("(status 20)"), std::string::npos) << refused;

  // Sent to the same process: a refused load must leave the worker able to take another model.
  const std::string loaded = answer(w, vp::request::Load{whisper, vp::Backend::Cpu, std::nullopt});
  EXPECT_EQ(loaded.find("Error"), std::string::npos) << loaded;
  const std::vector<float> audio(32000, 0.0f);
  // The samples are all zero, so "hello world" can only come from the script in the model.
  const std::string ran = answer(w, vp::request::Run{}, audio);
  EXPECT_NE(ran.find("hello world"), std::string::npos) << ran;
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker

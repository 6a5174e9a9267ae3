// Tensor dumps of a Canary-Qwen run (its own process, TRANSCRIBE_DUMP_DIR
// set): every tap of the encoder and the decoder, the eighth step's logits
// included, and batches taking the serial path while dumping.
#include "cq_test_util.hpp"

#include "dump.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace cq_test;
using namespace transcribe::canary_qwen;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Four decoder layers: the middle block (2) is written beside the first and
// the last, and no other block.
TEST(CqDumps, EveryTapIsWritten) {
  init_cpu_backends();
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  ASSERT_NE(dir, nullptr);
  const std::filesystem::path folder = dir;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(transcribe::dump_init());
  CanaryQwenFixture f;
  f.encoder.layers = 2;
  f.dec_layers = 4;
  std::unique_ptr<ScriptedModel> slot;
  ScriptedModel& m = scripted(slot, CanaryQwenScript::kTwelve, f);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(16000));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "ABCDEFGHIJKL");
  for (const char* name :
       {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out", "enc.final",
        "perception.proj.out", "dec.audio_injected", "dec.block.0.out", "dec.block.2.out", "dec.block.3.out",
        "dec.out_before_head", "dec.logits_raw.gen0", "dec.logits_raw.gen8"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::exists(folder / (std::string(name) + ".json")));
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "dec.block.1.out.json"));
  const std::string mel = read_text(folder / "enc.mel.in.json");
  EXPECT_NE(mel.find("frontend.mel.norm"), std::string::npos) << mel;
  // The decoder blocks hold every prompt row at the hidden width.
  const std::string injected = read_text(folder / "dec.audio_injected.json");
  const size_t at = injected.find("\"shape\": [");
  ASSERT_NE(at, std::string::npos) << injected;
  const std::string shape = injected.substr(at, injected.find(']', at) - at + 1);
  EXPECT_NE(shape.find(", " + std::to_string(f.hidden) + "]"), std::string::npos) << shape;
  for (const char* name : {"dec.block.0.out", "dec.block.2.out", "dec.block.3.out"}) {
    SCOPED_TRACE(name);
    const std::string json = read_text(folder / (std::string(name) + ".json"));
    EXPECT_NE(json.find(shape), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"stage\": \"") + name + "\""), std::string::npos) << json;
  }

  // While dumping a batch runs one utterance after another.
  CanaryQwenTrace trace;
  as_cq(m)->trace = &trace;
  const std::vector<float> a = audio(8000);
  ASSERT_EQ(cq_batch(m, {a.data(), a.data()}, {8000, 8000}), 0);
  EXPECT_FALSE(trace.batched);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[1].text, "ABCDEFGHIJKL");
}

}  // namespace

// Canary with tensor dumps on (its own process, the folder set by ctest):
// the run writes the encoder and decoder taps, the first token comes from
// the dumped log-probabilities, and batches run one by one.
#include "canary_test_util.hpp"

#include "dump.hpp"
#include "kit/engine/log_capture.hpp"

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace canary_test;

TEST(CanaryDumps, RunWritesEncoderAndDecoderTaps) {
  init_backends();
  testkit::LogCapture log;
  const fs::path folder = std::getenv("TRANSCRIBE_DUMP_DIR");
  fs::remove_all(folder);
  fs::create_directories(folder);
  testkit::CanaryFixture f = testkit::canary_script_fixture();
  f.dec_layers = 3;
  f.encoder.layers = 3;
  Loaded m(testkit::canary_scripted_gguf(testkit::CanaryScript::kHelloWorld, f));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m.run(tone(8000)), 0) << log.dump();
  EXPECT_TRUE(transcribe::dump_active());
  EXPECT_EQ(m.text(), "hello world");
  std::vector<std::string> taps = {"enc.mel.in",      "enc.pos_emb",     "enc.pre_encode.out", "enc.block.0.out",
                                   "enc.block.1.out", "enc.block.2.out", "enc.native",         "enc.final"};
  for (int layer : {0, 1, 2})
    for (const char* what : {"self_attn", "cross_attn", "ffn"})
      taps.push_back("dec.layer." + std::to_string(layer) + "." + what + ".out");
  for (const std::string& name : taps) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::exists(folder / (name + ".f32")));
  }
  // Batches run one by one while dumping.
  const std::vector<float> a = tone(8000), b = tone(4000);
  const std::vector<const float*> pcm = {a.data(), b.data()};
  const std::vector<int32_t> counts = {8000, 4000};
  m.canary()->batch_results.clear();
  ASSERT_EQ(transcribe::canary::run_batch(m.session, pcm.data(), counts.data(), 2, nullptr), 0);
  EXPECT_FALSE(m.trace.batched);
  ASSERT_EQ(m.canary()->batch_results.size(), 2u);
  EXPECT_EQ(m.canary()->batch_results[1].text, "hello world");
}

}  // namespace

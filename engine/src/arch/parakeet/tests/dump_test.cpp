// A run in a process with TRANSCRIBE_DUMP_DIR set writes the encoder's taps
// under their dump names and the decoders' first step.
#include "parakeet_test_util.hpp"

#include "dump.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/parakeet_scripted/parakeet_scripted.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace parakeet_test;

// A file that cannot be opened comes back as an empty string, so a missing dump shows up below as
// a failed search.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ParakeetDumps, RunWritesTheTapsAndTheDecoderSteps) {
  testkit::init_cpu_only_backends();
  const fs::path folder = std::getenv("TRANSCRIBE_DUMP_DIR");
  // Files left by an earlier run would satisfy the exists checks, so the whole folder is removed
  // first. The variable must name a folder whose contents may be lost.
  fs::remove_all(folder);
  fs::create_directories(folder);
  testkit::TempFolder dir;
  // Both heads dump into one folder that is not cleared in between, so the tdt pass's dec.joint.0
  // is still there to be read after the loop.
  for (const char* head : {"tdt", "ctc"}) {
    SCOPED_TRACE(head);
    testkit::ParakeetScript script;
    script.head = head;
    ModelPtr m;
    ASSERT_EQ(load_file(testkit::parakeet_scripted_gguf(script), dir, m), 0);
    SessionPtr s = open_session(m.get());
    const std::vector<float> pcm = tone(16000);
    const transcribe_run_params p = run_params();
    ASSERT_EQ(transcribe::parakeet::run(s.get(), pcm.data(), 16000, &p), 0);
    EXPECT_EQ(s->text, "hello world");
    EXPECT_TRUE(transcribe::dump_active());
    std::vector<std::string> names = {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.ff1",
                                      "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2", "enc.block.0.out",
                                      "enc.block.1.out", "enc.final", "dec.enc_out"};
    if (std::string(head) == "tdt")
      names.insert(names.end(), {"dec.embed.0", "dec.lstm.0.h.0", "dec.lstm.0.c.0", "dec.joint.0"});
    else
      names.insert(names.end(), {"dec.ctc.logprobs.0", "dec.ctc.logprobs"});
    for (const std::string& n : names) {
      EXPECT_TRUE(fs::exists(folder / (n + ".f32"))) << n;
      EXPECT_TRUE(fs::exists(folder / (n + ".json"))) << n;
    }
    // 13 encoder frames of 16 values.
    const std::string ff1 = read(folder / "enc.block.0.ff1.json");
    // Substring searches keep the test independent of the JSON layout. 16000 samples give 16000 /
    // 160 + 1 = 101 mel frames, and 101 / 8 rounded up is 13.
    EXPECT_NE(ff1.find("16"), std::string::npos) << ff1;
    EXPECT_NE(ff1.find("13"), std::string::npos) << ff1;
    EXPECT_NE(ff1.find("encoder.block0.ff1"), std::string::npos) << ff1;
    // Raw floats without a header: 13 * 16 * 4 = 832 bytes.
    EXPECT_EQ(fs::file_size(folder / "enc.final.f32"), 13u * 16u * 4u);
    // The graph keeps the builder's own names for the taps.
    EXPECT_FALSE(fs::exists(folder / "enc.block.0.after_ff1.f32"));
  }
  // With dumping on the joint hands out log-probabilities.
  std::vector<float> joint(23);
  std::ifstream data(folder / "dec.joint.0.f32", std::ios::binary);
  data.read(reinterpret_cast<char*>(joint.data()), static_cast<std::streamsize>(joint.size() * sizeof(float)));
  // A file shorter than 23 * 4 = 92 bytes sets the fail bit during the read and stops the test
  // before leftover zeros are summed.
  ASSERT_TRUE(data);
  double sum = 0.0;
  for (float x : joint) sum += std::exp(static_cast<double>(x));
  // One soft-max spans all 23 outputs, so their exponentials add up to 1.
  EXPECT_NEAR(sum, 1.0, 1e-4);
}

}  // namespace

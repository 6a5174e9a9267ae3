// GigaAM tensor dumps (the dump folder is read once per process, so this is
// a ctest entry of its own): front end, encoder and decoder taps with their
// shapes, and the batch items' suffixes.
#include "gigaam_test_util.hpp"

#include "dump.hpp"
#include "kit/engine/log_capture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace gigaam_test;
using testkit::GigaamHead;

// Runs a scripted model under each head with tensor dumping on, then checks which tap files appear
// and what shape each records. The folder comes from TRANSCRIBE_DUMP_DIR, which must be set. For
// each head a single run is checked first, then a batch of two whose taps carry an item suffix.
// expect_taps wants a .f32 and a .json file per tap and searches the JSON, loaded by read_text,
// for the shape.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void expect_taps(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& taps) {
  for (const auto& [name, shape] : taps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(folder / (name + ".f32")));
    const std::string json = read_text(folder / (name + ".json"));
    // The shape is matched as plain text, so spacing counts: one space after the colon and after
    // the comma.
    EXPECT_NE(json.find("\"shape\": " + shape), std::string::npos) << json;
  }
}

TEST(GigaamDumps, RunsWriteTheirTaps) {
  testkit::LogCapture log;
  const fs::path folder = std::getenv("TRANSCRIBE_DUMP_DIR");
  for (GigaamHead head : {GigaamHead::kCtc, GigaamHead::kRnnt}) {
    SCOPED_TRACE(head == GigaamHead::kCtc ? "ctc" : "rnnt");
    // Both heads write the encoder taps under the same names, so files left by the CTC pass would
    // let the RNN-T pass succeed without writing any.
    fs::remove_all(folder);
    fs::create_directories(folder);
    Scripted m(testkit::gigaam_scripted_gguf(head));
    ASSERT_TRUE(m.ok());
    // 8000 samples: 49 mel frames of 8 bands, 13 encoder frames of 16.
    ASSERT_EQ(m.run(tone(8000)), 0) << log.dump();
    EXPECT_TRUE(transcribe::dump_active());
    EXPECT_STREQ(transcribe_result_text(m.session), "привет мир");
    expect_taps(folder, {{"frontend.mel.out", "[8, 49]"},
                         {"enc.mel.in", "[8, 49]"},
                         {"enc.subsample.out", "[13, 16]"},
                         {"enc.block.0.after_attn", "[13, 16]"},
                         {"enc.block.0.after_conv", "[13, 16]"},
                         {"enc.block.0.out", "[13, 16]"},
                         {"enc.block.1.out", "[13, 16]"},
                         {"enc.out", "[16, 13]"},
                         {"dec.enc_out", "[13, 16]"}});
    if (head == GigaamHead::kCtc)
      expect_taps(folder, {{"ctc.logits.raw", "[13, 12]"}, {"ctc.log_probs", "[13, 12]"}});
    else
      expect_taps(folder, {{"rnnt.encoded", "[13, 16]"}});
    // 9600 samples give (9600 - 320) / 160 + 1 = 59 mel frames and (59 - 1) / 4 + 1 = 15 encoder
    // frames. The shorter item keeps its own 13 rows, so the batch taps are cut to each item's
    // length, not padded to the longest.
    const std::vector<float> a = tone(8000), b = tone(9600);
    const std::vector<const float*> pcm = {a.data(), b.data()};
    const std::vector<int32_t> n = {8000, 9600};
    ASSERT_EQ(transcribe::gigaam::run_batch(m.session, pcm.data(), n.data(), 2, nullptr), 0);
    expect_taps(folder, {{"dec.enc_out.b0", "[13, 16]"}, {"dec.enc_out.b1", "[15, 16]"}});
  }
}

}  // namespace

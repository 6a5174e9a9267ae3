// Switches read at session creation or once per process, each in a process
// of its own: no flash attention, and tensor dumps.
#include "arch/granite_nar/tests/nar_test_util.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace nar_test;

// Runs the tone clip with flash attention switched off by the environment. The switch may only
// change how attention is computed, so the text must equal what the default path gives.
TEST(NarNoFlash, SameText) {
  init_cpu_backends();
  // The variable has to be set by whoever starts the process; the assertion stops here, before a
  // model is loaded under the wrong setting.
  ASSERT_NE(std::getenv("TRANSCRIBE_NO_FLASH"), nullptr);
  Loaded m;
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m.nar()->flash);
  EXPECT_EQ(run(m, testkit::granite_nar_tone_clip()).text, "Hello world");
}

TEST(NarDumps, EveryTap) {
  init_cpu_backends();
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  ASSERT_NE(dir, nullptr);
  // Made before the model loads, so the directory is there when the run writes its taps; an
  // existing directory is accepted.
  std::filesystem::create_directories(dir);
  Loaded m;
  ASSERT_TRUE(m.ok());
  // Full logits replace the argmax path and give the same text.
  ASSERT_EQ(run(m, testkit::granite_nar_tone_clip()).text, "Hello world");
  // 1.3 s: 65 stacked frames of 16, 13 audio embeddings, 8 slots.
  const struct {
    const char* name;
    const char* group;
    // Element count, not bytes. The 21 rows of "dec.flat_embeds" are the 13 audio embeddings plus
    // the 8 slots; the projector taps hold 15 rows, more than the 13 embeddings used.
    size_t floats;
  } taps[] = {{"enc.mel.in", "encoder", 65 * 16},
              {"enc.input_linear.out", "encoder", 65 * 16},
              {"enc.block.0.post_ff1", "encoder", 65 * 16},
              {"enc.block.0.post_attn", "encoder", 65 * 16},
              {"enc.block.0.post_conv", "encoder", 65 * 16},
              {"enc.block.0.post_ff2", "encoder", 65 * 16},
              {"enc.block.0.out", "encoder", 65 * 16},
              {"enc.block.1.out", "encoder", 65 * 16},
              {"enc.block.2.out", "encoder", 65 * 16},
              {"enc.block.3.out", "encoder", 65 * 16},
              {"enc.ctc_logits", "encoder", 65 * 16},
              {"proj.qformer.out", "projector", 15 * 16},
              {"proj.out", "projector", 15 * 64},
              {"dec.flat_embeds", "decoder", 21 * 64},
              {"dec.text_logits", "decoder", 8 * testkit::kNarTokens}};
  for (const auto& t : taps) {
    // Names the tap in a failure message, as the assertions below are shared by the whole table.
    SCOPED_TRACE(t.name);
    const std::filesystem::path data = std::filesystem::path(dir) / (std::string(t.name) + ".f32");
    const std::filesystem::path shape = std::filesystem::path(dir) / (std::string(t.name) + ".json");
    ASSERT_TRUE(std::filesystem::exists(data));
    ASSERT_TRUE(std::filesystem::exists(shape));
    // An exact size proves raw floats with no header: "enc.mel.in" is 65 * 16 * 4 = 4160 bytes.
    EXPECT_EQ(std::filesystem::file_size(data), t.floats * sizeof(float));
    std::ifstream js(shape);
    const std::string text((std::istreambuf_iterator<char>(js)), std::istreambuf_iterator<char>());
    // The quotes are part of the search, so the group has to appear as a complete JSON string and
    // not inside a longer word.
    EXPECT_NE(text.find(std::string("\"") + t.group + "\""), std::string::npos) << text;
  }
}

}  // namespace

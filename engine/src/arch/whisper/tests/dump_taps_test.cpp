// The encoder's dump taps and the prompt pass's debug marks, in a process
// with TRANSCRIBE_DUMP_DIR set.
#include "graph_runner.hpp"

#include "dump.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace whisper_test;
namespace w = transcribe::whisper;

// A model with two encoder layers encodes one 60-frame window, and the files left in the dump
// folder are checked by name, shape and, for the positional table, by content. The folder must
// exist before dump_init runs, and dump_init must run before the first encode. A second encode
// then shows that only a first window is dumped. The last part builds prompt graphs without
// computing them and looks at their output flags.
testkit::WhisperFixture small() {
  testkit::WhisperFixture f = testkit::small_whisper_fixture();
  f.enc_layers = 2;
  return f;
}

TEST(WhisperDumps, FirstWindowWritesTheEncoderTaps) {
  testkit::init_cpu_only_backends();
  const fs::path folder = std::getenv("TRANSCRIBE_DUMP_DIR");
  // The whole folder is deleted, so the variable must name a directory kept for this test. Files
  // from an earlier run would otherwise satisfy the existence checks.
  fs::remove_all(folder);
  fs::create_directories(folder);
  ASSERT_TRUE(transcribe::dump_init());
  testkit::TempFolder dir;
  const testkit::GgufBuilder b = testkit::whisper_gguf(small());
  ModelPtr model;
  ASSERT_EQ(load_file(b, dir, model), 0);
  WhisperModel* m = as_whisper(model);
  SessionPtr session = open_session(m);
  WhisperSession* s = as_whisper(session);
  std::vector<float> mel(80 * 60, 0.5f);
  int T = 0;
  // The true argument marks the first window, which is what turns the taps on; the call further
  // down passes false.
  ASSERT_EQ(w::encode(*s, *m, mel.data(), 80, 60, true, &T), 0);
  for (const char* name : {"enc.mel.in", "enc.conv1.out", "enc.conv2.out", "enc.pos_emb", "enc.embed.out",
                           "enc.block.0.out", "enc.block.1.out", "enc.final"}) {
    EXPECT_TRUE(fs::exists(folder / (std::string(name) + ".f32"))) << name;
    EXPECT_TRUE(fs::exists(folder / (std::string(name) + ".json"))) << name;
  }
  std::ifstream json(folder / "enc.block.1.out.json");
  std::stringstream text;
  text << json.rdbuf();
  EXPECT_NE(text.str().find("\"stage\": \"encoder.block1.out\""), std::string::npos) << text.str();
  // Sixty frames are halved to 30 positions of width 32, written with the position count first,
  // the reverse of ggml's dimension order.
  EXPECT_NE(text.str().find("\"shape\": [30, 32]"), std::string::npos) << text.str();
  // The positional tap is a view of the table's first 30 columns.
  const std::vector<float> table = b.stored_values("enc.pos_emb.weight");
  std::vector<float> tap(30 * 32);
  std::ifstream data(folder / "enc.pos_emb.f32", std::ios::binary);
  data.read(reinterpret_cast<char*>(tap.data()), static_cast<std::streamsize>(tap.size() * sizeof(float)));
  // A read that ends early sets the stream's fail state, so a file with fewer than 960 floats is
  // caught here.
  ASSERT_TRUE(data);
  EXPECT_EQ(tap, std::vector<float>(table.begin(), table.begin() + 30 * 32));
  // Later windows write nothing new.
  fs::remove(folder / "enc.final.f32");
  ASSERT_EQ(w::encode(*s, *m, mel.data(), 80, 60, false, &T), 0);
  // The file was removed beforehand, so its presence now could only come from the second encode.
  EXPECT_FALSE(fs::exists(folder / "enc.final.f32"));

  // The prompt pass marks its debug tensors only from position 0.
  ASSERT_TRUE(w::kv_cache_init(s->kv, m->devices.primary, 16, T, 32, 1, GGML_TYPE_F32));
  for (int n_past : {0, 2}) {
    ASSERT_TRUE(w::ensure_compute_ctx(*s, 16u << 20));
    w::WhisperDecoderGraph g = w::build_decoder_kv(s->compute_ctx, m->weights, m->hparams, s->kv, 2, n_past, T, 0,
                                                   false, true);
    ASSERT_NE(g.graph, nullptr);
    // The output flag keeps the allocator from reusing a tensor's memory, so intermediate values
    // can still be read after compute.
    EXPECT_EQ((g.token_emb->flags & GGML_TENSOR_FLAG_OUTPUT) != 0, n_past == 0);
    EXPECT_EQ((g.block_outs[0]->flags & GGML_TENSOR_FLAG_OUTPUT) != 0, n_past == 0);
  }
}

}  // namespace

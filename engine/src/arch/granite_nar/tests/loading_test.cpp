// Loading non-autoregressive Granite files: every refusal with its status
// and message (nothing handed out), the blank-id fallback, a file without
// BPE head, table types, the capability defaults and the audio budget.
#include "arch/granite_nar/tests/nar_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <functional>

namespace {

using namespace nar_test;
using testkit::GgufBuilder;
using testkit::GraniteNarFixture;

// Each test starts from a small model file described by a GraniteNarFixture, changes the fixture
// before the file is built or the builder afterwards, and loads the result through load_file. The
// checks then compare the status, the captured log lines and the fields of the loaded model. Gtest
// makes a new fixture object for each test, so tests share neither folder nor model.
class NarLoading : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  testkit::TempFolder dir_;
};

TEST_F(NarLoading, RefusalsGiveTheirStatusAndMessage) {
  // The edits capture these key prefixes by reference, so the strings have to live as long as the
  // case table.
  const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
  struct Case {
    const char* what;
    std::function<void(GraniteNarFixture&)> fixture;
    // The edit works on the finished builder, so it can make one key contradict the tensors and
    // the other keys, which a changed fixture might carry along consistently.
    std::function<void(GgufBuilder&)> edit;
    std::string message;
  };
  // Messages quote both sides of a failed comparison. In the first case the list falls back to the
  // single entry -1, so its length 1 no longer matches the projector's count of 2. The zero cases
  // expect the "must be positive" message, so that check has to run before anything divides by
  // these values.
  const Case cases[] = {
      {"no layer indices for two layers", nullptr, [&](GgufBuilder& b) { b.drop_key(e + "layer_indices"); },
       "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
      {"llm dim", nullptr, [&](GgufBuilder& b) { b.u32(p + "llm_dim", 32); },
       "granite_nar: dec_hidden (64) != prj_llm_dim (32)"},
      {"layer indices type", nullptr, [&](GgufBuilder& b) { b.arr_str(e + "layer_indices", {"2", "-1"}); },
       "granite_nar: encoder.layer_indices wrong type"},
      {"ctc chars type", nullptr, [&](GgufBuilder& b) { b.arr_i32("stt.granite_nar.ctc_chars", {1, 2}); },
       "granite_nar: ctc_chars wrong type"},
      {"required key type", nullptr, [&](GgufBuilder& b) { b.u32(t + "rope_theta", 10000); },
       "granite_nar: required KV \"stt.granite_nar.text.rope_theta\" missing or wrong type"},
      {"required key missing", nullptr, [&](GgufBuilder& b) { b.drop_key("stt.frontend.window"); },
       "granite_nar: required KV \"stt.frontend.window\" missing or wrong type"},
      {"optional key type", nullptr, [&](GgufBuilder& b) { b.u32(t + "tie_word_embeddings", 1); },
       "granite_nar: optional KV \"stt.granite_nar.text.tie_word_embeddings\" has wrong type"},
      {"vocabulary size", nullptr, [&](GgufBuilder& b) { b.u32(t + "vocab_size", 300); },
       "granite_nar: tokenizer vocab (278) != dec_vocab_size (300)"},
      {"missing tensor", nullptr, [](GgufBuilder& b) { b.drop_tensor("prj.window_positions"); },
       "granite_nar: missing tensor \"prj.window_positions\""},
      {"misshaped tensor", nullptr, [](GgufBuilder& b) { b.set_extent("dec.blocks.1.attn.k.weight", 1, 16); },
       "granite_nar: tensor \"dec.blocks.1.attn.k.weight\" shape mismatch"},
      {"F16 table", nullptr, [](GgufBuilder& b) { b.set_type("prj.query", GGML_TYPE_F16); },
       "granite_nar: tensor \"prj.query\" type mismatch"},
      {"unreadable window", nullptr, [](GgufBuilder& b) { b.set_type("frontend.window", GGML_TYPE_F16); },
       "granite_nar: tensor \"frontend.window\" has type"},
      {"zero encoder heads", nullptr, [&](GgufBuilder& b) { b.u32(e + "n_heads", 0); },
       "granite_nar: encoder hparams must be positive"},
      {"context beyond the table", nullptr, [&](GgufBuilder& b) { b.u32(e + "context_size", 8); },
       "granite_nar: context_size (8) > max_pos_emb (6)"},
      {"rate 0", nullptr, [&](GgufBuilder& b) { b.u32(p + "downsample_rate", 0); },
       "granite_nar: projector hparams must be positive"},
      {"projector heads", nullptr, [&](GgufBuilder& b) { b.u32(p + "n_heads", 3); },
       "granite_nar: prj_hidden (16) not divisible by n_heads (3)"},
      {"zero kv heads", nullptr, [&](GgufBuilder& b) { b.u32(t + "n_kv_heads", 0); },
       "granite_nar: text hparams must be positive"},
      {"text head grouping", nullptr, [&](GgufBuilder& b) { b.u32(t + "n_kv_heads", 3); },
       "granite_nar: text n_heads (4) not divisible by n_kv_heads (3)"},
      {"encoder dim", nullptr, [&](GgufBuilder& b) { b.u32(p + "encoder_dim", 32); },
       "granite_nar: prj_encoder_dim (32) != encoder hidden (16)"},
      {"block 14 with rate 5", nullptr, [&](GgufBuilder& b) { b.u32(p + "block_size", 14); },
       "granite_nar: block_size (14) is not a multiple of downsample_rate (5)"},
      {"bpe head too wide", nullptr, [&](GgufBuilder& b) { b.u32(e + "bpe_output_dim", 280); },
       "granite_nar: bpe_output_dim (280) does not fit the vocabulary (278) with blank id 0"},
      {"bpe head too wide for blank 3", nullptr,
       [&](GgufBuilder& b) {
         // The edit leaves the head at 279 outputs. With blank 0 the classes shift down by one, so
         // 278 tokens plus the blank just fit and only 280 is refused. With blank 3 the classes
         // are token ids as they stand, and class 278 would lie past the last id 277.
         b.u32(e + "bpe_blank_id", 3);
       },
       "granite_nar: bpe_output_dim (279) does not fit the vocabulary (278) with blank id 3"},
      {"input dim", nullptr, [&](GgufBuilder& b) { b.u32(e + "input_dim", 18); },
       "granite_nar: encoder input_dim (18) != 2 * frontend num_mels (8)"},
      {"hop 0", nullptr, [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); },
       "granite_nar: frontend geometry does not fit (sample_rate 16000, n_fft 64, win_length 64, hop_length 0, "
       "num_mels 8)"},
      {"no filter bank for htk", nullptr, [](GgufBuilder& b) { b.drop_tensor("frontend.mel_filterbank"); },
       "granite_nar: frontend.mel_filterbank is required for mel_norm \"htk\" (the engine computes only Slaney filter "
       "banks)"},
      {"layer counts beyond the file", nullptr,
       [&](GgufBuilder& b) {
         // Each count still fits a signed 32-bit integer, but the three add up to 3221225472,
         // which does not. The expected message also means the counts are refused before a search
         // for single tensors could report a missing one.
         b.u32(e + "n_layers", 1u << 30);
         b.u32(p + "n_layers", 1u << 30);
         b.u32(t + "n_layers", 1u << 30);
       },
       "granite_nar: 1073741824 encoder, 1073741824 projector and 1073741824 text layers need more tensors than the "
       "file holds"},
  };
  // One capture serves the whole table, so it is cleared before each case; otherwise a line logged
  // by an earlier case could satisfy a later check.
  testkit::LogCapture log;
  for (const Case& c : cases) {
    // All cases fail on the same source lines, so the trace is what names the case in the output.
    SCOPED_TRACE(c.what);
    log.clear();
    GraniteNarFixture f;
    // Calling an empty std::function throws, so a case with nullptr here skips this step. The edit
    // has no such guard and must be set in each case.
    if (c.fixture) c.fixture(f);
    GgufBuilder b = testkit::granite_nar_gguf(f);
    c.edit(b);
    // Declared inside the loop, so the pointer starts null for each case and the null check below
    // speaks for this load alone.
    ModelPtr m;
    EXPECT_EQ(load_file(b, dir_, m), 4);
    EXPECT_EQ(m, nullptr);
    // A refusal is logged at level 3, while the notes of loads that succeed are looked up at level
    // 2.
    EXPECT_TRUE(log.has(3, c.message)) << log.dump();
  }
}

// Unlike the mistyped tie_word_embeddings above, a mistyped blank id does not stop the load. The
// value 0 also suits the fixture's head of 279 outputs, which another blank id would make too
// wide.
TEST_F(NarLoading, BlankIdFallsBackToZero) {
  for (auto blank : {GraniteNarFixture::Blank::kAbsent, GraniteNarFixture::Blank::kMistyped}) {
    testkit::LogCapture log;
    GraniteNarFixture f;
    f.blank = blank;
    ModelPtr m;
    // This has to be an ASSERT, since the next line dereferences the model and a failed load
    // leaves none.
    ASSERT_EQ(load_file(testkit::granite_nar_gguf(f), dir_, m), 0) << log.dump();
    EXPECT_EQ(as_nar(m)->hparams.bpe_blank_id, 0);
    const char* line = blank == GraniteNarFixture::Blank::kAbsent
                           ? "granite_nar: stt.granite_nar.encoder.bpe_blank_id is absent; blank id 0"
                           : "granite_nar: stt.granite_nar.encoder.bpe_blank_id has wrong type; blank id 0";
    EXPECT_TRUE(log.has(2, line)) << log.dump();
    // The fallback must not be reported as an error as well, so the key may not turn up at level
    // 3.
    EXPECT_FALSE(log.has(3, "bpe_blank_id")) << log.dump();
  }
}

TEST_F(NarLoading, FileShapesThatLoad) {
  {
    // No BPE head: no "enc.ctc_bpe" tensors are read (the file has none).
    GraniteNarFixture f;
    // A width of 0 stands for a file without the head and is not refused as a bad size; the weight
    // pointer then stays null.
    f.bpe_output_dim = 0;
    ModelPtr m;
    ASSERT_EQ(load_file(testkit::granite_nar_gguf(f), dir_, m), 0);
    EXPECT_EQ(as_nar(m)->weights.enc.bpe_w, nullptr);
  }
  {
    // No layer indices: the last layer alone; BF16 tables; no stored
    // window; no character list; a computed Slaney bank.
    GraniteNarFixture f;
    // Reset before the file is built, so the projector's layer count agrees with the single
    // default entry. Dropping the key from the finished file gives the mismatch of the first
    // refusal case.
    f.layer_indices.reset();
    // BF16 is accepted for the tables, whereas the refusal cases show F16 rejected for the same
    // prj.query.
    f.table = GGML_TYPE_BF16;
    f.store_window = false;
    f.ctc_chars = false;
    GgufBuilder b = testkit::granite_nar_gguf(f);
    // These two edits belong together: without a stored filter bank only the Slaney norm loads,
    // and "htk" is refused.
    b.drop_tensor("frontend.mel_filterbank");
    b.str("stt.frontend.mel_norm", "slaney");
    ModelPtr m;
    testkit::LogCapture log;
    ASSERT_EQ(load_file(b, dir_, m), 0) << log.dump();
    EXPECT_EQ(as_nar(m)->hparams.layer_indices, std::vector<int32_t>{-1});
    EXPECT_EQ(as_nar(m)->weights.proj.query->type, GGML_TYPE_BF16);
  }
}

TEST_F(NarLoading, CapabilitiesBudgetAndVariant) {
  GraniteNarFixture f;
  // The position count sets the audio limit: 4096 less the 256 reserved leaves 3840, at 3
  // embeddings a block that is 1280 blocks, and at 300 ms each they make 384000 ms.
  f.positions = 4096;
  GgufBuilder b = testkit::granite_nar_gguf(f);
  // The file claims both capabilities, yet both must read 0 after loading, with a warning in the
  // log.
  b.boolean("stt.capability.translate", true);
  b.boolean("stt.capability.lang_detect", true);
  testkit::LogCapture log;
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir_, m), 0) << log.dump();
  const GraniteNarModel* nar = as_nar(m);
  EXPECT_EQ(nar->caps.native_sample_rate, 16000);
  EXPECT_EQ(nar->caps.max_timestamp_kind, 0);
  EXPECT_EQ(nar->caps.supports_translate, 0);
  EXPECT_EQ(nar->caps.supports_language_detect, 0);
  EXPECT_TRUE(log.has(2, "granite_nar: translation and language detection capabilities ignored")) << log.dump();
  EXPECT_NE(nar->features & 8u, 0u);
  // ((4096 - 256) / 3) blocks of 15 stacked frames of 20 ms.
  EXPECT_EQ(nar->caps.max_audio_ms, 384000);
  EXPECT_EQ(nar->budget.present, 1);
  // A block of 300 ms yields 3 audio embeddings, hence 100 ms for each.
  EXPECT_DOUBLE_EQ(nar->budget.ms_per_audio_token, 100.0);
  EXPECT_EQ(nar->budget.prompt_reserve, 0);
  EXPECT_EQ(nar->budget.output_reserve, 256);
  // The 16 is the width of one text head, hidden size 64 over 4 heads; the product is 128.
  EXPECT_EQ(nar->budget.kv_values_per_token, 2 * 2 * 2 * 16);
  EXPECT_EQ(nar->variant, "granite-speech-nar");
  EXPECT_EQ(nar->hparams.eos_id, testkit::kNarEos);
  EXPECT_EQ(nar->hparams.bos_id, testkit::kNarBos);
  // The first load passed no variant and got the family's default name; a name given by the caller
  // must be kept instead.
  ModelPtr named;
  ASSERT_EQ(load_file(testkit::granite_nar_gguf(), dir_, named, "granite-nar-small"), 0);
  EXPECT_EQ(named->variant, "granite-nar-small");
}

}  // namespace

// Loading realtime Voxtral files: the keys and their checks, the tensors,
// the front end, the token record and the capabilities.
#include "vr_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <functional>

namespace {

using namespace vr_test;
using testkit::GgufBuilder;

constexpr const char* kE = "stt.voxtral_realtime.encoder.";
constexpr const char* kD = "stt.voxtral_realtime.decoder.";
constexpr const char* kP = "stt.voxtral_realtime.projector.";

// Joins a section prefix and a short name, so key(kE, "n_kv_heads") gives
// "stt.voxtral_realtime.encoder.n_kv_heads".
std::string key(const char* prefix, const char* name) { return std::string(prefix) + name; }

// Backends are initialised before each test body, ahead of any load. gtest builds a new fixture
// object per test, so the folder is shared by the cases inside one test but not between tests.
class VrLoading : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  testkit::TempFolder dir;
};

TEST_F(VrLoading, ValidFileLoadsWithFamilyDefaults) {
  testkit::LogCapture log;
  ModelPtr m;
  // The captured log is printed on failure, since the status alone does not tell which check
  // refused the file.
  ASSERT_EQ(load_file(testkit::voxtral_realtime_gguf(), dir, m), 0) << log.dump();
  vr::Model* model = as_vr(m);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->variant, "voxtral-mini-4b-realtime-2602");
  EXPECT_EQ(model->bos_id, testkit::kVrBos);
  EXPECT_EQ(model->eos_id, testkit::kVrEos);
  EXPECT_EQ(model->streaming_pad_id, testkit::kVrPad);
  EXPECT_EQ(model->n_left_pad_tokens, 32);
  EXPECT_EQ(model->hparams.n_vocab, testkit::kVrVocab);
  EXPECT_EQ(model->caps.native_sample_rate, 16000);
  EXPECT_EQ(model->caps.supports_streaming, 1);
  EXPECT_EQ(model->caps.supports_spec_decode, 1);
  EXPECT_EQ(model->caps.supports_translate, 0);
  EXPECT_EQ(model->caps.supports_language_detect, 0);
  EXPECT_EQ(model->caps.max_audio_ms, 0);
  EXPECT_NE(model->features & 8u, 0u);
  ASSERT_EQ(model->weights.dec_layers.size(), 2u);
  for (const vr::DecoderLayer& l : model->weights.dec_layers) {
    ASSERT_NE(l.gate_up, nullptr);
    // The file stores the gate and up weights separately, while the loaded layer holds them in one
    // tensor, so its second extent is twice the intermediate size. This is why the two must share
    // a data type, which the refusal cases test.
    EXPECT_EQ(l.gate_up->ne[1], 2 * model->hparams.intermediate_size);
  }
  EXPECT_TRUE(model->mel_frontend != nullptr);
}

// Files that load, and what they leave.
TEST_F(VrLoading, VariantsThatLoad) {
  // Each case edits a valid file through mutate and inspects the loaded model through check. A
  // null mutate is a marker as well: it selects the fixture that stores the front-end tables.
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> mutate;
    std::function<void(const vr::Model&)> check;
  };
  // A mutation must leave the file consistent. Reducing the decoder to one key/value head
  // therefore also shrinks the k and v weights of both layers to 8, or the tensor shapes would no
  // longer fit the keys.
  const Case cases[] = {
      {"no pad key gives 32", [](GgufBuilder& b) { b.drop_key("stt.voxtral_realtime.streaming_pad_token_id"); },
       [](const vr::Model& m) { EXPECT_EQ(m.streaming_pad_id, 32); }},
      {"tie key absent", [](GgufBuilder& b) { b.drop_key(key(kD, "tie_word_embeddings")); },
       [](const vr::Model& m) { EXPECT_TRUE(m.hparams.tie_word_embeddings); }},
      {"swish in both stacks",
       [](GgufBuilder& b) {
         // For this case loading is the whole test, so its check is empty.
         b.str(key(kE, "hidden_act"), "swish");
         b.str(key(kD, "hidden_act"), "swish");
       },
       [](const vr::Model&) {}},
      {"grouped decoder heads", [](GgufBuilder& b) { b.u32(key(kD, "n_kv_heads"), 1).set_extent("dec.blocks.0.attn.k.weight", 1, 8).set_extent("dec.blocks.0.attn.v.weight", 1, 8).set_extent("dec.blocks.1.attn.k.weight", 1, 8).set_extent("dec.blocks.1.attn.v.weight", 1, 8); },
       [](const vr::Model& m) { EXPECT_EQ(m.hparams.dec_n_kv_heads, 1); }},
      {"variant key", [](GgufBuilder& b) { b.str("stt.variant", "tiny-rt"); },
       [](const vr::Model& m) { EXPECT_EQ(m.variant, "tiny-rt"); }},
      {"translation claimed by the file is cleared",
       [](GgufBuilder& b) {
         // The file's own claims must not reach the capabilities: both flags are set to true here
         // and have to read 0 after loading.
         b.boolean("stt.capability.translate", true);
         b.boolean("stt.capability.lang_detect", true);
       },
       [](const vr::Model& m) {
         EXPECT_EQ(m.caps.supports_translate, 0);
         EXPECT_EQ(m.caps.supports_language_detect, 0);
       }},
      {"front-end tables stored", nullptr, [](const vr::Model& m) {
         // The stored tables are taken over at full size: 201 values for each of the 16 mel bins,
         // and 400 window samples.
         EXPECT_EQ(m.mel_frontend->config.mel_filterbank.size(), 201u * 16u);
         EXPECT_EQ(m.mel_frontend->config.window_values.size(), 400u);
       }},
      {"front-end tables computed", [](GgufBuilder&) {}, [](const vr::Model& m) {
         // With no stored table the config stays empty, and the front end must have filled its own
         // filterbank instead.
         EXPECT_TRUE(m.mel_frontend->config.mel_filterbank.empty());
         EXPECT_FALSE(m.mel_frontend->filterbank.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::VoxtralRealtimeFixture f;
    // Only a null mutate turns the stored tables on. The "computed" case passes an empty lambda,
    // which is not null, and so gets a file without them.
    f.stored_filterbank = f.stored_window = c.mutate == nullptr;
    GgufBuilder b = testkit::voxtral_realtime_gguf(f);
    // Calling an empty std::function throws, so the null marker has to be skipped.
    if (c.mutate) c.mutate(b);
    testkit::LogCapture log;
    ModelPtr m;
    ASSERT_EQ(load_file(b, dir, m), 0) << log.dump();
    c.check(*as_vr(m));
  }
}

TEST_F(VrLoading, RefusalsNameTheirCause) {
  // The message is text looked for in the error log, and several entries give only a fragment of
  // the line.
  struct Case {
    const char* message;
    std::function<void(GgufBuilder&)> mutate;
  };
  // Where checks overlap, a mutation keeps the other keys consistent so that the intended check is
  // the one reached. A downsample factor of 513 also sets the projector input to 32 * 513,
  // otherwise the product check could refuse the file. Limits are tried just past the edge: id 291
  // is the first outside a vocabulary of 291, and 31 is one above the largest default delay. The
  // gate/up cases alter layer 1, the last of the two decoder layers, so a check of layer 0 alone
  // would not pass.
  const Case cases[] = {
      {"voxtral_realtime: encoder hparams must be positive", [](GgufBuilder& b) { b.u32(key(kE, "sliding_window"), 0); }},
      {"voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)",
       [](GgufBuilder& b) { b.u32(key(kE, "n_kv_heads"), 1); }},
      {"voxtral_realtime: projector input_dim (32) != enc_d_model*downsample (64)",
       [](GgufBuilder& b) { b.u32(key(kP, "input_dim"), 32); }},
      {"voxtral_realtime: decoder hparams must be positive", [](GgufBuilder& b) { b.u32(key(kD, "head_dim"), 0); }},
      {"voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)",
       [](GgufBuilder& b) { b.u32(key(kD, "n_kv_heads"), 3); }},
      {"voxtral_realtime: decoder expects tied lm_head",
       [](GgufBuilder& b) { b.boolean(key(kD, "tie_word_embeddings"), false); }},
      {"voxtral_realtime: unsupported decoder hidden_act \"gelu\"",
       [](GgufBuilder& b) { b.str(key(kD, "hidden_act"), "gelu"); }},
      {"voxtral_realtime: unsupported encoder hidden_act \"relu\"",
       [](GgufBuilder& b) { b.str(key(kE, "hidden_act"), "relu"); }},
      {"voxtral_realtime: unsupported projector hidden_act \"silu\"",
       [](GgufBuilder& b) { b.str(key(kP, "hidden_act"), "silu"); }},
      {"voxtral_realtime: time_embed_dim (16) != dec_hidden (32)",
       [](GgufBuilder& b) { b.u32("stt.voxtral_realtime.time.embed_dim", 16); }},
      {"voxtral_realtime: unsupported frontend type \"fbank\"",
       [](GgufBuilder& b) { b.str("stt.frontend.type", "fbank"); }},
      {"voxtral_realtime: streaming_pad_token_id wrong type",
       [](GgufBuilder& b) { b.retype_key("stt.voxtral_realtime.streaming_pad_token_id", GGUF_TYPE_INT32); }},
      {"required KV \"stt.voxtral_realtime.decoder.vocab_size\" missing",
       [](GgufBuilder& b) { b.drop_key(key(kD, "vocab_size")); }},
      {"required KV \"stt.frontend.global_log_mel_max\" missing",
       [](GgufBuilder& b) { b.drop_key("stt.frontend.global_log_mel_max"); }},
      {"voxtral_realtime: tokenizer vocab (291) != decoder vocab_size (300)",
       [](GgufBuilder& b) { b.u32(key(kD, "vocab_size"), 300); }},
      {"voxtral_realtime: tokenizer missing bos/eos id", [](GgufBuilder& b) { b.drop_key("tokenizer.ggml.bos_token_id"); }},
      {"voxtral_realtime: tokenizer missing bos/eos id", [](GgufBuilder& b) { b.drop_key("tokenizer.ggml.eos_token_id"); }},
      {"\"enc.conv.0.weight\" type mismatch", [](GgufBuilder& b) { b.set_type("enc.conv.0.weight", GGML_TYPE_BF16); }},
      {"voxtral_realtime: enc ffn gate/up dtype mismatch at layer 1",
       [](GgufBuilder& b) { b.set_type("enc.blocks.1.ffn.gate.weight", GGML_TYPE_F16); }},
      {"voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1",
       [](GgufBuilder& b) { b.set_type("dec.blocks.1.ffn.up.weight", GGML_TYPE_Q8_0); }},
      {"\"dec.time_embed.inv_freq\" shape mismatch", [](GgufBuilder& b) { b.set_extent("dec.time_embed.inv_freq", 0, 8); }},
      {"\"frontend.mel_filterbank\" has 100 elements",
       [](GgufBuilder& b) { b.tensor_values("frontend.mel_filterbank", GGML_TYPE_F32, {100}, std::vector<float>(100, 0.1f)); }},
      // Values the graphs divide by, index with or size buffers from.
      {"voxtral_realtime: downsample_factor 0 outside 1..512",
       [](GgufBuilder& b) { b.u32(key(kP, "downsample_factor"), 0).u32(key(kP, "input_dim"), 0); }},
      {"voxtral_realtime: downsample_factor 513 outside 1..512",
       [](GgufBuilder& b) { b.u32(key(kP, "downsample_factor"), 513).u32(key(kP, "input_dim"), 32 * 513); }},
      {"voxtral_realtime: audio_length_per_tok 0 must be at least 1",
       [](GgufBuilder& b) { b.u32(key(kP, "audio_length_per_tok"), 0); }},
      {"voxtral_realtime: streaming_pad_token_id 291 is outside the vocabulary (291)",
       [](GgufBuilder& b) { b.u32("stt.voxtral_realtime.streaming_pad_token_id", 291); }},
      {"voxtral_realtime: bos/eos id outside the vocabulary (291)",
       [](GgufBuilder& b) { b.u32("tokenizer.ggml.eos_token_id", 5000); }},
      {"voxtral_realtime: frontend num_mels (20) != encoder num_mel_bins (16)",
       [](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 20); }},
      {"voxtral_realtime: frontend geometry invalid", [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 0); }},
      {"voxtral_realtime: frontend geometry invalid", [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 401); }},
      {"voxtral_realtime: decoder sliding_window must be at least 1",
       [](GgufBuilder& b) { b.u32(key(kD, "sliding_window"), 0); }},
      {"voxtral_realtime: default_num_delay_tokens 31 exceeds 30",
       [](GgufBuilder& b) { b.u32("stt.voxtral_realtime.time.default_num_delay_tokens", 31); }},
      {"need more tensors than the file holds", [](GgufBuilder& b) { b.u32(key(kD, "n_layers"), 100000000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new valid file is built for each case, so its own mutation is the only reason to be
    // refused.
    GgufBuilder b = testkit::voxtral_realtime_gguf();
    c.mutate(b);
    testkit::LogCapture log;
    ModelPtr m;
    // These refusals share one status code, which makes the logged message the only proof of which
    // check fired.
    EXPECT_EQ(load_file(b, dir, m), TRANSCRIBE_ERR_GGUF_LOAD) << log.dump();
    // A failed load must leave the handle null, so a caller never receives a partly loaded model.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
}

TEST_F(VrLoading, SessionsStartWithTheirCacheAndNoScales) {
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::voxtral_realtime_gguf(), dir, m), 0);
  // Type 1 selects an F32 cache and type 0 gives F16; the slot count is 2048 either way.
  for (int32_t kv_type : {0, 1}) {
    SessionPtr s = open_session(m.get(), kv_type);
    vr::Session* vs = as_vr(s);
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(vs->kv.n_ctx, 2048);
    EXPECT_EQ(vs->kv.k->type, kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16);
    // Since 0 is a valid delay, -1 marks that no scales have been computed. The first ada_scale
    // call therefore cannot mistake the initial state for a match.
    EXPECT_EQ(vs->ada_delay, -1);
    EXPECT_EQ(vs->ada_scales, nullptr);
  }
  transcribe_session* other = nullptr;
  testkit::LogCapture log;
  // A plain base model does not belong to this family. init_context has to refuse it with an
  // argument error and leave the output pointer null.
  transcribe_model foreign;
  EXPECT_EQ(vr::init_context(&foreign, nullptr, &other), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(other, nullptr);
}

}  // namespace

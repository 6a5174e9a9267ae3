// Loading Canary-Qwen files: the valid fixture and its variants, every
// refusal with its message (nothing left allocated under the sanitizers),
// the chat template, the weight rewrites and the session.
#include "cq_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using namespace cq_test;
using testkit::kChatTokens;

// Builds small GGUF files with a GgufBuilder, loads them with load_cq and inspects the model, the
// session or the captured log. The two table tests work in stages: a case may change the fixture
// before the file is built, then edit keys or tensors of the finished builder, and after loading
// its result is checked. These prefixes shorten the key names that the edits use.
const std::string E = "stt.canary_qwen.encoder.";
const std::string P = "stt.canary_qwen.perception.";
const std::string D = "stt.canary_qwen.decoder.";

// Backends are initialised before each test because loading places the weights on one, and every
// test gets its own folder.
class CqLoading : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  testkit::TempFolder dir;
};

// Pins what an unchanged fixture yields: capabilities, token ids, frontend settings and the
// weights made ready at load. The variants and refusals below each depart from this file.
TEST_F(CqLoading, ValidFileLoadsWithFamilyDefaults) {
  testkit::LogCapture log;
  ModelPtr model;
  ASSERT_EQ(load_cq(testkit::canary_qwen_gguf(), dir, model), 0) << log.dump();
  const CanaryQwenModel* m = as_cq(model);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "canary-qwen-2.5b");
  EXPECT_EQ(m->backend_name, "CPU");
  EXPECT_EQ(m->caps.native_sample_rate, 16000);
  EXPECT_EQ(m->caps.max_timestamp_kind, 0);
  EXPECT_EQ(m->caps.supports_translate, 0);
  EXPECT_EQ(m->features, transcribe::kFamilyFeatures);
  EXPECT_GT(m->load_us, 0);
  // The default fixture has one encoder block and two decoder layers; the tensor counts in the
  // rewrite test follow from these numbers.
  EXPECT_EQ(m->weights.encoder.blocks.size(), 1u);
  EXPECT_EQ(m->weights.layers.size(), 2u);
  EXPECT_EQ(m->hparams.eos_id, testkit::kChatEos);
  EXPECT_EQ(m->hparams.n_vocab, kChatTokens);
  EXPECT_EQ(m->hparams.audio_locator_id, testkit::kCanaryQwenLocator);
  EXPECT_EQ(m->im_start_id, testkit::kChatImStart);
  EXPECT_EQ(m->im_end_id, testkit::kChatImEnd);
  EXPECT_GE(m->user_id, 0);
  EXPECT_GE(m->assistant_id, 0);
  // Has to be an ASSERT, since the next lines dereference the optional.
  ASSERT_TRUE(m->frontend.has_value());
  EXPECT_EQ(m->frontend->config.window, "hann_symmetric");
  EXPECT_EQ(m->frontend->config.n_mels, 128);
  // 512 positions: 224 encoder frames of 80 ms.
  EXPECT_EQ(m->caps.max_audio_ms, 224 * 80);
  // The length limit above is 224 * 80 = 17920 ms, which leaves 512 - 224 = 288 positions for
  // everything other than audio. A file with just 288 positions accordingly reports 0, as one of
  // the variants checks.
  EXPECT_DOUBLE_EQ(m->budget.ms_per_audio_token, 80.0);
  // The packed gate and up matrix exists after a plain load too, on every layer, not just under
  // the settings of the rewrite test.
  for (const auto& l : m->weights.layers) EXPECT_NE(l.gate_up, nullptr);
  for (const auto& b : m->weights.encoder.blocks) {
    EXPECT_NE(b.conv_bn_scale, nullptr);
    EXPECT_NE(b.conv_bn_shift, nullptr);
  }
}

// The template's text pieces are tokenized separately and the marker ids are put in between.
// Encoding the joined text could let BPE merge across a boundary and give other ids, so the
// expected lists are assembled the same way.
TEST_F(CqLoading, ChatTemplateEncodesEachPieceByItself) {
  ModelPtr model;
  ASSERT_EQ(load_cq(testkit::canary_qwen_gguf(), dir, model), 0);
  const CanaryQwenModel* m = as_cq(model);
  auto encode = [&](const char* text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(m->tokenizer_.encode(text, ids), 0);
    return ids;
  };
  // The prefix is the start marker followed by the user turn up to where the audio begins.
  std::vector<int32_t> prefix{testkit::kChatImStart};
  for (int32_t id : encode("user\nTranscribe the following: ")) prefix.push_back(id);
  // The suffix closes the user turn and opens the assistant's: end marker, line feed, start
  // marker, then the role line after which the answer is generated.
  std::vector<int32_t> suffix{testkit::kChatImEnd};
  for (int32_t id : encode("\n")) suffix.push_back(id);
  suffix.push_back(testkit::kChatImStart);
  for (int32_t id : encode("assistant\n")) suffix.push_back(id);
  EXPECT_EQ(m->prefix_ids, prefix);
  EXPECT_EQ(m->suffix_ids, suffix);
  // Decoding starts at the second id, skipping the start marker, so only the text piece is
  // compared.
  EXPECT_EQ(m->tokenizer_.decode(m->prefix_ids.data() + 1, static_cast<int>(m->prefix_ids.size()) - 1),
            "user\nTranscribe the following: ");
  // The last prompt id is the line feed the scripted files start from.
  EXPECT_EQ(m->suffix_ids.back(), 10);
  const std::vector<int32_t> prompt = transcribe::canary_qwen::build_prompt(*m, 3);
  EXPECT_EQ(prompt.size(), prefix.size() + 3 + suffix.size());
  // With three audio frames the locators fill the indices from prefix.size() to prefix.size() + 2;
  // this looks at the middle one.
  EXPECT_EQ(prompt[prefix.size() + 1], testkit::kCanaryQwenLocator);
}

// Files that differ from the default yet must still load, each with a check of the value that
// results.
TEST_F(CqLoading, VariantsThatLoad) {
  struct Case {
    const char* what;
    std::function<void(CanaryQwenFixture&)> fixture;
    std::function<void(GgufBuilder&)> mutate;
    // The check is handed the log as well, because a load can succeed and still report an error,
    // as it does when output_dim is absent.
    std::function<void(const CanaryQwenModel&, const testkit::LogCapture&)> check;
  };
  // Placeholders for a stage that a case does not use; an empty std::function would throw when
  // called.
  const auto none = [](CanaryQwenFixture&) {};
  const auto keep = [](GgufBuilder&) {};
  const std::vector<Case> cases = {
      {"named variant", [](CanaryQwenFixture& f) { f.variant = "canary-qwen-test"; }, keep,
       [](const CanaryQwenModel& m, const testkit::LogCapture&) { EXPECT_EQ(m.variant, "canary-qwen-test"); }},
      {"locator as INT32", none, [](GgufBuilder& b) { b.i32(P + "audio_locator_id", testkit::kCanaryQwenLocator); },
       [](const CanaryQwenModel& m, const testkit::LogCapture&) {
         // The fixture's id must come through unchanged when the key is stored as a signed
         // integer; the refusals show that a string or a float is not accepted.
         EXPECT_EQ(m.hparams.audio_locator_id, testkit::kCanaryQwenLocator);
       }},
      {"no output_dim", none, [](GgufBuilder& b) { b.drop_key(P + "output_dim"); },
       [](const CanaryQwenModel& m, const testkit::LogCapture& log) {
         // Without the key the loaded value is 16, equal to the decoder's hidden size, which is
         // the one value that the check on output_dim accepts.
         EXPECT_EQ(m.hparams.output_dim, 16);
         // The missing key is logged as an error exactly once even though the load succeeds, so an
         // error line alone does not mean a refused file.
         EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, "required KV \"stt.canary_qwen.perception.output_dim\""), 1u)
             << log.dump();
       }},
      {"no tie_word_embeddings", none, [](GgufBuilder& b) { b.drop_key(D + "tie_word_embeddings"); },
       [](const CanaryQwenModel& m, const testkit::LogCapture&) { EXPECT_TRUE(m.hparams.tie_word_embeddings); }},
      {"288 positions", none, [](GgufBuilder& b) { b.u32(D + "max_position_embeddings", 288); },
       [](const CanaryQwenModel& m, const testkit::LogCapture&) { EXPECT_EQ(m.caps.max_audio_ms, 0); }},
      {"Q8_0 decoder where rows allow", [](CanaryQwenFixture& f) { f.matrix = GGML_TYPE_Q8_0; }, keep,
       [](const CanaryQwenModel& m, const testkit::LogCapture&) {
         // Q8_0 stores values in blocks of 32, so a row must be a multiple of 32 long. Rows of the
         // hidden width, 16, cannot take it, while those of ffn_down are as long as the
         // feed-forward width. The type also has to survive loading: such weights are not promoted
         // to F32.
         EXPECT_EQ(m.weights.layers[0].ffn_down->type, GGML_TYPE_Q8_0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CanaryQwenFixture f;
    // Fixture changes come first because they decide the tensor shapes and types that get built.
    // The later mutation edits the finished builder, so a changed key does not resize any tensor.
    c.fixture(f);
    GgufBuilder b = testkit::canary_qwen_gguf(f);
    c.mutate(b);
    ModelPtr model;
    // A capture per case keeps the counts from including lines logged by the cases before it.
    testkit::LogCapture log;
    ASSERT_EQ(load_cq(b, dir, model), 0) << log.dump();
    c.check(*as_cq(model), log);
  }
}

// Whatever the cause, a refusal has to give the same status, leave the model pointer null and log
// the expected text. A case should break only the rule it names, or an earlier check would answer
// first.
TEST_F(CqLoading, RefusalsNameTheirCause) {
  struct Case {
    // May be just a part of the logged line: the last two cases give no more than a tensor name.
    const char* message;
    std::function<void(CanaryQwenFixture&)> fixture;
    std::function<void(GgufBuilder&)> mutate;
  };
  const auto none = [](CanaryQwenFixture&) {};
  const auto keep = [](GgufBuilder&) {};
  // Several values sit right at a limit. The ids run from 0 to 276, so locator 277 is the first
  // one outside. A head_dim of 4 makes 2 * 4 = 8 instead of the hidden 16, while the head counts
  // still divide. A layer count of 1u << 31 is one more than an int can hold, whereas 1u << 30
  // fits and is refused because the file has far fewer tensors than it would need.
  const std::vector<Case> cases = {
      {"canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)", none,
       [](GgufBuilder& b) { b.u32(E + "subsampling_factor", 4); }},
      {"canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)", none,
       [](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 80); }},
      {"canary_qwen: dec.n_heads (2) must be divisible by dec.n_kv_heads (0)", none,
       [](GgufBuilder& b) { b.u32(D + "n_kv_heads", 0); }},
      {"canary_qwen: dec.n_heads (2) must be divisible by dec.n_kv_heads (3)", none,
       [](GgufBuilder& b) { b.u32(D + "n_kv_heads", 3); }},
      {"canary_qwen: dec.n_heads(2) * dec.head_dim(4) != dec.hidden(16)", none,
       [](GgufBuilder& b) { b.u32(D + "head_dim", 4); }},
      {"canary_qwen: perception.output_dim(8) must equal dec.hidden(16) for direct concat into LM embedding stream",
       none, [](GgufBuilder& b) { b.u32(P + "output_dim", 8); }},
      {"canary_qwen: audio_locator_id must be >= 0", none, [](GgufBuilder& b) { b.i32(P + "audio_locator_id", -1); }},
      {"canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id", none,
       [](GgufBuilder& b) { b.str(P + "audio_locator_id", "274"); }},
      {"canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id", none,
       [](GgufBuilder& b) { b.f32(P + "audio_locator_id", 274.0f); }},
      {"canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id", none,
       [](GgufBuilder& b) { b.drop_key(P + "audio_locator_id"); }},
      {"canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type", none,
       [](GgufBuilder& b) { b.u32(D + "tie_word_embeddings", 1); }},
      {"canary_qwen: required KV \"stt.canary_qwen.decoder.rope_theta\" missing or wrong type", none,
       [](GgufBuilder& b) { b.drop_key(D + "rope_theta"); }},
      {"canary_qwen: required KV \"stt.frontend.pad_mode\" missing or wrong type", none,
       [](GgufBuilder& b) { b.u32("stt.frontend.pad_mode", 1); }},
      {"canary_qwen: tokenizer vocab (277) != decoder vocab_size (278)", none,
       [](GgufBuilder& b) { b.u32(D + "vocab_size", kChatTokens + 1); }},
      {"canary_qwen: GGUF tokenizer has no eos_token_id", none,
       [](GgufBuilder& b) { b.drop_key("tokenizer.ggml.eos_token_id"); }},
      {"canary_qwen: chat-template piece \"<|im_start|>\" not in tokenizer",
       [](CanaryQwenFixture& f) { f.leave_out = {"<|im_start|>"}; }, keep},
      {"canary_qwen: chat-template piece \"<|im_end|>\" not in tokenizer",
       [](CanaryQwenFixture& f) { f.leave_out = {"<|im_end|>"}; }, keep},
      {"canary_qwen: chat-template piece \"user\" not in tokenizer",
       [](CanaryQwenFixture& f) { f.leave_out = {"user"}; }, keep},
      {"canary_qwen: chat-template piece \"assistant\" not in tokenizer",
       [](CanaryQwenFixture& f) { f.leave_out = {"assistant"}; }, keep},
      {"canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time",
       [](CanaryQwenFixture& f) { f.merges = false; }, keep},
      // Sizes that would divide by zero, shape nothing or index past the
      // token table.
      {"canary_qwen: encoder hparams must be positive", none, [](GgufBuilder& b) { b.u32(E + "n_heads", 0); }},
      {"canary_qwen: encoder conv_kernel (4) must be odd", none, [](GgufBuilder& b) { b.u32(E + "conv_kernel", 4); }},
      {"canary_qwen: encoder d_model (16) not divisible by n_heads (3)", none,
       [](GgufBuilder& b) { b.u32(E + "n_heads", 3); }},
      {"canary_qwen: audio_locator_id 277 is outside the vocabulary (277)", none,
       [](GgufBuilder& b) { b.u32(P + "audio_locator_id", kChatTokens); }},
      {"canary_qwen: decoder hparams must be positive (and head_dim even)", none,
       [](GgufBuilder& b) {
         // Three keys move together so that only the odd head_dim is wrong: 2 heads * 7 = 14 still
         // equals the hidden size, and output_dim follows it to 14. With head_dim changed alone,
         // the test of that product would fail as well.
         b.u32(D + "hidden_size", 14);
         b.u32(D + "head_dim", 7);
         b.u32(P + "output_dim", 14);
       }},
      {"canary_qwen: decoder hparams must be positive (and head_dim even)", none,
       [](GgufBuilder& b) { b.u32(D + "intermediate_size", 0); }},
      {"canary_qwen: frontend dimensions must be positive with win_length (400) <= n_fft (512)", none,
       [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); }},
      {"canary_qwen: frontend dimensions must be positive with win_length (600) <= n_fft (512)", none,
       [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 600); }},
      {"need more tensors than the file holds", none, [](GgufBuilder& b) { b.u32(D + "n_layers", 1u << 30); }},
      {"need more tensors than the file holds", none, [](GgufBuilder& b) { b.u32(E + "n_layers", 1u << 30); }},
      {"canary_qwen: stt.canary_qwen.decoder.n_layers (2147483648) exceeds 2147483647", none,
       [](GgufBuilder& b) { b.u32(D + "n_layers", 1u << 31); }},
      {"canary_qwen: missing tensor \"dec.blocks.1.ffn.up.weight\"", none,
       [](GgufBuilder& b) { b.drop_tensor("dec.blocks.1.ffn.up.weight"); }},
      {"canary_qwen: missing tensor \"enc.proj.bias\"", none, [](GgufBuilder& b) { b.drop_tensor("enc.proj.bias"); }},
      {"dec.output_norm.weight", none, [](GgufBuilder& b) { b.set_type("dec.output_norm.weight", GGML_TYPE_F16); }},
      {"dec.blocks.0.attn.k.weight", none, [](GgufBuilder& b) { b.set_extent("dec.blocks.0.attn.k.weight", 1, 16); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CanaryQwenFixture f;
    c.fixture(f);
    GgufBuilder b = testkit::canary_qwen_gguf(f);
    c.mutate(b);
    ModelPtr model;
    testkit::LogCapture log;
    EXPECT_EQ(load_cq(b, dir, model), TRANSCRIBE_ERR_GGUF_LOAD) << log.dump();
    // The caller must be left with nothing to free after a failed load.
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
}

// The packed matrix holds the gate's bytes, then the up's.
void expect_packed(const transcribe::DecoderLayerWeights& l) {
  // A failed ASSERT leaves only this helper, not the calling test, so the loop there goes on to
  // its next layer.
  ASSERT_NE(l.gate_up, nullptr);
  const size_t g = ggml_nbytes(l.ffn_gate), u = ggml_nbytes(l.ffn_up);
  // The sum must be exact: the up matrix begins at byte g with no padding between the two, and the
  // second comparison below relies on that offset.
  ASSERT_EQ(ggml_nbytes(l.gate_up), g + u);
  std::vector<uint8_t> packed(g + u), gate(g), up(u);
  ggml_backend_tensor_get(l.gate_up, packed.data(), 0, packed.size());
  ggml_backend_tensor_get(l.ffn_gate, gate.data(), 0, g);
  ggml_backend_tensor_get(l.ffn_up, up.data(), 0, u);
  EXPECT_EQ(std::memcmp(packed.data(), gate.data(), g), 0);
  EXPECT_EQ(std::memcmp(packed.data() + g, up.data(), u), 0);
}

// Loads the model with different weight types and file layouts and checks two rewrites on the CPU
// backend: half-precision weights become F32, and each layer's gate and up matrices can be used as
// one packed matrix.
TEST_F(CqLoading, WeightRewritesOnTheProcessor) {
  struct Case {
    const char* what;
    ggml_type matrix;
    ggml_type kernel;
    // Asks the fixture for a file where gate and up do not lie next to each other, so one view
    // cannot span both.
    bool apart;
    // Switches aliasing off through the environment, which forces a copy even though the pair is
    // adjacent.
    bool no_alias;
  };
  const Case cases[] = {
      {"F32 back to back", GGML_TYPE_F32, GGML_TYPE_F32, false, false},
      {"F32 apart", GGML_TYPE_F32, GGML_TYPE_F32, true, false},
      {"F32, aliasing off", GGML_TYPE_F32, GGML_TYPE_F32, false, true},
      {"BF16 linear, F16 convolution", GGML_TYPE_BF16, GGML_TYPE_F16, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CanaryQwenFixture f;
    f.matrix = c.matrix;
    f.encoder.matrix = c.matrix;
    f.encoder.kernel_type = c.kernel;
    f.gate_up_apart = c.apart;
    if (c.no_alias) setenv("TRANSCRIBE_NO_GATE_UP_ALIAS", "1", 1);
    testkit::LogCapture log;
    ModelPtr model;
    const transcribe_status st = load_cq(testkit::canary_qwen_gguf(f), dir, model);
    // Cleared straight after the load and before the ASSERT, which could leave the test early and
    // let the setting reach later tests in this process.
    unsetenv("TRANSCRIBE_NO_GATE_UP_ALIAS");
    ASSERT_EQ(st, 0) << log.dump();
    const CanaryQwenModel& m = *as_cq(model);
    const auto& w = m.weights;
    // Every linear weight the processor multiplies ends as F32.
    std::vector<const ggml_tensor*> linear = {w.encoder.pre_encode.out_weight, w.proj_w, w.token_embd};
    // Nine matrices per encoder block are added to the three listed above. The packed gate_up is
    // included further down, since it has to be F32 like its two halves.
    for (const auto& b : w.encoder.blocks)
      for (const ggml_tensor* t : {b.ff1_linear1_weight, b.ff1_linear2_weight, b.attn_linear_q_weight,
                                   b.attn_linear_k_weight, b.attn_linear_v_weight, b.attn_linear_out_weight,
                                   b.attn_linear_pos_weight, b.ff2_linear1_weight, b.ff2_linear2_weight})
        linear.push_back(t);
    for (const auto& l : w.layers)
      for (const ggml_tensor* t : {l.attn_q, l.attn_k, l.attn_v, l.attn_o, l.ffn_gate, l.ffn_up, l.ffn_down, l.gate_up})
        linear.push_back(t);
    for (const ggml_tensor* t : linear) EXPECT_EQ(t->type, GGML_TYPE_F32) << ggml_get_name(t);
    // The convolution kernels have their own type in the fixture, so they are checked apart from
    // the linear weights. Only the last case starts them as F16; in the others they are F32 from
    // the beginning.
    for (const auto& b : w.encoder.blocks)
      for (const ggml_tensor* t : {b.conv_pointwise1_weight, b.conv_depthwise_weight, b.conv_pointwise2_weight})
        EXPECT_EQ(t->type, GGML_TYPE_F32) << ggml_get_name(t);
    if (c.matrix == GGML_TYPE_BF16) {
      // The 26 are the 3 single matrices, 9 from the one encoder block and 7 from each of the two
      // decoder layers: 3 + 9 + 14. The packed matrices are not part of the count. The 3
      // convolution weights logged next are the two pointwise kernels and the depthwise one of the
      // same block.
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, "canary_qwen: promoted 26 BF16 linear weights to F32 for CPU backend"))
          << log.dump();
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, "canary_qwen: promoted 3 F16 conv weights to F32")) << log.dump();
    }
    // Back to back in the file they alias; apart, or with aliasing
    // switched off, they are copied. The promoted pair packs either way.
    const bool copied = c.apart || c.no_alias;
    // The model owns a separate buffer for the packed matrices only if it had to copy them. The
    // BF16 case is left out, as its promoted weights no longer lie where the file put them.
    if (c.matrix != GGML_TYPE_BF16) { EXPECT_EQ(m.gate_up.buffer != nullptr, copied); }
    for (const auto& l : w.layers) {
      SCOPED_TRACE(ggml_get_name(l.ffn_gate));
      // Runs for every case, so an alias and a copy have to present the same bytes.
      expect_packed(l);
      // Equal data pointers prove that the packed matrix is a view starting at the gate and not a
      // copy that happens to match.
      if (c.matrix != GGML_TYPE_BF16 && !copied) { EXPECT_EQ(l.gate_up->data, l.ffn_gate->data); }
    }
  }
}

// Opens two sessions on one model to pin the cache size, its cell type and the default attention
// settings. Both are declared after the model and so are destroyed before it.
TEST_F(CqLoading, SessionStartsWithItsCacheAndFlashSettings) {
  ModelPtr model;
  ASSERT_EQ(load_cq(testkit::canary_qwen_gguf(), dir, model), 0);
  SessionPtr s = open_cq_session(model.get(), 1, 0);
  const CanaryQwenSession* cs = as_cq(s);
  ASSERT_NE(cs, nullptr);
  // The cache length is 2048 rows and does not follow the fixture's 512 positions.
  EXPECT_EQ(cs->kv.n_ctx, 2048);
  EXPECT_EQ(cs->kv.k->type, GGML_TYPE_F32);
  // The two halves differ by default: flash attention is off for the encoder and on for the
  // decoder.
  EXPECT_FALSE(cs->enc_flash);
  EXPECT_TRUE(cs->dec_flash);
  // Rows * head_dim * key/value heads * decoder layers: 2048 * 8 * 1 * 2 = 32768 elements for the
  // keys alone. The single key/value head serves both attention heads.
  EXPECT_EQ(ggml_nelements(cs->kv.k), int64_t{2048} * 8 * 1 * 2);
  // Passing 0 instead of 1 as the second argument gives F16 cells, half the bytes of the F32 cache
  // above.
  SessionPtr half = open_cq_session(model.get(), 0, 0);
  EXPECT_EQ(as_cq(half)->kv.k->type, GGML_TYPE_F16);
}

}  // namespace

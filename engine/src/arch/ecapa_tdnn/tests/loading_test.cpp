// Loading language identifiers: the label table, every hyper-parameter
// refusal, the binding and reading of the weights with Q8_0 widening, the
// derived weight, and what the C interface and the role say of the model.
#include "ecapa_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/silero_gguf.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using namespace ecapa_test;
using testkit::GgufBuilder;
namespace et = transcribe::ecapa_tdnn;

// GoogleTest builds a new fixture object for each test, so every test writes its model files into
// its own dir, while the backends are set up once, before the first test of the suite.
class EcapaLoading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  testkit::TempFolder dir;
};

// Loads the tiny three-label file and reads the result from three sides: the C interface, the
// Model behind it, and the label table reached through the language-identification role.
TEST_F(EcapaLoading, TinyFileLoadsAsALanguageIdentifier) {
  const auto shape = testkit::tiny_ecapa_shape();
  ModelPtr m;
  testkit::LogCapture log;
  ASSERT_EQ(load_gguf(testkit::ecapa_gguf(shape), dir, m), 0) << log.dump();
  const Model* e = as_ecapa(m);
  ASSERT_NE(e, nullptr);
  // Compared for equality rather than as a bit test, so a model that also claimed a second role
  // would fail here.
  EXPECT_EQ(e->roles, TRANSCRIBE_ROLE_LANGID);
  EXPECT_TRUE(transcribe_model_supports(m.get(), 3));
  EXPECT_STREQ(transcribe_model_arch(m.get()), "ecapa_tdnn");
  EXPECT_STREQ(transcribe_model_variant(m.get()), "lang-id-voxlingua107-ecapa");
  EXPECT_STREQ(transcribe_model_backend_name(m.get()), "CPU");
  EXPECT_GT(e->load_us, 0);
  EXPECT_EQ(e->hparams.n_labels, 3);
  // The default weights hold no Q8_0 tensor, so nothing is widened and the log says nothing of it.
  // The widening test below covers the opposite case with one Q8_0 tensor.
  EXPECT_EQ(e->n_widened, 0);
  EXPECT_FALSE(log.has(-1, "widened"));
  const transcribe::LangIdLabelTable* table = et::kLangIdOps.labels(m.get());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->codes, (std::vector<std::string>{"en", "de", "fr"}));
  EXPECT_EQ(table->names, (std::vector<std::string>{"English", "German", "French"}));
  EXPECT_EQ(table->index.at("english"), 0);
  EXPECT_EQ(table->index.at("deu"), 1);
  // Three codes plus three aliases make six keys. The display names are no keys of their own:
  // "english" is found because it is an alias, and without aliases the map shrinks to three.
  EXPECT_EQ(table->index.size(), 6u);
  EXPECT_EQ(e->frontend->config.window, "hamming_periodic");
  EXPECT_EQ(e->frontend->config.pre_emphasis, 0.0f);
  // Eight mel bands times 17 frequency bins, where 17 = 32 / 2 + 1 follows from the file's n_fft
  // of 32.
  EXPECT_EQ(e->frontend->config.mel_filterbank.size(), size_t{8 * 17});

  // Not a recognizer: the C interface refuses a session.
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe_session_init(m.get(), nullptr, &session), 20);
  EXPECT_EQ(session, nullptr);

  // Without aliases the map holds the codes alone; a variant key is kept.
  auto no_aliases = shape;
  no_aliases.aliases.clear();
  GgufBuilder b = testkit::ecapa_gguf(no_aliases);
  b.str("stt.variant", "lang-id-custom");
  // Loading into m again gives it another model. The pointers e and table were taken from the
  // first one, so the checks below fetch everything through m anew.
  ASSERT_EQ(load_gguf(b, dir, m), 0);
  EXPECT_EQ(et::kLangIdOps.labels(m.get())->index.size(), 3u);
  EXPECT_STREQ(transcribe_model_variant(m.get()), "lang-id-custom");
}

// Calls validate_labels directly with hand-made lists, so no file is needed. An accepted row must
// reproduce its codes and names in order; a refused row must log its message and leave the output
// table empty.
TEST_F(EcapaLoading, LabelTableValidation) {
  using Strings = std::vector<std::string>;
  struct Case {
    const char* what;
    Strings codes, names, aliases;
    const char* message;  // null: accepted
  };
  const Strings en_de{"en", "de"};
  const Strings two_names{"English", "German"};
  // An entry is well formed once both its alias and its target are non-empty, so "x=y=z" passes
  // that step and is refused later because its target is no code. A target must be a code itself:
  // "x=eng" fails although "eng" was accepted just before it. Codes and aliases share one map,
  // hence "de=en" collides with the code "de". Positions in messages count from zero, so the empty
  // second code is reported at index 1. Empty names are accepted, empty codes are not.
  const Case cases[] = {
      {"aliases of one code", en_de, two_names, {"eng=en", "english=en"}, nullptr},
      {"alias equal to a code", en_de, two_names, {"eng=en", "english=en", "de=en"},
       "ecapa_tdnn: label table: alias collides with a code or another alias 'de=en'"},
      {"alias of an alias", en_de, two_names, {"eng=en", "x=eng"},
       "ecapa_tdnn: label table: alias names an unknown code 'x=eng'"},
      {"empty alias", en_de, two_names, {"=en"}, "ecapa_tdnn: label table: malformed alias (want alias=code) '=en'"},
      {"empty target", en_de, two_names, {"x="}, "ecapa_tdnn: label table: malformed alias (want alias=code) 'x='"},
      {"no equals sign", en_de, two_names, {"xen"}, "ecapa_tdnn: label table: malformed alias (want alias=code) 'xen'"},
      {"target with an equals sign", en_de, two_names, {"x=y=z"},
       "ecapa_tdnn: label table: alias names an unknown code 'x=y=z'"},
      {"two aliases alike", en_de, two_names, {"x=en", "x=de"},
       "ecapa_tdnn: label table: alias collides with a code or another alias 'x=de'"},
      {"empty code", {"en", "", "de"}, {"a", "b", "c"}, {}, "ecapa_tdnn: label table: empty code at index '1'"},
      {"duplicate code", {"en", "en"}, two_names, {}, "ecapa_tdnn: label table: duplicate code 'en'"},
      {"more codes than names", {"en", "de", "fr"}, two_names, {}, "ecapa_tdnn: label table: 3 codes vs 2 names"},
      {"no codes", {}, {}, {}, "ecapa_tdnn: label table: 0 codes vs 0 names"},
      {"empty names", en_de, {"", ""}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each row, so a message logged by an earlier row cannot satisfy the check
    // of a later one.
    testkit::LogCapture log;
    transcribe::LangIdLabelTable table;
    const transcribe_status st = et::validate_labels(c.codes, c.names, c.aliases, "ecapa_tdnn", table);
    if (c.message == nullptr) {
      EXPECT_EQ(st, 0) << log.dump();
      EXPECT_EQ(table.codes, c.codes);
      EXPECT_EQ(table.names, c.names);
      // The map gives a code's position in the list, which is also the position of its name.
      for (size_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(table.index.at(c.codes[i]), static_cast<int32_t>(i));
    } else {
      EXPECT_EQ(st, 4);
      EXPECT_TRUE(log.has(3, c.message)) << log.dump();
      // Refusal must leave nothing behind: even when the fault lies in the last alias, the codes
      // and names that were already found good may not show up in the table.
      EXPECT_TRUE(table.codes.empty() && table.names.empty() && table.index.empty());
    }
  }
  transcribe::LangIdLabelTable table;
  ASSERT_EQ(et::validate_labels(en_de, two_names, {"eng=en", "english=en"}, "ecapa_tdnn", table), 0);
  // An alias resolves to the position of its target code, so both aliases of "en" give 0, while
  // "de" keeps its own position, 1.
  EXPECT_EQ(table.index.at("english"), 0);
  EXPECT_EQ(table.index.at("eng"), 0);
  EXPECT_EQ(table.index.at("de"), 1);
}

// Each row takes a valid file, changes one thing and expects the load to fail with the message of
// the check that should catch it. Matching the text and not just the status shows that the
// intended check refused the file and not an earlier or later one.
TEST_F(EcapaLoading, FileRefusals) {
  const auto shape = testkit::tiny_ecapa_shape();
  struct Case {
    const char* what;
    // Runs on a builder that already holds a complete valid file, before it is written. Setting a
    // key that exists stands for changing its value, and the builder call also fixes the stored
    // type, which is how the signed n_fft and the unsigned dilations are made.
    std::function<void(GgufBuilder&)> mutate;
    // May be just the start of the logged text: the row with n_fft above 2^31 stops after the
    // first value in the parentheses.
    const char* message;
  };
  // Unsigned values beyond int32 must not slip through as sizes: 0x80000000 turns into -2147483648
  // and 0xFFFFFFFF into -1, and both fail the positive test. The row with 2^30 channels guards the
  // product: 3 x 1073741824 = 3221225472 wraps in 32 bits to -1073741824, exactly the value stored
  // for the aggregation stage, so a 32-bit comparison would accept it. Twelve channels come with
  // 36 for aggregation, so the 3 x rule holds and the division by 8 is what fails. The filterbank
  // needs 8 x 17 = 136 values; an extent of 7 in place of 17 or 8 falls short.
  const Case cases[] = {
      {"sample rate 8000", [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); },
       "ecapa_tdnn: stt.frontend.sample_rate is 8000; only 16000 is supported"},
      {"signed n_fft", [](GgufBuilder& b) { b.i32("stt.frontend.n_fft", 32); },
       "ecapa_tdnn: required KV \"stt.frontend.n_fft\" missing or wrong type"},
      {"missing slope", [](GgufBuilder& b) { b.drop_key("stt.ecapa_tdnn.classifier_leaky_slope"); },
       "ecapa_tdnn: required KV \"stt.ecapa_tdnn.classifier_leaky_slope\" missing or wrong type"},
      {"zero hop", [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); },
       "ecapa_tdnn: frontend dimensions must be positive (n_fft=32 hop_length=0 win_length=32 num_mels=8)"},
      {"n_fft above 2^31", [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 0x80000000u); },
       "ecapa_tdnn: frontend dimensions must be positive (n_fft=-2147483648"},
      {"window above n_fft", [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 33); },
       "ecapa_tdnn: frontend win_length (33) > n_fft (32)"},
      {"reflect padding", [](GgufBuilder& b) { b.str("stt.frontend.pad_mode", "reflect"); },
       "ecapa_tdnn: unsupported front end (window=hamming_periodic pad_mode=reflect normalize=sentence_mean)"},
      {"hann window", [](GgufBuilder& b) { b.str("stt.frontend.window", "hann"); },
       "ecapa_tdnn: unsupported front end (window=hann pad_mode=constant normalize=sentence_mean)"},
      {"even kernel", [](GgufBuilder& b) { b.arr_i32("stt.ecapa_tdnn.kernel_sizes", {5, 3, 4, 3, 1}); },
       "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
      {"zero dilation", [](GgufBuilder& b) { b.arr_i32("stt.ecapa_tdnn.dilations", {0, 2, 3, 4, 1}); },
       "ecapa_tdnn: stage 0 needs an odd kernel and positive dilation (k=5 d=0)"},
      {"aggregation kernel 3", [](GgufBuilder& b) { b.arr_i32("stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3, 3}); },
       "ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1"},
      {"channels[2] differs", [](GgufBuilder& b) { b.arr_i32("stt.ecapa_tdnn.channels", {16, 16, 24, 16, 48}); },
       "ecapa_tdnn: channels[2] = 24 differs from channels[0] = 16"},
      {"aggregation channels", [](GgufBuilder& b) { b.arr_i32("stt.ecapa_tdnn.channels", {16, 16, 16, 16, 32}); },
       "ecapa_tdnn: MFA channels 32 must equal 3 x block channels 16"},
      {"three times 2^30 channels",
       [](GgufBuilder& b) { b.arr_i32("stt.ecapa_tdnn.channels", {1 << 30, 1 << 30, 1 << 30, 1 << 30, -1073741824}); },
       "ecapa_tdnn: MFA channels -1073741824 must equal 3 x block channels 1073741824"},
      {"scale 4", [](GgufBuilder& b) { b.u32("stt.ecapa_tdnn.res2net_scale", 4); },
       "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 4, 16)"},
      {"channels 12", [](GgufBuilder& b) { b.arr_i32("stt.ecapa_tdnn.channels", {12, 12, 12, 12, 36}); },
       "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 8, 12)"},
      {"4 channel entries", [](GgufBuilder& b) { b.arr_i32("stt.ecapa_tdnn.channels", {16, 16, 16, 16}); },
       "ecapa_tdnn: KV \"stt.ecapa_tdnn.channels\" has 4 entries, expected 5"},
      {"unsigned dilations", [](GgufBuilder& b) { b.arr_u32("stt.ecapa_tdnn.dilations", {1, 2, 3, 4, 1}); },
       "ecapa_tdnn: required KV \"stt.ecapa_tdnn.dilations\" missing or not an int32 array"},
      {"missing kernels", [](GgufBuilder& b) { b.drop_key("stt.ecapa_tdnn.kernel_sizes"); },
       "ecapa_tdnn: required KV \"stt.ecapa_tdnn.kernel_sizes\" missing or not an int32 array"},
      {"zero attention", [](GgufBuilder& b) { b.u32("stt.ecapa_tdnn.attention_channels", 0); },
       "ecapa_tdnn: pooling and classifier sizes must be positive (se=4 attention=0 embedding=8 hidden=8)"},
      {"hidden above 2^31", [](GgufBuilder& b) { b.u32("stt.ecapa_tdnn.classifier_hidden", 0xFFFFFFFFu); },
       "ecapa_tdnn: pooling and classifier sizes must be positive (se=4 attention=8 embedding=8 hidden=-1)"},
      {"codes not strings", [](GgufBuilder& b) { b.arr_i32("stt.langid.labels.codes", {1, 2, 3}); },
       "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
      {"no names", [](GgufBuilder& b) { b.drop_key("stt.langid.labels.names"); },
       "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
      {"aliases a number", [](GgufBuilder& b) { b.u32("stt.langid.labels.aliases", 3); },
       "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
      {"bad alias", [](GgufBuilder& b) { b.arr_str("stt.langid.labels.aliases", {"x=eng"}); },
       "ecapa_tdnn: label table: alias names an unknown code 'x=eng'"},
      {"no filterbank", [](GgufBuilder& b) { b.drop_tensor("frontend.mel_filterbank"); },
       "ecapa_tdnn: frontend.mel_filterbank missing or unreadable (expected 136 f32 values)"},
      {"short filterbank", [](GgufBuilder& b) { b.set_extent("frontend.mel_filterbank", 1, 7); },
       "ecapa_tdnn: frontend.mel_filterbank missing or unreadable (expected 136 f32 values)"},
      {"missing tensor", [](GgufBuilder& b) { b.drop_tensor("blk.2.res2.6.bn.shift"); },
       "ecapa_tdnn: missing tensor \"blk.2.res2.6.bn.shift\""},
      {"wrong extent", [](GgufBuilder& b) { b.set_extent("asp.attn.weight", 1, 47); },
       "ecapa_tdnn: tensor \"asp.attn.weight\" shape mismatch: expected ne[1]=48, got 47"},
      {"third dimension", [](GgufBuilder& b) { b.add_dim("mfa.w2.weight", 2); },
       "ecapa_tdnn: tensor \"mfa.w2.weight\" has unexpected non-1 ne[2]=2 (rank too high)"},
      {"F16 bias", [](GgufBuilder& b) { b.set_type("cls.out.bias", GGML_TYPE_F16); },
       "ecapa_tdnn: tensor \"cls.out.bias\" type mismatch: expected one of {f32}, got f16"},
      {"BF16 branch", [](GgufBuilder& b) { b.set_type("blk.1.res2.0.conv.weight", GGML_TYPE_BF16); },
       "ecapa_tdnn: tensor \"blk.1.res2.0.conv.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::LogCapture log;
    // Built anew for each row because mutate changes the builder in place; sharing one would pile
    // up the changes of the earlier rows.
    GgufBuilder b = testkit::ecapa_gguf(shape);
    c.mutate(b);
    ModelPtr m;
    EXPECT_EQ(load_gguf(b, dir, m), 4) << log.dump();
    // A failed load must not hand out a partly built model.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(3, c.message)) << log.dump();
  }
}

// Q8_0 needs a first extent divisible by 32: shapes whose stage-0 input or
// branch width are 32 show that only "any" tensors accept it.
TEST_F(EcapaLoading, Q8WeightsWidenOnlyWhereAnyTypeIsAllowed) {
  auto shape = testkit::tiny_ecapa_shape();
  testkit::EcapaOptions fc_q8;
  // The final fully connected weight is the one tensor stored as Q8_0 here, so exactly one
  // widening is expected in the log and in n_widened.
  fc_q8.types.fc = GGML_TYPE_Q8_0;
  {
    testkit::LogCapture log;
    ModelPtr m;
    ASSERT_EQ(load_gguf(testkit::ecapa_gguf(shape, fc_q8), dir, m), 0) << log.dump();
    EXPECT_EQ(log.count(1, "ecapa_tdnn: 1 Q8_0 weights widened to F16 at load"), 1u) << log.dump();
    const Model* e = as_ecapa(m);
    EXPECT_EQ(e->n_widened, 1);
    EXPECT_EQ(e->weights.fc_weight->type, GGML_TYPE_F16);
    // A row of 96 two-byte values takes 192 bytes. Had the tensor kept its Q8_0 layout, the row
    // would be three blocks of 34 bytes, 102 in all, so the stride shows that the tensor was
    // created as F16 and not just relabelled.
    EXPECT_EQ(e->weights.fc_weight->nb[1], size_t{96 * 2});
    // The widened values are the file's dequantised ones, rounded to F16.
    const auto stored = testkit::ecapa_gguf(shape, fc_q8).stored_values("fc.weight");
    std::vector<ggml_fp16_t> half(stored.size());
    ggml_backend_tensor_get(e->weights.fc_weight, half.data(), 0, half.size() * 2);
    // Both sides have gone through the same rounding to F16, so they can be compared exactly,
    // without a tolerance.
    for (size_t i = 0; i < stored.size(); ++i)
      ASSERT_EQ(ggml_fp16_to_fp32(half[i]), ggml_fp16_to_fp32(ggml_fp32_to_fp16(stored[i]))) << i;
  }
  // Each row carries its own shape, since the tiny shape has 8 mels and a branch width of 2,
  // neither of which can fill a 32-value Q8_0 block.
  struct Case {
    const char* what;
    testkit::EcapaShape shape;
    testkit::EcapaTypes types;
    const char* message;
  };
  // With 32 mels a row of the first convolution's weight is one whole block. The n_fft of 64 gives
  // 33 frequency bins; the tiny shape's 32 would give 17 bins for 32 mels. The window grows along
  // with it.
  auto mels32 = shape;
  mels32.num_mels = 32;
  mels32.n_fft = 64;
  mels32.win = 64;
  auto width32 = shape;
  // The eight-way split makes each branch 256 / 8 = 32 channels wide, again one whole block.
  width32.C = 256;
  testkit::EcapaTypes conv_q8;
  conv_q8.conv0 = GGML_TYPE_Q8_0;
  testkit::EcapaTypes res2_q8;
  res2_q8.res2 = GGML_TYPE_Q8_0;
  const Case cases[] = {
      {"first convolution", mels32, conv_q8,
       "ecapa_tdnn: tensor \"blk.0.conv.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
      {"branch", width32, res2_q8,
       "ecapa_tdnn: tensor \"blk.1.res2.0.conv.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::LogCapture log;
    testkit::EcapaOptions o;
    o.types = c.types;
    ModelPtr m;
    EXPECT_EQ(load_gguf(testkit::ecapa_gguf(c.shape, o), dir, m), 4);
    EXPECT_TRUE(log.has(3, c.message)) << log.dump();
    // The same shapes load with float weights.
    EXPECT_EQ(load_gguf(testkit::ecapa_gguf(c.shape), dir, m), 0) << log.dump();
  }
}

// read_weights against a context whose tensors differ from the file's
// (a load never makes one; a hand-made context shows every check).
TEST_F(EcapaLoading, ReadingChecksTypesAndSizes) {
  // Two tensors of 64 values each, one stored as floats and one as Q8_0, are enough to reach every
  // branch tested below.
  GgufBuilder file;
  file.str("general.architecture", "ecapa_tdnn");
  file.tensor("t.f32", GGML_TYPE_F32, {32, 2}, 3);
  file.tensor("t.q8", GGML_TYPE_Q8_0, {32, 2}, 4);
  const auto path = file.write(dir.file("tensors.gguf"));
  transcribe::LoadContext ctx;
  ctx.path = path.string();
  // The first field is no_alloc and the second a null context: the header is parsed but no tensor
  // data is loaded. The path kept in ctx names the file that holds the data.
  gguf_init_params gp{true, nullptr};
  ctx.gguf.reset(gguf_init_from_file(ctx.path.c_str(), gp));
  ASSERT_TRUE(ctx.gguf);
  ggml_backend_t cpu = transcribe::init_cpu_backend("test");
  ASSERT_NE(cpu, nullptr);

  struct Case {
    const char* what;
    const char* name;
    ggml_type type;
    int64_t ne0, ne1;
    const char* message;  // null: read
  };
  // The single type difference that is accepted is Q8_0 in the file bound as F16; F32 bound as F16
  // and Q8_0 bound as F32 are both refused. The size rows drop the second row of the bound tensor:
  // 32 x 2 floats take 256 bytes in the file, while 32 x 1 offers only 128.
  const Case cases[] = {
      {"as stored", "t.f32", GGML_TYPE_F32, 32, 2, nullptr},
      {"widened", "t.q8", GGML_TYPE_F16, 32, 2, nullptr},
      {"absent", "t.none", GGML_TYPE_F32, 32, 2, "ecapa_tdnn: tensor \"t.none\" not in gguf data"},
      {"other type", "t.f32", GGML_TYPE_F16, 32, 2, "ecapa_tdnn: tensor \"t.f32\" is f32 in the file but bound as f16"},
      {"Q8_0 bound as F32", "t.q8", GGML_TYPE_F32, 32, 2,
       "ecapa_tdnn: tensor \"t.q8\" is q8_0 in the file but bound as f32"},
      {"smaller", "t.f32", GGML_TYPE_F32, 32, 1, "ecapa_tdnn: tensor \"t.f32\" size mismatch"},
      {"widened smaller", "t.q8", GGML_TYPE_F16, 32, 1, "ecapa_tdnn: Q8_0 tensor \"t.q8\" size mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Room for tensor headers only, because no_alloc is set; the data lives in the backend buffer
    // made below.
    ggml_init_params ip{ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* weights = ggml_init(ip);
    ggml_tensor* t = ggml_new_tensor_2d(weights, c.type, c.ne0, c.ne1);
    // The name is the sole link between a bound tensor and its entry in the file, so it has to be
    // set before read_weights runs.
    ggml_set_name(t, c.name);
    // read_weights fills tensors that already have memory, so the buffer must exist before the
    // call.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(weights, cpu);
    testkit::LogCapture log;
    transcribe::WeightStorage storage;
    const transcribe_status st = et::read_weights(ctx, ctx.gguf.get(), weights, storage);
    if (c.message == nullptr) {
      EXPECT_EQ(st, 0) << log.dump();
      std::vector<float> got(64);
      if (c.type == GGML_TYPE_F32) {
        got = read_tensor(t);
      } else {
        std::vector<ggml_fp16_t> half(64);
        // 64 half floats of two bytes each make the 128 bytes read.
        ggml_backend_tensor_get(t, half.data(), 0, 128);
        for (size_t i = 0; i < 64; ++i) got[i] = ggml_fp16_to_fp32(half[i]);
      }
      const auto want = file.stored_values(c.name);
      // F16 keeps 11 significant bits, so rounding a value in its normal range is off by at most
      // about 0.0005 of it, half of the tolerance here. The F32 row goes through the same check
      // and has no rounding at all.
      for (size_t i = 0; i < 64; ++i) EXPECT_NEAR(got[i], want[i], std::abs(want[i]) * 1e-3) << i;
    } else {
      EXPECT_EQ(st, 4);
      EXPECT_TRUE(log.has(3, c.message)) << log.dump();
    }
    // The buffer goes before the context that holds its tensors, and the backend is freed after
    // the loop, once no buffer made from it is left.
    ggml_backend_buffer_free(buffer);
    ggml_free(weights);
  }
  ggml_backend_free(cpu);
}

// Checks the split by arithmetic alone, then runs a real conversion with it. If two slices
// overlapped, two threads would write the same block; if they left a gap, some weights would never
// be written.
TEST_F(EcapaLoading, WideningSplitCoversEveryBlockOnce) {
  for (int usable : {1, 8}) {
    // The sizes lie on and next to multiples of 64, where the thread count changes: 127 blocks
    // still give one thread, 128 give two, 511 give seven and 512 give eight.
    for (int64_t blocks : {1, 2, 63, 64, 65, 127, 128, 129, 511, 512, 513, 1000}) {
      SCOPED_TRACE(std::to_string(blocks) + " blocks, " + std::to_string(usable) + " usable");
      const int T = et::widen_thread_count(blocks, usable);
      // One thread for every full 64 blocks, at least one and at most the usable number. For 513
      // blocks and 8 usable, 513 / 64 = 8 threads; for 1 block, the lower bound lifts 0 to 1.
      EXPECT_EQ(T, static_cast<int>(std::min<int64_t>(std::max<int64_t>(1, blocks / 64), usable)));
      // Carries the end of one slice to the start of the next. Starting at 0, joining without gaps
      // and ending at blocks together prove that each block belongs to exactly one slice.
      int64_t next = 0;
      for (int a = 0; a < T; ++a) {
        const auto [first, last] = et::widen_slice(blocks, T, a);
        EXPECT_EQ(first, next);
        EXPECT_LE(first, last);
        next = last;
      }
      EXPECT_EQ(next, blocks);
    }
  }
  EXPECT_EQ(et::widen_thread_count(127, 8), 1);
  EXPECT_EQ(et::widen_thread_count(128, 8), 2);
  EXPECT_EQ(et::widen_thread_count(100000, 8), 8);
  // 100000 / 64 = 1562 and 64 usable threads would allow 64, yet the count stops at 8. The loop
  // above cannot show this limit, since it goes no higher than 8 usable threads.
  EXPECT_EQ(et::widen_thread_count(100000, 64), 8);

  // Converted on many threads, every block equals the serial conversion.
  GgufBuilder b;
  // Rows of 32 values are one block each, so this tensor has 1000 blocks.
  b.tensor("q", GGML_TYPE_Q8_0, {32, 1000}, 9);
  const std::vector<uint8_t> q8 = b.stored_bytes("q");
  const std::vector<float> want = b.stored_values("q");
  // Filled with a marker value first, so that a block no thread wrote shows up as a mismatch
  // instead of passing as a plausible zero.
  std::vector<ggml_fp16_t> got(want.size(), ggml_fp32_to_fp16(12345.0f));
  // 1000 / 64 = 15, more than the 8 passed in, so the conversion has work enough for eight
  // threads.
  et::widen_q8_0(q8.data(), got.data(), 1000, 8);
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(ggml_fp16_to_fp32(got[i]), ggml_fp16_to_fp32(ggml_fp32_to_fp16(want[i]))) << i;
}

TEST_F(EcapaLoading, DerivedWeightHoldsTheTapsInOrderThenZeros) {
  // These are the two types the first convolution's weight may have; the derived tensor has to
  // follow whichever the file uses.
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    SCOPED_TRACE(ggml_type_name(type));
    const auto shape = testkit::tiny_ecapa_shape();
    testkit::EcapaOptions o;
    o.types.conv0 = type;
    const GgufBuilder file = testkit::ecapa_gguf(shape, o);
    ModelPtr m;
    ASSERT_EQ(load_gguf(file, dir, m), 0);
    const ggml_tensor* d = as_ecapa(m)->weights.conv0_im2col;
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(ggml_get_name(d), "blk.0.conv.weight.im2col");
    EXPECT_EQ(d->type, type);
    ASSERT_EQ(d->ne[0], 64);  // 8 mels x 5 taps, rounded up to 32
    ASSERT_EQ(d->ne[1], 16);
    std::vector<float> rows(64 * 16);
    if (type == GGML_TYPE_F32) {
      rows = read_tensor(d);
    } else {
      std::vector<ggml_fp16_t> half(rows.size());
      ggml_backend_tensor_get(d, half.data(), 0, half.size() * 2);
      for (size_t i = 0; i < rows.size(); ++i) rows[i] = ggml_fp16_to_fp32(half[i]);
    }
    const auto stored = file.stored_values("blk.0.conv.weight");  // [8, 16, 5]
    // One row for each of the 16 output channels. The 24 places past the 40 real taps must be
    // zero, or a product over the full padded row would pick up stray terms.
    for (size_t c = 0; c < 16; ++c)
      for (size_t k = 0; k < 64; ++k) {
        // Within a row, k / 8 is the tap and k % 8 the mel band, while the file orders its values
        // by tap, then channel, then mel. For c = 2 and k = 13 that is tap 1, mel 5, so the source
        // index is (1 x 16 + 2) x 8 + 5 = 149 and the place in rows is 2 x 64 + 13 = 141.
        const float want = k < 40 ? stored[(k / 8 * 16 + c) * 8 + k % 8] : 0.0f;
        // Exact equality holds for F16 as well, since the taps are only moved and stay in the type
        // they were stored in.
        ASSERT_EQ(rows[c * 64 + k], want) << c << "," << k;
      }
  }
}

// Opens the language-identification role on models of two other families, then on the right one.
// The wrong family gives status 20, while a null argument gives status 1, so a caller can tell the
// two apart.
TEST_F(EcapaLoading, RoleAccessRefusesOtherFamilies) {
  ModelPtr silero;
  const auto g = testkit::tiny_silero_geometry();
  ASSERT_EQ(load_path(testkit::silero_gguf(g, testkit::silero_random_weights(g, 1)).write(dir.file("v.gguf")).string(),
                      silero),
            0);
  ModelPtr whisper;
  ASSERT_EQ(load_path(testkit::whisper_gguf(testkit::small_whisper_fixture()).write(dir.file("w.gguf")).string(), whisper),
            0);
  // A deliberately non-null start value that is never dereferenced: the null check after the first
  // refusal then proves that the call cleared the pointer, which a null start could not show.
  transcribe_langid_session* s = reinterpret_cast<transcribe_langid_session*>(&dir);
  EXPECT_EQ(transcribe::langid_session_open(silero.get(), 1, &s), 20);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(transcribe::langid_session_open(whisper.get(), 1, &s), 20);
  EXPECT_EQ(transcribe::langid_session_open(nullptr, 1, &s), 1);
  EXPECT_EQ(transcribe::langid_session_open(silero.get(), 1, nullptr), 1);

  ModelPtr ecapa;
  ASSERT_EQ(load_gguf(testkit::ecapa_gguf(testkit::tiny_ecapa_shape()), dir, ecapa), 0);
  ASSERT_EQ(transcribe::langid_session_open(ecapa.get(), 3, &s), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->model, ecapa.get());
  // The requested thread count, 3, differs from the 1 used in the refused calls, so a fixed
  // default would be noticed.
  EXPECT_EQ(s->n_threads, 3);
  // The session arrives as its role's base type; the cast confirms that the object behind it is
  // this family's own.
  EXPECT_NE(dynamic_cast<Session*>(s), nullptr);
  // The caller owns the session. It points back to the model, so it is deleted while ecapa is
  // still alive.
  delete s;
  // A voice-activity session is not served by the identifier either.
  transcribe_vad_session* v = nullptr;
  EXPECT_EQ(transcribe::vad_session_open(ecapa.get(), 1, &v), 20);
}

}  // namespace

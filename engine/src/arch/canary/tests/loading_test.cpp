// Loading Canary files: what the valid layouts load to, the transcript
// prefix feature, and one table of faulty files, each refused with status 4
// and its message.
#include "canary_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <functional>

namespace {

using namespace canary_test;
using testkit::CanaryFixture;
using testkit::CanaryLayout;
using testkit::GgufBuilder;

// Builds small Canary model files from a fixture, alters them, and sends them through the family's
// load hook. Files that load are checked by the fields of the resulting model, and refused ones by
// status, by the model pointer staying null and by the logged message. Most of the work is table
// driven: fixture settings change what the builder writes, while a mutation edits the finished
// builder, so it can make a file that contradicts itself. Each table entry builds its own file and
// names itself through SCOPED_TRACE.
int64_t vocab(const CanaryFixture& f) { return static_cast<int64_t>(testkit::canary_tokens(f).size()); }

TEST(CanaryLoading, ValidFileLoadsWithDefaults) {
  testkit::TempFolder dir;
  GgufBuilder b = testkit::canary_gguf();
  // These keys are optional, and the checks below pin what their absence means: no encoder bias,
  // pre_ln on, "reflect" padding and no projection.
  for (const char* key : {"stt.canary.encoder.use_bias", "stt.canary.decoder.pre_ln", "stt.frontend.pad_mode",
                          "stt.canary.decoder.encoder_decoder_proj"})
    b.drop_key(key);
  ModelPtr model;
  ASSERT_EQ(load_file(b, dir, model), 0);
  const CanaryModel* m = as_canary(model);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "canary");
  EXPECT_EQ(m->backend_name, "CPU");
  EXPECT_TRUE(m->hparams.pre_ln);
  EXPECT_FALSE(m->hparams.encoder.use_bias);
  EXPECT_EQ(m->hparams.pad_mode, "reflect");
  EXPECT_EQ(m->caps.native_sample_rate, 16000);
  EXPECT_EQ(m->caps.supports_translate, 1);
  EXPECT_EQ(m->caps.max_timestamp_kind, 0);
  EXPECT_EQ(m->caps.max_audio_ms, 400000);  // 5000 frames x 8 x 160 / 16 kHz
  // One encoder frame spans 8 x 160 = 1280 samples, which is 80 ms at 16 kHz; 5000 of them give
  // the 400000 ms above.
  EXPECT_DOUBLE_EQ(m->budget.ms_per_audio_token, 80.0);
  EXPECT_TRUE(m->has_feature(3));
  EXPECT_TRUE(m->has_feature(TRANSCRIBE_FEATURE_PNC));
  for (unsigned bit : {TRANSCRIBE_FEATURE_ITN, TRANSCRIBE_FEATURE_DIARIZATION, TRANSCRIBE_FEATURE_VOCABULARY,
                       TRANSCRIBE_FEATURE_CONTEXT_PROMPT, TRANSCRIBE_FEATURE_INSTRUCT})
    EXPECT_FALSE(m->has_feature(bit)) << bit;
  EXPECT_EQ(m->hparams.eos_id, testkit::kCanaryEos);
  EXPECT_EQ(m->hparams.bos_id, testkit::kCanarySot);
  EXPECT_EQ(m->hparams.translate_id, testkit::kCanaryTranslate);
  EXPECT_EQ(m->hparams.nospeech_id, -1);  // absent
  // languages and language_ids run in parallel, so the order matters: entry i of one belongs to
  // entry i of the other.
  EXPECT_EQ(m->hparams.languages, (std::vector<std::string>{"en", "de", "ru"}));
  EXPECT_EQ(m->hparams.language_ids,
            (std::vector<int32_t>{testkit::kCanaryEn, testkit::kCanaryDe, testkit::kCanaryRu}));
  // Equal widths: no projection tensor is bound or needed.
  EXPECT_EQ(m->weights.enc_proj_w, nullptr);
  // The output head is a tensor of its own here, not the token embedding used twice.
  EXPECT_NE(m->weights.head_w, m->weights.token_embd);
  EXPECT_NE(m->weights.encoder.blocks[0].conv_bn_scale, nullptr);  // BatchNorm folded
  EXPECT_GT(m->load_us, 0);
}

// Each case loads a legal variation and checks the one thing it should change.
TEST(CanaryLoading, LayoutsAndOptionsLoad) {
  // fixture and mutate may be null when a case needs no such change; check is called without a
  // test and must be set.
  struct Case {
    const char* what;
    std::function<void(CanaryFixture&)> fixture;
    std::function<void(GgufBuilder&)> mutate;
    std::function<void(const CanaryModel&)> check;
  };
  const std::vector<Case> cases = {
      {"projection and swish",
       [](CanaryFixture& f) {
         f.projection = true;
         // The encoder is 16 wide, so a decoder width of 32 makes the projection necessary.
         f.dec_d = 32;
         f.activation = "swish";
       },
       nullptr,
       [](const CanaryModel& m) {
         EXPECT_NE(m.weights.enc_proj_w, nullptr);
         // Both silu and swish are accepted besides relu, and the decoder view reduces the choice
         // to a relu flag.
         EXPECT_FALSE(transcribe::canary::decoder_view(m).relu);
       }},
      {"a Q5_K feed-forward",
       [](CanaryFixture& f) {
         // Q5_K packs 256 values to a block, so the row length of a matrix in that type must be a
         // multiple of 256.
         f.dec_ff = 256;
         f.dec_matrix = GGML_TYPE_Q5_K;
       },
       nullptr, [](const CanaryModel& m) { EXPECT_EQ(m.weights.layers[0].ff_out_w->type, GGML_TYPE_Q5_K); }},
      {"Q8_0 and F16 matrices",
       [](CanaryFixture& f) {
         // Q8_0 works in blocks of 32, which a width of 16 cannot fill. That is why this case also
         // widens the decoder to 32 and so needs the projection.
         f.dec_matrix = GGML_TYPE_Q8_0;
         f.projection = true;
         f.dec_d = 32;
       },
       [](GgufBuilder& b) { b.set_type("dec.layer.0.self_attn.q.weight", GGML_TYPE_F16); },
       [](const CanaryModel& m) {
         // Only the query matrix was changed to F16 after the build, so the key matrix beside it
         // shows that each tensor keeps its own type.
         EXPECT_EQ(m.weights.layers[0].self_k_w->type, GGML_TYPE_Q8_0);
         EXPECT_EQ(m.weights.layers[0].self_q_w->type, GGML_TYPE_F16);
       }},
      {"pos_emb_max_len 0", [](CanaryFixture& f) { f.pos_emb_max_len = 0; }, nullptr,
       [](const CanaryModel& m) { EXPECT_EQ(m.caps.max_audio_ms, 0); }},
      {"offsets shorter than codes drop the table", [](CanaryFixture& f) { f.layout = CanaryLayout::kPrefixTable; },
       [](GgufBuilder& b) { b.arr_i32("stt.canary.tokenizer.lang_offsets", {testkit::kCanaryPieces}); },
       [](const CanaryModel& m) {
         // The table names two codes but has one offset. All three lists are emptied together, so
         // no code is left without its range, and the file still loads.
         EXPECT_TRUE(m.hparams.lang_codes.empty());
         EXPECT_TRUE(m.hparams.lang_offsets.empty());
         EXPECT_TRUE(m.hparams.lang_sizes.empty());
       }},
      {"candidate order: lang_codes, then general.languages",
       [](CanaryFixture& f) {
         f.layout = CanaryLayout::kPrefixTable;
         f.general_languages = {"en", "fr"};
       },
       [](GgufBuilder& b) { b.i32("stt.canary.special.lang.fr_id", testkit::kCanaryRu); },
       [](const CanaryModel& m) {
         // "en" stands in both lists but appears once, at its first place; "fr" follows the codes
         // of the table. "ru" is in neither list, so it is not offered although its token exists.
         EXPECT_EQ(m.hparams.languages, (std::vector<std::string>{"en", "de", "fr"}));
         // "fr" was given the id of the "ru" token, which proves that the id is read from the key
         // built from the code.
         EXPECT_EQ(m.hparams.language_ids.back(), testkit::kCanaryRu);
       }},
      {"a code without its id key is left out",
       [](CanaryFixture& f) {
         f.layout = CanaryLayout::kPrefixTable;
         // Same lists as in the case before, but without an id key for "fr": the language is
         // skipped quietly and the load does not fail.
         f.general_languages = {"en", "fr"};
       },
       nullptr,
       [](const CanaryModel& m) { EXPECT_EQ(m.hparams.languages, (std::vector<std::string>{"en", "de"})); }},
      {"no variant key", nullptr, [](GgufBuilder& b) { b.drop_key("stt.variant"); },
       [](const CanaryModel& m) { EXPECT_EQ(m.variant, "canary"); }},
      {"no tokenizer eos: endoftext ends the text", nullptr,
       [](GgufBuilder& b) { b.drop_key("tokenizer.ggml.eos_token_id"); },
       [](const CanaryModel& m) { EXPECT_EQ(m.hparams.eos_id, testkit::kCanaryEos); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempFolder dir;
    CanaryFixture f;
    // The fixture must be changed before the file is built and the builder after it; the other way
    // round the fixture change would have no effect.
    if (c.fixture) c.fixture(f);
    GgufBuilder b = testkit::canary_gguf(f);
    if (c.mutate) c.mutate(b);
    testkit::LogCapture log;
    ModelPtr model;
    // ASSERT and not EXPECT, because check dereferences the model. The first file that fails to
    // load therefore ends the whole test.
    ASSERT_EQ(load_file(b, dir, model), 0) << log.dump();
    c.check(*as_canary(model));
  }
}

// The transcript prefix is a feature only of "canary2" files that can
// encode it; the core refuses a prefix for every other Canary file before
// the family sees the run.
TEST(CanaryLoading, TranscriptPrefixFeatureFollowsTheLayout) {
  init_backends();
  struct Case {
    const char* what;
    CanaryLayout layout;
    bool drop_table;
    bool feature;
  };
  // A single_sp file can encode a prefix without a table, whereas the prefix table layout depends
  // on its codes. The plain "canary" layout never has the feature.
  const Case cases[] = {{"canary2 single_sp", CanaryLayout::kSingleSp, false, true},
                        {"canary2 prefix table", CanaryLayout::kPrefixTable, false, true},
                        {"canary2 without either", CanaryLayout::kPrefixTable, true, false},
                        {"canary", CanaryLayout::kCanary, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CanaryFixture f;
    f.layout = c.layout;
    GgufBuilder b = testkit::canary_gguf(f);
    // Without its codes the table is unusable, yet the file still loads; only the feature is lost.
    if (c.drop_table) b.drop_key("stt.canary.tokenizer.lang_codes");
    Loaded m(b);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(transcribe_model_supports(m.model, TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX), c.feature);
    // The rest checks the refusal, which applies only to files without the feature.
    if (c.feature) continue;
    // Capture starts after loading, so the message found below must come from the run.
    testkit::LogCapture log;
    EXPECT_EQ(m.run(tone(1600), Loaded::params("en", "hello")), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "this model does not support a transcript prefix")) << log.dump();
  }
}

// The core refuses the pairs key first when the file is loaded; the
// family's own reader says the same of it.
TEST(CanaryLoading, PairsOfAnotherTypeAreRefused) {
  testkit::TempFolder dir;
  GgufBuilder b = testkit::canary_gguf();
  b.retype_key("stt.translation.pairs", GGUF_TYPE_UINT32);
  const std::string path = b.write(dir.file("m.gguf")).string();
  // The hyperparameter reader is called directly here, since through the load hook the core's own
  // check would answer first.
  transcribe::LoadContext ctx;
  // Opening alone does not look at the type of this key, so the altered file gets as far as the
  // reader.
  ASSERT_EQ(transcribe::open_model_gguf(ctx, path.c_str()), 0);
  testkit::LogCapture log;
  transcribe::canary::CanaryHParams hp;
  EXPECT_EQ(transcribe::canary::load_hparams(ctx.gguf.get(), hp), TRANSCRIBE_ERR_GGUF_LOAD);
  // Checked before the full load below, so that only the family's reader can have logged it.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary: stt.translation.pairs wrong type")) << log.dump();
  ModelPtr model;
  EXPECT_EQ(load_file(b, dir, model), TRANSCRIBE_ERR_GGUF_LOAD);
  // A null file is a caller's mistake and has a status different from that of a bad file.
  EXPECT_EQ(transcribe::canary::load_hparams(nullptr, hp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// One way to spoil a good file. message may be just a part of the logged line, as with "exceeds
// 2147483647"; layout and projection pick the fixture that the fault needs.
struct BadFile {
  const char* what;
  std::function<void(GgufBuilder&)> mutate;
  std::string message;
  CanaryLayout layout = CanaryLayout::kSingleSp;
  bool projection = false;
};

TEST(CanaryLoading, FaultyFilesAreRefused) {
  // Short key prefixes for the table. The lambdas capture these strings by reference, which works
  // because they run inside this same test.
  const std::string E = "stt.canary.encoder.", D = "stt.canary.decoder.", F = "stt.frontend.",
                    S = "stt.canary.special.", T = "stt.canary.tokenizer.";
  // Counted on the default fixture, so the cases using V keep the default layout. Valid ids run
  // from 0 to V - 1: were V 50, id 50 would be the first one refused, and a vocab_size of 49 would
  // no longer match.
  const int64_t V = vocab(CanaryFixture{});
  const std::string v = std::to_string(V);
  // Each entry spoils as little as it can, so that the expected check is the one that answers. The
  // two layer counts hit different guards: 0x80000000 is 2147483648, one above the int32 maximum,
  // while 1u << 30 fits an int32 and is refused against the number of tensors in the file.
  const std::vector<BadFile> cases = {
      // The checks after reading, in their order.
      {"encoder size 0", [&](GgufBuilder& b) { b.u32(E + "d_ff", 0); }, "canary: encoder hparams must be positive"},
      {"encoder d_model / heads", [&](GgufBuilder& b) { b.u32(E + "n_heads", 3); },
       "canary: encoder d_model (16) not divisible by n_heads (3)"},
      {"even kernel", [&](GgufBuilder& b) { b.u32(E + "conv_kernel", 4); }, "canary: encoder conv_kernel (4) must be odd"},
      {"decoder size 0", [&](GgufBuilder& b) { b.u32(D + "max_position", 0); },
       "canary: decoder hparams must be positive"},
      {"decoder d_model / heads", [&](GgufBuilder& b) { b.u32(D + "n_heads", 3); },
       "canary: decoder d_model (16) not divisible by n_heads (3)"},
      {"gelu", [&](GgufBuilder& b) { b.str(D + "activation", "gelu"); },
       "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"frontend type", [&](GgufBuilder& b) { b.str(F + "type", "mfcc"); },
       "canary: unsupported frontend type \"mfcc\" (only \"mel\")"},
      {"hamming", [&](GgufBuilder& b) { b.str(F + "window", "hamming"); },
       "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
      {"normalize", [&](GgufBuilder& b) { b.str(F + "normalize", "global"); },
       "canary: unsupported frontend normalize \"global\""},
      {"n_fft", [&](GgufBuilder& b) { b.u32(F + "n_fft", 500); }, "canary: frontend n_fft (500) must be a power of 2"},
      {"pad mode", [&](GgufBuilder& b) { b.str(F + "pad_mode", "edge"); }, "canary: unsupported frontend pad_mode \"edge\""},
      {"prompt format", [&](GgufBuilder& b) { b.str(T + "prompt_format", "canary3"); },
       "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
      {"hop 0", [&](GgufBuilder& b) { b.u32(F + "hop_length", 0); }, "canary: frontend dimensions must be positive"},
      // Keys.
      {"required special absent", [&](GgufBuilder& b) { b.drop_key(S + "startoftranscript_id"); },
       "canary: required special-token KV missing: stt.canary.special.startoftranscript_id"},
      {"required special of another type", [&](GgufBuilder& b) { b.retype_key(S + "pad_id", GGUF_TYPE_STRING); },
       "canary: special-token KV stt.canary.special.pad_id has wrong type"},
      {"optional special of another type", [&](GgufBuilder& b) { b.retype_key(S + "pnc_id", GGUF_TYPE_FLOAT32); },
       "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
      {"language id of another type", [&](GgufBuilder& b) { b.retype_key(S + "lang.de_id", GGUF_TYPE_STRING); },
       "canary: stt.canary.special.lang.de_id wrong type"},
      {"no dither", [&](GgufBuilder& b) { b.drop_key(F + "dither"); }, "stt.frontend.dither"},
      {"layer count above i32", [&](GgufBuilder& b) { b.u32(D + "n_layers", 0x80000000u); }, "exceeds 2147483647"},
      {"huge layer count", [&](GgufBuilder& b) { b.u32(E + "n_layers", 1u << 30); }, "need more tensors than the file"},
      // Vocabulary and ids.
      {"tokenizer longer than vocab_size", [&](GgufBuilder& b) { b.u32(D + "vocab_size", static_cast<uint32_t>(V - 1)); },
       "canary: tokenizer vocab (" + v + ") != stt.canary.decoder.vocab_size (" + std::to_string(V - 1) + ")"},
      {"no eos and no endoftext",
       [&](GgufBuilder& b) {
         // Both sources of the end token must go, because losing the tokenizer key alone is legal
         // and falls back to endoftext. An id of -1 stands for an absent one.
         b.drop_key("tokenizer.ggml.eos_token_id");
         b.i32(S + "endoftext_id", -1);
       },
       "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF"},
      {"special id at vocab_size", [&](GgufBuilder& b) { b.i32(S + "pnc_id", static_cast<int32_t>(V)); },
       "canary: stt.canary.special.pnc_id " + v + " is outside the vocabulary (" + v + ")"},
      {"language id at vocab_size", [&](GgufBuilder& b) { b.u32(S + "lang.ru_id", static_cast<uint32_t>(V)); },
       "canary: stt.canary.special.lang.ru_id " + v + " is outside the vocabulary (" + v + ")"},
      {"prefix table past the vocabulary",
       [&](GgufBuilder& b) {
         // The first range stays as it should be and the second is one token too long, so the
         // message must name entry 1.
         const int32_t k = testkit::canary_range_size(CanaryFixture{});
         b.arr_i32(T + "lang_sizes", {k, k + 1});
       },
       "canary: prefix tokenizer entry 1 ('de') lies outside the vocabulary", CanaryLayout::kPrefixTable},
      {"prefix table negative offset", [&](GgufBuilder& b) { b.arr_i32(T + "lang_offsets", {-1, 20}); },
       "canary: prefix tokenizer entry 0 ('en') lies outside the vocabulary", CanaryLayout::kPrefixTable},
      {"widths differ without projection", [&](GgufBuilder& b) { b.boolean(D + "encoder_decoder_proj", false); },
       "canary: encoder d_model (16) differs from decoder d_model (32) and the file has no encoder_decoder_proj",
       CanaryLayout::kSingleSp, true},
      // Tensors.
      {"embedding of another shape", [&](GgufBuilder& b) { b.set_extent("dec.embed.token.weight", 1, 30); },
       "canary: dec.embed.token.weight shape [16,30] expected [16," + v + "]"},
      {"embedding with a trailing extent", [&](GgufBuilder& b) { b.add_dim("dec.embed.token.weight", 2); },
       "canary: dec.embed.token.weight shape"},
      {"no embedding", [&](GgufBuilder& b) { b.drop_tensor("dec.embed.token.weight"); },
       "canary: missing tensor \"dec.embed.token.weight\""},
      {"projection bias absent", [&](GgufBuilder& b) { b.drop_tensor("enc.proj.bias"); }, "enc.proj.bias",
       CanaryLayout::kSingleSp, true},
      {"missing block tensor", [&](GgufBuilder& b) { b.drop_tensor("enc.blocks.0.conv.bn.running_var"); },
       "enc.blocks.0.conv.bn.running_var"},
      {"encoder bias absent", [&](GgufBuilder& b) { b.drop_tensor("enc.blocks.0.attn.linear_q.bias"); },
       "enc.blocks.0.attn.linear_q.bias"},
      {"wrong ffn extent", [&](GgufBuilder& b) { b.set_extent("dec.layer.0.ffn.up.bias", 0, 31); },
       "dec.layer.0.ffn.up.bias"},
      {"norm not F32", [&](GgufBuilder& b) { b.set_type("dec.norm.weight", GGML_TYPE_F16); }, "dec.norm.weight"},
      {"no head", [&](GgufBuilder& b) { b.drop_tensor("dec.head.weight"); }, "dec.head.weight"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempFolder dir;
    // Installed before the load, so that the refusal's message is caught.
    testkit::LogCapture log;
    CanaryFixture f;
    f.layout = c.layout;
    // These cases need a decoder as wide as 32 against the encoder's 16; with equal widths no
    // projection would be required.
    if (c.projection) {
      f.projection = true;
      f.dec_d = 32;
    }
    GgufBuilder b = testkit::canary_gguf(f);
    c.mutate(b);
    ModelPtr model;
    // EXPECT lets the loop go on, so one run reports every entry that misbehaves.
    EXPECT_EQ(load_file(b, dir, model), TRANSCRIBE_ERR_GGUF_LOAD);
    // A refused load must not hand out a half-built model.
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
}

}  // namespace

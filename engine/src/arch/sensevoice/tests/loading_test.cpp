// Loading SenseVoice files: the valid fixture with the family's defaults,
// and one table of broken files, each refused with its message.
#include "sensevoice_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "registry.hpp"

#include <functional>

namespace {

using namespace sensevoice_test;
using testkit::GgufBuilder;
using testkit::SenseVoiceFixture;

// Writes small SenseVoice files to a temporary folder, loads them and checks what the loader fills
// in or refuses. A SenseVoiceFixture sets the sizes, sensevoice_gguf turns it into a GgufBuilder
// that can still be damaged, and load_file gives a status and a model. Good files are judged by
// the model's fields, broken ones by status, null model and captured log. E is the key prefix of
// the encoder settings.
const std::string E = "stt.sensevoice.encoder.";

TEST(SenseVoiceLoading, FixtureLoadsWithTheFamilyDefaults) {
  testkit::TempFolder dir;
  const SenseVoiceFixture f;
  const GgufBuilder b = testkit::sensevoice_gguf(f);
  ModelPtr model;
  ASSERT_EQ(load_file(b, dir, model), 0);
  const SenseVoiceModel* m = as_sensevoice(model);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "sensevoice-small");
  EXPECT_EQ(m->backend_name, "CPU");
  EXPECT_EQ(m->features, transcribe::feature_set({transcribe::kFeatureFamilyMark, transcribe::kFeatureItn}));
  EXPECT_EQ(m->caps.native_sample_rate, 16000);
  EXPECT_EQ(m->caps.max_timestamp_kind, 0);
  EXPECT_EQ(m->caps.max_audio_ms, 30000);
  EXPECT_EQ(m->caps.supports_language_detect, 0);
  EXPECT_GT(m->load_us, 0);
  EXPECT_EQ(m->hparams.vocab_size, testkit::kSvTokens);
  // The fixture has three main blocks; the first takes a wider input and is stored apart as
  // encoders0, which leaves two here.
  EXPECT_EQ(m->weights.encoders.size(), 2u);
  EXPECT_EQ(m->weights.tp_encoders.size(), 1u);
  // Row 15 is the last of the 16-row prefix table, so this valid value sits right at the bound.
  EXPECT_EQ(m->hparams.woitn, 15);
  // The front end's normalisation is the file's.
  ASSERT_NE(m->frontend, nullptr);
  EXPECT_EQ(m->frontend->config.cmvn_shift, b.stored_values("frontend.cmvn.shift"));
  EXPECT_EQ(m->frontend->config.cmvn_scale, b.stored_values("frontend.cmvn.scale"));
  // 24 is the stacked width: 8 mel bins times 3 joined frames.
  EXPECT_EQ(m->frontend->config.feature_dim, 24);
  EXPECT_EQ(m->frontend->config.apply_cmvn, 1);
  EXPECT_EQ(m->frontend->n_fft, 512);
}

TEST(SenseVoiceLoading, VariantsStoragesAndAnEmptySecondStack) {
  testkit::TempFolder dir;
  SenseVoiceFixture f;
  // No second stack is a valid file, unlike a main stack of one block, which the table below
  // refuses.
  f.tp_blocks = 0;
  f.variant = "sensevoice-custom";
  f.kernel = 1;
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::sensevoice_gguf(f), dir, model, "a.gguf"), 0);
  EXPECT_EQ(model->variant, "sensevoice-custom");
  EXPECT_TRUE(as_sensevoice(model)->weights.tp_encoders.empty());
  for (ggml_type matrix : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SenseVoiceFixture q;
    // Q8_0 packs 32 values to a block along a row, so the usual width of 16 could not be stored.
    q.d_model = 32;
    q.matrix = matrix;
    // The kernel has a type of its own: its rows hold 5 taps, which is no whole number of Q8_0
    // blocks.
    q.kernel_type = GGML_TYPE_F16;
    q.kernel = 5;
    ModelPtr m2;
    EXPECT_EQ(load_file(testkit::sensevoice_gguf(q), dir, m2, "q.gguf"), 0) << ggml_type_name(matrix);
  }
}

TEST(SenseVoiceLoading, SessionsOnlyForThisFamily) {
  // A bare base object, not a SenseVoiceModel, so init_context has to refuse by arch before it
  // reads a field of the derived type.
  transcribe_model other;
  other.arch = transcribe::find_arch("whisper");
  transcribe_session* s = nullptr;
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  EXPECT_EQ(transcribe::sensevoice::init_context(&other, &sp, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

// One broken file. fixture runs before the file is built, so its change carries through to what is
// built from it; mutate edits the finished builder and leaves the rest as it was. message is
// matched as part of the log line, so a row may give just a piece of it.
struct BadFile {
  const char* name;
  std::function<void(SenseVoiceFixture&)> fixture;
  std::function<void(GgufBuilder&)> mutate;
  std::string message;
};

TEST(SenseVoiceLoading, BrokenFilesAreRefusedWithTheirMessages) {
  // No-ops for the hook a row does not use. Calling an empty std::function would throw, so neither
  // may be left out.
  const auto none = [](SenseVoiceFixture&) {};
  const auto keep = [](GgufBuilder&) {};
  const std::string f32 = ggml_type_name(GGML_TYPE_F32);
  // The tensor counts follow from 13 a block and 9 outside the blocks: (3 + 1) × 13 + 9 = 61, and
  // (2147483647 + 1) × 13 + 9 = 27917287433, which needs 64 bits. The two values above the int32
  // range turn negative: 0xFFFFFFFF is reported as -1, and 0x80000008 fails the positive check. A
  // plain drop_tensor ends at the count check, while a drop followed by gap(4) gets past it to the
  // check by name.
  const BadFile cases[] = {
      {"one block", [](SenseVoiceFixture& f) { f.n_blocks = 1; }, keep,
       "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=16 d_input=24 n_heads=2 d_ff=32 kernel=3 "
       "— kernel must be positive and odd)"},
      {"even kernel", none, [](GgufBuilder& b) { b.u32(E + "kernel_size", 10); },
       "kernel=10 — kernel must be positive and odd"},
      {"heads", none, [](GgufBuilder& b) { b.u32(E + "n_heads", 3); },
       "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
      {"no hop", none, [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); },
       "sensevoice: frontend dimensions must be positive"},
      {"huge mels", none, [](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 0x80000008u); },
       "sensevoice: frontend dimensions must be positive"},
      {"stacked width", none,
       [](GgufBuilder& b) {
         // 10 bins × 3 joined frames make 30, so a d_input of 31 misses by one.
         b.u32("stt.frontend.num_mels", 10);
         b.u32(E + "d_input", 31);
       },
       "sensevoice: encoder d_input (31) must equal num_mels (10) × lfr_m (3) = 30"},
      {"attention case", none, [](GgufBuilder& b) { b.str(E + "attention_type", "SANM"); },
       "sensevoice: unsupported attention type \"SANM\" (only \"sanm\" is implemented)"},
      {"frontend type", none, [](GgufBuilder& b) { b.str("stt.frontend.type", "whisper_mel"); },
       "sensevoice: unsupported frontend type \"whisper_mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
      {"window", none, [](GgufBuilder& b) { b.str("stt.frontend.window", "hann"); },
       "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
      {"normalize", none, [](GgufBuilder& b) { b.str("stt.frontend.normalize", "none"); },
       "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
      {"fbank style", none, [](GgufBuilder& b) { b.str("stt.frontend.fbank_style", "kaldi"); },
       "sensevoice: unsupported fbank_style \"kaldi\" (only \"kaldi_htk\" is implemented)"},
      {"signed count", none, [](GgufBuilder& b) { b.retype_key(E + "d_ff", GGUF_TYPE_INT32); },
       "sensevoice: required KV \"stt.sensevoice.encoder.d_ff\" missing or wrong type"},
      {"missing dither", none, [](GgufBuilder& b) { b.drop_key("stt.frontend.dither"); },
       "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"optional flag type", none, [](GgufBuilder& b) { b.retype_key("stt.frontend.upscale_samples", GGUF_TYPE_UINT32); },
       "sensevoice: optional KV \"stt.frontend.upscale_samples\" has wrong type"},
      {"special row", none, [](GgufBuilder& b) { b.u32("stt.sensevoice.special.woitn", 16); },
       "sensevoice: special row woitn = 16 is outside the 16-row prefix table"},
      {"huge special row", none, [](GgufBuilder& b) { b.u32("stt.sensevoice.special.lang_zh", 0xFFFFFFFFu); },
       "sensevoice: special row lang_zh = -1 is outside the 16-row prefix table"},
      {"blocks beyond the file", none, [](GgufBuilder& b) { b.u32(E + "n_blocks", 0x7FFFFFFFu); },
       "sensevoice: 2147483647 main and 1 second-stack blocks need 27917287433 tensors, the file holds"},
      {"huge frame", none, [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 1u << 24); },
       "sensevoice: frontend win_length 16777216 exceeds the limit 65536"},
      {"missing tensor", none, [](GgufBuilder& b) { b.drop_tensor("enc.encoders.1.ffn.fc2.bias").gap(4); },
       "sensevoice: missing tensor \"enc.encoders.1.ffn.fc2.bias\""},
      {"one tensor short", none, [](GgufBuilder& b) { b.drop_tensor("ctc.head.bias"); },
       "sensevoice: 3 main and 1 second-stack blocks need 61 tensors, the file holds 60"},
      {"second stack tensor", none, [](GgufBuilder& b) { b.drop_tensor("enc.tp_encoders.0.attn.fsmn.weight").gap(4); },
       "sensevoice: missing tensor \"enc.tp_encoders.0.attn.fsmn.weight\""},
      {"table type", none, [](GgufBuilder& b) { b.set_type("enc.embed.weight", GGML_TYPE_F16); },
       "sensevoice: tensor \"enc.embed.weight\" type mismatch: expected one of {" + f32 + "}, got " +
           ggml_type_name(GGML_TYPE_F16)},
      {"kernel type", none, [](GgufBuilder& b) { b.set_type("enc.encoders0.0.attn.fsmn.weight", GGML_TYPE_BF16); },
       std::string("got ") + ggml_type_name(GGML_TYPE_BF16)},
      {"head one row short", none, [](GgufBuilder& b) { b.set_extent("ctc.head.weight", 1, testkit::kSvTokens - 1); },
       "sensevoice: tensor \"ctc.head.weight\" shape mismatch: expected ne[1]=26, got 25"},
      {"table rows", none, [](GgufBuilder& b) { b.set_extent("enc.embed.weight", 1, 15); },
       "sensevoice: tensor \"enc.embed.weight\" shape mismatch: expected ne[1]=16, got 15"},
      {"kernel rank", none, [](GgufBuilder& b) { b.add_dim("enc.encoders.0.attn.fsmn.weight", 2); },
       "sensevoice: tensor \"enc.encoders.0.attn.fsmn.weight\" has unexpected non-1 ne[3]=2"},
  };
  testkit::TempFolder dir;
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    SenseVoiceFixture f;
    c.fixture(f);
    GgufBuilder b = testkit::sensevoice_gguf(f);
    c.mutate(b);
    testkit::LogCapture log;
    ModelPtr model;
    EXPECT_EQ(load_file(b, dir, model), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(model.get(), nullptr);
    // The status is the same for the whole table, so the message is what shows that a file was
    // refused for its own fault and not for another.
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
}

}  // namespace

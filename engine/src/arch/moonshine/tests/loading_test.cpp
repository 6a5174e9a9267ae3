// Loading Moonshine files: the valid fixture, the capability flags the
// family cannot serve, and every refusal with its message.
#include "moonshine_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <functional>

namespace {

using namespace moonshine_test;
using testkit::GgufBuilder;
using testkit::MoonshineFixture;

// The key prefix of the family. It has static storage duration, so the lambdas in the refusal
// table can use it without a capture and still be stored as plain mutators.
const std::string P = "stt.moonshine.";

TEST(MoonshineLoading, ValidFileLoadsWithFamilyDefaults) {
  testkit::TempFolder dir;
  MoonshineFixture f;
  // The audio limit is derived from this value: 448 positions at 250 ms each give a max_audio_ms
  // of 112000.
  f.positions = 448;
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::moonshine_gguf(f), dir, model), 0);
  const MoonshineModel* m = as_moonshine(model);
  // Fatal, because the checks below dereference the pointer.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "moonshine");
  EXPECT_EQ(m->backend_name, "CPU");
  EXPECT_EQ(m->caps.native_sample_rate, 16000);
  EXPECT_EQ(m->caps.max_timestamp_kind, 0);
  EXPECT_EQ(m->caps.supports_translate, 0);
  EXPECT_EQ(m->caps.supports_language_detect, 0);
  EXPECT_EQ(m->caps.max_audio_ms, 448 * 250);
  EXPECT_TRUE(m->has_feature(3));
  EXPECT_GT(m->load_us, 0);
  EXPECT_EQ(m->weights.enc_layers.size(), 1u);
  EXPECT_EQ(m->weights.dec_layers.size(), 1u);
  EXPECT_EQ(m->hparams.decoder_start_token_id, testkit::kMoonshineStart);
  EXPECT_FLOAT_EQ(m->hparams.partial_rotary_factor, 0.9f);
}

// A claim the family cannot serve does not make the file invalid. It loads, the flags are reset to
// 0 so that a caller reading caps is not misled, and a warning names each key that was overridden.
// The capture is opened before the load, when the warnings are written.
TEST(MoonshineLoading, ClaimedCapabilitiesAreCleared) {
  testkit::TempFolder dir;
  testkit::LogCapture log;
  MoonshineFixture f;
  f.capabilities = true;
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::moonshine_gguf(f), dir, model), 0);
  EXPECT_EQ(model->caps.supports_translate, 0);
  EXPECT_EQ(model->caps.supports_language_detect, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "stt.capability.translate")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "stt.capability.lang_detect")) << log.dump();
}

TEST(MoonshineLoading, QuantisedMatricesAndHalfKernelsLoad) {
  testkit::TempFolder dir;
  // Q8_0 stores values in blocks of 32, which the fixture's width of 32 fills exactly. The kernels
  // stay at F16 in both passes, since the loader accepts just f32 and f16 for them, as the kernel
  // type refusal below shows.
  for (ggml_type matrix : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    MoonshineFixture f;
    f.matrix = matrix;
    f.conv = GGML_TYPE_F16;
    // Stores the stem lists as signed integers. The reader takes u32 and i32 elements alike, while
    // a list of floats is refused in the table below.
    f.stem_as_i32 = true;
    f.pad_multiple = 32;
    ModelPtr model;
    ASSERT_EQ(load_file(testkit::moonshine_gguf(f), dir, model), 0) << ggml_type_name(matrix);
    // The tensors keep the type they have in the file; loading does not convert them.
    EXPECT_EQ(as_moonshine(model)->weights.token_embd->type, matrix);
    EXPECT_EQ(as_moonshine(model)->weights.conv0_w->type, GGML_TYPE_F16);
    EXPECT_EQ(as_moonshine(model)->hparams.pad_head_dim_to_multiple_of, 32);
  }
}

// The range (0, 1] includes its upper end. The refusal table covers the values just outside, 0 and
// 1.01.
TEST(MoonshineLoading, PartialFactorOfOneLoads) {
  testkit::TempFolder dir;
  MoonshineFixture f;
  f.partial_rotary = 1.0f;
  ModelPtr model;
  EXPECT_EQ(load_file(testkit::moonshine_gguf(f), dir, model), 0);
}

// One way to spoil a valid file. The mutator changes the builder before the file is written, and
// the message is the error the loader has to log for it.
struct Refusal {
  const char* what;
  std::function<void(GgufBuilder&)> mutate;
  std::string message;
};

// The status is the same for all rows of the table, so the logged message is what proves that the
// intended check fired and not some other one. A changed wording in the loader has to be carried
// over here.
TEST(MoonshineLoading, RefusalsNameTheirCause) {
  // Bounds are hit at the first bad value: id 278 in a vocabulary of 278, whose last id is 277,
  // then 1048577 against 1048576 and 1025 against 1024. Some rows look alike but stop at different
  // stages: channels ending in 16 contradict the encoder width, while a middle channel of 48
  // agrees with the other parameters and fails when the kernel with extent 64 is checked. An
  // optional key of the wrong type is an error and is not replaced by a default.
  const std::vector<Refusal> table = {
      {"encoder layers 0", [](GgufBuilder& b) { b.u32(P + "encoder.n_layers", 0); },
       "moonshine: encoder hparams must be positive"},
      {"encoder heads", [](GgufBuilder& b) { b.u32(P + "encoder.n_heads", 3); },
       "moonshine: enc d_model (32) not divisible by n_heads (3)"},
      {"vocabulary 0", [](GgufBuilder& b) { b.u32(P + "decoder.vocab_size", 0); },
       "moonshine: decoder hparams must be positive"},
      {"decoder heads", [](GgufBuilder& b) { b.u32(P + "decoder.n_heads", 3); },
       "moonshine: dec d_model (32) not divisible by n_heads (3)"},
      {"widths", [](GgufBuilder& b) { b.u32(P + "decoder.d_model", 64); },
       "moonshine: encoder d_model (32) != decoder d_model (64); cross-attn would mismatch"},
      {"encoder activation", [](GgufBuilder& b) { b.str(P + "encoder.activation", "relu"); },
       "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
      {"decoder activation", [](GgufBuilder& b) { b.str(P + "decoder.activation", "gelu"); },
       "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
      {"untied head", [](GgufBuilder& b) { b.boolean(P + "decoder.tie_word_embeddings", false); },
       "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
      {"attention bias", [](GgufBuilder& b) { b.boolean(P + "attention_bias", true); },
       "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)"},
      {"rotary 0", [](GgufBuilder& b) { b.f32(P + "partial_rotary_factor", 0.0f); },
       "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"rotary 1.01", [](GgufBuilder& b) { b.f32(P + "partial_rotary_factor", 1.01f); },
       "moonshine: invalid partial_rotary_factor=1.01 (expected (0, 1])"},
      {"front end", [](GgufBuilder& b) { b.str("stt.frontend.type", "mel"); },
       "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
      {"sample rate", [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); },
       "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"four kernels", [](GgufBuilder& b) { b.arr_u32(P + "conv_stem.kernel_sizes", {8, 3, 3, 3}); },
       "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=4, strides=3)"},
      {"stem channels", [](GgufBuilder& b) { b.arr_u32(P + "conv_stem.channels", {32, 64, 16}); },
       "moonshine: conv stem channels [32, 64, 16] disagree with enc_d_model=32"},
      {"stem middle channel", [](GgufBuilder& b) { b.arr_u32(P + "conv_stem.channels", {32, 48, 32}); },
       "moonshine: tensor \"enc.conv.1.weight\" shape mismatch: expected ne[2]=48, got 64"},
      {"groups", [](GgufBuilder& b) { b.u32(P + "conv_stem.groupnorm_num_groups", 2); },
       "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
      {"unset id", [](GgufBuilder& b) { b.u32(P + "eos_token_id", 4294967295u); },
       "moonshine: special token IDs must be set"},
      {"required as INT32", [](GgufBuilder& b) { b.retype_key(P + "encoder.n_layers", GGUF_TYPE_INT32); },
       "moonshine: required KV \"stt.moonshine.encoder.n_layers\" missing or wrong type"},
      {"missing required", [](GgufBuilder& b) { b.drop_key(P + "decoder_start_token_id"); },
       "moonshine: required KV \"stt.moonshine.decoder_start_token_id\" missing or wrong type"},
      {"optional bool of another type", [](GgufBuilder& b) { b.retype_key(P + "attention_bias", GGUF_TYPE_UINT32); },
       "moonshine: optional KV \"stt.moonshine.attention_bias\" has wrong type"},
      {"optional float of another type", [](GgufBuilder& b) { b.retype_key(P + "rope_theta", GGUF_TYPE_STRING); },
       "moonshine: KV stt.moonshine.rope_theta has wrong type"},
      {"stem of floats", [](GgufBuilder& b) { b.arr_f32(P + "conv_stem.strides", {4, 2, 2}); },
       "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32"},
      {"missing tensor", [](GgufBuilder& b) { b.drop_tensor("enc.blocks.0.attn.k.weight").gap(32); },
       "moonshine: missing tensor \"enc.blocks.0.attn.k.weight\""},
      {"vector type", [](GgufBuilder& b) { b.set_type("enc.conv.1.bias", GGML_TYPE_F16); },
       "moonshine: tensor \"enc.conv.1.bias\" type mismatch: expected one of {f32}, got f16"},
      {"kernel type", [](GgufBuilder& b) { b.set_type("enc.conv.0.weight", GGML_TYPE_BF16); },
       "moonshine: tensor \"enc.conv.0.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"extent", [](GgufBuilder& b) { b.set_extent("dec.final_norm.weight", 0, 31); },
       "moonshine: tensor \"dec.final_norm.weight\" shape mismatch: expected ne[0]=32, got 31"},
      {"third dimension", [](GgufBuilder& b) { b.add_dim("dec.blocks.0.self_attn.q.weight", 2); },
       "moonshine: tensor \"dec.blocks.0.self_attn.q.weight\" has unexpected non-1 ne[2]=2 (rank too high)"},
      {"stride 0", [](GgufBuilder& b) { b.arr_u32(P + "conv_stem.strides", {4, 0, 2}); },
       "moonshine: conv stem kernel sizes and strides must be at least 1"},
      {"kernel 0", [](GgufBuilder& b) { b.arr_u32(P + "conv_stem.kernel_sizes", {8, 3, 0}); },
       "moonshine: conv stem kernel sizes and strides must be at least 1"},
      {"empty middle channel", [](GgufBuilder& b) { b.arr_u32(P + "conv_stem.channels", {32, 0, 32}); },
       "moonshine: conv stem channels [32, 0, 32] must be at least 1"},
      {"id at the vocabulary size", [](GgufBuilder& b) { b.u32(P + "eos_token_id", testkit::kMoonshineTokens); },
       "moonshine: eos_token_id 278 is outside the vocabulary (278)"},
      {"start id outside", [](GgufBuilder& b) { b.u32(P + "decoder_start_token_id", 100000); },
       "moonshine: decoder_start_token_id 100000 is outside the vocabulary (278)"},
      {"huge layer count", [](GgufBuilder& b) { b.u32(P + "decoder.n_layers", 1u << 30); },
       "moonshine: 1 encoder and 1073741824 decoder layers need more tensors than the file holds"},
      {"position bound", [](GgufBuilder& b) { b.u32(P + "decoder.max_position_embeddings", 1048577); },
       "moonshine: decoder.max_position_embeddings=1048577 exceeds the limit 1048576"},
      {"pad bound", [](GgufBuilder& b) { b.u32(P + "pad_head_dim_to_multiple_of", 1025); },
       "moonshine: pad_head_dim_to_multiple_of=1025 exceeds the limit 1024"},
  };
  testkit::TempFolder dir;
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.what);
    // Each case starts from a new valid builder, so the changes do not add up and the one mutation
    // is the reason for the refusal.
    GgufBuilder b = testkit::moonshine_gguf();
    r.mutate(b);
    testkit::LogCapture log;
    ModelPtr model;
    EXPECT_EQ(load_file(b, dir, model), TRANSCRIBE_ERR_GGUF_LOAD);
    // A failed load has to leave the caller's pointer empty, so no half-loaded model gets out.
    EXPECT_EQ(model, nullptr);
    // On a failure the captured log is printed, which shows the message that was written instead.
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, r.message)) << log.dump();
  }
}

// A null input is a mistake of the caller and not a bad file, so both readers answer with the
// invalid-argument status rather than the load error used above. The second call passes default
// parameters, as no file has filled them.
TEST(MoonshineLoading, ReadersRefuseMissingInputs) {
  transcribe::moonshine::Hparams hp;
  EXPECT_EQ(transcribe::moonshine::load_hparams(nullptr, hp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  transcribe::moonshine::Weights w;
  EXPECT_EQ(transcribe::moonshine::load_weights(nullptr, hp, w), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace

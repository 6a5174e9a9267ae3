// Loading streaming Moonshine files: the valid fixture and its
// capabilities, the frame limit, and every refusal with its message.
#include "ms_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <functional>

namespace {

using namespace ms_test;
using testkit::GgufBuilder;
using testkit::MoonshineStreamingFixture;

// Alters small GGUF files, writes them to a temporary folder and passes them to the family's load
// hook, then inspects the model or the captured log. Fixture fields changed before the builder is
// made give consistent files that should load, while edits to a finished builder can contradict
// its other keys or tensors. Log capture has to start before the load, because the refusals share
// one status and only the message tells them apart. The frame limit is computed straight from
// hyperparameters, without a file.
const std::string P = "stt.moonshine_streaming.";

TEST(MoonshineStreamingLoading, ValidFileLoadsWithFamilyDefaults) {
  testkit::TempFolder dir;
  MoonshineStreamingFixture f;
  // Stores the window array as INT32, while the refusal rows below mostly write it as UINT32. The
  // loader has to accept both and end up with the same int32 vector, checked at the end of this
  // test.
  f.windows_as_i32 = true;
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::moonshine_streaming_gguf(f), dir, model), 0);
  const auto* m = dynamic_cast<const MoonshineStreamingModel*>(model.get());
  // The cast gives null both for a failed load and for a model of another family, so the test has
  // to stop here before it dereferences m.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "moonshine-streaming");
  EXPECT_EQ(m->backend_name, "CPU");
  EXPECT_EQ(m->caps.native_sample_rate, 16000);
  EXPECT_EQ(m->caps.max_timestamp_kind, 0);
  EXPECT_EQ(m->caps.supports_streaming, 1);
  EXPECT_TRUE(m->has_feature(3));
  // One position covers four input frames of 80 samples, 320 in total. 256 positions are 81920
  // samples, which at 16000 Hz is 5120 ms.
  EXPECT_EQ(m->caps.max_audio_ms, 256 * 80 * 4000 / 16000);
  // The default fixture has equal encoder and decoder widths, so no projection tensor is bound.
  // The output head must be a tensor of its own, since tied embeddings are refused.
  EXPECT_EQ(m->weights.adapter_proj, nullptr);
  EXPECT_NE(m->weights.lm_head, m->weights.token_embd);
  EXPECT_EQ(m->hparams.sliding_windows, (std::vector<int32_t>{3, 3, 3, 3}));
  EXPECT_FLOAT_EQ(m->hparams.partial_rotary_factor, 0.8f);
}

TEST(MoonshineStreamingLoading, CapabilitiesFollowTheFile) {
  testkit::TempFolder dir;
  {
    MoonshineStreamingFixture f;
    // The streaming capability comes from the file, so the same family can load with it switched
    // off.
    f.streaming = false;
    ModelPtr model;
    ASSERT_EQ(load_file(testkit::moonshine_streaming_gguf(f), dir, model), 0);
    EXPECT_EQ(model->caps.supports_streaming, 0);
  }
  {
    GgufBuilder b = testkit::moonshine_streaming_gguf();
    // Here the file claims abilities this family does not offer. The load still succeeds, but both
    // capabilities stay 0 and a warning names the key that was overruled.
    b.boolean("stt.capability.translate", true).boolean("stt.capability.lang_detect", true);
    testkit::LogCapture log;
    ModelPtr model;
    ASSERT_EQ(load_file(b, dir, model), 0);
    EXPECT_EQ(model->caps.supports_translate, 0);
    EXPECT_EQ(model->caps.supports_language_detect, 0);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "stt.capability.translate")) << log.dump();
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "stt.capability.lang_detect")) << log.dump();
  }
}

TEST(MoonshineStreamingLoading, FrameLimitInMilliseconds) {
  mss::Hparams hp;
  hp.max_position_embeddings = 1500;
  hp.frame_len = 80;
  // Milliseconds are positions x 4 x frame_len / 16, so 1500 x 320 / 16 = 30000. With 4096
  // positions the same 20 ms per position give 81920.
  EXPECT_EQ(mss::max_audio_ms(hp), 30000);
  hp.max_position_embeddings = 4096;
  EXPECT_EQ(mss::max_audio_ms(hp), 81920);
  hp.frame_len = 100000;  // capped at 250 ms per position
  // Uncapped, a frame_len of 100000 would make 25000 ms per position. The expected value is built
  // in int64_t to match a result that is wider than the frame settings it comes from.
  EXPECT_EQ(mss::max_audio_ms(hp), int64_t{4096} * 250);
  // A zero frame length must yield a limit of 0 rather than an error, as this helper can be called
  // on hyperparameters that no loader has checked.
  hp.frame_len = 0;
  EXPECT_EQ(mss::max_audio_ms(hp), 0);
}

TEST(MoonshineStreamingLoading, VariantsThatLoad) {
  testkit::TempFolder dir;
  struct Case {
    const char* what;
    std::function<void(MoonshineStreamingFixture&)> change;
  };
  // These cases mark the permitted side of several refusals below. An encoder of width 32 with 2
  // heads of 8 uses only 16 and still loads, whereas the decoder needs exact equality. A rotary
  // factor of 1 is the inclusive end of its range.
  const std::vector<Case> cases = {
      {"wider encoder than its heads", [](MoonshineStreamingFixture& f) { f.enc_head_dim = 8; }},
      {"factor 1", [](MoonshineStreamingFixture& f) { f.partial_rotary = 1.0f; }},
      {"projection", [](MoonshineStreamingFixture& f) {
         // The encoder becomes 48 wide against a decoder of 32. Unequal widths are accepted only
         // with the projection present; the refusal table has the same widths without it.
         f.adapter_proj = true;
         f.enc_d_model = 48;
         f.enc_heads = 3;
       }},
      {"F16 and Q8_0", [](MoonshineStreamingFixture& f) {
         f.matrix = GGML_TYPE_Q8_0;  // rows of 32: a frame of 128 samples
         f.frame_len = 128;
         f.conv = GGML_TYPE_F16;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture per case keeps one change from carrying over into the next.
    MoonshineStreamingFixture f;
    c.change(f);
    testkit::LogCapture log;
    ModelPtr model;
    EXPECT_EQ(load_file(testkit::moonshine_streaming_gguf(f), dir, model), 0) << log.dump();
  }
}

// One row of the refusal table: what labels the failure output, mutate damages an otherwise valid
// builder, and message is text that must appear in an error line. It may be just a part of the
// line, as in the row for the missing frame_ms key.
struct Refusal {
  const char* what;
  std::function<void(GgufBuilder&)> mutate;
  std::string message;
};

TEST(MoonshineStreamingLoading, RefusalsNameTheirCause) {
  // Several rows sit just past a limit: 2 heads of 17 need 34 of 32 channels, and token id 278 is
  // one past the last of 278 ids. In the huge window row both left values fit an int32, but their
  // sum of 4000000000 does not. The row for widths without projection changes two keys together,
  // because changing one alone would trip the hidden size check. The lambdas need no capture for
  // P, which has static storage.
  const std::vector<Refusal> table = {
      {"encoder layers 0", [](GgufBuilder& b) { b.u32(P + "encoder.n_layers", 0); },
       "moonshine_streaming: encoder hparams must be positive"},
      {"encoder narrower than its heads", [](GgufBuilder& b) { b.u32(P + "encoder.head_dim", 17); },
       "moonshine_streaming: encoder d_model (32) < n_heads (2) * head_dim (17)"},
      {"positions 0", [](GgufBuilder& b) { b.u32(P + "decoder.max_position_embeddings", 0); },
       "moonshine_streaming: decoder hparams must be positive"},
      {"decoder heads", [](GgufBuilder& b) { b.u32(P + "decoder.head_dim", 8); },
       "moonshine_streaming: decoder d_model (32) != n_heads (2) * head_dim (8)"},
      {"encoder activation", [](GgufBuilder& b) { b.str(P + "encoder.activation", "relu"); },
       "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
      {"decoder activation", [](GgufBuilder& b) { b.str(P + "decoder.activation", "gelu"); },
       "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
      {"tied head", [](GgufBuilder& b) { b.boolean(P + "decoder.tie_word_embeddings", true); },
       "moonshine_streaming: tie_word_embeddings=true is not supported"},
      {"attention bias", [](GgufBuilder& b) { b.boolean(P + "attention_bias", true); },
       "moonshine_streaming: attention_bias=true is not supported"},
      {"rotary 0", [](GgufBuilder& b) { b.f32(P + "partial_rotary_factor", 0.0f); },
       "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"rotary 1.01", [](GgufBuilder& b) { b.f32(P + "partial_rotary_factor", 1.01f); },
       "moonshine_streaming: invalid partial_rotary_factor=1.01 (expected (0, 1])"},
      {"front end", [](GgufBuilder& b) { b.str("stt.frontend.type", "mel"); },
       "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
      {"sample rate", [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); },
       "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"frame length 0", [](GgufBuilder& b) { b.u32(P + "encoder.frame_len", 0); },
       "moonshine_streaming: invalid encoder frame_len=0"},
      {"windows", [](GgufBuilder& b) { b.arr_u32(P + "encoder.sliding_windows", {3, 3, 3}); },
       "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
      {"hidden size", [](GgufBuilder& b) { b.u32(P + "encoder_hidden_size", 48); },
       "moonshine_streaming: encoder_hidden_size (48) disagrees with encoder.d_model (32)"},
      {"unset id", [](GgufBuilder& b) { b.u32(P + "pad_token_id", 4294967295u); },
       "moonshine_streaming: special token IDs must be set"},
      {"required as INT32", [](GgufBuilder& b) { b.retype_key(P + "encoder.n_layers", GGUF_TYPE_INT32); },
       "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.n_layers\" missing or wrong type"},
      {"frame_ms missing", [](GgufBuilder& b) { b.drop_key(P + "encoder.frame_ms"); },
       "stt.moonshine_streaming.encoder.frame_ms"},
      {"windows of floats", [](GgufBuilder& b) { b.arr_f32(P + "encoder.sliding_windows", {3, 3, 3, 3}); },
       "array element type is not u32/i32"},
      {"projection missing", [](GgufBuilder& b) { b.boolean(P + "adapter_has_proj", true).gap(32); },
       "moonshine_streaming: missing tensor \"adapter.proj.weight\""},
      {"head missing", [](GgufBuilder& b) { b.drop_tensor("dec.lm_head.weight").gap(32); },
       "moonshine_streaming: missing tensor \"dec.lm_head.weight\""},
      {"kernel type", [](GgufBuilder& b) { b.set_type("enc.embedder.conv1.weight", GGML_TYPE_BF16); },
       "moonshine_streaming: tensor \"enc.embedder.conv1.weight\" type mismatch"},
      {"position table extent", [](GgufBuilder& b) { b.set_extent("adapter.pos_emb.weight", 1, 128); },
       "moonshine_streaming: tensor \"adapter.pos_emb.weight\" shape mismatch"},
      {"widths without projection", [](GgufBuilder& b) { b.u32(P + "encoder.d_model", 48).u32(P + "encoder_hidden_size", 48); },
       "moonshine_streaming: encoder d_model (48) != decoder d_model (32) but adapter_has_proj=false"},
      {"left window 0", [](GgufBuilder& b) { b.arr_u32(P + "encoder.sliding_windows", {3, 3, 0, 3}); },
       "moonshine_streaming: encoder layer 1 sliding window (0, 3) must have left >= 1 and right >= 0"},
      {"negative right window", [](GgufBuilder& b) { b.arr_i32(P + "encoder.sliding_windows", {3, -1, 3, 3}); },
       "moonshine_streaming: encoder layer 0 sliding window (3, -1) must have left >= 1 and right >= 0"},
      {"huge window", [](GgufBuilder& b) { b.arr_u32(P + "encoder.sliding_windows", {2000000000u, 3, 2000000000u, 3}); },
       "moonshine_streaming: encoder sliding windows sum to a context too large"},
      {"eos at the vocabulary size", [](GgufBuilder& b) { b.u32(P + "eos_token_id", testkit::kMoonshineTokens); },
       "moonshine_streaming: eos_token_id 278 is outside the vocabulary (278)"},
      {"huge layer count", [](GgufBuilder& b) { b.u32(P + "decoder.n_layers", 1u << 30); },
       "moonshine_streaming: 2 encoder and 1073741824 decoder layers need more tensors than the file holds"},
      {"pad bound", [](GgufBuilder& b) { b.u32(P + "pad_head_dim_to_multiple_of", 1025); },
       "moonshine_streaming: pad_head_dim_to_multiple_of=1025 exceeds the limit 1024"},
  };
  testkit::TempFolder dir;
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.what);
    // Rebuilt for every row, so a refusal can come only from that row's own mutation.
    GgufBuilder b = testkit::moonshine_streaming_gguf();
    r.mutate(b);
    testkit::LogCapture log;
    ModelPtr model;
    // Expectations rather than assertions are used here, so that one failing row does not hide the
    // results of the rows after it.
    EXPECT_EQ(load_file(b, dir, model), TRANSCRIBE_ERR_GGUF_LOAD);
    // A refused load must not hand a partly built model to the caller.
    EXPECT_EQ(model, nullptr);
    // All rows expect the same status, so this check is what proves that the intended rule refused
    // the file and not an earlier one.
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, r.message)) << log.dump();
  }
}

}  // namespace

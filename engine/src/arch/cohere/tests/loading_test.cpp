// Loading Cohere files: the valid fixture with its defaults, and one table
// of faulty files, each refused with status 4 and its message.
#include "cohere_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <functional>

namespace {

using namespace cohere_test;
using testkit::CohereFixture;
using testkit::GgufBuilder;

// Each test takes the builder of a valid file from the kit, alters the builder or the fixture
// behind it, and hands it to load_file, which returns a status and fills a ModelPtr. The accepting
// tests then look inside the model through as_cohere. The refusing test walks a table whose rows
// each break the same valid file in one place and name the log message that must result.
TEST(CohereLoading, ValidFileLoadsWithDefaults) {
  testkit::TempFolder dir;
  GgufBuilder b = testkit::cohere_gguf();
  // With these four keys gone, the values checked below for use_bias, head_log_softmax,
  // head_tied_weights and pad_mode can only come from the loader's own defaults.
  for (const char* key : {"stt.cohere.encoder.use_bias", "stt.cohere.head.log_softmax", "stt.cohere.head.tied_weights",
                          "stt.frontend.pad_mode"})
    b.drop_key(key);
  ModelPtr model;
  ASSERT_EQ(load_file(b, dir, model), 0);
  const CohereModel* m = as_cohere(model);
  // Stops the test here on a null model, since every check below dereferences m.
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "cohere-asr");
  EXPECT_EQ(m->backend_name, "CPU");
  EXPECT_TRUE(m->hparams.encoder.use_bias);
  EXPECT_TRUE(m->hparams.head_log_softmax);
  EXPECT_TRUE(m->hparams.head_tied_weights);
  EXPECT_EQ(m->hparams.pad_mode, "reflect");
  EXPECT_EQ(m->caps.native_sample_rate, 16000);
  EXPECT_EQ(m->caps.max_audio_ms, 400000);  // 5000 frames x 8 x 160 / 16 kHz
  EXPECT_TRUE(m->has_feature(3));
  // One encoder frame covers 8 x 160 = 1280 samples, which at 16 kHz is 80 ms.
  EXPECT_DOUBLE_EQ(m->budget.ms_per_audio_token, 80.0);
  EXPECT_EQ(m->hparams.eos_id, testkit::kCohereEos);
  EXPECT_EQ(m->weights.encoder.blocks.size(), 1u);
  // Q bias folded into the positional biases; BatchNorm folded.
  EXPECT_EQ(m->weights.encoder.blocks[0].attn_linear_q_bias, nullptr);
  EXPECT_NE(m->weights.encoder.blocks[0].conv_bn_scale, nullptr);
  // Present because this file has Q biases to fold; the file without biases in the next test must
  // leave it null.
  EXPECT_NE(m->qbias_buffer, nullptr);
  EXPECT_GT(m->load_us, 0);
}

// Covers accepted variants together: a second activation name, quantised decoder matrices and
// embedding, and an encoder without bias tensors. All of them must load with status 0, not merely
// avoid a crash.
TEST(CohereLoading, SwishQuantisedEmbeddingAndNoBiasesLoad) {
  testkit::TempFolder dir;
  CohereFixture f;
  f.activation = "swish";
  f.embedding = GGML_TYPE_Q8_0;
  f.dec_matrix = GGML_TYPE_Q8_0;
  f.encoder.biases = false;
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::cohere_gguf(f), dir, model), 0);
  const CohereModel* m = as_cohere(model);
  // The embedding keeps its quantised type after loading rather than being widened to a float
  // type.
  EXPECT_EQ(m->weights.token_embd->type, GGML_TYPE_Q8_0);
  // The decoder view reduces the activation name to a flag, and swish must land on the side that
  // is not relu.
  EXPECT_FALSE(transcribe::cohere::decoder_view(*m).relu);
  // Without encoder biases there is nothing to fold, so no buffer may be allocated for the result.
  EXPECT_EQ(m->qbias_buffer, nullptr);
}

// One row of the refusal table: a label, the single change that spoils a valid file, and the text
// the error log must contain.
struct BadFile {
  const char* what;
  // Edits the builder in place through the reference, so every row needs a freshly made builder.
  std::function<void(GgufBuilder&)> mutate;
  // May be just a fragment of the logged line, such as a key or tensor name, where the full
  // wording is not pinned down.
  const char* message;
};

TEST(CohereLoading, FaultyFilesAreRefused) {
  // The lambdas in the table capture these prefixes by reference, so the strings must live as long
  // as the table is used.
  const std::string E = "stt.cohere.encoder.", D = "stt.cohere.decoder.", F = "stt.frontend.";
  // Values are chosen to trip one check while passing the others. Three heads divide neither 16
  // nor 64. A layer count of 1u << 30 still fits a signed 32-bit integer, so it is refused for
  // needing too many tensors, while 0x80000000 is 2147483648, one above the limit, and is refused
  // for its range. A new row should likewise change one thing only, or another check may report
  // first.
  const std::vector<BadFile> cases = {
      {"encoder size 0", [&](GgufBuilder& b) { b.u32(E + "d_ff", 0); }, "cohere: encoder hparams must be positive"},
      {"d_model / heads", [&](GgufBuilder& b) { b.u32(E + "n_heads", 3); },
       "cohere: encoder d_model (16) not divisible by n_heads (3)"},
      {"even kernel", [&](GgufBuilder& b) { b.u32(E + "conv_kernel", 4); }, "cohere: encoder conv_kernel (4) must be odd"},
      {"decoder size 0", [&](GgufBuilder& b) { b.u32(D + "inner_size", 0); }, "cohere: decoder hparams must be positive"},
      {"hidden / heads", [&](GgufBuilder& b) { b.u32(D + "n_heads", 3); },
       "cohere: decoder hidden (64) not divisible by n_heads (3)"},
      {"gelu", [&](GgufBuilder& b) { b.str(D + "activation", "gelu"); },
       "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"frontend 0", [&](GgufBuilder& b) { b.u32(F + "hop_length", 0); }, "cohere: frontend dimensions must be positive"},
      {"win > n_fft", [&](GgufBuilder& b) { b.u32(F + "win_length", 1024); },
       "cohere: frontend win_length (1024) > n_fft (512)"},
      {"mel band", [&](GgufBuilder& b) { b.f32(F + "f_min", 9000.0f); }, "cohere: frontend mel band invalid"},
      {"type", [&](GgufBuilder& b) { b.str(F + "type", "mfcc"); },
       "cohere: unsupported frontend type \"mfcc\" (only \"mel\")"},
      {"hamming", [&](GgufBuilder& b) { b.str(F + "window", "hamming"); },
       "cohere: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
      {"normalize", [&](GgufBuilder& b) { b.str(F + "normalize", "global"); },
       "cohere: unsupported frontend normalize \"global\" (only \"per_feature\" is implemented)"},
      {"n_fft", [&](GgufBuilder& b) { b.u32(F + "n_fft", 500); }, "cohere: frontend n_fft (500) must be a power of 2"},
      {"pad mode", [&](GgufBuilder& b) { b.str(F + "pad_mode", "edge"); },
       "cohere: unsupported frontend pad_mode \"edge\" (only \"reflect\" and \"constant\" are implemented)"},
      {"no dither", [&](GgufBuilder& b) { b.drop_key(F + "dither"); }, "stt.frontend.dither"},
      {"no eos", [&](GgufBuilder& b) { b.drop_key("tokenizer.ggml.eos_token_id"); },
       "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
      {"embedding rows", [&](GgufBuilder& b) { b.set_extent("dec.embed.token.weight", 1, 60); },
       "cohere: dec.embed.token.weight ne[1]=60, expected 66 (tokenizer tokens)"},
      {"embedding width", [&](GgufBuilder& b) { b.set_extent("dec.embed.token.weight", 0, 32); },
       "cohere: dec.embed.token.weight ne[0]=32, expected 64"},
      {"no embedding", [&](GgufBuilder& b) { b.drop_tensor("dec.embed.token.weight"); },
       "cohere: missing tensor \"dec.embed.token.weight\""},
      {"huge layer count", [&](GgufBuilder& b) { b.u32(E + "n_layers", 1u << 30); }, "need more tensors than the file"},
      {"layer count above i32", [&](GgufBuilder& b) { b.u32(D + "n_layers", 0x80000000u); }, "exceeds 2147483647"},
      {"missing block tensor", [&](GgufBuilder& b) { b.drop_tensor("enc.blocks.0.conv.bn.running_var"); },
       "enc.blocks.0.conv.bn.running_var"},
      {"wrong bias extent", [&](GgufBuilder& b) { b.set_extent("dec.blocks.0.ff.dense_in.bias", 0, 31); },
       "dec.blocks.0.ff.dense_in.bias"},
      {"norm not F32", [&](GgufBuilder& b) { b.set_type("dec.final_norm.weight", GGML_TYPE_F16); },
       "dec.final_norm.weight"},
      {"required bias absent", [&](GgufBuilder& b) { b.drop_tensor("enc.blocks.0.attn.linear_q.bias"); },
       "enc.blocks.0.attn.linear_q.bias"},
      {"trailing extent", [&](GgufBuilder& b) { b.add_dim("head.bias", 2); }, "head.bias"},
      {"projection", [&](GgufBuilder& b) { b.drop_tensor("enc_dec_proj.bias"); }, "enc_dec_proj.bias"},
  };
  for (const BadFile& c : cases) {
    // Names the row in any failure below, because all rows share the same expectations.
    SCOPED_TRACE(c.what);
    testkit::TempFolder dir;
    testkit::LogCapture log;
    // Built anew for each row so that one row's damage cannot carry over into the next.
    GgufBuilder b = testkit::cohere_gguf();
    c.mutate(b);
    ModelPtr model;
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of those after it.
    EXPECT_EQ(load_file(b, dir, model), TRANSCRIBE_ERR_GGUF_LOAD);
    // A refused load must leave no model behind for the caller.
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
}

}  // namespace

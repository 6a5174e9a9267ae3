// Builder refusals and the inputs each graph declares.
#include "whisper_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace whisper_test;
namespace w = transcribe::whisper;

// The graph builders are called directly and nothing is computed, so the tests look at shapes,
// flags, null members and logged refusals. One model is loaded for the whole suite, while each
// test gets its own ggml context, cache and log capture. The context holds tensor descriptions
// without data, which is enough to inspect a graph. ggml_reset empties it between builds, so
// tensors of an earlier graph must not be touched afterwards. Limits are probed at the last
// accepted value and one step beyond it.
class WhisperBuilders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testkit::init_cpu_only_backends();
    testkit::WhisperFixture f = testkit::small_whisper_fixture();
    f.short_window = false;  // 3000 frames, 1500 positions
    dir_ = new testkit::TempFolder();
    ASSERT_EQ(load_file(testkit::whisper_gguf(f), *dir_, model_), 0);
  }
  static void TearDownTestSuite() {
    // The model is released before the folder with its file is deleted.
    model_.reset();
    delete dir_;
  }
  void SetUp() override {
    m = as_whisper(model_);
    ASSERT_NE(m, nullptr);
    // A null buffer makes ggml allocate the 16 MiB itself, and the final true turns off data
    // allocation, so even the graph for 3000 frames fits.
    ggml_init_params p{16u << 20, nullptr, true};
    ctx = ggml_init(p);
  }
  // This also runs after tests that never called make_cache, so freeing a default-constructed
  // cache has to work.
  void TearDown() override {
    ggml_free(ctx);
    w::kv_cache_free(kv);
  }
  void make_cache(int n_ctx, int n_cross) {
    // Width 32 and one layer are literals that must follow the small fixture; changing its size
    // means changing them here.
    ASSERT_TRUE(w::kv_cache_init(kv, m->devices.primary, n_ctx, n_cross, 32, 1, GGML_TYPE_F32));
  }

  static inline testkit::TempFolder* dir_ = nullptr;
  static inline ModelPtr model_;
  WhisperModel* m = nullptr;
  ggml_context* ctx = nullptr;
  w::WhisperKvCache kv;
  testkit::LogCapture log;
};

TEST_F(WhisperBuilders, EncoderFrameCounts) {
  // The second convolution has stride 2, so 3000 frames become 1500 positions, exactly the length
  // of the positional table.
  w::WhisperEncoderGraph g = w::build_encoder(ctx, m->weights, m->hparams, 3000, true);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.output->ne[0], 32);
  EXPECT_EQ(g.output->ne[1], 1500);
  EXPECT_EQ(g.pos_emb, m->weights.enc_pos_emb);  // the whole table
  EXPECT_EQ(g.block_outs.size(), 1u);
  EXPECT_STREQ(ggml_get_name(g.output), "enc.final");
  EXPECT_TRUE(g.output->flags & GGML_TENSOR_FLAG_OUTPUT);
  EXPECT_TRUE(g.mel_in->flags & GGML_TENSOR_FLAG_INPUT);

  ggml_reset(ctx);
  g = w::build_encoder(ctx, m->weights, m->hparams, 600, false);
  ASSERT_NE(g.graph, nullptr);
  // A window shorter than the table cannot use the weight tensor itself: 600 frames need just 300
  // columns, so pos_emb is a different tensor.
  EXPECT_NE(g.pos_emb, m->weights.enc_pos_emb);
  EXPECT_EQ(g.pos_emb->ne[1], 300);

  struct Case {
    int frames;
    const char* message;
  };
  // One case per refusal: an odd count, an even count whose half (1501) is one too many, and zero.
  // The messages differ, so the log need not be cleared between them.
  for (const Case& c : {Case{2999, "whisper encoder: n_mel_frames=2999 must be even (stride-2 conv2 would produce "
                                   "fractional T_enc)"},
                        Case{3002, "whisper encoder: T_enc=1501 exceeds max_source_positions=1500"},
                        Case{0, "whisper encoder: invalid arg"}}) {
    ggml_reset(ctx);
    EXPECT_EQ(w::build_encoder(ctx, m->weights, m->hparams, c.frames, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
  EXPECT_EQ(w::build_encoder(nullptr, m->weights, m->hparams, 200, true).graph, nullptr);
}

TEST_F(WhisperBuilders, DecoderLengths) {
  w::WhisperDecoderGraph g = w::build_decoder(ctx, m->weights, m->hparams, 1, 1500, true);
  ASSERT_NE(g.graph, nullptr);
  // A lone token has no later token to hide, so the mask input is left out; callers must test it
  // for null before uploading.
  EXPECT_EQ(g.causal_mask, nullptr);
  EXPECT_EQ(g.logits->ne[0], testkit::kWhisperVocab);
  ggml_reset(ctx);
  g = w::build_decoder(ctx, m->weights, m->hparams, 448, 1500, false);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.pos_emb, m->weights.dec_pos_emb);
  ASSERT_NE(g.causal_mask, nullptr);
  EXPECT_EQ(g.causal_mask->ne[0], 448);
  EXPECT_EQ(g.causal_mask->ne[1], 448);
  ggml_reset(ctx);
  // One token more than the 448 positions of the table.
  EXPECT_EQ(w::build_decoder(ctx, m->weights, m->hparams, 449, 1500, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=449 exceeds max_target_positions=448"));
  EXPECT_EQ(w::build_decoder(ctx, m->weights, m->hparams, 0, 1500, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper decoder: invalid arg"));
}

TEST_F(WhisperBuilders, PromptPassMasksAndLimits) {
  make_cache(64, 1500);
  // The cross length is rounded up to a multiple of 256: 1500 becomes 6 * 256 = 1536. The 36 extra
  // columns are why a cross mask is needed below.
  ASSERT_EQ(kv.n_cross_padded, 1536);
  w::WhisperDecoderGraph g = w::build_decoder_kv(ctx, m->weights, m->hparams, kv, 1, 0, 1500, 0, false, true);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.causal_mask, nullptr);
  ASSERT_NE(g.cross_mask, nullptr);
  EXPECT_EQ(g.cross_mask->ne[0], 1536);
  EXPECT_NE(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), nullptr);
  ggml_reset(ctx);
  // One token after 32 gives 33 positions, which the padding of 32 rounds up to 64. Slots 33 to 63
  // hold nothing valid yet, so here even a single token needs a causal mask.
  g = w::build_decoder_kv(ctx, m->weights, m->hparams, kv, 1, 32, 1500, 32, true, true);
  ASSERT_NE(g.causal_mask, nullptr);
  EXPECT_EQ(g.causal_mask->ne[0], 64);
  EXPECT_EQ(g.causal_mask->ne[1], 1);
  // With the flag before the flash switch set, the graph ends at the raw logits and has no
  // log-probability tensor.
  EXPECT_EQ(g.output, g.logits_raw);
  EXPECT_EQ(g.logits, nullptr);
  ggml_reset(ctx);
  // Past and new tokens count together: 60 + 5 = 65 exceeds the 64 slots of the cache.
  EXPECT_EQ(w::build_decoder_kv(ctx, m->weights, m->hparams, kv, 5, 60, 1500, 0, false, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=65 exceeds n_ctx=64"));
  EXPECT_EQ(w::build_decoder_kv(ctx, m->weights, m->hparams, kv, 0, 0, 1500, 0, false, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: invalid arg"));
}

TEST_F(WhisperBuilders, CrossMaskOnlyForPaddedCaches) {
  // 1536 is already a multiple of 256, so no padding is added.
  make_cache(64, 1536);
  EXPECT_EQ(kv.n_cross_padded, 1536);
  w::WhisperDecoderGraph g = w::build_decoder_kv(ctx, m->weights, m->hparams, kv, 2, 0, 1536, 0, false, true);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.cross_mask, nullptr);
  ggml_reset(ctx);
  w::WhisperStepGraph s = w::build_step(ctx, m->weights, m->hparams, kv, 8, 1536, true);
  ASSERT_NE(s.graph, nullptr);
  EXPECT_EQ(s.cross_mask, nullptr);
  ggml_reset(ctx);
  // The same cache now needs a mask, because the encoder length of 1500 is below its 1536 columns.
  // The choice depends on both numbers, not on the cache alone.
  s = w::build_step(ctx, m->weights, m->hparams, kv, 8, 1500, true);
  ASSERT_NE(s.cross_mask, nullptr);
  EXPECT_EQ(s.cross_mask->ne[0], 1536);
}

TEST_F(WhisperBuilders, StepLimitsAndInputs) {
  make_cache(64, 1500);
  // A window equal to the cache's 64 slots is still accepted.
  w::WhisperStepGraph s = w::build_step(ctx, m->weights, m->hparams, kv, 64, 1500, false);
  ASSERT_NE(s.graph, nullptr);
  EXPECT_EQ(s.n_kv, 64);
  EXPECT_EQ(s.mask->type, GGML_TYPE_F16);
  EXPECT_EQ(s.mask->ne[0], 64);
  EXPECT_EQ(s.kv_idx->type, GGML_TYPE_I64);
  EXPECT_STREQ(ggml_get_name(s.logits), "step.logits_raw");
  ggml_reset(ctx);
  s = w::build_step(ctx, m->weights, m->hparams, kv, 65, 1500, true);
  EXPECT_EQ(s.graph, nullptr);
  // A refused step still reports the window that was asked for, so the null graph is the sign of
  // failure.
  EXPECT_EQ(s.n_kv, 65);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=65 exceeds kv_cache.n_ctx=64"));
  s = w::build_step(ctx, m->weights, m->hparams, kv, 0, 1500, true);
  EXPECT_EQ(s.graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper step: invalid arg (max_n_kv=0, T_enc=1500)"));
}

TEST_F(WhisperBuilders, CrossProjectionRefusals) {
  make_cache(8, 1500);
  EXPECT_EQ(w::build_cross_kv(ctx, m->weights, m->hparams, kv, nullptr, 1500).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg"));
}

TEST_F(WhisperBuilders, FullContextRefusesTheGraphWithoutAsserting) {
  // Without data a tensor costs roughly one overhead, which lets the pool be sized in tensors.
  ggml_init_params p{ggml_tensor_overhead() * 300, nullptr, true};
  ggml_context* tiny = ggml_init(p);
  // Room for the tensors but not for a graph of 8192 nodes.
  EXPECT_EQ(w::build_decoder(tiny, m->weights, m->hparams, 2, 100, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed"));
  // This context belongs to the test; the fixture's teardown frees only its own.
  ggml_free(tiny);
}

}  // namespace

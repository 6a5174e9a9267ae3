// The Qwen3-ASR encoder: chunk plans, the grouping of the convolution
// stage, the position table, and the single and batched graphs against the
// naive reference.
#include "qwen3_test_util.hpp"

#include "kit/engine/causal_reference.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/qwen3_asr_reference.hpp"

namespace {

using namespace qwen3_test;
using namespace transcribe::qwen3_asr;
using testkit::Qwen3AsrFixture;

// Checks the encoder in its two stages: a convolution stage that turns mel chunks into token
// features, and a transformer graph over those features. A chunk plan made from the frame count
// links the two, giving the number of chunks to convolve and of tokens to keep. The tests call
// open() first, then subsample_chunks, then build and run the transformer, and compare with
// reference results from the same model file. The batched graph is instead compared with the
// single graph.
class Qwen3Encoder : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }

  // May be called again within a test to load another variant; the model, session and raw pointers
  // are then replaced. A failed ASSERT in here ends only this function, not the calling test.
  void open(const Qwen3AsrFixture& f, bool encoder_flash = true) {
    fixture = f;
    builder = testkit::qwen3_asr_gguf(f);
    ASSERT_EQ(load_file(builder, dir, model), 0);
    session = open_session(model.get());
    s = as_qwen(session);
    m = as_qwen(model);
    s->encoder_use_flash = encoder_flash;
    // The session records into the fixture's trace, which lets a test see how many chunks each
    // convolution graph took.
    s->trace = &trace;
    ASSERT_NE(fresh_ctx(*s), nullptr);
    ASSERT_EQ(ensure_sched(*s, *m, true), 0);
  }

  std::vector<float> chunks(int n) const {
    // A chunk is 2 * n_window frames of mel_bins values; with the default fixture that is 8 frames
    // of 16 bins, 128 values.
    return testkit::random_values(static_cast<size_t>(n) * fixture.mel_bins * 2 * fixture.n_window, 41);
  }

  // The single graph over the convolution output of one utterance.
  std::vector<float> encode(const std::vector<float>& conv, const ChunkPlan& plan) {
    QwenAsrEncoderGraph g = build_encoder_graph(s->compute_ctx, m->weights, m->hparams, plan, s->encoder_use_flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr || !alloc(*s, *m, g.graph)) return {};
    ggml_backend_tensor_set(g.subsample_in, conv.data(), 0, ggml_nbytes(g.subsample_in));
    // The table covers the tokens of one chunk only, so positions start again at 0 in every chunk.
    const std::vector<float> pos = sinusoid_table(m->hparams.enc_d_model, plan.per_chunk_aftercnn, 10000.0);
    ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, ggml_nbytes(g.pos_emb_in));
    EXPECT_TRUE(compute(*s, g.graph));
    EXPECT_EQ(g.out->ne[0], fixture.hidden);
    // Only valid tokens come out: the padding of a short last chunk is already dropped.
    EXPECT_EQ(g.out->ne[1], plan.valid_tokens);
    return read(g.out);
  }

  testkit::TempFolder dir;
  Qwen3AsrFixture fixture;
  testkit::GgufBuilder builder;
  ModelPtr model;
  SessionPtr session;
  QwenAsrSession* s = nullptr;
  QwenAsrModel* m = nullptr;
  QwenAsrTrace trace;
};

TEST(Qwen3EncoderPlan, LengthsFollowTheChunks) {
  // Three halvings, each rounding up: 100 gives 50, 25, 13, and 9 gives 5, 3, 2.
  EXPECT_EQ(frames_after_subsample(100), 13);
  EXPECT_EQ(frames_after_subsample(128), 16);
  EXPECT_EQ(frames_after_subsample(1), 1);
  EXPECT_EQ(frames_after_subsample(8), 1);
  EXPECT_EQ(frames_after_subsample(9), 2);
  EXPECT_EQ(frames_after_subsample(0), 0);
  QwenAsrHParams hp;
  hp.enc_n_window = 50;
  struct Case {
    int frames, chunks, last_frames, valid, padded, whole;
  };
  // For 101 frames the second chunk holds 1 frame and gives 1 token, so 13 + 1 = 14 are valid and
  // 2 * 13 = 26 are padded. The whole count treats the input as uncut: 1000 frames give 125
  // tokens, while ten chunks of 100 round up separately to 130.
  const Case cases[] = {
      {1, 1, 1, 1, 13, 1}, {100, 1, 100, 13, 13, 13}, {101, 2, 1, 14, 26, 13}, {1000, 10, 100, 130, 130, 125},
      {0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const ChunkPlan p = chunk_plan(c.frames, hp);
    EXPECT_EQ(p.chunk_frames, 100);
    EXPECT_EQ(p.n_chunks, c.chunks);
    EXPECT_EQ(p.last_chunk_frames, c.last_frames);
    EXPECT_EQ(p.valid_tokens, c.valid);
    EXPECT_EQ(p.padded_tokens, c.padded);
    EXPECT_EQ(p.whole_tokens, c.whole);
    EXPECT_EQ(p.per_chunk_aftercnn, c.chunks > 0 ? 13 : 0);
  }
}

TEST(Qwen3EncoderPlan, PositionTable) {
  const std::vector<float> t = sinusoid_table(8, 3, 10000.0);
  ASSERT_EQ(t.size(), 24u);
  for (int p = 0; p < 3; ++p)
    for (int j = 0; j < 4; ++j) {
      // Each row is 4 sines followed by 4 cosines. The exponent is divided by half the width less
      // one, here 3, so the last column of each half turns at exactly 1/10000 of the first one's
      // rate.
      const double angle = p * std::exp(-j * std::log(10000.0) / 3);
      EXPECT_NEAR(t[static_cast<size_t>(p * 8 + j)], std::sin(angle), 1e-6);
      EXPECT_NEAR(t[static_cast<size_t>(p * 8 + 4 + j)], std::cos(angle), 1e-6);
    }
  // An odd width cannot be split into sine and cosine halves; the table is then all zeros.
  for (float v : sinusoid_table(7, 3, 10000.0)) EXPECT_EQ(v, 0.0f);
  // With width 2, half the width less one is 0, so this guards against a division by zero reaching
  // the values.
  for (float v : sinusoid_table(2, 4, 10000.0)) EXPECT_TRUE(std::isfinite(v));
}

TEST_F(Qwen3Encoder, ConvolutionGraphsAreGroupedAndReused) {
  open(Qwen3AsrFixture{});
  struct Case {
    int chunks;
    std::vector<int32_t> graphs;
    int passes;
  };
  // A pass takes at most 512 chunks, and a graph is rebuilt only when the size changes. 1030
  // chunks run as 512, 512 and 6: three passes but two graphs.
  const Case cases[] = {{17, {17}, 1}, {512, {512}, 1}, {513, {512, 1}, 2}, {1030, {512, 6}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks);
    // Cleared so that the counts of the previous case are not mixed into this one.
    trace = QwenAsrTrace{};
    ASSERT_NE(fresh_ctx(*s), nullptr);
    const std::vector<float> in = chunks(c.chunks);
    std::vector<float> out;
    ASSERT_EQ(subsample_chunks(*s, *m, in, c.chunks, out), 0);
    EXPECT_EQ(trace.graph_chunks, c.graphs);
    EXPECT_EQ(trace.subsample_passes, c.passes);
    ASSERT_EQ(out.size(), static_cast<size_t>(c.chunks) * 32);
    // Chunks are independent: the last chunk's output is its own.
    const std::vector<float> last(in.end() - 16 * 8, in.end());
    const std::vector<double> ref = testkit::qwen3_ref_subsample(builder, fixture, last, 1);
    const std::vector<float> got(out.end() - 32, out.end());
    // The processor's GELU is tabulated: a few 1e-4 on a raw convolution
    // output, before any norm evens it out.
    EXPECT_LT(relative_error(got, ref), 1e-3);
  }
  // 17 chunks in one graph: a group of 16 and a group of 1, in order.
  ASSERT_NE(fresh_ctx(*s), nullptr);
  const std::vector<float> in = chunks(17);
  std::vector<float> out;
  ASSERT_EQ(subsample_chunks(*s, *m, in, 17, out), 0);
  EXPECT_LT(relative_error(out, testkit::qwen3_ref_subsample(builder, fixture, in, 17)), 1e-3);
}

// An F32 model's convolution stage computes at F32: F16 columns would put
// it a few 1e-4 off the float64 reference.
TEST_F(Qwen3Encoder, F32ConvolutionsMatchTheDoubleReference) {
  open(Qwen3AsrFixture{});
  // Guards the premise: if the fixture's default kernel type changed, the tight bound below would
  // be testing something else.
  ASSERT_EQ(m->weights.conv_w[0]->type, GGML_TYPE_F32);
  for (int n : {1, 3}) {
    SCOPED_TRACE(n);
    ASSERT_NE(fresh_ctx(*s), nullptr);
    const std::vector<float> in = chunks(n);
    std::vector<float> out;
    ASSERT_EQ(subsample_chunks(*s, *m, in, n, out), 0);
    EXPECT_LT(relative_error(out, testkit::qwen3_ref_subsample(builder, fixture, in, n)), 1e-5);
  }
}

// An F16 kernel keeps ggml's own 2-D convolution: the stage gives, bit for
// bit, what a stack of ggml_conv_2d gives.
TEST_F(Qwen3Encoder, F16ConvolutionsKeepGgmlsForm) {
  Qwen3AsrFixture f;
  f.conv = GGML_TYPE_F16;
  open(f);
  const QwenAsrWeights& w = m->weights;
  ASSERT_EQ(w.conv_w[0]->type, GGML_TYPE_F16);
  const std::vector<float> in = chunks(1);
  // The stage's result is copied out into got before the context is renewed for the hand-built
  // graph.
  ASSERT_NE(fresh_ctx(*s), nullptr);
  std::vector<float> got;
  ASSERT_EQ(subsample_chunks(*s, *m, in, 1, got), 0);

  ggml_context* ctx = fresh_ctx(*s);
  ASSERT_NE(ctx, nullptr);
  const int64_t DH = m->hparams.enc_downsample_hidden;
  // Width is time and height is mel bins: 8 by 16 for one chunk.
  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2 * m->hparams.enc_n_window, m->hparams.enc_num_mel_bins, 1, 1);
  ggml_set_input(mel);
  ggml_tensor* x = mel;
  for (size_t i = 0; i < 3; ++i) {
    // Stride 2 with padding 1 halves both axes each round: time goes 8, 4, 2, 1 and the bins 16,
    // 8, 4, 2.
    x = ggml_conv_2d(ctx, w.conv_w[i], x, 2, 2, 1, 1, 1, 1);
    // The bias is one value per channel, reshaped so that it broadcasts over time and bins.
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv_b[i], 1, 1, DH, 1)));
  }
  const int64_t width = x->ne[0];
  const int64_t height = x->ne[1];
  // Brings bins and channels together so that each time step becomes one column of DH * height
  // features. The permute only changes strides, so ggml_cont must lay the data out before the
  // reshape.
  x = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3)), DH * height, width, 1);
  ggml_tensor* y = ggml_mul_mat(ctx, w.conv_out, x);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  ASSERT_TRUE(alloc(*s, *m, g));
  ggml_backend_tensor_set(mel, in.data(), 0, ggml_nbytes(mel));
  ASSERT_TRUE(compute(*s, g));
  // Compared for equality with no tolerance, so even a different order of rounding would fail.
  EXPECT_EQ(got, read(y));
}

TEST_F(Qwen3Encoder, SingleGraphMatchesTheReference) {
  struct Case {
    const char* what;
    ggml_type matrix;
    ggml_type conv;
    bool flash;
    double bound;
  };
  // The bound widens with the loss of precision in the weights: the reference computes in double,
  // so rounding from F16 and Q8_0 counts as error.
  const Case cases[] = {
      {"F32 flash", GGML_TYPE_F32, GGML_TYPE_F32, true, 1e-4},
      {"F32 soft-max", GGML_TYPE_F32, GGML_TYPE_F32, false, 1e-4},
      {"F16", GGML_TYPE_F16, GGML_TYPE_F16, true, 1e-2},
      {"Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F32, false, 5e-2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Qwen3AsrFixture f;
    f.matrix = c.matrix;
    f.conv = c.conv;
    open(f, c.flash);
    for (int frames : {5, 16, 131}) {  // 1, 2 and 17 chunks, the last one partial for 5 and 131
      SCOPED_TRACE(frames);
      const ChunkPlan plan = chunk_plan(frames, m->hparams);
      ASSERT_NE(fresh_ctx(*s), nullptr);
      const std::vector<float> in = chunks(plan.n_chunks);
      std::vector<float> conv;
      ASSERT_EQ(subsample_chunks(*s, *m, in, plan.n_chunks, conv), 0);
      const std::vector<float> got = encode(conv, plan);
      // The reference transformer is fed the reference's own convolution output, not the graph's,
      // so the bound covers the error of both stages together.
      const std::vector<double> conv_ref = testkit::qwen3_ref_subsample(builder, fixture, in, plan.n_chunks);
      const std::vector<double> ref =
          testkit::qwen3_ref_transformer(builder, fixture, conv_ref, plan.n_chunks, plan.valid_tokens);
      ASSERT_EQ(got.size(), ref.size());
      EXPECT_LT(relative_error(got, ref), c.bound);
    }
  }
}

TEST_F(Qwen3Encoder, BatchedGraphGivesEachUtterancesOwnOutput) {
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash);
    open(Qwen3AsrFixture{}, flash);
    const int frames[] = {16, 35, 9};  // 2, 5 and 2 chunks
    const int B = 3;
    // M is the largest chunk count in the batch, P the tokens per chunk and D the values per
    // token.
    const int M = 5;
    const int P = 1;
    const int D = 32;
    std::vector<std::vector<float>> conv(B);
    std::vector<std::vector<float>> single(B);
    std::vector<ChunkPlan> plans;
    std::vector<float> packed(static_cast<size_t>(B) * M * P * D, 0.0f);
    for (int b = 0; b < B; ++b) {
      plans.push_back(chunk_plan(frames[b], m->hparams));
      ASSERT_NE(fresh_ctx(*s), nullptr);
      std::vector<float> in = testkit::random_values(static_cast<size_t>(plans[b].n_chunks) * 16 * 8, 60 + b);
      ASSERT_EQ(subsample_chunks(*s, *m, in, plans[b].n_chunks, conv[b]), 0);
      // Each utterance starts at a fixed stride of M chunks. The 2-chunk ones leave the last 3 of
      // their 5 slots at zero.
      std::copy(conv[b].begin(), conv[b].end(), packed.begin() + static_cast<ptrdiff_t>(b) * M * P * D);
      // The single graph gets the same convolution output as the batch, so a difference can only
      // come from the transformer.
      single[b] = encode(conv[b], plans[b]);
    }
    ASSERT_NE(fresh_ctx(*s), nullptr);
    QwenAsrEncoderBatchGraph g = build_encoder_graph_batched(s->compute_ctx, m->weights, m->hparams, M, B, flash);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.out->ne[1], M * P);
    EXPECT_EQ(g.out->ne[2], B);
    ASSERT_TRUE(alloc(*s, *m, g.graph));
    ggml_backend_tensor_set(g.subsample_in, packed.data(), 0, ggml_nbytes(g.subsample_in));
    const std::vector<float> pos = sinusoid_table(D, P, 10000.0);
    ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, ggml_nbytes(g.pos_emb_in));
    const int E = M * P;
    std::vector<float> mask(static_cast<size_t>(E) * E * B, -INFINITY);
    for (int b = 0; b < B; ++b)
      for (int r = 0; r < E; ++r)
        std::fill_n(mask.begin() + (static_cast<ptrdiff_t>(b) * E + r) * E, plans[b].valid_tokens, 0.0f);
    // The flash form takes its mask as half floats, the soft-max form as F32, so the byte counts
    // differ too.
    if (flash) {
      std::vector<ggml_fp16_t> half(mask.size());
      for (size_t k = 0; k < mask.size(); ++k) half[k] = ggml_fp32_to_fp16(mask[k]);
      ggml_backend_tensor_set(g.attn_mask_in, half.data(), 0, half.size() * 2);
    } else {
      ggml_backend_tensor_set(g.attn_mask_in, mask.data(), 0, mask.size() * 4);
    }
    ASSERT_TRUE(compute(*s, g.graph));
    const std::vector<float> out = read(g.out);
    for (int b = 0; b < B; ++b) {
      SCOPED_TRACE(b);
      // Cuts out the utterance's valid tokens; what the graph gives for padding is not checked.
      const std::vector<float> mine(out.begin() + static_cast<ptrdiff_t>(b) * E * D,
                                    out.begin() + static_cast<ptrdiff_t>(b) * E * D + plans[b].valid_tokens * D);
      ASSERT_EQ(mine.size(), single[b].size());
      const std::vector<double> expected(single[b].begin(), single[b].end());
      EXPECT_LT(relative_error(mine, expected), flash ? 2e-3 : 1e-5);
    }
  }
}

TEST_F(Qwen3Encoder, BuildersRefuseBadArguments) {
  open(Qwen3AsrFixture{});
  testkit::LogCapture log;
  EXPECT_EQ(build_subsample_graph(s->compute_ctx, m->weights, m->hparams, 0).graph, nullptr);
  // The context pointer is printed in the middle of the message and varies, so the text is matched
  // in two parts around it.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr subsample: invalid arg (ctx=")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "n_chunks=0)")) << log.dump();
  // A valid plan with a null context, then a valid context with an empty plan: either one alone is
  // enough for a refusal.
  EXPECT_EQ(build_encoder_graph(nullptr, m->weights, m->hparams, chunk_plan(8, m->hparams), true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=")) << log.dump();
  EXPECT_EQ(build_encoder_graph(s->compute_ctx, m->weights, m->hparams, chunk_plan(0, m->hparams), true).graph,
            nullptr);
  EXPECT_EQ(build_encoder_graph_batched(s->compute_ctx, m->weights, m->hparams, 0, 2, true).graph, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=0, n_batch=2)"))
      << log.dump();
  // A convolution width other than the chunk's token count.
  ggml_tensor* x = ggml_new_tensor_4d(s->compute_ctx, GGML_TYPE_F32, 16, 16, 1, 1);
  EXPECT_EQ(conv_stack(s->compute_ctx, m->weights, 4, 1, x), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: post-conv W=2 does not match per_chunk_aftercnn=1"))
      << log.dump();
}

}  // namespace

// The shared FastConformer pieces of the Canary-family encoders.
#include "conformer/fastconformer.hpp"

#include "kit/engine/family_test.hpp"
#include "weightless_gguf.hpp"
#include "kit/engine/fastconformer_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"

#include <ggml-backend.h>
#include "transcribe.h"
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace transcribe;

// Pins down the arithmetic, the checks and the weight binding that FastConformer encoders share.
// The number tests compare a helper's result with values worked out by hand or from the formula.
// The binding tests write a fixture with GgufBuilder, mostly after damaging it, reopen it through
// WeightlessGguf and bind from that context, so only names, types and extents count there; a
// refusal must give both an error code and a logged line. The last test needs real values, so it
// allocates tensors on the CPU backend, folds batch norm into a scale and a shift, and looks at
// the folded block through conformer_block_view.
TEST(FastConformer, SubsampledLengthAndMaxAudio) {
  struct Case {
    int32_t n, factor, want;
  };
  // The rounding depends on the factor: 3001 frames at factor 8 give 376, rounded up, while 100 at
  // factor 6 give 16, although 100 / 6 is 16.67. A factor of 0 must give 0 instead of dividing by
  // it.
  for (const Case& c : {Case{1, 8, 1}, Case{3000, 8, 375}, Case{100, 6, 16}, Case{0, 8, 0}, Case{5, 0, 0},
                        Case{3001, 8, 376}})
    EXPECT_EQ(subsampled_length(c.n, c.factor), c.want) << c.n << "/" << c.factor;
  // 5000 positions * 8 frames * 160 samples / 16000 Hz is 400 s, so one position is worth 80 ms. A
  // table length of 0 or a negative rate gives 0.
  EXPECT_EQ(fastconformer_max_audio_ms(5000, 8, 160, 16000), 400000);
  EXPECT_EQ(fastconformer_max_audio_ms(0, 8, 160, 16000), 0);
  EXPECT_EQ(fastconformer_max_audio_ms(5000, 8, 160, -1), 0);
  // No 32-bit overflow on the way.
  EXPECT_EQ(fastconformer_max_audio_ms(2000000000, 8, 160, 16000), int64_t{2000000000} * 80);
}

TEST(FastConformer, PositionalTable) {
  std::vector<float> table, inv;
  // One row means T = 1 and the single offset 0, so the sine columns hold sin(0) = 0 and the
  // cosine columns cos(0) = 1 whatever the frequency.
  fill_rel_pos_table(1, 6, table, inv);
  ASSERT_EQ(table.size(), 6u);
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(table[static_cast<size_t>(2 * j)], 0.0f);
    EXPECT_EQ(table[static_cast<size_t>(2 * j + 1)], 1.0f);
  }
  // T = 3, an odd width: rows +2, +1, 0, -1, -2 and a last column of 0.
  fill_rel_pos_table(5, 5, table, inv);
  // Width 5 has two full sine/cosine pairs, hence two frequencies. The same vectors are passed in
  // again, so the helper has to set their sizes itself and not rely on empty ones.
  ASSERT_EQ(inv.size(), 2u);
  // The frequency of pair j is 10000^(-2j / width); for j = 1 and width 5 that is 10000^-0.4,
  // about 0.0251.
  EXPECT_FLOAT_EQ(inv[1], static_cast<float>(std::exp(-2.0 * std::log(10000.0) / 5)));
  for (int r = 0; r < 5; ++r) {
    // Offsets run downwards, so row 0 is +2 and row 4 is -2. Column 0 is the sine at frequency 1
    // and column 3 the cosine of the second pair.
    const double p = 2 - r;
    EXPECT_FLOAT_EQ(table[static_cast<size_t>(r * 5)], static_cast<float>(std::sin(p)));
    EXPECT_FLOAT_EQ(table[static_cast<size_t>(r * 5 + 3)], static_cast<float>(std::cos(p * inv[1])));
    EXPECT_EQ(table[static_cast<size_t>(r * 5 + 4)], 0.0f);
  }
}

TEST(FastConformer, CheckHparams) {
  testkit::LogCapture log;
  // The values are positional, in the order dims() below also uses: layers, d_model, heads, d_ff,
  // kernel, subsampling factor, channels, positional length, biases. Each bad value is put right
  // before the next one is set, so a refusal has one cause.
  FastConformerHParams hp{2, 16, 2, 32, 3, 8, 4, 100, true};
  EXPECT_EQ(fastconformer_check_hparams(hp, "fam"), 0);
  hp.conv_kernel = 4;
  EXPECT_EQ(fastconformer_check_hparams(hp, "fam"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: encoder conv_kernel (4) must be odd"));
  hp.conv_kernel = 3;
  hp.n_heads = 3;
  EXPECT_EQ(fastconformer_check_hparams(hp, "fam"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: encoder d_model (16) not divisible by n_heads (3)"));
  hp.n_heads = 2;
  hp.pos_emb_max_len = 0;  // not checked
  EXPECT_EQ(fastconformer_check_hparams(hp, "fam"), 0);
  hp.subsampling_channels = 0;
  EXPECT_EQ(fastconformer_check_hparams(hp, "fam"), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: encoder hparams must be positive"));
}

// The fixture's tensors as a weightless context, as the loaders see them.
using Meta = WeightlessGguf;

// The fixture has no subsampling factor, so 8 is fixed here. The positional length can stay 0
// because the hparams check accepts that.
FastConformerHParams dims(const testkit::FastConformerFixture& f) {
  return {f.layers, f.d_model, f.heads, f.d_ff, f.kernel, 8, f.channels, 0, f.biases};
}

TEST(FastConformer, BinderRefusals) {
  testkit::FastConformerFixture f;
  f.mels = 128;
  f.biases = true;
  struct Case {
    const char* what;
    std::function<void(testkit::GgufBuilder&)> mutate;
    const char* message;
  };
  // Each case spoils one tensor of an otherwise complete file, and the log must name that tensor.
  // The "trailing" case leaves the expected extents alone and adds one of 2 behind them, which a
  // check of the listed extents alone would let through.
  const std::vector<Case> cases = {
      {"missing", [](auto& b) { b.drop_tensor("x.blocks.1.norm_out.bias"); }, "x.blocks.1.norm_out.bias"},
      {"type", [](auto& b) { b.set_type("x.blocks.0.attn.pos_bias_u", GGML_TYPE_F16); }, "x.blocks.0.attn.pos_bias_u"},
      {"extent", [](auto& b) { b.set_extent("x.pre_encode.out.weight", 0, 63); }, "x.pre_encode.out.weight"},
      {"trailing", [](auto& b) { b.add_dim("x.blocks.0.conv.depthwise.weight", 2); }, "x.blocks.0.conv.depthwise.weight"},
      {"bias", [](auto& b) { b.drop_tensor("x.blocks.0.conv.pointwise2.bias"); }, "x.blocks.0.conv.pointwise2.bias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::GgufBuilder b;
    testkit::write_fastconformer(b, f, "x.");
    // The change must come before Meta is built, since its constructor writes the file and opens
    // it at once.
    c.mutate(b);
    Meta meta(b);
    ASSERT_NE(meta.ctx, nullptr);
    testkit::LogCapture log;
    FastConformerWeights w;
    EXPECT_EQ(fastconformer_bind_weights(meta.ctx, dims(f), 128, FcBlockBiases::kRequired, "x.", "fam", w),
              TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
  // Biases optional: the file without them binds, and the family's own
  // missing-tensor text is used when given.
  testkit::FastConformerFixture nb = f;
  nb.biases = false;
  testkit::GgufBuilder b;
  testkit::write_fastconformer(b, nb, "x.");
  Meta meta(b);
  FastConformerWeights w;
  EXPECT_EQ(fastconformer_bind_weights(meta.ctx, dims(nb), 128, FcBlockBiases::kWhenHeld, "x.", "fam", w), 0);
  ASSERT_EQ(w.blocks.size(), 2u);
  // An absent optional bias is left as a null pointer, while the batch-norm statistics are still
  // bound in a file without block biases.
  EXPECT_EQ(w.blocks[1].attn_linear_q_bias, nullptr);
  EXPECT_NE(w.blocks[1].conv_bn_running_var, nullptr);
  testkit::LogCapture log;
  // The same file that bound above is refused once biases are required. The %s receives the full
  // tensor name, and block 0's ff1.linear1 is the first bias found missing.
  EXPECT_EQ(fastconformer_bind_weights(meta.ctx, dims(nb), 128, FcBlockBiases::kRequired, "x.", "fam", w,
                                       "sortformer: missing conformer tensor %s"),
            TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "sortformer: missing conformer tensor x.blocks.0.ff1.linear1.bias"))
      << log.dump();
}

// Biases bound when held: a file with all of them binds every one, and a
// file holding only some is refused at the first one missing.
TEST(FastConformer, BlockBiasesWhenHeld) {
  testkit::FastConformerFixture f;
  f.mels = 128;
  f.biases = true;
  {
    testkit::GgufBuilder b;
    testkit::write_fastconformer(b, f, "x.");
    Meta meta(b);
    FastConformerWeights w;
    ASSERT_EQ(fastconformer_bind_weights(meta.ctx, dims(f), 128, FcBlockBiases::kWhenHeld, "x.", "fam", w), 0);
    for (const FastConformerBlockWeights& blk : w.blocks) {
      EXPECT_NE(blk.ff1_linear1_bias, nullptr);
      EXPECT_NE(blk.attn_linear_q_bias, nullptr);
      EXPECT_NE(blk.conv_depthwise_bias, nullptr);
      EXPECT_NE(blk.ff2_linear2_bias, nullptr);
    }
  }
  // The first kept bias is the last of the last block, yet the expected error names block 0's
  // first one. Whether biases are held must therefore be settled over the whole file: judging by
  // the first bias, or block by block, would let block 0 pass as bias-free.
  for (const char* only : {"x.blocks.1.ff2.linear2.bias", "x.blocks.0.conv.depthwise.bias"}) {
    SCOPED_TRACE(only);
    testkit::GgufBuilder b;
    testkit::write_fastconformer(b, f, "x.");
    // Keep one bias of the whole file; every other goes.
    for (int i = 0; i < f.layers; ++i)
      for (const char* s : {"ff1.linear1.bias", "ff1.linear2.bias", "attn.linear_q.bias", "attn.linear_k.bias",
                            "attn.linear_v.bias", "attn.linear_out.bias", "conv.pointwise1.bias",
                            "conv.depthwise.bias", "conv.pointwise2.bias", "ff2.linear1.bias", "ff2.linear2.bias"}) {
        const std::string name = "x.blocks." + std::to_string(i) + "." + s;
        // Comparing std::string with a char pointer compares the text. Norm biases are not in the
        // list and stay in the file.
        if (name != only) b.drop_tensor(name);
      }
    Meta meta(b);
    testkit::LogCapture log;
    FastConformerWeights w;
    EXPECT_EQ(fastconformer_bind_weights(meta.ctx, dims(f), 128, FcBlockBiases::kWhenHeld, "x.", "fam", w),
              TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: missing tensor \"x.blocks.0.ff1.linear1.bias\"")) << log.dump();
  }
}

TEST(FastConformer, BlockViewAndFold) {
  // Tensors with data on the CPU backend: gamma 2, beta 1, mean 0.5, var 0 then 3.
  ggml_init_params p{64 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  auto vec = [&](int n) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n); };
  FastConformerBlockWeights b;
  b.conv_bn_weight = vec(2);
  b.conv_bn_bias = vec(2);
  b.conv_bn_running_mean = vec(2);
  b.conv_bn_running_var = vec(2);
  b.norm_out_bias = vec(2);
  b.conv_pointwise1_weight = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, 2, 4);
  ASSERT_NO_FATAL_FAILURE(testkit::family::init_cpu_backends());
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  const float g[2] = {2, 2}, be[2] = {1, 1}, mu[2] = {0.5f, 0.5f}, var[2] = {0, 3};
  ggml_backend_tensor_set(b.conv_bn_weight, g, 0, sizeof g);
  ggml_backend_tensor_set(b.conv_bn_bias, be, 0, sizeof be);
  ggml_backend_tensor_set(b.conv_bn_running_mean, mu, 0, sizeof mu);
  ggml_backend_tensor_set(b.conv_bn_running_var, var, 0, sizeof var);
  // The vector holds a copy of b. The fold fills in scale and shift on blocks[0], and b keeps the
  // original pointers for the comparisons further down.
  std::vector<FastConformerBlockWeights> blocks{b};
  ggml_context* fold_ctx = nullptr;
  ggml_backend_buffer_t fold_buf = nullptr;
  ASSERT_EQ(fastconformer_fuse_batch_norm(blocks, 2, cpu, &fold_ctx, &fold_buf), 0);
  float scale[2], shift[2];
  ggml_backend_tensor_get(blocks[0].conv_bn_scale, scale, 0, sizeof scale);
  ggml_backend_tensor_get(blocks[0].conv_bn_shift, shift, 0, sizeof shift);
  // The fold is scale = gamma / sqrt(var + 1e-5) and shift = beta - mean * scale. A variance of 0
  // stays finite through the epsilon: scale is about 632.46 and shift 1 - 0.5 * 632.46, about
  // -315.23. For variance 3 the scale is about 1.1547.
  EXPECT_FLOAT_EQ(scale[0], 2.0f / std::sqrt(1e-5f));
  EXPECT_FLOAT_EQ(shift[0], 1.0f - 0.5f * scale[0]);
  EXPECT_FLOAT_EQ(scale[1], 2.0f / std::sqrt(3.0f + 1e-5f));
  // The view: folded scale and shift in their slots, conv.bn.weight/bias in
  // the layer-norm slots, point-wise kernels as matrices.
  ggml_init_params gp{16 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* gctx = ggml_init(gp);
  const ConformerBlockWeights v = conformer_block_view(blocks[0], gctx);
  EXPECT_EQ(v.conv_bn_scale, blocks[0].conv_bn_scale);
  EXPECT_EQ(v.conv_bn_shift, blocks[0].conv_bn_shift);
  EXPECT_EQ(v.conv_ln_weight, b.conv_bn_weight);
  EXPECT_EQ(v.conv_ln_bias, b.conv_bn_bias);
  EXPECT_EQ(v.norm_out_bias, b.norm_out_bias);
  ASSERT_NE(v.conv_pointwise1_weight, nullptr);
  // The kernel was made as {1, 2, 4}; the view drops the leading extent of 1 and leaves a 2 x 4
  // matrix.
  EXPECT_EQ(v.conv_pointwise1_weight->ne[0], 2);
  EXPECT_EQ(v.conv_pointwise1_weight->ne[1], 4);
  // The view's matrices have their headers in gctx, so it is freed only after the last look at v.
  // The fold's context and buffer belong to the caller and are released here too.
  ggml_free(gctx);
  ggml_backend_buffer_free(fold_buf);
  ggml_free(fold_ctx);
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
  ggml_free(ctx);
}

}  // namespace

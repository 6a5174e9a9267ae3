// The shared Granite conformer pieces and the encoder graph against the
// double-precision reference.
#include "arch/granite/conformer.hpp"
#include "arch/granite/granite.hpp"
#include "arch/granite/tests/granite_test_util.hpp"
#include "kit/engine/log_capture.hpp"

#include <ggml-alloc.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using granite_test::flatten;
using granite_test::flatten_d;
using granite_test::random_rows;
using testkit::GraniteRefDims;
using testkit::Rig;
using testkit::Rows;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Checks the two helper tables the attention tests feed into their graphs, with values worked out
// by hand.
TEST(GraniteConformer, PositionRowsAndBlockMasks) {
  // For context 4 and maximum distance 6 there are 2 * 4 - 1 = 7 rows, falling from 6 + 3 to 6 - 3
  // and centred on 6.
  EXPECT_EQ(transcribe::granite::position_rows(4, 6), (std::vector<int32_t>{9, 8, 7, 6, 5, 4, 3}));
  // Three real frames in a block of four: column 3 is closed in all four rows, so no query can
  // attend to the padded frame.
  const std::vector<float> m3 = transcribe::granite::last_block_mask(4, 3);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(std::vector<float>(m3.begin() + 4 * i, m3.begin() + 4 * i + 4), (std::vector<float>{0, 0, 0, -kInf}));
  // A full last block closes nothing.
  EXPECT_EQ(transcribe::granite::last_block_mask(4, 4), std::vector<float>(16, 0.0f));
  // Only the last block of each utterance is masked.
  const std::vector<float> all = transcribe::granite::block_mask(4, 3, 10, 2);
  // Ten frames split into 4 + 4 + 2, so each utterance has three blocks and the batch has six
  // masks of 16 values.
  ASSERT_EQ(all.size(), 16u * 6u);
  for (int b = 0; b < 6; ++b) {
    // Blocks 2 and 5 end the first and second utterance. Their two real frames are columns 0 and
    // 1, so in row 0 column 2 is the first closed entry, while column 1 stays open in every block.
    const bool last = b == 2 || b == 5;
    EXPECT_EQ(std::isinf(all[16 * b + 2]), last) << b;
    EXPECT_EQ(all[16 * b + 1], 0.0f);
  }
}

// One input shape for the attention test: T frames per utterance and B utterances.
struct AttnCase {
  const char* name;
  int T;
  int B;
};

// The block attention for T a multiple of c, T below c, T with a short
// last block, and two utterances at once.
TEST(GraniteConformer, ShawBlockAttnMatchesReference) {
  const GraniteRefDims d;
  for (const AttnCase& tc : {AttnCase{"multiple", 8, 1}, AttnCase{"short", 3, 1}, AttnCase{"ragged", 10, 1},
                             AttnCase{"batch", 10, 2}}) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    // Layer weights are uploaded before rig.commit(), and graph inputs are created after
    // rig.begin(); the other tests that build with Rig keep the same order.
    const testkit::GraniteRefLayer ref = testkit::granite_ref_layer(d, 3);
    const transcribe::GraniteConformerLayer L = granite_test::upload_layer(rig, d, ref);
    rig.commit();
    // Rounds up to whole blocks. For c = 4, T = 10 gives nb = 3 and padded = 12, while T = 3 gives
    // a single block padded to 4.
    const int nb = (tc.T + d.c - 1) / d.c, padded = nb * d.c;
    std::vector<Rows> xs;
    std::vector<float> xin;
    for (int b = 0; b < tc.B; ++b) {
      // A different seed per utterance, so output that landed in the wrong batch slot would not
      // match.
      xs.push_back(random_rows(tc.T, d.D, 40 + b));
      const std::vector<float> f = flatten(xs.back());
      xin.insert(xin.end(), f.begin(), f.end());
    }
    ggml_context* ctx = rig.begin();
    ggml_tensor* x = rig.input_f({d.D, tc.T, tc.B}, xin);
    // The value-initialised vector supplies the zero frames, two per utterance for T = 10 and c =
    // 4. When T already fills its blocks there is nothing to pad and the function receives a null
    // pointer.
    ggml_tensor* pad = padded > tc.T ? rig.input_f({d.D, padded - tc.T, tc.B},
                                                   std::vector<float>(static_cast<size_t>(d.D) * (padded - tc.T) * tc.B))
                                     : nullptr;
    // Blocks of all utterances follow one another in the third dimension, hence nb * B masks.
    ggml_tensor* mask = rig.input_f({d.c, d.c, nb * tc.B}, transcribe::granite::block_mask(d.c, nb, tc.T, tc.B));
    ggml_tensor* rows = rig.input_raw<int32_t>(GGML_TYPE_I32, {2 * d.c - 1}, transcribe::granite::position_rows(d.c, d.m));
    ggml_tensor* y = transcribe::granite_conformer::shaw_block_attn(ctx, x, pad, mask, transcribe::block_attn_weights(L),
                                                                    d.H, d.hd, d.c, nb, tc.T, 1e-5f, rows);
    ASSERT_NE(y, nullptr);
    // Padding must be cut off again: the output has T frames, not the padded count.
    ASSERT_EQ(y->ne[1], tc.T);
    ASSERT_EQ(y->ne[2], tc.B);
    rig.run({y});
    // The reference handles one utterance at a time. Joining its results and comparing them with
    // the batched output also shows that utterances do not influence each other.
    std::vector<double> want;
    for (const Rows& xr : xs) {
      const std::vector<double> one = flatten_d(testkit::ref_shaw_block_attn(d, ref, xr));
      want.insert(want.end(), one.begin(), one.end());
    }
    EXPECT_LT(testkit::max_diff(testkit::get_floats(y), want), 2e-4);
  }
}

// Five frames in two blocks leave frames to fill, so leaving out the pad tensor must be refused
// while the graph is being built. The refusal is a null result plus a logged message, and no graph
// is run.
TEST(GraniteConformer, ShawBlockAttnRefusesMissingPad) {
  const GraniteRefDims d;
  Rig rig;
  const transcribe::GraniteConformerLayer L = granite_test::upload_layer(rig, d, testkit::granite_ref_layer(d, 1));
  rig.commit();
  ggml_context* ctx = rig.begin();
  ggml_tensor* x = rig.input_f({d.D, 5, 1}, std::vector<float>(static_cast<size_t>(d.D) * 5));
  ggml_tensor* mask = rig.input_f({d.c, d.c, 2}, transcribe::granite::block_mask(d.c, 2, 5, 1));
  ggml_tensor* rows = rig.input_raw<int32_t>(GGML_TYPE_I32, {2 * d.c - 1}, transcribe::granite::position_rows(d.c, d.m));
  // Has to exist before the call so that it catches the message.
  testkit::LogCapture log;
  EXPECT_EQ(transcribe::granite_conformer::shaw_block_attn(ctx, x, nullptr, mask, transcribe::block_attn_weights(L), d.H,
                                                           d.hd, d.c, 2, 5, 1e-5f, rows),
            nullptr);
  EXPECT_TRUE(log.has(3, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"));
}

// Both depth-wise paths give the reference's convolution module, for one
// utterance and for a batch, with F32 and F16 kernels.
TEST(GraniteConformer, ConvModuleBothDepthwisePaths) {
  GraniteRefDims d;
  // Set before the reference layer is generated, so that its depth-wise kernel and the geometry
  // below agree on the size.
  d.K = 5;
  for (ggml_type kernel : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (int B : {1, 2}) {
      for (bool direct : {false, true}) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(kernel) << " B=" << B << " direct=" << direct);
        Rig rig;
        const testkit::GraniteRefLayer ref = testkit::granite_ref_layer(d, 5);
        transcribe::GraniteConformerLayer L = granite_test::upload_layer(rig, d, ref);
        // Replaces the depth-wise kernel that upload_layer stored with the same values in the type
        // under test. This must happen before commit, like any other weight.
        L.slot[transcribe::kGcDwW] =
            rig.weight(kernel, testkit::GraniteRefLayer::extents(d, transcribe::kGcDwW), ref.slot[transcribe::kGcDwW]);
        rig.commit();
        const int T = 7;
        std::vector<Rows> xs;
        std::vector<float> xin;
        for (int b = 0; b < B; ++b) {
          // Each utterance gets its own seed, so a batch mix-up would show.
          xs.push_back(random_rows(T, d.D, 60 + b));
          const std::vector<float> f = flatten(xs.back());
          xin.insert(xin.end(), f.begin(), f.end());
        }
        ggml_context* ctx = rig.begin();
        ggml_tensor* x = rig.input_f({d.D, T, B}, xin);
        // Kernel size, inner width and the choice of depth-wise path are set here; the remaining
        // fields keep their defaults.
        transcribe::granite::ConformerGeometry g;
        g.kernel = d.K;
        g.inner = d.I();
        g.direct_depthwise = direct;
        ggml_tensor* y = transcribe::granite::conv_module(ctx, x, L, L[transcribe::kGcBnScale],
                                                          L[transcribe::kGcBnShift], g);
        rig.run({y});
        std::vector<double> want;
        for (const Rows& xr : xs) {
          const std::vector<double> one = flatten_d(testkit::ref_granite_conv(d, ref, xr));
          want.insert(want.end(), one.begin(), one.end());
        }
        // Rounding the kernel to half precision costs accuracy, so F16 gets a wider tolerance than
        // F32.
        EXPECT_LT(testkit::max_diff(testkit::get_floats(y), want), kernel == GGML_TYPE_F16 ? 3e-3 : 2e-4);
      }
    }
  }
}

// Checks that fuse_batch_norm derives scale and shift for each layer and puts them in the layer's
// slots. The reference layers hold the expected values in the same slots.
TEST(GraniteConformer, FoldedBatchNorm) {
  const GraniteRefDims d;
  Rig rig;
  // Two layers with different seeds, so values written to the wrong layer would be noticed.
  std::vector<testkit::GraniteRefLayer> refs{testkit::granite_ref_layer(d, 7), testkit::granite_ref_layer(d, 8)};
  std::vector<transcribe::GraniteConformerLayer> layers;
  for (const auto& r : refs) {
    layers.push_back(granite_test::upload_layer(rig, d, r));
    // Clears the ready-made scale and shift that came with the upload; what is read back below can
    // then only come from the fusion.
    layers.back().slot[transcribe::kGcBnScale] = layers.back().slot[transcribe::kGcBnShift] = nullptr;
  }
  rig.commit();
  transcribe::granite::FoldedBatchNorm storage;
  // Runs after commit, since the weights it folds must already hold their data. Zero means
  // success.
  ASSERT_EQ(transcribe::granite::fuse_batch_norm(layers, d.I(), rig.backend(), storage, "granite"), 0);
  for (size_t l = 0; l < layers.size(); ++l) {
    for (int s : {transcribe::kGcBnScale, transcribe::kGcBnShift}) {
      const std::vector<float> got = testkit::get_floats(layers[l][s]);
      const std::vector<float>& want = refs[l].slot[static_cast<size_t>(s)];
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << l << " " << s << " " << i;
    }
  }
  // Released only after the values have been read, because storage holds the tensors the slots now
  // point to.
  storage.release();
  std::vector<transcribe::GraniteConformerLayer> none;
  // An empty layer list counts as success and must not create a context.
  EXPECT_EQ(transcribe::granite::fuse_batch_norm(none, d.I(), rig.backend(), storage, "granite"), 0);
  EXPECT_EQ(storage.ctx, nullptr);
}

// Runs one complete conformer layer, where the attention and convolution tests cover its parts
// separately.
TEST(GraniteConformer, LayerMatchesReference) {
  const GraniteRefDims d;
  Rig rig;
  const testkit::GraniteRefLayer ref = testkit::granite_ref_layer(d, 9);
  const transcribe::GraniteConformerLayer L = granite_test::upload_layer(rig, d, ref);
  rig.commit();
  const int T = 10, nb = 3;
  const Rows x = random_rows(T, d.D, 77);
  ggml_context* ctx = rig.begin();
  ggml_tensor* in = rig.input_f({d.D, T, 1}, flatten(x));
  // Three blocks of four hold 12 frames, so 10 real frames need 2 zero frames.
  ggml_tensor* pad = rig.input_f({d.D, nb * d.c - T, 1}, std::vector<float>(static_cast<size_t>(d.D) * 2));
  ggml_tensor* mask = rig.input_f({d.c, d.c, nb}, transcribe::granite::block_mask(d.c, nb, T, 1));
  ggml_tensor* rows = rig.input_raw<int32_t>(GGML_TYPE_I32, {2 * d.c - 1}, transcribe::granite::position_rows(d.c, d.m));
  // Positional initialisation, so the order of the fields matters: the last three are the inner
  // width, the norm epsilon and direct_depthwise, which is off.
  transcribe::granite::ConformerGeometry g{d.H, d.hd, d.c, nb, T, d.K, d.I(), 1e-5f, false};
  transcribe::granite::ConformerStages stages;
  ggml_tensor* y = transcribe::granite::conformer_layer(ctx, in, L, g, pad, mask, rows, &stages);
  ASSERT_NE(y, nullptr);
  // The stage record must point at the returned tensor itself, not at a copy.
  EXPECT_EQ(stages.out, y);
  rig.run({y, stages.attn});
  // Looser than the limit for attention alone, as errors from several modules add up.
  EXPECT_LT(testkit::max_diff(testkit::get_floats(y), flatten_d(testkit::ref_granite_layer(d, ref, x))), 5e-4);
}

// A small front end whose frames are easy to count: hop 160 at 16 kHz.
transcribe::MelFrontend small_frontend() {
  transcribe::MelConfig c;
  c.n_mels = 8;
  c.n_fft = 64;
  // The window is as long as the transform, so no frame needs extra padding inside it.
  c.win_length = 64;
  c.hop_length = 160;
  c.normalize = "per_utterance";
  return transcribe::MelFrontend(c);
}

// Stacking joins pairs of mel frames. The test computes the mel itself and stacks it with the
// reference, so any difference comes from the stacking and not from the front end.
TEST(GraniteConformer, StackFeatures) {
  const transcribe::MelFrontend fe = small_frontend();
  for (int samples : {160 * 9, 160 * 10}) {  // 10 and 11 frames
    SCOPED_TRACE(samples);
    const std::vector<float> pcm = testkit::random_values(static_cast<size_t>(samples), 3);
    std::vector<float> mel;
    int n_mels = 0, n_frames = 0;
    ASSERT_EQ(fe.compute(pcm.data(), pcm.size(), mel, &n_mels, &n_frames, 1), 0);
    std::vector<float> out;
    int32_t T = 0;
    ASSERT_EQ(transcribe::granite::stack_features(fe, pcm.data(), samples, 1, out, &T, "granite"), 0);
    // Integer division drops an unpaired last frame: 10 and 11 mel frames both give 5 stacked
    // ones.
    EXPECT_EQ(T, n_frames / 2);
    EXPECT_LT(testkit::max_diff(out, flatten_d(testkit::ref_stack_features(mel, n_mels, n_frames))), 1e-7);
  }
  std::vector<float> out;
  int32_t T = 0;
  const std::vector<float> pcm(4000, 0.1f);
  // A null signal and a length of zero are both refused with status 1.
  EXPECT_EQ(transcribe::granite::stack_features(fe, nullptr, 4000, 1, out, &T, "granite"), 1);
  EXPECT_EQ(transcribe::granite::stack_features(fe, pcm.data(), 0, 1, out, &T, "granite"), 1);
  // Too little audio for two frames: the front end's refusal comes back.
  EXPECT_EQ(transcribe::granite::stack_features(fe, pcm.data(), 40, 1, out, &T, "granite"), 1);
}

// One encoder shape: number of layers, the layers whose output is captured, and the frame count.
struct EncoderCase {
  const char* name;
  int n_layers;
  std::vector<int32_t> cat;
  int T;
};

// The whole encoder graph: captures, the mid-stack feedback and the taps.
TEST(GraniteEncoder, GraphMatchesReference) {
  const GraniteRefDims d;
  // The frame counts also vary the padding: 8 fills its blocks, 10 leaves a short last block, and
  // 3 is a single short block. Capture number 5 is valid with five layers, so captures are not
  // numbered from zero, unlike the tap names checked at the end.
  const std::vector<EncoderCase> cases{{"one layer, no feedback", 1, {}, 10},
                                       {"five layers", 5, {}, 8},
                                       {"captures 3 and 5", 5, {3, 5}, 10},
                                       {"captured middle layer", 5, {2}, 3}};
  for (const EncoderCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    testkit::GraniteRefEncoder ref = testkit::granite_ref_encoder(d, 16, 8, tc.n_layers, 21);
    ref.cat_hidden_layers = tc.cat;
    Rig rig;
    transcribe::granite::GraniteEncoderWeights w;
    // Shapes are given in ggml order, input width first. The CTC projection maps the hidden width
    // to 8 outputs and the bypass maps those 8 back, which is what lets the feedback be added to
    // the hidden state.
    w.input_linear_w = rig.weight(GGML_TYPE_F32, {16, d.D}, ref.in_w);
    w.input_linear_b = rig.weight(GGML_TYPE_F32, {d.D}, ref.in_b);
    w.ctc_proj_w = rig.weight(GGML_TYPE_F32, {d.D, 8}, ref.ctc_w);
    w.ctc_proj_b = rig.weight(GGML_TYPE_F32, {8}, ref.ctc_b);
    w.ctc_bypass_w = rig.weight(GGML_TYPE_F32, {8, d.D}, ref.bypass_w);
    w.ctc_bypass_b = rig.weight(GGML_TYPE_F32, {d.D}, ref.bypass_b);
    for (const auto& l : ref.layers) w.layers.push_back(granite_test::upload_layer(rig, d, l));
    rig.commit();
    // The hyperparameters must repeat the reference's dimensions, because the graph builder takes
    // its shapes from them and the weights were created from d.
    transcribe::granite::GraniteHparams hp;
    hp.enc_hidden = d.D;
    hp.enc_n_heads = d.H;
    hp.enc_head_dim = d.hd;
    hp.enc_input_dim = 16;
    hp.enc_context_size = d.c;
    hp.enc_max_pos_emb = d.m;
    hp.enc_conv_kernel_size = d.K;
    hp.enc_conv_expansion = d.expansion;
    hp.cat_hidden_layers = tc.cat;

    // Room for tensor and graph descriptions only. The last field turns off data allocation, and
    // the graph allocator below provides the memory.
    ggml_init_params gp{ggml_tensor_overhead() * transcribe::granite::kEncoderGraphNodes +
                            ggml_graph_overhead_custom(transcribe::granite::kEncoderGraphNodes, false),
                        nullptr, true};
    ggml_context* ctx = ggml_init(gp);
    const transcribe::granite::GraniteEncoderGraph g = transcribe::granite::build_encoder_graph(ctx, w, hp, tc.T);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.zero_pad != nullptr, tc.T % d.c != 0);
    // Captured layers are joined to the final output along the feature axis: captures 3 and 5 give
    // three times the hidden width.
    EXPECT_EQ(g.out->ne[0], d.D * (1 + static_cast<int64_t>(tc.cat.size())));
    EXPECT_STREQ(ggml_get_name(g.out), "enc.out");
    // Taps are kept only when marked, as dumping does.
    for (ggml_tensor* t : {g.input_linear_out, g.block0_out, g.block_mid_out, g.block_last_out}) ggml_set_output(t);
    // Allocation follows the marking of the taps, since the allocator may reuse the memory of any
    // tensor not marked as output. Inputs are written after it, because until then they have no
    // memory.
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(rig.backend()));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, g.graph));
    const Rows feats = random_rows(tc.T, 16, 91);
    testkit::set_floats(g.mel_in, flatten(feats));
    const std::vector<int32_t> rows = transcribe::granite::position_rows(d.c, d.m);
    ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    testkit::set_floats(g.last_block_mask, transcribe::granite::block_mask(d.c, g.n_blocks, tc.T, 1));
    // Fresh graph memory is not guaranteed to be zero, so the pad is cleared explicitly. It exists
    // only when the frames do not fill their blocks.
    if (g.zero_pad != nullptr) testkit::set_floats(g.zero_pad, std::vector<float>(ggml_nelements(g.zero_pad), 0.0f));
    ASSERT_EQ(ggml_backend_graph_compute(rig.backend(), g.graph), GGML_STATUS_SUCCESS);
    const testkit::GraniteRefEncoderOut want = testkit::ref_granite_encoder(ref, feats);
    // Limits grow with depth: the input projection is held to 1e-4, the first block to 1e-3, and
    // later stages to 2e-3.
    EXPECT_LT(testkit::max_diff(testkit::get_floats(g.out), flatten_d(want.out)), 2e-3);
    EXPECT_LT(testkit::max_diff(testkit::get_floats(g.input_linear_out), flatten_d(want.input_linear)), 1e-4);
    EXPECT_LT(testkit::max_diff(testkit::get_floats(g.block0_out), flatten_d(want.block0)), 1e-3);
    EXPECT_LT(testkit::max_diff(testkit::get_floats(g.block_mid_out), flatten_d(want.block_mid)), 2e-3);
    EXPECT_LT(testkit::max_diff(testkit::get_floats(g.block_last_out), flatten_d(want.block_last)), 2e-3);
    // Tap names count blocks from zero, so with five layers the middle one is 5 / 2 = 2 and the
    // last is 4.
    if (tc.n_layers == 5) {
      EXPECT_STREQ(ggml_get_name(g.block_mid_out), "enc.block.2.out");
      EXPECT_STREQ(ggml_get_name(g.block_last_out), "enc.block.4.out");
    }
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
  }
}

// The windowed Q-former: whole windows, a last window of one real frame,
// and a single frame.
TEST(GraniteProjector, GraphMatchesReference) {
  // Each window of 15 encoder frames is reduced to 15 / 5 = 3 query outputs, which are then
  // projected from width 16 to the decoder width 64.
  const int E = 16, P = 16, nh = 2, Pi = 32, Dd = 64, W = 15, q = 3;
  const testkit::GraniteRefProjector ref = testkit::granite_ref_projector(E, P, nh, Pi, Dd, W, q, 1, 5);
  Rig rig;
  transcribe::granite::GraniteProjectorWeights w;
  w.query = rig.weight(GGML_TYPE_F32, {P, 3, 1}, ref.query);
  w.linear_w = rig.weight(GGML_TYPE_F32, {P, Dd}, ref.linear_w);
  w.linear_b = rig.weight(GGML_TYPE_F32, {Dd}, ref.linear_b);
  w.final_norm_w = rig.weight(GGML_TYPE_F32, {P}, ref.norm_w);
  w.final_norm_b = rig.weight(GGML_TYPE_F32, {P}, ref.norm_b);
  for (const auto& L : ref.layers) {
    transcribe::granite::QFormerLayer l;
    // The order must match the reference's tensor list, since the loop below copies by index.
    // Weights sit at even positions and biases at odd ones.
    ggml_tensor** slots[26] = {&l.self_q_w,  &l.self_q_b,   &l.self_k_w,     &l.self_k_b,     &l.self_v_w,
                               &l.self_v_b,  &l.self_out_w, &l.self_out_b,   &l.norm_self_w,  &l.norm_self_b,
                               &l.cross_q_w, &l.cross_q_b,  &l.cross_k_w,    &l.cross_k_b,    &l.cross_v_w,
                               &l.cross_v_b, &l.cross_out_w, &l.cross_out_b, &l.norm_cross_w, &l.norm_cross_b,
                               &l.ffn_up_w,  &l.ffn_up_b,   &l.ffn_down_w,   &l.ffn_down_b,   &l.norm_ffn_w,
                               &l.norm_ffn_b};
    for (int i = 0; i < 26; ++i) {
      // Derives each shape from the index. Cross-attention keys and values (12 and 14) read
      // encoder features of width E, and the feed-forward pair widens to Pi (20, 21) and narrows
      // back (22). For i = 22 this gives a 32 by 16 matrix.
      const int64_t in = (i == 12 || i == 14) ? E : (i == 22 ? Pi : P);
      const int64_t out = (i == 20 || i == 21) ? Pi : P;
      // The norm weights at 8, 18 and 24 are even too, but they are vectors, so they take the same
      // one-dimensional path as the biases.
      const bool matrix = i % 2 == 0 && i != 8 && i != 18 && i != 24;
      *slots[i] = matrix ? rig.weight(GGML_TYPE_F32, {in, out}, L.t[static_cast<size_t>(i)])
                         : rig.weight(GGML_TYPE_F32, {out}, L.t[static_cast<size_t>(i)]);
    }
    w.layers.push_back(l);
  }
  rig.commit();
  transcribe::granite::GraniteHparams hp;
  hp.prj_hidden = P;
  hp.prj_n_heads = nh;
  hp.prj_encoder_hidden_size = E;
  hp.prj_layer_norm_eps = 1e-5f;
  hp.window_size = W;
  hp.downsample_rate = 5;
  hp.dec_hidden_size = Dd;
  // Three outputs per window, counting the padded one: 30 frames make 2 windows and 6 outputs, 31
  // make 3 windows and 9 outputs with 45 - 31 = 14 frames of padding, and a single frame makes 1
  // window with 14.
  const struct {
    int T;
    int n_audio;
    int pad;
  } cases[] = {{30, 6, 0}, {31, 9, 14}, {1, 3, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.T);
    ggml_init_params gp{size_t{16} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(gp);
    const transcribe::granite::GraniteProjectorGraph g = transcribe::granite::build_projector_graph(ctx, w, hp, c.T);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_audio, c.n_audio);
    EXPECT_EQ(g.pad, c.pad);
    // The pad input exists only if the last window is incomplete.
    EXPECT_EQ(g.enc_pad != nullptr, c.pad > 0);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(rig.backend()));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, g.graph));
    const Rows enc = random_rows(c.T, E, 31);
    testkit::set_floats(g.enc_in, flatten(enc));
    // Cleared by hand for the same reason as the encoder's pad: allocated memory may hold old
    // values.
    if (g.enc_pad != nullptr) testkit::set_floats(g.enc_pad, std::vector<float>(ggml_nelements(g.enc_pad), 0.0f));
    ASSERT_EQ(ggml_backend_graph_compute(rig.backend(), g.graph), GGML_STATUS_SUCCESS);
    EXPECT_LT(testkit::max_diff(testkit::get_floats(g.out), flatten_d(testkit::ref_granite_projector(ref, enc))), 5e-4);
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
  }
  testkit::LogCapture log;
  // A width of 16 cannot be split over 3 heads, so the builder must return no graph and log why.
  // This comes last because it alters the hyperparameters the cases above share.
  hp.prj_n_heads = 3;
  ggml_init_params gp{size_t{1} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(gp);
  EXPECT_EQ(transcribe::granite::build_projector_graph(ctx, w, hp, 30).graph, nullptr);
  EXPECT_TRUE(log.has(3, "granite projector: prj_hidden (16) not divisible by n_heads (3)"));
  // The context belongs to the caller, so it is freed here even though no graph was built.
  ggml_free(ctx);
}

}  // namespace

// The subsampling front against the reference: both convolution paths,
// masks, the causal trims and crop, stage names and the width check.
#include "conformer_fixture.hpp"
#include "kit/engine/log_capture.hpp"
#include "processor_products.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace transcribe;
using testkit::PreEncodeRefWeights;
using testkit::Rig;

// Shared by the weights, the uploads and the reference, which must agree on the output width.
constexpr int kDModel = 16;

PreEncodeWeights upload(Rig& rig, const PreEncodeRefWeights& r, int bins_out) {
  // Extents run fastest first: kernel, kernel, input channels, output channels. An input extent of
  // 1 in conv2 and conv5 makes them depth-wise, and the 1x1 kernels of conv3 and conv6 mix the
  // channels. `bins_out` is the number of frequencies the output linear expects after the front,
  // so `out_w` must hold C * bins_out * kDModel values.
  const int64_t C = r.channels;
  PreEncodeWeights w;
  w.conv0_weight = rig.weight(GGML_TYPE_F32, {3, 3, 1, C}, r.conv0_w);
  w.conv0_bias = rig.weight(GGML_TYPE_F32, {C}, r.conv0_b);
  w.conv2_weight = rig.weight(GGML_TYPE_F32, {3, 3, 1, C}, r.conv2_w);
  w.conv2_bias = rig.weight(GGML_TYPE_F32, {C}, r.conv2_b);
  w.conv3_weight = rig.weight(GGML_TYPE_F32, {1, 1, C, C}, r.conv3_w);
  w.conv3_bias = rig.weight(GGML_TYPE_F32, {C}, r.conv3_b);
  w.conv5_weight = rig.weight(GGML_TYPE_F32, {3, 3, 1, C}, r.conv5_w);
  w.conv5_bias = rig.weight(GGML_TYPE_F32, {C}, r.conv5_b);
  w.conv6_weight = rig.weight(GGML_TYPE_F32, {1, 1, C, C}, r.conv6_w);
  w.conv6_bias = rig.weight(GGML_TYPE_F32, {C}, r.conv6_b);
  w.out_weight = rig.weight(GGML_TYPE_F32, {C * bins_out, kDModel}, r.out_w);
  w.out_bias = rig.weight(GGML_TYPE_F32, {kDModel}, r.out_b);
  rig.commit();
  return w;
}

std::vector<std::vector<double>> random_mel(int T, int bins, uint32_t seed) {
  // The values are drawn frame by frame and stored as [frame][bin]; `mel_input` later turns them
  // round to time-first order.
  const std::vector<float> v = testkit::random_values(static_cast<size_t>(T) * bins, seed);
  std::vector<std::vector<double>> mel(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(bins)));
  for (int t = 0; t < T; ++t)
    for (int f = 0; f < bins; ++f) mel[static_cast<size_t>(t)][static_cast<size_t>(f)] = v[static_cast<size_t>(t * bins + f)];
  return mel;
}

// [time, bins, 1, batch] with time fastest.
std::vector<float> mel_input(const std::vector<std::vector<std::vector<double>>>& items) {
  // The bin is the outer loop and the frame the inner one, so each bin is one run over time. The
  // bin count is taken from the first frame, so an item cannot be empty.
  std::vector<float> out;
  for (const auto& mel : items)
    for (size_t f = 0; f < mel[0].size(); ++f)
      for (const auto& frame : mel) out.push_back(static_cast<float>(frame[f]));
  return out;
}

std::vector<double> valid(int frames, int length) {
  // Ones for the first `length` frames and zeros after: valid(4, 3) is 1, 1, 1, 0. The minimum
  // keeps a length beyond the map from writing past its end.
  std::vector<double> m(static_cast<size_t>(frames), 0.0);
  for (int i = 0; i < std::min(frames, length); ++i) m[static_cast<size_t>(i)] = 1.0;
  return m;
}

void fill_mask(ggml_tensor* t, const std::vector<std::vector<double>>& per_item) {
  // Joins the items' masks one after the other, batch slowest, and writes them into a tensor the
  // builder created.
  std::vector<float> v;
  for (const auto& m : per_item) v.insert(v.end(), m.begin(), m.end());
  testkit::set_floats(t, v);
}

struct FrontCase {
  const char* name;
  // Sets both direct options at once, for the first convolution and for the depth-wise ones.
  bool direct;
  bool separate_masks;
  bool masked = true;  // false: no length masks at all
};

// Largest difference over the largest reference magnitude.
double max_rel(const std::vector<float>& got, const std::vector<double>& want) {
  // One scale serves the whole output, so small elements are not judged by their own size. The
  // floor of 1e-30 avoids a division by zero when the reference is all zeros.
  double scale = 0.0;
  for (double v : want) scale = std::max(scale, std::abs(v));
  return testkit::max_diff(got, want) / std::max(scale, 1e-30);
}

class PreEncode : public ::testing::TestWithParam<FrontCase> {};

// 16 bins, 13 frames, two items with masks: 13 -> 7 -> 4 -> 2 frames. An
// F32 model keeps F32 precision on every path: no stage may round its
// activations to half precision.
TEST_P(PreEncode, MatchesReferenceWithMasks) {
  const FrontCase c = GetParam();
  // Each stage halves the bins, 16 -> 8 -> 4 -> 2, so the output linear takes 4 channels * 2 bins
  // = 8 values; this is the 2 given to `upload`.
  const int T = 13, bins = 16, C = 4, B = 2;
  const PreEncodeRefWeights ref = testkit::pre_encode_ref_weights(C, bins, kDModel, false, 3);
  Rig rig;
  const PreEncodeWeights w = upload(rig, ref, 2);
  const std::vector<std::vector<std::vector<double>>> mels{random_mel(T, bins, 1), random_mel(T, bins, 2)};
  // Item 1 is shorter: its later frames are padding at every stage.
  const std::array<testkit::PreEncodeRefMasks, 2> masks{
      testkit::PreEncodeRefMasks{valid(7, 7), valid(4, 4), valid(2, 2), valid(4, 4), valid(2, 2)},
      testkit::PreEncodeRefMasks{valid(7, 5), valid(4, 3), valid(2, 1), valid(4, 2), valid(2, 1)}};
  PreEncodeOptions opts;
  opts.direct_conv0 = opts.direct_dw_pre_encode = c.direct;
  opts.separate_masks = c.separate_masks;
  ggml_context* ctx = rig.begin();
  ggml_tensor* mel = rig.input_f({T, bins, 1, B}, mel_input(mels));
  // The builder creates the mask tensors and hands them back here; passing null instead builds the
  // front without masks.
  PreEncodeMasks out_masks;
  ggml_tensor* y = conformer_pre_encode(ctx, w, mel, opts, "enc", nullptr, c.masked ? &out_masks : nullptr);
  ASSERT_NE(y, nullptr);
  // Without masks there is nothing to fill and no mask tensor to inspect, so this branch compares
  // with the unmasked reference and ends the test.
  if (!c.masked) {
    rig.run({y}, [] {});
    std::vector<double> want;
    for (int b = 0; b < B; ++b)
      for (const auto& row : testkit::ref_pre_encode(ref, mels[static_cast<size_t>(b)], kDModel, false, false, nullptr))
        want.insert(want.end(), row.begin(), row.end());
    EXPECT_LT(max_rel(testkit::get_floats(y), want), 1e-5);
    return;
  }
  EXPECT_EQ(y->ne[0], kDModel);
  EXPECT_EQ(y->ne[1], 2);
  EXPECT_EQ(y->ne[2], B);
  EXPECT_STREQ(ggml_get_name(out_masks.valid_s1), "pre_encode.valid_mask.s1");
  EXPECT_STREQ(ggml_get_name(out_masks.valid_s2), "pre_encode.valid_mask.s2");
  EXPECT_STREQ(ggml_get_name(out_masks.valid_s3), "pre_encode.valid_mask.s3");
  // In the mask tensors the frames are on axis 1 and the batch on axis 3.
  EXPECT_EQ(out_masks.valid_s1->ne[1], 7);
  EXPECT_EQ(out_masks.valid_s3->ne[3], B);
  if (c.separate_masks) {
    EXPECT_STREQ(ggml_get_name(out_masks.extent_s2), "pre_encode.extent_mask.s2");
    EXPECT_STREQ(ggml_get_name(out_masks.extent_s3), "pre_encode.extent_mask.s3");
  } else {
    // With shared masks no extent tensors are made, so the callback below must not try to fill
    // them.
    EXPECT_EQ(out_masks.extent_s2, nullptr);
    EXPECT_EQ(out_masks.extent_s3, nullptr);
  }
  EXPECT_STREQ(ggml_get_name(y), "enc.out");
  // The mask tensors exist only once the graph is built, so their values are written in the run's
  // callback. Item 1 tells the two kinds apart: its valid mask at the second stage is 1, 1, 1, 0
  // and its extent mask 1, 1, 0, 0.
  rig.run({y}, [&] {
    fill_mask(out_masks.valid_s1, {masks[0].s1, masks[1].s1});
    fill_mask(out_masks.valid_s2, {masks[0].s2, masks[1].s2});
    fill_mask(out_masks.valid_s3, {masks[0].s3, masks[1].s3});
    if (c.separate_masks) {
      fill_mask(out_masks.extent_s2, {masks[0].e2, masks[1].e2});
      fill_mask(out_masks.extent_s3, {masks[0].e3, masks[1].e3});
    }
  });
  if (c.direct && processor_kernel_on()) {
    // The direct depth-wise stages take the processor's vectorised node.
    for (const char* name : {"enc.conv2", "enc.conv5"}) {
      // The stage name belongs to the sum with the bias, so the convolution itself is that node's
      // first source.
      const ggml_tensor* biased = ggml_graph_get_tensor(rig.graph(), name);
      ASSERT_NE(biased, nullptr) << name;
      EXPECT_TRUE(is_processor_conv_2d_dw(biased->src[0])) << name;
    }
  }
  std::vector<double> want;
  for (int b = 0; b < B; ++b) {
    const testkit::Rows r =
        testkit::ref_pre_encode(ref, mels[static_cast<size_t>(b)], kDModel, false, c.separate_masks, &masks[static_cast<size_t>(b)]);
    for (const auto& row : r) want.insert(want.end(), row.begin(), row.end());
  }
  // Half precision rounds by up to about 4.9e-4 of a value (2^-11), well above this limit, so a
  // stage that rounds its activations that way would show.
  EXPECT_LT(max_rel(testkit::get_floats(y), want), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Paths, PreEncode,
                         ::testing::Values(FrontCase{"im2col", false, false}, FrontCase{"direct", true, false},
                                           FrontCase{"im2col_separate_masks", false, true},
                                           FrontCase{"direct_separate_masks", true, true},
                                           FrontCase{"im2col_unmasked", false, false, false},
                                           FrontCase{"direct_unmasked", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With 32 channels on the processor the full convolutions take the blocked
// kernel over F32 columns; the kernel's node has the map's extents itself,
// so the bias that follows it adds in the node's memory (no view between).
TEST(PreEncodeProcessor, ColumnsMatchReference) {
  if (!processor_kernel_on()) GTEST_SKIP() << "the processor lacks the blocked kernel";
  const int T = 21, bins = 16, C = 32;
  for (const bool causal : {false, true}) {
    SCOPED_TRACE(causal ? "causal" : "full");
    const PreEncodeRefWeights ref = testkit::pre_encode_ref_weights(C, bins, kDModel, causal, 6);
    Rig rig;
    // The frequency count is read back from the weights' size, divided by 32 * 16 = 512, so the
    // same line serves both kinds of padding.
    const PreEncodeWeights w = upload(rig, ref, static_cast<int>(ref.out_w.size() / (C * kDModel)));
    const auto mel = random_mel(T, bins, 7);
    PreEncodeOptions opts;
    opts.causal = causal;
    opts.direct_conv0 = true;  // the processor takes the columns all the same
    ggml_context* ctx = rig.begin();
    ggml_tensor* y =
        conformer_pre_encode(ctx, w, rig.input_f({T, bins, 1, 1}, mel_input({mel})), opts, "pre", nullptr, nullptr);
    ASSERT_NE(y, nullptr);
    rig.run({y});
    for (const char* name : {"pre.conv0", "pre.conv3", "pre.conv6"}) {
      // As with the depth-wise check, the named node is the bias sum and its first source must be
      // the processor's own product. A view between the two would fail here.
      const ggml_tensor* biased = ggml_graph_get_tensor(rig.graph(), name);
      ASSERT_NE(biased, nullptr) << name;
      EXPECT_TRUE(is_processor_product(biased->src[0])) << name;
    }
    std::vector<double> want;
    for (const auto& row : testkit::ref_pre_encode(ref, mel, kDModel, causal, false, nullptr))
      want.insert(want.end(), row.begin(), row.end());
    EXPECT_LT(max_rel(testkit::get_floats(y), want), 1e-5);
  }
}

// 80 bins, 101 frames, causal: extents (41, 51), (21, 26), (11, 14).
TEST(PreEncodeCausal, TrimsAndCropFollowTheExtents) {
  const int T = 101, bins = 80, C = 2;
  const PreEncodeRefWeights ref = testkit::pre_encode_ref_weights(C, bins, kDModel, true, 4);
  Rig rig;
  // 11 is the number of frequencies left after the crop, not the 12 that the last map holds.
  const PreEncodeWeights w = upload(rig, ref, 11);
  const auto mel = random_mel(T, bins, 5);
  PreEncodeOptions opts;
  opts.causal = true;
  ggml_context* ctx = rig.begin();
  // "pre" prefixes the tensor names looked up below, while "parakeet" is the family name used in
  // error messages.
  ggml_tensor* y = conformer_pre_encode(ctx, w, rig.input_f({T, bins, 1, 1}, mel_input({mel})), opts, "pre", "parakeet",
                                        nullptr);
  ASSERT_NE(y, nullptr);
  rig.run({y});
  ggml_tensor* conv0 = ggml_graph_get_tensor(rig.graph(), "pre.conv0");
  // This variable and the next hold the activations' outputs; an activation leaves the extents as
  // they were, so they still show the size of the map.
  ggml_tensor* conv3 = ggml_graph_get_tensor(rig.graph(), "pre.relu3");
  ggml_tensor* conv6 = ggml_graph_get_tensor(rig.graph(), "pre.relu6");
  ASSERT_NE(conv0, nullptr);
  ASSERT_NE(conv3, nullptr);
  ASSERT_NE(conv6, nullptr);
  // The maps run larger than the extents. With n / 2 + 1 rounded down, 80 bins give 41, 21, 11 and
  // 101 frames give 51, 26, 14; the maps follow (n + 1) / 2 + 1 instead, so 41, 22, 12 and 52, 27,
  // 15.
  EXPECT_EQ(std::vector<int64_t>(conv0->ne, conv0->ne + 2), (std::vector<int64_t>{41, 52}));
  EXPECT_EQ(std::vector<int64_t>(conv3->ne, conv3->ne + 2), (std::vector<int64_t>{22, 27}));
  EXPECT_EQ(std::vector<int64_t>(conv6->ne, conv6->ne + 2), (std::vector<int64_t>{12, 15}));
  // The surplus frame of the last map is gone: 15 frames are cropped to 14.
  EXPECT_EQ(y->ne[1], 14);
  std::vector<std::array<int, 2>> sizes;
  const testkit::Rows want = testkit::ref_pre_encode(ref, mel, kDModel, true, false, nullptr, &sizes);
  // The reference reports its own map sizes, which ties the numbers expected of the graph to a
  // second computation.
  EXPECT_EQ(sizes, (std::vector<std::array<int, 2>>{{41, 52}, {22, 27}, {12, 15}}));
  std::vector<double> flat;
  for (const auto& row : want) flat.insert(flat.end(), row.begin(), row.end());
  EXPECT_LT(testkit::max_diff(testkit::get_floats(y), flat), 1e-4);
}

TEST(PreEncodeCausal, WidthMismatchIsRefused) {
  testkit::LogCapture log;
  const PreEncodeRefWeights ref = testkit::pre_encode_ref_weights(4, 16, kDModel, false, 3);
  Rig rig;
  // The output linear expects 3 frequencies, the front gives 2.
  PreEncodeRefWeights wrong = ref;
  // 4 channels * 3 frequencies * 16 outputs = 192 values, so the linear takes 12 inputs while the
  // front delivers 4 * 2 = 8. These are the two numbers in the message.
  wrong.out_w.resize(4 * 3 * kDModel, 0.1f);
  const PreEncodeWeights w = upload(rig, wrong, 3);
  ggml_context* ctx = rig.begin();
  ggml_tensor* mel = rig.input_f({13, 16, 1, 1}, std::vector<float>(13 * 16, 0.0f));
  // A mismatch returns null and logs an error instead of failing an assertion inside ggml. The
  // stage prefix may be null.
  EXPECT_EQ(conformer_pre_encode(ctx, w, mel, {}, nullptr, "parakeet", nullptr), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet encoder: pre_encode_in mismatch: F'*C=8 but out_w expects 12"))
      << log.dump();
  // Without a family name the message falls back to "conformer". The different prefix keeps this
  // check from being met by the message logged before.
  EXPECT_EQ(conformer_pre_encode(ctx, w, mel, {}, nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "conformer encoder: pre_encode_in mismatch: F'*C=8 but out_w expects 12"));
}

}  // namespace

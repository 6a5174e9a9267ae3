// The encoder graph against the double-precision reference (F32 tight, F16
// and Q8_0 looser; the residual weights, both kernel parities, random
// BatchNorm statistics), and the graph's shape: scale nodes, subsampling
// lengths, the attention and point-wise paths the switches pick, the masks.
#include "medasr_test_util.hpp"

#include "kit/engine/medasr_reference.hpp"
#include "log.hpp"

#include <cstdlib>

namespace {

using namespace medasr_test;
using testkit::MedAsrFixture;

// Largest absolute error divided by the largest reference magnitude: an error of 0.001 against a
// peak of 20 gives 0.00005. The scale starts at 1e-6 to avoid dividing by zero. A NaN or a
// different number of values yields a huge result, so that neither can pass a tolerance.
double scaled_diff(const std::vector<float>& got, const testkit::Rows& want) {
  double scale = 1e-6, diff = 0.0;
  size_t i = 0;
  for (const auto& row : want)
    for (double w : row) {
      scale = std::max(scale, std::abs(w));
      const double d = i < got.size() ? std::abs(static_cast<double>(got[i]) - w) : 1e30;
      diff = std::isnan(d) ? 1e30 : std::max(diff, d);
      ++i;
    }
  return i == got.size() ? diff / scale : 1e30;
}

// One run's logits against the reference on that run's features.
double run_against_reference(const MedAsrFixture& f, int frames) {
  // Kept in a variable because the reference takes its weights from the same builder that wrote
  // the model file.
  const testkit::GgufBuilder b = testkit::medasr_gguf(f);
  testkit::TempFolder dir;
  ModelPtr m;
  EXPECT_EQ(load_file(b, dir, m), 0);
  // EXPECT_EQ does not stop the function, so a failed load needs its own way out.
  if (m == nullptr) return 1e30;
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = audio(samples_for_frames(frames), 0.04f);
  EXPECT_EQ(transcribe::medasr::run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 0);
  // Reusing the features left by the run keeps front-end differences out of the comparison; only
  // the encoder is measured.
  const std::vector<float>& features = as_medasr(s)->features;
  // Relies on samples_for_frames giving exactly this many feature frames, as the loop below reads
  // that many rows.
  testkit::Rows rows(static_cast<size_t>(frames), std::vector<double>(static_cast<size_t>(f.num_mels)));
  for (int t = 0; t < frames; ++t)
    for (int k = 0; k < f.num_mels; ++k)
      rows[static_cast<size_t>(t)][static_cast<size_t>(k)] = features[static_cast<size_t>(t * f.num_mels + k)];
  const testkit::Rows want = testkit::medasr_ref_logits(f, testkit::medasr_stored_weights(b, f), rows);
  return scaled_diff(as_medasr(s)->logits, want);
}

TEST(MedAsrEncoder, MatchesTheReference) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*tweak)(MedAsrFixture&);
    int frames;
    double tolerance;
  };
  // Seven frames are the shortest input here and leave a single encoder frame. The kernel of 31
  // gets 150 frames so that the encoder sequence is longer than the kernel.
  const Case cases[] = {
      {"residual weights 1 and 0.5", [](MedAsrFixture&) {}, 60, 1e-4},
      {"residual weights 1 and 1",
       [](MedAsrFixture& f) {
         f.ff_w1 = 1.0f;
         f.conv_w0 = 0.5f;
         f.conv_w1 = 2.0f;
       },
       60, 1e-4},
      {"even kernel", [](MedAsrFixture& f) { f.conv_kernel = 8; }, 60, 1e-4},
      {"kernel 31", [](MedAsrFixture& f) { f.conv_kernel = 31; }, 150, 1e-4},
      {"random statistics", [](MedAsrFixture& f) { f.batch_norm = testkit::MedAsrBatchNorm::kRandom; }, 60, 1e-4},
      {"one encoder frame", [](MedAsrFixture&) {}, 7, 1e-4},
      {"half precision",
       [](MedAsrFixture& f) {
         f.matrix = GGML_TYPE_F16;
         f.kernel = GGML_TYPE_F16;
       },
       60, 2e-2},
      {"quantized",
       [](MedAsrFixture& f) {
         // Q8_0 packs a row in blocks of 32 values, so the row lengths are raised to multiples of
         // 32.
         f.hidden = 32;
         f.intermediate = 64;
         f.sub_channels = 32;
         f.matrix = GGML_TYPE_Q8_0;
         f.kernel = GGML_TYPE_F16;
       },
       60, 5e-2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case keeps one tweak from reaching the next.
    MedAsrFixture f;
    c.tweak(f);
    EXPECT_LT(run_against_reference(f, c.frames), c.tolerance);
  }
}

// Builds a graph on the loaded model's weights, without computing it.
class MedAsrGraph : public ::testing::Test {
 protected:
  // The last context parameter turns data allocation off, so 4 MiB need only hold tensor and graph
  // records. The tests can therefore look at shapes and nodes but not at values.
  void open(const MedAsrFixture& f) {
    ASSERT_EQ(load_file(testkit::medasr_gguf(f), dir_, model_), 0);
    ggml_init_params p{4u * 1024u * 1024u, nullptr, true};
    ctx_ = ggml_init(p);
  }
  // Runs after a failed assertion too, so a switch set by one test cannot change the graphs of the
  // next. The context is null when open() stopped at the load.
  void TearDown() override {
    if (ctx_ != nullptr) ggml_free(ctx_);
    for (const char* v : {"TRANSCRIBE_NO_FLASH", "TRANSCRIBE_FORCE_FLASH", "TRANSCRIBE_CONV_DIRECT_PW"}) unsetenv(v);
  }
  // Resets the context first, which makes the graph of an earlier call invalid. Read what is
  // needed from one record before building the next.
  transcribe::medasr::MedAsrEncoderGraph build(int frames, const char* backend = "CPU", int B = 1,
                                               bool masks = false) {
    ggml_reset(ctx_);
    const MedAsrModel& m = *as_medasr(model_);
    return transcribe::medasr::build_encoder_graph(ctx_, m.weights, m.hparams, frames, backend, B, masks);
  }
  static int count(const transcribe::medasr::MedAsrEncoderGraph& g, ggml_op op) {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) n += ggml_graph_node(g.graph, i)->op == op;
    return n;
  }

  testkit::TempFolder dir_;
  ModelPtr model_;
  ggml_context* ctx_ = nullptr;
};

TEST_F(MedAsrGraph, ScaleNodesOnlyForWeightsOtherThanOne) {
  MedAsrFixture f;  // feed-forward weights 1 and 0.5, convolution 1 and 1
  open(f);
  // One feed-forward of each block has the weight pair 1 and 0.5, and so does the other; only the
  // 0.5 costs a node. Two blocks therefore give 4 scale nodes.
  EXPECT_EQ(count(build(40), GGML_OP_SCALE), 2 * f.n_layers);
  f.ff_w1 = 1.0f;
  testkit::TempFolder other;
  ModelPtr ones;
  ASSERT_EQ(load_file(testkit::medasr_gguf(f), other, ones), 0);
  // The second model's graph reuses the fixture's context, so the first graph has to go.
  ggml_reset(ctx_);
  const MedAsrModel& m = *as_medasr(ones);
  const auto g = transcribe::medasr::build_encoder_graph(ctx_, m.weights, m.hparams, 40, "CPU", 1, false);
  EXPECT_EQ(count(g, GGML_OP_SCALE), 0);
}

TEST_F(MedAsrGraph, SubsamplingLengthsAndTheInputs) {
  open(MedAsrFixture{});
  const auto g = build(100);
  ASSERT_EQ(g.subsampling_act.size(), 3u);
  // The two stride convolutions take 100 frames to 49 and then to 24.
  EXPECT_EQ(g.subsampling_act[1]->ne[0], 49);  // time-fastest after conv_0
  EXPECT_EQ(g.subsampling_out->ne[1], 24);
  EXPECT_EQ(g.output->ne[0], testkit::kMaTokens);
  EXPECT_EQ(g.output->ne[1], 24);
  // The same values as output with the axes swapped: here time is fastest, there the vocabulary.
  EXPECT_EQ(g.logits->ne[0], 24);
  EXPECT_EQ(g.positions->ne[0], 24);
  ASSERT_EQ(g.bn_scale.size(), 2u);
  EXPECT_STREQ(ggml_get_name(g.bn_scale[1]), "enc.block.1.conv_bn.scale");
  EXPECT_STREQ(ggml_get_name(g.bn_shift[0]), "enc.block.0.conv_bn.bias");
  EXPECT_EQ(transcribe::medasr::encoder_length(as_medasr(model_)->hparams, 100), 24);
  // Six frames are one too few for the second convolution to give any output.
  EXPECT_EQ(transcribe::medasr::encoder_length(as_medasr(model_)->hparams, 6), 0);
}

TEST_F(MedAsrGraph, AttentionPathsAndMasks) {
  open(MedAsrFixture{});
  auto g = build(40);
  // One attention node for each of the two blocks.
  EXPECT_EQ(count(g, GGML_OP_FLASH_ATTN_EXT), 2);
  EXPECT_EQ(count(g, GGML_OP_SOFT_MAX), 0);
  // B 1 never has masks, even when asked; equal lengths are not asked.
  g = build(40, "CPU", 1, true);
  EXPECT_EQ(g.attn_pad_mask, nullptr);
  EXPECT_EQ(g.conv_pad_mask, nullptr);
  g = build(40, "CPU", 3, false);
  EXPECT_EQ(g.attn_pad_mask, nullptr);
  EXPECT_EQ(count(g, GGML_OP_FLASH_ATTN_EXT), 2);
  // The switch takes effect at the next build in the same process, so each path can be tried on
  // one loaded model.
  setenv("TRANSCRIBE_NO_FLASH", "1", 1);
  g = build(40);
  EXPECT_EQ(count(g, GGML_OP_FLASH_ATTN_EXT), 0);
  EXPECT_EQ(count(g, GGML_OP_SOFT_MAX), 2);
  unsetenv("TRANSCRIBE_NO_FLASH");
  setenv("TRANSCRIBE_FORCE_FLASH", "1", 1);
  // The masks win over the forced switch: this graph still takes the soft-max path.
  g = build(40, "CPU", 2, true);
  ASSERT_NE(g.attn_pad_mask, nullptr);
  ASSERT_NE(g.conv_pad_mask, nullptr);
  // Both masks carry the batch size, but in different dimensions: the last of four for attention,
  // the third for convolution.
  EXPECT_EQ(g.attn_pad_mask->ne[0], g.positions->ne[0]);
  EXPECT_EQ(g.attn_pad_mask->ne[3], 2);
  EXPECT_EQ(g.conv_pad_mask->ne[2], 2);
  EXPECT_EQ(count(g, GGML_OP_FLASH_ATTN_EXT), 0);
  EXPECT_EQ(count(g, GGML_OP_SOFT_MAX), 2);
}

TEST_F(MedAsrGraph, VulkanTurnsTheDirectPointWisePathOff) {
  open(MedAsrFixture{});
  const int subsampling = 2;  // the two stride convolutions
  EXPECT_EQ(count(build(40, "CPU"), GGML_OP_IM2COL), subsampling);
  // On a Vulkan backend the two point-wise convolutions of each block go through IM2COL as well: 2
  // for subsampling plus 2 × 2 gives 6.
  EXPECT_EQ(count(build(40, "Vulkan0"), GGML_OP_IM2COL), subsampling + 2 * 2);
  // A null backend name is accepted and picks the same path as the CPU.
  EXPECT_EQ(count(build(40, nullptr), GGML_OP_IM2COL), subsampling);
  // Setting the switch by hand overrides the choice made from the backend name.
  setenv("TRANSCRIBE_CONV_DIRECT_PW", "1", 1);
  EXPECT_EQ(count(build(40, "Vulkan0"), GGML_OP_IM2COL), subsampling);
}

TEST_F(MedAsrGraph, NoFramesGivesAnEmptyRecord) {
  open(MedAsrFixture{});
  const MedAsrModel& m = *as_medasr(model_);
  // Zero frames and a null context both give null members instead of a crash, which is what run()
  // and encode_batch() test before they allocate.
  const auto g = transcribe::medasr::build_encoder_graph(ctx_, m.weights, m.hparams, 0, "CPU", 1, false);
  EXPECT_EQ(g.mel_in, nullptr);
  EXPECT_EQ(g.output, nullptr);
  EXPECT_EQ(g.graph, nullptr);
  const auto none = transcribe::medasr::build_encoder_graph(nullptr, m.weights, m.hparams, 10, "CPU", 1, false);
  EXPECT_EQ(none.graph, nullptr);
}

}  // namespace

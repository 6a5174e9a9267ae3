// Relative-position attention against the reference (full, band-limited,
// chunked; fused and soft-max paths; the key/value casts) and its
// refusals, plus the small shared pieces.
#include "conformer_fixture.hpp"
#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace conformer_test;
using namespace transcribe;
using testkit::Rig;

// Negated, it marks a closed mask entry, and it stays infinite when the masks are converted to
// float.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One geometry and path for the attention test. `name` becomes part of the test's name, so it has
// to be unique and limited to letters, digits and underscores; -1 for left and right and 0 for
// chunk switch those forms off.
struct AttnCase {
  const char* name;
  ggml_type type;
  bool flash;
  int32_t cast;
  int left, right;  // band when both >= 0
  int chunk;        // chunked when > 0
  int batch;
};

class RelPos : public ::testing::TestWithParam<AttnCase> {};

// Sets the same geometry twice, in `p` for the graph and in `geo` for the reference, then compares
// the two outputs. A change to one side has to be mirrored in the other.
TEST_P(RelPos, MatchesReference) {
  const AttnCase c = GetParam();
  const ConformerRefDims d;
  const ConformerRefWeights ref = testkit::conformer_ref_weights(d, 5, true);
  Rig rig;
  const ConformerBlockWeights w = upload(rig, d, ref, c.type);
  const int T = 10, D = d.d_model;
  ConformerBlockParams p = params(d);
  p.use_flash = c.flash;
  p.kv_cast_type = c.cast;
  testkit::AttnRef geo;
  // P is the number of relative offsets a query can meet. Full attention over 10 frames needs 19,
  // for offsets -9..9; the band of 2 left and 1 right needs 4; chunks of 4 with a window of 6 need
  // 4 + 6 - 1 = 9.
  int P = 2 * T - 1;
  if (c.left >= 0) {
    p.att_left = geo.left = c.left;
    p.att_right = geo.right = c.right;
    P = c.left + c.right + 1;
  }
  // Rounds up, so 10 frames in chunks of 4 give 3 chunks, the last of which has two slots past the
  // end of the input.
  const int n_chunks = c.chunk > 0 ? (T + c.chunk - 1) / c.chunk : 0;
  // One mask per batch item. The vectors stay empty outside the chunked cases, although the
  // reference is still handed a pointer to them.
  std::vector<std::vector<double>> chunk_masks(static_cast<size_t>(c.batch));
  if (c.chunk > 0) {
    // Window of 6: 2 frames before the chunk; padded keys are masked out.
    p.chunk_size = geo.chunk = c.chunk;
    p.window = geo.window = c.chunk + 2;
    p.chunk_pad = geo.pad = 2;
    P = c.chunk + p.window - 1;
    for (int b = 0; b < c.batch; ++b)
      for (int j = 0; j < n_chunks; ++j)
        for (int i = 0; i < c.chunk; ++i)
          for (int m = 0; m < p.window; ++m) {
            // The key is the input frame behind window column m. Chunk 0 starts at frame -2, which
            // is left padding, and column 5 of chunk 2 is frame 11, past the end; both are closed.
            // Adding b gives item 1 one frame of look-ahead that item 0 lacks, so mixing up the
            // items' masks changes the result.
            const int key = j * c.chunk - 2 + m;
            const bool open = key >= 0 && key < T && key <= j * c.chunk + i + b;  // causal-ish, per item
            chunk_masks[static_cast<size_t>(b)].push_back(open ? 0.0 : -kInf);
          }
  }
  std::vector<Rows> xs;
  // Every item gets its own seed, so an output taken from the wrong batch item would not match.
  for (int b = 0; b < c.batch; ++b) xs.push_back(as_float(random_rows(T, D, 40 + b)));
  // The position rows are random rather than a real encoding, so any misaligned offset shows up.
  // All batch items share them.
  const Rows pos = as_float(random_rows(P, D, 50));
  ggml_context* ctx = rig.begin();
  ggml_tensor* x = rig.input_f({D, T, c.batch}, flatten(xs));
  ggml_tensor* pe = rig.input_f({D, P}, flatten({pos}));
  if (c.chunk > 0) {
    std::vector<float> m;
    for (const auto& cm : chunk_masks)
      for (double v : cm) m.push_back(static_cast<float>(v));
    // The values were pushed with the window column fastest, then query, chunk and item, which is
    // the order this shape needs: all chunks of item 0 come before those of item 1.
    p.att_mask = rig.input_f({p.window, c.chunk, 1, n_chunks * c.batch}, m);
  }
  ggml_tensor* y = rel_pos_mhsa(ctx, x, pe, w, p);
  ASSERT_NE(y, nullptr);
  // Three chunks of 4 yield 12 query slots, so the chunked form has to drop the last two to return
  // 10 frames.
  EXPECT_EQ(y->ne[1], T);
  rig.run({y});
  std::vector<Rows> want;
  // The reference takes one item at a time, with the same rows as queries and as keys and values,
  // because this is self-attention.
  for (int b = 0; b < c.batch; ++b) {
    testkit::AttnRef g = geo;
    g.chunk_mask = &chunk_masks[static_cast<size_t>(b)];
    want.push_back(testkit::ref_rel_pos_mhsa(d, ref, xs[static_cast<size_t>(b)], xs[static_cast<size_t>(b)], pos, g));
  }
  // The fused path carries the positional scores as an F16 mask.
  const double tol = c.type == GGML_TYPE_F16 ? 3e-2 : c.flash ? 1e-2 : 2e-4;
  EXPECT_LT(testkit::max_diff(testkit::get_floats(y), flatten_d(want)), tol);
}

// The cases cover full, banded and chunked attention on both the soft-max and fused paths. The
// cast setting varies only on the fused path, and batches of 2 appear in each of the three
// geometries.
INSTANTIATE_TEST_SUITE_P(
    Paths, RelPos,
    ::testing::Values(AttnCase{"full_softmax", GGML_TYPE_F32, false, 0, -1, -1, 0, 1},
                      AttnCase{"full_flash", GGML_TYPE_F32, true, 0, -1, -1, 0, 2},
                      AttnCase{"full_flash_f16_cast", GGML_TYPE_F32, true, 1, -1, -1, 0, 1},
                      AttnCase{"full_flash_auto_f32_key", GGML_TYPE_F32, true, kKvCastAuto, -1, -1, 0, 1},
                      AttnCase{"full_flash_auto_f16_key", GGML_TYPE_F16, true, kKvCastAuto, -1, -1, 0, 1},
                      AttnCase{"full_softmax_f16", GGML_TYPE_F16, false, 0, -1, -1, 0, 2},
                      AttnCase{"band_softmax", GGML_TYPE_F32, false, 0, 2, 1, 0, 2},
                      AttnCase{"band_flash", GGML_TYPE_F32, true, 0, 2, 1, 0, 1},
                      AttnCase{"chunked_softmax", GGML_TYPE_F32, false, 0, -1, -1, 4, 2},
                      AttnCase{"chunked_flash", GGML_TYPE_F32, true, 0, -1, -1, 4, 1},
                      AttnCase{"chunked_flash_f16", GGML_TYPE_F16, true, kKvCastAuto, -1, -1, 4, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Queries from a separate input attend over a longer history with an
// extra mask; the fused path is not taken there.
TEST(RelPosRect, SeparateQueriesWithExtraMask) {
  const ConformerRefDims d;
  const ConformerRefWeights ref = testkit::conformer_ref_weights(d, 6, true);
  Rig rig;
  const ConformerBlockWeights w = upload(rig, d, ref, GGML_TYPE_F32);
  // Four queries over ten keys need 4 + 10 - 1 = 13 relative positions.
  const int T_q = 4, T_kv = 10, D = d.d_model, P = T_q + T_kv - 1;
  const Rows xq = as_float(random_rows(T_q, D, 60)), xkv = as_float(random_rows(T_kv, D, 61));
  const Rows pos = as_float(random_rows(P, D, 62));
  std::vector<double> extra(static_cast<size_t>(T_q * T_kv), 0.0);
  // Closes one key per query along an anti-diagonal: key 9 for query 0, down to key 6 for query 3.
  // A transposed or shifted mask would close other entries.
  for (int i = 0; i < T_q; ++i) extra[static_cast<size_t>(i * T_kv + 9 - i)] = -kInf;
  ConformerBlockParams p = params(d);
  // Flash is requested on purpose: the result still has to meet the tight 2e-4 bound used for the
  // soft-max path, not the 1e-2 allowed for fused attention.
  p.use_flash = true;
  ggml_context* ctx = rig.begin();
  std::vector<float> extra_f(extra.begin(), extra.end());
  p.extra_mask = rig.input_f({T_kv, T_q, 1, 1}, extra_f);
  ggml_tensor* y = rel_pos_mhsa(ctx, rig.input_f({D, T_kv, 1}, flatten({xkv})), rig.input_f({D, P}, flatten({pos})), w,
                                p, rig.input_f({D, T_q, 1}, flatten({xq})));
  ASSERT_NE(y, nullptr);
  rig.run({y});
  testkit::AttnRef geo;
  geo.extra = &extra;
  EXPECT_LT(testkit::max_diff(testkit::get_floats(y), flatten_d({testkit::ref_rel_pos_mhsa(d, ref, xq, xkv, pos, geo)})),
            2e-4);
}

// Captures standard error around a builder call.
std::string stderr_of(const std::function<void()>& call) {
  ::testing::internal::CaptureStderr();
  // The call must finish before the capture is read, and everything it writes to standard error is
  // returned, so the callers can compare the whole message exactly.
  call();
  return ::testing::internal::GetCapturedStderr();
}

// Each call breaks one geometry rule and must return null with an exact message. No graph is run,
// so the constant inputs matter only for their shapes.
TEST(RelPosRefusals, RectangularAndWindowedGeometry) {
  const ConformerRefDims d;
  const ConformerRefWeights ref = testkit::conformer_ref_weights(d, 7, true);
  Rig rig;
  const ConformerBlockWeights w = upload(rig, d, ref, GGML_TYPE_F32);
  ggml_context* ctx = rig.begin();
  ConformerBlockParams p = params(d);
  const int D = d.d_model;
  ggml_tensor* q = rig.input_f({D, 4, 1}, std::vector<float>(4 * D, 0.1f));
  ggml_tensor* kv = rig.input_f({D, 10, 1}, std::vector<float>(10 * D, 0.1f));
  ggml_tensor* pos12 = rig.input_f({D, 12}, std::vector<float>(12 * D, 0.1f));
  // A non-null marker that is never dereferenced, so the first null check can pass only if the
  // call really returned null.
  ggml_tensor* result = reinterpret_cast<ggml_tensor*>(1);
  std::string err = stderr_of([&] { result = rel_pos_mhsa(ctx, kv, pos12, w, p, q); });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(err, "conformer rel_pos_mhsa: rectangular pos_emb length 12 != T_q + T_kv - 1 = 13\n");

  // Chunked: c 4, window 6, so 9 positions; 12 given, and no mask.
  p.chunk_size = 4;
  p.window = 6;
  p.chunk_pad = 2;
  err = stderr_of([&] { result = rel_pos_mhsa(ctx, kv, pos12, w, p); });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(err, "conformer rel_pos_mhsa: invalid windowed attention geometry (T=10 B=1 C=4 W=6 N=3 pos=12)\n");
  // A window wider than the chunks can supply.
  ggml_tensor* pos_wide = rig.input_f({D, 4 + 20 - 1}, std::vector<float>(23 * D, 0.1f));
  // The 23 positions match 4 + 20 - 1 and the mask has the matching shape, so the earlier geometry
  // check passes. A window of 20 is longer than the 10 input frames, and even than the 12 slots of
  // three chunks, so the window extraction is what fails.
  p.window = 20;
  p.chunk_pad = 0;
  p.att_mask = rig.input_f({20, 4, 1, 3}, std::vector<float>(20 * 4 * 3, 0.0f));
  err = stderr_of([&] { result = rel_pos_mhsa(ctx, kv, pos_wide, w, p); });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(err, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
}

TEST(ConformerPieces, FfnAffineAndShift) {
  const ConformerRefDims d;
  // Both forms are built, since the weights may come without bias terms.
  for (bool biases : {true, false}) {
    SCOPED_TRACE(biases ? "biases" : "no biases");
    const ConformerRefWeights ref = testkit::conformer_ref_weights(d, 8, biases);
    Rig rig;
    const ConformerBlockWeights w = upload(rig, d, ref, GGML_TYPE_F32);
    const Rows x = as_float(random_rows(5, d.d_model, 70));
    ggml_context* ctx = rig.begin();
    ggml_tensor* y = ffn_block(ctx, rig.input_f({d.d_model, 5}, flatten({x})), w.norm_ff1_weight, w.norm_ff1_bias,
                               w.ff1_linear1_weight, w.ff1_linear1_bias, w.ff1_linear2_weight, w.ff1_linear2_bias);
    rig.run({y});
    EXPECT_LT(testkit::max_diff(testkit::get_floats(y), flatten_d({testkit::ref_ffn(x, ref, testkit::kNormFf1W, d.d_ff)})),
              1e-4);
  }
  Rig rig;
  ggml_context* ctx = rig.begin();
  // channel_affine on [T 3, C 2, 2]: x * scale[c] + shift[c].
  std::vector<float> xv(12);
  for (int i = 0; i < 12; ++i) xv[static_cast<size_t>(i)] = static_cast<float>(i);
  // The middle dimension is the channel. Values 0 1 2 in channel 0 become 0.5 2.5 4.5, and values
  // 3 4 5 in channel 1 become 7 6 5; the second outer slice repeats the same scale and shift per
  // channel.
  ggml_tensor* a = channel_affine(ctx, rig.input_f({3, 2, 2}, xv), rig.input_f({2}, {2.0f, -1.0f}),
                                  rig.input_f({2}, {0.5f, 10.0f}));
  // shaw_rel_shift on a 3 x 4 example.
  std::vector<float> sv(12);
  for (int i = 0; i < 12; ++i) sv[static_cast<size_t>(i)] = static_cast<float>(i + 1);
  ggml_tensor* s = shaw_rel_shift(ctx, rig.input_f({3, 4}, sv));
  rig.run({a, s});
  EXPECT_EQ(testkit::get_floats(a),
            (std::vector<float>{0.5f, 2.5f, 4.5f, 7, 6, 5, 12.5f, 14.5f, 16.5f, 1, 0, -1}));
  // Padded rows [0 1 2 3 | 0 4 5 6 | 0 7 8 9 | 0 10 11 12] read as 4 rows of
  // 4 from the second: values 4..15 of the padded sequence.
  EXPECT_EQ(s->ne[0], 3);
  EXPECT_EQ(s->ne[1], 4);
  // Dropping the first four padded values leaves twelve, which in rows of three read [0 4 5], [6 0
  // 7], [8 9 0] and [10 11 12].
  EXPECT_EQ(testkit::get_floats(s), (std::vector<float>{0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12}));
}

// Checks the default per backend and how the two environment variables override it.
TEST(ConformerPieces, DirectPointWiseChoice) {
  struct Case {
    const char* backend;
    const char* on;
    const char* off;
    bool want;
  };
  // Without variables, Vulkan0 gets false while CPU and a null name get true. A "1" in the
  // enabling variable wins even when the disabling one is set too, and a "0" there does not count
  // as enabling, so the last case is false.
  for (const Case& c : {Case{"Vulkan0", nullptr, nullptr, false}, Case{"CPU", nullptr, nullptr, true},
                        Case{nullptr, nullptr, nullptr, true}, Case{"Vulkan0", "1", nullptr, true},
                        Case{"Vulkan0", "1", "1", true}, Case{"CPU", nullptr, "1", false},
                        Case{"CPU", "0", "1", false}}) {
    // Both variables are set or removed for every case, so nothing carries over from the previous
    // one. The function has to read them on each call, as a value remembered from the first case
    // would fail later ones.
    c.on ? setenv("TRANSCRIBE_CONV_DIRECT_PW", c.on, 1) : unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
    c.off ? setenv("TRANSCRIBE_CONV_NO_DIRECT_PW", c.off, 1) : unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
    EXPECT_EQ(use_direct_pw_conv(c.backend), c.want)
        << (c.backend ? c.backend : "null") << " " << (c.on ? c.on : "-") << " " << (c.off ? c.off : "-");
  }
  // Removes what the last case set, so that later tests in the same process do not inherit it.
  unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
  unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
}

}  // namespace

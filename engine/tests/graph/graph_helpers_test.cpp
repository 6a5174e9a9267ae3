// Shared graph helpers: the weight check, layer norm, the im2col
// convolution, and the session flash switches.
#include "graph_helpers.hpp"

#include "kit/engine/fake_family.hpp"
#include "kit/engine/log_capture.hpp"
#include "family_loading.hpp"
#include "quantisable.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "transcribe.h"
#include <string>
#include <vector>

namespace {

using namespace transcribe;
using namespace transcribe::graph;

// Checks the helpers that model graphs are built from, by running small graphs on the CPU and
// comparing them with plain loops or with older ways of writing the same operation. A test fills
// tensors in the fixture's context, calls a helper to add nodes, passes the result to run(), and
// then reads its data directly. The context allocates tensor data itself, which is what makes
// those direct reads and writes possible. The log capture belongs to the fixture too, so refusals
// are checked by their text as well as by a null result.
class GraphHelpers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  void SetUp() override {
    // The last field is no_alloc = false, so a tensor has memory as soon as it is created. Tensors
    // and graphs made in a test come out of this one 64 MiB block, and TearDown frees them
    // together.
    ggml_init_params p{64u << 20, nullptr, false};
    ctx = ggml_init(p);
  }
  void TearDown() override { ggml_free(ctx); }
  // Expanding from out pulls in the nodes it depends on, in an order that can be computed. The
  // result lands in out->data, inside the fixture's context, so it outlives the backend freed
  // here.
  void run(ggml_tensor* out) {
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    ggml_backend_free(cpu);
  }
  ggml_context* ctx = nullptr;
  testkit::LogCapture log;
};

TEST_F(GraphHelpers, CheckTensorPresenceTypeAndShape) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 512, 80);
  ggml_set_name(t, "w");
  EXPECT_EQ(check_tensor(ctx, "w", {GGML_TYPE_F32, GGML_TYPE_F16}, {512, 80}, "tag"), t);
  // An extent left out of the expected shape counts as 1, so {512} does not match a 512 x 80
  // tensor even though the first extent agrees.
  EXPECT_EQ(check_tensor(ctx, "w", {GGML_TYPE_F32, GGML_TYPE_F16}, {512}, "tag"), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "tag: tensor \"w\" has unexpected non-1 ne[1]=80 (rank too high)"));
  EXPECT_EQ(check_tensor(ctx, "w", {GGML_TYPE_F32}, {512, 80}, "tag"), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, std::string("tag: tensor \"w\" type mismatch: expected one of {") +
                                                ggml_type_name(GGML_TYPE_F32) + "}, got " +
                                                ggml_type_name(GGML_TYPE_F16)));
  EXPECT_EQ(check_tensor(ctx, "w", {GGML_TYPE_F16}, {512, 81}, "tag"), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "tag: tensor \"w\" shape mismatch: expected ne[1]=81, got 80"));
  // ggml tensors have at most four extents. A longer expected shape is refused as a bad request,
  // even when the extra entries are 1.
  EXPECT_EQ(check_tensor(ctx, "w", {GGML_TYPE_F16}, {512, 80, 1, 1, 1}, "tag"), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "tag: bad expected_ne size 5 for \"w\""));
  EXPECT_EQ(check_tensor(ctx, "absent", {GGML_TYPE_F16}, {1}, "tag"), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "tag: missing tensor \"absent\""));
}

// Under a family's table a matrix it names takes Q8_0 and one it does not
// takes the float types alone, with the check's usual text; a float matrix
// loads either way, and the scope's end lifts the rule.
TEST_F(GraphHelpers, QuantisedTypesOnlyForTheTensorsTheFamilysTableNames) {
  // Q8_0 stores values in blocks of 32, so a row length must be a multiple of 32; one block per
  // row is enough here.
  for (const char* name : {"enc.blocks.3.q.weight", "enc.norm.weight", "enc.blocks.x.q.weight"})
    ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 4), name);
  ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 4), "enc.conv.weight");
  // %d stands for a number: enc.blocks.3.q.weight matches, enc.blocks.x.q.weight does not, and
  // enc.norm.weight has no pattern at all.
  constexpr const char* kPatterns[] = {"enc.blocks.%d.q.weight"};
  const QuantisableTable table{"test", kPatterns};
  {
    const QuantisableScope scope(table);
    EXPECT_NE(check_tensor(ctx, "enc.blocks.3.q.weight", kMatrixTypes, std::vector<int64_t>{32, 4}, "tag"), nullptr);
    EXPECT_NE(check_tensor(ctx, "enc.conv.weight", kMatrixTypes, std::vector<int64_t>{32, 4}, "tag"), nullptr);
    for (const char* name : {"enc.norm.weight", "enc.blocks.x.q.weight"}) {
      EXPECT_EQ(check_tensor(ctx, name, kMatrixTypes, std::vector<int64_t>{32, 4}, "tag"), nullptr) << name;
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, std::string("tag: tensor \"") + name +
                                                    "\" type mismatch: expected one of {f32,f16,bf16}, got q8_0"))
          << log.dump();
    }
  }
  // The same tensor was refused inside the scope. It is accepted now because the scope object has
  // been destroyed, not because its type or shape changed.
  EXPECT_NE(check_tensor(ctx, "enc.norm.weight", kMatrixTypes, std::vector<int64_t>{32, 4}, "tag"), nullptr);
}

TEST_F(GraphHelpers, TypeListIsCutAt191Characters) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
  ggml_set_name(t, "w");
  // Sixty four-character names with 59 commas make 299 characters, well past the limit. The cut
  // ignores name borders: 190 characters hold 38 names with their commas, and the 191st is the
  // first letter of the next. The closing brace and the actual type must still follow.
  std::vector<ggml_type> many(60, GGML_TYPE_Q4_K);
  const int64_t shape[] = {4};
  EXPECT_EQ(check_tensor(ctx, "w", many, shape, "tag"), nullptr);
  std::string list;
  for (ggml_type type : many) list += (list.empty() ? "" : ",") + std::string(ggml_type_name(type));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "{" + list.substr(0, 191) + "}, got " + ggml_type_name(GGML_TYPE_I32)))
      << log.dump();
}

TEST_F(GraphHelpers, LayerNormWithAndWithoutBias) {
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 1);
  ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  const float xv[4] = {1, 2, 3, 4}, wv[4] = {1, 2, 1, 2}, bv[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  std::memcpy(x->data, xv, sizeof xv);
  std::memcpy(w->data, wv, sizeof wv);
  std::memcpy(b->data, bv, sizeof bv);
  ggml_tensor* with = layer_norm(ctx, x, w, b);
  ggml_tensor* without = layer_norm(ctx, x, w, nullptr);
  run(with);
  run(without);
  // The mean of 1, 2, 3, 4 is 2.5 and the variance, divided by 4 and not by 3, is 1.25; the
  // epsilon goes inside the root. The first output is -1.5 / 1.118, about -1.342, and -0.842 with
  // the bias.
  const double sd = std::sqrt(1.25 + 1e-5);
  for (int i = 0; i < 4; ++i) {
    const double n = (xv[i] - 2.5) / sd * wv[i];
    EXPECT_NEAR(static_cast<float*>(with->data)[i], n + 0.5, 1e-5);
    EXPECT_NEAR(static_cast<float*>(without->data)[i], n, 1e-5);
  }
}

TEST_F(GraphHelpers, ConvolutionMatchesDirectSum) {
  const int K = 3, C = 2, O = 3, T = 7;
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (int stride : {1, 2}) {
      ggml_tensor* k = ggml_new_tensor_3d(ctx, type, K, C, O);
      ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, C, 1);
      std::vector<float> kv(K * C * O), xv(T * C);
      for (size_t i = 0; i < kv.size(); ++i) kv[i] = std::sin(0.7f * static_cast<float>(i));
      for (size_t i = 0; i < xv.size(); ++i) xv[i] = std::cos(0.3f * static_cast<float>(i));
      for (size_t i = 0; i < kv.size(); ++i) {
        // The kernel's memory is laid out in its own type, so half floats need a conversion per
        // element where a plain copy of kv would write the wrong bytes.
        if (type == GGML_TYPE_F32) static_cast<float*>(k->data)[i] = kv[i];
        else static_cast<ggml_fp16_t*>(k->data)[i] = ggml_fp32_to_fp16(kv[i]);
      }
      std::memcpy(x->data, xv.data(), xv.size() * sizeof(float));
      ggml_tensor* y = conv1d_im2col(ctx, k, x, stride, 1, 1);
      run(y);
      // One zero of padding on both sides makes the input 9 long. Stride 1 gives (9 - 3) / 1 + 1 =
      // 7 outputs and stride 2 gives 4.
      const int T_out = (T + 2 - K) / stride + 1;
      ASSERT_EQ(y->ne[0], T_out);
      ASSERT_EQ(y->ne[1], O);
      for (int o = 0; o < O; ++o)
        for (int t = 0; t < T_out; ++t) {
          double s = 0;
          for (int c = 0; c < C; ++c)
            for (int j = 0; j < K; ++j) {
              // The - 1 is the left padding: at t = 0, j = 0 the source is -1 and adds nothing. At
              // stride 2 the last output, t = 3, reads 5, 6 and 7, and 7 lies past the end.
              const int src = t * stride + j - 1;
              // The kernel index runs fastest over j, then c, then o, matching extents {K, C, O}:
              // o = 1, c = 0, j = 2 is element 8. The kernel is not flipped.
              if (src >= 0 && src < T) s += kv[static_cast<size_t>((o * C + c) * K + j)] * xv[static_cast<size_t>(c * T + src)];
            }
          // The reference sums use the unrounded kernel, so the F16 case needs a wider tolerance
          // for the weights' rounding.
          EXPECT_NEAR(static_cast<float*>(y->data)[o * T_out + t], s, type == GGML_TYPE_F16 ? 5e-3 : 1e-5);
        }
    }
  }
}

TEST(FlashSwitches, EnvironmentDecides) {
  // WANT_FLASH: the flags expected from defaults true, true.
  const bool want = std::atoi(std::getenv("WANT_FLASH")) != 0;
  bool a = true, b = true;
  flash_attn_env(a, b);
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
  // From false, the first flag may turn on only when TRANSCRIBE_FORCE_FLASH begins with 1; a
  // missing variable or another first character leaves it off.
  bool c = false, d = false;
  flash_attn_env(c, d);
  const char* force = std::getenv("TRANSCRIBE_FORCE_FLASH");
  EXPECT_EQ(c, force != nullptr && force[0] == '1');
}

TEST_F(GraphHelpers, NameTensorToleratesNull) {
  // The helper hands back the tensor it was given, so it can wrap an expression that may yield
  // null.
  EXPECT_EQ(name_tensor(nullptr, "x"), nullptr);
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
  EXPECT_EQ(name_tensor(t, "named"), t);
  EXPECT_STREQ(ggml_get_name(t), "named");
}

// The forms the families wrote before the shared one, as references.
ggml_tensor* old_linear_xwb(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  // The weight comes first: extents {in, out} times {in, rows} give {out, rows}.
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  // The setting belongs to the product node, so it is made before ggml_add returns a different
  // node.
  if (w->type == GGML_TYPE_F16) accumulate_f32(y);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}
// Builds the same nodes as old_linear_xwb; only the order of the arguments differs.
ggml_tensor* old_linear_wbx(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) accumulate_f32(y);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}
ggml_tensor* old_linear_wx(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) accumulate_f32(y);
  return y;
}
// The form without the precision setting.
ggml_tensor* old_linear_plain(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Same operation, type, extents and parameters, node by node down to the
// shared leaves.
bool same_graph(const ggml_tensor* a, const ggml_tensor* b) {
  // Ends the walk at leaves both graphs share, and at source slots that are null on both sides.
  if (a == b) return true;
  // Two distinct leaves count as different even if their contents match, since nothing below them
  // could prove them equal. Both graphs must therefore be built on the same w, b and x.
  if (a == nullptr || b == nullptr || a->op == GGML_OP_NONE || a->op != b->op || a->type != b->type) return false;
  if (std::memcmp(a->ne, b->ne, sizeof a->ne) != 0 || std::memcmp(a->op_params, b->op_params, sizeof a->op_params) != 0)
    return false;
  // Sources are compared slot by slot, so the same operands in swapped order do not match.
  for (int i = 0; i < GGML_MAX_SRC; ++i)
    if (!same_graph(a->src[i], b->src[i])) return false;
  return true;
}

TEST_F(GraphHelpers, LinearIsTheOldFormsNodeForNodeAndBitForBit) {
  struct Shape {
    int64_t in, out, rows;
  };
  // A width of 33 is not a multiple of any even vector length, so the dot products also have a
  // remainder to handle.
  for (const Shape sh : {Shape{4, 3, 1}, Shape{16, 8, 5}, Shape{33, 7, 2}}) {
    for (ggml_type wt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
      ggml_tensor* w = ggml_new_tensor_2d(ctx, wt, sh.in, sh.out);
      ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh.out);
      ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, sh.in, sh.rows);
      for (int64_t i = 0; i < ggml_nelements(w); ++i) {
        const float v = std::sin(0.37f * static_cast<float>(i));
        if (wt == GGML_TYPE_F32) static_cast<float*>(w->data)[i] = v;
        else static_cast<ggml_fp16_t*>(w->data)[i] = ggml_fp32_to_fp16(v);
      }
      for (int64_t i = 0; i < sh.out; ++i) static_cast<float*>(b->data)[i] = 0.1f * static_cast<float>(i) - 0.3f;
      for (int64_t i = 0; i < ggml_nelements(x); ++i) static_cast<float*>(x->data)[i] = std::cos(0.11f * static_cast<float>(i));
      struct Pair {
        const char* what;
        ggml_tensor* shared;
        ggml_tensor* old;
      };
      // The graphs of a pair are separate nodes over the same leaves, so running one cannot
      // overwrite the other's result.
      const Pair pairs[] = {
          {"(x, w, b)", linear(ctx, x, w, b), old_linear_xwb(ctx, x, w, b)},
          {"(x, w, b) no bias", linear(ctx, x, w, nullptr), old_linear_xwb(ctx, x, w, nullptr)},
          {"(w, b, x)", linear(ctx, x, w, b), old_linear_wbx(ctx, w, b, x)},
          {"(w, x)", linear(ctx, x, w, nullptr), old_linear_wx(ctx, w, x)},
          {"plain", linear(ctx, x, w, b, MatmulPrecision::kWeightType), old_linear_plain(ctx, x, w, b)},
          {"plain no bias", linear(ctx, x, w, nullptr, MatmulPrecision::kWeightType),
           old_linear_plain(ctx, x, w, nullptr)},
      };
      for (const Pair& p : pairs) {
        SCOPED_TRACE(std::string(p.what) + (wt == GGML_TYPE_F16 ? " f16 " : " f32 ") + std::to_string(sh.in));
        EXPECT_TRUE(same_graph(p.shared, p.old));
        run(p.shared);
        run(p.old);
        ASSERT_EQ(ggml_nbytes(p.shared), ggml_nbytes(p.old));
        // Comparing bytes is stricter than comparing floats: it would also tell 0 from -0. The
        // size check before it keeps the read within both results.
        EXPECT_EQ(std::memcmp(p.shared->data, p.old->data, ggml_nbytes(p.old)), 0);
      }
      // The two precisions differ exactly where the weight is F16.
      EXPECT_EQ(same_graph(linear(ctx, x, w, b), linear(ctx, x, w, b, MatmulPrecision::kWeightType)),
                wt == GGML_TYPE_F32);
    }
  }
}

TEST_F(GraphHelpers, InputsTapsGraphsAndTheClock) {
  ggml_tensor* a = graph_input(ctx, GGML_TYPE_F32, {5}, "in.a");
  ggml_tensor* c = graph_input(ctx, GGML_TYPE_I32, {2, 3, 4, 5}, "in.c");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(ggml_get_name(a), "in.a");
  EXPECT_EQ(ggml_n_dims(a), 1);
  EXPECT_TRUE(a->flags & GGML_TENSOR_FLAG_INPUT);
  EXPECT_EQ(c->ne[3], 5);
  EXPECT_EQ(c->type, GGML_TYPE_I32);
  // One to four extents are accepted; an empty list and a list of five both give null.
  EXPECT_EQ(graph_input(ctx, GGML_TYPE_F32, {}, "none"), nullptr);
  EXPECT_EQ(graph_input(ctx, GGML_TYPE_F32, {1, 1, 1, 1, 1}, "five"), nullptr);
  // tap returns the tensor it was given under the new name, so a is no longer called in.a after
  // this.
  EXPECT_STREQ(ggml_get_name(tap(a, "enc.out")), "enc.out");
  EXPECT_EQ(tap(nullptr, "none"), nullptr);

  // Room for one graph of 64 nodes and a little bookkeeping. The request for 1 << 20 nodes must
  // fail with null and a log line, and must leave enough space for the 64-node graph asked for
  // afterwards.
  ggml_init_params p{ggml_graph_overhead_custom(64, false) + 1024, nullptr, true};
  ggml_context* small = ggml_init(p);
  EXPECT_EQ(new_named_graph(small, fixed_graph_budget(1 << 20), "fam", "encoder"), nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam encoder: ggml_new_graph_custom failed")) << log.dump();
  EXPECT_NE(new_named_graph(small, fixed_graph_budget(64), "fam", nullptr), nullptr);
  ggml_free(small);

  EXPECT_EQ(out_of_memory("fam: no room"), TRANSCRIBE_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: no room"));
  // The scale is 1 / sqrt(64) = 0.125.
  EXPECT_FLOAT_EQ(attention_scale(64), 0.125f);
  const int64_t t0 = now_us();
  // Two readings can fall in the same microsecond, so equality is allowed.
  EXPECT_GE(now_us(), t0);
}

}  // namespace

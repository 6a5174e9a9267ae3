// Packing gate and up into one matrix: aliasing inside a mapped weight
// buffer, the copy reasons in their order, the report lines, the argument
// refusals, and the SwiGLU product over the packed matrix.
#include "causal_lm/causal_lm.hpp"
#include "kit/engine/block_rig.hpp"
#include "kit/engine/causal_reference.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace transcribe;
using testkit::fake_script;
using testkit::FakeModel;

// One matrix takes 32 * 48 * 4 = 6144 bytes as F32, so a packed pair takes 12288. The sides
// differ, so swapped dimensions are noticed.
constexpr int kEmbd = 32, kFf = 48;

class GateUp : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::init_cpu_only_backends();
    fake_script() = {};
    fake_script().place_weights = true;
    // Clears both switches, so settings inherited from the shell cannot turn off mapping or
    // aliasing.
    unsetenv("TRANSCRIBE_NO_MMAP");
    unsetenv("TRANSCRIBE_NO_GATE_UP_ALIAS");
  }
  void TearDown() override {
    unsetenv("TRANSCRIBE_NO_GATE_UP_ALIAS");
    // Aliased matrices point into the model's mapping, so the context that holds them is released
    // before the model.
    weights_ctx_free(wctx);
    transcribe_model_free(model);
  }
  // Blocks whose gate and up follow each other unless `apart` says so.
  FakeModel* load(std::vector<bool> apart) {
    builder.str("general.architecture", "fake");
    for (size_t i = 0; i < apart.size(); ++i) {
      // Gate and up get different seeds in every block, so a swapped or misplaced half changes the
      // values.
      builder.tensor(name("gate", i), GGML_TYPE_F32, {kEmbd, kFf}, static_cast<uint32_t>(10 + i));
      if (apart[i]) builder.gap(64);
      builder.tensor(name("up", i), GGML_TYPE_F32, {kEmbd, kFf}, static_cast<uint32_t>(20 + i));
    }
    const std::string path = builder.write(dir.file("g.gguf")).string();
    EXPECT_EQ(family.load(path, nullptr, &model), 0);
    // Drops the loader's messages, leaving only those of the packing call for the tests to match.
    log.clear();
    return static_cast<FakeModel*>(model);
  }
  static std::string name(const char* what, size_t i) { return "blk." + std::to_string(i) + "." + what; }
  std::vector<GateUpEntry> entries(FakeModel* m, size_t n) {
    // The entries hold pointers into this vector, so it is sized first and must not be resized
    // until packing has filled the slots.
    dest.assign(n, nullptr);
    std::vector<GateUpEntry> e;
    for (size_t i = 0; i < n; ++i) e.push_back({m->tensors[name("gate", i)], m->tensors[name("up", i)], &dest[i]});
    return e;
  }
  // Every packed matrix holds gate then up.
  void expect_packed(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      ASSERT_NE(dest[i], nullptr);
      EXPECT_EQ(dest[i]->ne[0], kEmbd);
      EXPECT_EQ(dest[i]->ne[1], 2 * kFf);
      // The expected values come from the builder's stored data, not from the loaded tensors, so
      // the check covers aliased and copied matrices in the same way.
      std::vector<float> want = builder.stored_values(name("gate", i));
      const std::vector<float> up = builder.stored_values(name("up", i));
      want.insert(want.end(), up.begin(), up.end());
      EXPECT_EQ(testkit::get_floats(dest[i]), want) << i;
    }
  }
  std::string mib(size_t blocks) const {
    char text[32];
    // Repeats the arithmetic of the report line: three blocks are 36864 bytes, about 0.035 MiB,
    // which prints as 0.0.
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(blocks * 2 * kEmbd * kFf * 4) / 1048576.0);
    return text;
  }

  testkit::TempFolder dir;
  testkit::LogCapture log;
  testkit::FakeFamily family;
  testkit::GgufBuilder builder;
  transcribe_model* model = nullptr;
  WeightsCtx wctx;
  std::vector<ggml_tensor*> dest;
};

TEST_F(GateUp, AdjacentBlocksInTheMappingAreAliased) {
  FakeModel* m = load({false, false, false});
  // Aliasing depends on a mapped weight buffer, so the test stops here if the file was read in
  // another way.
  ASSERT_NE(m->storage.mapped_buffer(), nullptr);
  ASSERT_EQ(pack_gate_up(m->devices.primary, kEmbd, kFf, entries(m, 3), wctx, "fake"), 0);
  // With every block aliased nothing is allocated; each matrix starts at its gate's address and
  // runs on into up.
  EXPECT_EQ(wctx.buffer, nullptr);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dest[i]->data, m->tensors[name("gate", i)]->data);
    EXPECT_EQ(dest[i]->buffer, m->storage.mapped_buffer());
  }
  expect_packed(3);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, "fake: gate+up aliased for 3/3 blocks (" + mib(3) + " MiB not duplicated)"))
      << log.dump();
  EXPECT_FALSE(log.has(-1, "copied"));
}

TEST_F(GateUp, SwitchCopiesEveryBlock) {
  FakeModel* m = load({false, false});
  // Set after loading, which is early enough because the switch matters to the packing call.
  // TearDown unsets it for the next test.
  setenv("TRANSCRIBE_NO_GATE_UP_ALIAS", "1", 1);
  ASSERT_EQ(pack_gate_up(m->devices.primary, kEmbd, kFf, entries(m, 2), wctx, "fake"), 0);
  ASSERT_NE(wctx.buffer, nullptr);
  EXPECT_EQ(ggml_backend_buffer_get_usage(wctx.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  // All copies share one buffer, owned by the weights context.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(dest[i]->buffer, wctx.buffer);
  expect_packed(2);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO,
                      "fake: gate+up packed by copying (2 blocks; disabled by TRANSCRIBE_NO_GATE_UP_ALIAS x2)"))
      << log.dump();
}

TEST_F(GateUp, MixedEntriesListTheCopiedReasons) {
  // Only block 1 has a gap between gate and up, so it alone is copied, while its neighbours stay
  // aliased in the same call.
  FakeModel* m = load({false, true, false});
  ASSERT_EQ(pack_gate_up(m->devices.primary, kEmbd, kFf, entries(m, 3), wctx, "fake"), 0);
  EXPECT_EQ(dest[1]->buffer, wctx.buffer);
  EXPECT_EQ(dest[2]->data, m->tensors[name("gate", 2)]->data);
  expect_packed(3);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, "fake: gate+up aliased for 2/3 blocks (" + mib(2) +
                                               " MiB not duplicated); copied up does not follow gate x1"))
      << log.dump();
}

// Buffers, views and layouts that forbid aliasing, in the order checked.
TEST_F(GateUp, ReasonsOfTensorsThatCannotBeAliased) {
  FakeModel* m = load({false});
  ggml_tensor* gate = m->tensors[name("gate", 0)];
  ggml_tensor* up = m->tensors[name("up", 0)];
  testkit::Rig rig;
  // Holds the same values as up but lives in the rig's buffer, so the buffer is the only thing
  // that rules out aliasing.
  ggml_tensor* other_up = rig.weight(GGML_TYPE_F32, {kEmbd, kFf}, builder.stored_values(name("up", 0)));
  // A transposed layout that is not a view: [kFf, kEmbd] read as [kEmbd, kFf].
  ggml_tensor* strided = rig.weight(GGML_TYPE_F32, {kFf, kEmbd}, std::vector<float>(kEmbd * kFf, 1.0f));
  ggml_tensor* strided_up = rig.weight(GGML_TYPE_F32, {kEmbd, kFf}, std::vector<float>(kEmbd * kFf, 2.0f));
  rig.commit();
  // After the swap the shape reads 32 by 48, but neighbouring elements lie 48 * 4 = 192 bytes
  // apart instead of 4. The shape is right and the storage is not contiguous.
  std::swap(strided->ne[0], strided->ne[1]);
  std::swap(strided->nb[0], strided->nb[1]);
  ggml_init_params vp{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* views = ggml_init(vp);
  ggml_tensor* gate_view = ggml_view_2d(views, gate, kEmbd, kFf, gate->nb[1], 0);
  // Gives the view its source's buffer and address, so it fails for being a view and not for
  // lacking data.
  ASSERT_EQ(ggml_backend_view_init(gate_view), GGML_STATUS_SUCCESS);
  ggml_tensor* packed = ggml_new_tensor_2d(views, GGML_TYPE_F32, kEmbd, 2 * kFf);

  EXPECT_EQ(gate_up_alias_reason(gate, up, packed, false), kGateUpAlias);
  EXPECT_EQ(gate_up_alias_reason(gate, up, packed, true), kGateUpDisabled);
  EXPECT_EQ(gate_up_alias_reason(gate, other_up, packed, false), kGateUpDifferentBuffers);
  EXPECT_EQ(gate_up_alias_reason(gate_view, up, packed, false), kGateUpView);
  // Both tensors come from the rig's one commit, so the layout is reported and not a difference of
  // buffers.
  EXPECT_EQ(gate_up_alias_reason(strided, strided_up, packed, false), kGateUpNotContiguous);
  // The same two tensors in reverse order: gate does not start where up ends.
  EXPECT_EQ(gate_up_alias_reason(up, gate, packed, false), kGateUpNotAdjacent);

  // Copied entries still hold gate followed by up.
  dest.assign(1, nullptr);
  ASSERT_EQ(pack_gate_up(m->devices.primary, kEmbd, kFf, {{gate, other_up, &dest[0]}}, wctx, "fake"), 0);
  expect_packed(1);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, "fake: gate+up packed by copying (1 blocks; gate/up in different buffers x1)"))
      << log.dump();
  ggml_free(views);
}

// The limits a weight buffer's type reports: a maximum allocation below
// the buffer's size (plus 4096) means the mapping came in several views;
// an allocation larger than the tensor means padded storage.
TEST(GateUpBuffer, ReportedLimitsForbidAliasing) {
  struct Case {
    size_t max_size, buffer_size, alloc, bytes;
    int want;
  };
  // A maximum of 0 stands for no limit. With a buffer of 1048576 bytes, a limit of 1052672 still
  // allows aliasing and one byte less does not. The fourth case is both split and padded, and the
  // split is reported because it is checked first.
  for (const Case& c : {Case{0, 1 << 20, 4096, 4096, kGateUpAlias}, Case{(1 << 20) + 4096, 1 << 20, 4096, 4096, kGateUpAlias},
                        Case{(1 << 20) + 4095, 1 << 20, 4096, 4096, kGateUpSplitMapping},
                        Case{1 << 16, 1 << 20, 8192, 4096, kGateUpSplitMapping},
                        Case{0, 1 << 20, 4160, 4096, kGateUpPadded}})
    EXPECT_EQ(gate_up_buffer_reason(c.max_size, c.buffer_size, c.alloc, c.bytes), c.want) << c.max_size;
  EXPECT_STREQ(gate_up_reason_text(kGateUpSplitMapping), "mapping split into several views");
  EXPECT_STREQ(gate_up_reason_text(kGateUpPadded), "padded tensor storage");
}

TEST_F(GateUp, ArgumentRefusals) {
  FakeModel* m = load({false});
  ggml_tensor* gate = m->tensors[name("gate", 0)];
  ggml_tensor* up = m->tensors[name("up", 0)];
  testkit::Rig rig;
  ggml_tensor* up16 = rig.weight(GGML_TYPE_F16, {kEmbd, kFf}, std::vector<float>(kEmbd * kFf, 0.5f));
  // One row short: 32 * 47 * 4 = 6016 bytes, so the pair falls 128 bytes below the 12288 that the
  // packed matrix needs.
  ggml_tensor* short_up = rig.weight(GGML_TYPE_F32, {kEmbd, kFf - 1}, std::vector<float>(kEmbd * (kFf - 1), 0.5f));
  rig.commit();
  ggml_init_params bp{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* bare = ggml_init(bp);
  // The context is created without allocation, so these tensors have a shape but no data and no
  // buffer.
  ggml_tensor* bare_gate = ggml_new_tensor_2d(bare, GGML_TYPE_F32, kEmbd, kFf);
  ggml_tensor* bare_up = ggml_new_tensor_2d(bare, GGML_TYPE_F32, kEmbd, kFf);
  ggml_tensor* slot = nullptr;
  ggml_backend_t be = m->devices.primary;
  struct Case {
    ggml_backend_t backend;
    int n_embd, n_ff;
    std::vector<GateUpEntry> list;
    const char* message;
  };
  // Each case breaks one rule. Where a valid entry comes first, the message must name entry 1,
  // which shows that the whole list is checked and not just its head.
  const std::vector<Case> cases{
      {nullptr, kEmbd, kFf, {{gate, up, &slot}}, "fake: pack_gate_up invalid args (hidden=32 intermediate=48 n=1)"},
      {be, 0, kFf, {{gate, up, &slot}}, "fake: pack_gate_up invalid args (hidden=0 intermediate=48 n=1)"},
      {be, kEmbd, 0, {{gate, up, &slot}}, "fake: pack_gate_up invalid args (hidden=32 intermediate=0 n=1)"},
      {be, kEmbd, kFf, {}, "fake: pack_gate_up invalid args (hidden=32 intermediate=48 n=0)"},
      {be, kEmbd, kFf, {{gate, nullptr, &slot}}, "fake: pack_gate_up entry 0 has null member"},
      {be, kEmbd, kFf, {{gate, up, &slot}, {gate, up, nullptr}}, "fake: pack_gate_up entry 1 has null member"},
      {be, kEmbd, kFf, {{gate, up16, &slot}}, "fake: pack_gate_up entry 0 gate/up type mismatch (0 vs 1)"},
      {be, kEmbd, kFf, {{gate, short_up, &slot}}, "fake: pack_gate_up entry 0 size mismatch (12288 vs 6144 + 6016)"},
      {be, kEmbd, kFf, {{gate, up, &slot}, {bare_gate, bare_up, &slot}}, "fake: pack_gate_up entry 1 has no weight data"},
  };
  for (const Case& c : cases) {
    log.clear();
    // A fresh context per case shows that a refusal leaves no buffer behind and that releasing it
    // afterwards still works.
    WeightsCtx w;
    EXPECT_EQ(pack_gate_up(c.backend, c.n_embd, c.n_ff, c.list, w, "fake"), TRANSCRIBE_ERR_GGUF_LOAD) << c.message;
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
    EXPECT_EQ(w.buffer, nullptr);
    weights_ctx_free(w);
    EXPECT_EQ(w.ctx, nullptr);
  }
  ggml_free(bare);
}

// One SwiGLU product over the packed matrix equals the two products.
TEST_F(GateUp, PackedProductEqualsSeparateProducts) {
  FakeModel* m = load({false});
  ASSERT_EQ(pack_gate_up(m->devices.primary, kEmbd, kFf, entries(m, 1), wctx, "fake"), 0);
  testkit::Rig rig;
  ggml_context* ctx = rig.begin();
  ggml_tensor* x = rig.input_f({kEmbd, 3}, testkit::random_values(3 * kEmbd, 5));
  // The packed product has 96 values per column. SwiGLU applies SiLU to the first 48 and
  // multiplies by the last 48, so gate has to come before up in the matrix.
  ggml_tensor* packed = ggml_swiglu(ctx, ggml_mul_mat(ctx, dest[0], x));
  ggml_tensor* separate = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, m->tensors[name("gate", 0)], x)),
                                   ggml_mul_mat(ctx, m->tensors[name("up", 0)], x));
  rig.run({packed, separate});
  const std::vector<float> a = testkit::get_floats(packed), b = testkit::get_floats(separate);
  ASSERT_EQ(a.size(), b.size());
  // A small tolerance is enough, since both sides use the same weights and differ only in how the
  // arithmetic is grouped.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5) << i;
}

}  // namespace

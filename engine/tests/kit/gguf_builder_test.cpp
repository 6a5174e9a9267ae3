// The GGUF fixture writer itself: what its mutators write is what ggml's
// reader finds.
#include "kit/engine/gguf_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

struct Opened {
  gguf_context* ctx = nullptr;
  explicit Opened(const std::filesystem::path& path) {
    gguf_init_params p{true, nullptr};
    ctx = gguf_init_from_file(path.c_str(), p);
  }
  ~Opened() {
    if (ctx != nullptr) gguf_free(ctx);
  }
  const int64_t* ne(const char* name) const { return gguf_get_tensor_ne(ctx, gguf_find_tensor(ctx, name)); }
};

TEST(GgufBuilderKit, MutatorsReachTheFile) {
  testkit::TempFolder dir;
  testkit::GgufBuilder b;
  b.str("general.architecture", "fake")
      .u32("k.count", 3)
      .f32("k.drop", 1.0f)
      .tensor("a", GGML_TYPE_F32, {8, 2})
      .gap(100)
      .tensor("b", GGML_TYPE_F16, {32})
      .tensor("c", GGML_TYPE_Q8_0, {32, 2})
      .tensor("d", GGML_TYPE_BF16, {4});
  b.drop_key("k.drop").retype_key("k.count", GGUF_TYPE_INT32);
  b.set_extent("a", 1, 3).add_dim("b", 2).set_type("d", GGML_TYPE_F32).drop_tensor("c");
  Opened f(b.write(dir.file("m.gguf")));
  ASSERT_NE(f.ctx, nullptr);
  EXPECT_LT(gguf_find_key(f.ctx, "k.drop"), 0);
  EXPECT_EQ(gguf_get_kv_type(f.ctx, gguf_find_key(f.ctx, "k.count")), GGUF_TYPE_INT32);
  EXPECT_EQ(f.ne("a")[1], 3);
  EXPECT_EQ(f.ne("b")[1], 2);
  EXPECT_EQ(gguf_get_tensor_type(f.ctx, gguf_find_tensor(f.ctx, "d")), GGML_TYPE_F32);
  EXPECT_LT(gguf_find_tensor(f.ctx, "c"), 0);
  // The gap keeps "b" apart from "a".
  const size_t a_end = gguf_get_tensor_offset(f.ctx, gguf_find_tensor(f.ctx, "a")) + 8 * 3 * 4;
  EXPECT_GE(gguf_get_tensor_offset(f.ctx, gguf_find_tensor(f.ctx, "b")), a_end + 100);
  // Seeded values are deterministic and survive the type's rounding.
  testkit::GgufBuilder again;
  again.tensor("b", GGML_TYPE_F16, {32});
  const auto stored = b.stored_values("b");
  ASSERT_EQ(stored.size(), 64u);
  const auto first = again.stored_values("b");
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(stored[i], first[i]);
    EXPECT_EQ(stored[i + 32], first[i]);
    EXPECT_LE(std::fabs(stored[i]), 1.0f);
  }
}

TEST(GgufBuilderKit, QuantisedTensorsRoundTrip) {
  testkit::TempFolder dir;
  testkit::GgufBuilder b;
  b.str("general.architecture", "fake").tensor("q", GGML_TYPE_Q8_0, {64, 2}, 7);
  Opened f(b.write(dir.file("q.gguf")));
  ASSERT_NE(f.ctx, nullptr);
  EXPECT_EQ(gguf_get_tensor_size(f.ctx, gguf_find_tensor(f.ctx, "q")), ggml_row_size(GGML_TYPE_Q8_0, 64) * 2);
  const auto values = b.stored_values("q");
  testkit::GgufBuilder f32;
  f32.tensor("q", GGML_TYPE_F32, {64, 2}, 7);
  const auto exact = f32.stored_values("q");
  ASSERT_EQ(values.size(), exact.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], exact[i], 0.01f) << i;
}

}  // namespace

// The GGUF fixture writer itself: what its mutators write is what ggml's
// reader finds.
#include "kit/engine/gguf_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Builds small GGUF files with testkit::GgufBuilder, opens them with ggml's reader through Opened
// and compares keys, types, extents and offsets. Tensor values are checked in memory instead, by
// comparing stored_values of two builders or with testkit::scaled. Opened owns the reader's
// context and frees it when the case ends. A failed open leaves ctx null, so a case has to assert
// on ctx before it calls ne or a gguf function.
struct Opened {
  gguf_context* ctx = nullptr;
  explicit Opened(const std::filesystem::path& path) {
    // With no_alloc true and no ggml context asked for, the reader parses only keys and tensor
    // descriptions and loads no tensor data.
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
  // Extent 1 of "a" goes from 2 to 3, so it takes 8 * 3 * 4 = 96 bytes, and "b" grows from 32 to
  // 32 x 2 values. The offset and value checks below count on both.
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
  // "b" has 64 values after add_dim but "again" only 32, so the added second row has to repeat the
  // first.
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
  // A Q8_0 block packs 32 values into 34 bytes, so a row of 64 takes 68 bytes and the two rows
  // 136.
  EXPECT_EQ(gguf_get_tensor_size(f.ctx, gguf_find_tensor(f.ctx, "q")), ggml_row_size(GGML_TYPE_Q8_0, 64) * 2);
  const auto values = b.stored_values("q");
  testkit::GgufBuilder f32;
  f32.tensor("q", GGML_TYPE_F32, {64, 2}, 7);
  const auto exact = f32.stored_values("q");
  ASSERT_EQ(values.size(), exact.size());
  // Values reach at most 1 in size, so a Q8_0 step is at most 1/127, about 0.0079, and rounding
  // costs about half of that, within 0.01.
  for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], exact[i], 0.01f) << i;
}

}  // namespace

// The shared value generator gives the sequences the kit writers' files were
// made from (first draws of x % 2000 worked out apart from the code), each
// salt its own, and the builder's own tensors come from it at salt 12345.
TEST(GgufBuilderKit, ScaledKeepsEachKitsSequence) {
  struct Row {
    uint32_t seed, salt;
    std::vector<int> draws;
  };
  const Row rows[] = {
      {1, 12345, {1455, 175, 224, 749}},
      {3, 777, {1550, 1179, 962, 1699}},
      {7, 911, {658, 1360, 741, 585}},
      {2, 977, {1383, 340, 1087, 1861}},
  };
  for (const Row& r : rows) {
    const std::vector<float> plain = testkit::scaled(4, r.seed, r.salt);
    const std::vector<float> shifted = testkit::scaled(4, r.seed, r.salt, 0.5f, 2.0f);
    ASSERT_EQ(plain.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      // Draw 1455 gives 1.455 - 1 = 0.455, and with scale 0.5 and offset 2 the shifted value is
      // 2.2275.
      const float u = static_cast<float>(r.draws[i]) / 1000.0f - 1.0f;
      EXPECT_EQ(plain[i], u) << "salt " << r.salt << " draw " << i;
      EXPECT_EQ(shifted[i], 2.0f + 0.5f * u) << "salt " << r.salt << " draw " << i;
    }
  }
  testkit::GgufBuilder b;
  b.tensor("t", GGML_TYPE_F32, {4, 3}, 5);
  EXPECT_EQ(b.stored_values("t"), testkit::scaled(12, 5, 12345));
}

TEST(GgufBuilderKit, FmtPutsTheLayerIntoThePattern) {
  EXPECT_EQ(testkit::fmt("enc.blocks.%d.attn.q.weight", 0), "enc.blocks.0.attn.q.weight");
  EXPECT_EQ(testkit::fmt("dec.%d", 123), "dec.123");
  // No fixed buffer cuts a long name short.
  const std::string long_pattern = std::string(300, 'x') + ".%d";
  EXPECT_EQ(testkit::fmt(long_pattern.c_str(), 7), std::string(300, 'x') + ".7");
}

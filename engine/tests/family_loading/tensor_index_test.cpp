// The load's name indexes: while a load holds them, every look-up answers
// exactly as ggml's own search would, before its context's index is built
// and after; a context withdrawn (freed, or its load over) is searched by
// ggml again, never answered from a stale index.
#include "family_loading.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "tensor_index.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace transcribe;
using testkit::GgufBuilder;

// Look-ups enough for the context's index to be built.
void build_index(const ggml_context* ctx) {
  for (int i = 0; i <= kSearchesBeforeIndex; ++i) find_weight(ctx, "");
}

TEST(TensorIndex, LookUpsAnswerAsGgmlsSearchWhileTheLoadHoldsTheIndexes) {
  testkit::TempFolder dir;
  GgufBuilder b;
  b.str("general.architecture", "fake")
      .tensor("enc.w", GGML_TYPE_F32, {4}, 1)
      .tensor("enc.blocks.1.w", GGML_TYPE_F32, {4}, 2)
      .tensor("enc.blocks.10.w", GGML_TYPE_F32, {4}, 3)
      .tensor("dec.w", GGML_TYPE_F32, {4}, 4);
  const std::string path = b.write(dir.file("i.gguf")).string();
  ggml_context* weights = nullptr;
  gguf_init_params params{true, &weights};
  GgufHandle gguf(gguf_init_from_file(path.c_str(), params));
  ASSERT_TRUE(gguf);
  ASSERT_NE(weights, nullptr);
  // Present, absent, a prefix and an extension of a present name, empty.
  const char* const names[] = {"enc.w", "dec.w", "enc.blocks.1.w", "enc.blocks.10.w", "enc.blocks.2.w",
                               "enc",   "enc.w.", "",              "enc.blocks.1"};
  {
    LoadIndexes indexes;
    indexes.add(gguf.get());
    indexes.add(weights);
    indexes.add(weights);  // a second add keeps the first registration
    // Before the index is built (ggml's search answers), then from it.
    for (int round = 0; round < 2; ++round)
      for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_file_tensor(gguf.get(), name), gguf_find_tensor(gguf.get(), name));
        EXPECT_EQ(find_weight(weights, name), ggml_get_tensor(weights, name));
      }
  }
  // Without an index the same answers come from ggml's search.
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_file_tensor(gguf.get(), name), gguf_find_tensor(gguf.get(), name));
    EXPECT_EQ(find_weight(weights, name), ggml_get_tensor(weights, name));
  }
  EXPECT_EQ(find_file_tensor(nullptr, "enc.w"), -1);
  EXPECT_EQ(find_weight(nullptr, "enc.w"), nullptr);
  ggml_free(weights);
}

TEST(TensorIndex, FirstOfTwoNamesWinsAndTensorsMadeLaterAreFound) {
  ggml_context* ctx = new_tensor_context(4, 0, true, nullptr);
  ASSERT_NE(ctx, nullptr);
  ggml_tensor* first = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1), "same");
  ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2), "same");
  LoadIndexes indexes;
  indexes.add(ctx);
  build_index(ctx);
  EXPECT_EQ(find_weight(ctx, "same"), first);
  EXPECT_EQ(find_weight(ctx, "same"), ggml_get_tensor(ctx, "same"));
  ggml_tensor* later = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3), "later");
  EXPECT_EQ(find_weight(ctx, "later"), later);
  forget_tensor_index(ctx);
  ggml_free(ctx);
}

// A renamed tensor tells an index (which keeps the old name) from ggml's
// search (which sees the new one).
TEST(TensorIndex, AWithdrawnContextIsSearchedAgain) {
  for (const bool by_forget : {true, false}) {
    SCOPED_TRACE(by_forget ? "forgotten while the load lasts" : "after the load");
    ggml_context* ctx = new_tensor_context(1, 0, true, nullptr);
    ASSERT_NE(ctx, nullptr);
    ggml_tensor* t = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1), "old");
    auto expect_searched = [&] {
      ggml_set_name(t, "new");
      EXPECT_EQ(find_weight(ctx, "new"), t);
      EXPECT_EQ(find_weight(ctx, "old"), nullptr);
      ggml_set_name(t, "old");
    };
    {
      LoadIndexes indexes;
      indexes.add(ctx);
      build_index(ctx);
      EXPECT_EQ(find_weight(ctx, "old"), t);
      if (by_forget) {
        forget_tensor_index(ctx);
        expect_searched();
      }
    }
    expect_searched();
    ggml_free(ctx);
  }
}

}  // namespace

// The sizing step every family makes its graphs and contexts through:
// budgets that follow a depth above their floors, contexts that hold what
// they were made for, graphs refused (never an abort) when their context
// lacks the room, and the ceiling check at load.
#include "family_loading.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/log_capture.hpp"
#include "transcribe.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using transcribe::GraphBudget;
using transcribe::kGraphNodeCeiling;

constexpr size_t kNoFit = std::numeric_limits<size_t>::max();

// Fills a graph with a chain of `n` additions in ctx.
ggml_cgraph* chain(ggml_context* ctx, ggml_cgraph* g, int n) {
  ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  for (int i = 0; i < n; ++i) x = ggml_add(ctx, x, x);
  ggml_build_forward_expand(g, x);
  return g;
}

TEST(Sizing, BudgetsFollowTheirFloorsAndDepths) {
  struct Case {
    const char* what;
    GraphBudget budget;
    int64_t nodes;
    size_t at_least_bytes;  // the floor, or the room for the nodes
  };
  const size_t mib = size_t{1} << 20;
  const Case cases[] = {
      {"shallow: the floors", transcribe::graph_budget(8192, 2, 64, 256, 16 * mib), 8192, 16 * mib},
      {"deep: past the floors", transcribe::graph_budget(8192, 3000, 64, 256, 16 * mib), 192256,
       size_t{192256} * 2 * ggml_tensor_overhead()},
      {"no byte floor", transcribe::graph_budget(16, 0, 64, 256), 256, size_t{256} * 2 * ggml_tensor_overhead()},
      {"fixed", transcribe::fixed_graph_budget(2048, 4 * mib), 2048, 4 * mib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.budget.nodes, c.nodes);
    EXPECT_GE(c.budget.context_bytes, c.at_least_bytes);
    EXPECT_GE(c.budget.context_bytes, ggml_graph_overhead_custom(static_cast<size_t>(c.nodes), false));
    EXPECT_LT(c.budget.context_bytes, kNoFit);
  }
  // Twice the depth, about twice the room.
  const GraphBudget a = transcribe::graph_budget(0, 1000, 64, 0);
  const GraphBudget b = transcribe::graph_budget(0, 2000, 64, 0);
  EXPECT_EQ(b.nodes, 2 * a.nodes);
  EXPECT_GT(b.context_bytes, a.context_bytes + a.context_bytes / 2);
}

// A count a crafted file can set never wraps into a small budget: it gives
// sizes no context can have, and making one fails with the message.
TEST(Sizing, OverflowingBudgetsMakeNoContext) {
  const GraphBudget cases[] = {
      transcribe::graph_budget(8192, INT64_MAX / 3, 64, 256),
      transcribe::graph_budget(0, 1 << 30, 1 << 30, 0),
      transcribe::fixed_graph_budget(-1),
      transcribe::shared_context_budget({transcribe::fixed_graph_budget(64, kNoFit - 8),
                                         transcribe::fixed_graph_budget(64, 64)}),
  };
  for (const GraphBudget& b : cases) {
    SCOPED_TRACE(b.nodes);
    EXPECT_EQ(b.context_bytes, kNoFit);
    testkit::LogCapture log;
    EXPECT_EQ(transcribe::new_graph_context(b, "sizing test: no context"), nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "sizing test: no context")) << log.dump();
  }
  EXPECT_EQ(transcribe::graph_budget(8192, INT64_MAX / 3, 64, 256).nodes, INT64_MAX);
}

// The graph a context has no room for is refused with the message, where
// ggml itself would assert; so is a count beyond the ceiling or below one.
TEST(Sizing, GraphsBeyondTheirContextAreRefused) {
  const GraphBudget small = transcribe::fixed_graph_budget(1024);
  const GraphBudget large = transcribe::fixed_graph_budget(65536);
  ggml_context* ctx = transcribe::new_graph_context(small, nullptr);
  ASSERT_NE(ctx, nullptr);
  {
    testkit::LogCapture log;
    EXPECT_EQ(transcribe::new_budget_graph(ctx, large, "sizing test: no graph"), nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "sizing test: no graph")) << log.dump();
  }
  // The graph it was made for fits, filled to its capacity.
  ggml_cgraph* g = transcribe::new_budget_graph(ctx, small, nullptr);
  ASSERT_NE(g, nullptr);
  chain(ctx, g, 1024);
  EXPECT_EQ(ggml_graph_n_nodes(g), 1024);
  EXPECT_LE(ggml_used_mem(ctx), ggml_get_mem_size(ctx));
  ggml_free(ctx);

  const GraphBudget refused[] = {{kGraphNodeCeiling + 1, size_t{1} << 30}, {0, size_t{1} << 20},
                                 {-5, size_t{1} << 20}};
  for (const GraphBudget& b : refused) {
    SCOPED_TRACE(b.nodes);
    ggml_context* roomy = transcribe::new_graph_context({1, size_t{1} << 20}, nullptr);
    ASSERT_NE(roomy, nullptr);
    testkit::LogCapture log;
    EXPECT_EQ(transcribe::new_budget_graph(roomy, b, "sizing test: out of range"), nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "sizing test: out of range"));
    ggml_free(roomy);
  }
  testkit::LogCapture log;
  EXPECT_EQ(transcribe::new_budget_graph(nullptr, small, nullptr), nullptr);
  EXPECT_EQ(log.messages().size(), 0u);
}

// One context for several graphs holds each of them at its full capacity.
TEST(Sizing, SharedContextHoldsEveryPart) {
  const GraphBudget encoder = transcribe::fixed_graph_budget(3000);
  const GraphBudget step = transcribe::fixed_graph_budget(1000);
  const GraphBudget both = transcribe::shared_context_budget({encoder, step});
  EXPECT_EQ(both.nodes, 3000);
  EXPECT_EQ(both.context_bytes, encoder.context_bytes + step.context_bytes);

  ggml_context* ctx = transcribe::new_graph_context(both, nullptr);
  ASSERT_NE(ctx, nullptr);
  ggml_cgraph* a = transcribe::new_budget_graph(ctx, encoder, nullptr);
  ASSERT_NE(a, nullptr);
  chain(ctx, a, 3000);
  ggml_cgraph* b = transcribe::new_budget_graph(ctx, step, nullptr);
  ASSERT_NE(b, nullptr);
  chain(ctx, b, 1000);
  EXPECT_LE(ggml_used_mem(ctx), ggml_get_mem_size(ctx));
  ggml_free(ctx);

  EXPECT_EQ(transcribe::shared_context_budget({}).nodes, 0);
  EXPECT_EQ(transcribe::shared_context_budget({}).context_bytes, 0u);
}

// A context made for n tensors and their data holds them all, whatever
// their sizes; a metadata-only one holds the objects of any size.
TEST(Sizing, TensorContextsHoldWhatTheyWereMadeFor) {
  struct Shape {
    ggml_type type;
    int64_t ne0, ne1;
  };
  const std::vector<Shape> shapes = {
      {GGML_TYPE_F32, 1, 1}, {GGML_TYPE_F32, 3, 7}, {GGML_TYPE_F16, 5, 1}, {GGML_TYPE_Q8_0, 64, 3},
      {GGML_TYPE_I32, 13, 1}, {GGML_TYPE_F32, 4096, 17}, {GGML_TYPE_F16, 1, 1}, {GGML_TYPE_I8, 1, 1},
  };
  size_t data = 0;
  for (const Shape& s : shapes)
    data += ggml_row_size(s.type, s.ne0) * static_cast<size_t>(s.ne1);
  ggml_context* ctx = transcribe::new_tensor_context(shapes.size(), data, false, nullptr);
  ASSERT_NE(ctx, nullptr);
  for (const Shape& s : shapes) {
    // Checked before ggml would assert.
    const size_t left = ggml_get_mem_size(ctx) - ggml_used_mem(ctx);
    ASSERT_GE(left, ggml_tensor_overhead() + GGML_PAD(ggml_row_size(s.type, s.ne0) * s.ne1, GGML_MEM_ALIGN));
    ggml_tensor* t = ggml_new_tensor_2d(ctx, s.type, s.ne0, s.ne1);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t->data, nullptr);
  }
  EXPECT_LE(ggml_used_mem(ctx), ggml_get_mem_size(ctx));
  ggml_free(ctx);

  ggml_context* meta = transcribe::new_tensor_context(1000, 0, true, nullptr);
  ASSERT_NE(meta, nullptr);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_GE(ggml_get_mem_size(meta) - ggml_used_mem(meta), ggml_tensor_overhead()) << i;
    ggml_new_tensor_2d(meta, GGML_TYPE_F32, int64_t{1} << 20, 1024);
  }
  ggml_free(meta);

  for (const auto& [n, bytes] : {std::pair<size_t, size_t>{kNoFit, 0}, {kNoFit / 2, 1}, {1, kNoFit - 10}}) {
    SCOPED_TRACE(n);
    testkit::LogCapture log;
    EXPECT_EQ(transcribe::new_tensor_context(n, bytes, false, "sizing test: no tensors"), nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "sizing test: no tensors")) << log.dump();
  }
}

TEST(Sizing, DepthsCheckedAgainstTheCeiling) {
  {
    testkit::LogCapture log;
    EXPECT_EQ(transcribe::check_graph_depths("sizing", {{2, 8192}, {4000, kGraphNodeCeiling}}), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe::check_graph_depths("sizing", {}), TRANSCRIBE_OK);
    EXPECT_EQ(log.messages().size(), 0u) << log.dump();
  }
  {
    // The first graph beyond the ceiling names the refusal; later ones
    // are not looked at.
    testkit::LogCapture log;
    EXPECT_EQ(transcribe::check_graph_depths(
                  "sizing", {{2, 8192}, {5000, kGraphNodeCeiling + 1}, {9000, int64_t{9000} * 64}}),
              TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "sizing: 5000 layers need a graph of 262145 nodes, more than the 262144 nodes this engine "
                        "builds"))
        << log.dump();
    EXPECT_EQ(log.count(-1, "this engine builds"), 1u);
  }
  {
    // A count that overflowed into INT64_MAX is refused like any other.
    testkit::LogCapture log;
    const int64_t overflowed = transcribe::graph_node_budget(0, INT64_MAX / 2, 64, 0);
    EXPECT_EQ(transcribe::check_graph_depths("sizing", {{INT32_MAX, overflowed}}), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "sizing: 2147483647 layers need a graph of 9223372036854775807 nodes"))
        << log.dump();
  }
}

}  // namespace

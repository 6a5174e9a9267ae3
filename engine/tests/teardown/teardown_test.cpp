// Guarded frees and the scheduler compute-buffer report, on the CPU backend.
#include "devices.hpp"
#include "kit/engine/log_capture.hpp"
#include "teardown.hpp"
#include "transcribe.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Starts from the library's default parameters and narrows them to the CPU backend. The status is
// checked with EXPECT because ASSERT cannot be used in a function that returns a value, so each
// caller tests the returned pointer itself.
ggml_backend_t cpu_backend() {
  transcribe_init_backends_params params;
  transcribe_init_backends_params_init(&params);
  params.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
  EXPECT_EQ(transcribe_init_backends_ex(&params), 0);
  return transcribe::init_cpu_backend("test");
}

// A graph-building context with a two-node graph over n floats:
// (a + b) * a.
struct TwoNodeGraph {
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  explicit TwoNodeGraph(int64_t n) {
    // The last argument turns allocation off: the context holds only tensor and graph metadata,
    // and the data memory comes later from the scheduler. Four tensors are made (a, b, the sum and
    // the product), so room for eight is enough.
    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ctx = ggml_init(params);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_input(a);
    ggml_set_input(b);
    ggml_tensor* out = ggml_mul(ctx, ggml_add(ctx, a, b), a);
    ggml_set_output(out);
    graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
  }
  // A test that passes the context to release_sched sets this member to null first, which keeps
  // the context from being freed twice.
  ~TwoNodeGraph() {
    if (ctx != nullptr) ggml_free(ctx);
  }
};

// One backend with its default buffer type. The graph size of 64 has to cover nodes plus leaves,
// and the graphs used here have four in all.
ggml_backend_sched_t new_sched(ggml_backend_t backend) {
  return ggml_backend_sched_new(&backend, nullptr, 1, 64, false, false);
}

// Needs a process in which the TRANSCRIBE_TEST_TEARDOWN_THROW fault is on, while
// EmptySwitchThrowsNothing needs it off: the same frees must log in one and stay silent in the
// other. The backend goes last because the scheduler and the buffer were made from it.
TEST(Teardown, FaultSwitchIsContainedPerFree) {
  ggml_backend_t backend = cpu_backend();
  ASSERT_NE(backend, nullptr);
  testkit::LogCapture log;
  ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(backend, 1024);
  ASSERT_NE(buffer, nullptr);
  ggml_backend_sched_t sched = new_sched(backend);
  TwoNodeGraph g(16);
  ggml_context* ctx = g.ctx;
  g.ctx = nullptr;  // released below with the scheduler slot

  transcribe::release_sched(sched, ctx);
  EXPECT_EQ(sched, nullptr);
  EXPECT_EQ(ctx, nullptr);
  transcribe::safe_buffer_free(buffer);
  transcribe::safe_backend_free(backend);
  transcribe::safe_backend_free(nullptr);
  transcribe::safe_buffer_free(nullptr);

  const char* suffix = " threw during teardown (contained; resource may leak): TRANSCRIBE_TEST_TEARDOWN_THROW fault injection";
  for (const char* name : {"ggml_backend_sched_free", "ggml_backend_buffer_free", "ggml_backend_free"})
    EXPECT_EQ(log.count(2, std::string(name) + suffix), 1u) << log.dump();
  // The total rules out further reports: three real frees give three messages, and the two null
  // calls add none.
  EXPECT_EQ(log.count(2, "threw during teardown"), 3u) << log.dump();
}

TEST(Teardown, EmptySwitchThrowsNothing) {
  ggml_backend_t backend = cpu_backend();
  ASSERT_NE(backend, nullptr);
  testkit::LogCapture log;
  ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(backend, 1024);
  transcribe::safe_buffer_free(buffer);
  transcribe::safe_backend_free(backend);
  EXPECT_TRUE(log.messages().empty()) << log.dump();
}

TEST(SchedBuffers, ReportsOnlyChanges) {
  ggml_backend_t backend = cpu_backend();
  ASSERT_NE(backend, nullptr);
  testkit::LogCapture log;
  ggml_backend_sched_t sched = new_sched(backend);
  ggml_context* no_ctx = nullptr;

  TwoNodeGraph small(1 << 16);
  ASSERT_TRUE(transcribe::alloc_graph_logged(sched, small.graph, "fam", 1, -1));
  EXPECT_EQ(log.count(4, "fam@1: sched buffer CPU -> "), 1u) << log.dump();
  EXPECT_EQ(log.count(4, "(extent"), 0u);
  const std::string first = log.messages().at(0).text;
  EXPECT_TRUE(first.ends_with(" MB")) << first;

  // The same graph again: nothing new.
  ggml_backend_sched_reset(sched);
  // A graph of equal size needs no larger buffer, so the count below stays at the one message from
  // the first allocation.
  TwoNodeGraph same(1 << 16);
  ASSERT_TRUE(transcribe::alloc_graph_logged(sched, same.graph, "fam", 1, -1));
  EXPECT_EQ(log.count(4, "sched buffer"), 1u) << log.dump();

  // A larger graph: the grown buffer, with its extent.
  ggml_backend_sched_reset(sched);
  TwoNodeGraph large(1 << 20);
  ASSERT_TRUE(transcribe::alloc_graph_logged(sched, large.graph, "fam", 2, 7));
  EXPECT_EQ(log.count(4, "fam@2: sched buffer CPU -> "), 1u) << log.dump();
  EXPECT_EQ(log.count(4, " MB (extent 7)"), 1u) << log.dump();

  // A new scheduler after release starts afresh.
  transcribe::release_sched(sched, no_ctx);
  // The graph below has the size of the first one, yet it must be reported again: what was
  // reported for the old scheduler does not carry over to the new one.
  sched = new_sched(backend);
  log.clear();
  TwoNodeGraph again(1 << 16);
  // Extent 0 is a real value and is printed, whereas the -1 used above leaves the extent out.
  ASSERT_TRUE(transcribe::alloc_graph_logged(sched, again.graph, "fam", 3, 0));
  EXPECT_EQ(log.count(4, "fam@3: sched buffer CPU -> "), 1u) << log.dump();
  EXPECT_EQ(log.count(4, "(extent 0)"), 1u) << log.dump();

  transcribe::release_sched(sched, no_ctx);
  transcribe::safe_backend_free(backend);
}

TEST(SchedBuffers, SizeFigureIsMegabytesWithOneDecimal) {
  ggml_backend_t backend = cpu_backend();
  ASSERT_NE(backend, nullptr);
  testkit::LogCapture log;
  ggml_backend_sched_t sched = new_sched(backend);
  ggml_context* no_ctx = nullptr;
  TwoNodeGraph g(1 << 20);
  ASSERT_TRUE(transcribe::alloc_graph_logged(sched, g.graph, "fam", 9, -1));
  const size_t bytes = ggml_backend_sched_get_buffer_size(sched, backend);
  char want[128];
  // A megabyte here is 10^6 bytes: 8388608 bytes would print as 8.4 MB, where dividing by 1048576
  // would give 8.0.
  std::snprintf(want, sizeof want, "fam@9: sched buffer CPU -> %.1f MB", static_cast<double>(bytes) / 1e6);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].text, want);
  transcribe::release_sched(sched, no_ctx);
  transcribe::safe_backend_free(backend);
}

}  // namespace

#include "depth_kit.hpp"

#include "kit/engine/log_capture.hpp"

#include <set>

namespace depthkit {

void init_cpu_backends() { testkit::family::init_cpu_backends_or_earlier(); }

std::vector<float> audio(int n) { return testkit::family::tone(n, 0.05f, {0.3f, 0.1f, 0.37f}); }

Loaded::Loaded(const testkit::GgufBuilder& b)
    // thread barriers spin: one thread runs deep graphs fastest on a busy machine
    : ScriptedModel(b, {.n_threads = 1, .file = "deep.gguf", .before_load = init_cpu_backends}) {}

Outcome transcribe_pcm(const testkit::GgufBuilder& b, const std::vector<float>& pcm) {
  testkit::LogCapture log;
  Loaded m(b);
  EXPECT_EQ(m.load_status, 0) << log.dump();
  if (m.session == nullptr) return {};
  Outcome o;
  o.status = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
  EXPECT_EQ(o.status, 0) << log.dump();
  o.text = transcribe_result_text(m.session) != nullptr ? transcribe_result_text(m.session) : "";
  return o;
}

void expect_deep_twin(const char* name, const std::function<testkit::GgufBuilder(int)>& file, int deep,
                      const std::vector<float>& pcm) {
  SCOPED_TRACE(testing::Message() << name << " at " << deep);
  const Outcome shallow = transcribe_pcm(file(2), pcm);
  ASSERT_EQ(shallow.status, 0);
  ASSERT_FALSE(shallow.text.empty());
  const Outcome deep_run = transcribe_pcm(file(deep), pcm);
  EXPECT_EQ(deep_run.status, 0);
  EXPECT_EQ(deep_run.text, shallow.text);
}

void expect_deep_matches_shallow(const Row& r) { expect_deep_twin(r.name, r.file, r.deep, audio(r.samples)); }

int count_leaves(ggml_cgraph* g) {
  std::set<const ggml_tensor*> nodes, leaves;
  for (int i = 0; i < ggml_graph_n_nodes(g); ++i) nodes.insert(ggml_graph_node(g, i));
  for (int i = 0; i < ggml_graph_n_nodes(g); ++i)
    for (const ggml_tensor* src : ggml_graph_node(g, i)->src)
      if (src != nullptr && nodes.count(src) == 0) leaves.insert(src);
  return static_cast<int>(leaves.size());
}

void expect_within(ggml_context* ctx, ggml_cgraph* g, int64_t capacity, int64_t sched_size) {
  ASSERT_NE(g, nullptr);
  EXPECT_LE(ggml_graph_size(g), capacity);
  EXPECT_LE(ggml_graph_n_nodes(g), capacity);
  EXPECT_LE(ggml_graph_n_nodes(g) + count_leaves(g), sched_size);
  EXPECT_LE(ggml_used_mem(ctx), ggml_get_mem_size(ctx));
}

void expect_in_context(int64_t capacity, int64_t sched_size, const std::function<ggml_cgraph*(ggml_context*)>& build) {
  ggml_init_params ip{transcribe::graph_context_bytes(capacity, 0), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ASSERT_NE(ctx, nullptr);
  expect_within(ctx, build(ctx), capacity, sched_size);
  ggml_free(ctx);
}

std::string ceiling_message(const std::string& tag, int64_t layers, int64_t nodes) {
  return tag + ": " + std::to_string(layers) + " layers need a graph of " + std::to_string(nodes) +
         " nodes, more than the 262144 nodes this engine builds";
}

void expect_ceiling_edge(const char* tag, const std::function<int64_t(int64_t)>& nodes) {
  SCOPED_TRACE(tag);
  int64_t last = 1;
  while (nodes(last + 1) <= transcribe::kGraphNodeCeiling) ++last;
  ASSERT_GT(last, 1000);
  testkit::LogCapture log;
  EXPECT_TRUE(transcribe::graph_within_ceiling(tag, last, nodes(last)));
  EXPECT_EQ(log.count(-1, "this engine builds"), 0u);
  EXPECT_FALSE(transcribe::graph_within_ceiling(tag, last + 1, nodes(last + 1)));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, ceiling_message(tag, last + 1, nodes(last + 1)))) << log.dump();
}

GraphMeasure measure_graph(const transcribe::GraphBudget& budget, int64_t sched_size,
                           const std::function<ggml_cgraph*(ggml_context*)>& build) {
  GraphMeasure m;
  m.budget = budget;
  m.sched_size = sched_size;
  ggml_context* ctx = transcribe::new_graph_context(budget, nullptr);
  EXPECT_NE(ctx, nullptr);
  if (ctx == nullptr) return m;
  ggml_cgraph* g = build(ctx);
  EXPECT_NE(g, nullptr);
  if (g != nullptr) {
    m.nodes = ggml_graph_n_nodes(g);
    m.leaves = count_leaves(g);
  }
  m.used_bytes = ggml_used_mem(ctx);
  ggml_free(ctx);
  return m;
}

void expect_budget_follows_depth(const char* name, std::initializer_list<int> depths, int64_t per_layer,
                                 const std::function<GraphMeasure(int)>& measure) {
  SCOPED_TRACE(name);
  bool first = true;
  int last_depth = 0;
  GraphMeasure last;
  for (int depth : depths) {
    SCOPED_TRACE(testing::Message() << depth << " layers");
    const GraphMeasure m = measure(depth);
    EXPECT_GT(m.nodes, 0);
    EXPECT_LE(m.nodes, m.budget.nodes);
    EXPECT_LE(m.used_bytes, m.budget.context_bytes);
    if (m.sched_size > 0) {
      EXPECT_LE(m.nodes + m.leaves, m.sched_size);
    }
    if (!first) {
      EXPECT_LE(m.nodes - last.nodes, per_layer * (depth - last_depth)) << "from " << last_depth;
    }
    first = false;
    last_depth = depth;
    last = m;
  }
}

transcribe_status expect_deep_file_survives(const char* name, const testkit::GgufBuilder& b,
                                            const std::vector<float>& pcm) {
  return expect_deep_file_survives(name, b, pcm, nullptr);
}

transcribe_status expect_deep_file_survives(const char* name, const testkit::GgufBuilder& b,
                                            const std::vector<float>& pcm, transcribe_status* run_status) {
  SCOPED_TRACE(name);
  if (run_status != nullptr) *run_status = -1;
  testkit::LogCapture log;
  Loaded m(b);
  if (m.load_status != 0) {
    EXPECT_EQ(m.load_status, TRANSCRIBE_ERR_GGUF_LOAD) << log.dump();
    EXPECT_GT(log.count(TRANSCRIBE_LOG_ERROR, "this engine builds"), 0u) << log.dump();
    return m.load_status;
  }
  EXPECT_NE(m.session, nullptr) << log.dump();
  if (m.session != nullptr) {
    const transcribe_status st = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    if (run_status != nullptr) *run_status = st;
  }
  return m.load_status;
}

}  // namespace depthkit

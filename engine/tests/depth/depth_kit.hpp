// What the deep-file tests of every family share: scripted files loaded on
// the processor and run to their text, the check that a graph stays within
// the sizes its family gives it, the budget measured against real graphs at
// several depths, the load-time ceiling at its edge, and deep files of
// random weights that must end in a status, never an abort.
#pragma once

#include "graph_helpers.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "transcribe.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace depthkit {

// A direct load earlier in the process may have set the backends up.
void init_cpu_backends();

std::vector<float> audio(int n);

// A file loaded through the C interface on the processor, with a session.
struct Loaded : testkit::family::ScriptedModel {
  explicit Loaded(const testkit::GgufBuilder& b);
};

struct Outcome {
  transcribe_status status = -1;
  std::string text;
};

// Loads the file and runs the samples through transcribe_run; both must
// succeed.
Outcome transcribe_pcm(const testkit::GgufBuilder& b, const std::vector<float>& pcm);

// One family's scripted file at a given depth.
struct Row {
  const char* name;
  std::function<testkit::GgufBuilder(int)> file;
  int deep;
  int samples;
};

// A file `deep` layers deep gives the text of its two-layer twin.
void expect_deep_twin(const char* name, const std::function<testkit::GgufBuilder(int)>& file, int deep,
                      const std::vector<float>& pcm);
void expect_deep_matches_shallow(const Row& r);

// Distinct tensors outside the node list that the nodes read: the leaves a
// scheduler hashes beside the nodes.
int count_leaves(ggml_cgraph* g);

// A graph within its capacity, its nodes and leaves within the scheduler's
// size, and the context that holds it within its bytes.
void expect_within(ggml_context* ctx, ggml_cgraph* g, int64_t capacity, int64_t sched_size);

// `build` on a fresh metadata context sized for `capacity` nodes.
void expect_in_context(int64_t capacity, int64_t sched_size, const std::function<ggml_cgraph*(ggml_context*)>& build);

// The ceiling's refusal as the engine logs it.
std::string ceiling_message(const std::string& tag, int64_t layers, int64_t nodes);

// One family's load-time check at its edge: the largest count whose
// largest graph fits passes, one more is refused with the message.
void expect_ceiling_edge(const char* tag, const std::function<int64_t(int64_t)>& nodes);

// --- budgets measured, not guessed -------------------------------------------

// One graph a family built at one depth, and the sizes it gave it.
struct GraphMeasure {
  int64_t nodes = 0;        // ggml_graph_n_nodes of the built graph
  int64_t leaves = 0;       // count_leaves of it
  size_t used_bytes = 0;    // the metadata its context used
  transcribe::GraphBudget budget;
  int64_t sched_size = 0;   // the scheduler's size for it; 0 when it has none of its own
};

// Measures a graph built by `build` on a context made from `budget`
// (new_graph_context); the graph must not be null.
GraphMeasure measure_graph(const transcribe::GraphBudget& budget, int64_t sched_size,
                           const std::function<ggml_cgraph*(ggml_context*)>& build);

// At every depth the budget covers the measured nodes, the nodes and leaves
// stay within the scheduler's size and the used bytes within the context's;
// between consecutive depths the nodes grow by at most `per_layer` a layer
// (the figure the family's budget adds for each layer).
void expect_budget_follows_depth(const char* name, std::initializer_list<int> depths, int64_t per_layer,
                                 const std::function<GraphMeasure(int)>& measure);

// --- deep files of random weights ----------------------------------------------

// The file is either refused at load with status 4 and the ceiling's
// message, or loads and runs `pcm` to any status (random weights may well
// end in an error such as 18): what it may not do is abort. Returns the
// load status.
transcribe_status expect_deep_file_survives(const char* name, const testkit::GgufBuilder& b,
                                            const std::vector<float>& pcm);
// The same, and the run's status in *run_status (-1 when there was no run).
transcribe_status expect_deep_file_survives(const char* name, const testkit::GgufBuilder& b,
                                            const std::vector<float>& pcm, transcribe_status* run_status);

}  // namespace depthkit

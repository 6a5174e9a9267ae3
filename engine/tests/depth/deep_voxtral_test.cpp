// Voxtral and realtime Voxtral files of any depth: the load refuses a depth
// whose largest graph would pass the ceiling and takes the one before it,
// every graph both families build stays within the budget its depth gives
// it (measured at several depths), and deep files of random weights load
// and run an utterance to a status. A 3000-layer Voxtral decoder once
// aborted the process in its fixed step context.
#include "depth_kit.hpp"

#include "arch/voxtral/voxtral.hpp"
#include "arch/voxtral_realtime/voxtral_realtime.hpp"
#include "causal_lm/causal_lm.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/voxtral_gguf.hpp"
#include "kit/engine/voxtral_realtime_gguf.hpp"
#include "transcribe.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace depthkit;
namespace vx = transcribe::voxtral;
namespace vr = transcribe::voxtral_realtime;

// The narrowest widths the families take, so that thousands of layers stay
// small files.
testkit::GgufBuilder voxtral_file(int enc_layers, int dec_layers) {
  testkit::VoxtralFixture f;
  f.enc_layers = enc_layers;
  f.enc_d_model = 16;
  f.enc_ffn = 16;
  f.dec_layers = dec_layers;
  f.hidden = 16;
  // Two heads of 8 make up the hidden width of 16, so hidden, dec_heads and head_dim have to be
  // changed together. The single key/value head is shared by both query heads.
  f.dec_heads = 2;
  f.kv_heads = 1;
  f.head_dim = 8;
  f.ffn = 16;
  return testkit::voxtral_gguf(f);
}

testkit::GgufBuilder realtime_file(int enc_layers, int dec_layers) {
  testkit::VoxtralRealtimeFixture f;
  f.enc_layers = enc_layers;
  f.enc_d_model = 16;
  // Unlike the plain Voxtral fixture, this one sets the encoder's head width as well: 8, which
  // divides the encoder width of 16 evenly.
  f.enc_head_dim = 8;
  f.enc_ffn = 16;
  f.dec_layers = dec_layers;
  f.hidden = 16;
  f.dec_heads = 2;
  f.kv_heads = 1;
  f.head_dim = 8;
  f.ffn = 16;
  f.ada_hidden = 4;
  return testkit::voxtral_realtime_gguf(f);
}

// One 16-frame window of the Voxtral fixture; a fifth of a second for the
// realtime one.
constexpr int kVoxtralSamples = 2560;
// At 16,000 samples a second, 3200 samples last 0.2 s. The 2560 above are 16 frames of 160 samples
// each.
constexpr int kRealtimeSamples = 3200;

TEST(GraphCeiling, VoxtralFamiliesAtTheirEdge) {
  // The callbacks map a layer count to the node count of one budget, so the edge is found by
  // arithmetic alone and no file is written. The encoder and prefill budgets are tested apart,
  // because either stack can be the one that is too deep.
  expect_ceiling_edge("voxtral", [](int64_t n) { return vx::encoder_budget(n).nodes; });
  expect_ceiling_edge("voxtral", [](int64_t n) { return vx::prefill_budget(n).nodes; });
  expect_ceiling_edge("voxtral_realtime", [](int64_t n) { return vr::encoder_budget(n).nodes; });
  expect_ceiling_edge("voxtral_realtime", [](int64_t n) { return vr::prefill_budget(n).nodes; });
  // Every other graph of a depth stays within the one the load checks.
  for (int64_t n : {1, 300, 3000, 4092}) {
    // 4092 is the deepest stack that still fits: 256 + 4092 * 64 is exactly 262144. If a step,
    // batched or conditioning budget outgrew its encoder or prefill counterpart at one of these
    // depths, a load that checks just the larger two would let through a graph that is too big.
    EXPECT_LE(vx::encoder_batched_budget(n).nodes, vx::encoder_budget(n).nodes);
    EXPECT_LE(vx::step_budget(n).nodes, vx::prefill_budget(n).nodes);
    EXPECT_LE(vx::step_batched_budget(n).nodes, vx::prefill_budget(n).nodes);
    EXPECT_LE(vr::step_budget(n).nodes, vr::prefill_budget(n).nodes);
    EXPECT_LE(vr::ada_budget(n).nodes, vr::prefill_budget(n).nodes);
  }
}

// A file one layer past the edge is refused at load with the ceiling's
// message, before a session can build anything. Files of 37,000 tensors
// take some twenty seconds each to write and read, so the passing side of
// the edge is the budget arithmetic above, and the 3000-layer rows below
// load files of that kind.
TEST(DeepFilesSlow, VoxtralFamiliesRefuseTheLayerPastTheEdge) {
  struct Edge {
    const char* family;
    const char* depth;
    // Both file makers take the encoder depth first and the decoder depth second, and the flag
    // below tells which of the two arguments gets the excessive depth.
    testkit::GgufBuilder (*file)(int, int);
    bool encoder;
  };
  const Edge edges[] = {
      {"voxtral", "encoder", voxtral_file, true},
      {"voxtral", "decoder", voxtral_file, false},
      {"voxtral_realtime", "encoder", realtime_file, true},
      {"voxtral_realtime", "decoder", realtime_file, false},
  };
  // The division gives the last depth that fits, and adding one steps past it: (262144 - 256) / 64
  // = 4092, so past is 4093. Voxtral's constants serve the realtime rows too, which holds as long
  // as both families have the same fixed and per-layer figures; the shared message text below
  // depends on that as well.
  const int past = static_cast<int>((transcribe::kGraphNodeCeiling - vx::kFixedNodes) / vx::kNodesPerLayer) + 1;
  for (const Edge& e : edges) {
    SCOPED_TRACE(testing::Message() << e.family << " " << e.depth);
    // The capture has to exist before the Loaded object, since the load happens while that object
    // is constructed and its error line would otherwise be missed.
    testkit::LogCapture log;
    // The other stack stays at one layer, so the refusal can be put down to the deep one and the
    // file holds no more tensors than it needs.
    Loaded m(e.encoder ? e.file(past, 1) : e.file(1, past));
    EXPECT_EQ(m.load_status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(m.session, nullptr);
    // The figures are spelled out rather than computed: 256 + 4093 * 64 = 262208, which is 64
    // nodes, or one layer, over the ceiling. A change to the ceiling or to the per-layer or fixed
    // figure means rewriting this text.
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, std::string(e.family) +
                                                  ": 4093 layers need a graph of 262208 nodes, more than the 262144 "
                                                  "nodes this engine builds"))
        << log.dump();
  }
}

// Deep files of random weights in each depth: a status, never an abort.
TEST(DeepFilesSlow, DeepVoxtralFilesSurvive) {
  struct DeepRow {
    const char* name;
    int enc, dec;
  };
  // Both depths lie below the edge of 4092 layers, so the loads must succeed: 3000 layers need 256
  // + 3000 * 64 = 192256 nodes out of 262144. The stack that is not under test keeps two layers.
  const DeepRow rows[] = {{"encoder 300", 300, 2}, {"decoder 300", 2, 300}, {"encoder 3000", 3000, 2},
                       {"decoder 3000", 2, 3000}};
  for (const DeepRow& r : rows) {
    SCOPED_TRACE(r.name);
    // The returned load status must be 0, while the status of the run is just printed by this
    // loop. Random weights promise no particular transcript, so what matters here is that the call
    // comes back.
    transcribe_status run = -1;
    EXPECT_EQ(expect_deep_file_survives("voxtral", voxtral_file(r.enc, r.dec), audio(kVoxtralSamples), &run), 0);
    std::printf("voxtral %s: loads, runs to status %d\n", r.name, run);
    EXPECT_EQ(expect_deep_file_survives("voxtral_realtime", realtime_file(r.enc, r.dec), audio(kRealtimeSamples), &run),
              0);
    std::printf("voxtral_realtime %s: loads, runs to status %d\n", r.name, run);
  }
}

// --- budgets against built graphs ------------------------------------------------

// Files whose encoder and decoder are both `depth` deep, loaded once a depth.
template <typename ModelT, typename SessionT>
struct Deep {
  // The two pointers below are cast from the ones this object holds and are not freed separately,
  // so they are valid for as long as it is.
  std::unique_ptr<Loaded> loaded;
  const ModelT* model = nullptr;
  SessionT* session = nullptr;
};

// Returns the cached entry for a depth, and writes and loads the file the first time that depth is
// asked for. Both stacks get the same depth, so one file serves encoder and decoder graphs alike.
// After a failed load the model and session pointers are null, and callers must check them before
// use.
template <typename ModelT, typename SessionT>
const Deep<ModelT, SessionT>& at_depth(std::map<int, Deep<ModelT, SessionT>>& cache, int depth,
                                       testkit::GgufBuilder (*file)(int, int)) {
  // The lookup inserts an empty entry when the depth is new. References into a std::map survive
  // later insertions, so the returned one stays good while other depths are added.
  auto& d = cache[depth];
  // The test is on the loader object and not on the model, so a file that failed to load is
  // reported once and not loaded again for each graph that follows.
  if (d.loaded == nullptr) {
    testkit::LogCapture log;
    d.loaded = std::make_unique<Loaded>(file(depth, depth));
    EXPECT_EQ(d.loaded->load_status, 0) << log.dump();
    // The casts give null both for a load that left no object and for one of another family, so a
    // single null check covers the two cases.
    d.model = dynamic_cast<const ModelT*>(d.loaded->model);
    d.session = dynamic_cast<SessionT*>(d.loaded->session);
  }
  return d;
}

// From 1 to 2 a single layer is added; from 2 to 300 it is 298, which at 64 nodes a layer allows
// at most 19072 more. A small excess per layer that fixed headroom hides at shallow depth adds up
// at 300.
constexpr std::initializer_list<int> kDepths = {1, 2, 300};

TEST(DeepFiles, VoxtralGraphsStayWithinTheirBudgets) {
  // The eleven graphs below share these entries, so three files are loaded rather than one for
  // each pairing of graph and depth. The sessions are shared too, and a cache made for one graph
  // is still there for the next.
  std::map<int, Deep<vx::VoxtralModel, vx::VoxtralSession>> cache;
  using Build = std::function<ggml_cgraph*(ggml_context*, const vx::VoxtralModel&, vx::VoxtralSession&)>;
  struct Graph {
    std::string name;
    // Picks the stack whose depth sizes the scheduler when the graph is measured; the budget
    // itself is called with the same depth either way.
    bool decoder;
    std::function<transcribe::GraphBudget(int64_t)> budget;
    Build build;
  };
  std::vector<Graph> graphs;
  // Both attention forms are built because they are made of different nodes, and the budget has to
  // hold for either. The flag is captured by value: the stored callbacks run after this loop has
  // ended, when a reference to it would dangle.
  for (bool flash : {true, false}) {
    const std::string form = flash ? " (flash)" : " (plain)";
    graphs.push_back({"encoder" + form, false, vx::encoder_budget, [flash](auto* ctx, auto& m, auto&) {
                        return vx::build_encoder_graph(ctx, m.weights, m.hparams,
                                                       static_cast<int>(vx::frames_per_window(m.hparams)), flash)
                            .graph;
                      }});
    graphs.push_back({"prefill" + form, true, vx::prefill_budget, [flash](auto* ctx, auto& m, auto& s) {
                        const int audio = vx::tokens_per_window(m.hparams);
                        // The first length, 3 + audio + 4, is the sum of the three numbers passed
                        // after it, so these arguments have to be kept in step.
                        return vx::build_decoder_graph(ctx, m.weights, m.hparams, s.kv, 3 + audio + 4, audio, 3, 4,
                                                       flash, false)
                            .graph;
                      }});
    // A prompt fed in pieces has no budget of its own and must fit the one for a whole prefill.
    graphs.push_back({"prefill chunk" + form, true, vx::prefill_budget, [flash](auto* ctx, auto& m, auto& s) {
                        return vx::build_decoder_chunk_graph(ctx, m.weights, m.hparams, s.kv, 6, 12, 1, 4, 1, flash,
                                                             true)
                            .graph;
                      }});
    graphs.push_back({"step" + form, true, vx::step_budget, [flash](auto* ctx, auto& m, auto& s) {
                        return vx::build_step_graph(ctx, m.weights, m.hparams, s.kv, 1024, flash).graph;
                      }});
  }
  graphs.push_back({"encoder (batched)", false, vx::encoder_batched_budget, [](auto* ctx, auto& m, auto&) {
                      return vx::build_encoder_graph_batched(ctx, m.weights, m.hparams,
                                                             static_cast<int>(vx::frames_per_window(m.hparams)), 3,
                                                             true)
                          .graph;
                    }});
  graphs.push_back({"prefill (batched)", true, vx::prefill_budget, [](auto* ctx, auto& m, auto& s) {
                      return vx::build_prefill_graph_batched(ctx, m.weights, m.hparams, s.kv_batched, 12,
                                                             vx::tokens_per_window(m.hparams), 3, true)
                          .graph;
                    }});
  graphs.push_back({"step (batched)", true, vx::step_batched_budget, [](auto* ctx, auto& m, auto& s) {
                      // The 64 and the 3 repeat the sizes given to kv_cache_init_batched further
                      // down; a graph built for other sizes would not match the cache it refers
                      // to.
                      return vx::build_step_graph_batched(ctx, m.weights, m.hparams, s.kv_batched, 64, 3, true).graph;
                    }});

  for (const Graph& g : graphs) {
    const std::string name = "voxtral " + g.name;
    expect_budget_follows_depth(name.c_str(), kDepths, vx::kNodesPerLayer, [&](int depth) {
      const auto& d = at_depth(cache, depth, voxtral_file);
      // GoogleTest's ASSERT macros return void and cannot be used in a callback that returns a
      // value. An empty measure is returned instead, after at_depth has reported the failed load.
      if (d.model == nullptr || d.session == nullptr) return GraphMeasure{};
      auto& s = *d.session;
      // The session outlives this call, so the batched cache is allocated by the first graph
      // measured at a depth and found ready by the rest.
      if (s.kv_batched.k == nullptr) {
        const auto& hp = d.model->hparams;
        EXPECT_TRUE(transcribe::kv_cache_init_batched(s.kv_batched, d.model->devices.primary, 64, hp.dec_head_dim,
                                                      hp.n_kv_heads, hp.dec_n_layers, 3, GGML_TYPE_F16));
      }
      // The tightest scheduler a file of this depth can have: the other
      // depth a single layer.
      const int64_t sched = g.decoder ? vx::sched_nodes(1, depth) : vx::sched_nodes(depth, 1);
      return measure_graph(g.budget(depth), sched,
                           [&](ggml_context* ctx) { return g.build(ctx, *d.model, s); });
    });
  }
}

TEST(DeepFiles, RealtimeVoxtralGraphsStayWithinTheirBudgets) {
  std::map<int, Deep<vr::Model, vr::Session>> cache;
  using Build = std::function<ggml_cgraph*(ggml_context*, const vr::Model&, vr::Session&)>;
  // Same row layout as in the Voxtral test, with sixteen rows in all. The budget is a
  // std::function so that it can hold plain functions as well as the lambda of the embedder row,
  // which ignores its depth.
  struct Graph {
    std::string name;
    bool decoder;
    std::function<transcribe::GraphBudget(int64_t)> budget;
    Build build;
  };
  std::vector<Graph> graphs;
  for (bool flash : {true, false}) {
    const std::string form = flash ? " (flash)" : " (plain)";
    graphs.push_back({"encoder" + form, false, vr::encoder_budget, [flash](auto* ctx, auto& m, auto&) {
                        return vr::build_encoder_graph(ctx, m.weights, m.hparams, 64, flash).graph;
                      }});
    graphs.push_back({"encoder (batched)" + form, false, vr::encoder_budget, [flash](auto* ctx, auto& m, auto&) {
                        return vr::build_encoder_graph_batched(ctx, m.weights, m.hparams, 64, 3, flash).graph;
                      }});
    graphs.push_back({"encoder chunk" + form, false, vr::encoder_budget, [flash](auto* ctx, auto& m, auto& s) {
                        return vr::build_encoder_chunk_graph(ctx, m.weights, m.hparams, s.enc_kv, 8, 8, 4, 12, flash)
                            .graph;
                      }});
    graphs.push_back({"prefill" + form, true, vr::prefill_budget, [flash](auto* ctx, auto& m, auto& s) {
                        return vr::build_prefill_graph(ctx, m.weights, m.hparams, s.kv, s.ada_scales, 12, flash, true)
                            .graph;
                      }});
    graphs.push_back({"step" + form, true, vr::step_budget, [flash](auto* ctx, auto& m, auto& s) {
                        return vr::build_step_graph(ctx, m.weights, m.hparams, s.kv, s.ada_scales, 64, flash).graph;
                      }});
    // The verify graph takes 9 where the step takes no such count, yet it is held to the step
    // budget: the extra positions may widen tensors but not add nodes beyond it.
    graphs.push_back({"verify" + form, true, vr::step_budget, [flash](auto* ctx, auto& m, auto& s) {
                        return vr::build_verify_graph(ctx, m.weights, m.hparams, s.kv, s.ada_scales, 9, 64, flash)
                            .graph;
                      }});
  }
  graphs.push_back({"prefill (batched)", true, vr::prefill_budget, [](auto* ctx, auto& m, auto& s) {
                      return vr::build_prefill_graph_batched(ctx, m.weights, m.hparams, s.kv_batched, s.ada_scales,
                                                             12, 3, true)
                          .graph;
                    }});
  graphs.push_back({"step (batched)", true, vr::step_budget, [](auto* ctx, auto& m, auto& s) {
                      return vr::build_step_graph_batched(ctx, m.weights, m.hparams, s.kv_batched, s.ada_scales, 64,
                                                          3, true)
                          .graph;
                    }});
  // Counted as a decoder graph because its budget grows with decoder depth, although it reads
  // neither a cache nor the session.
  graphs.push_back({"delay conditioning", true, vr::ada_budget, [](auto* ctx, auto& m, auto&) {
                      return vr::build_ada_graph(ctx, m.weights, m.hparams).graph;
                    }});
  // The convolution stem's chunk follows no depth.
  graphs.push_back({"embedder chunk", false, [](int64_t) { return vr::conv_chunk_budget(); },
                    [](auto* ctx, auto& m, auto&) {
                      return vr::build_conv_chunk_graph(ctx, m.weights, m.hparams, 8).graph;
                    }});

  for (const Graph& g : graphs) {
    const std::string name = "voxtral_realtime " + g.name;
    // The row is recognised by its name, so renaming it above without changing this line would
    // grant it a per-layer allowance. With 0 the graph may not grow at all between 1 and 300
    // layers.
    const int64_t per_layer = g.name == "embedder chunk" ? 0 : vr::kNodesPerLayer;
    expect_budget_follows_depth(name.c_str(), kDepths, per_layer, [&](int depth) {
      const auto& d = at_depth(cache, depth, realtime_file);
      if (d.model == nullptr || d.session == nullptr) return GraphMeasure{};
      auto& s = *d.session;
      const auto& hp = d.model->hparams;
      // The prefill, step and verify builders are handed s.ada_scales, so it has to be filled
      // before any of them runs. The result is kept in the session and computed once a depth.
      if (s.ada_scales == nullptr) {
        EXPECT_EQ(vr::ada_scale(s, *d.model, hp.default_num_delay_tokens), 0);
      }
      if (s.kv_batched.k == nullptr) {
        EXPECT_TRUE(transcribe::kv_cache_init_batched(s.kv_batched, d.model->devices.primary, 64, hp.dec_head_dim,
                                                      hp.dec_n_kv_heads, hp.dec_n_layers, 3, GGML_TYPE_F16));
      }
      // Needed by the encoder chunk graph alone, but made for whichever row comes first at a
      // depth, which keeps the preparation independent of the order of the rows.
      if (s.enc_kv.k == nullptr) {
        EXPECT_TRUE(transcribe::kv_cache_init(s.enc_kv, d.model->devices.primary, 16, hp.enc_head_dim, hp.enc_n_heads,
                                              hp.enc_n_layers, GGML_TYPE_F32));
      }
      // The loaded file is deep on both sides, so a scheduler sized from it would have room for
      // two deep stacks. Passing 1 for the other stack holds the graph to the smaller size.
      const int64_t sched = g.decoder ? vr::sched_nodes(1, depth) : vr::sched_nodes(depth, 1);
      return measure_graph(g.budget(depth), sched,
                           [&](ggml_context* ctx) { return g.build(ctx, *d.model, s); });
    });
  }
}

}  // namespace

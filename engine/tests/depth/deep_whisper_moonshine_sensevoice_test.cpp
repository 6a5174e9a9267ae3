// Depth rows of Whisper, Moonshine, streaming Moonshine and SenseVoice,
// and the fixed graphs of the voice-activity and language-identification
// models: every graph a family builds stays within the budget it is given
// at two and three depths and grows by no more than the family's figure a
// layer; each family's load-time ceiling sits at its budget's edge; and
// deep files of random weights either run or are refused, never abort.
#include "depth_kit.hpp"

#include "arch/ecapa_tdnn/ecapa_tdnn.hpp"
#include "arch/moonshine/moonshine.hpp"
#include "arch/moonshine_streaming/moonshine_streaming.hpp"
#include "arch/sensevoice/sensevoice.hpp"
#include "arch/silero_vad/silero_vad.hpp"
#include "arch/whisper/whisper.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/ecapa_gguf.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/moonshine_gguf.hpp"
#include "kit/engine/moonshine_streaming_gguf.hpp"
#include "kit/engine/sensevoice_gguf.hpp"
#include "kit/engine/silero_gguf.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "roles.hpp"
#include "transcribe.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace tr = transcribe;
namespace ms = transcribe::moonshine;
namespace mss = transcribe::moonshine_streaming;
namespace sv = transcribe::sensevoice;
namespace wh = transcribe::whisper;
using namespace depthkit;

// Typed as size_t so that the product with a floor in MiB is computed in size_t: a floor of 32
// gives 33554432 bytes.
constexpr size_t kMiB = size_t{1} << 20;

// --- files at a depth: the kits' smallest shapes, cheap at thousands of
// layers ---------------------------------------------------------------------

testkit::GgufBuilder moonshine_file(int enc_layers, int dec_layers) {
  testkit::MoonshineFixture f;
  f.d_model = 16;
  f.enc_ffn = f.dec_ffn = 16;
  f.channels = {16, 32, 16};
  f.enc_layers = enc_layers;
  f.dec_layers = dec_layers;
  return testkit::moonshine_gguf(f);
}

testkit::GgufBuilder streaming_file(int enc_layers, int dec_layers) {
  testkit::MoonshineStreamingFixture f;
  f.enc_d_model = f.d_model = 16;
  f.enc_head_dim = 8;
  f.enc_ffn = f.dec_ffn = 16;
  f.enc_layers = enc_layers;
  // The list needs one entry for each encoder layer, so it is rebuilt to the requested depth; 300
  // layers get 300 entries of {3, 3}.
  f.windows.assign(static_cast<size_t>(enc_layers), {3, 3});
  f.dec_layers = dec_layers;
  return testkit::moonshine_streaming_gguf(f);
}

testkit::GgufBuilder sensevoice_file(int n_blocks, int tp_blocks) {
  testkit::SenseVoiceFixture f;
  f.d_model = 8;
  f.d_ff = 8;
  // The two depths are separate stacks of the one encoder, not an encoder and a decoder as in the
  // other file makers here.
  f.n_blocks = n_blocks;
  f.tp_blocks = tp_blocks;
  return testkit::sensevoice_gguf(f);
}

testkit::GgufBuilder whisper_file(int enc_layers, int dec_layers) {
  // Starts from the kit's small fixture and shrinks it further, so whatever is not set below keeps
  // that fixture's value.
  testkit::WhisperFixture f = testkit::small_whisper_fixture();
  f.d_model = 8;
  f.ffn_dim = 8;
  f.enc_layers = enc_layers;
  f.dec_layers = dec_layers;
  return testkit::whisper_gguf(f);
}

template <typename M>
const M* loaded_as(const Loaded& m) {
  // Gives null when the load left no model or when the model belongs to another family. The
  // measuring callbacks test for that before they touch the weights.
  return dynamic_cast<const M*>(m.model);
}

// --- the load-time ceiling at each budget's edge ------------------------------

TEST(GraphCeiling, MoonshineSenseVoiceAndWhisperAtTheirEdge) {
  // Encoder and batched step are checked apart, since their cost per layer differs and so does the
  // depth at which each meets the ceiling.
  expect_ceiling_edge("moonshine", [](int64_t n) { return ms::encoder_budget(static_cast<size_t>(n)).nodes; });
  expect_ceiling_edge("moonshine", [](int64_t n) { return ms::batched_step_budget(static_cast<size_t>(n)).nodes; });
  expect_ceiling_edge("moonshine_streaming",
                      [](int64_t n) { return mss::encoder_budget(static_cast<size_t>(n)).nodes; });
  expect_ceiling_edge("sensevoice", [](int64_t n) {
    sv::SenseVoiceHParams hp;
    hp.n_blocks = static_cast<int32_t>(n);
    // This budget is computed from both stacks, so the second is emptied to make n the only depth
    // that counts.
    hp.tp_blocks = 0;
    return sv::encoder_budget(hp).nodes;
  });
  expect_ceiling_edge("whisper encoder", [](int64_t n) {
    wh::WhisperHParams hp;
    hp.enc_n_layers = static_cast<int32_t>(n);
    // The decoder is held at two layers while the encoder deepens. 16384 is the highest node floor
    // among the Whisper graphs measured below, the one the batched step asks for.
    hp.dec_n_layers = 2;
    return wh::layer_budget(hp, 16384).nodes;
  });
}

// --- budgets against built graphs ----------------------------------------------

TEST(DeepFiles, MoonshineBudgetsCoverItsGraphs) {
  // T sizes the cross part of the cache and is passed again to the builders that read or fill it,
  // and kB does the same for the batch. Both sides must use the same constants.
  constexpr int T = 20;
  constexpr int kB = 2;
  enum Graph { kEncoder, kPrompt, kStep, kBatchedStep, kCross, kBatchedCross };
  // Loads a new file for each graph and depth, prepares a cache of the matching kind, builds the
  // graph and measures it. Nothing is shared between calls, unlike the Voxtral tests with their
  // table of loaded files.
  auto measure = [&](Graph which, int depth) {
    // Just the stack the graph is built from is deep and the other keeps one layer, so growth
    // between two depths comes from that stack.
    const bool deep_encoder = which == kEncoder;
    testkit::LogCapture log;
    Loaded m(moonshine_file(deep_encoder ? depth : 1, deep_encoder ? 1 : depth));
    EXPECT_EQ(m.load_status, 0) << log.dump();
    const auto* model = loaded_as<ms::MoonshineModel>(m);
    // Leaves before the cache is allocated, so there is nothing to free on this path.
    if (model == nullptr) return GraphMeasure{};
    const ms::Hparams& hp = model->hparams;
    const ms::DecoderSpec spec = ms::decoder_spec(model->weights, hp);
    const size_t layers = spec.layers.size();
    // The scheduler is sized from both stacks together: with one of them at 200 layers and the
    // other at 1, from 201.
    const int64_t sched = ms::sched_size(model->weights.enc_layers.size() + layers);
    ms::SelfCrossKvCache cache;
    const bool batched = which == kBatchedStep || which == kBatchedCross;
    // The cache must exist before a graph is built on it, and the batched builders need the one
    // with a batch dimension. The encoder graph uses neither, but gets a plain cache so that setup
    // and cleanup are the same for all cases.
    EXPECT_TRUE(batched ? ms::kv_cache_init_batched(cache, model->devices.primary, 64, T, hp.dec_d_model,
                                                    hp.dec_n_layers, kB, GGML_TYPE_F32)
                        : ms::kv_cache_init(cache, model->devices.primary, 64, T, hp.dec_d_model, hp.dec_n_layers,
                                            GGML_TYPE_F32));
    // Each case stores its result here and breaks instead of returning, so the cache is freed on a
    // single path after the switch.
    GraphMeasure r;
    switch (which) {
      case kEncoder:
        r = measure_graph(ms::encoder_budget(model->weights.enc_layers.size(), 8), sched, [&](ggml_context* c) {
          return ms::build_encoder_graph(c, model->weights, hp, 16000, false).graph;
        });
        break;
      case kPrompt:
        r = measure_graph(ms::decoder_budget(layers, 4), sched, [&](ggml_context* c) {
          return ms::build_decoder_graph_kv(c, spec, cache, 4, 0, T, false, false).graph;
        });
        break;
      case kStep:
        r = measure_graph(ms::decoder_budget(layers, 8), sched, [&](ggml_context* c) {
          return ms::build_step_graph(c, spec, cache, 64, T, false).graph;
        });
        break;
      case kBatchedStep:
        r = measure_graph(ms::batched_step_budget(layers, 16), sched, [&](ggml_context* c) {
          return ms::build_step_graph_batched(c, spec, cache, 64, T, kB, true).graph;
        });
        break;
      case kCross:
        r = measure_graph(ms::cross_kv_budget(layers, false, 4), sched,
                          [&](ggml_context* c) { return ms::build_cross_kv_graph(c, spec, cache, T).graph; });
        break;
      case kBatchedCross:
        r = measure_graph(ms::cross_kv_budget(layers, true, 8), sched, [&](ggml_context* c) {
          return ms::build_cross_kv_graph_batched(c, spec, cache, T, kB).graph;
        });
        break;
    }
    // Comes after the measurement because the graphs refer to tensors of this cache.
    ms::kv_cache_free(cache);
    return r;
  };
  const struct {
    const char* name;
    Graph graph;
    // The figure differs by kind of graph: encoder layers, decoder layers and cross K/V layers
    // each have their own, so a cheap cross K/V layer is not excused by the larger decoder figure.
    int64_t per_layer;
  } graphs[] = {{"encoder", kEncoder, ms::kEncoderNodesPerLayer},
                {"prompt", kPrompt, ms::kDecoderNodesPerLayer},
                {"step", kStep, ms::kDecoderNodesPerLayer},
                {"batched step", kBatchedStep, ms::kDecoderNodesPerLayer},
                {"cross K/V", kCross, ms::kCrossKvNodesPerLayer},
                {"batched cross K/V", kBatchedCross, ms::kCrossKvNodesPerLayer}};
  for (const auto& g : graphs)
    expect_budget_follows_depth(g.name, {1, 2, 200}, g.per_layer, [&](int depth) { return measure(g.graph, depth); });
}

TEST(DeepFiles, StreamingMoonshineBudgetsCoverItsGraphs) {
  constexpr int T = 20;
  constexpr int kB = 2;
  // Filling the cross cache has two routes here: projection and commit as separate graphs, or the
  // single cross K/V graph, plain or batched. All of them are measured.
  enum Graph { kEncoder, kAdapter, kProj, kCommit, kPrompt, kBatchedStep, kCross, kBatchedCross };
  auto measure = [&](Graph which, int depth) {
    // The adapter is paired with a deep encoder although it is built once and not per layer. Its
    // allowance in the table is 0, so this shows that encoder depth does not leak into its graph.
    const bool deep_encoder = which == kEncoder || which == kAdapter;
    testkit::LogCapture log;
    Loaded m(streaming_file(deep_encoder ? depth : 1, deep_encoder ? 1 : depth));
    EXPECT_EQ(m.load_status, 0) << log.dump();
    const auto* model = loaded_as<mss::MoonshineStreamingModel>(m);
    if (model == nullptr) return GraphMeasure{};
    const mss::Hparams& hp = model->hparams;
    const mss::Weights& w = model->weights;
    const size_t layers = w.dec_layers.size();
    // The decoder side leans on the Moonshine family: scheduler size, cache type and the decoder,
    // step and cross K/V budgets come from ms. A change to those figures therefore affects this
    // test as well.
    const int64_t sched = ms::sched_size(w.enc_layers.size() + layers);
    ms::SelfCrossKvCache cache;
    const bool batched = which == kBatchedStep || which == kBatchedCross;
    EXPECT_TRUE(batched ? mss::kv_cache_init_batched(cache, model->devices.primary, 64, T, hp.dec_d_model,
                                                     hp.dec_n_layers, kB, 0)
                        : mss::kv_cache_init(cache, model->devices.primary, 64, T, hp.dec_d_model, hp.dec_n_layers, 0));
    GraphMeasure r;
    switch (which) {
      case kEncoder:
        r = measure_graph(mss::encoder_budget(w.enc_layers.size(), 16), sched, [&](ggml_context* c) {
          return mss::build_encoder_graph(c, w, hp, 16000, false).graph;
        });
        break;
      case kAdapter:
        // No layer count goes in, so the same budget has to cover the adapter at 1, 2 and 200
        // encoder layers.
        r = measure_graph(mss::adapter_budget(4), sched,
                          [&](ggml_context* c) { return mss::build_adapter_graph(c, w, hp, T).graph; });
        break;
      case kProj:
        // The projection is built from the weights and is given no cache; the commit below gets
        // the cache but no weights. They are two halves of one job and share a budget that follows
        // the decoder layers.
        r = measure_graph(mss::cross_proj_budget(layers, 8), sched,
                          [&](ggml_context* c) { return mss::build_cross_kv_proj_graph(c, w, hp, T).graph; });
        break;
      case kCommit:
        r = measure_graph(mss::cross_proj_budget(layers, 8), sched,
                          [&](ggml_context* c) { return mss::build_cross_kv_commit_graph(c, hp, cache, T).graph; });
        break;
      case kPrompt:
        r = measure_graph(ms::decoder_budget(layers, 4), sched, [&](ggml_context* c) {
          return mss::build_decoder_graph_kv(c, w, hp, cache, 4, 0, T, false, false).graph;
        });
        break;
      case kBatchedStep:
        r = measure_graph(ms::batched_step_budget(layers, 16), sched, [&](ggml_context* c) {
          return mss::build_step_graph_batched(c, w, hp, cache, 64, T, kB, true).graph;
        });
        break;
      case kCross:
        r = measure_graph(ms::cross_kv_budget(layers, false, 4), sched,
                          [&](ggml_context* c) { return mss::build_cross_kv_graph(c, w, hp, cache, T).graph; });
        break;
      case kBatchedCross:
        r = measure_graph(ms::cross_kv_budget(layers, true, 8), sched, [&](ggml_context* c) {
          return mss::build_cross_kv_graph_batched(c, w, hp, cache, T, kB).graph;
        });
        break;
    }
    mss::kv_cache_free(cache);
    return r;
  };
  const struct {
    const char* name;
    Graph graph;
    int64_t per_layer;
  } graphs[] = {{"encoder", kEncoder, ms::kEncoderNodesPerLayer},
                {"adapter", kAdapter, 0},
                {"cross projection", kProj, ms::kCrossKvNodesPerLayer},
                {"cross commit", kCommit, ms::kCrossKvNodesPerLayer},
                {"prompt", kPrompt, ms::kDecoderNodesPerLayer},
                {"batched step", kBatchedStep, ms::kDecoderNodesPerLayer},
                {"cross K/V", kCross, ms::kCrossKvNodesPerLayer},
                {"batched cross K/V", kBatchedCross, ms::kCrossKvNodesPerLayer}};
  for (const auto& g : graphs)
    expect_budget_follows_depth(g.name, {1, 2, 200}, g.per_layer, [&](int depth) { return measure(g.graph, depth); });
}

// Both stacks deepen the one graph; the batched form with its pad masks
// is the largest.
TEST(DeepFiles, SenseVoiceBudgetCoversItsEncoder) {
  // Four combinations run, each over three depths. Deepening one stack at a time shows that a
  // layer costs no more than the one per-block figure in either of them.
  for (bool second_stack : {false, true}) {
    for (int batch : {1, 2}) {
      SCOPED_TRACE(testing::Message() << (second_stack ? "second stack" : "main stack") << ", batch " << batch);
      expect_budget_follows_depth("sensevoice encoder", {2, 3, 200}, sv::kEncoderNodesPerBlock, [&](int depth) {
        testkit::LogCapture log;
        // With the second stack deep at 200 the file has 2 + 200 blocks; with the main stack deep
        // it has 200 + 1. The budget is computed from the loaded parameters, so it counts the
        // shallow stack too.
        Loaded m(second_stack ? sensevoice_file(2, depth) : sensevoice_file(depth, 1));
        EXPECT_EQ(m.load_status, 0) << log.dump();
        const auto* model = loaded_as<sv::SenseVoiceModel>(m);
        if (model == nullptr) return GraphMeasure{};
        const sv::SenseVoiceHParams& hp = model->hparams;
        return measure_graph(sv::encoder_budget(hp), static_cast<int64_t>(sv::encoder_sched_size(hp)),
                             [&](ggml_context* c) {
                               // The last argument asks for the padding masks, which are wanted
                               // just when several utterances share a batch; a batch of one is
                               // built without them.
                               return sv::build_encoder_graph(c, model->weights, hp, 30, batch, batch > 1).graph;
                             });
      });
    }
  }
}

// Each graph with the node capacity it asks for and the context the run
// makes for it (the compute context at its smallest floor).
TEST(DeepFiles, WhisperBudgetsCoverItsGraphs) {
  // Length of the encoder's output, used for the cross cache, the tensor made for the cross graph
  // and the decoder builders. The encoder itself is built for twice as many input frames, since
  // Whisper's second convolution halves the length.
  constexpr int kTenc = 100;
  constexpr int kB = 2;
  enum Graph { kEncoder, kCross, kFull, kPrompt, kStep, kBatchedCross, kBatchedStep };
  auto measure = [&](Graph which, int depth) {
    const bool deep_encoder = which == kEncoder;
    testkit::LogCapture log;
    Loaded m(whisper_file(deep_encoder ? depth : 1, deep_encoder ? 1 : depth));
    EXPECT_EQ(m.load_status, 0) << log.dump();
    const auto* model = loaded_as<wh::WhisperModel>(m);
    if (model == nullptr) return GraphMeasure{};
    const wh::WhisperHParams& hp = model->hparams;
    const wh::WhisperWeights& w = model->weights;
    const auto sched = static_cast<int64_t>(wh::sched_size(hp));
    // Joins the two limits of a run: the node capacity from layer_budget and the context bytes
    // from compute_ctx_budget. Both take a floor along with the depths, so a call such as
    // budget(8192, 4) means floors of 8192 nodes and 4 MiB.
    auto budget = [&](size_t floor_nodes, size_t floor_mib) {
      return tr::GraphBudget{wh::layer_budget(hp, floor_nodes).nodes,
                             wh::compute_ctx_budget(hp, floor_mib * kMiB).context_bytes};
    };
    wh::WhisperKvCache kv;
    const bool batched = which == kBatchedCross || which == kBatchedStep;
    EXPECT_TRUE(batched ? wh::kv_cache_init_batched(kv, model->devices.primary, 64, kTenc, hp.dec_d_model,
                                                    hp.dec_n_layers, kB, GGML_TYPE_F32)
                        : wh::kv_cache_init(kv, model->devices.primary, 64, kTenc, hp.dec_d_model, hp.dec_n_layers,
                                            GGML_TYPE_F32));
    // The cross graph reads the encoder's output from the session.
    ggml_context* enc_ctx = tr::new_tensor_context(1, 0, true, nullptr);
    // Its shape is what the builder needs; nothing here writes values into it, as the graph is
    // built and measured but not computed.
    ggml_tensor* enc_out = ggml_new_tensor_2d(enc_ctx, GGML_TYPE_F32, hp.dec_d_model, kTenc);
    GraphMeasure r;
    switch (which) {
      case kEncoder:
        r = measure_graph(budget(8192, 8), sched,
                          [&](ggml_context* c) { return wh::build_encoder(c, w, hp, 2 * kTenc, false).graph; });
        break;
      case kCross:
        r = measure_graph(budget(4096, 8), sched,
                          [&](ggml_context* c) { return wh::build_cross_kv(c, w, hp, kv, enc_out, kTenc).graph; });
        break;
      case kFull:
        // This decoder form takes no cache, in contrast to the prompt and step graphs, which are
        // built on kv.
        r = measure_graph(budget(8192, 16), sched,
                          [&](ggml_context* c) { return wh::build_decoder(c, w, hp, 4, kTenc, false).graph; });
        break;
      case kPrompt:
        r = measure_graph(budget(8192, 4), sched, [&](ggml_context* c) {
          return wh::build_decoder_kv(c, w, hp, kv, 4, 0, kTenc, 1, false, false).graph;
        });
        break;
      case kStep:
        r = measure_graph(budget(8192, 8), sched,
                          [&](ggml_context* c) { return wh::build_step(c, w, hp, kv, 64, kTenc, false).graph; });
        break;
      case kBatchedCross:
        // The batched form is not handed enc_out, and it asks for twice the node and context
        // floors of the plain cross graph: 8192 and 16 MiB against 4096 and 8.
        r = measure_graph(budget(8192, 16), sched,
                          [&](ggml_context* c) { return wh::build_cross_kv_batched(c, w, hp, kv, kTenc, kB).graph; });
        break;
      case kBatchedStep:
        // The largest floors of the set, 16384 nodes and 32 MiB.
        r = measure_graph(budget(16384, 32), sched, [&](ggml_context* c) {
          return wh::build_step_batched(c, w, hp, kv, 64, kTenc, kB, true).graph;
        });
        break;
    }
    // The cross graph refers to enc_out, so its context is freed after the switch, when measuring
    // is over.
    ggml_free(enc_ctx);
    wh::kv_cache_free(kv);
    return r;
  };
  // No per-layer column is needed here: one figure, wh::kNodesPerLayer, holds for all seven
  // graphs.
  const struct {
    const char* name;
    Graph graph;
  } graphs[] = {{"encoder", kEncoder},           {"cross K/V", kCross},
                {"full decoder", kFull},         {"prompt", kPrompt},
                {"step", kStep},                 {"batched cross K/V", kBatchedCross},
                {"batched step", kBatchedStep}};
  for (const auto& g : graphs)
    expect_budget_follows_depth(g.name, {1, 2, 200}, wh::kNodesPerLayer,
                                [&](int depth) { return measure(g.graph, depth); });
}

// --- fixed graphs ----------------------------------------------------------------
// Silero VAD reads no depth from its file: its front end and four dense
// stages are the family's own, so its one graph has a fixed size.
// ECAPA-TDNN's structure is fixed too (three blocks, eight branches), but
// the file's kernel sizes set how many taps its unrolled convolutions
// have: its budget follows the taps as another family's follows layers.

TEST(DeepFiles, SileroGraphHasAFixedSize) {
  // Declared first and so destroyed last: the session goes before the model, and the folder with
  // the model file goes after both.
  testkit::TempFolder dir;
  testkit::LogCapture log;
  init_cpu_backends();
  const testkit::SileroGeometry geometry = testkit::standard_silero_geometry();
  const std::string path =
      testkit::silero_gguf(geometry, testkit::silero_random_weights(geometry, 3)).write(dir.file("vad.gguf")).string();
  testkit::family::ApiModelPtr model;
  ASSERT_EQ(testkit::family::load_path(path, model), 0) << log.dump();
  const auto* m = dynamic_cast<const tr::silero_vad::Model*>(model.get());
  ASSERT_NE(m, nullptr);
  transcribe_vad_session* raw = nullptr;
  ASSERT_EQ(tr::vad_session_open(model.get(), 1, &raw), 0) << log.dump();
  // Takes ownership as soon as opening has succeeded, so a failing ASSERT further down still
  // releases the session. The cast pointer below is a plain view of the same object.
  std::unique_ptr<transcribe_vad_session> session(raw);
  auto* s = dynamic_cast<tr::silero_vad::Session*>(raw);
  ASSERT_NE(s, nullptr);
  // The smallest and the largest frame count the family names are built one after the other on one
  // session, to show that the frame count changes tensor sizes and not the room the graph needs.
  for (int32_t frames : {tr::silero_vad::kMinGraphFrames, tr::silero_vad::kMaxBatch}) {
    SCOPED_TRACE(testing::Message() << "silero_vad graph of " << frames << " frames");
    ASSERT_EQ(tr::silero_vad::build_graph(*s, *m, frames), 0) << log.dump();
    // The same constant serves as node budget and as scheduler size, because there is no depth
    // from which to derive a second figure.
    expect_within(s->compute_ctx, s->graph, tr::silero_vad::kGraphNodes, tr::silero_vad::kGraphNodes);
  }
}

TEST(DeepFiles, EcapaBudgetFollowsItsKernelTaps) {
  namespace ec = transcribe::ecapa_tdnn;
  // Depths here are the taps: 21 for each kernel tap of the three blocks.
  expect_budget_follows_depth("ecapa_tdnn", {63, 189, 651}, ec::kNodesPerTap, [](int taps) {
    testkit::EcapaShape shape = testkit::tiny_ecapa_shape();
    // The three middle kernels belong to the blocks and carry the taps; the outer two stay at 5
    // and 1. For 189 taps the list is {5, 9, 9, 9, 1}.
    shape.kernels = {5, taps / 21, taps / 21, taps / 21, 1};
    testkit::TempFolder dir;
    testkit::LogCapture log;
    init_cpu_backends();
    testkit::family::ApiModelPtr model;
    EXPECT_EQ(testkit::family::load_path(testkit::ecapa_gguf(shape).write(dir.file("langid.gguf")).string(), model),
              0)
        << log.dump();
    const auto* m = dynamic_cast<const ec::Model*>(model.get());
    if (m == nullptr) return GraphMeasure{};
    // Ties the arithmetic of the rows to the family's own count. Without it a wrong kernel list
    // would be measured against the wrong depth.
    EXPECT_EQ(ec::branch_taps(m->hparams), taps);
    const tr::GraphBudget budget = ec::encoder_budget(m->hparams);
    return measure_graph(budget, budget.nodes, [&](ggml_context* c) {
      ec::LangIdGraph g;
      // This builder reports a status and fills g, where the others return their result. The graph
      // pointer is all that leaves the callback; g itself ends here.
      EXPECT_EQ(ec::build_encoder(c, *m, 400, true, g), 0) << log.dump();
      return g.graph;
    });
  });
}

// --- deep files of random weights --------------------------------------------------
// 300 encoder layers and 130 decoder layers (which decode token by token)
// load and run; 3000 run where the budget allows so many (the encoders of
// Moonshine and SenseVoice) and are refused with the ceiling's message
// where it does not (the decoders, Whisper's 128 nodes a layer).

struct DeepRow {
  const char* name;
  bool first;  // the first count deepens, else the second
  int depth;
  // The status expected from the load: 0 for a file that must be accepted, the GGUF load error for
  // a depth beyond the ceiling.
  transcribe_status load;
};

// Runs each row as one deep file: the chosen stack gets the row's depth and the other gets
// shallow. The returned status is compared with the row's, so a file that wrongly loads fails the
// test just as one that is wrongly refused does.
void expect_rows_survive(testkit::GgufBuilder (*file)(int, int), int shallow, std::initializer_list<DeepRow> rows) {
  const std::vector<float> pcm = audio(16000);
  for (const DeepRow& r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << " at " << r.depth);
    const testkit::GgufBuilder b = r.first ? file(r.depth, shallow) : file(shallow, r.depth);
    EXPECT_EQ(expect_deep_file_survives(r.name, b, pcm), r.load);
  }
}

TEST(DeepFilesSlow, MoonshineDeepFilesSurvive) {
  // A ceiling of 262144 nodes leaves about 87 a layer at 3000 layers. The encoder's budget fits
  // within that and the decoder's does not, hence the different status at the same depth.
  expect_rows_survive(moonshine_file, 1,
                      {{"moonshine encoder", true, 300, 0},
                       {"moonshine encoder", true, 3000, 0},
                       {"moonshine decoder", false, 130, 0},
                       {"moonshine decoder", false, 3000, TRANSCRIBE_ERR_GGUF_LOAD}});
}

TEST(DeepFilesSlow, StreamingMoonshineDeepFilesSurvive) {
  // The expected statuses are those of plain Moonshine; the decoder is held to the same ms budgets
  // in the measurements above.
  expect_rows_survive(streaming_file, 1,
                      {{"moonshine_streaming encoder", true, 300, 0},
                       {"moonshine_streaming encoder", true, 3000, 0},
                       {"moonshine_streaming decoder", false, 130, 0},
                       {"moonshine_streaming decoder", false, 3000, TRANSCRIBE_ERR_GGUF_LOAD}});
}

TEST(DeepFilesSlow, SenseVoiceDeepFilesSurvive) {
  // The other stack has two blocks in these files, so the deepest have 3002 in all. Both stacks
  // count towards one budget, and that total still has to fit under the ceiling.
  expect_rows_survive(sensevoice_file, 2,
                      {{"sensevoice main stack", true, 300, 0},
                       {"sensevoice main stack", true, 3000, 0},
                       {"sensevoice second stack", false, 300, 0},
                       {"sensevoice second stack", false, 3000, 0}});
}

TEST(DeepFilesSlow, WhisperDeepFilesSurvive) {
  // At 128 nodes a layer, 3000 layers come to 384000 nodes, past the ceiling of 262144, so either
  // stack is refused. At 300 layers the count is 38400, well below it.
  expect_rows_survive(whisper_file, 1,
                      {{"whisper encoder", true, 300, 0},
                       {"whisper encoder", true, 3000, TRANSCRIBE_ERR_GGUF_LOAD},
                       {"whisper decoder", false, 130, 0},
                       {"whisper decoder", false, 3000, TRANSCRIBE_ERR_GGUF_LOAD}});
}

}  // namespace

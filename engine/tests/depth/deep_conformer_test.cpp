// The conformer families at depth: Parakeet (encoder, streaming step,
// predictor, speech head), Sortformer (offline and chunk graphs), GigaAM,
// MedASR and the three Granite families. Every graph they build is measured
// against the budget its family gives it at several depths; each depth the
// file sets has its ceiling edge; and files 3000 layers deep run without an
// abort where they load, or are refused at the ceiling.
#include "depth_kit.hpp"

#include "arch/gigaam/gigaam.hpp"
#include "arch/granite/granite.hpp"
#include "arch/granite5_ctc/granite5_ctc.hpp"
#include "arch/granite_nar/granite_nar.hpp"
#include "arch/medasr/medasr.hpp"
#include "arch/parakeet/parakeet.hpp"
#include "arch/sortformer/sortformer.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/granite5_ctc_gguf.hpp"
#include "kit/engine/granite_gguf.hpp"
#include "kit/engine/granite_nar_gguf.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/parakeet_gguf.hpp"
#include "kit/engine/sortformer_gguf.hpp"
#include "kit/gigaam_scripted/gigaam_scripted.hpp"
#include "kit/granite_scripted/granite_scripted.hpp"
#include "kit/medasr_scripted/medasr_scripted.hpp"
#include "kit/parakeet_scripted/parakeet_scripted.hpp"
#include "transcribe.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace depthkit;
namespace tr = transcribe;

// What a family's budget adds for each layer, read off the budget itself
// far past its floor.
int64_t per_layer(const std::function<int64_t(int64_t)>& nodes) { return nodes(100001) - nodes(100000); }

// A model loaded once for each depth a table asks for.
template <class Model>
class Depths {
 public:
  explicit Depths(std::function<testkit::GgufBuilder(int)> file) : file_(std::move(file)) {}
  // The family's model of `depth` layers; null after a failed expectation.
  const Model* at(int depth) {
    auto& slot = loaded_[depth];
    if (slot == nullptr) {
      testkit::LogCapture log;
      slot = std::make_unique<Loaded>(file_(depth));
      EXPECT_EQ(slot->load_status, 0) << log.dump();
    }
    return dynamic_cast<const Model*>(slot->model);
  }
  transcribe_session* session(int depth) {
    at(depth);
    return loaded_[depth]->session;
  }

 private:
  std::function<testkit::GgufBuilder(int)> file_;
  std::map<int, std::unique_ptr<Loaded>> loaded_;
};

// --- Parakeet ----------------------------------------------------------------

testkit::GgufBuilder parakeet_blocks(const char* head, const char* style, int blocks) {
  testkit::ParakeetScript s;
  s.head = head;
  s.stream_style = style;
  s.layers = blocks;
  return testkit::parakeet_scripted_gguf(s);
}

// Random weights: the predictor's depth has no script.
testkit::GgufBuilder parakeet_predictor(int layers) {
  testkit::ParakeetFixture f = testkit::parakeet_fixture("tdt");
  f.predictor_layers = layers;
  return testkit::parakeet_gguf(f);
}

testkit::GgufBuilder parakeet_vad(int blocks) {
  testkit::ParakeetScript s;
  s.vad_head = true;
  s.layers = blocks;
  return testkit::parakeet_scripted_gguf(s);
}

int64_t parakeet_encoder_nodes(int64_t blocks) {
  tr::parakeet::ParakeetHParams hp;
  hp.n_layers = static_cast<int32_t>(blocks);
  return tr::parakeet::encoder_budget(hp, 0).nodes;
}

int64_t parakeet_predictor_nodes(int64_t layers) { return tr::parakeet::predictor_step_budget(layers).nodes; }

TEST(DeepFiles, ParakeetGraphsFollowTheirBudgets) {
  namespace pk = tr::parakeet;
  {
    // The batched form with padding masks holds the most nodes.
    Depths<pk::ParakeetModel> files([](int n) { return parakeet_blocks("ctc", "", n); });
    expect_budget_follows_depth("parakeet encoder", {2, 40, 160}, per_layer(parakeet_encoder_nodes), [&](int d) {
      const pk::ParakeetModel* m = files.at(d);
      if (m == nullptr) return GraphMeasure{};
      pk::EncoderGraphOptions opt;
      opt.backend_name = "CPU";
      opt.batch = 2;
      opt.pad_masks = true;
      return measure_graph(pk::encoder_budget(m->hparams, 0), pk::session_sched_size(*m), [&](ggml_context* c) {
        return pk::build_encoder_graph(c, m->weights, m->hparams, 64, opt).graph;
      });
    });
  }
  {
    // One chunk of a cache-aware stream over the caches of its session.
    Depths<pk::ParakeetModel> files([](int n) { return parakeet_blocks("rnnt", "cache_aware", n); });
    expect_budget_follows_depth("parakeet stream step", {2, 40, 160}, per_layer(parakeet_encoder_nodes), [&](int d) {
      const pk::ParakeetModel* m = files.at(d);
      auto* s = dynamic_cast<pk::ParakeetSession*>(files.session(d));
      if (m == nullptr || s == nullptr) return GraphMeasure{};
      EXPECT_EQ(transcribe_stream_begin(s, nullptr, nullptr), 0);
      EXPECT_EQ(pk::init_stream_caches(*s, *m), 0);
      const pk::ParakeetStreamCaches& c = s->stream.block.caches;
      pk::StreamCacheIO io;
      io.channel_in = c.last_channel;
      io.time_in = c.last_time;
      io.k_in = c.last_k;
      io.v_in = c.last_v;
      const pk::StreamCacheBlock& blk = s->stream.block;
      return measure_graph(pk::encoder_budget(m->hparams, 0), pk::session_sched_size(*m), [&](ggml_context* ctx) {
        return pk::build_streaming_encoder_graph(ctx, m->weights, m->hparams, blk.chunk_total, blk.drop_extra, io, 0,
                                                 "CPU", false)
            .graph;
      });
    });
  }
  {
    // The LSTM step has its own context and runs without a scheduler.
    Depths<pk::ParakeetModel> files(parakeet_predictor);
    expect_budget_follows_depth("parakeet predictor", {1, 2, 40}, per_layer(parakeet_predictor_nodes), [&](int d) {
      const pk::ParakeetModel* m = files.at(d);
      if (m == nullptr) return GraphMeasure{};
      pk::PredictorStepGraph step;
      pk::parakeet_cpu_threadpool_init(step, m->decoder.predictor, 1);
      EXPECT_TRUE(step.built);
      GraphMeasure g;
      g.budget = pk::predictor_step_budget(d);
      if (step.built) {
        g.nodes = ggml_graph_n_nodes(step.graph);
        g.leaves = count_leaves(step.graph);
        g.used_bytes = ggml_used_mem(step.ctx);
      }
      return g;
    });
  }
  {
    // The speech head follows no depth: its graph is the same at every one.
    Depths<pk::ParakeetModel> files(parakeet_vad);
    expect_budget_follows_depth("parakeet vad", {2, 40}, 0, [&](int d) {
      const pk::ParakeetModel* m = files.at(d);
      if (m == nullptr) return GraphMeasure{};
      return measure_graph(pk::vad_budget(), pk::session_sched_size(*m), [&](ggml_context* c) {
        return pk::build_vad_graph(c, m->weights, m->hparams, 400, "CPU").graph;
      });
    });
  }
}

// --- Sortformer ----------------------------------------------------------------

// A diarizer has no transcription session: it is loaded alone.
class SortformerFile {
 public:
  explicit SortformerFile(const testkit::GgufBuilder& b) {
    init_cpu_backends();
    testkit::LogCapture log;
    EXPECT_EQ(transcribe_model_load_file(b.write(dir_.file("deep.gguf")).string().c_str(), nullptr, &model_), 0)
        << log.dump();
  }
  ~SortformerFile() { transcribe_model_free(model_); }
  SortformerFile(const SortformerFile&) = delete;
  SortformerFile& operator=(const SortformerFile&) = delete;
  const tr::sortformer::SortformerModel* get() const {
    return dynamic_cast<const tr::sortformer::SortformerModel*>(model_);
  }

 private:
  testkit::TempFolder dir_;
  transcribe_model* model_ = nullptr;
};

testkit::GgufBuilder sortformer_depth(int blocks, int tf_layers) {
  testkit::SortformerFixture f = testkit::sortformer_fixture(2);
  f.enc.layers = blocks;
  f.tf_layers = tf_layers;
  return testkit::sortformer_gguf(f);
}

// The offline graph: the encoder with the transformer and head after it.
ggml_cgraph* sortformer_offline_graph(ggml_context* ctx, const tr::sortformer::SortformerNet& net) {
  tr::parakeet::EncoderGraphOptions opt;
  opt.backend_name = "CPU";
  opt.batch = 1;
  opt.extra_nodes = tr::sortformer::transformer_nodes(net.hparams);
  tr::parakeet::EncoderGraph g = tr::parakeet::build_encoder_graph(ctx, net.weights, net.encoder, 200, opt);
  if (g.graph == nullptr) return nullptr;
  ggml_tensor* probs =
      tr::sortformer::build_head(ctx, net.hparams, net.head, g.output, static_cast<int32_t>(g.output->ne[1]));
  ggml_build_forward_expand(g.graph, probs);
  return g.graph;
}

TEST(DeepFiles, SortformerGraphsFollowTheirBudgets) {
  namespace sf = tr::sortformer;
  struct Table {
    const char* name;
    std::function<testkit::GgufBuilder(int)> file;
    std::function<int64_t(int64_t)> nodes;
  };
  const Table tables[] = {
      {"sortformer encoder", [](int n) { return sortformer_depth(n, 1); },
       [](int64_t n) {
         sf::SortformerHParams hp;
         hp.enc_n_layers = static_cast<int32_t>(n);
         hp.tf_n_layers = 1;
         return sf::graph_nodes(hp);
       }},
      {"sortformer transformer", [](int n) { return sortformer_depth(2, n); },
       [](int64_t n) {
         sf::SortformerHParams hp;
         hp.enc_n_layers = 2;
         hp.tf_n_layers = static_cast<int32_t>(n);
         return sf::graph_nodes(hp);
       }},
  };
  for (const Table& t : tables) {
    std::map<int, std::unique_ptr<SortformerFile>> files;
    auto net = [&](int d) -> const sf::SortformerNet* {
      auto& f = files[d];
      if (f == nullptr) f = std::make_unique<SortformerFile>(t.file(d));
      return f->get() != nullptr ? &f->get()->net : nullptr;
    };
    for (bool chunk : {true, false}) {
      const std::string name = std::string(t.name) + (chunk ? " chunk" : " offline");
      expect_budget_follows_depth(name.c_str(), {2, 40, 120}, per_layer(t.nodes), [&](int d) {
        const sf::SortformerNet* n = net(d);
        if (n == nullptr) return GraphMeasure{};
        return measure_graph(sf::chunk_graph_budget(n->hparams, 0), sf::sched_size(n->hparams), [&](ggml_context* c) {
          return chunk ? sf::build_chunk_graph(c, n->hparams, n->encoder, n->weights, n->head, "CPU", 32).graph
                       : sortformer_offline_graph(c, *n);
        });
      });
    }
  }
}

// --- GigaAM and MedASR ------------------------------------------------------------

testkit::GgufBuilder gigaam_blocks(int blocks) {
  testkit::GigaamFixture f = testkit::gigaam_script_fixture(testkit::GigaamHead::kCtc);
  f.layers = blocks;
  return testkit::gigaam_scripted_gguf(testkit::GigaamHead::kCtc, testkit::GigaamScript::kPrivetMir, f);
}

testkit::GgufBuilder medasr_blocks(int blocks) {
  testkit::MedAsrScript s;
  s.n_layers = blocks;
  return testkit::medasr_scripted_gguf(s);
}

int64_t gigaam_nodes(int64_t blocks) {
  tr::gigaam::GigaamHParams hp;
  hp.n_layers = static_cast<uint32_t>(blocks);
  return tr::gigaam::encoder_budget(hp).nodes;
}

int64_t medasr_nodes(int64_t blocks) {
  tr::medasr::MedAsrHParams hp;
  hp.n_layers = static_cast<int32_t>(blocks);
  return tr::medasr::encoder_budget(hp).nodes;
}

// The batched encoders with their masks, the largest form.
TEST(DeepFiles, GigaamAndMedasrEncodersFollowTheirBudgets) {
  Depths<tr::gigaam::GigaamModel> gigaam(gigaam_blocks);
  expect_budget_follows_depth("gigaam encoder", {2, 40, 160}, per_layer(gigaam_nodes), [&](int d) {
    const tr::gigaam::GigaamModel* m = gigaam.at(d);
    if (m == nullptr) return GraphMeasure{};
    return measure_graph(tr::gigaam::encoder_budget(m->hparams), tr::gigaam::encoder_sched_size(m->hparams),
                         [&](ggml_context* c) {
                           return tr::gigaam::build_encoder_graph(c, m->weights, m->hparams, 64, "CPU", 2, true).graph;
                         });
  });
  Depths<tr::medasr::MedAsrModel> medasr(medasr_blocks);
  expect_budget_follows_depth("medasr encoder", {2, 40, 160}, per_layer(medasr_nodes), [&](int d) {
    const tr::medasr::MedAsrModel* m = medasr.at(d);
    if (m == nullptr) return GraphMeasure{};
    return measure_graph(tr::medasr::encoder_budget(m->hparams), tr::medasr::encoder_sched_size(m->hparams),
                         [&](ggml_context* c) {
                           return tr::medasr::build_encoder_graph(c, m->weights, m->hparams, 64, "CPU", 2, true).graph;
                         });
  });
}

// --- the Granite families -----------------------------------------------------

// A 32-wide decoder keeps deep files small.
template <class Fixture>
void narrow(Fixture& f) {
  f.dec_hidden = 32;
  f.dec_heads = 2;
  f.dec_kv_heads = 1;
  f.dec_head_dim = 16;
  f.dec_ffn = 32;
}

testkit::GgufBuilder granite_all(int n) {
  testkit::GraniteFixture f;
  f.enc_layers = f.prj_layers = f.dec_layers = n;
  narrow(f);
  return testkit::granite_gguf(f);
}

testkit::GgufBuilder granite_nar_all(int n) {
  testkit::GraniteNarFixture f;
  f.enc_layers = f.prj_layers = f.dec_layers = n;
  narrow(f);
  return testkit::granite_nar_gguf(f);
}

testkit::GgufBuilder granite5_ctc_layers(int n) {
  testkit::Granite5CtcFixture f;
  f.n_layers = n;
  f.subsample_layers = {0, 1};
  return testkit::granite5_ctc_gguf(f);
}

// Files of 160 layers in every part take some seconds each.
TEST(DeepFilesSlow, GraniteGraphsFollowTheirBudgets) {
  namespace gr = tr::granite;
  const std::initializer_list<int> depths = {2, 40, 160};
  {
    Depths<gr::GraniteModel> files(granite_all);
    struct Graph {
      const char* name;
      std::function<tr::GraphBudget(int64_t)> budget;
      std::function<ggml_cgraph*(ggml_context*, const gr::GraniteModel&, tr::KvCache&, tr::KvCache&)> build;
    };
    const Graph graphs[] = {
        {"granite encoder", [](int64_t n) { return gr::encoder_budget(n); },
         [](ggml_context* c, const gr::GraniteModel& m, tr::KvCache&, tr::KvCache&) {
           return gr::build_encoder_graph(c, m.weights.enc, m.hparams, 64).graph;
         }},
        {"granite projector", [](int64_t n) { return gr::projector_budget(n); },
         [](ggml_context* c, const gr::GraniteModel& m, tr::KvCache&, tr::KvCache&) {
           return gr::build_projector_graph(c, m.weights.proj, m.hparams, 64).graph;
         }},
        // The soft-max forms hold the most nodes.
        {"granite prefill", [](int64_t n) { return gr::prefill_budget(n); },
         [](ggml_context* c, const gr::GraniteModel& m, tr::KvCache& kv, tr::KvCache&) {
           return gr::build_decoder_graph(c, m.weights.dec, m.hparams, kv, 20, 8, 6, 6, false).graph;
         }},
        {"granite step", [](int64_t n) { return gr::step_budget(n); },
         [](ggml_context* c, const gr::GraniteModel& m, tr::KvCache& kv, tr::KvCache&) {
           return gr::build_step_graph(c, m.weights.dec, m.hparams, kv, 64, false).graph;
         }},
        {"granite batched prefill", [](int64_t n) { return gr::prefill_budget(n); },
         [](ggml_context* c, const gr::GraniteModel& m, tr::KvCache&, tr::KvCache& batched) {
           return gr::build_prefill_graph_batched(c, m.weights.dec, m.hparams, batched, 20, 8, 2, true).graph;
         }},
        {"granite batched step", [](int64_t n) { return gr::step_budget(n); },
         [](ggml_context* c, const gr::GraniteModel& m, tr::KvCache&, tr::KvCache& batched) {
           return gr::build_step_graph_batched(c, m.weights.dec, m.hparams, batched, 64, 2, true).graph;
         }},
    };
    for (const Graph& g : graphs)
      expect_budget_follows_depth(g.name, depths, per_layer([&](int64_t n) { return g.budget(n).nodes; }), [&](int d) {
        const gr::GraniteModel* m = files.at(d);
        if (m == nullptr) return GraphMeasure{};
        const gr::GraniteHparams& hp = m->hparams;
        tr::KvCache kv, batched;
        EXPECT_TRUE(tr::kv_cache_init(kv, m->devices.primary, 64, hp.dec_head_dim, hp.dec_n_kv_heads, d, GGML_TYPE_F16));
        EXPECT_TRUE(tr::kv_cache_init_batched(batched, m->devices.primary, 64, hp.dec_head_dim, hp.dec_n_kv_heads, d, 2,
                                              GGML_TYPE_F16));
        const GraphMeasure measured = measure_graph(g.budget(d), gr::sched_graph_size(hp),
                                                    [&](ggml_context* c) { return g.build(c, *m, kv, batched); });
        tr::kv_cache_free(kv);
        tr::kv_cache_free(batched);
        return measured;
      });
  }
  {
    namespace gn = tr::granite_nar;
    Depths<gn::GraniteNarModel> files(granite_nar_all);
    struct Graph {
      const char* name;
      std::function<int64_t(int64_t)> nodes;  // for a depth, the file's other counts as at depth 2
      std::function<tr::GraphBudget(const gn::GraniteNarHparams&)> budget;
      std::function<ggml_cgraph*(ggml_context*, const gn::GraniteNarModel&)> build;
    };
    const Graph graphs[] = {
        {"granite_nar encoder", [](int64_t n) { return gn::encoder_graph_nodes(n, 2); },
         [](const gn::GraniteNarHparams& hp) { return gn::encoder_budget(hp); },
         [](ggml_context* c, const gn::GraniteNarModel& m) {
           return gn::build_encoder_graph(c, m.weights.enc, m.hparams, 64).graph;
         }},
        {"granite_nar projector", [](int64_t n) { return gn::projector_graph_nodes(n, 2); },
         [](const gn::GraniteNarHparams& hp) { return gn::projector_budget(hp); },
         [](ggml_context* c, const gn::GraniteNarModel& m) {
           return gn::build_projector_graph(c, m.weights.proj, m.hparams, 64).graph;
         }},
        {"granite_nar decoder", gn::decoder_graph_nodes,
         [](const gn::GraniteNarHparams& hp) { return gn::decoder_budget(hp); },
         [](ggml_context* c, const gn::GraniteNarModel& m) {
           return gn::build_decoder_graph(c, m.weights.dec, m.hparams, 12, 9, false, true).graph;
         }},
    };
    for (const Graph& g : graphs)
      expect_budget_follows_depth(g.name, depths, per_layer(g.nodes), [&](int d) {
        const gn::GraniteNarModel* m = files.at(d);
        if (m == nullptr) return GraphMeasure{};
        return measure_graph(g.budget(m->hparams), gn::sched_graph_size(m->hparams),
                             [&](ggml_context* c) { return g.build(c, *m); });
      });
  }
  {
    namespace g5 = tr::granite5_ctc;
    Depths<g5::Granite5CtcModel> files(granite5_ctc_layers);
    // A batch of unequal lengths: the masked form.
    expect_budget_follows_depth("granite5_ctc encoder", depths, per_layer(g5::encoder_graph_nodes), [&](int d) {
      const g5::Granite5CtcModel* m = files.at(d);
      if (m == nullptr) return GraphMeasure{};
      return measure_graph(g5::encoder_budget(d), g5::encoder_sched_size(d), [&](ggml_context* c) {
        return g5::build_encoder_graph(c, m->weights, m->hparams, 64, {64, 37, 21}).graph;
      });
    });
  }
}

// --- the ceiling ---------------------------------------------------------------

// The depths the other tables do not hold at their edge yet.
TEST(GraphCeiling, ConformerFamilyDepthsAtTheirEdge) {
  expect_ceiling_edge("parakeet predictor", parakeet_predictor_nodes);
  expect_ceiling_edge("sortformer encoder", [](int64_t n) {
    tr::sortformer::SortformerHParams hp;
    hp.enc_n_layers = static_cast<int32_t>(n);
    hp.tf_n_layers = 1;
    return tr::sortformer::graph_nodes(hp);
  });
}

// A predictor one layer past the ceiling is refused at load with the
// ceiling's message; its file is some megabytes of LSTM weights.
TEST(DeepFilesSlow, ParakeetPredictorBeyondTheCeilingIsRefused) {
  int64_t layers = 1;
  while (parakeet_predictor_nodes(layers) <= tr::kGraphNodeCeiling) ++layers;
  testkit::LogCapture log;
  Loaded m(parakeet_predictor(static_cast<int>(layers)));
  EXPECT_EQ(m.load_status, TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, ceiling_message("parakeet", layers, parakeet_predictor_nodes(layers))))
      << log.dump();
}

// --- 3000 layers deep ------------------------------------------------------------
// Random or scripted weights, each depth on its own over shallow other
// parts: a file whose graph would pass the ceiling is refused with status 4,
// the others load and run one utterance to any status. No row may abort.

testkit::GgufBuilder granite_part(int enc, int prj, int dec) {
  testkit::GraniteFixture f = testkit::granite_scripted_fixture();
  f.enc_layers = enc;
  f.prj_layers = prj;
  f.dec_layers = dec;
  narrow(f);
  return testkit::granite_gguf(f);
}

testkit::GgufBuilder granite_nar_part(int enc, int prj, int dec) {
  testkit::GraniteNarFixture f = testkit::granite_nar_scripted_fixture();
  f.enc_layers = enc;
  f.prj_layers = prj;
  f.dec_layers = dec;
  narrow(f);
  return testkit::granite_nar_gguf(f);
}

constexpr int kDeep = 3000;

struct DeepRow {
  const char* name;
  std::function<testkit::GgufBuilder()> file;
  transcribe_status load;  // 0 runs, 4 is refused at the ceiling
};

void expect_rows(std::initializer_list<DeepRow> rows) {
  const std::vector<float> pcm = audio(16000);
  for (const DeepRow& r : rows) EXPECT_EQ(expect_deep_file_survives(r.name, r.file(), pcm), r.load) << r.name;
}

// A file of tens of thousands of tensors takes the writer and the reader,
// which look tensors up by name one after another, a minute or more. So
// every depth that loads at 3000 layers runs here, while of the depths that
// the ceiling refuses each family keeps one real file (Parakeet's predictor
// and Sortformer's transformer beyond the ceiling are refused in their own
// tests); the others are refused by the same load-time check, held at its
// edge by the GraphCeiling rows.
TEST(DeepFilesSlow, ConformerFamiliesSurviveThreeThousandLayers) {
  expect_rows({{"parakeet predictor", [] { return parakeet_predictor(kDeep); }, 0},
               {"gigaam", [] { return gigaam_blocks(kDeep); }, TRANSCRIBE_ERR_GGUF_LOAD},
               {"medasr", [] { return medasr_blocks(kDeep); }, TRANSCRIBE_ERR_GGUF_LOAD}});
}

TEST(DeepFilesSlow, GraniteFamiliesSurviveThreeThousandLayers) {
  expect_rows({{"granite projector", [] { return granite_part(2, kDeep, 2); }, TRANSCRIBE_ERR_GGUF_LOAD},
               {"granite decoder", [] { return granite_part(2, 1, kDeep); }, 0},
               {"granite_nar projector", [] { return granite_nar_part(4, kDeep, 2); }, 0},
               {"granite_nar decoder", [] { return granite_nar_part(4, 1, kDeep); }, 0},
               {"granite5_ctc", [] { return granite5_ctc_layers(kDeep); }, TRANSCRIBE_ERR_GGUF_LOAD}});
}

}  // namespace

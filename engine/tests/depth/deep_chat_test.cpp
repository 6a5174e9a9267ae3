// Deep files of the chat-model families (Qwen3-ASR, FunASR-Nano, MOSS,
// Canary-Qwen) and of the encoder-decoder families on Cohere's blocks
// (Cohere, Canary): every graph they build, measured at several depths,
// stays within the budget its run sizes for it and grows by no more than
// the family's figure a layer; the load-time ceiling sits at its edge for
// each depth; and files of 300 and 3000 layers in each depth (300 for the
// FastConformer encoders) load and run one utterance, or are refused with
// the ceiling's message, never abort.
#include "depth_kit.hpp"

#include "arch/canary/canary.hpp"
#include "arch/canary_qwen/canary_qwen.hpp"
#include "arch/cohere/aed_decoder.hpp"
#include "arch/cohere/cohere.hpp"
#include "arch/funasr_nano/funasr_nano.hpp"
#include "arch/moss/moss.hpp"
#include "arch/qwen3_asr/qwen3_asr.hpp"
#include "causal_lm/causal_lm.hpp"
#include "graph_helpers.hpp"
#include "kit/engine/canary_gguf.hpp"
#include "kit/engine/canary_qwen_gguf.hpp"
#include "kit/engine/cohere_gguf.hpp"
#include "kit/engine/funasr_nano_gguf.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/moss_gguf.hpp"
#include "kit/engine/qwen3_asr_gguf.hpp"

#include <ggml.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

using namespace depthkit;
namespace tr = transcribe;

constexpr int64_t kChatPerLayer = 64;  // what the chat decoder's budgets add a layer
constexpr int64_t kBlockPerLayer = 64;  // the Qwen3-ASR, FunASR-Nano and MOSS encoder blocks
// The limit for the encoders of Canary-Qwen, Cohere and Canary, the steepest growth a layer of
// those used here.
constexpr int64_t kFastConformerPerBlock = 192;
constexpr int64_t kAedPerLayer = 96;   // Cohere's prompt and step graphs
// The batched step of Cohere and Canary is allowed more nodes a layer than their prompt and single
// step.
constexpr int64_t kAedBatchedPerLayer = 128;
// Past 300 layers every budget has left its floor behind.
const std::initializer_list<int> kDepths = {1, 2, 300};

// --- the files ------------------------------------------------------------------

// A context of 400 positions holds a second of audio, the prompt and the
// output reserve, and bounds the steps random weights may take.
constexpr int kPositions = 400;

// The narrowest decoder the kits write, so that thousands of layers stay
// small.
testkit::Qwen3AsrFixture qwen3_fixture(int enc, int dec) {
  // Both stacks take their depth from the caller, and the rest is kept as small as the fixture
  // allows. The three sections add up to 2 + 1 + 1 = 4, half of `head_dim`.
  testkit::Qwen3AsrFixture f;
  f.positions = kPositions;
  f.enc_layers = enc;
  f.dec_layers = dec;
  f.hidden = 16;
  f.head_dim = 8;
  f.sections[0] = 2;
  f.sections[1] = 1;
  f.sections[2] = 1;
  f.ffn = 16;
  return f;
}

testkit::FunAsrNanoFixture funasr_fixture(int main_blocks, int adaptor, int dec) {
  testkit::FunAsrNanoFixture f;
  f.positions = kPositions;
  // The fixture counts the head block along with the main ones, so a request for n main blocks
  // writes n + 1.
  f.n_blocks = main_blocks + 1;
  f.adaptor_blocks = adaptor;
  f.dec_layers = dec;
  return f;
}

testkit::MossFixture moss_fixture(int enc, int dec) {
  testkit::MossFixture f;
  f.positions = kPositions;
  f.enc_layers = enc;
  f.dec_layers = dec;
  return f;
}

testkit::CanaryQwenFixture canary_qwen_fixture(int enc, int dec) {
  testkit::CanaryQwenFixture f;
  f.positions = kPositions;
  // The encoder's depth sits in the nested encoder fixture, the decoder's on the outer one; the
  // Cohere and Canary fixtures below are laid out the same way.
  f.encoder.layers = enc;
  f.dec_layers = dec;
  return f;
}

testkit::CohereFixture cohere_fixture(int enc, int dec) {
  testkit::CohereFixture f;
  f.encoder.layers = enc;
  f.dec_layers = dec;
  return f;
}

testkit::CanaryFixture canary_fixture(int enc, int dec) {
  testkit::CanaryFixture f;
  f.encoder.layers = enc;
  f.dec_layers = dec;
  return f;
}

// --- the load-time ceiling ------------------------------------------------------

// The depths the other tables leave out: Canary's and Canary-Qwen's (on
// the shared builders), FunASR-Nano's encoder and adaptor stacks.
TEST(GraphCeiling, ChatAndEncoderDecoderDepthsAtTheirEdge) {
  // Counts nodes from hyperparameters alone, so the edge can be searched at great depths without
  // writing a file. The two FastConformer rows share this function because both families use the
  // same encoder builder.
  const auto fc = [](int64_t n) {
    tr::FastConformerHParams hp;
    hp.n_layers = static_cast<int32_t>(n);
    return tr::cohere::encoder_graph_nodes(hp);
  };
  // Only the depth under test grows; the other stacks stay tiny, so that the largest graph is the
  // one the row is named after.
  const auto funasr = [](int64_t main, int64_t adaptor) {
    tr::funasr_nano::FunAsrNanoHParams hp;
    hp.n_blocks = static_cast<int32_t>(main);
    hp.tp_blocks = 0;
    hp.adaptor_n_blocks = static_cast<int32_t>(adaptor);
    hp.dec_n_layers = 2;
    return tr::funasr_nano::largest_graph_nodes(hp, nullptr);
  };
  const std::pair<const char*, std::function<int64_t(int64_t)>> rows[] = {
      {"canary encoder", fc},
      {"canary decoder", tr::cohere::decoder_graph_nodes},
      {"canary_qwen encoder", fc},
      {"canary_qwen decoder", tr::chat_prefill_nodes},
      // The encoder graph holds the main blocks and one more for its head.
      {"funasr_nano encoder", [&](int64_t n) { return funasr(n - 1, 1); }},
      {"funasr_nano adaptor", [&](int64_t n) { return funasr(2, n); }},
  };
  // Each row maps a depth to a node count, and the helper looks for the edge of the ceiling on
  // that function.
  for (const auto& [tag, nodes] : rows) expect_ceiling_edge(tag, nodes);
}

// --- budgets measured against built graphs -------------------------------------

// Files loaded once a depth, shared by the graphs measured on them.
class Files {
 public:
  // Keeps the function that makes a file; nothing is written or loaded until `at` asks for a
  // depth.
  explicit Files(std::function<testkit::GgufBuilder(int)> file) : file_(std::move(file)) {}
  const Loaded& at(int depth) {
    // Indexing the map creates an empty slot on first use, which is the sign that this depth has
    // not been loaded yet. A load that fails still fills the slot, so it is reported once and not
    // tried again; callers must check `model` for null.
    std::unique_ptr<Loaded>& slot = loaded_[depth];
    if (slot == nullptr) {
      // Captures the log for the duration of the load, so that a failure can print what the loader
      // said.
      testkit::LogCapture log;
      slot = std::make_unique<Loaded>(file_(depth));
      EXPECT_EQ(slot->load_status, 0) << log.dump();
    }
    return *slot;
  }

 private:
  std::function<testkit::GgufBuilder(int)> file_;
  // Loaded files stay until the Files object goes. Each one is held by pointer, so the references
  // `at` returns stay valid as further depths are added.
  std::map<int, std::unique_ptr<Loaded>> loaded_;
};

// A one-sequence and a two-sequence cache on the model's first device.
struct Caches {
  // Both caches hold 64 positions, which is also the length the step graphs of the chat families
  // are built for. The single-sequence graphs take `one`, the batched graphs `two`.
  tr::KvCache one, two;
  Caches(ggml_backend_t backend, int head_dim, int kv_heads, int layers) {
    EXPECT_TRUE(tr::kv_cache_init(one, backend, 64, head_dim, kv_heads, layers, GGML_TYPE_F16));
    EXPECT_TRUE(tr::kv_cache_init_batched(two, backend, 64, head_dim, kv_heads, layers, 2, GGML_TYPE_F16));
  }
  // Frees both caches, so an instance must go before the model whose device it lives on; the tests
  // declare it after the model or keep it inside the measuring lambda.
  ~Caches() {
    tr::kv_cache_free(one);
    tr::kv_cache_free(two);
  }
};

// The four graphs of a chat decoder, each on a context of its run's budget.
struct ChatForms {
  // The builders only refer to the model's weights, so a ChatForms may be used no longer than the
  // Loaded it was made from.
  std::function<ggml_cgraph*(ggml_context*, const tr::KvCache&)> prefill, prefill_batched, step, step_batched;
  // Each budget gives the node capacity and the context bytes for the builder of the same name.
  tr::GraphBudget prefill_budget, prefill_batched_budget, step_budget, step_batched_budget;
};

void expect_chat_forms(const char* family, std::initializer_list<int> depths,
                       const std::function<testkit::GgufBuilder(int)>& file,
                       const std::function<ChatForms(const Loaded&, int)>& forms,
                       const std::function<Caches*(const Loaded&)>& caches) {
  // Shared by the four forms, so the three depths in use cost three loads and not twelve.
  Files files(file);
  for (int form = 0; form < 4; ++form) {
    // The order must match the cases of the switch below, which picks the graph by the same index.
    const char* names[] = {"prefill", "prefill(batched)", "step", "step(batched)"};
    SCOPED_TRACE(testing::Message() << family << " " << names[form]);
    expect_budget_follows_depth(names[form], depths, kChatPerLayer, [&](int depth) {
      const Loaded& m = files.at(depth);
      // An empty measure stands in for a model that did not load, since what follows would
      // dereference it.
      if (m.model == nullptr) return GraphMeasure{};
      const ChatForms f = forms(m, depth);
      // `caches` returns a newly allocated object; this pointer owns it and frees it after each
      // measurement.
      std::unique_ptr<Caches> c(caches(m));
      // The batched forms get the two-sequence cache and the others the one-sequence cache. A
      // mismatch would build the graph on tensors of the wrong batch size.
      switch (form) {
        case 0: return measure_graph(f.prefill_budget, 0, [&](ggml_context* x) { return f.prefill(x, c->one); });
        case 1:
          return measure_graph(f.prefill_batched_budget, 0,
                               [&](ggml_context* x) { return f.prefill_batched(x, c->two); });
        case 2: return measure_graph(f.step_budget, 0, [&](ggml_context* x) { return f.step(x, c->one); });
        default:
          return measure_graph(f.step_batched_budget, 0, [&](ggml_context* x) { return f.step_batched(x, c->two); });
      }
    });
  }
}

// A budget of the graph's own capacity on a context of the run's bytes.
tr::GraphBudget within(int64_t nodes, const tr::GraphBudget& context) { return {nodes, context.context_bytes}; }

TEST(DeepFiles, Qwen3AsrBudgetsFollowTheDepth) {
  namespace q = tr::qwen3_asr;
  // Yields null both for a model that failed to load and for one of another family, so one null
  // check covers both.
  const auto model = [](const Loaded& m) { return dynamic_cast<const q::QwenAsrModel*>(m.model); };
  // The encoder graphs and the convolution stage, which follows no depth.
  Files encoders([](int n) { return testkit::qwen3_asr_gguf(qwen3_fixture(n, 2)); });
  // The names also choose the graph below by single characters: 's' at the start means the
  // convolution stage and '(' at index 7 the batched encoder. For plain "encoder", index 7 is the
  // terminating zero, still inside the string.
  for (const char* form : {"subsample", "encoder", "encoder(batched)"}) {
    SCOPED_TRACE(form);
    expect_budget_follows_depth(form, kDepths, kBlockPerLayer, [&](int depth) {
      const Loaded& m = encoders.at(depth);
      const q::QwenAsrModel* qm = model(m);
      if (qm == nullptr) return GraphMeasure{};
      const tr::GraphBudget ctx = q::compute_budget(qm->weights, 16, true, false);
      // Counts the blocks that were really loaded, not the depth asked for, so the capacity
      // follows the model in hand.
      const int64_t nodes = q::encoder_graph_nodes(static_cast<int64_t>(qm->weights.enc_blocks.size()));
      // The convolution stage is held to the encoder's capacity and growth limit too; as it
      // follows no depth, it passes with no growth at all.
      return measure_graph(within(nodes, ctx), 0, [&](ggml_context* c) -> ggml_cgraph* {
        if (form[0] == 's') return q::build_subsample_graph(c, qm->weights, qm->hparams, 17).graph;
        if (form[7] == '(') return q::build_encoder_graph_batched(c, qm->weights, qm->hparams, 3, 2, false).graph;
        return q::build_encoder_graph(c, qm->weights, qm->hparams, q::chunk_plan(20, qm->hparams), false).graph;
      });
    });
  }
  // One run holds the convolution stage, the encoder and the prefill in one
  // context.
  expect_budget_follows_depth("one run's context", kDepths, 2 * kChatPerLayer, [&](int depth) {
    testkit::LogCapture log;
    // Encoder and decoder have the same depth here, so the files loaded for the encoder graphs
    // cannot be reused. That is also why the limit is twice the chat figure, 128 nodes a layer.
    Loaded m(testkit::qwen3_asr_gguf(qwen3_fixture(depth, depth)));
    EXPECT_EQ(m.load_status, 0) << log.dump();
    const q::QwenAsrModel* qm = model(m);
    if (qm == nullptr) return GraphMeasure{};
    Caches caches(qm->devices.primary, qm->hparams.dec_head_dim, qm->hparams.dec_n_kv_heads, depth);
    // The first two graphs are built for the room they take in the shared context, and only the
    // decoder's is returned. If one of them fails the lambda returns null, so the failure is not
    // hidden by a later graph.
    return measure_graph(q::compute_budget(qm->weights, 16, true, true), 0, [&](ggml_context* c) -> ggml_cgraph* {
      if (q::build_subsample_graph(c, qm->weights, qm->hparams, 17).graph == nullptr) return nullptr;
      if (q::build_encoder_graph(c, qm->weights, qm->hparams, q::chunk_plan(20, qm->hparams), false).graph == nullptr)
        return nullptr;
      return q::build_decoder_graph(c, qm->weights, qm->hparams, caches.one, 20, 8, 6, 6, false, false, 0, 1).graph;
    });
  });
  expect_chat_forms(
      "qwen3_asr", kDepths, [](int n) { return testkit::qwen3_asr_gguf(qwen3_fixture(2, n)); },
      [&](const Loaded& m, int) {
        const q::QwenAsrModel* qm = model(m);
        const q::QwenAsrWeights& w = qm->weights;
        const q::QwenAsrHParams& hp = qm->hparams;
        // The number of decoder layers read from the file, which drives both node counts below.
        const auto layers = static_cast<int64_t>(w.dec_layers.size());
        ChatForms f;
        // Captures references to weights and hyperparameters that live in the model. The model is
        // held by Files, so they are still valid when the builder runs after this lambda has
        // returned.
        f.prefill = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return q::build_decoder_graph(c, w, hp, kv, 20, 8, 6, 6, false, false, 0, 1).graph;
        };
        f.prefill_batched = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return q::build_prefill_graph_batched(c, w, hp, kv, 20, 8, 2, true).graph;
        };
        f.step = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return q::build_step_graph(c, w, hp, kv, 64, false).graph;
        };
        f.step_batched = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return q::build_step_graph_batched(c, w, hp, kv, 64, 2, true).graph;
        };
        const int64_t prefill = tr::chat_prefill_nodes(layers);
        // Only the node count is kept, so the zero passed for the context has no effect on the
        // result.
        const int64_t step = tr::chat_step_budget(layers, 0).nodes;
        // Node capacity and context size come from different places: the shared chat decoder gives
        // the nodes, this family's own run gives the bytes. The graph must fit both.
        f.prefill_budget = within(prefill, q::compute_budget(w, 16, true, true));
        f.prefill_batched_budget = within(prefill, q::compute_budget(w, 32, false, true));
        f.step_budget = within(step, q::compute_budget(w, 8, false, true));
        f.step_batched_budget = within(step, q::compute_budget(w, 16, false, true));
        return f;
      },
      [&](const Loaded& m) {
        const q::QwenAsrHParams& hp = model(m)->hparams;
        // The caches must match the decoder in head size, key/value heads and layer count. They
        // are allocated on the model's primary device, and the caller takes ownership.
        return new Caches(model(m)->devices.primary, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers);
      });
}

TEST(DeepFiles, FunAsrNanoBudgetsFollowTheDepth) {
  namespace fn = tr::funasr_nano;
  const auto model = [](const Loaded& m) { return dynamic_cast<const fn::FunAsrNanoModel*>(m.model); };
  expect_budget_follows_depth("encoder", kDepths, kBlockPerLayer, [&](int depth) {
    testkit::LogCapture log;
    // Each depth loads its own file and drops it when the measurement ends, as no other graph here
    // uses these encoder depths.
    Loaded m(testkit::funasr_nano_gguf(funasr_fixture(depth, 1, 2)));
    EXPECT_EQ(m.load_status, 0) << log.dump();
    const fn::FunAsrNanoModel* fm = model(m);
    if (fm == nullptr) return GraphMeasure{};
    // Unlike the chat forms, which pass 0, this also hands over the size the family gives its
    // scheduler, so the graph is measured against that as well.
    return measure_graph(fn::encoder_budget(fm->weights), fn::sched_size(fm->weights),
                         [&](ggml_context* c) { return fn::build_encoder_graph(c, fm->weights, fm->hparams, 20).graph; });
  });
  expect_budget_follows_depth("adaptor", kDepths, kBlockPerLayer, [&](int depth) {
    testkit::LogCapture log;
    // The main stack is held at 2 blocks and the decoder at 2 layers, so growth between depths can
    // only come from the adaptor.
    Loaded m(testkit::funasr_nano_gguf(funasr_fixture(2, depth, 2)));
    EXPECT_EQ(m.load_status, 0) << log.dump();
    const fn::FunAsrNanoModel* fm = model(m);
    if (fm == nullptr) return GraphMeasure{};
    return measure_graph(fn::adaptor_budget(fm->weights), fn::sched_size(fm->weights),
                         [&](ggml_context* c) { return fn::build_adaptor_graph(c, fm->weights, fm->hparams, 20).graph; });
  });
  expect_chat_forms(
      "funasr_nano", kDepths, [](int n) { return testkit::funasr_nano_gguf(funasr_fixture(2, 1, n)); },
      [&](const Loaded& m, int) {
        const fn::FunAsrNanoWeights& w = model(m)->weights;
        const fn::FunAsrNanoHParams& hp = model(m)->hparams;
        const auto layers = static_cast<int64_t>(w.dec_layers.size());
        ChatForms f;
        f.prefill = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return fn::build_decoder_graph(c, w, hp, kv, 20, 8, 6, 6, false, false).graph;
        };
        f.prefill_batched = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return fn::build_prefill_graph_batched(c, w, hp, kv, 20, 8, 2, true).graph;
        };
        f.step = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return fn::build_step_graph(c, w, hp, kv, 64, false).graph;
        };
        f.step_batched = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return fn::build_step_graph_batched(c, w, hp, kv, 64, 2, true).graph;
        };
        // This family uses the shared budgets directly, so nodes and bytes come from one call and
        // `within` is not needed. The batched forms ask for twice the figure of the single ones,
        // 32 against 16 and 16 against 8.
        f.prefill_budget = tr::chat_prefill_budget(layers, 16);
        f.prefill_batched_budget = tr::chat_prefill_budget(layers, 32);
        f.step_budget = tr::chat_step_budget(layers, 8);
        f.step_batched_budget = tr::chat_step_budget(layers, 16);
        return f;
      },
      [&](const Loaded& m) {
        const fn::FunAsrNanoHParams& hp = model(m)->hparams;
        return new Caches(model(m)->devices.primary, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers);
      });
}

TEST(DeepFiles, MossBudgetsFollowTheDepth) {
  namespace mo = tr::moss;
  const auto model = [](const Loaded& m) { return dynamic_cast<const mo::MossModel*>(m.model); };
  // The adaptor follows no depth.
  Files encoders([](int n) { return testkit::moss_gguf(moss_fixture(n, 2)); });
  // Both graphs are measured on the same files, so the second pass over the depths loads nothing.
  for (bool adaptor : {false, true}) {
    expect_budget_follows_depth(adaptor ? "adaptor" : "encoder", kDepths, kBlockPerLayer, [&](int depth) {
      const Loaded& m = encoders.at(depth);
      const mo::MossModel* mm = model(m);
      if (mm == nullptr) return GraphMeasure{};
      // The adaptor's budget takes no weights: it is one fixed figure, and the graph must fit it
      // whatever the encoder's depth.
      if (adaptor)
        return measure_graph(mo::adaptor_budget(), 0,
                             [&](ggml_context* c) { return mo::build_adaptor_graph(c, mm->weights, mm->hparams, 4).graph; });
      return measure_graph(mo::encoder_budget(mm->weights), 0, [&](ggml_context* c) {
        return mo::build_encoder_graph(c, mm->weights, mm->hparams, 8, false).graph;
      });
    });
  }
  // The chunked prefill shares the prefill's budget.
  expect_budget_follows_depth("prefill chunk", kDepths, kChatPerLayer, [&](int depth) {
    testkit::LogCapture log;
    // Here the decoder takes the depth and the encoder stays at 2, the reverse of the files above.
    Loaded m(testkit::moss_gguf(moss_fixture(2, depth)));
    EXPECT_EQ(m.load_status, 0) << log.dump();
    const mo::MossModel* mm = model(m);
    if (mm == nullptr) return GraphMeasure{};
    Caches caches(mm->devices.primary, mm->hparams.dec_head_dim, mm->hparams.dec_n_kv_heads, depth);
    // Asks for the same budget as the single prefill further down, with the same arguments, so a
    // chunk that outgrew the whole prefill's room would fail here.
    return measure_graph(mo::prefill_budget(depth, 16), 0, [&](ggml_context* c) {
      return mo::build_decoder_chunk_graph(c, mm->weights, mm->hparams, caches.one, 8, 24, false, true).graph;
    });
  });
  expect_chat_forms(
      "moss", kDepths, [](int n) { return testkit::moss_gguf(moss_fixture(2, n)); },
      [&](const Loaded& m, int) {
        const mo::MossWeights& w = model(m)->weights;
        const mo::MossHParams& hp = model(m)->hparams;
        const auto layers = static_cast<int64_t>(w.dec_layers.size());
        ChatForms f;
        f.prefill = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return mo::build_decoder_graph(c, w, hp, kv, 20, false, false).graph;
        };
        f.prefill_batched = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return mo::build_prefill_graph_batched(c, w, hp, kv, 20, 2, true).graph;
        };
        f.step = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return mo::build_step_graph(c, w, hp, kv, 64, false).graph;
        };
        f.step_batched = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return mo::build_step_graph_batched(c, w, hp, kv, 64, 2, true).graph;
        };
        // The single prefill uses the family's own budget, which the chunked prefill shares; the
        // other three forms use the shared chat budgets.
        f.prefill_budget = mo::prefill_budget(layers, 16);
        f.prefill_batched_budget = tr::chat_prefill_budget(layers, 32);
        f.step_budget = tr::chat_step_budget(layers, 8);
        f.step_batched_budget = tr::chat_step_budget(layers, 16);
        return f;
      },
      [&](const Loaded& m) {
        const mo::MossHParams& hp = model(m)->hparams;
        return new Caches(model(m)->devices.primary, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers);
      });
}

TEST(DeepFilesSlow, CanaryQwenBudgetsFollowTheDepth) {
  namespace cq = tr::canary_qwen;
  const auto model = [](const Loaded& m) { return dynamic_cast<const cq::CanaryQwenModel*>(m.model); };
  expect_budget_follows_depth("encoder", kDepths, kFastConformerPerBlock, [&](int depth) {
    testkit::LogCapture log;
    // Only the encoder grows, with the decoder held at 2 layers. The file is loaded for this one
    // measurement and released after it.
    Loaded m(testkit::canary_qwen_gguf(canary_qwen_fixture(depth, 2)));
    EXPECT_EQ(m.load_status, 0) << log.dump();
    const cq::CanaryQwenModel* cm = model(m);
    if (cm == nullptr) return GraphMeasure{};
    // The node capacity comes from the function whose edge the ceiling test checks, while the
    // bytes are those of the family's run.
    return measure_graph(within(tr::cohere::encoder_graph_nodes(cm->hparams.encoder), cq::compute_budget(cm->hparams, 32)),
                         cq::sched_size(cm->hparams),
                         [&](ggml_context* c) { return cq::build_encoder_graph(c, *cm, 64, false).graph; });
  });
  expect_chat_forms(
      "canary_qwen", kDepths, [](int n) { return testkit::canary_qwen_gguf(canary_qwen_fixture(2, n)); },
      [&](const Loaded& m, int) {
        const cq::CanaryQwenWeights& w = model(m)->weights;
        const cq::CanaryQwenHParams& hp = model(m)->hparams;
        // Taken from the hyperparameters, not from a count of loaded layers as in the other chat
        // families.
        const auto layers = static_cast<int64_t>(hp.dec_n_layers);
        ChatForms f;
        f.prefill = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return cq::build_decoder_graph(c, w, hp, kv, 20, 8, 6, 6, false, false).graph;
        };
        f.prefill_batched = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return cq::build_prefill_graph_batched(c, w, hp, kv, 20, 8, 2, true).graph;
        };
        f.step = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return cq::build_step_graph(c, w, hp, kv, 64, false).graph;
        };
        f.step_batched = [&w, &hp](ggml_context* c, const tr::KvCache& kv) {
          return cq::build_step_graph_batched(c, w, hp, kv, 64, 2, true).graph;
        };
        const int64_t prefill = tr::chat_prefill_nodes(layers);
        const int64_t step = tr::chat_step_budget(layers, 0).nodes;
        // Single and batched forms share one context size in this family: 32 for both prefills and
        // 16 for both steps.
        f.prefill_budget = within(prefill, cq::compute_budget(hp, 32));
        f.prefill_batched_budget = within(prefill, cq::compute_budget(hp, 32));
        f.step_budget = within(step, cq::compute_budget(hp, 16));
        f.step_batched_budget = within(step, cq::compute_budget(hp, 16));
        return f;
      },
      [&](const Loaded& m) {
        const cq::CanaryQwenHParams& hp = model(m)->hparams;
        return new Caches(model(m)->devices.primary, hp.head_dim, hp.dec_n_kv_heads, hp.dec_n_layers);
      });
}

// Cohere and Canary build the same decoder graphs over their own tensors.
struct AedFamily {
  const char* name;
  // Takes the encoder depth first and the decoder depth second.
  std::function<testkit::GgufBuilder(int, int)> file;
  std::function<ggml_cgraph*(ggml_context*, const Loaded&)> encoder;
  std::function<tr::cohere::AedDecoder(const Loaded&)> decoder;
  // Returns a reference into the loaded model, so the result must not outlive the Loaded it was
  // asked of.
  std::function<const tr::FastConformerHParams&(const Loaded&)> encoder_hp;
  std::function<int(const Loaded&)> width;
  const tr::cohere::AedVariant* variant;
};

void expect_aed_budgets(const AedFamily& fam) {
  namespace co = tr::cohere;
  SCOPED_TRACE(fam.name);
  expect_budget_follows_depth("encoder", kDepths, kFastConformerPerBlock, [&](int depth) {
    testkit::LogCapture log;
    // One decoder layer is enough here, as only the encoder graph is measured; the decoder files
    // below turn this round with one encoder layer.
    Loaded m(fam.file(depth, 1));
    EXPECT_EQ(m.load_status, 0) << log.dump();
    if (m.model == nullptr) return GraphMeasure{};
    const tr::FastConformerHParams& hp = fam.encoder_hp(m);
    return measure_graph(within(co::encoder_graph_nodes(hp), co::compute_budget(hp, 1, 8)), co::sched_size(hp, 1),
                         [&](ggml_context* c) { return fam.encoder(c, m); });
  });
  // `per_layer` is both the limit on growth and, at 8, the mark of the cross-attention graph in
  // the code below. Giving another form the value 8 would make it build the wrong graph.
  struct Form {
    const char* name;
    int64_t per_layer;
    int floor_mib;
  };
  Files decoders([&](int n) { return fam.file(1, n); });
  for (const Form& form : {Form{"cross kv", 8, 8}, Form{"prompt", kAedPerLayer, 4}, Form{"step", kAedPerLayer, 4},
                           Form{"step(batched)", kAedBatchedPerLayer, 16}}) {
    expect_budget_follows_depth(form.name, kDepths, form.per_layer, [&](int depth) {
      const Loaded& m = decoders.at(depth);
      if (m.model == nullptr) return GraphMeasure{};
      const co::AedDecoder dec = fam.decoder(m);
      const size_t L = dec.layers.size();
      // Only "step(batched)" has '(' at index 4. The shortest name, "step", has its terminating
      // zero there, so the read stays inside the string.
      const bool batched = form.name[4] == '(';
      co::EncDecKvCache cache;
      // The two families have unrelated model types here, so the device is found by trying Cohere
      // first and taking Canary otherwise. A third family would need its own branch, since the
      // second cast would give null.
      ggml_backend_t backend = dynamic_cast<const tr::cohere::CohereModel*>(m.model) != nullptr
                                   ? dynamic_cast<const tr::cohere::CohereModel*>(m.model)->devices.primary
                                   : dynamic_cast<const tr::canary::CanaryModel*>(m.model)->devices.primary;
      // The batched form needs a cache for two sequences, the others one for a single sequence.
      // The variant must be the family's own, as it goes to the cache as well.
      EXPECT_TRUE(batched ? co::kv_cache_init_batched(cache, backend, 64, 8, fam.width(m), static_cast<int>(L), 2, 0,
                                                      *fam.variant)
                          : co::kv_cache_init(cache, backend, 64, 8, fam.width(m), static_cast<int>(L), 0, *fam.variant));
      // The capacities the builders give these graphs.
      const int64_t capacity = form.per_layer == 8 ? std::max<int64_t>(4096, 8 * static_cast<int64_t>(L) + 64)
                               : batched         ? co::decoder_graph_nodes(static_cast<int64_t>(L))
                                                 : std::max<int64_t>(8192, kAedPerLayer * static_cast<int64_t>(L) + 256);
      const tr::GraphBudget ctx = co::compute_budget(fam.encoder_hp(m), static_cast<int64_t>(L), form.floor_mib);
      // The order of the tests matters: the cross-attention graph is recognised by its figure and
      // the batched step by its name, and only then does a leading 'p' tell the prompt from the
      // step.
      const GraphMeasure g = measure_graph(within(capacity, ctx), 0, [&](ggml_context* c) -> ggml_cgraph* {
        if (form.per_layer == 8) return co::build_cross_kv_graph(c, dec, cache, 8).graph;
        if (batched) return co::build_step_graph_batched(c, dec, cache, 32, 8, 2, true).graph;
        if (form.name[0] == 'p') return co::build_decoder_graph_kv(c, dec, cache, 6, 0, 8, true, false).graph;
        return co::build_step_graph(c, dec, cache, 32, 8, false).graph;
      });
      // The graph refers to the cache's tensors, so the cache is freed only after measuring; the
      // measure itself is a plain value and can be returned afterwards.
      co::kv_cache_free(cache);
      return g;
    });
  }
}

TEST(DeepFilesSlow, CohereAndCanaryBudgetsFollowTheDepth) {
  namespace co = tr::cohere;
  namespace ca = tr::canary;
  const AedFamily cohere{
      "cohere",
      [](int enc, int dec) { return testkit::cohere_gguf(cohere_fixture(enc, dec)); },
      [](ggml_context* c, const Loaded& m) {
        return co::build_encoder_graph(c, *dynamic_cast<const co::CohereModel*>(m.model), 64, tr::kKvCastAuto, false,
                                       "CPU")
            .graph;
      },
      [](const Loaded& m) { return co::decoder_view(*dynamic_cast<const co::CohereModel*>(m.model)); },
      [](const Loaded& m) -> const tr::FastConformerHParams& {
        // The explicit reference return type is needed: without it the lambda would return a copy,
        // and the reference handed out by std::function would point to an object already
        // destroyed.
        return dynamic_cast<const co::CohereModel*>(m.model)->hparams.encoder;
      },
      [](const Loaded& m) { return dynamic_cast<const co::CohereModel*>(m.model)->hparams.dec_hidden; },
      &co::kCohereDecoder};
  const AedFamily canary{
      "canary",
      [](int enc, int dec) { return testkit::canary_gguf(canary_fixture(enc, dec)); },
      [](ggml_context* c, const Loaded& m) {
        const auto* cm = dynamic_cast<const ca::CanaryModel*>(m.model);
        // Canary has no encoder builder of its own in this test: it calls the shared FastConformer
        // one with its variant, weights and projection. Cohere's wrapper above takes the model
        // whole.
        return co::build_fastconformer_encoder(c, co::kCanaryEncoder, cm->weights.encoder, cm->hparams.encoder,
                                               cm->hparams.num_mels, cm->weights.enc_proj_w, cm->weights.enc_proj_b, 64,
                                               tr::kKvCastAuto, false, "CPU")
            .graph;
      },
      [](const Loaded& m) { return ca::decoder_view(*dynamic_cast<const ca::CanaryModel*>(m.model)); },
      [](const Loaded& m) -> const tr::FastConformerHParams& {
        return dynamic_cast<const ca::CanaryModel*>(m.model)->hparams.encoder;
      },
      [](const Loaded& m) { return dynamic_cast<const ca::CanaryModel*>(m.model)->hparams.dec_d_model; },
      &co::kCanaryDecoder};
  // Both families go through the same checks and limits, so a change to the shared decoder
  // builders is measured over both sets of tensors.
  expect_aed_budgets(cohere);
  expect_aed_budgets(canary);
}

// --- deep files of random weights ---------------------------------------------

struct DeepRow {
  const char* name;
  std::function<testkit::GgufBuilder(int)> file;
  // Length of the utterance given to `audio`; the MOSS rows use 24000 samples and the others
  // 16000.
  int samples;
  bool thousands = true;  // also at 3000 layers
};

// Each depth on its own, the others at their smallest. A FastConformer
// encoder of 3000 blocks is far past the ceiling (some 1360 blocks, see
// the edge rows) and its file takes minutes to write: those rows stop at
// 300.
const DeepRow kDeepRows[] = {
    {"qwen3_asr encoder", [](int n) { return testkit::qwen3_asr_gguf(qwen3_fixture(n, 1)); }, 16000},
    {"qwen3_asr decoder", [](int n) { return testkit::qwen3_asr_gguf(qwen3_fixture(1, n)); }, 16000},
    {"funasr_nano encoder", [](int n) { return testkit::funasr_nano_gguf(funasr_fixture(n, 1, 1)); }, 16000},
    {"funasr_nano adaptor", [](int n) { return testkit::funasr_nano_gguf(funasr_fixture(1, n, 1)); }, 16000},
    {"funasr_nano decoder", [](int n) { return testkit::funasr_nano_gguf(funasr_fixture(1, 1, n)); }, 16000},
    {"moss encoder", [](int n) { return testkit::moss_gguf(moss_fixture(n, 1)); }, 24000},
    {"moss decoder", [](int n) { return testkit::moss_gguf(moss_fixture(1, n)); }, 24000},
    {"canary_qwen encoder", [](int n) { return testkit::canary_qwen_gguf(canary_qwen_fixture(n, 1)); }, 16000, false},
    {"canary_qwen decoder", [](int n) { return testkit::canary_qwen_gguf(canary_qwen_fixture(1, n)); }, 16000},
    {"cohere encoder", [](int n) { return testkit::cohere_gguf(cohere_fixture(n, 1)); }, 16000, false},
    {"cohere decoder", [](int n) { return testkit::cohere_gguf(cohere_fixture(1, n)); }, 16000},
    {"canary encoder", [](int n) { return testkit::canary_gguf(canary_fixture(n, 1)); }, 16000, false},
    {"canary decoder", [](int n) { return testkit::canary_gguf(canary_fixture(1, n)); }, 16000},
};

void expect_rows_survive(int depth) {
  for (const DeepRow& r : kDeepRows) {
    // At 3000 layers the three FastConformer encoder rows are left out, so 10 of the 13 rows run;
    // at 300 the whole table does.
    if (depth > 300 && !r.thousands) continue;
    // Status 0 means that the file loaded and ran, anything else that it was refused at load.
    // Either is accepted here, so the printed line is what tells which of the two happened at this
    // depth.
    const transcribe_status st = expect_deep_file_survives(r.name, r.file(depth), audio(r.samples));
    std::printf("%s, %d layers: %s\n", r.name, depth, st == 0 ? "loaded and ran" : "refused at load");
  }
}

// At this depth the whole table takes part, the FastConformer encoders included. It is a test
// apart from the 3000-layer one, so either can be run alone.
TEST(DeepFilesSlow, ChatAndEncoderDecoderFilesOf300LayersSurvive) { expect_rows_survive(300); }

TEST(DeepFilesSlow, ChatAndEncoderDecoderFilesOf3000LayersSurvive) { expect_rows_survive(3000); }

}  // namespace

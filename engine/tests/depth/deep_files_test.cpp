// Model files deeper than the fixed graph sizes once allowed: each family
// that reads a layer count from its file runs a deep scripted file on the
// processor to the shallow file's text, its graphs stay within the node
// capacities and contexts it sizes for them, and the load-time ceiling
// passes the last count that fits and refuses the next one with its
// message.
#include "depth_kit.hpp"

#include "arch/canary_qwen/canary_qwen.hpp"
#include "arch/cohere/cohere.hpp"
#include "arch/funasr_nano/funasr_nano.hpp"
#include "arch/gigaam/gigaam.hpp"
#include "arch/granite/granite.hpp"
#include "arch/granite5_ctc/granite5_ctc.hpp"
#include "arch/granite_nar/granite_nar.hpp"
#include "arch/medasr/medasr.hpp"
#include "arch/moss/moss.hpp"
#include "arch/parakeet/parakeet.hpp"
#include "arch/qwen3_asr/qwen3_asr.hpp"
#include "arch/sortformer/sortformer.hpp"
#include "arch/whisper/whisper.hpp"
#include "graph_helpers.hpp"
#include "kit/canary_qwen_scripted/canary_qwen_scripted.hpp"
#include "kit/canary_scripted/canary_scripted.hpp"
#include "kit/chat_scripted/chat_scripted.hpp"
#include "kit/cohere_scripted/cohere_scripted.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/granite5_ctc_gguf.hpp"
#include "kit/engine/granite_nar_gguf.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/sortformer_gguf.hpp"
#include "kit/gigaam_scripted/gigaam_scripted.hpp"
#include "kit/granite_scripted/granite_scripted.hpp"
#include "kit/medasr_scripted/medasr_scripted.hpp"
#include "kit/parakeet_scripted/parakeet_scripted.hpp"
#include "kit/whisper_scripted/whisper_scripted.hpp"
#include "roles.hpp"
#include "transcribe.h"

#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace depthkit;

// Only the block count departs from the scripted fixture, so a deep file and a shallow one share
// script and head and should give the same text. The single int argument lets the function stand
// directly as a row's file maker.
testkit::GgufBuilder gigaam_file(int blocks) {
  testkit::GigaamFixture f = testkit::gigaam_script_fixture(testkit::GigaamHead::kCtc);
  f.layers = blocks;
  return testkit::gigaam_scripted_gguf(testkit::GigaamHead::kCtc, testkit::GigaamScript::kPrivetMir, f);
}

// The script's own defaults hold for everything but the layer count, so depth is the one
// difference between the two files a row compares.
testkit::GgufBuilder medasr_file(int blocks) {
  testkit::MedAsrScript s;
  s.n_layers = blocks;
  return testkit::medasr_scripted_gguf(s);
}

// Only the decoder is deepened here; the encoder keeps the fixture's default depth. The deep run
// therefore exercises the decoder graphs, not the encoder ones.
testkit::GgufBuilder qwen3_file(int layers) {
  testkit::Qwen3AsrFixture f;
  f.dec_layers = layers;
  return testkit::qwen3_asr_scripted_gguf(testkit::Qwen3AsrScript::kHelloWorld, f);
}

testkit::GgufBuilder funasr_file(int layers) {
  testkit::FunAsrNanoFixture f;
  f.dec_layers = layers;
  return testkit::funasr_nano_scripted_gguf(testkit::FunAsrNanoScript::kHelloWorld, f);
}

// As with the other chat decoders only dec_layers changes, but the script is kSpeakers, so the
// text compared is that script's and not the hello-world one.
testkit::GgufBuilder moss_file(int layers) {
  testkit::MossFixture f;
  f.dec_layers = layers;
  return testkit::moss_scripted_gguf(testkit::MossScript::kSpeakers, f);
}

// Deep rows that finish in a few seconds.
TEST(DeepFiles, EncoderFamiliesRunTheirText) {
  // The braced list keeps its rows alive for the whole loop, so binding each by reference is fine.
  // Gigaam runs at two depths, 130 and 180, and medasr at 180 alone.
  for (const Row& r : {Row{"gigaam", gigaam_file, 130, 16000}, Row{"gigaam", gigaam_file, 180, 16000},
                       Row{"medasr", medasr_file, 180, 16000}})
    expect_deep_matches_shallow(r);
}

// A thousand decoder layers take some ten seconds a family.
TEST(DeepFilesSlow, ChatDecodersRunTheirText) {
  // Each row builds its files from the functions above, so 1000 is the decoder count alone. The
  // sizes have to grow with it: by the rule checked in BudgetsAndContexts, 1000 layers at 96 nodes
  // each already pass a floor of 8192.
  for (const Row& r : {Row{"qwen3_asr", qwen3_file, 1000, 16000}, Row{"funasr_nano", funasr_file, 1000, 16000},
                       Row{"moss", moss_file, 1000, 24000}})
    expect_deep_matches_shallow(r);
}

// The encoder graphs of a deep file, batched with masks (the largest form),
// on contexts of the sizes the family computes.
TEST(DeepFiles, EncoderGraphsStayWithinTheirSizes) {
  // Depths 1 and 2 check that small files fit the sizes computed for them, and 180 checks that the
  // sizes grow fast enough with the block count.
  for (int blocks : {1, 2, 180}) {
    SCOPED_TRACE(blocks);
    {
      // Declared before the model so that it records the load, and so that it is destroyed after
      // the model, since locals go in reverse order.
      testkit::LogCapture log;
      Loaded m(gigaam_file(blocks));
      // A fatal assert, because everything below reads the loaded model. The captured log is
      // printed with the failure to show why the load was refused.
      ASSERT_EQ(m.load_status, 0) << log.dump();
      // The loader hands back a base pointer. The cast gives null for a model of another family,
      // and the assert after it stops the test before hparams or weights are read.
      const auto* g = dynamic_cast<const transcribe::gigaam::GigaamModel*>(m.model);
      ASSERT_NE(g, nullptr);
      // The context gets the family's own budget and not a generous size picked by the test. A
      // budget that falls behind the graph then shows up here instead of in a real run.
      ggml_context* ctx = transcribe::new_graph_context(transcribe::gigaam::encoder_budget(g->hparams), nullptr);
      const auto eg = transcribe::gigaam::build_encoder_graph(ctx, g->weights, g->hparams, 64, "CPU", 2, true);
      // The graph lives in ctx's memory, so this check has to come before ggml_free. It compares
      // one graph with three limits: the context, the node capacity and the scheduler size.
      expect_within(ctx, eg.graph, transcribe::gigaam::encoder_graph_nodes(g->hparams),
                    transcribe::gigaam::encoder_sched_size(g->hparams));
      ggml_free(ctx);
    }
    {
      testkit::LogCapture log;
      Loaded m(medasr_file(blocks));
      ASSERT_EQ(m.load_status, 0) << log.dump();
      const auto* md = dynamic_cast<const transcribe::medasr::MedAsrModel*>(m.model);
      ASSERT_NE(md, nullptr);
      // The same steps as for gigaam, with medasr's own budget, node and scheduler functions. Each
      // family sizes its graphs separately, so one passing says nothing about the other.
      ggml_context* ctx = transcribe::new_graph_context(transcribe::medasr::encoder_budget(md->hparams), nullptr);
      const auto eg = transcribe::medasr::build_encoder_graph(ctx, md->weights, md->hparams, 64, "CPU", 2, true);
      expect_within(ctx, eg.graph, transcribe::medasr::encoder_graph_nodes(md->hparams),
                    transcribe::medasr::encoder_sched_size(md->hparams));
      ggml_free(ctx);
    }
  }
}

// The sizing rule itself: floors for ordinary depths, growth past them,
// and counts that do not fit.
TEST(GraphCeiling, BudgetsAndContexts) {
  using transcribe::graph_context_mib;
  using transcribe::graph_node_budget;
  // Two layers need 2 * 96 + 256 = 448 nodes, which is below the floor, so the floor of 8192 is
  // the answer.
  EXPECT_EQ(graph_node_budget(8192, 2, 96, 256), 8192);
  // 1000 * 96 + 256 = 96256 is above the floor, so the computed count wins.
  EXPECT_EQ(graph_node_budget(8192, 1000, 96, 256), 96256);
  // Half of INT64_MAX times 96 does not fit in 64 bits. The result must stick at INT64_MAX,
  // because a wrapped product could look like a small count and slip under the ceiling.
  EXPECT_EQ(graph_node_budget(0, INT64_MAX / 2, 96, 256), INT64_MAX);
  // A negative layer count is taken as zero, which leaves the fixed 256. Plain arithmetic would
  // give -5 * 96 + 256 = -224, and the floor of 0 would then win.
  EXPECT_EQ(graph_node_budget(0, -5, 96, 256), 256);
  // 8192 nodes fit in the 16 MiB floor, so ordinary depths keep that size.
  EXPECT_EQ(graph_context_mib(8192, 16), 16);
  // With a floor of only 1 MiB the answer comes from the node count itself. The two bounds after
  // it keep the context for the largest permitted graph above 100 MiB and below 256 MiB.
  const int mib = graph_context_mib(transcribe::kGraphNodeCeiling, 1);
  EXPECT_GT(mib, 100);
  EXPECT_LT(mib, 256);
  // A size that cannot be expressed in the result saturates at INT32_MAX instead of wrapping to a
  // small or negative context.
  EXPECT_EQ(graph_context_mib(INT64_MAX, 1), INT32_MAX);
  // A negative node count is treated as one that does not fit and also gives INT32_MAX. This
  // differs from graph_node_budget, where a negative layer count falls back to zero.
  EXPECT_EQ(graph_context_mib(-1, 1), INT32_MAX);
}

// Each family's load-time check at its edge.
TEST(GraphCeiling, EveryFamilyAtItsEdge) {
  // Pairs a name for failure messages with a function from layer count to node count, so one edge
  // check serves families whose formulas take different arguments.
  struct Family {
    const char* tag;
    std::function<int64_t(int64_t)> nodes;  // the largest graph's nodes for a count
  };
  const Family families[] = {
      {"gigaam",
       [](int64_t n) {
         // Default hyperparameters with just the count replaced: no file is loaded, so the edge
         // can be probed at counts far too large to build.
         transcribe::gigaam::GigaamHParams hp;
         hp.n_layers = static_cast<uint32_t>(n);
         return transcribe::gigaam::encoder_graph_nodes(hp);
       }},
      {"medasr",
       [](int64_t n) {
         transcribe::medasr::MedAsrHParams hp;
         hp.n_layers = static_cast<int32_t>(n);
         return transcribe::medasr::encoder_graph_nodes(hp);
       }},
      {"qwen3_asr", [](int64_t n) { return transcribe::chat_prefill_nodes(n); }},
      {"qwen3_asr encoder", [](int64_t n) { return transcribe::qwen3_asr::encoder_graph_nodes(n); }},
      {"moss", [](int64_t n) { return transcribe::moss::prefill_graph_nodes(n); }},
      {"moss encoder", [](int64_t n) { return transcribe::moss::encoder_graph_nodes(n); }},
      {"funasr_nano",
       [](int64_t n) {
         // The encoder's block count is pinned at 2, so the decoder count is what moves the result
         // as n grows.
         transcribe::funasr_nano::FunAsrNanoHParams hp;
         hp.n_blocks = 2;
         hp.dec_n_layers = static_cast<int32_t>(n);
         return transcribe::funasr_nano::largest_graph_nodes(hp, nullptr);
       }},
  };
  // A family may appear twice, as qwen3_asr and moss do, because its encoder and decoder have
  // separate node formulas and each has its own edge.
  for (const Family& f : families) expect_ceiling_edge(f.tag, f.nodes);
}

// --- the FastConformer families and Whisper ----------------------------------
// Their encoder blocks and decoder layers each come from the file; every
// row below crashed the process before the sizes followed the counts.

testkit::GgufBuilder parakeet_file(const char* head, int blocks) {
  // The head is a parameter because the same encoder is run under several of them: "ctc" and "tdt"
  // in the text test, "ctc" again in the graph test.
  testkit::ParakeetScript s;
  s.head = head;
  s.layers = blocks;
  return testkit::parakeet_scripted_gguf(s);
}

// The encoder count comes first and the decoder count second. encoder_row and decoder_row rely on
// that order in every two-count builder passed to them; swapped arguments would still compile and
// deepen the wrong part.
testkit::GgufBuilder cohere_file(int blocks, int layers) {
  testkit::CohereFixture f = testkit::cohere_script_fixture();
  f.encoder.layers = blocks;
  f.dec_layers = layers;
  return testkit::cohere_scripted_gguf(testkit::CohereScript::kHelloWorld, f);
}

testkit::GgufBuilder canary_file(int blocks, int layers) {
  testkit::CanaryFixture f = testkit::canary_script_fixture();
  f.encoder.layers = blocks;
  f.dec_layers = layers;
  return testkit::canary_scripted_gguf(testkit::CanaryScript::kHelloWorld, f);
}

testkit::GgufBuilder canary_qwen_file(int blocks, int layers) {
  testkit::CanaryQwenFixture f;
  f.encoder.layers = blocks;
  f.dec_layers = layers;
  return testkit::canary_qwen_scripted_gguf(testkit::CanaryQwenScript::kHelloWorld, f);
}

// Both counts sit in the fixture inside the script, so the hello-world script itself stays the
// same at every depth.
testkit::GgufBuilder whisper_file(int enc_layers, int dec_layers) {
  testkit::WhisperScript s = testkit::hello_world_script();
  s.fixture.enc_layers = enc_layers;
  s.fixture.dec_layers = dec_layers;
  return testkit::whisper_scripted_gguf(s);
}

// The two counts are encoder blocks and transformer layers. This builder is not used in text rows:
// a diarizer gives frames and probabilities, so its tests call it directly.
testkit::GgufBuilder sortformer_file(int blocks, int tf_layers) {
  testkit::SortformerFixture f = testkit::sortformer_fixture(2);
  f.enc.layers = blocks;
  f.tf_layers = tf_layers;
  return testkit::sortformer_gguf(f);
}

// The encoder rows deepen the encoder over a 2-layer decoder, the decoder
// rows the decoder over a 2-block encoder.
Row encoder_row(const char* name, testkit::GgufBuilder (*file)(int, int), int deep) {
  // The lambda copies the function pointer, so the row stays usable after this function returns.
  // For a depth of 130 it calls file(130, 2).
  return Row{name, [file](int n) { return file(n, 2); }, deep, 16000};
}
Row decoder_row(const char* name, testkit::GgufBuilder (*file)(int, int), int deep) {
  // The mirror of encoder_row: a depth of 300 calls file(2, 300), so a failure in one of the two
  // rows points at the part that was deepened.
  return Row{name, [file](int n) { return file(2, n); }, deep, 16000};
}

TEST(DeepFiles, FastConformerEncodersAndWhisperRunTheirText) {
  // Parakeet files have one layer count, so their rows use plain lambdas, one for each head.
  // Whisper is the family deepened on both sides here, in separate rows.
  for (const Row& r : {Row{"parakeet ctc", [](int n) { return parakeet_file("ctc", n); }, 130, 16000},
                       Row{"parakeet tdt", [](int n) { return parakeet_file("tdt", n); }, 130, 16000},
                       encoder_row("cohere encoder", cohere_file, 130), encoder_row("canary encoder", canary_file, 130),
                       encoder_row("canary_qwen encoder", canary_qwen_file, 130),
                       encoder_row("whisper encoder", whisper_file, 300),
                       decoder_row("whisper decoder", whisper_file, 300)})
    expect_deep_matches_shallow(r);
}

// Three hundred decoder layers take some seconds a family, a thousand more.
TEST(DeepFilesSlow, EncoderDecoderFamiliesRunTheirText) {
  // The cohere encoder, already run at 130 blocks in the faster test, is repeated at 300 here.
  for (const Row& r : {decoder_row("cohere decoder", cohere_file, 300), decoder_row("canary decoder", canary_file, 300),
                       decoder_row("canary_qwen decoder", canary_qwen_file, 1000),
                       encoder_row("cohere encoder", cohere_file, 300)})
    expect_deep_matches_shallow(r);
}

// The stream's text of a cache-aware Parakeet file fed in 100 ms pieces.
Outcome stream_file(const testkit::GgufBuilder& b) {
  testkit::LogCapture log;
  Loaded m(b);
  // An EXPECT and not an ASSERT, because a fatal assert returns without a value and this function
  // must return an Outcome. The null check on the session below does the stopping instead.
  EXPECT_EQ(m.load_status, 0) << log.dump();
  if (m.session == nullptr) return {};
  // The length must stay a multiple of the 1600-sample piece, since every feed passes a full 1600
  // samples from its offset. 32000 samples make exactly 20 feeds.
  const std::vector<float> pcm = audio(32000);
  Outcome o;
  // The status is carried through begin, feed and finalize, and each later step runs only while it
  // is 0. The first failure is therefore the one reported, not a follow-up error from a stream
  // that had already stopped.
  o.status = transcribe_stream_begin(m.session, nullptr, nullptr);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  for (size_t at = 0; o.status == 0 && at < pcm.size(); at += 1600)
    o.status = transcribe_stream_feed(m.session, pcm.data() + at, 1600, &u);
  // Finalize has to come before the text is read, so that the result covers the whole clip and not
  // just what the last feed had settled.
  if (o.status == 0) o.status = transcribe_stream_finalize(m.session, &u);
  EXPECT_EQ(o.status, 0) << log.dump();
  // A null result becomes empty text, which the caller's non-empty check on the shallow run then
  // catches.
  o.text = transcribe_result_text(m.session) != nullptr ? transcribe_result_text(m.session) : "";
  return o;
}

TEST(DeepFiles, ParakeetStreamsRunTheirText) {
  for (const char* style : {"cache_aware", "buffered"}) {
    SCOPED_TRACE(style);
    // Builds the same rnnt script for the current stream style at any depth, so within one pass of
    // the loop the two files differ only in their block count.
    auto file = [style](int blocks) {
      testkit::ParakeetScript s;
      s.head = "rnnt";
      s.stream_style = style;
      s.layers = blocks;
      return testkit::parakeet_scripted_gguf(s);
    };
    const Outcome shallow = stream_file(file(2));
    ASSERT_EQ(shallow.status, 0);
    // Without this check two empty texts would compare equal and the test would pass having proved
    // nothing.
    ASSERT_FALSE(shallow.text.empty());
    const Outcome deep = stream_file(file(130));
    EXPECT_EQ(deep.status, 0);
    EXPECT_EQ(deep.text, shallow.text);
  }
}

// Random weights: a deep diarizer gives as many frames as a shallow one,
// every probability within [0, 1].
TEST(DeepFiles, SortformerDiarizesDeepFiles) {
  // This test loads its models directly instead of through Loaded, so it sets up the backends
  // itself before the first load.
  init_cpu_backends();
  // One clip serves all three runs. The frame counts can be compared only because the audio is the
  // same.
  const std::vector<float> pcm = audio(16000);
  // Writes a file with the given depths, loads it, diarizes the shared clip and returns the frame
  // count. It uses EXPECT throughout, as a fatal assert cannot return from a lambda that yields a
  // value.
  auto diarize = [&](int blocks, int tf_layers) {
    SCOPED_TRACE(testing::Message() << blocks << " blocks, " << tf_layers << " transformer layers");
    testkit::LogCapture log;
    testkit::TempFolder dir;
    const std::string path = sortformer_file(blocks, tf_layers).write(dir.file("deep.gguf")).string();
    transcribe_model* model = nullptr;
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = TRANSCRIBE_BACKEND_CPU;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &lp, &model), 0) << log.dump();
    transcribe::DiarizationOutput out;
    transcribe_diarize_session* s = nullptr;
    // The null check comes first, so a failed load never reaches the session call. In that case
    // the clean-up below still runs.
    if (model != nullptr && transcribe::diarize_session_open(model, 1, &s) == 0) {
      EXPECT_EQ(transcribe::sortformer::kDiarizeOps.diarize(s, pcm.data(), static_cast<int64_t>(pcm.size()), nullptr,
                                                            out),
                0)
          << log.dump();
    }
    // The session goes before the model it was opened on. It is still null when no session was
    // opened, and deleting null does nothing.
    delete s;
    transcribe_model_free(model);
    // Written as one condition that must hold, so a NaN fails too: both comparisons with NaN are
    // false.
    for (float p : out.probs) EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
    return out.n_frames;
  };
  // The baseline of 2 blocks and 1 transformer layer. The two runs after it change one count each,
  // so a mismatch tells which part broke.
  const int frames = diarize(2, 1);
  ASSERT_GT(frames, 0);
  // Random weights give different probabilities at each depth, so the values cannot be compared
  // between files; the number of frames can.
  EXPECT_EQ(diarize(130, 1), frames);
  EXPECT_EQ(diarize(2, 300), frames);
}

// The largest graphs of deep files (batched with masks where the family
// batches) on contexts of the sizes the families compute.
TEST(DeepFiles, FastConformerAndWhisperGraphsStayWithinTheirSizes) {
  constexpr size_t kMiB = size_t{1} << 20;
  for (int depth : {1, 2, 130}) {
    SCOPED_TRACE(depth);
    {
      testkit::LogCapture log;
      Loaded m(parakeet_file("ctc", depth));
      ASSERT_EQ(m.load_status, 0) << log.dump();
      const auto* p = dynamic_cast<const transcribe::parakeet::ParakeetModel*>(m.model);
      ASSERT_NE(p, nullptr);
      ggml_context* ctx = transcribe::new_graph_context(transcribe::parakeet::encoder_budget(p->hparams, 4), nullptr);
      // A batch of two with padding masks is requested through the options here, where gigaam and
      // medasr take the same choices as plain arguments.
      transcribe::parakeet::EncoderGraphOptions opt;
      opt.backend_name = "CPU";
      opt.batch = 2;
      opt.pad_masks = true;
      const auto g = transcribe::parakeet::build_encoder_graph(ctx, p->weights, p->hparams, 64, opt);
      expect_within(ctx, g.graph, transcribe::parakeet::encoder_graph_nodes(p->hparams),
                    transcribe::parakeet::session_sched_size(*p));
      ggml_free(ctx);
    }
    {
      testkit::LogCapture log;
      Loaded m(cohere_file(depth, depth));
      ASSERT_EQ(m.load_status, 0) << log.dump();
      const auto* c = dynamic_cast<const transcribe::cohere::CohereModel*>(m.model);
      ASSERT_NE(c, nullptr);
      const auto& hp = c->hparams;
      // compute_ctx_mib gives mebibytes while ggml_init wants bytes, hence the factor. The final
      // true is no_alloc: the context holds tensor and graph records but no tensor data, so its
      // size depends on node count and not on tensor shapes.
      ggml_init_params ip{transcribe::cohere::compute_ctx_mib(hp.encoder, hp.dec_n_layers, 8) * kMiB, nullptr, true};
      ggml_context* ctx = ggml_init(ip);
      const auto g = transcribe::cohere::build_encoder_graph(ctx, *c, 64, transcribe::kKvCastAuto, false, "CPU");
      // Only the encoder graph is built, yet the scheduler size is computed from both the encoder
      // and the decoder depth, because it takes both counts.
      expect_within(ctx, g.graph, transcribe::cohere::encoder_graph_nodes(hp.encoder),
                    transcribe::cohere::sched_size(hp.encoder, hp.dec_n_layers));
      ggml_free(ctx);
    }
    {
      testkit::LogCapture log;
      testkit::TempFolder dir;
      transcribe_model* model = nullptr;
      init_cpu_backends();
      // Both counts are deepened together, so the single chunk graph has to carry the extra
      // encoder blocks and the extra transformer layers at once.
      const std::string path = sortformer_file(depth, depth).write(dir.file("deep.gguf")).string();
      ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), 0) << log.dump();
      const auto* sf = dynamic_cast<const transcribe::sortformer::SortformerModel*>(model);
      ASSERT_NE(sf, nullptr);
      const auto& net = sf->net;
      ggml_context* ctx =
          transcribe::new_graph_context(transcribe::sortformer::chunk_graph_budget(net.hparams, 0), nullptr);
      const auto g = transcribe::sortformer::build_chunk_graph(ctx, net.hparams, net.encoder, net.weights, net.head,
                                                               "CPU", 32);
      expect_within(ctx, g.graph, transcribe::sortformer::graph_nodes(net.hparams),
                    transcribe::sortformer::sched_size(net.hparams));
      ggml_free(ctx);
      transcribe_model_free(model);
    }
    {
      testkit::LogCapture log;
      Loaded m(whisper_file(depth, depth));
      ASSERT_EQ(m.load_status, 0) << log.dump();
      const auto* w = dynamic_cast<const transcribe::whisper::WhisperModel*>(m.model);
      ASSERT_NE(w, nullptr);
      // Each pass makes its own context, so the encoder graph cannot use up room that the decoder
      // graph is measured against.
      for (bool decoder : {false, true}) {
        ggml_init_params ip{transcribe::whisper::compute_ctx_bytes(w->hparams, (decoder ? 16 : 8) * kMiB), nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        // Only the graph pointer is kept from the builder's temporary result. It stays valid
        // because the graph itself is stored in ctx, which is freed after the check.
        ggml_cgraph* built = decoder ? transcribe::whisper::build_decoder(ctx, w->weights, w->hparams, 8, 50, false).graph
                                     : transcribe::whisper::build_encoder(ctx, w->weights, w->hparams, 100, false).graph;
        expect_within(ctx, built, static_cast<int64_t>(transcribe::whisper::graph_nodes(w->hparams, 8192)),
                      static_cast<int64_t>(transcribe::whisper::sched_size(w->hparams)));
        ggml_free(ctx);
      }
    }
  }
}

TEST(GraphCeiling, FastConformerFamiliesAndWhisperAtTheirEdge) {
  namespace tr = transcribe;
  expect_ceiling_edge("parakeet", [](int64_t n) {
    tr::parakeet::ParakeetHParams hp;
    hp.n_layers = static_cast<int32_t>(n);
    return tr::parakeet::encoder_graph_nodes(hp);
  });
  expect_ceiling_edge("cohere encoder", [](int64_t n) {
    tr::FastConformerHParams hp;
    hp.n_layers = static_cast<int32_t>(n);
    return tr::cohere::encoder_graph_nodes(hp);
  });
  expect_ceiling_edge("cohere decoder", [](int64_t n) { return tr::cohere::decoder_graph_nodes(n); });
  expect_ceiling_edge("sortformer", [](int64_t n) {
    // Two counts feed this formula. The encoder is held at 2, so the edge found is that of the
    // transformer layers, and the refusal test below uses the same split.
    tr::sortformer::SortformerHParams hp;
    hp.enc_n_layers = 2;
    hp.tf_n_layers = static_cast<int32_t>(n);
    return tr::sortformer::graph_nodes(hp);
  });
  // The encoder is held at 2 layers, so the edge is the decoder's. The cast brings the result to
  // the int64_t that the edge check works in.
  expect_ceiling_edge("whisper", [](int64_t n) {
    tr::whisper::WhisperHParams hp;
    hp.enc_n_layers = 2;
    hp.dec_n_layers = static_cast<int32_t>(n);
    return static_cast<int64_t>(tr::whisper::graph_nodes(hp, 16384));
  });
}

// A file one transformer layer past the ceiling is refused at load.
TEST(DeepFilesSlow, SortformerFileBeyondTheCeilingIsRefused) {
  init_cpu_backends();
  transcribe::sortformer::SortformerHParams hp;
  hp.enc_n_layers = 2;
  // Counts up from one layer until the node count first exceeds the ceiling. A graph exactly at
  // the ceiling is still allowed, so the loop ends on the smallest count that must be refused.
  hp.tf_n_layers = 1;
  while (transcribe::sortformer::graph_nodes(hp) <= transcribe::kGraphNodeCeiling) ++hp.tf_n_layers;
  testkit::LogCapture log;
  testkit::TempFolder dir;
  // The file's 2 encoder blocks must match hp.enc_n_layers above; otherwise the count found by the
  // loop would not be the edge for this file.
  const std::string path = sortformer_file(2, hp.tf_n_layers).write(dir.file("deep.gguf")).string();
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(model, nullptr);
  // On the expected path the model is null here. The call matters when the load wrongly succeeds,
  // so that the model is still released.
  transcribe_model_free(model);
  // The message has to name the encoder blocks and transformer layers together, hence the + 2,
  // along with the node count that went over.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      ceiling_message("sortformer", hp.tf_n_layers + 2, transcribe::sortformer::graph_nodes(hp))))
      << log.dump();
}

// --- The Granite families -----------------------------------------------------
// One part deep at a time. The scripted Granite decoder ignores the audio
// embeddings, so no encoder or projector depth changes its text; the
// scripted Granite NAR and Granite CTC layers pass a normalised copy of
// their input (the NAR decoder's layers an exact one), so depth keeps their
// text too.

testkit::GgufBuilder granite_file(int enc, int prj, int dec) {
  // The argument order is encoder, projector, decoder, the same as in granite_nar_file. All three
  // are ints, so a swapped pair would compile and deepen the wrong part.
  testkit::GraniteFixture f = testkit::granite_scripted_fixture();
  f.enc_layers = enc;
  f.prj_layers = prj;
  f.dec_layers = dec;
  return testkit::granite_scripted_gguf(testkit::GraniteScript::kHelloWorld, f);
}

testkit::GgufBuilder granite_nar_file(int enc, int prj, int dec) {
  testkit::GraniteNarFixture f = testkit::granite_nar_scripted_fixture();
  f.enc_layers = enc;
  f.prj_layers = prj;
  f.dec_layers = dec;
  return testkit::granite_nar_gguf(f);
}

testkit::GgufBuilder granite5_ctc_file(int layers) {
  testkit::Granite5CtcFixture f = testkit::granite5_ctc_scripted_fixture();
  f.n_layers = layers;
  return testkit::granite5_ctc_scripted_gguf(f);
}

// Carries a clip function where Row carries a number, because the NAR and CTC fixtures come with
// clips of their own.
struct GraniteRow {
  const char* name;
  std::function<testkit::GgufBuilder(int)> file;
  int deep;  // the depth the fixed graph sizes could not hold
  std::vector<float> (*clip)();
};

// Wraps audio so that it takes no arguments, as the clip pointer in GraniteRow requires.
std::vector<float> granite_clip() { return audio(16000); }
std::vector<float> nar_clip() { return testkit::granite_nar_tone_clip(); }
std::vector<float> ctc_clip() { return testkit::granite5_ctc_hello_world_clip(); }

TEST(DeepFiles, GraniteFamiliesRunTheirText) {
  // One position in each lambda takes n and the others stay fixed. granite_nar_file(4, n, 2), for
  // instance, deepens the projector between a 4-layer encoder and a 2-layer decoder.
  const GraniteRow rows[] = {
      {"granite projector", [](int n) { return granite_file(2, n, 2); }, 130, granite_clip},
      {"granite_nar encoder", [](int n) { return granite_nar_file(n, 1, 2); }, 300, nar_clip},
      {"granite_nar projector", [](int n) { return granite_nar_file(4, n, 2); }, 130, nar_clip},
      {"granite5_ctc", granite5_ctc_file, 300, ctc_clip},
  };
  // The clip is made here, when its row runs, and the same samples go to both the shallow and the
  // deep file.
  for (const GraniteRow& r : rows) expect_deep_twin(r.name, r.file, r.deep, r.clip());
}

// Each of these takes some seconds on a busy machine.
TEST(DeepFilesSlow, GraniteFamiliesRunTheirText) {
  const GraniteRow rows[] = {
      {"granite encoder", [](int n) { return granite_file(n, 1, 2); }, 300, granite_clip},
      {"granite decoder", [](int n) { return granite_file(2, 1, n); }, 300, granite_clip},
      {"granite_nar decoder", [](int n) { return granite_nar_file(4, 1, n); }, 1000, nar_clip},
  };
  for (const GraniteRow& r : rows) expect_deep_twin(r.name, r.file, r.deep, r.clip());
}

// A 32-wide decoder keeps deep files small.
template <class Fixture>
void narrow_decoder(Fixture& f) {
  // The widths must agree: 2 heads of 16 make the hidden size of 32, and the single key-value head
  // is shared by both. Being a template, it serves any fixture with these field names, here the
  // Granite and Granite NAR ones.
  f.dec_hidden = 32;
  f.dec_heads = 2;
  f.dec_kv_heads = 1;
  f.dec_head_dim = 16;
  f.dec_ffn = 32;
}

// Every graph of the Granite families built for a deep file: within the
// node capacity its builder gives it, the scheduler's size and the
// metadata context of its nodes. Loading files of 300 layers in each part
// takes some seconds.
TEST(DeepFilesSlow, GraniteGraphsStayWithinTheirSizes) {
  namespace gr = transcribe::granite;
  namespace gn = transcribe::granite_nar;
  namespace g5 = transcribe::granite5_ctc;
  for (int n : {2, 300}) {
    SCOPED_TRACE(n);
    {
      // A plain fixture is enough, without a script: the graphs are built and measured but never
      // run for their text.
      testkit::GraniteFixture f;
      f.enc_layers = f.prj_layers = f.dec_layers = n;
      narrow_decoder(f);
      testkit::LogCapture log;
      Loaded m(testkit::granite_gguf(f));
      ASSERT_EQ(m.load_status, 0) << log.dump();
      const auto* g = dynamic_cast<const gr::GraniteModel*>(m.model);
      ASSERT_NE(g, nullptr);
      const gr::GraniteHparams& hp = g->hparams;
      const gr::GraniteWeights& w = g->weights;
      // One scheduler size covers the whole model, so every graph below, from encoder to batched
      // step, is held to this same number as well as to its own node capacity.
      const int64_t sched = gr::sched_graph_size(hp);
      expect_in_context(gr::encoder_graph_nodes(n), sched,
                        [&](ggml_context* c) { return gr::build_encoder_graph(c, w.enc, hp, 64).graph; });
      expect_in_context(gr::projector_graph_nodes(n), sched,
                        [&](ggml_context* c) { return gr::build_projector_graph(c, w.proj, hp, 64).graph; });
      transcribe::KvCache kv, batched;
      // The decoder graphs read and write a cache, so one must exist before they are built. It
      // needs n layers to match the file, and its 64 positions are the length given to the step
      // graphs below.
      ASSERT_TRUE(transcribe::kv_cache_init(kv, g->devices.primary, 64, hp.dec_head_dim, hp.dec_n_kv_heads, n,
                                            GGML_TYPE_F16));
      // The batched cache holds two sequences. The batched builders below are passed the same 2.
      ASSERT_TRUE(transcribe::kv_cache_init_batched(batched, g->devices.primary, 64, hp.dec_head_dim,
                                                    hp.dec_n_kv_heads, n, 2, GGML_TYPE_F16));
      // The soft-max forms hold the most nodes.
      expect_in_context(gr::prefill_graph_nodes(n), sched, [&](ggml_context* c) {
        return gr::build_decoder_graph(c, w.dec, hp, kv, 20, 8, 6, 6, false).graph;
      });
      expect_in_context(gr::step_graph_nodes(n), sched,
                        [&](ggml_context* c) { return gr::build_step_graph(c, w.dec, hp, kv, 64, false).graph; });
      // Batched and single prefill share one capacity function, so prefill_graph_nodes has to
      // cover the larger of the two forms. The same goes for step_graph_nodes.
      expect_in_context(gr::prefill_graph_nodes(n), sched, [&](ggml_context* c) {
        return gr::build_prefill_graph_batched(c, w.dec, hp, batched, 20, 8, 2, true).graph;
      });
      expect_in_context(gr::step_graph_nodes(n), sched, [&](ggml_context* c) {
        return gr::build_step_graph_batched(c, w.dec, hp, batched, 64, 2, true).graph;
      });
      // The caches are released only after the last graph that refers to their tensors has been
      // checked, and while the model whose device they were created on is still alive.
      transcribe::kv_cache_free(kv);
      transcribe::kv_cache_free(batched);
    }
    {
      testkit::GraniteNarFixture f;
      f.enc_layers = f.prj_layers = f.dec_layers = n;
      narrow_decoder(f);
      testkit::LogCapture log;
      Loaded m(testkit::granite_nar_gguf(f));
      ASSERT_EQ(m.load_status, 0) << log.dump();
      const auto* g = dynamic_cast<const gn::GraniteNarModel*>(m.model);
      ASSERT_NE(g, nullptr);
      const gn::GraniteNarHparams& hp = g->hparams;
      const gn::GraniteNarWeights& w = g->weights;
      const int64_t sched = gn::sched_graph_size(hp);
      // This capacity depends on the number of layer indices as well as on depth, so it is read
      // from the loaded hyperparameters instead of being assumed.
      expect_in_context(gn::encoder_graph_nodes(n, static_cast<int64_t>(hp.layer_indices.size())), sched,
                        [&](ggml_context* c) { return gn::build_encoder_graph(c, w.enc, hp, 64).graph; });
      expect_in_context(gn::projector_graph_nodes(n, hp.prj_num_encoder_layers), sched,
                        [&](ggml_context* c) { return gn::build_projector_graph(c, w.proj, hp, 64).graph; });
      // This decoder's builder takes no cache and has no separate step form, so a single graph
      // covers it.
      expect_in_context(gn::decoder_graph_nodes(n), sched, [&](ggml_context* c) {
        return gn::build_decoder_graph(c, w.dec, hp, 12, 9, false, true).graph;
      });
    }
    {
      testkit::Granite5CtcFixture f;
      f.n_layers = n;
      f.subsample_layers = {0, 1};
      testkit::LogCapture log;
      Loaded m(testkit::granite5_ctc_gguf(f));
      ASSERT_EQ(m.load_status, 0) << log.dump();
      const auto* g = dynamic_cast<const g5::Granite5CtcModel*>(m.model);
      ASSERT_NE(g, nullptr);
      // A batch of unequal lengths: the masked form.
      expect_in_context(g5::encoder_graph_nodes(n), g5::encoder_sched_size(n), [&](ggml_context* c) {
        // The longest of the three lengths equals the 64 frames the graph is built for; 37 and 21
        // fall short of it, which is what calls for masks.
        return g5::build_encoder_graph(c, g->weights, g->hparams, 64, {64, 37, 21}).graph;
      });
    }
  }
}

TEST(GraphCeiling, GraniteFamiliesAtTheirEdge) {
  namespace gr = transcribe::granite;
  namespace gn = transcribe::granite_nar;
  // A node function that takes a single count goes into the table directly. The two NAR formulas
  // need a second argument, so lambdas fix it at 2 and let only the depth vary.
  const std::pair<const char*, std::function<int64_t(int64_t)>> families[] = {
      {"granite encoder", gr::encoder_graph_nodes},
      {"granite projector", gr::projector_graph_nodes},
      {"granite decoder", gr::prefill_graph_nodes},
      {"granite_nar encoder", [](int64_t n) { return gn::encoder_graph_nodes(n, 2); }},
      {"granite_nar projector", [](int64_t n) { return gn::projector_graph_nodes(n, 2); }},
      {"granite_nar decoder", gn::decoder_graph_nodes},
      {"granite5_ctc", transcribe::granite5_ctc::encoder_graph_nodes},
  };
  for (const auto& [tag, nodes] : families) expect_ceiling_edge(tag, nodes);
}

}  // namespace

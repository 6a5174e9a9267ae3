// The diarizer's graphs against the naive reference, the chunk loop with
// both chunkings and its refusals, the whole stream against the reference
// driver, and the DIARIZE role through the role header.
#include "sortformer_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/sortformer_reference.hpp"
#include "threads.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace sortformer_test;
using testkit::GgufBuilder;
using testkit::Rows;
namespace sf = transcribe::sortformer;

// The fixture keeps alive what a loaded model depends on during a test. Members are destroyed in
// reverse order of declaration, so the scheduler goes first, then the model, and the temporary
// folder last; keep that order when adding a field.
class SortformerInference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }

  // The builder stays a member because the reference functions later read the same weights from
  // it. The returned reference points into `model`, so another call to load() ends its validity.
  // The checks are EXPECT rather than ASSERT because ASSERT needs a function that returns void.
  const SortformerModel& load(const testkit::SortformerFixture& f) {
    builder = testkit::sortformer_gguf(f);
    EXPECT_EQ(load_gguf(builder, dir, model), 0);
    EXPECT_NE(as_sortformer(model), nullptr);
    sched = make_sched(*as_sortformer(model));
    return *as_sortformer(model);
  }

  // Computes the graph after `upload` filled its inputs.
  void compute(ggml_cgraph* g, const std::function<void()>& upload) {
    // The scheduler may still hold the allocation of an earlier graph, and this helper runs twice
    // per case in the graph test, so it is reset before the next graph is allocated.
    ggml_backend_sched_reset(sched.get());
    transcribe::sched_set_n_threads(sched.get(), 1);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched.get(), g));
    // The upload has to come after the allocation: the contexts are created without data memory,
    // so an input tensor has nowhere to store values until the scheduler has placed it.
    upload();
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched.get(), g), GGML_STATUS_SUCCESS);
  }

  // Preset argument 0 gives the parameters the chunking tests count on: the traces show a core of
  // 4 output frames, or 32 mel frames, with one output frame of context on either side.
  SortformerStreamParams model_params(const SortformerModel& m) {
    SortformerStreamParams p;
    transcribe::sortformer_resolve_stream_params(p, m.net.hparams, 0);
    return p;
  }

  // Runs a whole stream on one thread over features stored mel-major, that is n_mels rows of n
  // values. A session is passed just where a test needs an abort callback; the default null runs
  // without one.
  transcribe_status stream(const SortformerModel& m, SortformerStreamState& st, const SortformerStreamParams& p,
                           const std::vector<float>& feats, int n_mels, int n, transcribe::SessionCore* s = nullptr) {
    return sf::stream_forward(st, m.net.hparams, m.net.encoder, m.net.weights, m.net.head, m.backend_name.c_str(),
                              sched.get(), 1, p, feats.data(), n_mels, n, s);
  }

  testkit::TempFolder dir;
  GgufBuilder builder;
  ModelPtr model;
  SchedPtr sched;
};

// The values are drawn as floats and widened to double, so flat() later returns exactly the same
// floats. The network under test and the double-precision reference therefore start from identical
// input.
Rows random_rows(int T, int D, uint32_t seed) {
  const std::vector<float> v = testkit::fastconformer_values(static_cast<size_t>(T * D), seed, 1.0f);
  Rows r(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(D)));
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < D; ++i) r[t][i] = v[static_cast<size_t>(t * D + i)];
  return r;
}

// Joins the rows frame after frame, which is the memory order of a ggml tensor whose first extent
// is the row width. Uploads and comparisons depend on this order.
std::vector<float> flat(const Rows& r) {
  std::vector<float> out;
  for (const auto& row : r)
    for (double v : row) out.push_back(static_cast<float>(v));
  return out;
}

// Crosses two matrix types with two attention paths, and checks first the complete network and
// then a single transformer layer. If both fail, the layer is the place to look first.
// Half-precision matrices get the wider bound of 2e-2 instead of 1e-4.
TEST_F(SortformerInference, ChunkGraphAndTransformerLayerMatchTheReference) {
  struct Case {
    ggml_type matrix;
    bool flash;
    double tolerance;
  };
  for (const Case c : {Case{GGML_TYPE_F32, true, 1e-4}, Case{GGML_TYPE_F32, false, 1e-4},
                       Case{GGML_TYPE_F16, true, 2e-2}, Case{GGML_TYPE_F16, false, 2e-2}}) {
    SCOPED_TRACE(std::string(ggml_type_name(c.matrix)) + (c.flash ? " flash" : " soft-max"));
    // The variable is set before the model is loaded and stays in force until the end of the
    // iteration, so loading and graph building see the same choice. The single layer further down
    // takes the choice as an argument instead.
    ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", c.flash ? std::nullopt : std::optional<std::string>("1"));
    testkit::SortformerFixture f = testkit::sortformer_fixture(4, c.matrix);
    f.enc.layers = 2;
    f.tf_layers = 2;
    const SortformerModel& m = load(f);
    const int T = 13, E = 16;
    const Rows x = random_rows(T, E, 3);
    // The last field asks for a context without tensor data, so the 32 MiB hold tensor and graph
    // descriptions alone. The data memory comes from the scheduler in compute().
    ggml_init_params ip{size_t{32} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    const sf::SortformerChunkGraph g =
        sf::build_chunk_graph(ctx, m.net.hparams, m.net.encoder, m.net.weights, m.net.head, "CPU", T);
    ASSERT_TRUE(g.ok());
    std::vector<float> table, scratch;
    // With 13 frames the distance between two frames runs from -12 to 12, so the table needs 2 *
    // 13 - 1 = 25 rows of 16 values, 400 floats in all.
    sf::rel_pos_table(table, scratch, 2 * T - 1, E);
    const std::vector<float> in = flat(x);
    compute(g.graph, [&] {
      ggml_backend_tensor_set(g.input, in.data(), 0, in.size() * sizeof(float));
      ggml_backend_tensor_set(g.pos_emb, table.data(), 0, table.size() * sizeof(float));
    });
    // The fixture has 4 speakers, so the result is 13 * 4 = 52 probabilities.
    std::vector<float> got(static_cast<size_t>(T * 4));
    ggml_backend_tensor_get(g.probs, got.data(), 0, got.size() * sizeof(float));
    EXPECT_LT(scaled_error(got, flat(testkit::sortformer_ref_network(builder, f, x))), c.tolerance);

    // One transformer layer on its own.
    ggml_free(ctx);
    ctx = ggml_init(ip);
    ggml_tensor* xin = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, T);
    // The input and output flags keep the graph allocator from reusing the memory of these tensors
    // for intermediate results, which would spoil the upload or the values read back.
    ggml_set_input(xin);
    // Takes the second layer, which is why the fixture asks for two; the reference below is given
    // the same index 1. A lookup that always used the first layer would show up here.
    ggml_tensor* y = sf::transformer_layer(ctx, m.net.head.layers[1], xin, 16, 2, T, c.flash);
    ggml_set_output(y);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    compute(graph, [&] { ggml_backend_tensor_set(xin, in.data(), 0, in.size() * sizeof(float)); });
    std::vector<float> layer(static_cast<size_t>(T * 16));
    ggml_backend_tensor_get(y, layer.data(), 0, layer.size() * sizeof(float));
    EXPECT_LT(scaled_error(layer, flat(testkit::sortformer_ref_transformer_layer(builder, f, 1, x))), c.tolerance);
    ggml_free(ctx);
  }
}

// Runs the same features through the engine and the naive driver, with one set of resolved
// parameters for both, so any difference comes from the computation or the cache handling.
TEST_F(SortformerInference, StreamMatchesTheReferenceDriver) {
  const testkit::SortformerFixture f = testkit::sortformer_fixture(2);
  const SortformerModel& m = load(f);
  int n_mels = 0, n = 0;
  const std::vector<float> feats = features(m, test_audio(10.0), n_mels, n);
  const SortformerStreamParams p = model_params(m);
  SortformerStreamState st;
  std::vector<sf::SortformerChunkTrace> trace;
  st.trace = &trace;
  ASSERT_EQ(stream(m, st, p, feats, n_mels, n), 0);
  std::vector<int> ref_T;
  const std::vector<float> want = testkit::sortformer_ref_stream(builder, f, feats, n_mels, n, p, &ref_T);
  // Proves that the stream was long enough to compress the speaker cache repeatedly; otherwise the
  // comparison below could pass without having tested that path.
  EXPECT_GT(st.cache.compress_count, 10);
  // One output frame for each started group of eight mel frames: 100 mel frames would give (100 +
  // 7) / 8 = 13.
  ASSERT_EQ(st.cache.out_frames, (n + 7) / 8);
  ASSERT_EQ(st.cache.out_probs.size(), want.size());
  ASSERT_EQ(trace.size(), ref_T.size());
  // The network length of each chunk is compared before the probabilities. A wrong length points
  // straight at the chunk where cache or queue went astray, while a wrong probability may be a
  // late consequence.
  for (size_t i = 0; i < trace.size(); ++i) ASSERT_EQ(trace[i].T, ref_T[i]) << i;
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(st.cache.out_probs[i], want[i], 1e-4) << i;
}

TEST_F(SortformerInference, ContextChunkingOnTheTrace) {
  const SortformerModel& m = load(testkit::sortformer_fixture(2));
  int n_mels = 0, n = 0;
  const std::vector<float> all = features(m, test_audio(1.0), n_mels, n);
  // The first 100 mel frames, mel-major.
  const int N = 100;
  std::vector<float> feats(static_cast<size_t>(n_mels * N));
  // The rows lie n values apart in the source and N apart in the copy, so the cut has to be made
  // row by row; a plain prefix would mix up the mel bands.
  for (int r = 0; r < n_mels; ++r)
    std::copy_n(all.begin() + r * n, N, feats.begin() + r * N);
  SortformerStreamState st;
  std::vector<sf::SortformerChunkTrace> trace;
  st.trace = &trace;
  ASSERT_EQ(stream(m, st, model_params(m), feats, n_mels, N), 0);
  ASSERT_EQ(trace.size(), 4u);
  // Cores are 32 mel frames long and contexts 8. Chunk 1 has core 32 to 64 and reads 24 to 72, 48
  // frames or 6 after subsampling. Chunk 2 would read to 104 but is clipped at 100: its 44 frames
  // round up to 6, and the 4 frames on the right still count as one context frame. The last core,
  // 96 to 100, has no right context and reads 12 frames, giving 2.
  const std::array<int, 4> begins = {0, 24, 56, 88}, ends = {40, 72, 100, 100}, lefts = {0, 1, 1, 1},
                           rights = {1, 1, 1, 0}, pres = {5, 6, 6, 2};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(trace[i].window_begin, begins[i]) << i;
    EXPECT_EQ(trace[i].window_end, ends[i]) << i;
    EXPECT_EQ(trace[i].left_frames, lefts[i]) << i;
    EXPECT_EQ(trace[i].right_frames, rights[i]) << i;
    EXPECT_EQ(trace[i].pre_frames, pres[i]) << i;
  }
  EXPECT_EQ(st.cache.out_frames, 13);  // 4 + 4 + 4 and a short last core of 1

  // Shorter than one chunk: one chunk without context, every frame output.
  trace.clear();
  // The used state is passed in again and its output count starts from zero: 20 mel frames round
  // up to 3 output frames, not 13 + 3.
  ASSERT_EQ(stream(m, st, model_params(m), feats, n_mels, 20), 0);
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].window_end, 20);
  EXPECT_EQ(trace[0].right_frames, 0);
  EXPECT_EQ(st.cache.out_frames, trace[0].pre_frames);
  EXPECT_EQ(st.cache.out_frames, 3);
}

TEST_F(SortformerInference, AlignedChunkingDropsAndSkips) {
  const SortformerModel& m = load(testkit::sortformer_fixture(2));
  int n_mels = 0, n = 0;
  const std::vector<float> all = features(m, test_audio(1.0), n_mels, n);
  // One frame more than the 52 that two chunks cover, so a third chunk starts although it can add
  // nothing new.
  const int N = 53;
  std::vector<float> feats(static_cast<size_t>(n_mels * N));
  for (int r = 0; r < n_mels; ++r) std::copy_n(all.begin() + r * n, N, feats.begin() + r * N);
  SortformerStreamParams p = model_params(m);
  p.left_context = p.right_context = 0;
  p.first_chunk_frames = 20;
  p.chunk_overlap_frames = 16;
  p.chunk_drop_frames = 3;
  SortformerStreamState st;
  std::vector<sf::SortformerChunkTrace> trace;
  st.trace = &trace;
  // The first chunk reads 20 frames, giving 3 output frames and no drop. The second starts at 20 -
  // 16 = 4 and reads 16 + 32 = 48 frames, giving 6, of which 3 are dropped. The third starts at 52
  // - 16 = 36 and reads 17 frames, giving 3, all dropped.
  ASSERT_EQ(stream(m, st, p, feats, n_mels, N), 0);
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].window_begin, 0);
  EXPECT_EQ(trace[0].window_end, 20);
  EXPECT_EQ(trace[0].dropped_frames, 0);
  EXPECT_EQ(trace[1].window_begin, 4);  // re-reads 16 frames
  EXPECT_EQ(trace[1].window_end, 52);
  EXPECT_EQ(trace[1].pre_frames, 6);
  EXPECT_EQ(trace[1].dropped_frames, 3);
  EXPECT_EQ(trace[2].window_begin, 36);
  EXPECT_EQ(trace[2].pre_frames, 3);  // nothing left after the drop: skipped
  EXPECT_EQ(trace[2].T, 0);
  EXPECT_EQ(st.cache.out_frames, 3 + 3);

  // A context with aligned chunking is refused after the reset.
  p.left_context = 1;
  EXPECT_EQ(stream(m, st, p, feats, n_mels, N), 1);
  EXPECT_EQ(st.cache.out_frames, 0);
}

TEST_F(SortformerInference, RefusalsLeaveTheState) {
  const SortformerModel& m = load(testkit::sortformer_fixture(2));
  int n_mels = 0, n = 0;
  const std::vector<float> feats = features(m, test_audio(0.5), n_mels, n);
  SortformerStreamState st;
  ASSERT_EQ(stream(m, st, model_params(m), feats, n_mels, n), 0);
  // Remembered so that the end of the test can show that none of the refused calls below cleared
  // or changed the earlier output.
  const int32_t frames = st.cache.out_frames;
  ASSERT_GT(frames, 0);
  const sf::SortformerNet& net = m.net;
  sf::SortformerHParams no_sub = net.hparams;
  no_sub.enc_subsampling_factor = 0;
  SortformerStreamParams p = model_params(m);
  EXPECT_EQ(sf::stream_forward(st, no_sub, net.encoder, net.weights, net.head, "CPU", sched.get(), 1, p, feats.data(),
                               n_mels, n, nullptr),
            1);
  EXPECT_EQ(sf::stream_forward(st, net.hparams, net.encoder, net.weights, net.head, "CPU", nullptr, 1, p, feats.data(),
                               n_mels, n, nullptr),
            1);
  EXPECT_EQ(sf::stream_forward(st, net.hparams, net.encoder, net.weights, net.head, "CPU", sched.get(), 1, p, nullptr,
                               n_mels, n, nullptr),
            1);
  // The unary plus turns each lambda into a plain function pointer. Without it the lambdas have
  // different types and the braced list could not be deduced.
  for (auto change : {+[](SortformerStreamParams& q) { q.chunk_len = 0; },
                      +[](SortformerStreamParams& q) { q.left_context = -1; },
                      +[](SortformerStreamParams& q) { q.right_context = -1; },
                      +[](SortformerStreamParams& q) { q.spkcache_len = -1; }}) {
    SortformerStreamParams q = model_params(m);
    change(q);
    EXPECT_EQ(stream(m, st, q, feats, n_mels, n), 1);
  }
  EXPECT_EQ(st.cache.out_frames, frames);
  // No frames: success without output.
  EXPECT_EQ(stream(m, st, p, feats, n_mels, 0), 0);
  EXPECT_EQ(st.cache.out_frames, 0);
}

// Counts its calls through the user pointer and asks for the abort from the second call on.
bool abort_on_second(void* user) { return ++*static_cast<int*>(user) >= 2; }

TEST_F(SortformerInference, LongStreamStaysBoundedAndAbortKeepsFinishedChunks) {
  const SortformerModel& m = load(testkit::sortformer_fixture(2));
  int n_mels = 0, n = 0;
  const std::vector<float> feats = features(m, test_audio(60.0), n_mels, n);
  const SortformerStreamParams p = model_params(m);
  SortformerStreamState st;
  std::vector<sf::SortformerChunkTrace> trace;
  st.trace = &trace;
  ASSERT_EQ(stream(m, st, p, feats, n_mels, n), 0);
  // The widest network input is the speaker cache, the queue and one chunk with both contexts. It
  // does not depend on the audio length, which keeps memory bounded on long streams.
  const int bound = p.spkcache_len + p.fifo_len + p.left_context + p.chunk_len + p.right_context;
  int widest = 0;
  for (const auto& t : trace) widest = std::max(widest, t.T);
  EXPECT_LE(widest, bound);
  // Equality on top of the upper bound shows that the cache and the queue really were full at some
  // point, so the limit was put to the test.
  EXPECT_EQ(widest, bound);
  EXPECT_EQ(st.cache.spkcache_frames, p.spkcache_len);

  // This session just carries the callback and receives the aborted flag; the stream state remains
  // the separate `st`.
  SortformerSession session;
  int calls = 0;
  session.abort_callback = &abort_on_second;
  session.abort_user_data = &calls;
  trace.clear();
  // The first poll lets one chunk finish and the second ends the run with 13. The finished chunk's
  // 4 output frames stay in the state.
  EXPECT_EQ(stream(m, st, p, feats, n_mels, n, &session), 13);
  EXPECT_TRUE(session.aborted);
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(st.cache.out_frames, 4);
}

bool abort_now(void*) { return true; }

TEST_F(SortformerInference, TheDiarizeRole) {
  testkit::SortformerFixture f = testkit::sortformer_fixture(2);
  f.frame_hop = 1280;  // the duration only
  const SortformerModel& m = load(f);
  transcribe_diarize_session* none = nullptr;
  // A null model is a bad argument and gives 1, unlike a real model without the role, which gives
  // 20 at the end of this test.
  EXPECT_EQ(transcribe::diarize_session_open(nullptr, 1, &none), 1);
  SessionPtr s = open_session(model.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->model, model.get());

  const std::vector<float> pcm = test_audio(3.0);
  DiarizationOutput out;
  ASSERT_EQ(diarize(s, pcm, out), 0);
  EXPECT_EQ(out.n_speakers, 2);
  // A hop of 1280 samples at 16000 samples per second lasts 80 ms.
  EXPECT_DOUBLE_EQ(out.frame_ms, 80.0);
  const auto* session = dynamic_cast<const SortformerSession*>(s.get());
  // The session keeps its features as one flat array with 16 mel bands, so the division recovers
  // the number of mel frames.
  const int F = static_cast<int>(session->features.size()) / 16;
  EXPECT_EQ(out.n_frames, std::min((F + 7) / 8, session->stream.cache.out_frames));
  EXPECT_EQ(out.probs.size(), static_cast<size_t>(out.n_frames * 2));
  EXPECT_GT(s->encode_us, 0);
  for (float v : out.probs) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
  // The same call again gives the same output; a preset changes the chunks.
  DiarizationOutput again;
  ASSERT_EQ(diarize(s, pcm, again), 0);
  EXPECT_EQ(again.probs, out.probs);
  transcribe_sortformer_diarize_ext ext{};
  ext.struct_size = sizeof ext;
  // The size and the tag identify the extension behind the untyped family pointer, so both are set
  // before the preset.
  ext.tag = sf::kExtTag;
  ext.latency_preset = 3;
  transcribe_run_params rp{};
  rp.family = &ext;
  DiarizationOutput low;
  ASSERT_EQ(diarize(s, pcm, low, &rp), 0);
  // A preset moves the chunk borders, but the number of output frames follows from the audio
  // length and stays the same.
  EXPECT_EQ(low.n_frames, out.n_frames);

  // No audio: success without frames.
  DiarizationOutput empty;
  ASSERT_EQ(diarize(s, {}, empty), 0);
  EXPECT_EQ(empty.n_frames, 0);
  EXPECT_EQ(empty.n_speakers, 2);
  EXPECT_DOUBLE_EQ(empty.frame_ms, 80.0);

  // An abort before anything: 13, the output untouched.
  s->abort_callback = &abort_now;
  // Starts as a copy of a valid result, so the comparison after the abort can tell an untouched
  // output from a cleared one.
  DiarizationOutput kept = out;
  EXPECT_EQ(diarize(s, pcm, kept), 13);
  EXPECT_TRUE(s->aborted);
  EXPECT_EQ(kept.probs, out.probs);
  s->abort_callback = nullptr;

  // A model without front end.
  auto* writable = const_cast<SortformerModel*>(&m);
  // This cannot be undone within the test, so the checks that need audio processing come before
  // it.
  writable->frontend.reset();
  EXPECT_EQ(diarize(s, pcm, kept), 1);

  // Another role only.
  writable->roles = TRANSCRIBE_ROLE_ASR;
  EXPECT_EQ(transcribe::diarize_session_open(model.get(), 1, &none), 20);
  writable->roles = TRANSCRIBE_ROLE_DIARIZE;
}

TEST_F(SortformerInference, ScriptedSpeakerGivesOneSegment) {
  testkit::SortformerFixture f = testkit::sortformer_fixture(3);
  f.scripted = {1};
  f.frame_hop = 1280;
  load(f);
  SessionPtr s = open_session(model.get());
  DiarizationOutput out;
  ASSERT_EQ(diarize(s, test_audio(2.5), out), 0);
  ASSERT_GT(out.n_frames, 0);
  std::vector<transcribe::ResultSpeakerSegment> segments;
  transcribe::diarization_probs_to_speaker_segments(out.probs.data(), out.n_frames, out.n_speakers, out.frame_ms,
                                                    segments);
  ASSERT_EQ(segments.size(), 1u);
  // Speakers are numbered from 1 in segments, so the scripted column 1 comes out as speaker 2.
  // Being active in every frame, it gives a single segment from 0 to the end of the last frame.
  EXPECT_EQ(segments[0].speaker_id, 2);
  EXPECT_EQ(segments[0].t0_ms, 0);
  EXPECT_EQ(segments[0].t1_ms, std::llround(out.n_frames * 80.0));
}

}  // namespace

// Cache-aware streaming: the menus and checks through the stream entries,
// the chunk geometry and feeding rules, the caches and the chunk graph
// against the offline chunked encoder, graph reuse, the decoder state
// across chunks, the committed text and the update records, and failures.
#include "stream_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/parakeet_scripted/parakeet_scripted.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using namespace parakeet_test;
using namespace transcribe::parakeet;
using testkit::ParakeetFixture;

// Tests write their models into the temporary folder and then load them. TearDown clears
// TRANSCRIBE_NO_FLASH after each test, so a test that sets it cannot affect the next one, even if
// a failed ASSERT ends it early.
class ParakeetStreaming : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the CPU backends exist before a model is
  // loaded.
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  void TearDown() override { unsetenv("TRANSCRIBE_NO_FLASH"); }

  // Uses EXPECT because ASSERT needs a void function, so a failed load is reported but the test
  // continues with the returned pointer. Tests that keep several models pass different names so
  // that their files in the shared folder stay apart.
  ModelPtr load(const ParakeetFixture& f, const char* name = "s.gguf") {
    ModelPtr m;
    EXPECT_EQ(load_file(testkit::parakeet_gguf(f), dir, m, nullptr, name), 0);
    return m;
  }
  ModelPtr load_scripted(const testkit::ParakeetScript& script, const char* name = "scripted.gguf") {
    ModelPtr m;
    EXPECT_EQ(load_file(testkit::parakeet_scripted_gguf(script), dir, m, nullptr, name), 0);
    return m;
  }
  testkit::TempFolder dir;
};

// Builds an RNN-T script whose decoder output is a fixed chain of n tokens, which makes the
// expected text known in advance. Calling it with 0 is useful when the caller fills in the chain
// itself.
testkit::ParakeetScript chain_script(int n, const std::string& style = "cache_aware") {
  testkit::ParakeetScript s;
  s.head = "rnnt";
  s.stream_style = style;
  s.vocab = 48;
  s.chain = testkit::parakeet_token_chain(n);
  return s;
}

// Joins the chunks in order. Each chunk holds whole frames, so value i of the result lines up with
// value i of an encoder output computed over the whole clip.
std::vector<float> all_chunk_frames(const std::vector<std::vector<float>>& chunks) {
  std::vector<float> out;
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// ---- menus and checks ----

TEST_F(ParakeetStreaming, MenusAndChecksThroughBegin) {
  const ModelPtr cache_aware = load(testkit::parakeet_cache_aware_fixture(), "ca.gguf");
  const ModelPtr buffered = load(testkit::parakeet_buffered_fixture(), "bf.gguf");
  const ModelPtr regular = load(testkit::parakeet_fixture("rnnt"), "rg.gguf");
  ParakeetModel& bm = *as_parakeet(buffered);
  bm.hparams.att_chunk_chunk_choices = {2, 0};  // lets a C of 0 pass the menu test
  ParakeetModel& cm = *as_parakeet(cache_aware);
  // Two pairs share a right context of 0, so the table can show that a request for 0 takes {4, 0}
  // and not {2, 0}. The refusal message lists the right value of every pair, duplicates included:
  // "1 0 0 ".
  cm.hparams.att_context_size_choices = {{4, 1}, {4, 0}, {2, 0}};
  // The length of resolved selects what is checked after begin: two numbers for a cache-aware
  // stream, three for a buffered one, none for a refused case. A null message means that no log
  // text is required.
  struct Case {
    const char* name;
    transcribe_model* model;
    std::vector<unsigned char> ext;  // empty: none
    transcribe_status status;
    std::vector<int32_t> resolved;  // (left, right) or (L, C, R)
    const char* message;
  };
  // Turns an extension struct into raw bytes so that all kinds fit in one table. A nonzero size
  // cuts the bytes to that length and writes the same number into the first eight, so the block
  // declares the length it really has.
  auto bytes = [](const auto& e, size_t size = 0) {
    std::vector<unsigned char> v(sizeof e);
    std::memcpy(v.data(), &e, sizeof e);
    if (size > 0) {
      v.resize(size);
      const uint64_t n = size;
      std::memcpy(v.data(), &n, sizeof n);
    }
    return v;
  };
  // Buffered requests are in milliseconds and resolve to 80 ms encoder frames: 800/160/240 gives
  // 10, 2, 3. 810 is no multiple of 80 and fails before the menu is consulted, while 400 converts
  // cleanly to 5 and is then refused because L allows only 10 and 0.
  const std::vector<Case> cases = {
      {"no extension", cache_aware.get(), {}, 0, {4, 1}, nullptr},
      {"PKST -1", cache_aware.get(), bytes(pkst(-1)), 0, {4, 1}, nullptr},
      {"PKST 0, first pair wins", cache_aware.get(), bytes(pkst(0)), 0, {4, 0}, nullptr},
      {"PKST -2", cache_aware.get(), bytes(pkst(-2)), 1, {}, "att_context_right=-2 is invalid; use -1"},
      {"PKST 5", cache_aware.get(), bytes(pkst(5)), 1, {},
       "requested att_context_right=5 not in model's training menu; available: 1 0 0 "},
      {"PKST of 16 bytes", cache_aware.get(), bytes(pkst(1), 16), 14, {}, nullptr},
      {"PKBS to cache-aware", cache_aware.get(), bytes(pkbs(-1, -1, -1)), 1, {}, nullptr},
      {"PKBS default", buffered.get(), {}, 0, {10, 2, 3}, nullptr},
      {"PKBS 800/160/240", buffered.get(), bytes(pkbs(800, 160, 240)), 0, {10, 2, 3}, nullptr},
      {"PKBS 0 listed", buffered.get(), bytes(pkbs(0, 160, 240)), 0, {0, 2, 3}, nullptr},
      {"PKBS 810", buffered.get(), bytes(pkbs(810, 160, 240)), 1, {},
       "(L, C, R)_ms = (810, 160, 240) is invalid. Use -1 on any field to select the model default; otherwise the "
       "value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
      {"PKBS not in menu", buffered.get(), bytes(pkbs(400, 160, 240)), 1, {},
       "(L, C, R) = (5, 2, 3) encoder frames not in model menu. Allowed L=10,0, C=2,0, R=3,"},
      {"PKBS C of 0", buffered.get(), bytes(pkbs(-1, 0, -1)), 1, {}, nullptr},
      {"regular model", regular.get(), {}, 2, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPtr s = open_session(c.model);
    // Created for each case, after the session is open, so the messages checked come from this
    // case's begin and not from loading or from an earlier case.
    testkit::LogCapture log;
    const transcribe_stream_params sp = stream_params(c.ext.empty() ? nullptr : c.ext.data());
    const transcribe_run_params rp = run_params();
    EXPECT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), c.status) << log.dump();
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(3, c.message)) << log.dump();
    }
    // A centre of 0 is in the edited menu, so the menu message must not appear. The refusal comes
    // from a different check, which logs nothing at this level under the buffered prefix.
    if (std::string(c.name) == "PKBS C of 0") {
      EXPECT_EQ(log.count(3, "parakeet buffered"), 0u) << log.dump();
    }
    const ParakeetStream& st = as_parakeet(s)->stream;
    if (c.resolved.size() == 2) {
      EXPECT_EQ(st.block.att_context_left, c.resolved[0]);
      EXPECT_EQ(st.block.att_context_right, c.resolved[1]);
    } else if (c.resolved.size() == 3) {
      EXPECT_EQ(st.left_frames, c.resolved[0]);
      EXPECT_EQ(st.centre_frames, c.resolved[1]);
      EXPECT_EQ(st.right_frames, c.resolved[2]);
      // One encoder frame covers 1280 samples, which is 80 ms at 16 kHz, so a centre of 2 frames
      // is 2560 samples.
      EXPECT_EQ(st.centre_samples, c.resolved[1] * 1280);
    }
    transcribe_stream_reset(s.get());
  }
}

// ---- geometry and feeding ----

TEST_F(ParakeetStreaming, WorkedGeometryAndCacheSizes) {
  ParakeetFixture f = testkit::parakeet_cache_aware_fixture();
  f.att_left = 70;
  f.att_right = 13;
  f.context_menu = std::vector<int32_t>{70, 13, 70, 6};
  // With the explicit sizes removed, begin has to derive the chunk geometry from the attention
  // context and the subsampling, and that derivation is what the numbers below pin down.
  f.sampling_frames_first.reset();
  f.conv_left.reset();
  f.conv_right.reset();
  f.enc.kernel = 9;
  const ModelPtr m = load(f);
  SessionPtr s = open_session(m.get());
  ASSERT_EQ(stream_begin(s.get(), nullptr, nullptr), 0);
  const StreamCacheBlock& b = as_parakeet(s)->stream.block;
  EXPECT_EQ(b.drop_extra, 2);
  EXPECT_EQ(b.first_chunk_frames, 112);
  EXPECT_EQ(b.first_chunk_total, 112);
  // The right context of 13 plus the current frame makes 14 encoder frames, and at 8 mel frames
  // each that is 112. Later chunks also carry 9 mel frames from before the chunk, hence a total of
  // 121; the first chunk has no past and stays at 112.
  EXPECT_EQ(b.chunk_frames, 112);
  EXPECT_EQ(b.chunk_total, 121);
  ASSERT_TRUE(b.caches.ready);
  // Kernel 9 with no convolution context: 8 frames of time cache.
  EXPECT_EQ(b.caches.last_time[0]->ne[0], 8);
  // The attention cache keeps as many frames as the left context allows, here 70.
  EXPECT_EQ(b.caches.last_k[0]->ne[1], 70);
}

TEST_F(ParakeetStreaming, DegenerateCachesAndDropRefused) {
  const ModelPtr m = load(testkit::parakeet_cache_aware_fixture());
  ParakeetModel& pm = *as_parakeet(m);
  {
    testkit::LogCapture log;
    StreamCacheIO io;
    SessionPtr s = open_session(m.get());
    // Only the caches are set up here, without a begin, because the graph builder is called
    // directly and needs nothing but the cache tensors as its inputs.
    ASSERT_EQ(init_stream_caches(*as_parakeet(s), pm), 0);
    io.channel_in = as_parakeet(s)->stream.block.caches.last_channel;
    io.time_in = as_parakeet(s)->stream.block.caches.last_time;
    ggml_init_params ip{};
    ip.mem_size = 16u << 20;
    // With no_alloc the context holds only tensor descriptions and no data, which is enough
    // because the graph is built and never computed.
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    // 9 mel frames subsample causally to 2 frames; dropping 2 leaves none.
    const EncoderGraph g = build_streaming_encoder_graph(ctx, pm.weights, pm.hparams, 9, 2, io, 0, "CPU", false);
    ggml_free(ctx);
    EXPECT_FALSE(g.ok());
    EXPECT_TRUE(log.has(3, "parakeet streaming encoder: drop_extra=2 >= T_pre_enc=2")) << log.dump();
  }
  // Changes the loaded model, so it must come after the block above, which needs caches of a valid
  // size. A left context of 0 leaves no frames to cache, and begin must refuse instead of creating
  // empty tensors.
  pm.hparams.att_context_left = 0;
  SessionPtr s = open_session(m.get());
  testkit::LogCapture log;
  EXPECT_EQ(stream_begin(s.get(), nullptr, nullptr), 1);
  EXPECT_TRUE(log.has(3, "degenerate sizes (n_layer=2, d_model=16, T_cache=0, k-1=2)")) << log.dump();
}

// Feeds a clip in uneven steps and checks, after each one, when a chunk runs and how much old
// audio is let go. The first chunk takes 9 mel frames and the later ones 16, and each waits for 2
// frames beyond its end.
TEST_F(ParakeetStreaming, LookAheadShortFeedsAndTrim) {
  const ModelPtr m = load(testkit::parakeet_cache_aware_fixture("rnnt"));
  SessionPtr s = open_session(m.get());
  ParakeetSession& ps = *as_parakeet(s);
  ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
  const StreamCacheBlock& b = ps.stream.block;
  ASSERT_EQ(b.first_chunk_frames, 9);
  const std::vector<float> pcm = tone(48000, 0.043f);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  // Less than one hop: no mel frames, nothing changes.
  ASSERT_EQ(transcribe_stream_feed(s.get(), pcm.data(), 100, &u), 0);
  EXPECT_EQ(u.changed, 0);
  EXPECT_EQ(b.chunk_index, 0);
  // 1599 samples give 10 mel frames: the first chunk (9) needs 2 more of
  // look-ahead.
  ASSERT_EQ(transcribe_stream_feed(s.get(), pcm.data() + 100, 1499, &u), 0);
  EXPECT_EQ(b.chunk_index, 0);
  // One more sample brings the total to 1600, which gives 1600 / 160 + 1 = 11 mel frames: the 9 of
  // the chunk and the 2 it waits for.
  ASSERT_EQ(transcribe_stream_feed(s.get(), pcm.data() + 1599, 1, &u), 0);
  EXPECT_EQ(b.chunk_index, 1);
  EXPECT_EQ(b.frames_consumed, 9);
  // Then in 700-sample pieces: the audio kept is the trim's, to the sample.
  size_t at = 1600;
  while (at + 700 <= pcm.size()) {
    ASSERT_EQ(transcribe_stream_feed(s.get(), pcm.data() + at, 700, &u), 0);
    at += 700;
    // The next chunk needs the 9 mel frames before its start and 256 samples ahead of those. The
    // result is rounded down to a whole hop so that the remaining audio stays on the frame grid.
    // With 25 frames consumed, 16 * 160 - 256 = 2304, which rounds down to 2240 dropped samples;
    // with 9 consumed it is negative and nothing is dropped.
    const int64_t keep_from = (b.frames_consumed - 9) * 160 - 256;
    const int64_t want = keep_from > 0 ? keep_from / 160 * 160 : 0;
    EXPECT_EQ(b.samples_dropped, want);
    EXPECT_EQ(static_cast<int64_t>(ps.stream.pending_pcm.size()), static_cast<int64_t>(at) - want);
    // Chunks wait for their look-ahead frames: mel frames = at / 160 + 1.
    const int64_t frames = static_cast<int64_t>(at) / 160 + 1;
    // A 16-frame chunk runs as soon as 18 frames are waiting, so at most 17 can be left over after
    // a feed.
    EXPECT_LT(frames - b.frames_consumed, 16 + 2);
    EXPECT_EQ(u.audio_ms, static_cast<int64_t>(at) * 1000 / 16000);
  }
  const int64_t before = b.frames_consumed;
  ASSERT_EQ(transcribe_stream_finalize(s.get(), &u), 0);
  // Finalize does not wait for look-ahead. The loop stops at 47800 samples, which is 299 mel
  // frames, and all of them must be consumed even though the last chunk is shorter than 16.
  EXPECT_EQ(b.frames_consumed, static_cast<int64_t>(at) / 160 + 1);
  EXPECT_GT(b.frames_consumed, before);
}

// The mask has one row per new frame and one column per cache slot followed by one per new frame,
// as in 70 + 14 = 84. Filled cache slots sit at the right end of the cache, so with 14 of 70
// filled the first usable column is 56.
TEST_F(ParakeetStreaming, FirstChunkMasksEveryCacheSlot) {
  struct Case {
    int32_t K, T, Ct, cached, left, right;
    int32_t row;
    int32_t lo, hi;  // allowed columns [lo, hi)
  };
  // The last row shows chunk-wise context. With a right context of 1, frames pair up, so new frame
  // 2 opens a chunk at column 4 + 2 = 6. Its left context of 4 reaches back to column 2, and
  // columns 0 and 1 stay masked although they hold cached frames.
  const std::vector<Case> cases = {
      {84, 14, 70, 0, 70, 13, 0, 70, 84},   // first chunk: only the new frames
      {84, 14, 70, 0, 70, 13, 13, 70, 84},
      {84, 14, 70, 14, 70, 13, 5, 56, 84},  // one chunk of history
      {84, 14, 70, 70, 70, 13, 13, 0, 84},  // full history
      {6, 2, 4, 4, 4, 1, 1, 0, 6},
      {7, 3, 4, 0, 4, 1, 0, 4, 6},          // a 3-frame chunk: frames 0, 1 form a chunk
      {7, 3, 4, 0, 4, 1, 2, 4, 7},
      {7, 3, 4, 4, 4, 1, 2, 2, 7},          // frame 2 starts the next chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "K=" << c.K << " T=" << c.T << " cached=" << c.cached << " row=" << c.row);
    std::vector<float> mask;
    fill_stream_chunk_mask(mask, c.K, c.T, c.Ct, c.cached, c.left, c.right);
    ASSERT_EQ(mask.size(), static_cast<size_t>(c.K * c.T));
    for (int32_t j = 0; j < c.K; ++j) {
      const float v = mask[static_cast<size_t>(c.row * c.K + j)];
      // The mask is added to the attention scores before the softmax: 0 leaves a column untouched
      // and minus infinity gives it no weight at all.
      if (j >= c.lo && j < c.hi) { EXPECT_EQ(v, 0.0f) << j; }
      else EXPECT_TRUE(std::isinf(v) && v < 0) << j;
    }
  }
}

// ---- numbers against the offline encoder ----

struct StreamRun {
  std::vector<std::vector<float>> chunks;  // encoder frames of each chunk
  // The copied traces are used later for their numbers, such as first_frame and total. The data
  // behind their pointers is copied separately into chunks and mels while the callback runs.
  std::vector<StreamChunkTrace> traces;
  std::vector<std::vector<float>> mels;
  std::vector<EmittedToken> emitted;
};

// Streams a clip through a session on which begin has already succeeded and records what each
// chunk produced. The optional after_chunk runs once the data has been copied, so it may inspect
// or change the session's state before the next chunk.
StreamRun stream_clip(transcribe_session* s, const std::vector<float>& pcm, int piece,
                      const std::function<void(ParakeetSession&)>& after_chunk = nullptr) {
  StreamRun r;
  ParakeetSession& ps = *dynamic_cast<ParakeetSession*>(s);
  ps.stream.on_chunk = [&](const StreamChunkTrace& t) {
    r.chunks.emplace_back(t.enc, t.enc + static_cast<size_t>(t.enc_frames) * static_cast<size_t>(t.d));
    r.mels.emplace_back(t.mel, t.mel + static_cast<size_t>(t.n_mels) * static_cast<size_t>(t.total));
    r.traces.push_back(t);
    if (after_chunk) after_chunk(ps);
  };
  const std::vector<StreamStep> steps = feed_in_pieces(s, pcm, piece);
  for (const StreamStep& st : steps) EXPECT_EQ(st.status, 0);
  // The callback refers to local variables of this function, so it has to be removed before
  // returning; a later feed on the same session would otherwise call into dead references.
  ps.stream.on_chunk = nullptr;
  r.emitted = ps.emitted;
  return r;
}

TEST_F(ParakeetStreaming, ChunksEqualTheOfflineChunkedEncoder) {
  // Set before the model is loaded so that the offline and the streamed run are both made under
  // the same setting and can be compared closely.
  setenv("TRANSCRIBE_NO_FLASH", "1", 1);
  const ModelPtr m = load(testkit::parakeet_cache_aware_fixture("rnnt"));
  const ParakeetModel& pm = *as_parakeet(m);
  const std::vector<float> pcm = tone(40000, 0.037f);
  // Offline: the whole clip at once.
  SessionPtr off = open_session(m.get());
  ParakeetSession& po = *as_parakeet(off);
  const transcribe_run_params rp = run_params();
  ASSERT_EQ(run_single(po, pm, pcm.data(), static_cast<int32_t>(pcm.size()), rp, nullptr), 0);
  const std::vector<float> offline_enc = po.enc_host;
  std::vector<float> offline_mel;
  int n_mels = 0, n_frames = 0;
  ASSERT_EQ(pm.frontend->compute(pcm.data(), pcm.size(), offline_mel, &n_mels, &n_frames, 1), 0);

  SessionPtr s = open_session(m.get());
  ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
  // 1000 samples is not a multiple of the 160-sample hop, so feeds end in the middle of mel frames
  // and the stream has to join them correctly.
  const StreamRun r = stream_clip(s.get(), pcm, 1000);
  ASSERT_GE(r.chunks.size(), 5u);
  // Mel columns of every chunk equal the offline columns of their frames.
  double mel_diff = 0.0;
  for (size_t c = 0; c < r.traces.size(); ++c) {
    const StreamChunkTrace& t = r.traces[c];
    for (int row = 0; row < n_mels; ++row)
      for (int col = 0; col < t.total; ++col) {
        // Maps a chunk column to its frame in the clip. Columns that fall before the first or
        // after the last offline frame have no counterpart and must be zero.
        const int64_t a = t.first_frame + col;
        const float got = r.mels[c][static_cast<size_t>(row * t.total + col)];
        const float want = a >= 0 && a < n_frames ? offline_mel[static_cast<size_t>(row * n_frames + a)] : 0.0f;
        mel_diff = std::max(mel_diff, static_cast<double>(std::abs(got - want)));
      }
  }
  EXPECT_LT(mel_diff, 1e-4);
  // Encoder frames, chunk after chunk, equal the offline frames.
  const std::vector<float> streamed = all_chunk_frames(r.chunks);
  const size_t D = 16;
  const size_t frames = std::min(streamed.size(), offline_enc.size()) / D;
  const size_t last_chunk = r.chunks.back().size() / D;
  // The final chunk is left out of the comparison below. This check guarantees that at least five
  // encoder frames remain, so the comparison cannot pass by covering nothing.
  ASSERT_GT(frames, last_chunk + 4);
  double diff = 0.0, scale = 0.0;
  for (size_t i = 0; i < (frames - last_chunk) * D; ++i) {
    diff = std::max(diff, static_cast<double>(std::abs(streamed[i] - offline_enc[i])));
    scale = std::max(scale, static_cast<double>(std::abs(offline_enc[i])));
  }
  // The largest error is divided by the largest offline value, so the limit does not depend on the
  // scale of the encoder output.
  EXPECT_LT(diff / scale, 1e-4) << "frames compared: " << frames - last_chunk;
  // The decoder state carries across chunks: the stream's tokens are the
  // offline greedy decode of the frames it encoded.
  std::vector<EmittedToken> whole;
  ASSERT_EQ(decode_rnnt(pm.decoder, streamed.data(), static_cast<int32_t>(streamed.size() / D), 16, 1, whole), 0);
  ASSERT_EQ(whole.size(), r.emitted.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(whole[i].id, r.emitted[i].id) << i;
    // Comparing frames as well as ids shows that the offset carries over too: numbering that
    // restarted in each chunk would give the right tokens at the wrong frames.
    EXPECT_EQ(whole[i].frame, r.emitted[i].frame) << i;
  }
}

TEST_F(ParakeetStreaming, GraphReuseAndMemoEqualFreshBuilds) {
  const ModelPtr m = load(testkit::parakeet_cache_aware_fixture("rnnt"));
  const std::vector<float> pcm = tone(16000, 0.029f);
  SessionPtr s = open_session(m.get());
  ParakeetSession& ps = *as_parakeet(s);
  ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
  // A snapshot taken after each chunk, since the session keeps only its latest graph and memo.
  struct Seen {
    bool memo;
    bool valid;
    const ggml_cgraph* graph;
  };
  std::vector<Seen> seen;
  const StreamRun reused = stream_clip(s.get(), pcm, 1600, [&](ParakeetSession& p) {
    seen.push_back({p.stream.block.caches.pos_proj_rows > 0, p.stream.graph_cache.valid, p.stream.graph_cache.graph});
  });
  ASSERT_GE(seen.size(), 5u);
  // The first chunk uploads positions and fills the memo (its two encoder
  // frames are those of every later chunk); the second builds over the
  // memo and is kept; the later ones reuse it.
  EXPECT_TRUE(seen[0].memo);
  EXPECT_FALSE(seen[0].valid);
  EXPECT_TRUE(seen[1].valid);
  // The same graph pointer in later chunks shows that the graph was kept and not built again.
  EXPECT_EQ(seen[2].graph, seen[1].graph);
  EXPECT_EQ(seen[4].graph, seen[1].graph);

  // Fresh builds: every chunk with positional input and a new graph.
  SessionPtr f = open_session(m.get());
  ASSERT_EQ(transcribe_stream_begin(f.get(), nullptr, nullptr), 0);
  // Runs after every chunk and discards both the kept graph and the stored position projections,
  // so the next chunk has to start without either. The row count and the list are cleared together
  // so that they agree.
  const StreamRun fresh = stream_clip(f.get(), pcm, 1600, [](ParakeetSession& p) {
    p.stream.graph_cache.invalidate();
    p.stream.block.caches.pos_proj_rows = -1;
    p.stream.block.caches.pos_proj.clear();
  });
  ASSERT_EQ(fresh.chunks.size(), reused.chunks.size());
  for (size_t c = 0; c < fresh.chunks.size(); ++c) {
    ASSERT_EQ(fresh.chunks[c].size(), reused.chunks[c].size());
    // Reuse should change only the cost, so both runs must agree value by value within a small
    // rounding tolerance.
    for (size_t i = 0; i < fresh.chunks[c].size(); ++i)
      ASSERT_NEAR(fresh.chunks[c][i], reused.chunks[c][i], 1e-5) << "chunk " << c;
  }
  (void)ps;
}

// ---- results, updates and the decoder state ----

TEST_F(ParakeetStreaming, ScriptedChainCommitsAGrowingPrefix) {
  const ModelPtr m = load_scripted(chain_script(35));
  SessionPtr s = open_session(m.get());
  ParakeetSession& ps = *as_parakeet(s);
  // A right context of 0 gives the smallest chunk, 8 mel frames or one encoder frame, which
  // spreads the chain over as many chunks as possible.
  const transcribe_parakeet_stream_ext ext = pkst(0);
  const transcribe_stream_params sp = stream_params(&ext);
  const transcribe_run_params rp = run_params();
  ASSERT_EQ(transcribe_stream_begin(s.get(), &rp, &sp), 0);
  ASSERT_EQ(ps.stream.block.chunk_frames, 8);
  const std::vector<float> pcm = tone(16000);
  const std::vector<StreamStep> steps = feed_in_pieces(s.get(), pcm, 1600);
  int32_t revision = 0;
  size_t grew = 0;
  std::string committed;
  // The last step is the finalize call and is checked separately below. For every feed, the
  // revision rises by exactly one when the committed text grows and stays put otherwise, and text
  // once committed is never taken back.
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const StreamStep& st = steps[i];
    ASSERT_EQ(st.status, 0);
    const bool grows = st.committed.size() > committed.size();
    EXPECT_EQ(st.update.changed != 0, grows);
    EXPECT_EQ(st.update.revision, revision + (grows ? 1 : 0));
    EXPECT_TRUE(st.committed.starts_with(committed));
    EXPECT_TRUE(st.tentative.empty());
    revision = st.update.revision;
    grew += grows ? 1 : 0;
    committed = st.committed;
    const int64_t fed = static_cast<int64_t>(std::min<size_t>((i + 1) * 1600, pcm.size()));
    EXPECT_EQ(st.update.audio_ms, fed * 1000 / 16000);
    EXPECT_EQ(st.update.pending_ms, st.update.audio_ms - st.update.decoded_ms);
  }
  // Ten tokens per encoder frame: the chain needs four chunks.
  EXPECT_GE(grew, 3u);
  const StreamStep& fin = steps.back();
  ASSERT_TRUE(fin.final);
  ASSERT_EQ(fin.status, 0);
  EXPECT_EQ(fin.update.changed, 1);
  EXPECT_EQ(fin.update.pending_ms, 0);
  EXPECT_EQ(fin.committed, fin.text);
  std::string want = "abcdefghijklmnopqrstuvwxyz";
  // The chain is 26 letters followed by w31 to w39, which makes 35 tokens. The letters join
  // without spaces, while each w token brings its own.
  for (int i = 31; i < 40; ++i) want += " w" + std::to_string(i);
  EXPECT_EQ(fin.text, want);
  EXPECT_EQ(ps.tokens.size(), 35u);
  EXPECT_EQ(ps.valid, 1);
  EXPECT_EQ(ps.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
  EXPECT_EQ(ps.stream.decoder.last_token, testkit::parakeet_token_chain(35).back());
  // A chunk ending on a blank keeps the last token: later chunks add none.
  EXPECT_EQ(ps.emitted.size(), 35u);
}

TEST_F(ParakeetStreaming, EmptyStreamControlTokensAndPrompt) {
  {
    const ModelPtr m = load_scripted(chain_script(3));
    SessionPtr s = open_session(m.get());
    ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_finalize(s.get(), &u), 0);
    // Finalizing a stream that received no audio succeeds, but it reports no change and leaves no
    // valid result.
    EXPECT_EQ(u.changed, 0);
    EXPECT_EQ(as_parakeet(s)->valid, 0);
    EXPECT_TRUE(as_parakeet(s)->text.empty());
  }
  testkit::ParakeetScript script = chain_script(0);
  script.chain = {testkit::kPkEnUs, testkit::kPkHello, testkit::kPkWorld};
  const ModelPtr m = load_scripted(script, "control.gguf");
  // The control token is decoded in both passes; the flag decides whether it reaches the text and
  // the token list, so the counts are 3 and 2.
  for (const uint8_t keep : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(keep));
    SessionPtr s = open_session(m.get());
    transcribe_run_params rp = run_params();
    rp.keep_special_tags = keep;
    ASSERT_EQ(transcribe_stream_begin(s.get(), &rp, nullptr), 0);
    const std::vector<StreamStep> steps = feed_in_pieces(s.get(), tone(8000), 4000);
    ASSERT_EQ(steps.back().status, 0);
    EXPECT_EQ(as_parakeet(s)->text, keep != 0 ? "<en-US> hello world" : "hello world");
    EXPECT_EQ(as_parakeet(s)->tokens.size(), keep != 0 ? 3u : 2u);
  }
  // A prompt model whose stream language is not in its dictionary fails
  // before computing.
  ParakeetFixture f = testkit::parakeet_cache_aware_fixture();
  f.num_prompts = 2;
  const ModelPtr pm = load(f, "prompt.gguf");
  SessionPtr s = open_session(pm.get());
  transcribe_run_params rp = run_params();
  rp.language = "fr-FR";
  // Begin accepts the unknown language, and the refusal comes with the first feed that has a chunk
  // to run. 4000 samples are 26 mel frames, well over the 11 the first chunk needs. The empty
  // cache afterwards shows that the encoder did not run.
  ASSERT_EQ(stream_begin(s.get(), &rp, nullptr), 0);
  const std::vector<float> pcm = tone(4000);
  testkit::LogCapture log;
  EXPECT_EQ(stream_feed(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 10);
  EXPECT_TRUE(log.has(3, "parakeet stream: language \"fr-FR\" not in prompt dictionary")) << log.dump();
  EXPECT_EQ(as_parakeet(s)->stream.block.caches.cached_frames, 0);
  rp.language = "de-DE";
  // A new begin on the same session clears the earlier failure, and the same audio then goes
  // through.
  ASSERT_EQ(stream_begin(s.get(), &rp, nullptr), 0);
  EXPECT_EQ(stream_feed(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 0);
}

TEST_F(ParakeetStreaming, ResetAndNewBeginReuseZeroedCaches) {
  const ModelPtr m = load(testkit::parakeet_cache_aware_fixture("rnnt"));
  SessionPtr s = open_session(m.get());
  ParakeetSession& ps = *as_parakeet(s);
  ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
  const ggml_backend_buffer* buffer = ps.stream.block.caches.buffer;
  // The last argument leaves the stream open, so the reset below hits a stream with filled caches
  // and decoder state.
  feed_in_pieces(s.get(), tone(8000), 1600, false);
  ASSERT_GT(ps.stream.block.caches.cached_frames, 0);
  transcribe_stream_reset(s.get());
  const std::vector<float> pcm = tone(800);
  EXPECT_EQ(transcribe_stream_feed(s.get(), pcm.data(), 800, nullptr), 1);  // refused after reset
  ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
  // Begin keeps the buffer it allocated earlier, so its contents have to be zeroed explicitly or
  // the new stream would attend to the old one's frames.
  EXPECT_EQ(ps.stream.block.caches.buffer, buffer);
  EXPECT_EQ(ps.stream.block.caches.cached_frames, 0);
  // Filled with ones first, so that a read which copied nothing could not pass as zeroed memory.
  // The size is 16 values for each of 4 cached frames.
  std::vector<float> k(16 * 4, 1.0f);
  ggml_backend_tensor_get(ps.stream.block.caches.last_k[1], k.data(), 0, k.size() * sizeof(float));
  for (float v : k) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(ps.stream.decoder.last_token, -1);
  EXPECT_EQ(ps.stream.decoder.frame_offset, 0);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_feed(s.get(), pcm.data(), 800, &u), 0);
  // The audio clock starts again with the new stream: 800 samples are 50 ms, and none of the 8000
  // fed earlier count.
  EXPECT_EQ(u.audio_ms, 50);
}

// ---- failures ----

TEST_F(ParakeetStreaming, AbortAndTdtFailures) {
  {
    const ModelPtr m = load(testkit::parakeet_cache_aware_fixture("rnnt"));
    SessionPtr s = open_session(m.get());
    ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
    const std::vector<float> pcm = tone(3200);
    ASSERT_EQ(transcribe_stream_feed(s.get(), pcm.data(), 1600, nullptr), 0);
    s->abort_callback = [](void*) { return true; };
    // The abort is honoured although no chunk is due: 3200 samples are 21 mel frames and the
    // second chunk would need 27. The counters below show that none of the refused piece was kept.
    EXPECT_EQ(transcribe_stream_feed(s.get(), pcm.data(), 1600, nullptr), 13);
    EXPECT_EQ(as_parakeet(s)->stream.samples_fed, 1600);
    EXPECT_EQ(static_cast<int64_t>(as_parakeet(s)->stream.pending_pcm.size()) +
                  as_parakeet(s)->stream.block.samples_dropped,
              int64_t{1600});
    EXPECT_EQ(transcribe_stream_state(s.get()), 3);
  }
  // A TDT head passes check and begin; its first chunk encodes, rolls the
  // caches and then fails in the decoder, leaving the consumed counters.
  const ModelPtr m = load(testkit::parakeet_cache_aware_fixture("tdt"), "tdt.gguf");
  SessionPtr s = open_session(m.get());
  ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
  const std::vector<float> pcm = tone(3200);
  testkit::LogCapture log;
  EXPECT_EQ(transcribe_stream_feed(s.get(), pcm.data(), 3200, nullptr), 2);
  EXPECT_TRUE(log.has(3, "streaming decode requires an RNN-T head")) << log.dump();
  EXPECT_EQ(transcribe_stream_state(s.get()), 3);
  const ParakeetStream& st = as_parakeet(s)->stream;
  EXPECT_EQ(st.block.chunk_index, 1);
  EXPECT_GT(st.block.caches.cached_frames, 0);
  // The chunk index and caches have moved on while the consumed frames and the decoder offset have
  // not, so the stream cannot be resumed from this point. That is why finalize is refused as well.
  EXPECT_EQ(st.block.frames_consumed, 0);
  EXPECT_EQ(st.decoder.frame_offset, 0);
  EXPECT_EQ(transcribe_stream_finalize(s.get(), nullptr), 1);
}

}  // namespace

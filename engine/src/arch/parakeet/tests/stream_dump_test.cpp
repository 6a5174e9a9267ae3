// Streams in a process with TRANSCRIBE_DUMP_DIR set: the cache-aware step
// runs in channel mode without graph reuse, writes its chunk dumps and still
// gives the offline encoder's frames and tokens; a buffered stream writes
// its window dumps.
#include "stream_test_util.hpp"

#include "dump.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace parakeet_test;
using namespace transcribe::parakeet;

// Streams with dumping on and checks both the files written and that dumping leaves the result
// intact. An offline run in its own session gives the reference encoder frames; the same clip is
// then streamed, an on_chunk hook collects each chunk's frames, and the two are compared as values
// and as greedy tokens. A buffered model is streamed last, for its window dumps. The process must
// be started with TRANSCRIBE_DUMP_DIR naming a folder that may be deleted.
TEST(ParakeetStreamDumps, ChannelModeWritesChunkDumps) {
  testkit::init_cpu_only_backends();
  setenv("TRANSCRIBE_NO_FLASH", "1", 1);
  const fs::path folder = std::getenv("TRANSCRIBE_DUMP_DIR");
  // Emptied first, so files of an earlier run cannot satisfy the existence checks.
  fs::remove_all(folder);
  fs::create_directories(folder);
  testkit::TempFolder dir;
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::parakeet_gguf(testkit::parakeet_cache_aware_fixture("rnnt")), dir, m), 0);
  const ParakeetModel& pm = *as_parakeet(m);
  const std::vector<float> pcm = tone(24000, 0.037f);

  SessionPtr off = open_session(m.get());
  const transcribe_run_params rp = run_params();
  ASSERT_EQ(run_single(*as_parakeet(off), pm, pcm.data(), 24000, rp, nullptr), 0);
  const std::vector<float> offline = as_parakeet(off)->enc_host;

  SessionPtr s = open_session(m.get());
  ParakeetSession& ps = *as_parakeet(s);
  ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
  ASSERT_TRUE(transcribe::dump_active());
  std::vector<float> streamed;
  size_t last_chunk = 0;
  bool reused = false;
  ps.stream.on_chunk = [&](const StreamChunkTrace& t) {
    streamed.insert(streamed.end(), t.enc, t.enc + static_cast<size_t>(t.enc_frames) * static_cast<size_t>(t.d));
    // Overwritten by every chunk, so after the stream it holds the length of the last one.
    last_chunk = static_cast<size_t>(t.enc_frames);
    // Remembers whether any chunk saw a valid cached graph, not just the last.
    reused = reused || ps.stream.graph_cache.valid;
  };
  for (const StreamStep& st : feed_in_pieces(s.get(), pcm, 1600)) ASSERT_EQ(st.status, 0);
  EXPECT_FALSE(reused);
  EXPECT_TRUE(ps.stream.block.caches.pos_proj_rows > 0);

  for (const char* n : {"stream.chunk.0.mel_in", "stream.chunk.0.cache_lc_in_0", "stream.chunk.0.cache_lt_in_1",
                        "stream.chunk.2.cache_lc_out_0", "stream.chunk.2.cache_lt_out_1", "stream.chunk.2.enc_out",
                        "stream.chunk.2.channel_len"}) {
    EXPECT_TRUE(fs::exists(folder / (std::string(n) + ".f32"))) << n;
    EXPECT_TRUE(fs::exists(folder / (std::string(n) + ".json"))) << n;
  }
  // Channel mode gives the offline frames, and so the offline tokens.
  const size_t D = 16;
  // The last chunk is left out because the flush pads it past the end of the clip, so its frames
  // differ from the offline ones.
  const size_t frames = std::min(streamed.size(), offline.size()) / D - last_chunk;
  double diff = 0.0, scale = 0.0;
  for (size_t i = 0; i < frames * D; ++i) {
    diff = std::max(diff, static_cast<double>(std::abs(streamed[i] - offline[i])));
    scale = std::max(scale, static_cast<double>(std::abs(offline[i])));
  }
  // The largest difference is taken relative to the largest offline value.
  EXPECT_LT(diff / scale, 1e-4);
  std::vector<EmittedToken> want;
  ASSERT_EQ(decode_rnnt(pm.decoder, offline.data(), static_cast<int32_t>(frames), 16, 1, want), 0);
  std::vector<EmittedToken> got;
  // Tokens on the frames left out above are dropped, so both lists cover the same stretch.
  for (const EmittedToken& e : ps.emitted)
    if (static_cast<size_t>(e.frame) < frames) got.push_back(e);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, want[i].id) << i;

  // A buffered stream dumps each window under its own prefix.
  ModelPtr bm;
  ASSERT_EQ(load_file(testkit::parakeet_gguf(testkit::parakeet_buffered_fixture()), dir, bm, nullptr, "b.gguf"), 0);
  SessionPtr bs = open_session(bm.get());
  ASSERT_EQ(transcribe_stream_begin(bs.get(), nullptr, nullptr), 0);
  // 12000 samples pass the 6400 and 8960 that the first two windows need, so the files of chunks 0
  // and 1 both exist.
  for (const StreamStep& st : feed_in_pieces(bs.get(), tone(12000), 1600)) ASSERT_EQ(st.status, 0);
  for (const char* n : {"stream.chunk.0.audio_in", "stream.chunk.0.enc.final", "stream.chunk.1.enc_out",
                        "stream.chunk.0.enc.conv.pad_mask"})
    EXPECT_TRUE(fs::exists(folder / (std::string(n) + ".f32"))) << n;
}

}  // namespace

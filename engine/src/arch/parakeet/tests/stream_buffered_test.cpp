// Buffered streaming: the windows of left context, centre and right
// context read from a trace, the final window with its silence, the
// window mask, the bounded held audio, and the committed text.
#include "stream_test_util.hpp"

#include "kit/parakeet_scripted/parakeet_scripted.hpp"

#include <gtest/gtest.h>

namespace {

using namespace parakeet_test;
using namespace transcribe::parakeet;

// Checks which audio a buffered stream decodes and when it commits text. Most tests begin a
// stream, install an on_window hook, feed a tone in pieces and compare the recorded windows with
// worked numbers; the mask test calls its helper alone. An encoder frame is 80 ms or 1280 samples,
// so left context, centre and right context of 10, 2 and 3 frames are 12800, 2560 and 3840
// samples, 19200 together. Windows advance by one centre, and finalizing decodes the remainder.
class ParakeetBuffered : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  testkit::TempFolder dir;
};

// start and total count samples, the other fields encoder frames. The first skip frames of a
// window are left context and the next count frames are decoded. frame_offset is the stream
// position of the first decoded frame: a start of 2560 samples is 2 frames, and with skip 10 that
// gives 12.
struct Window {
  int64_t start, total;
  int32_t t_out, skip, count;
  int64_t frame_offset;
};

// Records each window while feeding pcm to a stream that the caller has already begun. With
// check_audio the samples are compared inside the hook, while the trace's audio pointer is at
// hand.
std::vector<Window> trace_windows(transcribe_session* s, const std::vector<float>& pcm, int piece, bool finalize,
                                  bool check_audio = false) {
  std::vector<Window> out;
  ParakeetSession& ps = *dynamic_cast<ParakeetSession*>(s);
  ps.stream.on_window = [&](const BufferedWindowTrace& t) {
    out.push_back({t.start, t.total, t.t_out, t.skip, t.count, t.frame_offset});
    if (!check_audio) return;
    // The audio of the window as if every sample had been kept.
    for (int64_t k = 0; k < t.total; ++k) {
      const int64_t pos = t.start + k;
      // Positions outside the clip must read as silence, as at the end of the final window.
      const float want = pos >= 0 && pos < static_cast<int64_t>(pcm.size()) ? pcm[static_cast<size_t>(pos)] : 0.0f;
      if (t.audio[k] != want) {
        ADD_FAILURE() << "window " << out.size() - 1 << " sample " << k;
        // Stops at the first wrong sample, so a shifted window reports one failure and not
        // thousands.
        return;
      }
    }
  };
  const std::vector<StreamStep> steps = feed_in_pieces(s, pcm, piece, finalize);
  for (const StreamStep& st : steps) EXPECT_EQ(st.status, 0);
  // The hook refers to locals of this function, so it must not outlive the call.
  ps.stream.on_window = nullptr;
  return out;
}

TEST_F(ParakeetBuffered, WindowsOfTheWorkedExample) {
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::parakeet_gguf(testkit::parakeet_buffered_fixture()), dir, m), 0);
  SessionPtr s = open_session(m.get());
  ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
  const std::vector<float> pcm = tone(40000, 0.021f);
  const std::vector<Window> w = trace_windows(s.get(), pcm, 800, true);
  // Window i needs 6400 + 2560 * i samples, so index 7 is ready after 24320 of the 40000. Fatal,
  // because the cases index up to 7.
  ASSERT_GE(w.size(), 8u);
  struct Case {
    size_t index;
    int64_t start, total;
    int32_t skip, count;
    int64_t frame_offset;
  };
  // A window's end grows by 2560 each time, and its start stays at 0 until the total would pass
  // 19200. Window 6 ends at 21760, so it starts at 21760 - 19200 = 2560.
  const std::vector<Case> cases = {
      {0, 0, 6400, 0, 2, 0},       // C + R from the start, two frames decoded
      {1, 0, 8960, 2, 2, 2},       // the first centre became left context
      {2, 0, 11520, 4, 2, 4},
      {5, 0, 19200, 10, 2, 10},     // the left context reached L
      {6, 2560, 19200, 10, 2, 12},  // steady: L + C + R, 15 frames
      {7, 5120, 19200, 10, 2, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const Window& got = w[c.index];
    EXPECT_EQ(got.start, c.start);
    EXPECT_EQ(got.total, c.total);
    EXPECT_EQ(got.skip, c.skip);
    EXPECT_EQ(got.count, c.count);
    EXPECT_EQ(got.frame_offset, c.frame_offset);
  }
  // Centres tile the stream, no window exceeds 15 frames, and the final
  // window decodes everything after the last centre.
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    EXPECT_LE(w[i].total, 19200);
    EXPECT_EQ(w[i + 1].frame_offset, w[i].frame_offset + w[i].count);
  }
  // Finalizing has no later window to leave frames to, so it decodes its right context as well.
  EXPECT_EQ(w.back().count, w.back().t_out - w.back().skip);
}

TEST_F(ParakeetBuffered, ShortStreamIsOneFinalWindow) {
  testkit::ParakeetScript script;
  script.head = "rnnt";
  script.stream_style = "buffered";
  const testkit::GgufBuilder b = testkit::parakeet_scripted_gguf(script);
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  SessionPtr s = open_session(m.get());
  ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
  // 3000 samples are fewer than the 6400 of a first window, so nothing is decoded until the stream
  // is finalized.
  const std::vector<float> pcm = tone(3000);
  const std::vector<Window> w = trace_windows(s.get(), pcm, 1000, true);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].start, 0);
  // The final window is extended by 3840 zero samples, the length of the right context.
  EXPECT_EQ(w[0].total, 3000 + 3840);
  EXPECT_EQ(w[0].skip, 0);
  EXPECT_EQ(w[0].count, w[0].t_out);
  const ParakeetSession& ps = *as_parakeet(s);
  EXPECT_EQ(ps.text, "hello world");
  for (const auto& t : ps.tokens) {
    // 3000 samples last 187.5 ms. Token times are held to the real audio, rounded down, although
    // the frames reach into the added silence.
    EXPECT_LE(t.t1_ms, 187);
    EXPECT_LE(t.t0_ms, t.t1_ms);
  }
}

TEST_F(ParakeetBuffered, WindowMaskRows) {
  std::vector<float> mask;
  // Row 0 belongs to the centre-sized chunk of frames 0 and 1 and sees 3 frames beyond it, hence
  // columns 0 to 4. Row 10 starts the chunk of frames 10 and 11, whose 10 frames to the left and 3
  // to the right cover the whole window.
  fill_buffered_mask(mask, 15, 15, 10, 2, 3);
  auto allowed = [&](int row) {
    std::vector<int> cols;
    for (int j = 0; j < 15; ++j)
      if (mask[static_cast<size_t>(row * 15 + j)] == 0.0f) cols.push_back(j);
    return cols;
  };
  EXPECT_EQ(allowed(0), (std::vector<int>{0, 1, 2, 3, 4}));
  std::vector<int> all(15);
  for (int j = 0; j < 15; ++j) all[static_cast<size_t>(j)] = j;
  EXPECT_EQ(allowed(10), all);
  // A window of 16 graph frames with 15 valid: the padded frame is masked
  // both ways.
  fill_buffered_mask(mask, 16, 15, 10, 2, 3);
  // The padded row has no open column at all, and the last valid row must not see the padded
  // column.
  for (int j = 0; j < 16; ++j) EXPECT_TRUE(std::isinf(mask[static_cast<size_t>(15 * 16 + j)]));
  EXPECT_TRUE(std::isinf(mask[static_cast<size_t>(14 * 16 + 15)]));
}

// Ten minutes in 100 ms pieces: the held audio stays within one window plus
// less than one window advance, and every window's audio is what keeping
// every sample would give.
TEST_F(ParakeetBuffered, HeldAudioStaysBounded) {
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::parakeet_gguf(testkit::parakeet_buffered_fixture()), dir, m), 0);
  SessionPtr s = open_session(m.get(), 1);
  ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
  const ParakeetSession& ps = *as_parakeet(s);
  const std::vector<float> pcm = tone(16000 * 600, 0.013f);
  size_t peak = 0;
  std::vector<Window> windows;
  ParakeetSession& mutable_ps = *as_parakeet(s);
  // Mismatches are counted and checked once at the end, because ten minutes of audio could
  // otherwise report millions of failures.
  int64_t audio_errors = 0;
  mutable_ps.stream.on_window = [&](const BufferedWindowTrace& t) {
    windows.push_back({t.start, t.total, t.t_out, t.skip, t.count, t.frame_offset});
    for (int64_t k = 0; k < t.total; ++k) {
      const int64_t pos = t.start + k;
      const float want = pos < static_cast<int64_t>(pcm.size()) ? pcm[static_cast<size_t>(pos)] : 0.0f;
      if (t.audio[k] != want) ++audio_errors;
    }
  };
  // The 9,600,000 samples divide into exactly 6000 pieces of 1600, so the last feed does not read
  // past the end.
  for (size_t at = 0; at < pcm.size(); at += 1600) {
    ASSERT_EQ(transcribe_stream_feed(s.get(), pcm.data() + at, 1600, nullptr), 0);
    peak = std::max(peak, ps.stream.pending_pcm.size());
  }
  ASSERT_EQ(transcribe_stream_finalize(s.get(), nullptr), 0);
  mutable_ps.stream.on_window = nullptr;
  EXPECT_EQ(audio_errors, 0);
  EXPECT_LT(peak, 19200u + 2560u);
  // One window per 2560 samples makes about 3750 over the clip.
  ASSERT_GT(windows.size(), 3700u);
  // The decoder must stand exactly where the last window ended, with no frame skipped or decoded
  // twice.
  EXPECT_EQ(windows.back().frame_offset + windows.back().count, ps.stream.decoder.frame_offset);
}

TEST_F(ParakeetBuffered, CommitsThroughTheStreamEntries) {
  testkit::ParakeetScript script;
  script.head = "rnnt";
  script.stream_style = "buffered";
  script.vocab = 48;
  // At ten symbols a frame, 30 tokens need at least three frames. A centre has two, so the chain
  // crosses a window border and relies on decoder state carried over.
  script.chain = testkit::parakeet_token_chain(30);
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::parakeet_scripted_gguf(script), dir, m), 0);
  SessionPtr s = open_session(m.get());
  const transcribe_parakeet_buffered_ext ext = pkbs(800, 160, 240);
  const transcribe_stream_params sp = stream_params(&ext);
  ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, &sp), 0);
  const std::vector<StreamStep> steps = feed_in_pieces(s.get(), tone(16000), 1600);
  std::string committed;
  size_t grew = 0;
  for (const StreamStep& st : steps) {
    ASSERT_EQ(st.status, 0);
    // Committed text may only be extended; what a caller has already been shown is not rewritten.
    EXPECT_TRUE(st.committed.starts_with(committed));
    grew += st.committed.size() > committed.size() ? 1 : 0;
    committed = st.committed;
    if (!st.final) {
      EXPECT_EQ(st.update.pending_ms, st.update.audio_ms - st.update.decoded_ms);
    }
  }
  // At least two growing steps show that text is committed along the way and not all at once.
  EXPECT_GE(grew, 2u);
  EXPECT_EQ(steps.back().committed, as_parakeet(s)->text);
  // Each token of the chain arrives once, none lost or repeated between windows.
  EXPECT_EQ(as_parakeet(s)->tokens.size(), 30u);
}

}  // namespace

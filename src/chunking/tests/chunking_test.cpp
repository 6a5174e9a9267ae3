// Planning, refinement and joining of chunks over synthetic recordings.
#include "chunking/chunking.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vocarin::chunking {
namespace {

constexpr std::uint64_t S = 16000;  // one second

// Truncates to a whole sample: at(5, 0.5f) is a half-second pause at sample 80000.
audio::PauseMarker at(double seconds_in, float pause) {
  return {static_cast<std::uint64_t>(seconds_in * S), pause};
}

struct PlanCase {
  const char* name;
  std::uint64_t total;
  std::vector<audio::PauseMarker> pauses;
  bool limit_on;
  float limit_seconds;
  bool paragraphs;
  std::vector<AudioChunk> want;
};

TEST(ChunkPlan, CutsAtPausesAndAtTheLimit) {
  // In the second case the scan from 0 settles on 20 s, because 0.9 s beats both 0.4 s and 0.35 s.
  // From 20 s only the marker at 26 s is far enough ahead, and the remaining 40 s exceed the
  // limit, so it cuts there. From 26 s no marker is left and 34 s remain, which forces a cut at 53
  // s with pause 0. The first case has usable pauses too, but its 20 s fit the limit and they go
  // unused.
  const std::vector<PlanCase> cases = {
      {"short recording stays whole", 20 * S, {at(5, 0.5f), at(12, 0.8f)}, true, 27, false, {{0, 20 * S, 0}}},
      {"longest pause first, then the next one, then a hard cut",
       60 * S,
       {at(10, 0.4f), at(20, 0.9f), at(26, 0.35f)},
       true,
       27,
       false,
       {{0, 20 * S, 0}, {20 * S, 26 * S, 0.9f}, {26 * S, 53 * S, 0.35f}, {53 * S, 60 * S, 0}}},
      {"a pause 2.9 s after the start never cuts",
       40 * S,
       {at(2.9, 5.0f)},
       true,
       27,
       false,
       {{0, 27 * S, 0}, {27 * S, 40 * S, 0}}},
      {"the earlier of equal pauses", 30 * S, {at(8, 0.5f), at(15, 0.5f)}, true, 27, false,
       {{0, 8 * S, 0}, {8 * S, 30 * S, 0.5f}}},
      {"short pauses are no cut", 40 * S, {at(8, 0.29f)}, true, 27, false, {{0, 27 * S, 0}, {27 * S, 40 * S, 0}}},
      {"a paragraph pause cuts even without a limit",
       20 * S,
       {at(5, 0.95f), at(12, 0.5f)},
       false,
       0,
       true,
       {{0, 5 * S, 0}, {5 * S, 20 * S, 0.95f}}},
      {"without paragraphs a long-form model gets everything",
       600 * S,
       {at(5, 2.0f)},
       false,
       0,
       false,
       {{0, 600 * S, 0}}},
      {"a marker at the end is no cut", 10 * S, {at(10, 1.0f)}, false, 0, true, {{0, 10 * S, 0}}},
      {"an empty recording", 0, {}, true, 27, true, {{0, 0, 0}}},
  };
  for (const auto& c : cases) {
    // The pause setting is fixed at 1.0 s, so the paragraph threshold is about 0.9 s: the 0.95 s
    // pause cuts and the 0.5 s pause after it does not.
    EXPECT_EQ(plan_chunks(c.total, c.pauses, c.limit_on, c.limit_seconds, c.paragraphs, 1.0f), c.want) << c.name;
  }
}

// Loud noise with quiet windows where the test wants them.
std::vector<float> loud(std::uint64_t total) {
  // The fixed seed gives the same samples on every run. Values lie between 0.2 and 0.7, so a loud
  // window's energy is at least about 0.04, against 0.000001 for a stretch written by quiet().
  std::vector<float> s(total);
  std::uint32_t x = 12345;
  for (auto& v : s) {
    x = x * 1664525u + 1013904223u;
    v = 0.2f + 0.5f * static_cast<float>(x >> 8) / static_cast<float>(1u << 24);
  }
  return s;
}
void quiet(std::vector<float>& s, std::uint64_t from, std::uint64_t n) {
  for (std::uint64_t k = from; k < from + n && k < s.size(); ++k) s[k] = 0.001f;
}

TEST(ChunkSnap, AHardCutMovesToTheQuietestWindow) {
  const std::vector<audio::PauseMarker> pauses = {at(10, 0.4f), at(20, 0.9f), at(26, 0.35f)};
  auto samples = loud(60 * S);
  // The search for the cut at 53 s starts at 49 s, and this position is 43 steps of 400 further
  // on. Being on that grid, exactly one window lies wholly inside the quiet stretch, which makes
  // the expected cut unambiguous.
  const std::uint64_t quiet_from = 50 * S + 1200;  // window lo + 400 k with lo = 49 s
  quiet(samples, quiet_from, 800);
  auto chunks = plan_chunks(samples.size(), pauses, true, 27, false, 1.0f);
  // The last chunk grows from 7 s to 9.9 s, well below the 30 s maximum, so the size check refuses
  // nothing here.
  snap_hard_cuts(samples, samples.size(), chunks, 30 * S);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[2].end, quiet_from + 400);
  EXPECT_EQ(chunks[3].start, quiet_from + 400);
  EXPECT_EQ(chunks[3].end, 60 * S);
  // The pause cuts stay where they were.
  EXPECT_EQ(chunks[1].start, 20 * S);
  EXPECT_EQ(chunks[2].start, 26 * S);
}

TEST(ChunkSnap, TiesKeepTheFirstWindowAndAShortChunkIsLeftAlone) {
  std::vector<float> silent(60 * S, 0.0f);
  auto chunks = plan_chunks(silent.size(), {}, true, 27, false, 1.0f);
  // The planned cuts are at 27 s and 54 s. A maximum as long as the whole recording switches the
  // size check off in effect, leaving only the energy comparison to decide.
  snap_hard_cuts(silent, silent.size(), chunks, 60 * S);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].start, 27 * S - 64000 + 400);  // the first window of an all-equal range
  EXPECT_EQ(chunks[0].end, chunks[1].start);

  // The previous chunk's start + 3 s leaves no room for a window.
  std::vector<AudioChunk> tight = {{0, 10 * S, 0}, {10 * S, 13 * S, 0.5f}, {13 * S, 20 * S, 0}};
  // Only the last chunk has a forced start. Its search would begin at 13 s, the later of 9 s and
  // 10 s + 3 s, which is the cut itself.
  snap_hard_cuts(silent, 20 * S, tight, 30 * S);
  EXPECT_EQ(tight[2].start, 13 * S);
}

TEST(ChunkSnap, BackToBackHardCutsNeverOverflowTheModelWindow) {
  // Quiet moments early in each search range would pull every cut 4 s
  // back and grow the following chunk to nearly 31 s.
  auto samples = loud(120 * S);
  // Cuts are planned at 27, 54, 81 and 108 s, and each gets its quiet stretch at the very first
  // window of its search range.
  for (std::uint64_t cut = 27 * S; cut < samples.size(); cut += 27 * S) quiet(samples, cut - 64000, 800);
  auto chunks = plan_chunks(samples.size(), {}, true, 27, false, 1.0f);
  ASSERT_GE(chunks.size(), 4u);
  // 30000 * 16 samples are 30 s. For the first cut the next chunk ends at 54 s, so the quiet
  // window at 23 s is refused and the quietest one with its middle at 24 s or later is taken.
  snap_hard_cuts(samples, samples.size(), chunks, 30000 * 16);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The size check uses the chunk's planned end. Snapping the next cut can only bring that end
    // forward, so the bound still holds afterwards.
    EXPECT_LE(chunks[i].end - chunks[i].start, 30 * S) << "chunk " << i;
    if (i > 0) {
      EXPECT_EQ(chunks[i - 1].end, chunks[i].start);
    }
  }
  EXPECT_EQ(chunks.front().start, 0u);
  EXPECT_EQ(chunks.back().end, samples.size());
  // The first cut still moved (its following chunk had room).
  EXPECT_LT(chunks[1].start, 27 * S);
}

TEST(ChunkJoin, InnerDotsGoAndParagraphsGetTheMarker) {
  struct Case {
    const char* name;
    std::vector<ChunkText> texts;
    bool paragraphs;
    std::string want;
  };
  // The ellipsis-only text is stripped to nothing between two others but survives alone, since a
  // single text has no inner join. Pauses of 0.95 s and 0.85 s lie on either side of the threshold
  // of about 0.9 s.
  const std::vector<Case> cases = {
      {"dots at the join", {{"Привет.", 0}, {"как дела.", 0.5f}}, false, "Привет как дела."},
      {"ellipses at the join", {{"Первое…", 0}, {"…и", 0.5f}}, false, "Первое и"},
      {"an ellipsis-only chunk drops out", {{"Один.", 0}, {"  … ", 0.5f}, {"два", 0.4f}}, false, "Один два"},
      {"a lone chunk keeps its ellipsis", {{" … ", 0}}, false, "…"},
      {"a paragraph pause", {{"Раз.", 0}, {"Два.", 0.95f}}, true, "Раз\xEE\x80\x80" "Два."},
      {"paragraphs off", {{"Раз.", 0}, {"Два.", 0.95f}}, false, "Раз Два."},
      {"below the threshold", {{"Раз", 0}, {"два", 0.85f}}, true, "Раз два"},
      {"leading punctuation of the first stays", {{"...hm", 0}, {"ok", 0}}, false, "...hm ok"},
      {"nothing", {}, true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_chunk_texts(c.texts, c.paragraphs, 1.0f), c.want) << c.name;
}

TEST(ChunkPlan, LimitSamplesSaturates) {
  EXPECT_EQ(limit_samples(27.0f), 27 * S);
  EXPECT_EQ(limit_samples(-1.0f), 0u);
  // Far beyond 2^64 samples, yet still a finite float, so this reaches the upper bound check.
  EXPECT_EQ(limit_samples(1e30f), UINT64_MAX);
  // A limit of nothing still ends.
  EXPECT_EQ(plan_chunks(3, {}, true, 0, false, 1.0f).size(), 3u);
}

}  // namespace
}  // namespace vocarin::chunking

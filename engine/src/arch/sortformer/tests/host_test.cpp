// The diarizer's host logic without a model: the streaming settings, the
// FIFO and cache update, the silence profile, the compression and its
// steps on hand-made matrices, the relative-position table, the extension
// check and the speaker segments.
#include "sortformer_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace {

using namespace sortformer_test;
namespace sf = transcribe::sortformer;
using transcribe::ResultSpeakerSegment;

// Checks the diarizer's host-side arithmetic by calling its functions directly on small hand-made
// inputs. Embeddings are mostly one value wide and numbered by frame, so the contents of a buffer
// show which frames were kept and in what order. The cache tests go from FIFO moves and single
// scoring steps to whole compressions, where an embedding of -1 marks a silence slot. Settings,
// position table, extension check and segments are covered by tables of cases or worked values.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Every variable the resolver reads. Each case sets or clears all of them, so the caller's
// environment cannot leak in; a new override belongs here too.
const char* const kStreamVars[] = {
    "TRANSCRIBE_SORTFORMER_STREAM_PRESET",       "TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN",
    "TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN",     "TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN",
    "TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "TRANSCRIBE_SORTFORMER_STREAM_RC",
    "TRANSCRIBE_SORTFORMER_STREAM_LC"};

// Walks the order of precedence: model keys, preset number, preset name, single variables. An
// ignored value must leave the earlier one in place.
TEST(SortformerSettings, ModelKeysPresetsAndEnvironment) {
  struct Case {
    const char* what;
    int32_t preset;
    std::map<std::string, std::string> env;
    // chunk, lc, rc, fifo, cache, update
    std::array<int32_t, 6> want;
    // Null means that no out-of-range warning may appear.
    const char* warning;
  };
  // In the third case preset 2 first gives chunk 124, the name small replaces the whole row, and
  // the chunk variable then sets 30. The remaining 10, 24 and 20 are small's FIFO, cache and
  // update period.
  const Case cases[] = {
      {"nothing set", 0, {}, {188, 1, 1, 7, 188, 188}, nullptr},
      {"preset 2", 2, {}, {124, 1, 1, 124, 188, 124}, nullptr},
      {"preset 2, then small, then a chunk",
       2,
       {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small"}, {"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "30"}},
       {30, 1, 1, 10, 24, 20},
       nullptr},
      {"preset 4 is none", 4, {}, {188, 1, 1, 7, 188, 188}, nullptr},
      {"an unknown preset name", 3, {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "tiny"}}, {6, 1, 7, 188, 188, 144}, nullptr},
      {"no leading integer", 0, {{"TRANSCRIBE_SORTFORMER_STREAM_LC", "abc"}}, {188, 1, 1, 7, 188, 188}, nullptr},
      {"trailing text ignored", 0, {{"TRANSCRIBE_SORTFORMER_STREAM_LC", "2x"}}, {188, 2, 1, 7, 188, 188}, nullptr},
      {"leading blanks and a sign",
       0,
       {{"TRANSCRIBE_SORTFORMER_STREAM_RC", "  +3"}, {"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "-2"}},
       {188, 1, 3, -2, 188, 188},
       nullptr},
      {"negative left context ignored",
       0,
       {{"TRANSCRIBE_SORTFORMER_STREAM_LC", "-1"}},
       {188, 1, 1, 7, 188, 188},
       "sortformer streaming: TRANSCRIBE_SORTFORMER_STREAM_LC=-1 out of range; ignored"},
      {"negative cache ignored",
       0,
       {{"TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "-5"}},
       {188, 1, 1, 7, 188, 188},
       "sortformer streaming: TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN=-5 out of range; ignored"},
      {"chunk 0 ignored",
       0,
       {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "0"}},
       {188, 1, 1, 7, 188, 188},
       "sortformer streaming: TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN=0 out of range; ignored"},
  };
  sf::SortformerHParams hp;
  // 7 differs from the built-in lengths, so the expected rows show when the FIFO length came from
  // the model.
  hp.stream_fifo_len = 7;
  // A key that is not positive falls back to 188.
  hp.stream_chunk_len = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Held in a vector so that the settings last until the end of the case.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : kStreamVars) {
      auto it = c.env.find(name);
      env.push_back(std::make_unique<ScopedEnv>(
          name, it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
    testkit::LogCapture log;
    SortformerStreamParams p;
    // A value the resolver must throw away: the record is rebuilt and not merged, so 99999 comes
    // back below.
    p.placeholder_index = 5;
    transcribe::sortformer_resolve_stream_params(p, hp, c.preset);
    EXPECT_EQ((std::array<int32_t, 6>{p.chunk_len, p.left_context, p.right_context, p.fifo_len, p.spkcache_len,
                                      p.update_period}),
              c.want);
    EXPECT_EQ(p.placeholder_index, 99999);
    EXPECT_EQ(p.first_chunk_frames, 0);
    EXPECT_EQ(p.silence_frames_per_speaker, 3);
    if (c.warning != nullptr) { EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, c.warning)) << log.dump(); }
    else EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN, "out of range"), 0u) << log.dump();
  }
  // Positive model keys are the defaults.
  hp.stream_chunk_len = 9;
  hp.stream_spkcache_len = 11;
  hp.stream_update_period = 3;
  SortformerStreamParams p;
  transcribe::sortformer_resolve_stream_params(p, hp, 0);
  EXPECT_EQ(p.chunk_len, 9);
  EXPECT_EQ(p.spkcache_len, 11);
  EXPECT_EQ(p.update_period, 3);
}

// Sets the three lengths that steer the FIFO and cache; all other fields keep their defaults.
SortformerStreamParams cache_params(int32_t fifo, int32_t cache, int32_t update) {
  SortformerStreamParams p;
  p.fifo_len = fifo;
  p.spkcache_len = cache;
  p.update_period = update;
  return p;
}

// One update with `core` new frames (embeddings first, first + 1, ...) and
// probabilities `prob` for every row the network saw.
void feed(sf::SortformerCacheState& c, const SortformerStreamParams& p, int core, float first, float prob) {
  // One speaker and embeddings of width 1, so the cache must have been reset to width 1.
  std::vector<float> emb(static_cast<size_t>(core));
  for (int i = 0; i < core; ++i) emb[static_cast<size_t>(i)] = first + static_cast<float>(i);
  // The row count a real run would have: cache, FIFO and new frames together, without context.
  const int T = c.spkcache_frames + c.fifo_frames + core;
  const std::vector<float> probs(static_cast<size_t>(T), prob);
  transcribe::sortformer_update_speaker_cache(c, p, 1, 1, emb.data(), core, probs.data(), T, 0, 0);
}

// Follows frames 0 to 7 from the FIFO into the cache, with a cache too large to need compression.
TEST(SortformerCache, FifoOverflowMovesFramesIntoTheCache) {
  sf::SortformerCacheState c;
  c.reset(1);
  const SortformerStreamParams p = cache_params(4, 100, 1);
  feed(c, p, 3, 0.0f, 0.9f);
  EXPECT_EQ(c.fifo_frames, 3);
  EXPECT_EQ(c.spkcache_frames, 0);
  feed(c, p, 1, 3.0f, 0.9f);  // exactly full: still no cache
  EXPECT_EQ(c.spkcache_frames, 0);
  EXPECT_EQ(c.fifo_frames, 4);
  // Three over the length: the pop takes max(update_period, overflow).
  feed(c, p, 3, 4.0f, 0.9f);
  EXPECT_EQ(c.spkcache_frames, 3);
  EXPECT_EQ(c.fifo_frames, 4);
  EXPECT_EQ(c.spkcache, (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(c.fifo, (std::vector<float>{3, 4, 5, 6}));
  // Frames have entered the cache, but at 3 of 100 no compression was needed, and the flag is
  // still false.
  EXPECT_FALSE(c.spkcache_preds_valid);
  // 3 + 1 + 3 new frames were reported, regardless of where their embeddings are now.
  EXPECT_EQ(c.out_frames, 7);
  // A longer update period pops more than the overflow.
  const SortformerStreamParams q = cache_params(4, 100, 3);
  // 4 + 1 frames exceed the FIFO by 1, but the period of 3 pops frames 3, 4 and 5. The cache grows
  // from 3 to 6 and two frames stay.
  feed(c, q, 1, 7.0f, 0.9f);
  EXPECT_EQ(c.spkcache_frames, 6);
  EXPECT_EQ(c.fifo, (std::vector<float>{6, 7}));
}

TEST(SortformerCache, ContextRowsNeitherEnterTheFifoNorTheOutput) {
  sf::SortformerCacheState c;
  c.reset(1);
  const SortformerStreamParams p = cache_params(10, 10, 1);
  const std::vector<float> emb = {-1, 0, 1, 2, -2};
  const std::vector<float> probs = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  // The last two arguments declare one left and one right context row, so embeddings -1 and -2 and
  // the probabilities 0.1 and 0.5 must vanish.
  transcribe::sortformer_update_speaker_cache(c, p, 1, 1, emb.data(), 5, probs.data(), 5, 1, 1);
  EXPECT_EQ(c.fifo, (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(c.out_probs, (std::vector<float>{0.2f, 0.3f, 0.4f}));
  // The FIFO's probabilities are replaced by the ones of the next run.
  const std::vector<float> emb2 = {3};
  const std::vector<float> probs2 = {0.6f, 0.7f, 0.8f, 0.9f};
  // Four rows: the three FIFO frames, scored again, and the new one.
  transcribe::sortformer_update_speaker_cache(c, p, 1, 1, emb2.data(), 1, probs2.data(), 4, 0, 0);
  EXPECT_EQ(c.fifo_preds, (std::vector<float>{0.6f, 0.7f, 0.8f, 0.9f}));
}

// Starts from a mean over two frames to show that new silent frames are weighted against the old
// count.
TEST(SortformerCache, SilenceProfileIsARunningMeanOfSilentFrames) {
  sf::SortformerCacheState c;
  c.reset(2);
  c.silence_mean = {1.0f, 2.0f};
  c.silence_count = 2;
  const std::vector<float> emb = {3, 3, 100, 100, 5, 7};
  const std::vector<float> probs = {0.05f, 0.1f, 0.1f, 0.2f, 0.0f, 0.0f};
  // Frames 0 and 2 are silent at the threshold 0.2, frame 1 is not. The first column becomes (2 *
  // 1 + 3 + 5) / 4 = 2.5 and the second (2 * 2 + 3 + 7) / 4 = 3.5.
  transcribe::sortformer_update_silence_profile(c, 0.2f, emb.data(), probs.data(), 3, 2, 2);
  EXPECT_EQ(c.silence_count, 4);
  EXPECT_FLOAT_EQ(c.silence_mean[0], 2.5f);
  EXPECT_FLOAT_EQ(c.silence_mean[1], 3.5f);
  // No silent frame: nothing changes.
  const std::vector<float> loud = {0.5f, 0.5f};
  transcribe::sortformer_update_silence_profile(c, 0.2f, emb.data(), loud.data(), 1, 2, 2);
  EXPECT_EQ(c.silence_count, 4);
}

TEST(SortformerCache, LowScoresAreDisabledAndTopScoresBoosted) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Covers a probability below one half, a NaN, two active frames and exactly one half, which
  // counts as inactive.
  const std::vector<float> p = {0.4f, nan, 0.9f, 0.8f, 0.5f};
  std::vector<float> s = {1.0f, 1.0f, 2.0f, -0.5f, 3.0f};
  // Inactive frames go to minus infinity whatever their score. Of the active ones only 2.0 is
  // positive, which meets the minimum of 1, so -0.5 is disabled too. With a minimum of 2 it stays.
  transcribe::sortformer_disable_low_scores(p.data(), s.data(), 5, 1, 1);
  EXPECT_EQ(s, (std::vector<float>{kNegInf, kNegInf, 2.0f, kNegInf, kNegInf}));
  s = {1.0f, 1.0f, 2.0f, -0.5f, 3.0f};
  transcribe::sortformer_disable_low_scores(p.data(), s.data(), 5, 1, 2);  // too few positive: kept
  EXPECT_EQ(s, (std::vector<float>{kNegInf, kNegInf, 2.0f, -0.5f, kNegInf}));

  const float l2 = std::log(2.0f);
  std::vector<float> b = {3.0f, 1.0f, 3.0f, 3.0f, kNegInf};
  // The two best get 2 * ln 2, about 1.386, added. Three frames tie at 3.0 and places go to frames
  // 0 and 2, so frame 3 is left as it was.
  transcribe::sortformer_boost_top_scores(b.data(), 5, 1, 2, 2.0f);  // equal scores: earlier frames
  EXPECT_EQ(b, (std::vector<float>{3.0f + 2 * l2, 1.0f, 3.0f + 2 * l2, 3.0f, kNegInf}));
  transcribe::sortformer_boost_top_scores(b.data(), 5, 1, 9, 1.0f);  // more than N: all, -inf stays
  EXPECT_EQ(b[4], kNegInf);
  EXPECT_FLOAT_EQ(b[1], 1.0f + l2);
  // Rows are frames and columns speakers. Speaker 0 has 1 and 2, so frame 1 is raised; speaker 1
  // has 5 and 0, so frame 0 is raised.
  std::vector<float> two = {1.0f, 5.0f, 2.0f, 0.0f};  // per speaker
  transcribe::sortformer_boost_top_scores(two.data(), 2, 2, 1, 1.0f);
  EXPECT_EQ(two, (std::vector<float>{1.0f, 5.0f + l2, 2.0f + l2, 0.0f}));
  transcribe::sortformer_boost_top_scores(two.data(), 2, 2, 0, 1.0f);  // k 0: nothing
  EXPECT_FLOAT_EQ(two[0], 1.0f);
}

// A cache of N frames with embedding i + 1000 and the given probabilities
// (N rows of S), ready to compress.
sf::SortformerCacheState full_cache(const std::vector<float>& probs, int32_t S) {
  sf::SortformerCacheState c;
  c.reset(1);
  // A value no real frame has, which makes silence slots recognisable in the compressed cache.
  c.silence_mean = {-1.0f};
  c.spkcache_frames = static_cast<int32_t>(probs.size()) / S;
  for (int i = 0; i < c.spkcache_frames; ++i) c.spkcache.push_back(1000.0f + static_cast<float>(i));
  c.spkcache_preds = probs;
  // Tells the compression that the stored probabilities belong to the cached frames.
  c.spkcache_preds_valid = true;
  return c;
}

// Six equal scores compete for four slots. Speaker 0's frames 0 to 2 win first, then speaker 1's
// earliest, frame 3.
TEST(SortformerCompression, EqualScoresKeepTheLowerSpeakerThenTheEarlierFrame) {
  // Frames 0-2 speaker 0, frames 3-5 speaker 1: six equal scores.
  const std::vector<float> p = {0.9f, 0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.9f};
  sf::SortformerCacheState c = full_cache(p, 2);
  SortformerStreamParams q = cache_params(0, 4, 0);
  // Silence slots, the bonus for late frames and the boosts are switched off, since any of them
  // could break the tie the test relies on.
  q.silence_frames_per_speaker = 0;
  q.latest_frame_bonus = 0.0f;
  q.strong_boost_share = q.weak_boost_share = q.min_positive_share = 0.0f;
  transcribe::sortformer_compress_speaker_cache(c, q, 2, 1);
  EXPECT_EQ(c.spkcache_frames, 4);
  EXPECT_EQ(c.spkcache, (std::vector<float>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(c.spkcache_preds, (std::vector<float>{0.9f, 0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.9f}));
  EXPECT_EQ(c.compress_count, 1);
}

// Seven frames compete for six slots, but just two of them hold speech.
TEST(SortformerCompression, TooFewScoresLeaveSilencePlaceholdersAtTheEnd) {
  // Frame 1 speaker 0, frame 4 speaker 1, the rest silent.
  std::vector<float> p(14, 0.05f);
  // Two values per frame: index 2 is frame 1 of speaker 0, index 9 is frame 4 of speaker 1.
  p[2] = 0.9f;
  p[9] = 0.9f;
  sf::SortformerCacheState c = full_cache(p, 2);
  SortformerStreamParams q = cache_params(0, 6, 0);
  q.silence_frames_per_speaker = 1;
  transcribe::sortformer_compress_speaker_cache(c, q, 2, 1);
  // Each speaker's frame is followed by its one silence slot. The last two slots found no score to
  // fill them and take the silence mean as well, with zero probabilities like the other silence
  // slots.
  EXPECT_EQ(c.spkcache, (std::vector<float>{1001, -1, 1004, -1, -1, -1}));
  EXPECT_EQ(c.spkcache_preds, (std::vector<float>{0.9f, 0.05f, 0, 0, 0.05f, 0.9f, 0, 0, 0, 0, 0, 0}));
}

// 188 slots less 4 * 3 for silence leave 176 for the 200 real frames, so some have to go.
TEST(SortformerCompression, FourSpeakersKeepThreeSilenceSlotsEndingEachGroup) {
  // 200 frames, speaker s active in frames [50 s, 50 s + 50).
  std::vector<float> p;
  // The active probabilities cycle through eleven levels from 0.75 to about 0.93, so the choice
  // depends on the scores and not just on frame order.
  for (int i = 0; i < 200; ++i)
    for (int s = 0; s < 4; ++s) p.push_back(i / 50 == s ? 0.75f + 0.2f * static_cast<float>((i * 37) % 11) / 11.0f : 0.1f);
  sf::SortformerCacheState c = full_cache(p, 4);
  SortformerStreamParams q = cache_params(0, 188, 0);
  transcribe::sortformer_compress_speaker_cache(c, q, 4, 1);
  ASSERT_EQ(c.spkcache.size(), 188u);
  // Four groups: frames of one speaker in time order, then three silence
  // slots with zero probabilities.
  size_t at = 0;
  for (int s = 0; s < 4; ++s) {
    float last = 0;
    int frames = 0;
    // Real embeddings start at 1000 and silence is -1, so the first silence slot ends a speaker's
    // run.
    while (at < 188 && c.spkcache[at] >= 1000.0f) {
      const int frame = static_cast<int>(c.spkcache[at]) - 1000;
      EXPECT_EQ(frame / 50, s) << at;
      // Strictly rising embeddings show time order and rule out a frame kept twice.
      EXPECT_GT(c.spkcache[at], last);
      last = c.spkcache[at];
      ++frames;
      ++at;
    }
    EXPECT_GT(frames, 0) << s;
    for (int z = 0; z < 3; ++z, ++at) {
      ASSERT_LT(at, 188u);
      EXPECT_EQ(c.spkcache[at], -1.0f) << s << " " << z;
      for (int k = 0; k < 4; ++k) EXPECT_EQ(c.spkcache_preds[at * 4 + k], 0.0f);
    }
  }
  // Nothing is left over after the fourth group.
  EXPECT_EQ(at, 188u);
}

// Guards against an index that happens to equal the mark being read as an empty slot.
TEST(SortformerCompression, TheEmptySlotMarkNeverHidesARealFrame) {
  // (N + Z) x S passes the built-in mark 99999: speaker 1 speaks from frame
  // 40000 on, so frame 49995 of speaker 1 has the flat index 99999 and most
  // slots stay empty.
  const int32_t L = 50000, N = L + 1;
  std::vector<float> p;
  for (int i = 0; i < N; ++i) {
    p.push_back(0.1f);
    p.push_back(i >= 40000 ? 0.9f : 0.1f);
  }
  sf::SortformerCacheState c = full_cache(p, 2);
  const SortformerStreamParams q = cache_params(0, L, 0);
  transcribe::sortformer_compress_speaker_cache(c, q, 2, 1);
  ASSERT_EQ(c.spkcache_frames, L);
  // Speaker 0's silence slots, speaker 1's frames in time order (49995
  // among them), its silence slots, then every empty slot.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(c.spkcache[static_cast<size_t>(k)], -1.0f) << k;
  // Frames 40000 to 50000 are 10001 frames, and frame 49995 is met at k = 9995.
  for (int k = 0; k < 10001; ++k) ASSERT_EQ(c.spkcache[static_cast<size_t>(3 + k)], 1000.0f + 40000 + k) << k;
  // The remaining 39996 slots are speaker 1's three silence slots and 39993 empty ones, all
  // holding the silence mean.
  for (size_t k = 3 + 10001; k < c.spkcache.size(); ++k) ASSERT_EQ(c.spkcache[k], -1.0f) << k;
}

TEST(SortformerGeometry, RelativePositionTableRunsFromTMinusOneDown) {
  std::vector<float> table, scratch;
  // Five rows of four values for the positions 2, 1, 0, -1 and -2, each a sine and cosine pair at
  // two frequencies.
  transcribe::sortformer::rel_pos_table(table, scratch, 5, 4);
  ASSERT_EQ(table.size(), 20u);
  // The second frequency, 10000 to the power -2/4, which is 0.01.
  const float f1 = std::exp(-std::log(10000.0f) / 4.0f * 2.0f);
  const float first[4] = {std::sin(2.0f), std::cos(2.0f), std::sin(2.0f * f1), std::cos(2.0f * f1)};
  const float last[4] = {std::sin(-2.0f), std::cos(-2.0f), std::sin(-2.0f * f1), std::cos(-2.0f * f1)};
  for (int j = 0; j < 4; ++j) {
    EXPECT_FLOAT_EQ(table[static_cast<size_t>(j)], first[j]);
    EXPECT_FLOAT_EQ(table[static_cast<size_t>(16 + j)], last[j]);
  }
  // Row 2 starts at index 2 * 4 = 8, where the sine is 0 and the cosine 1.
  EXPECT_FLOAT_EQ(table[8], 0.0f);  // position 0
  EXPECT_FLOAT_EQ(table[9], 1.0f);
  transcribe::sortformer::rel_pos_table(table, scratch, 3, 5);  // odd width: last column stays 0
  EXPECT_EQ(table[4], 0.0f);
}

// Checks that size, tag and preset range are each refused with the right status, and that a size
// above 24 is accepted.
TEST(SortformerRole, ParameterCheck) {
  struct Case {
    uint64_t size;
    uint32_t tag;
    int32_t preset;
    transcribe_status want;
  };
  const Case cases[] = {
      {15, sf::kExtTag, 0, TRANSCRIBE_ERR_STRUCT_SIZE}, {20, sf::kExtTag, 0, TRANSCRIBE_ERR_STRUCT_SIZE},
      {24, sf::kExtTag + 1, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT}, {24, sf::kExtTag, 4, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {24, sf::kExtTag, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},   {24, sf::kExtTag, 0, TRANSCRIBE_OK},
      {24, sf::kExtTag, 1, TRANSCRIBE_OK}, {24, sf::kExtTag, 2, TRANSCRIBE_OK}, {32, sf::kExtTag, 3, TRANSCRIBE_OK},
  };
  transcribe_run_params rp{};
  // Parameters without an extension, or no parameters at all, are valid.
  EXPECT_EQ(sf::kDiarizeOps.check_params(&rp), 0);
  EXPECT_EQ(sf::kDiarizeOps.check_params(nullptr), 0);
  for (const Case& c : cases) {
    transcribe_sortformer_diarize_ext ext{};
    ext.struct_size = c.size;
    ext.tag = c.tag;
    ext.latency_preset = c.preset;
    rp.family = &ext;
    EXPECT_EQ(sf::kDiarizeOps.check_params(&rp), c.want) << c.size << " " << c.preset;
  }
  // Pins the byte order of the tag in memory and not just its numeric value.
  EXPECT_EQ(std::memcmp(&sf::kExtTag, "SFDR", 4), 0);
}

// A segment is a run of frames strictly above one half for one speaker, and the speaker numbers in
// the result start at 1.
TEST(SortformerSegments, RunsAboveOneHalfBecomeSegments) {
  struct Case {
    const char* what;
    std::vector<float> probs;
    int32_t frames, speakers;
    double ms;
    std::vector<std::array<int64_t, 3>> want;  // start, end, speaker
  };
  // In the first case speaker 1 is active in frames 0 to 2, giving 0 to 3 * 80 = 240 ms, and
  // speaker 2 in frame 1 alone, giving 80 to 160. With 33.4 ms frames the run over frames 1 and 2
  // ends at 100.2, rounded to 100.
  const Case cases[] = {
      {"two speakers", {0.9f, 0.1f, 0.8f, 0.7f, 0.6f, 0.2f, 0.1f, 0.1f}, 4, 2, 80.0, {{0, 240, 1}, {80, 160, 2}}},
      {"one half is inactive", {0.5f, 0.51f, 0.5f}, 3, 1, 80.0, {{80, 160, 1}}},
      {"a run to the last frame closes at F h", {0.1f, 0.9f, 0.9f}, 3, 1, 33.4, {{33, 100, 1}}},
      {"rounding half away from zero", {0.9f}, 1, 1, 2.5, {{0, 3, 1}}},
      {"no speakers", {0.9f}, 1, 0, 80.0, {}},
      {"no frames", {}, 0, 2, 80.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One entry is there beforehand, to show that the function adds to the list and does not clear
    // it.
    std::vector<ResultSpeakerSegment> out(1);
    out[0].speaker_id = 99;
    transcribe::diarization_probs_to_speaker_segments(c.probs.data(), c.frames, c.speakers, c.ms, out);
    ASSERT_EQ(out.size(), c.want.size() + 1);
    EXPECT_EQ(out[0].speaker_id, 99);  // appended to
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(out[i + 1].t0_ms, c.want[i][0]);
      EXPECT_EQ(out[i + 1].t1_ms, c.want[i][1]);
      EXPECT_EQ(out[i + 1].speaker_id, c.want[i][2]);
      // The segments carry no confidence value, which NaN marks.
      EXPECT_TRUE(std::isnan(out[i + 1].p));
    }
  }
}

}  // namespace

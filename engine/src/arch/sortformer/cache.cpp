// The speaker cache of a streaming run, on the host: the FIFO update, the
// running mean of silent frames, and the compression that keeps the frames
// most characteristic of each speaker plus a few silence slots.
#include "arch/sortformer/sortformer.hpp"

#include "dump.hpp"
#include "env.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

namespace transcribe {

namespace sortformer {

// Returns a stream's state to empty and sizes the silence mean for d values, a negative d counting
// as 0. This has to happen before the first chunk, because the silence update indexes the mean
// without growing it. After that, sortformer_update_speaker_cache takes one chunk at a time: new
// frames enter the FIFO, the overflow moves to the speaker cache, and a cache that has grown too
// long is compressed back to its set length. The functions share this state and change it in
// place.
void SortformerCacheState::reset(int32_t d) {
  spkcache.clear();
  spkcache_preds.clear();
  spkcache_frames = 0;
  spkcache_preds_valid = false;
  fifo.clear();
  fifo_preds.clear();
  fifo_frames = 0;
  silence_mean.assign(static_cast<size_t>(std::max(0, d)), 0.0f);
  silence_count = 0;
  out_probs.clear();
  out_frames = 0;
  compress_count = 0;
}

}  // namespace sortformer

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();

// Widens both factors before multiplying, so long streams do not overflow 32 bits. n must not be
// negative.
size_t rows(int64_t n, int32_t width) { return static_cast<size_t>(n) * static_cast<size_t>(width); }

}  // namespace

void sortformer_update_silence_profile(sortformer::SortformerCacheState& cache, float silence_threshold,
                                       const float* emb, const float* probs, int32_t n, int32_t S, int32_t d) {
  std::vector<float> sums(static_cast<size_t>(d), 0.0f);
  int64_t silent = 0;
  for (int32_t i = 0; i < n; ++i) {
    float total = 0.0f;
    for (int32_t s = 0; s < S; ++s) total += probs[rows(i, S) + static_cast<size_t>(s)];
    // Silent means that the speakers' probabilities add up to less than the threshold. Written
    // this way round, a NaN total counts as not silent and stays out of the mean.
    if (!(silence_threshold > total)) continue;
    ++silent;
    for (int32_t j = 0; j < d; ++j) sums[static_cast<size_t>(j)] += emb[rows(i, d) + static_cast<size_t>(j)];
  }
  if (silent == 0) return;
  const int64_t count = cache.silence_count + silent;
  const float divisor = static_cast<float>(std::max<int64_t>(count, 1));
  for (int32_t j = 0; j < d; ++j) {
    float& mean = cache.silence_mean[static_cast<size_t>(j)];
    // Weighs the old mean by its old count. With 3 frames at mean 2 and one new frame of 6, the
    // result is (3 * 2 + 6) / 4 = 3. The stored count must stay old until the loop ends.
    mean = (static_cast<float>(cache.silence_count) * mean + sums[static_cast<size_t>(j)]) / divisor;
  }
  cache.silence_count = count;
}

void sortformer_disable_low_scores(const float* probs, float* scores, int32_t n, int32_t S, int32_t min_positive) {
  // Rules out frames in which the speaker is not active. A score of minus infinity survives the
  // bonuses added later, so such a frame is never kept for that speaker.
  for (size_t i = 0; i < rows(n, S); ++i)
    if (!(probs[i] > 0.5f)) scores[i] = kNegInf;
  for (int32_t s = 0; s < S; ++s) {
    int32_t positive = 0;
    for (int32_t i = 0; i < n; ++i) positive += scores[rows(i, S) + static_cast<size_t>(s)] > 0.0f ? 1 : 0;
    // A speaker with too few clearly positive frames keeps the weaker ones as well, otherwise
    // little would be left to remember that speaker by.
    if (positive < min_positive) continue;
    for (int32_t i = 0; i < n; ++i) {
      const size_t at = rows(i, S) + static_cast<size_t>(s);
      if (probs[at] > 0.5f && scores[at] <= 0.0f) scores[at] = kNegInf;
    }
  }
}

void sortformer_boost_top_scores(float* scores, int32_t n, int32_t S, int32_t k, float scale) {
  if (k <= 0 || n <= 0) return;
  const int32_t take = std::min(k, n);
  // Scores are logarithms, so a scale of 1 doubles the underlying ratio (+0.693) and a scale of 2
  // multiplies it by four (+1.386).
  const float bonus = scale * std::log(2.0f);
  std::vector<int32_t> order(static_cast<size_t>(n));
  for (int32_t s = 0; s < S; ++s) {
    std::iota(order.begin(), order.end(), 0);
    auto score = [&](int32_t i) { return scores[rows(i, S) + static_cast<size_t>(s)]; };
    std::partial_sort(order.begin(), order.begin() + take, order.end(), [&](int32_t a, int32_t b) {
      const float x = score(a), y = score(b);
      // Equal scores go to the earlier frame, which keeps the choice repeatable.
      return x > y || (x == y && a < b);
    });
    for (int32_t r = 0; r < take; ++r) {
      float& v = scores[rows(order[static_cast<size_t>(r)], S) + static_cast<size_t>(s)];
      if (v != kNegInf) v += bonus;
    }
  }
}

// Shrinks the cache from N frames to exactly L. It scores each frame for each speaker, reserves Z
// silence slots per speaker, takes the L best entries and rebuilds embeddings and probabilities
// from them. A cache that already fits is left alone.
void sortformer_compress_speaker_cache(sortformer::SortformerCacheState& cache,
                                       const sortformer::SortformerStreamParams& params, int32_t S, int32_t d) {
  const int32_t N = cache.spkcache_frames, L = params.spkcache_len, Z = std::max(0, params.silence_frames_per_speaker);
  if (S <= 0 || N <= L || L < 0) return;
  // 1.
  const int32_t per = L / S - Z;
  // The share of slots per speaker sets these counts. With L = 20, S = 4 and Z = 1, per is 4, and
  // a share of 0.75 gives 3. If Z exceeds L / S the counts are not positive and the boosts do
  // nothing.
  const int32_t strong_k = static_cast<int32_t>(std::floor(static_cast<float>(per) * params.strong_boost_share));
  const int32_t weak_k = static_cast<int32_t>(std::floor(static_cast<float>(per) * params.weak_boost_share));
  const int32_t min_pos = static_cast<int32_t>(std::floor(static_cast<float>(per) * params.min_positive_share));
  // 2.
  const std::vector<float>& p = cache.spkcache_preds;
  std::vector<float> scores(rows(N, S));
  const float floor_v = params.score_floor;
  for (int32_t i = 0; i < N; ++i) {
    float absent = 0.0f;
    // Sums the log-probability that a speaker is absent over all speakers, this one included; the
    // score below takes its own share out again.
    for (int32_t s = 0; s < S; ++s) absent += std::log(std::max(floor_v, 1.0f - p[rows(i, S) + static_cast<size_t>(s)]));
    for (int32_t s = 0; s < S; ++s) {
      // What remains is log(v) plus the log of the others being absent plus log 2. Probabilities
      // 0.9 and 0.1 give the first speaker about 0.48, while 0.9 and 0.9 give about -1.71, so
      // overlapped speech ranks low.
      const float v = p[rows(i, S) + static_cast<size_t>(s)];
      scores[rows(i, S) + static_cast<size_t>(s)] =
          std::log(std::max(floor_v, v)) - std::log(std::max(floor_v, 1.0f - v)) + absent - std::log(0.5f);
    }
  }
  // 3. - 5.
  sortformer_disable_low_scores(p.data(), scores.data(), N, S, min_pos);
  // Frames from row L on are the newest, since additions go to the end. The bonus favours them
  // over older ones.
  if (params.latest_frame_bonus > 0.0f && L < N)
    for (size_t i = rows(L, S); i < scores.size(); ++i) scores[i] += params.latest_frame_bonus;
  // The second pass ranks scores that already carry the first bonus, so a frame picked by both
  // gains 3 * log 2, about 2.08.
  sortformer_boost_top_scores(scores.data(), N, S, strong_k, 2.0f);
  sortformer_boost_top_scores(scores.data(), N, S, weak_k, 1.0f);
  // 6. - 7. Speaker-major flat indices over N' = N + Z frames.
  const int64_t Np = int64_t{N} + Z;
  const int64_t flat_count = Np * S;
  auto flat_score = [&](int64_t f) {
    const int64_t s = f / Np, i = f % Np;
    // Silence slots score plus infinity and are therefore taken ahead of any real frame.
    return i >= N ? kPosInf : scores[rows(i, S) + static_cast<size_t>(s)];
  };
  std::vector<int64_t> order(static_cast<size_t>(flat_count));
  std::iota(order.begin(), order.end(), int64_t{0});
  const int64_t K = std::min<int64_t>(L, flat_count);
  std::partial_sort(order.begin(), order.begin() + K, order.end(), [&](int64_t a, int64_t b) {
    const float x = flat_score(a), y = flat_score(b);
    return x > y || (x == y && a < b);
  });
  // 8. The empty-slot mark lies beyond every real flat index.
  const int64_t mark = std::max<int64_t>(params.placeholder_index, flat_count);
  std::vector<int64_t> slots(static_cast<size_t>(L), mark);
  for (int64_t k = 0; k < K; ++k) {
    const int64_t f = order[static_cast<size_t>(k)];
    // An excluded frame can still be among the best K when too few are left; its slot becomes an
    // empty one.
    slots[static_cast<size_t>(k)] = flat_score(f) == kNegInf ? mark : f;
  }
  // Orders the slots by speaker and then by time, with a speaker's silence slots after its frames
  // and the empty ones last. A frame chosen for two speakers appears twice.
  std::sort(slots.begin(), slots.end());
  // 9. - 10.
  std::vector<float> emb(rows(L, d)), preds(rows(L, S), 0.0f);
  std::vector<float> frame_idx(static_cast<size_t>(L), 0.0f), disabled(static_cast<size_t>(L), 0.0f);
  for (int32_t k = 0; k < L; ++k) {
    const int64_t f = slots[static_cast<size_t>(k)];
    const int64_t i = f < flat_count ? f % Np : -1;
    float* e = emb.data() + rows(k, d);
    // Reserved and empty slots both receive the mean silent embedding, and their probabilities
    // stay zero.
    if (i < 0 || i >= N) {
      std::copy_n(cache.silence_mean.data(), static_cast<size_t>(d), e);
      disabled[static_cast<size_t>(k)] = 1.0f;
      continue;
    }
    std::copy_n(cache.spkcache.data() + rows(i, d), static_cast<size_t>(d), e);
    std::copy_n(p.data() + rows(i, S), static_cast<size_t>(S), preds.data() + rows(k, S));
    frame_idx[static_cast<size_t>(k)] = static_cast<float>(i);
  }
  // 11.
  if (dump_active() && env_str("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP") != nullptr) {
    char name[64];
    const int64_t in_shape[2] = {N, S}, slot_shape[1] = {L}, out_shape[2] = {L, S};
    std::snprintf(name, sizeof name, "compress.%03d.input_preds", cache.compress_count);
    dump_host_f32(name, p.data(), int64_t{N} * S, in_shape, 2, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.frame_idx", cache.compress_count);
    dump_host_f32(name, frame_idx.data(), L, slot_shape, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.is_disabled", cache.compress_count);
    dump_host_f32(name, disabled.data(), L, slot_shape, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", cache.compress_count);
    dump_host_f32(name, preds.data(), int64_t{L} * S, out_shape, 2, "compress");
  }
  cache.compress_count += 1;
  // The old arrays are replaced last, because the copies and the dump above still read from them;
  // p refers to spkcache_preds itself.
  cache.spkcache = std::move(emb);
  cache.spkcache_preds = std::move(preds);
  cache.spkcache_frames = L;
}

void sortformer_update_speaker_cache(sortformer::SortformerCacheState& cache,
                                     const sortformer::SortformerStreamParams& params, int32_t S, int32_t d,
                                     const float* chunk_emb, int32_t n_chunk, const float* probs, int32_t T,
                                     int32_t left_frames, int32_t right_frames) {
  // Taken before anything changes: the rows of probs are ordered as cache, FIFO, chunk, and these
  // old lengths are the offsets into them.
  const int32_t spk = cache.spkcache_frames, fifo = cache.fifo_frames;
  const int32_t lc = std::clamp(left_frames, 0, n_chunk);
  // The frames that belong to this chunk alone. Ten frames with one of left and two of right
  // context leave seven.
  const int32_t core = std::max(0, n_chunk - lc - std::max(0, right_frames));
  // Leaves the state untouched when probs has fewer rows than the three parts need.
  if (int64_t{spk} + fifo + n_chunk > T) return;
  // 1. - 2.
  cache.fifo_preds.assign(probs + rows(spk, S), probs + rows(int64_t{spk} + fifo, S));
  const float* chunk_preds = probs + rows(int64_t{spk} + fifo + lc, S);
  // 3.
  cache.fifo.insert(cache.fifo.end(), chunk_emb + rows(lc, d), chunk_emb + rows(int64_t{lc} + core, d));
  cache.fifo_preds.insert(cache.fifo_preds.end(), chunk_preds, chunk_preds + rows(core, S));
  cache.fifo_frames += core;
  // 4.
  if (cache.fifo_frames > params.fifo_len) {
    // Moves at least update_period frames at once, but no more than there are. With fifo_len 10,
    // 14 frames and a period of 6, max(6, 4) = 6 frames go and 8 stay.
    const int32_t pop =
        std::min(cache.fifo_frames, std::max(params.update_period, cache.fifo_frames - params.fifo_len));
    // Has to run before the erase below, while the leaving frames are still at the front of the
    // FIFO.
    sortformer_update_silence_profile(cache, params.silence_threshold, cache.fifo.data(), cache.fifo_preds.data(), pop,
                                      S, d);
    const std::vector<float> popped(cache.fifo_preds.begin(), cache.fifo_preds.begin() + rows(pop, S));
    cache.spkcache.insert(cache.spkcache.end(), cache.fifo.begin(), cache.fifo.begin() + rows(pop, d));
    cache.fifo.erase(cache.fifo.begin(), cache.fifo.begin() + rows(pop, d));
    cache.fifo_preds.erase(cache.fifo_preds.begin(), cache.fifo_preds.begin() + rows(pop, S));
    cache.fifo_frames -= pop;
    if (cache.spkcache_preds_valid) cache.spkcache_preds.insert(cache.spkcache_preds.end(), popped.begin(), popped.end());
    cache.spkcache_frames += pop;
    if (cache.spkcache_frames > params.spkcache_len) {
      // Until the cache first overflows, its probabilities are not kept. They are then taken from
      // the first spk rows of this run, followed by the frames just moved, which matches the order
      // of the embeddings.
      if (!cache.spkcache_preds_valid) {
        cache.spkcache_preds.assign(probs, probs + rows(spk, S));
        cache.spkcache_preds.insert(cache.spkcache_preds.end(), popped.begin(), popped.end());
        cache.spkcache_preds_valid = true;
      }
      sortformer_compress_speaker_cache(cache, params, S, d);
    }
  }
  // 5.
  cache.out_probs.insert(cache.out_probs.end(), chunk_preds, chunk_preds + rows(core, S));
  cache.out_frames += core;
}

}  // namespace transcribe

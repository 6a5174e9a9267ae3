/*
 * Turns one row of decoder logits into a token choice and into the figures an attempt is judged
 * by. Suppression and the timestamp rules edit the row in place, writing minus infinity over
 * banned ids, so they have to run before the sampling and probability functions, which only read
 * it. Those functions skip non-finite entries in their soft-max sums and subtract the largest
 * finite value first, so the exponentials cannot overflow. The generator and the scratch vector
 * belong to the caller; nothing is kept here between calls.
 */
#include "logits.hpp"

#include "argmax.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Both ends are clamped to the row, so callers may pass bounds beyond it; a reversed or empty
// range writes nothing.
void fill_neg_inf(std::span<float> row, int64_t from, int64_t to) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, static_cast<int64_t>(row.size()));
  for (int64_t i = from; i < to; ++i) row[static_cast<size_t>(i)] = kNegInf;
}

float max_finite(std::span<const float> row) {
  float m = kNegInf;
  for (float x : row)
    if (std::isfinite(x) && x > m) m = x;
  return m;
}

}  // namespace

void whisper_suppress(std::span<float> logits, std::span<const int32_t> ids) {
  for (int32_t id : ids)
    if (id >= 0 && static_cast<size_t>(id) < logits.size()) logits[static_cast<size_t>(id)] = kNegInf;
}

void whisper_apply_timestamp_rules(std::span<float> row, std::span<const int32_t> tokens, bool timestamps,
                                   int no_timestamps_token_id, int tb, int64_t V, int eot, int cap) {
  if (!timestamps) return;
  V = std::min<int64_t>(V, static_cast<int64_t>(row.size()));
  auto is_ts = [&](int32_t id) { return id >= tb && id < V; };
  if (no_timestamps_token_id >= 0 && no_timestamps_token_id < V) row[static_cast<size_t>(no_timestamps_token_id)] = kNegInf;
  const size_t n = tokens.size();
  const bool last_ts = n > 0 && is_ts(tokens[n - 1]);
  // With one token the absent predecessor counts as a timestamp, so after a lone opening timestamp
  // further timestamps are banned and text has to follow.
  const bool penult_ts = n < 2 || is_ts(tokens[n - 2]);
  if (last_ts) {
    // Text followed by one timestamp: ids below eot are banned, leaving the second timestamp of
    // the pair or the end.
    if (!penult_ts) fill_neg_inf(row, 0, std::min<int64_t>(V, eot));
    else fill_neg_inf(row, tb, V);
  }
  for (size_t i = n; i-- > 0;) {
    if (!is_ts(tokens[i])) continue;
    // Timestamps may not run backwards. After text and tb+50 the bound is tb+50, so the same time
    // may be repeated to open the next segment; in the other cases it is tb+51 and time has to
    // advance.
    const int64_t bound = (last_ts && !penult_ts) ? tokens[i] : int64_t{tokens[i]} + 1;
    fill_neg_inf(row, tb, std::min<int64_t>(V, bound));
    break;
  }
  if (n == 0) {
    fill_neg_inf(row, 0, tb);
    // A cap of 50 leaves tb to tb+50 open and bans from tb+51 on.
    if (cap >= 0) fill_neg_inf(row, int64_t{tb} + cap + 1, V);
  }
  // The timestamps' joint probability is compared with the best single id below tb. Both would
  // share the same soft-max normaliser, so raw logits are enough. If the timestamps win, all lower
  // ids are banned.
  float lse = kNegInf;
  if (tb < V) {
    float h = kNegInf;
    for (int64_t i = tb; i < V; ++i) {
      const float x = row[static_cast<size_t>(i)];
      if (!std::isnan(x) && x > h) h = x;
    }
    if (std::isfinite(h)) {
      double sum = 0.0;
      for (int64_t i = tb; i < V; ++i) {
        const float x = row[static_cast<size_t>(i)];
        if (std::isfinite(x)) sum += std::exp(static_cast<double>(x) - h);
      }
      lse = sum > 0.0 ? static_cast<float>(h + std::log(sum)) : kNegInf;
    }
  }
  float m = kNegInf;
  for (int64_t i = 0; i < std::min<int64_t>(tb, V); ++i) m = std::max(m, row[static_cast<size_t>(i)]);
  if (tb > 0 && lse > m) fill_neg_inf(row, 0, tb);
}

int32_t whisper_sample_greedy(std::span<const float> row, float* logprob) {
  const int32_t best = argmax_f32(row);
  if (logprob != nullptr) {
    *logprob = kNegInf;
    const float c = max_finite(row);
    if (std::isfinite(c) && !row.empty()) {
      double s = 0.0;
      for (float x : row)
        if (std::isfinite(x)) s += std::exp(static_cast<double>(x) - c);
      if (s > 0.0) *logprob = row[static_cast<size_t>(best)] - (static_cast<float>(std::log(s)) + c);
    }
  }
  return best;
}

int32_t whisper_sample_temperature(std::span<const float> row, float T, std::mt19937& rng,
                                   std::vector<double>* scratch) {
  if (T <= 0.0f || row.size() <= 1) return argmax_f32(row);
  const float m = max_finite(row);
  if (!std::isfinite(m)) return 0;
  std::vector<double> local;
  std::vector<double>& p = scratch != nullptr ? *scratch : local;
  // The scratch may be longer than the row and hold old values behind it; only the first
  // row.size() entries are cleared and read.
  if (p.size() < row.size()) p.resize(row.size());
  std::fill(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(row.size()), 0.0);
  double S = 0.0;
  for (size_t i = 0; i < row.size(); ++i) {
    if (!std::isfinite(row[i])) continue;
    const float z = (row[i] - m) / T;
    p[i] = std::exp(static_cast<double>(z));
    S += p[i];
  }
  if (S <= 0.0) return argmax_f32(row);
  const uint32_t u1 = static_cast<uint32_t>(rng());
  const uint32_t u2 = static_cast<uint32_t>(rng());
  // Joins 32 bits of u2 with the top 21 bits of u1 into a 53-bit fraction in [0, 1). Each sampled
  // token thus takes two draws, and changing that number changes the sequence a seed gives.
  const double u = (static_cast<double>(u2) * 2097152.0 + std::floor(static_cast<double>(u1) / 2048.0)) *
                   (1.0 / 9007199254740992.0);
  const double r = u * S;
  double running = 0.0;
  for (size_t i = 0; i < row.size(); ++i) {
    running += p[i];
    // The strict comparison passes over leading entries of zero probability even when r is 0.
    if (running > r) return static_cast<int32_t>(i);
  }
  return static_cast<int32_t>(row.size() - 1);
}

float whisper_token_logprob(std::span<const float> row, int32_t id, float T) {
  if (id < 0 || static_cast<size_t>(id) >= row.size()) return kNegInf;
  const float s = T > 0.0f ? T : 1.0f;
  float m = kNegInf;
  for (float x : row) {
    // Logits 2 and 0 at T = 0.5 become 1 and 0, so the first id scores 1 - (log(1 + 1/e) + 1),
    // about -0.313.
    const float z = x * s;
    if (std::isfinite(z) && z > m) m = z;
  }
  if (!std::isfinite(m)) return kNegInf;
  double S = 0.0;
  for (float x : row) {
    const float z = x * s;
    if (std::isfinite(z)) S += std::exp(static_cast<double>(z) - m);
  }
  if (S <= 0.0) return kNegInf;
  return s * row[static_cast<size_t>(id)] - (static_cast<float>(std::log(S)) + m);
}

float whisper_compression_ratio(std::span<const int32_t> ids, int64_t V) {
  if (ids.empty()) return 0.0f;
  // Bytes per id: V = 51865 has a log2 of about 15.66, times 0.125 is 1.96, so k = 2; from 65536
  // on it is 3.
  const int k = V <= 1 ? 1 : static_cast<int>(std::floor(std::log2(static_cast<double>(V)) * 0.125)) + 1;
  std::vector<Bytef> raw;
  raw.reserve(ids.size() * static_cast<size_t>(k));
  for (int32_t id : ids) {
    const uint32_t u = static_cast<uint32_t>(id);
    for (int b = 0; b < k; ++b) raw.push_back(static_cast<Bytef>((u >> (8 * b)) & 0xFFu));
  }
  // compressBound gives the worst-case size, and compress2 then replaces out_len with the length
  // really used.
  uLongf out_len = compressBound(static_cast<uLong>(raw.size()));
  std::vector<Bytef> out(out_len);
  if (compress2(out.data(), &out_len, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
      out_len == 0)
    return 0.0f;
  return static_cast<float>(static_cast<double>(raw.size()) / static_cast<double>(out_len));
}

float whisper_token_probability(std::span<const float> row, int32_t id) {
  if (id < 0 || static_cast<size_t>(id) >= row.size()) return 0.0f;
  const float m = max_finite(row);
  if (!std::isfinite(m)) return 0.0f;
  double S = 0.0;
  for (float x : row)
    if (std::isfinite(x)) S += std::exp(static_cast<double>(x) - m);
  const float x = row[static_cast<size_t>(id)];
  if (S <= 0.0 || !std::isfinite(x)) return 0.0f;
  return static_cast<float>(std::exp(static_cast<double>(x) - m) / S);
}

float whisper_average_logprob(std::span<const float> logprobs) {
  if (logprobs.empty()) return kNegInf;
  double sum = 0.0;
  for (float l : logprobs) sum += l;
  return static_cast<float>(sum / static_cast<double>(logprobs.size()));
}

}  // namespace transcribe

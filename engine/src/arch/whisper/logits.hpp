// Host-side decoding rules of Whisper: suppression lists, timestamp rules,
// greedy and temperature sampling, token log-probability, and the measures
// the temperature fallback judges an attempt by.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace transcribe {

// Entries of `ids` inside the row become minus infinity.
void whisper_suppress(std::span<float> logits, std::span<const int32_t> ids);

// Whisper's timestamp rules; nothing changes while `timestamps` is off.
// `cap` is the index of the latest allowed first timestamp, -1 for none.
void whisper_apply_timestamp_rules(std::span<float> logits, std::span<const int32_t> tokens, bool timestamps,
                                   int no_timestamps_token_id, int timestamp_begin, int64_t vocab_size, int eot,
                                   int cap);

// Arg-max (the lowest of equal maxima); the chosen token's log-probability
// when asked for.
int32_t whisper_sample_greedy(std::span<const float> logits, float* logprob);

// Samples from the soft-max of logits / T with the run's generator. The
// scratch vector (grown, never shrunk) holds the probabilities; null uses
// a local one.
int32_t whisper_sample_temperature(std::span<const float> logits, float temperature, std::mt19937& rng,
                                   std::vector<double>* scratch);

// log soft-max of the logits multiplied by T (by 1 when T <= 0) at `id`.
float whisper_token_logprob(std::span<const float> logits, int32_t id, float temperature);

// Raw bytes of the ids (k low bytes each, k from V) over their zlib
// compression at the default level; 0 for no ids or a compressor error.
float whisper_compression_ratio(std::span<const int32_t> ids, int64_t vocab_size);

// Soft-max probability of `id` in the row; 0 when it is outside the row or
// the row has no finite entry.
float whisper_token_probability(std::span<const float> logits, int32_t id);

// Mean of the log-probabilities (double sum); minus infinity for none.
float whisper_average_logprob(std::span<const float> logprobs);

}  // namespace transcribe

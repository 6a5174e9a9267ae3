// Multi-speaker recognition with the embedded Sortformer diarizer: the
// diarizer runs over the whole utterance, every active speaker is
// transcribed on its own with its activity as conditioning (one cache-aware
// stream per speaker, or one whole-utterance pass each), and the speakers'
// segments are merged by start time with the diarizer's speaker segments.
#pragma once

#include "arch/parakeet/parakeet.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::parakeet {

// The log-mel value a masked pass gives to features that were exactly 0
// (the single-precision value of ln 2^-24 as the recognizer was trained).
inline constexpr float kMaskedZeroFill = -16.6355f;
// A diarizer probability above this counts as activity.
inline constexpr float kSpeakerThreshold = 0.5f;

// One speaker's transcript before merging; `speaker` is the 0-based
// diarizer index.
struct SpeakerResult {
  int32_t speaker = 0;
  std::vector<ResultToken> tokens;
  std::vector<ResultWord> words;
  std::vector<ResultSegment> segments;
  std::string text;
  std::string raw_text;
};

// One active speaker's cache-aware stream. The cache block, decoder state
// and emitted tokens are exchanged with the session's own around each step.
struct SpeakerStream {
  StreamCacheBlock cache_block;
  StreamDecoderState decoder;
  std::vector<EmittedToken> emitted;
  std::vector<int32_t> frame_map;  // utterance frame of every decoded encoder frame
  std::vector<float> target;       // the speaker's probability per diarizer frame
  std::vector<float> others;       // 1 where another active speaker is active
  bool initialised = false;
};

// The chunking of the per-speaker streams, from the hyper-parameters as
// stored (absent keys count 0).
struct MultitalkerGeometry {
  int32_t right = 0;    // att_context_right
  int32_t sub = 0;      // subsampling_factor
  int32_t K = 0;        // diarizer frames per chunk
  int32_t first = 0;    // mel frames of the first chunk
  int32_t later = 0;    // new mel frames of every later chunk
  int32_t pce = 0;      // history frames before a later chunk
  int32_t drop = 0;     // encoder frames a later chunk drops
};

// Chunk l of the utterance's M mel frames: its first new frame o, its
// first frame with history u (negative: before the start) and its end.
struct MultitalkerChunk {
  int64_t o = 0, u = 0, end = 0;
};

// Load step: the diarizer's frame check, BatchNorm fusion and front end,
// and the diarization feature bit.
transcribe_status finish_diarizer_load(ParakeetModel& model);
MelConfig diarizer_mel_config(const sortformer::SortformerHParams& hp);

transcribe_status run_multitalker(ParakeetSession& session, const ParakeetModel& model, const float* pcm,
                                  int32_t n_samples, const transcribe_run_params& params);

// The two per-speaker paths. Both fill `out` with one result per
// transcribed speaker, in the order of `active`, and add their mel, encode
// and decode times to the accumulators.
transcribe_status run_multitalker_streaming(ParakeetSession& session, const ParakeetModel& model, const float* pcm,
                                            int32_t n_samples, const transcribe_run_params& params,
                                            const float* probs, int32_t F, int32_t S,
                                            const std::vector<int32_t>& active, bool inject,
                                            std::vector<SpeakerResult>& out, int64_t& mel_us, int64_t& encode_us,
                                            int64_t& decode_us);
transcribe_status run_multitalker_offline(ParakeetSession& session, const ParakeetModel& model, const float* pcm,
                                          int32_t n_samples, const transcribe_run_params& params,
                                          const float* probs, int32_t F, int32_t S,
                                          const std::vector<int32_t>& active, bool inject, double frame_ms,
                                          std::vector<SpeakerResult>& out, int64_t& mel_us, int64_t& encode_us,
                                          int64_t& decode_us);

// Host logic over an F x S probability matrix (row-major by frame).
// The largest probability of speaker s over frames [begin, end), from 0.
float speaker_window_max(const float* probs, int32_t F, int32_t S, int32_t s, int64_t begin, int64_t end);
// Speakers whose probability exceeds the threshold in some frame, ascending.
std::vector<int32_t> active_speakers(const float* probs, int32_t F, int32_t S);
// The supervision of one offline pass (kept frames only when injecting).
SpeakerSupervision speaker_supervision(const float* probs, int32_t F, int32_t S, int32_t s,
                                       const std::vector<int32_t>& active, bool inject, int32_t K);
// The frames an injection pass keeps: every chunk of K frames in which the
// speaker or the chunk before it is active, the last chunk with frame
// min(F, end) itself.
std::vector<int32_t> speaker_kept_frames(const float* probs, int32_t F, int32_t S, int32_t s, int32_t K);
// Maps a pass over the kept frames back to the audio's timeline.
void map_kept_times(SpeakerResult& r, const std::vector<int32_t>& kept, int64_t frame_ms);
// Merges the speakers' segments by start time into the session result.
void merge_speaker_results(transcribe_session& session, std::vector<SpeakerResult>& results);

MultitalkerGeometry multitalker_geometry(const ParakeetHParams& hp);
// False once chunk l starts at or past the end of the features.
bool multitalker_chunk(const MultitalkerGeometry& g, int64_t M, int32_t l, MultitalkerChunk& out);
// n_mels rows of `total` columns, column c holding mel frame u + c (0 before
// the start and past the end).
void gather_chunk_features(const std::vector<float>& features, int32_t n_mels, int64_t M, int64_t u, int32_t total,
                           std::vector<float>& out);
// Masked conditioning of one chunk: exact zeros become the fill value, and
// every other value of an inactive column (history columns included) 0.
void mask_chunk_features(std::vector<float>& chunk, int32_t n_mels, int32_t total, int32_t new_from, int32_t l,
                         int32_t K, int32_t sub, const std::vector<float>& target);
// The background of chunk l as an earlier implementation computed it: the
// first A probability columns (A the speakers active in the window) other
// than the speaker's own.
// TRANSCRIBE_MULTITALKER_REF_BG_COMPAT is set (read once per process).
bool compat_background_enabled();
std::vector<float> compat_background(const float* probs, int32_t F, int32_t S, int32_t speaker,
                                     const std::vector<int32_t>& active, int32_t l, int32_t K);

}  // namespace transcribe::parakeet

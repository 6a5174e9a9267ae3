// Cutting a Whisper window's tokens into timed segments, the conditioning
// token lists and the seek advance, and the raw text with time markers.
#pragma once

#include "arch/whisper/whisper.hpp"
#include "session.hpp"
#include "tokenizer.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace transcribe {

struct WindowSegments {
  std::vector<ResultSegment> segments;
  std::vector<std::vector<int32_t>> token_lists;
  int32_t seek_advance = 0;  // mel frames
};

// `tokens`: the window's decoded ids without prompt, start tokens and end
// of text; `window_start_ms` the window's start; `n` its frame count.
WindowSegments whisper_tokens_to_segments(std::span<const int32_t> tokens, int64_t window_start_ms, int n,
                                          bool timestamps, int timestamp_begin, int64_t vocab_size,
                                          const Tokenizer& tokenizer);

// Text of the slice [begin, end): its text ids (at most 50256, no
// timestamps), decoded and trimmed of spaces, tabs and line breaks.
std::string whisper_segment_text(std::span<const int32_t> tokens, int begin, int end, int timestamp_begin,
                                 int64_t vocab_size, const Tokenizer& tokenizer);

// Every id below `timestamp_begin` decoded, each timestamp as "<|%.2f|>".
std::string whisper_detokenize(const Tokenizer& tokenizer, std::span<const int32_t> ids, int timestamp_begin);

// What the run hands over at its end (or at an abort): the text tokens and
// all tokens (the transcript prefix first) of the windows it finished.
struct WhisperFinishInputs {
  std::span<const int32_t> text_tokens;
  std::span<const int32_t> all_tokens;
  bool timestamps = false;
  int timestamp_begin = 0;
  int64_t decode_start_us = 0;  // 0: the first encoder pass never ended
};

// Fills the session's result from the run's tokens: text, the single
// zero-time segment when timestamps are off, raw text, timestamp kind,
// valid flag and decode time; then the timing report when asked for.
void whisper_finish_result(whisper::WhisperSession& session, const Tokenizer& tokenizer,
                           const WhisperFinishInputs& in);

}  // namespace transcribe

/*
 * Turns a window's token ids into timed segments and token lists, then packs a run's tokens into
 * the session result. Cutting relies on adjacent timestamp tokens: the first closes a slice, the
 * second opens the next. Segment text is decoded from a slice's text ids alone, while the raw text
 * keeps the time markers. One timestamp unit is 20 ms, or two mel frames.
 */
#include "segments.hpp"

#include "env.hpp"
#include "graph_helpers.hpp"


#include <algorithm>
#include <cstdio>

namespace transcribe {
namespace {

constexpr uint32_t kLastTextId = 50256;

std::string trim_breaks(const std::string& s) {
  const char* ws = " \t\n\r";
  const size_t b = s.find_first_not_of(ws);
  // Needed before substr, which throws when the start is npos.
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string whisper_segment_text(std::span<const int32_t> tokens, int begin, int end, int tb, int64_t V,
                                 const Tokenizer& tokenizer) {
  std::vector<int32_t> ids;
  begin = std::max(begin, 0);
  end = std::min(end, static_cast<int>(tokens.size()));
  for (int i = begin; i < end; ++i) {
    const int32_t id = tokens[static_cast<size_t>(i)];
    const bool is_ts = id >= tb && id < V;
    // The unsigned cast turns a negative id into a huge value, so it fails the same upper bound
    // check.
    if (static_cast<uint32_t>(id) <= kLastTextId && !is_ts) ids.push_back(id);
  }
  if (ids.empty()) return {};
  return trim_breaks(tokenizer.decode(ids.data(), static_cast<int>(ids.size())));
}

WindowSegments whisper_tokens_to_segments(std::span<const int32_t> tokens, int64_t start_ms, int n, bool timestamps,
                                          int tb, int64_t V, const Tokenizer& tokenizer) {
  WindowSegments out;
  out.seek_advance = n;
  const int count = static_cast<int>(tokens.size());
  auto is_ts = [&](int i) { return tokens[static_cast<size_t>(i)] >= tb && tokens[static_cast<size_t>(i)] < V; };
  auto text = [&](int b, int e) { return whisper_segment_text(tokens, b, e, tb, V, tokenizer); };
  // Holds the index of the second timestamp in each adjacent pair, which is the exclusive end of
  // one slice and the start of the next.
  std::vector<int> pairs;
  for (int i = 1; i < count; ++i)
    if (is_ts(i - 1) && is_ts(i)) pairs.push_back(i);
  // A lone timestamp at the end closes the last slice, so the whole window counts as consumed and
  // the advance stays n.
  const bool single_ending = count >= 2 && !is_ts(count - 2) && is_ts(count - 1);

  if (pairs.empty()) {
    // Without a pair the window is one piece. Its end is the last timestamp other than tb, else
    // the full window: n = 3000 gives 1500 units, or 30000 ms.
    int64_t units = n / 2;
    for (int i = count - 1; i >= 0; --i) {
      if (is_ts(i) && tokens[static_cast<size_t>(i)] != tb) {
        units = tokens[static_cast<size_t>(i)] - tb;
        break;
      }
    }
    if (count > 0) {
      if (timestamps) {
        const std::string t = text(0, count);
        if (!t.empty()) {
          ResultSegment seg;
          seg.text = t;
          seg.t0_ms = start_ms;
          seg.t1_ms = start_ms + units * 20;
          out.segments.push_back(std::move(seg));
        }
      }
      out.token_lists.emplace_back(tokens.begin(), tokens.end());
    }
    return out;
  }

  std::vector<int> ends = pairs;
  // With no lone closing timestamp, the last slice takes in both marks of the final pair, so its
  // closing mark sits at e - 2. Tokens after that pair go into no segment or list.
  if (single_ending) ends.push_back(count);
  else ends.back() += 1;
  int s = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    const int e = ends[k];
    const bool last_open = k + 1 == ends.size() && !single_ending;
    const int c = last_open ? e - 2 : e - 1;
    // A slice must open and close on a timestamp; otherwise it is skipped, yet s still moves on.
    if (e > s && s < count && is_ts(s) && c >= s && c < count && is_ts(c)) {
      if (timestamps) {
        ResultSegment seg;
        seg.t0_ms = start_ms + int64_t{tokens[static_cast<size_t>(s)] - tb} * 20;
        // A closing mark earlier than the opening one gives a zero-length segment, not a negative
        // one.
        seg.t1_ms = std::max(seg.t0_ms, start_ms + int64_t{tokens[static_cast<size_t>(c)] - tb} * 20);
        seg.text = text(s, e);
        if (!seg.text.empty()) out.segments.push_back(std::move(seg));
      }
      const int e_clamped = std::min(e, count);
      out.token_lists.emplace_back(tokens.begin() + s, tokens.begin() + e_clamped);
    }
    s = e;
  }
  if (!single_ending) {
    const int f = ends.back();
    // Resume at the last closed time. For tb, text, tb+100, tb+100, text: the pair index is 3, f
    // is 4, and tokens[2] gives 100 * 2 = 200 frames.
    if (f >= 2 && f - 2 < count && is_ts(f - 2)) out.seek_advance = (tokens[static_cast<size_t>(f - 2)] - tb) * 2;
  }
  return out;
}

std::string whisper_detokenize(const Tokenizer& tokenizer, std::span<const int32_t> ids, int tb) {
  std::string out;
  std::vector<int32_t> run;
  // Ids are decoded in runs because one character's bytes can span several tokens.
  auto flush = [&] {
    if (!run.empty()) out += tokenizer.decode(run.data(), static_cast<int>(run.size()));
    run.clear();
  };
  for (int32_t id : ids) {
    if (id < tb) {
      run.push_back(id);
      continue;
    }
    flush();
    char marker[48];
    // For example, tb + 125 becomes <|2.50|>.
    std::snprintf(marker, sizeof marker, "<|%.2f|>", static_cast<double>(id - tb) * 0.02);
    out += marker;
  }
  flush();
  return out;
}

void whisper_finish_result(whisper::WhisperSession& s, const Tokenizer& tokenizer, const WhisperFinishInputs& in) {
  // Read the clock first, so the decoding of text below isn't counted.
  s.decode_us = in.decode_start_us > 0 ? graph::now_us() - in.decode_start_us : 0;
  const std::string text =
      in.text_tokens.empty()
          ? std::string()
          : trim_breaks(tokenizer.decode(in.text_tokens.data(), static_cast<int>(in.text_tokens.size())));
  if (!in.timestamps) {
    ResultSegment whole;
    whole.text = text;
    s.segments.push_back(std::move(whole));
  }
  s.text = text;
  s.raw_text = whisper_detokenize(tokenizer, in.all_tokens, in.timestamp_begin);
  s.timestamp_kind = in.timestamps ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
  s.valid = 1;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) whisper_perf_report(s.timing_slots, s.n_windows);
}

}  // namespace transcribe

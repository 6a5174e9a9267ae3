// The decoded Granite text as a result: end-time tags become timed words,
// speaker tags become speaker turns, anything else one plain segment.
#include "arch/granite/granite.hpp"

#include <cmath>
#include <limits>

namespace transcribe::granite {
namespace {

// Turns the decoder's raw string into result fields, trying the richest reading first. finish,
// shared by both public entry points, asks parse_word_tags for timed words if word timestamps were
// requested and the model has them, then postprocess for speaker turns, and otherwise stores the
// whole text as one segment. Both parsers scan byte by byte, and a '[' that does not open a
// well-formed tag stays in the text as ordinary characters. No state outlives a call.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && is_blank(s[a])) ++a;
  while (b > a && is_blank(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// One or more decimal digits at p, at most 2147483647; p moves past them.
// Values accumulate in 64 bits, so a long run cannot wrap around.
bool read_number(std::string_view text, size_t& p, int64_t& value) {
  if (p >= text.size() || !is_digit(text[p])) return false;
  int64_t v = 0;
  while (p < text.size() && is_digit(text[p])) {
    v = v * 10 + (text[p] - '0');
    // The check runs after each digit, so v is at most 2147483647 before the next multiplication
    // and cannot overflow 64 bits.
    if (v > std::numeric_limits<int32_t>::max()) return false;
    ++p;
  }
  value = v;
  return true;
}

// "[T:" at i, blanks, digits, blanks, "]": the value and the end, or false.
bool parse_time_tag(std::string_view text, size_t i, int64_t& value, size_t& end) {
  if (i + 2 >= text.size() || text[i] != '[' || text[i + 1] != 'T' || text[i + 2] != ':') return false;
  size_t p = i + 3;
  while (p < text.size() && is_blank(text[p])) ++p;
  int64_t v = 0;
  if (!read_number(text, p, v)) return false;
  while (p < text.size() && is_blank(text[p])) ++p;
  if (p >= text.size() || text[p] != ']') return false;
  value = v;
  end = p + 1;
  return true;
}

void add_word(std::vector<ResultWord>& words, const std::string& buffer, int64_t t0, int64_t t1) {
  const std::string w = trim(buffer);
  // A blank piece or a lone "_" gives no word, yet the caller still moves its start time to that
  // tag. In "a[T:50]_[T:80]b[T:120]" the word b therefore starts at 800 ms, not 500.
  if (w.empty() || w == "_") return;
  ResultWord word;
  word.text = w;
  word.t0_ms = t0;
  word.t1_ms = t1;
  words.push_back(std::move(word));
}

// A template because the session and a batch row offer the same result fields under the same
// names. Words are appended to what r already holds, as are segments except on the speaker path,
// where postprocess clears them first.
template <class Result>
void finish(const GraniteModel& m, const transcribe_run_params* params, const std::string& text, int64_t duration_ms,
            Result& r) {
  r.raw_text = text;
  if (params != nullptr && m.caps.max_timestamp_kind == TRANSCRIBE_TIMESTAMPS_WORD && params->task == 0 &&
      params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
    // Parsed into local vectors, so that an output without words leaves r as it was for the
    // speaker and plain paths below.
    std::vector<ResultWord> words;
    std::vector<ResultSegment> segments;
    std::string joined = parse_word_tags(text, duration_ms, words, segments);
    if (!words.empty()) {
      r.text = std::move(joined);
      r.words.insert(r.words.end(), words.begin(), words.end());
      r.segments.insert(r.segments.end(), segments.begin(), segments.end());
      r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
      return;
    }
  }
  if (wants_speaker_attribution(&m, params) && postprocess(text, r.segments, r.speaker_segments, r.text)) {
    r.timestamp_kind = 0;
    return;
  }
  r.text = text;
  r.timestamp_kind = 0;
  ResultSegment seg;
  seg.text = text;
  seg.t1_ms = duration_ms;
  r.segments.push_back(std::move(seg));
}

}  // namespace

// Each tag closes the text before it: a word runs from the previous tag's time, or 0, to its own.
// Words are appended, and the returned text and the new segment cover just those added by this
// call.
std::string parse_word_tags(std::string_view text, int64_t duration_ms, std::vector<ResultWord>& words,
                            std::vector<ResultSegment>& segments) {
  const size_t first = words.size();
  std::string buffer;
  bool have_prev = false;
  int64_t prev_value = 0, wraps = 0, prev_end = 0;
  for (size_t i = 0; i < text.size();) {
    int64_t value = 0;
    size_t end = 0;
    if (text[i] == '[' && parse_time_tag(text, i, value, end)) {
      // Tag values count 10 ms steps and start again every 10 s, so a drop means another 10 s has
      // passed. 980 gives 9800 ms, and a following 30 gives 300 + 10000 = 10300 ms. An equal value
      // is no drop, so two tags may share a time.
      if (have_prev && value < prev_value) ++wraps;
      have_prev = true;
      prev_value = value;
      const int64_t t = value * 10 + wraps * 10000;
      add_word(words, buffer, prev_end, t);
      prev_end = t;
      buffer.clear();
      i = end;
      continue;
    }
    buffer.push_back(text[i]);
    ++i;
  }
  // Text after the last tag is the final word, but only when a tag was read:
  // output without any tag carries no times, and stays one plain segment.
  if (have_prev) add_word(words, buffer, prev_end, std::max(prev_end, duration_ms));
  std::string joined;
  for (size_t w = first; w < words.size(); ++w) {
    if (w > first) joined.push_back(' ');
    joined += words[w].text;
  }
  if (words.size() > first) {
    ResultSegment seg;
    seg.text = joined;
    seg.t0_ms = words[first].t0_ms;
    seg.t1_ms = words.back().t1_ms;
    seg.n_words = static_cast<int32_t>(words.size() - first);
    segments.push_back(std::move(seg));
  }
  return joined;
}

// Reads "[Speaker N]" plus an optional colon and one optional space, so for "[Speaker 2]: hi" end
// points at the h. N must be at least 1, because postprocess keeps 0 for text before the first
// tag.
bool parse_speaker_tag(std::string_view text, size_t i, int32_t& speaker, size_t& end) {
  static constexpr std::string_view kOpen = "[Speaker ";
  if (text.size() < i + kOpen.size() || text.substr(i, kOpen.size()) != kOpen) return false;
  size_t p = i + kOpen.size();
  int64_t v = 0;
  if (!read_number(text, p, v)) return false;
  if (p >= text.size() || text[p] != ']' || v < 1) return false;
  ++p;
  if (p < text.size() && text[p] == ':') ++p;
  if (p < text.size() && text[p] == ' ') ++p;
  speaker = static_cast<int32_t>(v);
  end = p;
  return true;
}

bool postprocess(std::string_view text, std::vector<ResultSegment>& segments,
                 std::vector<ResultSpeakerSegment>& speakers, std::string& out_text) {
  struct Turn {
    int32_t speaker;
    std::string text;
  };
  // The first turn, speaker 0, collects whatever precedes the first tag, so turns.back() is valid
  // from the start.
  std::vector<Turn> turns{{0, std::string()}};
  bool found = false;
  for (size_t i = 0; i < text.size();) {
    int32_t speaker = 0;
    size_t end = 0;
    if (text[i] == '[' && parse_speaker_tag(text, i, speaker, end)) {
      turns.push_back({speaker, std::string()});
      found = true;
      i = end;
      continue;
    }
    turns.back().text.push_back(text[i]);
    ++i;
  }
  // Without a tag the output arguments are still untouched, which lets finish fall back to the
  // plain segment.
  if (!found) return false;
  segments.clear();
  speakers.clear();
  out_text.clear();
  for (const Turn& t : turns) {
    const std::string body = trim(t.text);
    // Only an empty untagged lead is dropped; a tagged turn without text still gets its segment
    // and speaker row. "hi [Speaker 1]: yes" yields segments for speakers 0 and 1 and the text "hi
    // yes".
    if (t.speaker == 0 && body.empty()) continue;
    if (!out_text.empty() && !body.empty()) out_text.push_back(' ');
    out_text += body;
    ResultSegment seg;
    seg.text = body;
    seg.speaker_id = t.speaker;
    segments.push_back(std::move(seg));
    if (t.speaker > 0) {
      ResultSpeakerSegment sp;
      sp.speaker_id = t.speaker;
      // The tags carry no figure for this field. NaN marks that, and it equals nothing, itself
      // included, so readers must test it with isnan.
      sp.p = std::numeric_limits<float>::quiet_NaN();
      speakers.push_back(sp);
    }
  }
  return true;
}

void finish_result(const GraniteModel& m, const transcribe_run_params* params, const std::string& text,
                   int64_t duration_ms, transcribe_session& session) {
  finish(m, params, text, duration_ms, session);
}

void finish_result_batch(const GraniteModel& m, const transcribe_run_params* params, const std::string& text,
                         int64_t duration_ms, UtteranceResult& result) {
  finish(m, params, text, duration_ms, result);
}

}  // namespace transcribe::granite

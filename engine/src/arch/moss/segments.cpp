// The MOSS transcript: speaker tags ("[S1]") open turns and time markers
// ("[2.48]") give their times. One pass over the bytes turns the decoded
// text into segments, speaker segments and the joined text; a text without
// any tag stays one segment over the utterance.
#include "arch/moss/moss.hpp"

#include <cmath>
#include <limits>

namespace transcribe::moss {
namespace {

// Compares bytes directly, so the result does not depend on the locale and bytes of multi-byte
// characters simply fail the test.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parser's state: the open turn, the closed ones and the text before
// the first tag.
struct Scan {
  PendingSegment open;
  bool is_open = false;
  std::vector<PendingSegment> closed;
  std::string outside;

  std::string& current() { return is_open ? open.text : outside; }

  // An end of -1 means not known yet; parse_output fills it in once the scan is over.
  void close_segment(int64_t end_ms) {
    open.t1_ms = end_ms;
    closed.push_back(open);
    open = PendingSegment{};
    is_open = false;
  }

  void open_segment(int64_t t0_ms, int32_t speaker) {
    open = PendingSegment{};
    open.t0_ms = t0_ms;
    open.speaker_id = speaker;
    is_open = true;
  }
};

template <class Target>
void store_into(Target& r, const transcribe_run_params* params, const std::string& text, int64_t duration_ms) {
  r.raw_text = text;
  if (parse_output(text, duration_ms, r.segments, r.speaker_segments, r.text)) {
    apply_run_options(params, r.segments, r.speaker_segments);
    r.timestamp_kind = timestamp_kind_for(params);
    return;
  }
  // No speaker tag was found, so the text is kept as decoded, without trimming, and no time kind
  // is claimed whatever the options ask for.
  r.text = text;
  r.timestamp_kind = 0;
  ResultSegment seg;
  seg.text = text;
  seg.t0_ms = 0;
  seg.t1_ms = duration_ms;
  r.segments.push_back(std::move(seg));
}

}  // namespace

// Reads "[12]" or "[2.48]" at p. ms and next are written only on success, so a failed try leaves
// the caller's values alone. "[2.48]" gives v = 2 and f = 48, padded to 480, so 2480 ms.
bool parse_time_marker(const std::string& text, size_t p, int64_t& ms, size_t& next) {
  const size_t n = text.size();
  if (p + 1 >= n || text[p] != '[' || !is_digit(text[p + 1])) return false;
  size_t q = p + 1;
  int64_t v = 0;
  while (q < n && is_digit(text[q])) {
    // The largest value let through still has room for one more digit: 922337203685477579 * 10 + 9
    // stays below the 64-bit maximum.
    if (v > 922337203685477579LL) return false;
    v = v * 10 + (text[q] - '0');
    ++q;
  }
  if (q >= n) return false;
  int64_t f = 0;
  int64_t carry = 0;
  if (text[q] == '.') {
    ++q;
    if (q >= n || !is_digit(text[q])) return false;
    int digits = 0;
    while (q < n && is_digit(text[q])) {
      const int d = text[q] - '0';
      // Three decimals make the milliseconds, the fourth rounds them and later ones are skipped.
      // "[1.9996]" gives f = 999 and a carry of 1, so 2000 ms.
      if (digits < 3)
        f = f * 10 + d;
      else if (digits == 3)
        carry = d >= 5 ? 1 : 0;
      ++digits;
      ++q;
    }
    for (int k = digits; k < 3; ++k) f *= 10;
  }
  if (q >= n || text[q] != ']') return false;
  // Keeps the sum below from overflowing; the 1 taken off leaves room for the carry.
  if (v > (std::numeric_limits<int64_t>::max() - 1 - f) / 1000) return false;
  ms = v * 1000 + f + carry;
  next = q + 1;
  return true;
}

// Reads "[S" digits "]" at p and, like the time marker, writes its outputs only on success.
// Speaker numbers start at 1, so "[S0]" is refused and stays text.
bool parse_speaker_tag(const std::string& text, size_t p, int32_t& speaker, size_t& next) {
  const size_t n = text.size();
  if (p + 2 >= n || text[p] != '[' || text[p + 1] != 'S' || !is_digit(text[p + 2])) return false;
  size_t q = p + 2;
  int64_t v = 0;
  while (q < n && is_digit(text[q])) {
    v = v * 10 + (text[q] - '0');
    // Checked after each digit, so the number fits the 32-bit result and the 64-bit product cannot
    // overflow however long the digits run.
    if (v > 2147483647LL) return false;
    ++q;
  }
  if (q >= n || text[q] != ']' || v < 1) return false;
  speaker = static_cast<int32_t>(v);
  next = q + 1;
  return true;
}

std::string trim_whitespace(const std::string& text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t a = 0;
  size_t b = text.size();
  while (a < b && space(text[a])) ++a;
  while (b > a && space(text[b - 1])) --b;
  return text.substr(a, b - a);
}

// Scans the text into turns, then fills in missing times, then writes the outputs. Without a
// speaker tag it returns false before touching any output. "[0.00][S1]Hi[2.48][S2]Yo[4.00]" gives
// speaker 1 from 0 to 2480 and speaker 2 from 2480 to 4000.
bool parse_output(const std::string& text, int64_t duration_ms, std::vector<ResultSegment>& segments,
                  std::vector<ResultSpeakerSegment>& speakers, std::string& out_text) {
  Scan s;
  size_t p = 0;
  const size_t n = text.size();
  while (p < n) {
    if (text[p] != '[') {
      s.current() += text[p];
      ++p;
      continue;
    }
    int64_t T = 0;
    size_t q = 0;
    int32_t speaker = 0;
    size_t r = 0;
    if (parse_time_marker(text, p, T, q)) {
      int64_t T2 = 0;
      size_t q2 = 0;
      // One time directly before a tag serves twice: it ends the open turn and starts the next.
      if (parse_speaker_tag(text, q, speaker, r)) {
        if (s.is_open) s.close_segment(T);
        s.open_segment(T, speaker);
        p = r;
      } else if (parse_time_marker(text, q, T2, q2) && parse_speaker_tag(text, q2, speaker, r)) {
        // Two times before a tag are the end of the old turn and the start of the new one:
        // "[2.48][3.10][S2]" leaves a gap of 620 ms. With no turn open the first time becomes
        // plain text, and the second is read again together with its tag.
        if (s.is_open) {
          s.close_segment(T);
          s.open_segment(T2, speaker);
          p = r;
        } else {
          s.outside.append(text, p, q - p);
          p = q;
        }
      } else if (q == n) {
        // A time that forms the very end of the text closes the last turn.
        if (s.is_open)
          s.close_segment(T);
        else
          s.outside.append(text, p, q - p);
        p = q;
      } else {
        // Any other time marker is part of what was said and is kept literally.
        s.current().append(text, p, q - p);
        p = q;
      }
      continue;
    }
    if (parse_speaker_tag(text, p, speaker, r)) {
      // A tag without a time leaves both the old end and the new start open as -1.
      if (s.is_open) s.close_segment(-1);
      s.open_segment(-1, speaker);
      p = r;
      continue;
    }
    // Neither parser accepted this bracket, so it counts as text. Taking just one byte keeps the
    // scan moving.
    s.current() += '[';
    ++p;
  }
  if (s.is_open) s.close_segment(-1);
  if (s.closed.empty()) return false;

  std::vector<PendingSegment>& list = s.closed;
  const size_t count = list.size();
  // Starts go front to back, because a missing one takes the end of the turn before it or, if that
  // is missing too, that turn's start, which is already settled.
  for (size_t i = 0; i < count; ++i) {
    PendingSegment& rec = list[i];
    if (rec.t0_ms == -1) {
      if (i == 0)
        rec.t0_ms = 0;
      else
        rec.t0_ms = list[i - 1].t1_ms != -1 ? list[i - 1].t1_ms : list[i - 1].t0_ms;
    }
    if (rec.t0_ms < 0) rec.t0_ms = 0;
  }
  // Ends need the finished starts: a missing one takes the next turn's start, the last one the
  // duration. "[S1]a[S2]b" over 3000 ms gives 0 to 0 and 0 to 3000. An end before its start is
  // raised to the start.
  for (size_t k = count; k-- > 0;) {
    PendingSegment& rec = list[k];
    if (rec.t1_ms == -1) rec.t1_ms = k + 1 == count ? duration_ms : list[k + 1].t0_ms;
    if (rec.t1_ms < rec.t0_ms) rec.t1_ms = rec.t0_ms;
  }

  segments.clear();
  speakers.clear();
  out_text.clear();
  const std::string lead = trim_whitespace(s.outside);
  // Words ahead of the first turn become a segment of their own, without a speaker, that ends
  // where that turn starts.
  if (!lead.empty()) {
    ResultSegment seg;
    seg.text = lead;
    seg.t0_ms = 0;
    seg.t1_ms = list.front().t0_ms;
    segments.push_back(std::move(seg));
    out_text = lead;
  }
  for (const PendingSegment& rec : list) {
    const std::string t = trim_whitespace(rec.text);
    // A turn without words still gets its segments below but adds no stray space to the joined
    // text.
    if (!t.empty()) {
      if (!out_text.empty()) out_text += ' ';
      out_text += t;
    }
    ResultSegment seg;
    seg.text = t;
    seg.t0_ms = rec.t0_ms;
    seg.t1_ms = rec.t1_ms;
    seg.speaker_id = rec.speaker_id;
    segments.push_back(std::move(seg));
    ResultSpeakerSegment sp;
    sp.t0_ms = rec.t0_ms;
    sp.t1_ms = rec.t1_ms;
    sp.speaker_id = rec.speaker_id;
    sp.p = std::numeric_limits<float>::quiet_NaN();
    speakers.push_back(sp);
  }
  return true;
}

// Removes what the caller did not ask for. The split into segments stays even when their speakers
// and times are wiped.
void apply_run_options(const transcribe_run_params* params, std::vector<ResultSegment>& segments,
                       std::vector<ResultSpeakerSegment>& speakers) {
  if (params == nullptr || params->diarize != 2) {
    speakers.clear();
    // Parsed speaker numbers start at 1, so 0 cannot be mistaken for one of them.
    for (ResultSegment& seg : segments) seg.speaker_id = 0;
  }
  if (params == nullptr || params->timestamps == 0) {
    for (ResultSegment& seg : segments) seg.t0_ms = seg.t1_ms = 0;
    for (ResultSpeakerSegment& sp : speakers) sp.t0_ms = sp.t1_ms = 0;
  }
}

int32_t timestamp_kind_for(const transcribe_run_params* params) {
  // Uses the same condition under which apply_run_options keeps the times, so kind 0 goes together
  // with zeroed times. The two must change together.
  return params != nullptr && params->timestamps != 0 ? 2 : 0;
}

void store_segments(MossSession& session, const transcribe_run_params* params, const std::string& text,
                    int64_t duration_ms) {
  store_into(session, params, text, duration_ms);
}

void store_segments_batch(UtteranceResult& result, const transcribe_run_params* params, const std::string& text,
                          int64_t duration_ms) {
  store_into(result, params, text, duration_ms);
}

}  // namespace transcribe::moss

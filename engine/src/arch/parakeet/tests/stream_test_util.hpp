// Streaming helpers of the Parakeet tests: stream extensions, and feeding a
// clip in pieces through the C entries while recording every update and
// the stream's texts.
#pragma once

#include "parakeet_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace parakeet_test {

// Starts from the library's initialised extension and overrides one field, so every other setting
// keeps the value the init call gave it.
inline transcribe_parakeet_stream_ext pkst(int32_t right) {
  transcribe_parakeet_stream_ext e;
  transcribe_parakeet_stream_ext_init(&e);
  e.att_context_right = right;
  return e;
}

// Sets all three window lengths, in milliseconds, after the init call has filled the rest of the
// struct.
inline transcribe_parakeet_buffered_ext pkbs(int32_t left_ms, int32_t chunk_ms, int32_t right_ms) {
  transcribe_parakeet_buffered_ext e;
  transcribe_parakeet_buffered_ext_init(&e);
  e.left_ms = left_ms;
  e.chunk_ms = chunk_ms;
  e.right_ms = right_ms;
  return e;
}

// Stores the bare pointer, so the extension must outlive every use of the returned params. Keep it
// in a named variable, not in a helper's temporary result.
inline transcribe_stream_params stream_params(const void* ext) {
  transcribe_stream_params p;
  transcribe_stream_params_init(&p);
  p.ext = ext;
  return p;
}

struct StreamStep {
  transcribe_status status = TRANSCRIBE_OK;
  transcribe_stream_update update{};
  std::string text, committed, tentative;
  bool final = false;
};

// Reads the stream's texts whatever `status` says, so a failed call is recorded too. If the text
// query itself fails, the three strings stay empty.
inline StreamStep stream_record(transcribe_session* s, transcribe_status status, const transcribe_stream_update& u,
                                bool final) {
  StreamStep r;
  r.status = status;
  r.update = u;
  r.final = final;
  transcribe_stream_text_info info{};
  // The caller's struct size has to be set before the query is made.
  info.struct_size = sizeof info;
  if (transcribe_stream_text(s, &info) == TRANSCRIBE_OK) {
    // A null pointer becomes an empty literal, which is a valid source for the zero length
    // expected with it.
    r.text.assign(info.text != nullptr ? info.text : "", info.text_len);
    r.committed.assign(info.committed != nullptr ? info.committed : "", info.committed_len);
    r.tentative.assign(info.tentative != nullptr ? info.tentative : "", info.tentative_len);
  }
  return r;
}

// Feeds `pcm` in pieces of `piece` samples (stopping at the first failure)
// and finalizes when asked; one record per call.
inline std::vector<StreamStep> feed_in_pieces(transcribe_session* s, const std::vector<float>& pcm, int piece,
                                              bool finalize = true) {
  std::vector<StreamStep> out;
  // `piece` must be positive, since zero would never advance `at`. With 2500 samples and a piece
  // of 1000, the calls get 1000, 1000 and 500. An empty clip makes no feed call at all.
  for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(piece)) {
    const int n = static_cast<int>(std::min(pcm.size() - at, static_cast<size_t>(piece)));
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    const transcribe_status st = transcribe_stream_feed(s, pcm.data() + at, n, &u);
    out.push_back(stream_record(s, st, u, false));
    // Finalize is skipped after a failed feed, so the failing record is the last one and has
    // `final` false.
    if (st != TRANSCRIBE_OK) return out;
  }
  if (finalize) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    const transcribe_status st = transcribe_stream_finalize(s, &u);
    out.push_back(stream_record(s, st, u, true));
  }
  return out;
}

}  // namespace parakeet_test

// Streaming sessions: the stream state machine behind the four stream
// entries, and the commitment of a stream's current text into a committed
// part that only grows and a tentative tail.
#pragma once

#include "session.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace transcribe {

// How a model's streams commit text.
enum class CommitPolicy {
  agreement,  // the last N texts agree on a prefix
  hints,      // the family's commit_tokens / final_words / final_segments
};

// The policy of an architecture name; agreement for every unlisted name.
CommitPolicy commit_policy_for(const char* arch_name) noexcept;

// Position k moved back to a character boundary of s (at most s's length).
std::size_t utf8_boundary(std::string_view s, std::size_t k) noexcept;

// The byte length of the common prefix of a and b, never ending inside a
// character of a.
std::size_t utf8_common_prefix(std::string_view a, std::string_view b) noexcept;

// The length of text that the last `agreement` texts (0: 3) agree on;
// records the current text in the session's history.
std::size_t stream_agreement_prefix(transcribe_session& session);

// The length of text covered by the first n result tokens.
std::size_t stream_tokens_prefix(const transcribe_session& session, int32_t n);

// Extends the committed text to `target` bytes of the current text when the
// text still begins with the committed text; false when nothing changed.
bool stream_commit_to(transcribe_session& session, uint64_t target);

struct CommitChange {
  bool committed = false;
  bool tentative = false;
};

// Re-derives the committed and tentative texts after a feed (final false)
// or the finalize.
CommitChange stream_update_commit(transcribe_session& session, bool final);

}  // namespace transcribe

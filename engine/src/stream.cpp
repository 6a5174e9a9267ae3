/*
 * Runs a live transcription stream for C callers: begin checks and stores the request, feed and
 * finalize pass audio to the model family's hooks, and reset returns the session to idle. After
 * each successful feed or finalize hook, the current text is divided into a committed part, which
 * later feeds only extend, and a tentative rest. The two commit policies differ in what they rely
 * on: agreement between successive texts, or counts the hook reports. All state lives in the
 * session. Feed and finalize need stream_state 1, which begin sets, and a failing hook moves the
 * stream to 3, from which only begin or reset leads on.
 */
#include "stream.hpp"

#include "c_interface.hpp"
#include "log.hpp"
#include "model.hpp"
#include "prompt_budget.hpp"
#include "run_validation.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace transcribe {

namespace {

struct PolicyEntry {
  const char* arch;
  int value;  // 1 and 2 both select the hint policy
};

// The families whose hooks report how much of their text is final.
constexpr PolicyEntry kPolicyTable[] = {
    {"parakeet", 2},
    {"moonshine_streaming", 1},
};

constexpr size_t kUpdateFullSize = sizeof(transcribe_stream_update);
constexpr uint64_t kUpdateMinSize = 40;

// A session without a model or family yields a null name, which commit_policy_for maps to the
// agreement policy.
CommitPolicy policy_of(const transcribe_session& s) {
  const char* name = s.model != nullptr && s.model->arch != nullptr ? s.model->arch->name : nullptr;
  return commit_policy_for(name);
}

// Counts bytes, not characters, so the result can fall inside a multi-byte character. Callers pass
// it through utf8_boundary before cutting text there.
size_t leading_equal_bytes(std::string_view a, std::string_view b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Zeroes the caller's update over what its size covers, keeping the size;
// 14 for a struct below the accepted minimum.
transcribe_status reset_update(transcribe_stream_update* update) {
  // The update is optional in feed and finalize, so null is accepted and nothing is written.
  if (update == nullptr) return TRANSCRIBE_OK;
  if (update->struct_size < kUpdateMinSize) return TRANSCRIBE_ERR_STRUCT_SIZE;
  // Clamped both ways: a 40-byte struct is zeroed only up to byte 40, and one larger than this
  // build's keeps its extra tail untouched.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(update->struct_size, kUpdateFullSize));
  std::memset(reinterpret_cast<unsigned char*>(update) + sizeof update->struct_size, 0,
              n - sizeof update->struct_size);
  return TRANSCRIBE_OK;
}

// Runs a feed or finalize hook; a returned or thrown failure leaves the
// stream failed with its status (an exception goes on to the entry's guard).
template <class Hook>
transcribe_status call_stream_hook(transcribe_session& s, Hook&& hook) {
  transcribe_status status;
  try {
    status = hook();
  } catch (const std::bad_alloc&) {
    // State 3 is what makes later feeds and finalizes refuse, since both demand state 1. It must
    // be set before the rethrow, because nothing after that runs here.
    s.stream_state = 3;
    s.last_status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
    throw;
  } catch (...) {
    s.stream_state = 3;
    s.last_status = TRANSCRIBE_ERR_BACKEND;
    throw;
  }
  if (status != TRANSCRIBE_OK) {
    s.stream_state = 3;
    s.last_status = status;
  }
  return status;
}

// What a feed or finalize remembers before its hook runs.
struct Before {
  // The text is a full copy because the hook may rewrite the session's text in place, and the
  // comparison afterwards needs the old bytes.
  int32_t revision;
  uint8_t valid;
  std::string text;
};

void detect_change_and_fill(transcribe_session& s, const Before& before, const CommitChange& change,
                            transcribe_stream_update* update) {
  // reset_update zeroed this flag before the hook ran, so a nonzero value here was set by the hook
  // itself.
  const bool hook_changed = update != nullptr && update->changed != 0;
  const bool changed = s.valid != before.valid || s.text != before.text || change.committed || change.tentative ||
                       hook_changed;
  // Bumps the revision only if the hook has not moved it already, so one call is not counted
  // twice. From revision 7, a changed text gives 8 when the hook left 7, and stays 8 when the hook
  // already set 8.
  if (changed && s.revision == before.revision) ++s.revision;
  if (update == nullptr) return;
  update->changed = (changed || s.revision != before.revision) ? 1 : 0;
  update->revision = s.revision;
  // The change flags lie beyond the 40-byte minimum: written only where
  // the caller's struct has them.
  auto* bytes = reinterpret_cast<unsigned char*>(update);
  if (update->struct_size >= 41) bytes[offsetof(transcribe_stream_update, committed_changed)] = change.committed;
  if (update->struct_size >= 42) bytes[offsetof(transcribe_stream_update, tentative_changed)] = change.tentative;
}

transcribe_status begin_impl(transcribe_session* session, const transcribe_run_params* params,
                             const transcribe_stream_params* stream) {
  if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_run_params p;
  if (const transcribe_status s = read_run_params(params, p)) return s;
  transcribe_stream_params defaults;
  transcribe_stream_params_init(&defaults);
  const transcribe_stream_params* sp = stream != nullptr ? stream : &defaults;
  if (sp->struct_size < 16) return TRANSCRIBE_ERR_STRUCT_SIZE;
  // Fields past the caller's size are not read: a 16-byte struct gets mode 0 and agreement 0, a
  // 20-byte one supplies only the mode.
  const int32_t mode = sp->struct_size >= 20 ? sp->mode : 0;
  if (mode < 0 || mode > 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t agreement = sp->struct_size >= 24 ? sp->agreement : 0;
  // 0 selects the default of three texts in stream_agreement_prefix. The upper limit also bounds
  // how many full texts the history holds.
  if (agreement < 0 || agreement > 32) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // A running stream has to be finalized or reset first. Idle, finalized and failed sessions may
  // all begin anew.
  if (session->stream_state == 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  const transcribe_model* model = session->model;
  const transcribe_arch* arch = model != nullptr ? model->arch : nullptr;
  if (arch == nullptr || model->caps.supports_streaming == 0 || arch->begin_stream == nullptr ||
      arch->feed_stream == nullptr || arch->finalize_stream == nullptr)
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  if (const transcribe_status s = validate_run_request(session, p)) return s;
  if (p.task == TRANSCRIBE_TASK_TRANSLATE || p.task == TRANSCRIBE_TASK_INSTRUCT)
    return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
  if (p.prefix != nullptr && p.prefix[0] != '\0') {
    transcribe_log(kLogError, "transcribe_stream_begin: a transcript prefix is not accepted for streaming");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (sp->ext != nullptr) {
    uint64_t ext_size = 0;
    // The extension is opaque here: its size is read from the first 8 bytes and its tag from the 4
    // after them. Copying with memcpy avoids any demand on alignment or type, and the tag is read
    // only once the size is known to cover it.
    std::memcpy(&ext_size, sp->ext, sizeof ext_size);
    if (ext_size < 16) return TRANSCRIBE_ERR_STRUCT_SIZE;
    uint32_t tag = 0;
    std::memcpy(&tag, static_cast<const unsigned char*>(sp->ext) + 8, sizeof tag);
    if (!model_supports_ext(model, 1, tag)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  warn_unsupported_controls(model, &p);
  if (const transcribe_status s = drop_unsupported_inputs(model, p)) return s;
  if (arch->stream_check != nullptr) {
    if (const transcribe_status s = arch->stream_check(session, &p, sp)) return s;
  }

  // This function's own writes to the session start here, after its last check, so a request it
  // refuses does not cost the caller the previous result. clear_result leaves the counters and
  // flags alone, hence the separate resets below.
  session->clear_result();
  session->mel_us = session->encode_us = session->decode_us = 0;
  session->aborted = session->truncated = session->repetition = 0;
  // Set before the hook runs, so that a failing begin hook can still overwrite it with 3.
  session->stream_state = 1;
  session->stream_mode = mode;
  session->agreement = agreement;

  // The request's texts live in the session for the whole stream: the
  // family may keep pointers into them.
  session->stream_language = p.language != nullptr ? p.language : "";
  session->stream_target_language = p.target_language != nullptr ? p.target_language : "";
  session->stream_vocabulary = collect_vocabulary_terms(&p);
  session->stream_vocabulary_ptrs.clear();
  // Pointers are taken only once the vector of strings is complete. Adding a term later could move
  // the strings and leave these pointers dangling.
  for (const std::string& term : session->stream_vocabulary) session->stream_vocabulary_ptrs.push_back(term.c_str());
  session->stream_prompt = p.prompt != nullptr ? p.prompt : "";

  // Texts are redirected to the session's copies, while null stays null so the hook can tell an
  // absent text from an empty one. This struct is a local, as the default stream parameters are,
  // so a family may keep the text pointers but not the addresses of the structs.
  transcribe_run_params hook_params = p;
  hook_params.language = p.language != nullptr ? session->stream_language.c_str() : nullptr;
  hook_params.target_language = p.target_language != nullptr ? session->stream_target_language.c_str() : nullptr;
  hook_params.family = nullptr;
  hook_params.vocabulary = session->stream_vocabulary_ptrs.empty() ? nullptr : session->stream_vocabulary_ptrs.data();
  hook_params.n_vocabulary = static_cast<int32_t>(session->stream_vocabulary_ptrs.size());
  hook_params.prompt = p.prompt != nullptr ? session->stream_prompt.c_str() : nullptr;
  // A non-empty prefix was refused above, so this only turns an empty one into null.
  hook_params.prefix = nullptr;
  return call_stream_hook(*session, [&] { return arch->begin_stream(session, &hook_params, sp); });
}

transcribe_status feed_impl(transcribe_session* session, const float* pcm, int32_t n_samples,
                            transcribe_stream_update* update) {
  // Comes before the other checks, so a call refused below still leaves the caller a zeroed update
  // rather than values from an earlier feed.
  if (const transcribe_status s = reset_update(update)) return s;
  if (session == nullptr || pcm == nullptr || n_samples <= 0 || session->stream_state != 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Rejected before the hook sees it, and the stream stays in state 1: the caller can go on with
  // the next chunk.
  if (!pcm_all_finite(pcm, n_samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_arch* arch = session->model != nullptr ? session->model->arch : nullptr;
  if (arch == nullptr || arch->feed_stream == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  const Before before{session->revision, session->valid, session->text};
  if (const transcribe_status s =
          call_stream_hook(*session, [&] { return arch->feed_stream(session, pcm, n_samples, update); }))
    return s;
  const CommitChange change = stream_update_commit(*session, false);
  // Mode 1 holds back every commitment until finalize, so counts reported by the hook are wiped
  // and callers see nothing marked final in between.
  if (session->stream_mode == 1) session->commit_tokens = session->final_words = session->final_segments = 0;
  detect_change_and_fill(*session, before, change, update);
  if (update != nullptr && session->stream_mode == 1) update->decoded_ms = 0;
  return TRANSCRIBE_OK;
}

transcribe_status finalize_impl(transcribe_session* session, transcribe_stream_update* update) {
  if (const transcribe_status s = reset_update(update)) return s;
  if (session == nullptr || session->stream_state != 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_arch* arch = session->model != nullptr ? session->model->arch : nullptr;
  if (arch == nullptr || arch->finalize_stream == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  const Before before{session->revision, session->valid, session->text};
  const transcribe_status status = call_stream_hook(*session, [&] {
    // The destructor sets the flag after the hook is done, whether it returned or threw, so a hook
    // that rewrites the update cannot lose it and a failed finalize carries it too.
    struct MarkFinal {
      transcribe_stream_update* u;
      ~MarkFinal() {
        if (u != nullptr) u->final = 1;
      }
    } mark{update};
    return arch->finalize_stream(session, update);
  });
  if (status != TRANSCRIBE_OK) return status;
  const CommitChange change = stream_update_commit(*session, true);
  detect_change_and_fill(*session, before, change, update);
  // Reached only on success. A second finalize is then refused, while begin and reset are
  // accepted.
  session->stream_state = 2;
  return TRANSCRIBE_OK;
}

void reset_impl(transcribe_session* session) {
  if (session == nullptr) return;
  const transcribe_arch* arch = session->model != nullptr ? session->model->arch : nullptr;
  // A throwing family hook must not keep the session from going idle, so its exception is held
  // until the cleanup below is done. Reset works from any stream state.
  std::exception_ptr held;
  if (arch != nullptr && arch->reset_stream != nullptr) {
    try {
      arch->reset_stream(session);
    } catch (...) {
      held = std::current_exception();
    }
  }
  session->clear_result();
  session->stream_state = 0;
  session->aborted = 0;
  if (held) std::rethrow_exception(held);
}

}  // namespace

// Names are compared exactly, and a null or unlisted name falls back to agreement, which needs
// nothing from the hook but its text.
CommitPolicy commit_policy_for(const char* arch_name) noexcept {
  if (arch_name == nullptr) return CommitPolicy::agreement;
  for (const PolicyEntry& e : kPolicyTable)
    if (std::strcmp(e.arch, arch_name) == 0 && (e.value == 1 || e.value == 2)) return CommitPolicy::hints;
  return CommitPolicy::agreement;
}

// Moves k back to the start of the character it falls in, by skipping bytes of the form 10xxxxxx.
// In "aé" (61 C3 A9), k = 2 points at A9 and becomes 1. A k at or past the end gives the full
// size.
size_t utf8_boundary(std::string_view s, size_t k) noexcept {
  if (k >= s.size()) return s.size();
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return k;
}

// The result is an offset into a. "aé" and "aè" share the bytes 61 C3, so 2 is cut back to 1 and
// only "a" counts as common.
size_t utf8_common_prefix(std::string_view a, std::string_view b) noexcept {
  const size_t i = leading_equal_bytes(a, b);
  if (i >= a.size()) return a.size();
  if (i == 0) return 0;
  return utf8_boundary(a, i);
}

// Each call with an agreement above 1 records the current text, so it belongs once per update: a
// repeated call would count the same text as another agreeing one. An unchanged text is recorded
// again and does count.
size_t stream_agreement_prefix(transcribe_session& s) {
  if (s.valid == 0) return 0;
  const size_t n = s.agreement == 0 ? 3 : static_cast<size_t>(s.agreement);
  if (n == 1) return s.text.size();
  s.history.push_back(s.text);
  while (s.history.size() > n) s.history.pop_front();
  // Nothing is agreed until n texts exist: with the default of 3, the first two valid updates give
  // 0.
  if (s.history.size() < n) return 0;
  const std::string& oldest = s.history.front();
  size_t agreed = oldest.size();
  // The shortest overlap with the oldest text is what all of them share. For "the cat", "the cap"
  // and "the cat sat" the overlaps are 7, 6 and 7, so "the ca" is agreed.
  for (const std::string& e : s.history) agreed = std::min(agreed, utf8_common_prefix(oldest, e));
  if (agreed >= s.text.size()) return s.text.size();
  if (agreed == 0) return 0;
  return utf8_boundary(s.text, agreed);
}

// Turns a count of final tokens into a byte offset in the text by joining their pieces. A count
// above the number of tokens is clamped.
size_t stream_tokens_prefix(const transcribe_session& s, int32_t n) {
  if (n <= 0 || s.tokens.empty()) return 0;
  const size_t count = std::min(static_cast<size_t>(n), s.tokens.size());
  std::string joined;
  for (size_t i = 0; i < count; ++i) joined += s.tokens[i].text;
  const std::string_view text = s.text;
  if (text.starts_with(joined)) return joined.size();
  // Token pieces may begin with a space that the text lacks. With tokens " hello" and " world",
  // text "hello world" and n = 1, the space is dropped and the result is 5.
  if (!joined.empty() && joined[0] == ' ' && (text.empty() || text[0] != ' ')) {
    const std::string_view stripped = std::string_view(joined).substr(1);
    if (text.starts_with(stripped)) return stripped.size();
    return utf8_boundary(text, std::min(leading_equal_bytes(text, stripped), text.size()));
  }
  // The pieces do not match the text exactly, so only the part where both still agree is offered.
  return utf8_common_prefix(text, joined);
}

// Extends the committed text to the target and never shortens it. With "the ca" committed and text
// "the cat sat", a target of 7 appends "t".
bool stream_commit_to(transcribe_session& s, uint64_t target) {
  if (s.valid == 0) return false;
  const std::string_view text = s.text;
  const size_t i = utf8_boundary(text, static_cast<size_t>(std::min<uint64_t>(s.commit_pos, text.size())));
  const size_t j = utf8_boundary(text, static_cast<size_t>(std::min<uint64_t>(target, text.size())));
  // Refuses when there is nothing new, or when the text no longer begins with what was committed.
  // Appending then would join pieces of two different texts.
  if (i >= j || s.committed.size() != i || text.substr(0, i) != s.committed) return false;
  s.committed.append(text.substr(i, j - i));
  s.commit_pos = j;
  return true;
}

CommitChange stream_update_commit(transcribe_session& s, bool final) {
  const std::string committed_before = s.committed;
  const std::string tentative_before = s.tentative;
  if (final) {
    if (s.valid != 0) {
      if (s.stream_mode == 1 || s.committed.empty()) {
        s.committed = s.text;
      } else if (s.text.size() >= s.committed.size() && std::string_view(s.text).starts_with(s.committed)) {
        s.committed.append(s.text, s.committed.size());
      }
      // A text that no longer begins with the committed text leaves the
      // committed text as it was; the commitment still covers the text.
      s.commit_pos = s.text.size();
    }
    s.tentative.clear();
  } else if (s.valid == 0) {
    s.tentative.clear();
  } else {
    // A target of 0 commits nothing, which is how mode 1 and a hook without usable counts leave
    // the whole remainder tentative.
    uint64_t target = 0;
    if (s.stream_mode != 1) {
      // Under the hint policy a token count wins, since it gives an exact position. Word and
      // segment counts carry no offset here, so they commit the whole text only if they cover
      // every word or segment: 5 final words of 7 commit nothing by themselves.
      if (policy_of(s) == CommitPolicy::agreement) {
        target = stream_agreement_prefix(s);
      } else if (s.commit_tokens > 0) {
        target = stream_tokens_prefix(s, s.commit_tokens);
      } else if (s.final_words > 0 && static_cast<size_t>(s.final_words) >= s.words.size()) {
        target = s.text.size();
      } else if (s.final_segments > 0 && static_cast<size_t>(s.final_segments) >= s.segments.size()) {
        target = s.text.size();
      }
    }
    stream_commit_to(s, target);
    // Clamped because the new text may be shorter than the committed position: with position 6 and
    // text "the", the tentative part is empty.
    const size_t from = utf8_boundary(s.text, static_cast<size_t>(std::min<uint64_t>(s.commit_pos, s.text.size())));
    s.tentative = s.text.substr(from);
  }
  return CommitChange{s.committed != committed_before, s.tentative != tentative_before};
}

}  // namespace transcribe

extern "C" {

transcribe_status transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* params,
                                          const transcribe_stream_params* stream) {
  // Exceptions rethrown by call_stream_hook arrive at this guard, as they must not cross into C
  // callers.
  return transcribe::guard_status("transcribe_stream_begin",
                                  [&] { return transcribe::begin_impl(session, params, stream); });
}

transcribe_status transcribe_stream_feed(transcribe_session* session, const float* pcm, int32_t n_samples,
                                         transcribe_stream_update* update) {
  return transcribe::guard_status("transcribe_stream_feed",
                                  [&] { return transcribe::feed_impl(session, pcm, n_samples, update); });
}

transcribe_status transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  return transcribe::guard_status("transcribe_stream_finalize",
                                  [&] { return transcribe::finalize_impl(session, update); });
}

void transcribe_stream_reset(transcribe_session* session) {
  // There is no status to return, so an exception held by reset_impl ends in the teardown guard,
  // after the session is already idle.
  transcribe::guard_teardown("transcribe_stream_reset", [&] { transcribe::reset_impl(session); });
}

}  // extern "C"

/*
 * Carries a recognition session from creation through a run to the reading of its result. The C
 * entries that create, run and free wrap their work in a guard, and the run itself validates the
 * request, clears the old result, calls the family's run hook and releases the compute state.
 * Results live in the session: the getters read them only while `valid` is set, and the texts they
 * return point into the session's own strings. Such a pointer therefore must not be used after the
 * next run clears the result or after the session is freed.
 */
#include "session.hpp"

#include "c_interface.hpp"
#include "log.hpp"
#include "run_validation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe {

SessionCore::~SessionCore() { release_sched(); }

// The scheduler goes first, then on_release gets its turn. The destructor performs only the first
// of these steps.
void SessionCore::release_compute() {
  release_sched();
  on_release();
}

// Without a callback nothing is ever aborted. Once the callback asks for a stop, `aborted` stays 1
// until the session is reset for another run, so the reason can still be read after the decode
// loop has ended.
bool SessionCore::check_abort() {
  if (abort_callback == nullptr) return false;
  if (!abort_callback(abort_user_data)) return false;
  aborted = 1;
  return true;
}

// The copy is built in a local and moved at the end, so if an allocation throws on the way, `out`
// keeps its old content. The status comes from the caller, and the streaming texts (committed,
// tentative) are not taken along.
void session_copy_result(const transcribe_session& session, UtteranceResult& out, int32_t status) {
  UtteranceResult copy;
  copy.tokens = session.tokens;
  copy.words = session.words;
  copy.segments = session.segments;
  copy.speaker_segments = session.speaker_segments;
  copy.text = session.text;
  copy.language = session.language;
  copy.raw_text = session.raw_text;
  copy.timestamp_kind = session.timestamp_kind;
  copy.valid = session.valid;
  copy.status = status;
  copy.mel_us = session.mel_us;
  copy.encode_us = session.encode_us;
  copy.decode_us = session.decode_us;
  out = std::move(copy);
}

// Refuses infinities as well as NaN. A count of zero or less gives true, so callers check the
// length themselves.
bool pcm_all_finite(const float* pcm, int64_t n) noexcept {
  for (int64_t i = 0; i < n; ++i)
    if (!std::isfinite(pcm[i])) return false;
  return true;
}

namespace {

transcribe_status session_init_impl(transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The role is tested before the hook, so a model that only detects voice activity reports an
  // unserved role and not a missing implementation.
  if ((model->roles & TRANSCRIBE_ROLE_ASR) == 0) return TRANSCRIBE_ERR_ROLE_NOT_SERVED;
  transcribe_session_params defaults;
  transcribe_session_params_init(&defaults);
  if (params == nullptr) params = &defaults;
  if (params->struct_size < 16) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (params->n_threads < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (params->kv_type < 0 || params->kv_type > 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // n_ctx is read only when the caller's struct reaches it: a 16-byte struct ends after kv_type,
  // and the field needs 20 bytes.
  if (params->struct_size >= 20 && params->n_ctx < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (model->arch == nullptr || model->arch->init_context == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  return model->arch->init_context(model, params, out);
}

transcribe_status run_impl(transcribe_session* session, const float* pcm, int32_t n_samples,
                           const transcribe_run_params* params) {
  // The samples are checked before anything in the session changes, so a buffer with a NaN leaves
  // even the batch results in place.
  if (pcm != nullptr && n_samples > 0 && !pcm_all_finite(pcm, n_samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Earlier batch results go as soon as the audio is acceptable, even if the parameters are
  // refused further down. The single result lasts longer: it is cleared only once all checks have
  // passed.
  if (session != nullptr && pcm != nullptr && n_samples > 0) session->batch_results.clear();
  if (session == nullptr || pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_run_params p;
  if (const transcribe_status s = read_run_params(params, p)) return s;
  // A session whose stream_state is 1 takes no run, because the run would clear the stream's texts
  // and set its state back to 0.
  if (session->stream_state == 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  const transcribe_model* model = session->model;
  if (p.family != nullptr && model != nullptr && model->arch != nullptr) {
    // An extension opens with a 64-bit size, followed at offset 8 by a 32-bit tag; 16 bytes is the
    // least accepted. memcpy reads both fields without assuming the extension's type or alignment.
    uint64_t ext_size = 0;
    std::memcpy(&ext_size, p.family, sizeof ext_size);
    if (ext_size < 16) return TRANSCRIBE_ERR_STRUCT_SIZE;
    uint32_t tag = 0;
    std::memcpy(&tag, static_cast<const unsigned char*>(p.family) + 8, sizeof tag);
    // Kind 0 asks about run extensions, so a tag the family knows only for streams is refused.
    if (!model_supports_ext(model, 0, tag)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }

  if (model != nullptr) {
    if (const transcribe_status s = validate_run_request(session, p)) return s;
    warn_unsupported_controls(model, &p);
    if (p.task == TRANSCRIBE_TASK_TRANSLATE && model->caps.supports_translate == 0)
      return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    if (const transcribe_status s = drop_unsupported_inputs(model, p)) return s;
    // The family's own check sees the cleaned copy and is the last chance to refuse while the
    // previous result is still readable.
    if (model->arch != nullptr && model->arch->check_run != nullptr) {
      if (const transcribe_status s = model->arch->check_run(session, &p)) return s;
    }
  }

  // The run has started: its compute state is released whatever happens.
  session->clear_result();
  session->mel_us = session->encode_us = session->decode_us = 0;
  session->aborted = session->truncated = session->repetition = 0;
  session->stream_state = 0;
  // This status stands when the family has no run hook; by then the old result is already gone.
  transcribe_status status = TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  try {
    if (model != nullptr && model->arch != nullptr && model->arch->run != nullptr)
      status = model->arch->run(session, pcm, n_samples, &p);
  } catch (...) {
    session->release_compute();
    // The exception travels on to the guard around transcribe_run, after the compute state has
    // been released.
    throw;
  }
  session->release_compute();
  return status;
}

// Returns an empty string, never null, when there is no session or no valid result.
const char* result_string(const transcribe_session* session, const std::string transcribe_session::*field) {
  if (session == nullptr || session->valid == 0) return "";
  return (session->*field).c_str();
}

template <class Records>
int32_t result_count(const transcribe_session* session, const Records transcribe_session::*field) {
  if (session == nullptr || session->valid == 0) return 0;
  // The size is capped before the cast, so a huge list cannot turn into a negative count.
  return static_cast<int32_t>(std::min<size_t>((session->*field).size(), INT32_MAX));
}

// The getter rule: 1 for a null struct, 14 below the minimum, then the zero
// form and, for a valid index of a valid result, the element.
template <class View, class Records, class Fill>
transcribe_status get_element(const transcribe_session* session, int32_t index, View* out, uint64_t min_size,
                              const Records transcribe_session::*field, Fill fill) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
  View view;
  // Zeroing the whole view leaves its text pointer null for a missing element, unlike the string
  // getters, which return an empty string.
  std::memset(static_cast<void*>(&view), 0, sizeof view);
  // A missing element is not an error: index 5 of 3 tokens gives OK and a zeroed view, so callers
  // should go by the count.
  if (session != nullptr && session->valid != 0 && index >= 0 &&
      static_cast<size_t>(index) < (session->*field).size())
    fill(view, (session->*field)[static_cast<size_t>(index)]);
  copy_struct_out(*out, view);
  return TRANSCRIBE_OK;
}

}  // namespace
// Null parameters leave the session's values untouched. n_ctx is written only for kRead, and then
// as 0 if the caller's struct ends before that field.
void read_session_params(const transcribe_session_params* params, SessionCore& session,
                         ContextLength context) noexcept {
  if (params == nullptr) return;
  session.n_threads = params->n_threads;
  session.kv_type = params->kv_type;
  if (context == ContextLength::kRead) session.n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
}

}  // namespace transcribe

transcribe_session::~transcribe_session() = default;

// Covers the result and the streaming texts, but not the timings, the aborted, truncated and
// repetition flags, the stream state or the batch results; run_impl resets those itself.
void transcribe_session::clear_result() {
  tokens.clear();
  words.clear();
  segments.clear();
  speaker_segments.clear();
  text.clear();
  language.clear();
  raw_text.clear();
  timestamp_kind = 0;
  valid = 0;
  revision = final_segments = final_words = commit_tokens = last_status = 0;
  audio_in_us = audio_done_us = 0;
  stream_mode = agreement = 0;
  committed.clear();
  tentative.clear();
  commit_pos = 0;
  history.clear();
}

extern "C" {

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  const transcribe_status status = transcribe::guard_status(
      "transcribe_session_init", [&] { return transcribe::session_init_impl(model, params, out); });
  // A hook may have stored a session before it failed or threw. It is freed here so that a failure
  // never hands one out. Reading *out is valid because session_init_impl sets it to null before
  // doing anything else.
  if (status != TRANSCRIBE_OK && out != nullptr && *out != nullptr) {
    transcribe_session_free(*out);
    *out = nullptr;
  }
  return status;
}

void transcribe_session_free(transcribe_session* session) {
  if (session == nullptr) return;
  transcribe::guard_teardown("transcribe_session_free", [session] {
    // The owned model is noted before the session is deleted, since the field is gone afterwards,
    // and it is freed last because the session still refers to it while being destroyed.
    transcribe_model* owned = session->owns_model != 0 ? const_cast<transcribe_model*>(session->model) : nullptr;
    delete session;
    transcribe_model_free(owned);
  });
}

transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                 const transcribe_run_params* params) {
  return transcribe::guard_status("transcribe_run",
                                  [&] { return transcribe::run_impl(session, pcm, n_samples, params); });
}

const char* transcribe_result_text(const transcribe_session* s) {
  return transcribe::result_string(s, &transcribe_session::text);
}
const char* transcribe_result_raw_text(const transcribe_session* s) {
  return transcribe::result_string(s, &transcribe_session::raw_text);
}
const char* transcribe_result_language(const transcribe_session* s) {
  return transcribe::result_string(s, &transcribe_session::language);
}
int32_t transcribe_result_timestamp_kind(const transcribe_session* s) {
  return s != nullptr && s->valid != 0 ? s->timestamp_kind : 0;
}
int32_t transcribe_result_n_tokens(const transcribe_session* s) {
  return transcribe::result_count(s, &transcribe_session::tokens);
}
int32_t transcribe_result_n_words(const transcribe_session* s) {
  return transcribe::result_count(s, &transcribe_session::words);
}
int32_t transcribe_result_n_segments(const transcribe_session* s) {
  return transcribe::result_count(s, &transcribe_session::segments);
}
int32_t transcribe_result_n_speaker_segments(const transcribe_session* s) {
  return transcribe::result_count(s, &transcribe_session::speaker_segments);
}

transcribe_status transcribe_result_token(const transcribe_session* s, int32_t index, transcribe_token* out) {
  return transcribe::get_element(s, index, out, 48, &transcribe_session::tokens,
                                 [](transcribe_token& v, const transcribe::ResultToken& r) {
                                   v.id = r.id;
                                   v.p = r.p;
                                   v.t0_ms = r.t0_ms;
                                   v.t1_ms = r.t1_ms;
                                   v.seg_index = r.seg_index;
                                   v.word_index = r.word_index;
                                   // The text is borrowed from the session, not copied for the
                                   // caller.
                                   v.text = r.text.c_str();
                                 });
}

transcribe_status transcribe_result_word(const transcribe_session* s, int32_t index, transcribe_word* out) {
  return transcribe::get_element(s, index, out, 48, &transcribe_session::words,
                                 [](transcribe_word& v, const transcribe::ResultWord& r) {
                                   v.t0_ms = r.t0_ms;
                                   v.t1_ms = r.t1_ms;
                                   v.seg_index = r.seg_index;
                                   v.first_token = r.first_token;
                                   v.n_tokens = r.n_tokens;
                                   v.text = r.text.c_str();
                                 });
}

transcribe_status transcribe_result_segment(const transcribe_session* s, int32_t index, transcribe_segment* out) {
  return transcribe::get_element(s, index, out, 48, &transcribe_session::segments,
                                 [](transcribe_segment& v, const transcribe::ResultSegment& r) {
                                   v.t0_ms = r.t0_ms;
                                   v.t1_ms = r.t1_ms;
                                   v.first_word = r.first_word;
                                   v.n_words = r.n_words;
                                   v.first_token = r.first_token;
                                   v.n_tokens = r.n_tokens;
                                   v.text = r.text.c_str();
                                   v.speaker_id = r.speaker_id;
                                 });
}

transcribe_status transcribe_result_speaker_segment(const transcribe_session* s, int32_t index,
                                                    transcribe_speaker_segment* out) {
  return transcribe::get_element(s, index, out, 32, &transcribe_session::speaker_segments,
                                 [](transcribe_speaker_segment& v, const transcribe::ResultSpeakerSegment& r) {
                                   v.t0_ms = r.t0_ms;
                                   v.t1_ms = r.t1_ms;
                                   v.speaker_id = r.speaker_id;
                                   v.p = r.p;
                                 });
}

// Unlike the element getters, a null session is an error here. `valid` is not consulted, so the
// times of a failed run can be read too.
transcribe_status transcribe_result_timings(const transcribe_session* s, transcribe_timings* out) {
  if (s == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < 24) return TRANSCRIBE_ERR_STRUCT_SIZE;
  transcribe_timings t;
  transcribe_timings_init(&t);
  // Times are kept in microseconds and reported in milliseconds: 1500 becomes 1.5.
  t.load_ms = s->model != nullptr ? static_cast<float>(s->model->load_us / 1000.0) : 0.0f;
  t.mel_ms = static_cast<float>(s->mel_us / 1000.0);
  t.encode_ms = static_cast<float>(s->encode_us / 1000.0);
  t.decode_ms = static_cast<float>(s->decode_us / 1000.0);
  transcribe::copy_struct_out(*out, t);
  return TRANSCRIBE_OK;
}

int32_t transcribe_stream_state(const transcribe_session* s) { return s != nullptr ? s->stream_state : 0; }

transcribe_status transcribe_stream_text(const transcribe_session* s, transcribe_stream_text_info* out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (out->struct_size < 64) return TRANSCRIBE_ERR_STRUCT_SIZE;
  // The caller's size is saved because the memset below wipes it along with the other fields.
  const uint64_t size = out->struct_size;
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  out->struct_size = size;
  // Without a valid result the three texts are empty strings and not null, with lengths of 0.
  out->text = out->committed = out->tentative = "";
  if (s == nullptr || s->valid == 0) return TRANSCRIBE_OK;
  out->text = s->text.c_str();
  out->text_len = s->text.size();
  out->committed = s->committed.c_str();
  out->committed_len = s->committed.size();
  out->tentative = s->tentative.c_str();
  out->tentative_len = s->tentative.size();
  // The commit position is capped at the text's length in bytes: position 14 in a 10-byte text
  // gives 10, so a reader never runs past the end.
  out->stable_len = std::min<uint64_t>(s->text.size(), s->commit_pos);
  return TRANSCRIBE_OK;
}

}  // extern "C"

// Sessions: the per-use state of a model, its result records, and the
// operations the families share.
#pragma once

#include "model.hpp"
#include "teardown.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace transcribe {

// Result records; times are milliseconds from the start of the audio.
struct ResultToken {
  int32_t id = 0;
  std::string text;
  float p = 0.0f;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t seg_index = 0;
  int32_t word_index = -1;  // -1: in no word
};

struct ResultWord {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t seg_index = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
};

struct ResultSegment {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t first_word = 0;
  int32_t n_words = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
  int32_t speaker_id = 0;
};

struct ResultSpeakerSegment {
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t speaker_id = 0;
  float p = 0.0f;
};

// One utterance's result in a batch.
struct UtteranceResult {
  std::vector<ResultToken> tokens;
  std::vector<ResultWord> words;
  std::vector<ResultSegment> segments;
  std::vector<ResultSpeakerSegment> speaker_segments;
  std::string text;
  std::string language;
  std::string raw_text;
  int32_t timestamp_kind = 0;
  uint8_t valid = 0;
  int32_t status = 0;
  int64_t mel_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;
};

// Root of every session (recognition, voice activity, diarization, language
// identification).
class SessionCore {
 public:
  SessionCore() = default;
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;
  virtual ~SessionCore();
  // Called after the compute state was released; families drop per-run
  // state here.
  virtual void on_release() {}

  const transcribe_model* model = nullptr;
  int32_t n_threads = 0;  // 0: the default
  int64_t mel_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;
  bool (*abort_callback)(void* user_data) = nullptr;
  void* abort_user_data = nullptr;
  uint8_t aborted = 0;
  ggml_backend_sched_t sched = nullptr;  // owned
  ggml_context* compute_ctx = nullptr;   // owned
  uint8_t owns_model = 0;                // freeing the session frees the model
  int32_t n_ctx = 0;                     // 0: the family default
  int32_t kv_type = 0;

  // Frees the scheduler (guarded, its buffer record forgotten) and the
  // graph context.
  void release_sched() noexcept { ::transcribe::release_sched(sched, compute_ctx); }
  // release_sched, then on_release.
  void release_compute();
  // Asks the abort callback; true sets `aborted`.
  bool check_abort();
};

// Whether a family takes the caller's context length. Families whose
// graphs are sized by the audio alone leave n_ctx at 0 whatever is asked.
enum class ContextLength { kRead, kLeaveZero };

// The session parameters the families share: the thread count (0 for the
// default), the cache type, and the context length when the family takes
// one and the caller's struct is long enough to carry it. A null params
// leaves the session as it is.
void read_session_params(const transcribe_session_params* params, SessionCore& session,
                         ContextLength context = ContextLength::kRead) noexcept;

// The element type of a decoder cache for the session's kv_type: 1 keeps
// it in F32, any other value in F16.
inline ggml_type kv_element_type(int32_t kv_type) noexcept { return kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }
// The same for families whose default is their own: 1 F32, 2 F16, any
// other value `otherwise` (F32, or the type of the model's weights).
inline ggml_type kv_element_type(int32_t kv_type, ggml_type otherwise) noexcept {
  return kv_type == 1 ? GGML_TYPE_F32 : kv_type == 2 ? GGML_TYPE_F16 : otherwise;
}

}  // namespace transcribe

// Base of every recognition session.
struct transcribe_session : transcribe::SessionCore {
  // The current result.
  std::vector<transcribe::ResultToken> tokens;
  std::vector<transcribe::ResultWord> words;
  std::vector<transcribe::ResultSegment> segments;
  std::vector<transcribe::ResultSpeakerSegment> speaker_segments;
  std::string text;  // also a stream's current text
  std::string language;
  std::vector<transcribe::UtteranceResult> batch_results;
  std::string raw_text;
  int32_t timestamp_kind = 0;
  uint8_t valid = 0;
  uint8_t truncated = 0;
  uint8_t repetition = 0;

  // Streaming.
  int32_t stream_state = 0;  // 0 idle, 1 streaming, 2 finalized, 3 failed
  int32_t revision = 0;
  int32_t final_segments = 0;
  int32_t final_words = 0;
  int32_t commit_tokens = 0;
  int32_t last_status = 0;
  int64_t audio_in_us = 0;
  int64_t audio_done_us = 0;
  int32_t stream_mode = 0;
  int32_t agreement = 0;
  std::string stream_language;
  std::string stream_target_language;
  std::vector<std::string> stream_vocabulary;
  std::vector<const char*> stream_vocabulary_ptrs;
  std::string stream_prompt;
  std::string committed;
  std::string tentative;
  uint64_t commit_pos = 0;
  std::deque<std::string> history;

  ~transcribe_session() override;

  // Empties the current result and the stream texts; leaves the stream
  // state, the truncated and repetition flags, the timing counters and the
  // batch results.
  void clear_result();

  // Batch drivers (batch.cpp). Runs `run_one` once per utterance and
  // appends one batch result each; a failed item does not stop the others.
  transcribe_status run_batch_serial(const float* const* pcm, const int32_t* n_samples, int32_t count,
                                     const std::function<transcribe_status(const float*, int)>& run_one);
  // Decodes each item of one batched output (item i starts at
  // start + i * stride) and appends one batch result each; the encode and
  // mel totals are shared out evenly.
  transcribe_status decode_batch_outputs(int count, const float* start, int64_t stride, int64_t encode_us_total,
                                         int64_t mel_us_total,
                                         const std::function<transcribe_status(int, const float*)>& decode_one);
};

namespace transcribe {

// A copy of the session's current result with the given status.
void session_copy_result(const transcribe_session& session, UtteranceResult& out, int32_t status);

// True when none of the first n samples is a NaN or an infinity.
bool pcm_all_finite(const float* pcm, int64_t n) noexcept;

}  // namespace transcribe

// The engine's internal access to the roles other than recognition (voice
// activity, language identification, diarization). Their families put an
// operation table into their descriptor; the C interface has no entry for
// these roles, so code inside the engine (and its tests) reaches them here.
#pragma once

#include "registry.hpp"
#include "session.hpp"
#include "transcribe.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// A voice-activity session: the common session state, nothing more. Each
// family derives its own session from it.
struct transcribe_vad_session : transcribe::SessionCore {};

// The voice-activity role's operations, in slot order.
struct transcribe_vad_ops {
  // Samples per frame that `process` takes.
  int32_t (*frame_samples)(const transcribe_model* model);
  // A new empty session (null when out of memory).
  transcribe_vad_session* (*create_session)();
  // Forgets the stream: zero state, zero context.
  void (*reset_session)(transcribe_vad_session* session);
  // Reads n_frames frames from pcm and writes one speech probability per
  // frame, continuing the stream.
  transcribe_status (*process)(transcribe_vad_session* session, const float* pcm, int64_t n_frames,
                               float* probabilities);
};

namespace transcribe {

// The languages a language identifier scores: codes[i] and names[i] belong
// to score i; `index` maps every code and every alias to its score's index.
struct LangIdLabelTable {
  std::vector<std::string> codes;
  std::vector<std::string> names;
  std::unordered_map<std::string, int32_t> index;
};

}  // namespace transcribe

// A language-identification session: the common session state only.
struct transcribe_langid_session : transcribe::SessionCore {};

// The language-identification role's operations, in slot order.
struct transcribe_langid_ops {
  // The model's label table (null for a model of another family).
  const transcribe::LangIdLabelTable* (*labels)(const transcribe_model* model);
  // A new empty session (null when out of memory).
  transcribe_langid_session* (*create_session)();
  // Scores one utterance of 16 kHz audio: on success `scores` holds one raw
  // score per label code, in the table's order; on failure it is unchanged.
  transcribe_status (*identify)(transcribe_langid_session* session, const float* pcm, int32_t n_samples,
                                std::vector<float>& scores);
};

namespace transcribe {

// The result of one diarization: frames x speakers probabilities, one row
// of speakers per frame, each the chance that the speaker is active.
struct DiarizationOutput {
  std::vector<float> probs;
  int32_t n_frames = 0;
  int32_t n_speakers = 0;
  double frame_ms = 0.0;
};

}  // namespace transcribe

// A diarization session: the common session state only.
struct transcribe_diarize_session : transcribe::SessionCore {};

// The diarization role's operations, in slot order.
struct transcribe_diarize_ops {
  // Speaker columns of every output.
  int32_t (*max_speakers)(const transcribe_model* model);
  // A new empty session (null when out of memory).
  transcribe_diarize_session* (*create_session)();
  // Checks the call's parameters (only the family extension is read).
  transcribe_status (*check_params)(const transcribe_run_params* params);
  // Diarizes one block of PCM; on failure `out` is unchanged.
  transcribe_status (*diarize)(transcribe_diarize_session* session, const float* pcm, int64_t n_samples,
                               const transcribe_run_params* params, transcribe::DiarizationOutput& out);
};

namespace transcribe {

// Creates a voice-activity session of the model in the calling order the
// role requires: 1 for a null model or out pointer; 20 when the model does
// not serve the role or its family has no table; 7 when no session could be
// made. Otherwise the model and thread count are attached, the session is
// reset and handed out. The caller sets an abort callback if it wants one
// and frees the session with `delete`.
transcribe_status vad_session_open(const transcribe_model* model, int32_t n_threads, transcribe_vad_session** out);

// Creates a language-identification session: 1 for a null model or out
// pointer; 20 when the model does not serve the role or its family has no
// table; 7 when no session could be made. Otherwise the model and thread
// count are attached and the session handed out; the caller may set an
// abort callback, calls identify once per utterance and frees the session
// with `delete`.
transcribe_status langid_session_open(const transcribe_model* model, int32_t n_threads,
                                      transcribe_langid_session** out);


// Creates a diarization session: 1 for a null model or out pointer; 20
// when the model does not serve the role or its family has no table; 7 when
// no session could be made. Otherwise the model and thread count are
// attached and the session handed out; the caller may set an abort
// callback, checks its parameters with the table, calls diarize and frees
// the session with `delete`.
transcribe_status diarize_session_open(const transcribe_model* model, int32_t n_threads,
                                       transcribe_diarize_session** out);

}  // namespace transcribe

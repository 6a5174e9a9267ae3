// Checks of a run or stream request against the model, on the engine's own
// copy of the run parameters (the caller's struct is never changed).
#pragma once

#include "transcribe.h"

struct transcribe_model;
struct transcribe_session;

namespace transcribe {

// Rank of a timestamp kind for comparison with the model's finest kind:
// NONE 0, SEGMENT 1, WORD 2, TOKEN 3, any other -1 (AUTO is never compared).
int timestamp_rank(int32_t kind) noexcept;

// Value ranges, timestamp granularity, languages and pair, then the text
// inputs; the first failing check decides.
// The caller's run parameters as the engine reads them: the defaults when
// null, 14 for a struct shorter than the 68 bytes every caller must pass,
// else the caller's fields over the defaults.
transcribe_status read_run_params(const transcribe_run_params* params, transcribe_run_params& out);

transcribe_status validate_run_request(const transcribe_session* session, const transcribe_run_params& params);
transcribe_status validate_run_text_inputs(const transcribe_model* model, const transcribe_run_params& params);

// Warns about pnc/itn/diarize controls the model cannot honour.
void warn_unsupported_controls(const transcribe_model* model, const transcribe_run_params* params);

// Drops what the model would ignore (vocabulary, context prompt) with a
// warning and turns empty texts into none; its last step is the check of
// the prompting texts for control tokens.
transcribe_status drop_unsupported_inputs(const transcribe_model* model, transcribe_run_params& params);

}  // namespace transcribe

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
// Null-entry checks, then the text encoding check, then the instruct and
// prefix checks.

transcribe_status validate_run_text_inputs(const transcribe_model* model, const transcribe_run_params& params);

// True when `text` decodes under the tokenizer's Unicode rules with no code
// point above U+10FFFF, so no pre-tokenizer can throw on it. Null is valid.
bool decodes_as_text(const char* text) noexcept;

// Every vocabulary term (null entries skipped), `prompt`, `prefix`,
// `language` and `target_language` must decode as text: else 1 after the
// level-3 message "transcribe_run: %s is not valid UTF-8" naming the
// field. Batch hooks, which have no core entry, call it on the caller's
// parameters before choosing a path; null parameters pass.
transcribe_status check_run_texts_decode(const transcribe_run_params* params);

// Warns about pnc/itn/diarize controls the model cannot honour.
void warn_unsupported_controls(const transcribe_model* model, const transcribe_run_params* params);

// Drops what the model would ignore (vocabulary, context prompt) with a
// warning and turns empty texts into none; its last step is the check of
// the prompting texts for control tokens.
transcribe_status drop_unsupported_inputs(const transcribe_model* model, transcribe_run_params& params);

}  // namespace transcribe

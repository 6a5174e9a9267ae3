/*
 * Decides whether a run request fits the model and prepares the engine's copy of its parameters.
 * read_run_params makes that copy, validate_run_request refuses what cannot be served,
 * warn_unsupported_controls reports controls without effect, and drop_unsupported_inputs removes
 * inputs the model has no use for. The order matters: validation sees the request as the caller
 * made it, and the drop step then rewrites the copy that the family hook receives. Refusals over
 * text content are logged as errors, while those over ranges, languages and timestamps return only
 * a status.
 */
#include "run_validation.hpp"

#include "c_interface.hpp"
#include "log.hpp"
#include "model.hpp"
#include "session.hpp"
#include "tokenizer.hpp"
#include "unicode/unicode.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace transcribe {

// The defaults go in first, so a field that lies beyond the end of a shorter caller struct keeps
// its default value.
transcribe_status read_run_params(const transcribe_run_params* params, transcribe_run_params& out) {
  transcribe_run_params_init(&out);
  if (params == nullptr) return TRANSCRIBE_OK;
  if (params->struct_size < 68) return TRANSCRIBE_ERR_STRUCT_SIZE;
  copy_struct_in(out, *params);
  // From here on the size describes the engine's full copy, not the caller's struct, which may be
  // shorter.
  out.struct_size = sizeof out;
  return TRANSCRIBE_OK;
}
namespace {

const char* arch_name(const transcribe_model* model) {
  return (model->arch != nullptr && model->arch->name != nullptr) ? model->arch->name : "(unknown)";
}

// The match is exact, so with a list holding "en" neither "EN" nor "en-US" is found. Null entries
// are skipped.
bool in_list(const char* code, int32_t count, const char* const* list) {
  for (int32_t i = 0; i < count; ++i)
    if (list[i] != nullptr && std::strcmp(list[i], code) == 0) return true;
  return false;
}

bool non_empty(const char* s) { return s != nullptr && s[0] != '\0'; }

transcribe_status refuse(const char* reason, transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "transcribe_run: %s", reason);
  return status;
}

// Any value other than ON is printed as OFF, so callers must leave out 0, the setting that asks
// for nothing. `control` is the parameter's name, `what` its wording in the sentence and `bit` the
// feature constant to query. A message longer than the buffer is cut by snprintf.
void warn_control(const transcribe_model* model, const char* control, const char* what, const char* bit,
                  int32_t value) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer,
                "transcribe_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s control; "
                "output will use the model's default behavior. Use transcribe_model_supports(model, %s) to "
                "pre-check.",
                control, value == TRANSCRIBE_CONTROL_ON ? "ON" : "OFF", arch_name(model),
                model->variant.empty() ? "(unknown)" : model->variant.c_str(), what, bit);
  // The finished text goes through "%s" so that a percent sign in a model or variant name is not
  // read as a format.
  transcribe_log(TRANSCRIBE_LOG_WARN, "%s", buffer);
}

}  // namespace

bool decodes_as_text(const char* text) noexcept {
  if (text == nullptr) return true;
  // The codec the pre-tokenizers use, character by character: it throws
  // where they would.
  const std::string_view view(text);
  // The function is noexcept, so an exception from the decoder must be turned into false here; if
  // it escaped, the process would terminate.
  try {
    // The loop has no step of its own: utf8_decode moves pos past the character it read.
    for (std::size_t pos = 0; pos < view.size();)
      if (unicode::utf8_decode(view, pos) > 0x10FFFF) return false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

transcribe_status check_run_texts_decode(const transcribe_run_params* p) {
  if (p == nullptr) return TRANSCRIBE_OK;
  auto refuse_field = [](const std::string& field) {
    return refuse((field + " is not valid UTF-8").c_str());
  };
  // The array is tested for null here as well, because callers that pass their parameters directly
  // have not been through validate_run_text_inputs. Term numbers in the message count from 0.
  if (p->vocabulary != nullptr)
    for (int32_t i = 0; i < p->n_vocabulary; ++i)
      if (!decodes_as_text(p->vocabulary[i])) return refuse_field("vocabulary term " + std::to_string(i));
  if (!decodes_as_text(p->prompt)) return refuse_field("prompt");
  if (!decodes_as_text(p->prefix)) return refuse_field("prefix");
  if (!decodes_as_text(p->language)) return refuse_field("language");
  if (!decodes_as_text(p->target_language)) return refuse_field("target_language");
  return TRANSCRIBE_OK;
}

// Ranks keep the comparison independent of the constants' numeric values. A request for WORD (2)
// against a model whose finest kind is SEGMENT (1) is refused. An unknown model kind ranks -1,
// below even NONE, so every kind that has a rank is then refused.
int timestamp_rank(int32_t kind) noexcept {
  switch (kind) {
    case TRANSCRIBE_TIMESTAMPS_NONE: return 0;
    case TRANSCRIBE_TIMESTAMPS_SEGMENT: return 1;
    case TRANSCRIBE_TIMESTAMPS_WORD: return 2;
    case TRANSCRIBE_TIMESTAMPS_TOKEN: return 3;
    default: return -1;
  }
}

transcribe_status validate_run_request(const transcribe_session* session, const transcribe_run_params& p) {
  if (p.task < 0 || p.task > 2 || p.timestamps < 0 || p.timestamps > 4 || p.pnc < 0 || p.pnc > 2 || p.itn < 0 ||
      p.itn > 2 || p.diarize < 0 || p.diarize > 2)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Without a model only the value ranges above can be checked, and the request passes.
  const transcribe_model* model = session != nullptr ? session->model : nullptr;
  if (model == nullptr) return TRANSCRIBE_OK;
  const transcribe_capabilities& caps = model->caps;
  if (p.timestamps != TRANSCRIBE_TIMESTAMPS_AUTO && timestamp_rank(p.timestamps) > timestamp_rank(caps.max_timestamp_kind))
    return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  // A model that lists no languages accepts any code here, and a null language is never refused.
  if (p.language != nullptr && caps.n_languages > 0 && caps.languages != nullptr &&
      !in_list(p.language, caps.n_languages, caps.languages))
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  // The target language matters for translation only. Source and target may each be listed while
  // the model does not offer that pair, hence the separate pair check, which needs both codes.
  if (p.task == TRANSCRIBE_TASK_TRANSLATE) {
    if (p.target_language != nullptr && caps.n_translate_target_languages > 0 &&
        caps.translate_target_languages != nullptr &&
        !in_list(p.target_language, caps.n_translate_target_languages, caps.translate_target_languages))
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    if (p.language != nullptr && p.target_language != nullptr &&
        !model_supports_pair(model, p.language, p.target_language))
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  return validate_run_text_inputs(model, p);
}

// A null model is allowed and counts as one without features: an instruct task or a non-empty
// prefix is then refused, and everything else is checked as usual.
transcribe_status validate_run_text_inputs(const transcribe_model* model, const transcribe_run_params& p) {
  if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && p.vocabulary == nullptr))
    return refuse("vocabulary is NULL or n_vocabulary is negative");
  for (int32_t i = 0; i < p.n_vocabulary; ++i)
    if (p.vocabulary[i] == nullptr) return refuse("vocabulary has a NULL entry");
  if (auto st = check_run_texts_decode(&p); st != TRANSCRIBE_OK) return st;
  // Instruct requests are settled entirely in this branch, so the prefix feature check below never
  // sees them.
  if (p.task == TRANSCRIBE_TASK_INSTRUCT) {
    if (model == nullptr || !model->has_feature(TRANSCRIBE_FEATURE_INSTRUCT))
      return refuse("this model does not support TRANSCRIBE_TASK_INSTRUCT (TRANSCRIBE_FEATURE_INSTRUCT)",
                    TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    if (!non_empty(p.prompt)) return refuse("TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt");
    // The pointer alone decides here, so even an empty target_language is refused, whereas an
    // empty prefix passes.
    if (p.target_language != nullptr) return refuse("TRANSCRIBE_TASK_INSTRUCT does not take a target_language");
    if (p.timestamps != TRANSCRIBE_TIMESTAMPS_NONE && p.timestamps != TRANSCRIBE_TIMESTAMPS_AUTO)
      return refuse("TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only");
    if (non_empty(p.prefix)) return refuse("a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT");
    return TRANSCRIBE_OK;
  }
  if (non_empty(p.prefix) && (model == nullptr || !model->has_feature(TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)))
    return refuse("this model does not support a transcript prefix (TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)");
  return TRANSCRIBE_OK;
}

// Only logs: the request keeps its values and the run goes on. A control left at 0 gives no
// warning.
void warn_unsupported_controls(const transcribe_model* model, const transcribe_run_params* p) {
  if (model == nullptr || p == nullptr) return;
  if (p->pnc != 0 && !model->has_feature(TRANSCRIBE_FEATURE_PNC))
    warn_control(model, "pnc", "pnc", "TRANSCRIBE_FEATURE_PNC", p->pnc);
  if (p->itn != 0 && !model->has_feature(TRANSCRIBE_FEATURE_ITN))
    warn_control(model, "itn", "itn", "TRANSCRIBE_FEATURE_ITN", p->itn);
  if (p->diarize != 0 && !model->has_feature(TRANSCRIBE_FEATURE_DIARIZATION))
    warn_control(model, "diarize", "diarization", "TRANSCRIBE_FEATURE_DIARIZATION", p->diarize);
}

// Every vocabulary term, then the prompt, then the prefix goes through the
// tokenizer's control-token check; the first refusal decides. A model
// without a tokenizer has nothing to check.
transcribe_status check_prompt_control_tokens(const transcribe_model* model, const transcribe_run_params& p) {
  const Tokenizer* tok = model->tokenizer();
  if (tok == nullptr) return TRANSCRIBE_OK;
  if (p.vocabulary != nullptr)
    for (int32_t i = 0; i < p.n_vocabulary; ++i)
      if (p.vocabulary[i] != nullptr)
        if (auto st = tok->reject_control_tokens(p.vocabulary[i], "vocabulary"); st != TRANSCRIBE_OK) return st;
  if (p.prompt != nullptr)
    if (auto st = tok->reject_control_tokens(p.prompt, "prompt"); st != TRANSCRIBE_OK) return st;
  if (p.prefix != nullptr)
    if (auto st = tok->reject_control_tokens(p.prefix, "prefix"); st != TRANSCRIBE_OK) return st;
  return TRANSCRIBE_OK;
}

// Needs a non-null model and changes `p` in place, so it must be given the engine's copy.
// Unsupported inputs are dropped before the control-token check, so text the model will not see
// cannot make the run fail.
transcribe_status drop_unsupported_inputs(const transcribe_model* model, transcribe_run_params& p) {
  // 1. Vocabulary the model cannot use.
  if (p.n_vocabulary > 0 && !model->has_feature(TRANSCRIBE_FEATURE_VOCABULARY)) {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "transcribe_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
                   "transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY) to pre-check.",
                   arch_name(model), p.n_vocabulary);
    // Pointer and count are cleared together, which keeps the rule that a positive count comes
    // with an array.
    p.vocabulary = nullptr;
    p.n_vocabulary = 0;
  }
  // 2. A context prompt without a slot for it (an instruction is kept).
  if (p.task != TRANSCRIBE_TASK_INSTRUCT && non_empty(p.prompt) &&
      !model->has_feature(TRANSCRIBE_FEATURE_CONTEXT_PROMPT)) {
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "transcribe_run: model '%s' has no context-prompt slot; ignoring prompt. Use "
                   "transcribe_model_supports(model, TRANSCRIBE_FEATURE_CONTEXT_PROMPT) to pre-check, or "
                   "TRANSCRIBE_TASK_INSTRUCT on models with TRANSCRIBE_FEATURE_INSTRUCT.",
                   arch_name(model));
    p.prompt = nullptr;
  }
  // 3. Empty texts are no texts.
  if (p.prompt != nullptr && p.prompt[0] == '\0') p.prompt = nullptr;
  // After this step a non-null prompt or prefix holds at least one character, so later code can
  // test the pointer alone.
  if (p.prefix != nullptr && p.prefix[0] == '\0') p.prefix = nullptr;
  // 4. The prompting texts must not hold the tokenizer's control tokens
  //    (a vocabulary dropped above is not checked).
  return check_prompt_control_tokens(model, p);
}

}  // namespace transcribe

/*
 * Builds the token ids that go in front of the decoder's start token. Once per run,
 * whisper_extension_prompt turns the extension into ids, and whisper_build_prompt_tokens picks
 * either the glossary or the tail of those ids within the budget. Once per window,
 * whisper_window_prompt puts <|startofprev|> before these ids, the history of earlier windows, or
 * both. The functions returning a status clear their output first and fill it only after their
 * checks, so a refusal leaves it empty.
 */
#include "prompts.hpp"

#include "log.hpp"
#include "prompt_budget.hpp"
#include "run_validation.hpp"

#include <algorithm>
#include <string>

namespace transcribe {
namespace {

transcribe_status refuse(int status, const char* format, auto... args) {
  return log_error_status(status, format, args...);
}

// Encoded prompting text can reach ids beyond the embedding when the
// tokenizer's list is longer; such an id must never reach the decoder.
transcribe_status check_inside(std::span<const int32_t> ids, int32_t vocab_size) {
  for (int32_t id : ids)
    if (id < 0 || id >= vocab_size)
      return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                    "whisper run: prompting text encodes to token id %d outside the vocabulary (%d)", id, vocab_size);
  return TRANSCRIBE_OK;
}

std::string trim_breaks(const std::string& s) {
  const char* ws = " \t\n\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A prompt of nothing but spaces counts too, and so still selects the glossary over the
// extension's ids.
bool has_generic_prompting(const transcribe_run_params* p) {
  return p != nullptr && (p->n_vocabulary > 0 || (p->prompt != nullptr && p->prompt[0] != '\0'));
}

}  // namespace

int32_t whisper_startofprev_id(const whisper::WhisperModel& model) {
  if (model.hparams.prev_sot_token_id != -1) return model.hparams.prev_sot_token_id;
  return model.tokenizer_.token_id("<|startofprev|>");
}

transcribe_status whisper_extension_prompt(const WhisperPromptInputs& in, std::vector<int32_t>& out) {
  out.clear();
  const transcribe_whisper_run_ext* ext = in.ext;
  if (ext == nullptr) return TRANSCRIBE_OK;
  const int32_t V = in.model->hparams.vocab_size;
  // Given ids take precedence; initial_prompt is then not looked at.
  if (ext->prompt_tokens != nullptr && ext->n_prompt_tokens > 0) {
    // whisper_window_prompt adds this token itself, so accepting it here would put it in twice.
    if (in.startofprev >= 0 && ext->prompt_tokens[0] == in.startofprev)
      return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                    "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                    "prepends it. See transcribe_whisper_run_ext docs.",
                    in.startofprev);
    for (uint64_t i = 0; i < ext->n_prompt_tokens; ++i) {
      const int32_t id = ext->prompt_tokens[i];
      if (id < 0 || id >= V)
        return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: prompt_tokens[%zu] = %d is outside the vocabulary (%d)",
                      static_cast<size_t>(i), id, V);
    }
    out.assign(ext->prompt_tokens, ext->prompt_tokens + ext->n_prompt_tokens);
    return TRANSCRIBE_OK;
  }
  if (ext->initial_prompt == nullptr || ext->initial_prompt[0] == '\0') return TRANSCRIBE_OK;
  // The tokenizer throws on malformed text; the caller's bad argument is 1.
  if (!decodes_as_text(ext->initial_prompt))
    return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: initial_prompt is not valid UTF-8");
  const std::string trimmed = trim_breaks(ext->initial_prompt);
  if (trimmed.empty()) return TRANSCRIBE_OK;
  // One leading space replaces whatever white space surrounded the caller's text, so that padding
  // does not change the encoding.
  const std::string text = " " + trimmed;
  const Tokenizer& tok = in.model->tokenizer_;
  // Looks for special tokens written out as text and refuses those at or above eot before anything
  // is encoded.
  for (size_t pos = 0; (pos = text.find("<|", pos)) != std::string::npos;) {
    // The shortest complete marker, "<||>", has four characters.
    if (pos + 4 > text.size()) break;
    const size_t close = text.find("|>", pos + 2);
    if (close == std::string::npos) break;
    const std::string piece = text.substr(pos, close + 2 - pos);
    const int32_t id = tok.token_id(piece);
    if (id >= in.eot)
      return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                    piece.c_str(), id);
    // An unknown piece is skipped by two characters only, since a real marker may start inside it:
    // in "<|a <|endoftext|>" the first piece is the whole string, and the second search finds the
    // token.
    pos = id >= 0 ? close + 2 : pos + 2;
  }
  std::vector<int32_t> ids;
  if (tok.encode(text, ids) != TRANSCRIBE_OK)
    return refuse(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: tokenizer.encode failed on initial_prompt");
  // Second barrier: special ids that the encoder yields in some way the text scan did not catch.
  for (int32_t id : ids)
    if (id >= in.eot)
      return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: initial_prompt contains disallowed special token id %d", id);
  if (auto st = check_inside(ids, V)) return st;
  out = std::move(ids);
  return TRANSCRIBE_OK;
}

transcribe_status whisper_glossary_prompt(const WhisperPromptInputs& in, int budget, std::vector<int32_t>& out) {
  out.clear();
  std::string context;
  if (in.params != nullptr && in.params->prompt != nullptr) {
    context = trim_whitespace(in.params->prompt);
    if (!context.empty()) context = " " + context;
  }
  const std::vector<std::string> terms = collect_vocabulary_terms(in.params);
  const VocabularyFormat format{" Glossary: ", ", ", ""};
  PromptBudget fitted;
  if (auto st = fit_prompt_budget(in.model->tokenizer_, terms, format, context, budget, "whisper run", fitted))
    return st;
  std::vector<int32_t> ids = fitted.vocabulary_tokens;
  // The glossary comes first and the context last, so the context stands nearest to the start
  // token.
  ids.insert(ids.end(), fitted.context_tokens.begin(), fitted.context_tokens.end());
  for (int32_t id : ids)
    if (id >= in.eot)
      return refuse(TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: prompting text encodes to special token id %d", id);
  if (auto st = check_inside(ids, in.model->hparams.vocab_size)) return st;
  out = std::move(ids);
  return TRANSCRIBE_OK;
}

transcribe_status whisper_build_prompt_tokens(const WhisperPromptInputs& in, std::span<const int32_t> extension,
                                              int budget, std::vector<int32_t>& out) {
  out.clear();
  if (has_generic_prompting(in.params)) {
    // Without this refusal whisper_window_prompt would silently drop the prompting text.
    if (in.startofprev == -1)
      return refuse(TRANSCRIBE_ERR_GGUF_LOAD, "whisper run: model has no <|startofprev|> token; prompting unavailable");
    return whisper_glossary_prompt(in, budget, out);
  }
  // Keeps the tail: a budget of 3 with 5 ids keeps the last 3. A negative budget, possible once
  // the caller has subtracted a long prefix, counts as 0.
  const size_t keep = std::min(static_cast<size_t>(std::max(budget, 0)), extension.size());
  out.assign(extension.end() - static_cast<std::ptrdiff_t>(keep), extension.end());
  return TRANSCRIBE_OK;
}

std::vector<int32_t> whisper_window_prompt(const WhisperWindowPromptInputs& in, std::span<const int32_t> prompting,
                                           std::span<const std::vector<int32_t>> history) {
  std::vector<int32_t> out;
  const bool known = in.startofprev >= 0;
  if (in.condition && !history.empty() && known) {
    out.push_back(in.startofprev);
    // With prompt_condition 1 the prompting is repeated before the history of each conditioned
    // window. Otherwise it is left out here, and reaches the prompt only if the caller stored it
    // as a history entry.
    if (in.prompt_condition == 1) out.insert(out.end(), prompting.begin(), prompting.end());
    std::vector<int32_t> h;
    for (const std::vector<int32_t>& entry : history) {
      const size_t n = entry.size();
      // An entry whose last token but one is a timestamp loses its last token: tb, text, tb+50,
      // tb+50 is copied without the final tb+50. Entries of fewer than three tokens are copied
      // whole.
      const bool closed = n >= 3 && entry[n - 2] >= in.timestamp_begin && entry[n - 2] < in.vocab_size;
      h.insert(h.end(), entry.begin(), closed ? entry.end() - 1 : entry.end());
    }
    // The budget limits the history alone; <|startofprev|> and repeated prompting come on top. The
    // oldest ids are cut first.
    const size_t keep = std::min(static_cast<size_t>(std::max(in.budget, 0)), h.size());
    out.insert(out.end(), h.end() - static_cast<std::ptrdiff_t>(keep), h.end());
    return out;
  }
  // Reached without conditioning or with an empty history: the prompting then stands alone, on the
  // first window or, with prompt_condition 1, on each one.
  if (!prompting.empty() && known && (in.first_window || in.prompt_condition == 1)) {
    out.push_back(in.startofprev);
    out.insert(out.end(), prompting.begin(), prompting.end());
  }
  return out;
}

}  // namespace transcribe

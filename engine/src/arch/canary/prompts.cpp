// The Canary decoder prompts: the choice of languages and task, language
// tokens, advertised translation pairs, the two prompt layouts, the
// transcript prefix through the per-language prefix tokenizers, and the
// check that a prompt fits the decoder before any audio is processed.
#include "arch/canary/canary.hpp"

#include "log.hpp"

#include <cstring>
#include <string_view>

namespace transcribe::canary {

// The returned choice borrows the caller's strings, so params must outlive its use. A target
// counts only when task is 1: language "de" with target_language "en" gives de to en for task 1
// and de to de otherwise. A missing or empty language keeps the default source.
LanguageChoice choose_languages(const transcribe_run_params* params) {
  LanguageChoice c;
  if (params == nullptr) return c;
  if (params->language != nullptr && params->language[0] != '\0') c.source = params->language;
  c.translating = params->task == 1;
  c.target = c.translating && params->target_language != nullptr && params->target_language[0] != '\0'
                 ? params->target_language
                 : c.source;
  c.pnc = params->pnc != 1;
  return c;
}

// languages and language_ids are read in parallel, so they must have equal length. Codes match
// exactly, the first hit wins, and run turns a negative result into an unsupported-language error.
int32_t lang_token_id(const CanaryHParams& hp, const char* code) {
  if (code == nullptr) return -1;
  const std::string_view want(code);
  for (size_t i = 0; i < hp.languages.size(); ++i)
    if (hp.languages[i] == want) return hp.language_ids[i];
  return -1;
}

bool pair_advertised(const CanaryHParams& hp, const char* source, const char* target) {
  // An empty table restricts nothing. Otherwise direction matters: "de>en" does not also admit
  // "en>de".
  if (hp.translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
  const std::string pair = std::string(source) + ">" + target;
  for (const std::string& p : hp.translation_pairs)
    if (p == pair) return true;
  return false;
}

transcribe_status encode_prefix(const CanaryModel& m, const char* prefix, const char* language,
                                std::vector<int32_t>& out) {
  out.clear();
  if (prefix == nullptr || prefix[0] == '\0') return TRANSCRIBE_OK;
  if (auto st = m.tokenizer_.reject_control_tokens(prefix, "prefix")) return st;
  const CanaryHParams& hp = m.hparams;
  // With a single tokenizer the language plays no part, so an unknown code cannot fail here.
  if (hp.single_sp) return m.tokenizer_.encode_sentencepiece(prefix, out, 0, -1, false);
  // The last entry of a repeated code wins.
  int entry = -1;
  for (size_t i = 0; i < hp.lang_codes.size(); ++i)
    if (language != nullptr && hp.lang_codes[i] == language) entry = static_cast<int>(i);
  if (entry < 0) {
    transcribe_log(kLogError, "canary run: no tokenizer for prefix language '%s'",
                   language != nullptr ? language : "");
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  // The language's pieces form one slice of the ids: offset 1000 and size 500 give the bounds 1000
  // and 1500.
  const int32_t first = hp.lang_offsets[static_cast<size_t>(entry)];
  const int32_t end = first + hp.lang_sizes[static_cast<size_t>(entry)];
  return m.tokenizer_.encode_sentencepiece(prefix, out, first, end, true);
}

std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t source_id, int32_t target_id,
                                         const char* task, bool pnc) {
  // An empty vector is the failure signal, here and in build_prompt_canary2; run reports it as an
  // invalid argument.
  if (hp.startoftranscript_id < 0 || source_id < 0 || target_id < 0) return {};
  const bool translate_task = task != nullptr && std::strcmp(task, "translate") == 0;
  int32_t task_id = hp.transcribe_id;
  // Differing languages select translation even when task is "asr". A model without a translate
  // token falls back to the transcribe token.
  if (hp.translate_id >= 0 && (translate_task || target_id != source_id)) task_id = hp.translate_id;
  if (task_id < 0) return {};
  const int32_t pnc_id = pnc ? hp.pnc_id : hp.nopnc_id;
  if (pnc_id < 0) return {};
  return {hp.startoftranscript_id, source_id, task_id, target_id, pnc_id};
}

std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, const CanaryHParams& hp, int32_t source_id,
                                          int32_t target_id, const char* /*task*/, bool pnc,
                                          const std::vector<int32_t>& prefix_ids) {
  if (hp.startofcontext_id < 0 || hp.startoftranscript_id < 0 || source_id < 0 || target_id < 0) return {};
  const int32_t emo = m.tokenizer_.token_id("<|emo:undefined|>");
  if (emo < 0) return {};
  std::vector<int32_t> p;
  if (hp.single_sp) {
    const int32_t boundary = m.tokenizer_.token_id("\xE2\x96\x81");
    if (boundary < 0) return {};
    p.push_back(boundary);
  }
  // These four switches and the five tokens inserted ahead of them are the 9 that check_run
  // counts, and the boundary token is its extra 1, so the two places must change together.
  const int32_t switches[] = {pnc ? hp.pnc_id : hp.nopnc_id, hp.noitn_id, hp.notimestamp_id, hp.nodiarize_id};
  for (int32_t id : switches)
    if (id < 0) return {};
  p.insert(p.end(), {hp.startofcontext_id, hp.startoftranscript_id, emo, source_id, target_id});
  p.insert(p.end(), std::begin(switches), std::end(switches));
  // The prefix comes last so that decoding continues straight after its final token.
  p.insert(p.end(), prefix_ids.begin(), prefix_ids.end());
  return p;
}

int32_t context_limit(const CanarySession& s, const CanaryModel& m) {
  // With P at 1024, an n_ctx of 256 gives 256, while 0 and 4096 both give 1024.
  const int32_t P = m.hparams.max_position;
  return s.n_ctx > 0 && s.n_ctx < P ? s.n_ctx : P;
}

// Returns OK for what it does not judge, such as a null session, a missing prefix or another
// prompt format; run makes its own checks on the session and the prompt.
transcribe_status check_run(transcribe_session* session, const transcribe_run_params* params) {
  auto* s = dynamic_cast<CanarySession*>(session);
  if (s == nullptr || params == nullptr || params->prefix == nullptr) return TRANSCRIBE_OK;
  const auto* m = dynamic_cast<const CanaryModel*>(s->model);
  if (m == nullptr || m->hparams.prompt_format != "canary2") return TRANSCRIBE_OK;
  std::vector<int32_t> ids;
  if (auto st = encode_prefix(*m, params->prefix, choose_languages(params).target, ids)) return st;
  const int32_t limit = context_limit(*s, *m);
  // A 20-token prefix with single_sp needs 9 + 1 + 20 = 30 tokens. A prompt of exactly the limit
  // passes, but leaves run no room to generate.
  const int64_t needed = 9 + (m->hparams.single_sp ? 1 : 0) + static_cast<int64_t>(ids.size());
  if (needed > limit) {
    transcribe_log(kLogError,
                   "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                   "transcript prefix or raise transcribe_session_params.n_ctx",
                   static_cast<int>(needed), limit);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary

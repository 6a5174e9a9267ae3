// The Voxtral instruction prompts: bos, "[INST]", "[BEGIN_AUDIO]", one
// placeholder per audio embedding, then either "[/INST]", an optional
// language hint and "[TRANSCRIBE]", or an instruction's text and "[/INST]".
#include "arch/voxtral/voxtral.hpp"

#include "log.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace transcribe::voxtral {
namespace {

// Turns a task and a number of audio embeddings into the token ids the decoder's prefill reads.
// translate_instruction makes the choice: when it yields a text, encode_instruction wraps it,
// otherwise transcription_prompt builds the plain form. Both begin with open_prompt and report a
// split in which prefix + audio + suffix equals the length of ids; the prefill uses it to find the
// rows that take audio embeddings. If a text cannot be encoded, ids is left empty and the status
// is passed up.
struct TargetName {
  const char* code;
  const char* name;
};
constexpr TargetName kTargetNames[] = {{"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
                                       {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"}};

// The three ids pushed before the audio must agree with kPromptPrefix, which both callers report
// as the prefix. A token added here without changing that constant would shift the audio
// embeddings by one row.
void open_prompt(const VoxtralModel& m, int n_audio, std::vector<int32_t>& ids) {
  ids.clear();
  ids.push_back(m.control.bos_id);
  ids.push_back(m.control.inst_id);
  ids.push_back(m.control.begin_audio_id);
  if (n_audio > 0) ids.insert(ids.end(), static_cast<size_t>(n_audio), m.hparams.audio_token_id);
}

// Malformed UTF-8 makes the pre-tokenizer throw; the caller's text is then
// refused like any other it cannot encode.
transcribe_status encode_text(const Tokenizer& t, const std::string& text, std::vector<int32_t>& out,
                              const char* what) {
  try {
    return t.encode_checked(text, out, what);
  } catch (const std::exception&) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
}

}  // namespace

// Returns true when the request is carried by a text. An instruct task without a prompt returns
// false, leaves out untouched, and so ends up as a plain transcription.
bool translate_instruction(const transcribe_run_params* params, std::string& out) {
  if (params == nullptr) return false;
  if (params->task == TRANSCRIBE_TASK_TRANSLATE) {
    const char* target = params->target_language;
    std::string name = "English";
    if (target != nullptr && target[0] != '\0') {
      name = target;
      // Codes must match exactly. "de" becomes "German", while a target not in the table is used
      // as given, so "sv" yields "Translate this to sv."
      for (const TargetName& t : kTargetNames)
        if (std::strcmp(t.code, target) == 0) name = t.name;
    }
    out = "Translate this to " + name + ".";
    return true;
  }
  if (params->task == TRANSCRIBE_TASK_INSTRUCT && params->prompt != nullptr) {
    out = params->prompt;
    return true;
  }
  return false;
}

transcribe_status transcription_prompt(const VoxtralModel& model, const char* language, int n_audio,
                                       std::vector<int32_t>& ids, int& prefix, int& suffix) {
  open_prompt(model, n_audio, ids);
  prefix = kPromptPrefix;
  ids.push_back(model.control.inst_end_id);
  if (language != nullptr && language[0] != '\0') {
    // Checked like any caller text: a control token's text here would
    // reach the decoder as that control token.
    const std::string hint = std::string("lang:") + language;
    std::vector<int32_t> encoded;
    if (auto st = encode_text(model.tokenizer_, hint, encoded, "language")) {
      transcribe_log(kLogError, "voxtral: failed to encode \"%s\"", hint.c_str());
      ids.clear();
      return st;
    }
    ids.insert(ids.end(), encoded.begin(), encoded.end());
  }
  ids.push_back(model.control.transcribe_id);
  // What remains after prefix and audio. With a prefix of 3, 375 embeddings and no hint there are
  // 380 ids, so the suffix is 2. A negative n_audio added no placeholders and therefore counts as
  // 0.
  suffix = static_cast<int>(ids.size()) - prefix - std::max(n_audio, 0);
  return TRANSCRIBE_OK;
}

transcribe_status encode_instruction(const VoxtralModel& model, const std::string& instruction, int n_audio,
                                     std::vector<int32_t>& ids, int& prefix, int& suffix) {
  open_prompt(model, n_audio, ids);
  prefix = kPromptPrefix;
  std::vector<int32_t> encoded;
  if (auto st = encode_text(model.tokenizer_, instruction, encoded, "prompt")) {
    transcribe_log(kLogError, "voxtral: failed to encode instruction text");
    ids.clear();
    return st;
  }
  ids.insert(ids.end(), encoded.begin(), encoded.end());
  ids.push_back(model.control.inst_end_id);
  suffix = static_cast<int>(ids.size()) - prefix - std::max(n_audio, 0);
  return TRANSCRIBE_OK;
}

// Does in one call what run does in two; run keeps them apart because it reads the instruction
// before it encodes the audio.
transcribe_status build_prompt(const VoxtralModel& model, const transcribe_run_params* params, int n_audio,
                               std::vector<int32_t>& ids, int& prefix, int& suffix) {
  std::string instruction;
  if (translate_instruction(params, instruction))
    return encode_instruction(model, instruction, n_audio, ids, prefix, suffix);
  return transcription_prompt(model, params != nullptr ? params->language : nullptr, n_audio, ids, prefix, suffix);
}

}  // namespace transcribe::voxtral

// The prompts a Whisper window is decoded behind: the run extension's
// prompt tokens or initial prompt, the glossary built from generic
// prompting text, and the conditioning on earlier windows.
#pragma once

#include "whisper.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace transcribe {

// What prompt building needs of the run.
struct WhisperPromptInputs {
  const whisper::WhisperModel* model = nullptr;
  const transcribe_run_params* params = nullptr;    // may be null
  const transcribe_whisper_run_ext* ext = nullptr;  // may be null
  int32_t startofprev = -1;                         // -1: the model has none
  int32_t eot = 50257;
};

// The model's <|startofprev|> id, or the tokenizer's, or -1.
int32_t whisper_startofprev_id(const whisper::WhisperModel& model);

// The extension's prompt tokens P (its ids, or its encoded initial prompt).
transcribe_status whisper_extension_prompt(const WhisperPromptInputs& in, std::vector<int32_t>& out);

// Generic vocabulary and context prompt as " Glossary: a, b" plus the
// context, fitted into `budget` tokens.
transcribe_status whisper_glossary_prompt(const WhisperPromptInputs& in, int budget, std::vector<int32_t>& out);

// The run's prompting tokens within `budget`: the glossary when the run has
// generic prompting text, else the last `budget` ids of P.
transcribe_status whisper_build_prompt_tokens(const WhisperPromptInputs& in, std::span<const int32_t> extension,
                                              int budget, std::vector<int32_t>& out);

// The decoder prompt of one window (empty for none).
struct WhisperWindowPromptInputs {
  bool condition = false;
  int prompt_condition = 0;
  bool first_window = false;
  int budget = 0;
  int32_t startofprev = -1;
  int timestamp_begin = 0;
  int64_t vocab_size = 0;
};
std::vector<int32_t> whisper_window_prompt(const WhisperWindowPromptInputs& in,
                                           std::span<const int32_t> prompting_tokens,
                                           std::span<const std::vector<int32_t>> history);

}  // namespace transcribe

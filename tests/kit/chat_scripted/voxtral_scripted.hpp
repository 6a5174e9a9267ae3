// Voxtral files with scripted decoder weights: the token written after a
// prompt depends only on the prompt's last token, so the transcription
// prompt (ending in "[TRANSCRIBE]") and the instruction prompts (ending in
// "[/INST]") lead into different texts.
#pragma once

#include "kit/chat_scripted/chat_scripted.hpp"
#include "kit/engine/voxtral_gguf.hpp"

#include <string>

namespace testkit {

enum class VoxtralScript {
  kHello,     // transcription: "hello world"; instructions: "language English"
  kEosFirst,  // end-of-stream at once
  kForever,   // the 150 byte tokens 33..182 again and again: a block too long for
              // the guard inside the loop and for the budget stop within 448
              // tokens (the decoder is widened to 160 for it)
  kCycle,     // "ab" again and again: stopped by the guard
};

ChatTransitions voxtral_script_table(VoxtralScript script);
// The scripted texts of kHello.
inline const std::string kVoxtralTranscript = "hello world";
inline const std::string kVoxtralAnswer = "language English";

GgufBuilder voxtral_scripted_gguf(VoxtralScript script, const VoxtralFixture& fixture = {});

}  // namespace testkit

// Canary-Qwen files with scripted decoder weights: every layer's attention
// output is zero, so each position sees only its own token, and the last
// layer's feed-forward maps each scripted token to its successor, so that
// greedy decoding after the prompt's last token (the line feed closing
// "assistant\n") follows a fixed chain whatever the audio.
#pragma once

#include "kit/chat_scripted/chat_scripted.hpp"
#include "kit/engine/canary_qwen_gguf.hpp"

#include <string>

namespace testkit {

enum class CanaryQwenScript {
  kHelloWorld,  // "hello", " world", then end-of-stream
  kEosFirst,    // end-of-stream at once
  kForever,     // "x" for ever
  kTwelve,      // the twelve letters "A".."L", then end-of-stream
  kNoEos,       // the 70 characters "!".."f" again and again: a block too long for the guard
                // inside the loop within 256 tokens, so the budget stops it
};

// A decoder wide enough for the 70-token cycle: hidden and ffn 96.
CanaryQwenFixture canary_qwen_wide_fixture();

ChatTransitions canary_qwen_script_table(CanaryQwenScript script);
// The decoded text of a script (kForever: n_tokens copies of "x"; kNoEos:
// the first n_tokens characters of the cycle).
std::string canary_qwen_script_text(CanaryQwenScript script, int n_tokens = 0);
// The scripted file; kNoEos takes the wide fixture by default.
GgufBuilder canary_qwen_scripted_gguf(CanaryQwenScript script);
GgufBuilder canary_qwen_scripted_gguf(CanaryQwenScript script, const CanaryQwenFixture& fixture);

}  // namespace testkit

// Granite speech files with a scripted decoder: the attention outputs and
// every feed-forward down projection but the last are zero and the tied
// head follows a successor table, so the token after the prompt's last
// piece ("<|end_of_role|>" in the chat form, ":" of "\n ASSISTANT:" in the
// plain form, or a transcript prefix's last byte) starts the script.
#pragma once

#include "kit/chat_scripted/chat_scripted.hpp"
#include "kit/engine/granite_gguf.hpp"

#include <string>

namespace testkit {

enum class GraniteScript {
  kHelloWorld,  // "Hello world"
  kWordTags,    // "hello[T:45] world [T:82]"
  kSpeakers,    // "[Speaker 1]:hello world [Speaker 2]: yes"
  kTranslate,   // "Bonjour"
  kEosFirst,    // end of text at once
  kCycle5,      // "abcde" again and again: the guard stops it
  kCycle70,     // 70 characters again and again: caught at the budget stop
};

// A transcript prefix whose last byte continues with " world".
inline constexpr const char* kGraniteScriptPrefix = "Hi";

// The 128-wide decoder every script fits (4 heads of 32, 2 KV heads).
GraniteFixture granite_scripted_fixture();
ChatTransitions granite_script_table(GraniteScript script);
// The decoded text of a script (the cycles: n_tokens characters).
std::string granite_script_text(GraniteScript script, int n_tokens = 0);
GgufBuilder granite_scripted_gguf(GraniteScript script, const GraniteFixture& fixture = granite_scripted_fixture());

}  // namespace testkit

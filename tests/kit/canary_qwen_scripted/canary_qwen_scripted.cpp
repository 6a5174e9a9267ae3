/*
 * Turns each script into a table from token to next token, writes it into the decoder weights of a
 * generated GGUF file, and gives the text that decoding should yield. The table and the text are
 * written out separately, so a change to a script must be made in both.
 */
#include "kit/canary_qwen_scripted/canary_qwen_scripted.hpp"

#include "kit/engine/tokenizer_fixtures.hpp"

#include <vector>

namespace testkit {
namespace {

constexpr int32_t kNewline = 10;  // "Ċ", the byte-level line feed

}  // namespace

CanaryQwenFixture canary_qwen_wide_fixture() {
  CanaryQwenFixture f;
  f.hidden = 96;
  f.ffn = 96;
  f.head_dim = 48;
  return f;
}

ChatTransitions canary_qwen_script_table(CanaryQwenScript script) {
  ChatTransitions t;
  // Links the line feed to the first token and each token to the one after it; the last gets no
  // successor. The list must not be empty, and its tokens must differ, since the table holds one
  // successor for each.
  auto chain = [&](const std::vector<int32_t>& tokens) {
    t[kNewline] = tokens.front();
    for (size_t i = 0; i + 1 < tokens.size(); ++i) t[tokens[i]] = tokens[i + 1];
  };
  switch (script) {
    case CanaryQwenScript::kHelloWorld:
      chain({kChatHello, kChatWorld, kChatEos});
      break;
    case CanaryQwenScript::kEosFirst:
      t[kNewline] = kChatEos;
      break;
    case CanaryQwenScript::kForever:
      t[kNewline] = 'x';
      t['x'] = 'x';
      break;
    case CanaryQwenScript::kTwelve: {
      std::vector<int32_t> tokens;
      for (int32_t c = 'A'; c <= 'L'; ++c) tokens.push_back(c);
      tokens.push_back(kChatEos);
      chain(tokens);
      break;
    }
    case CanaryQwenScript::kNoEos:
      t[kNewline] = '!';
      // '!' is 33 and 'f' is 102, which makes 70 tokens; the last leads back to the first.
      for (int32_t c = '!'; c <= 'f'; ++c) t[c] = c == 'f' ? '!' : c + 1;
      break;
  }
  return t;
}

std::string canary_qwen_script_text(CanaryQwenScript script, int n_tokens) {
  switch (script) {
    case CanaryQwenScript::kHelloWorld: return "hello world";
    case CanaryQwenScript::kEosFirst: return "";
    case CanaryQwenScript::kForever: return std::string(static_cast<size_t>(n_tokens), 'x');
    case CanaryQwenScript::kTwelve: return "ABCDEFGHIJKL";
    case CanaryQwenScript::kNoEos: {
      std::string out;
      // Follows the same cycle as the table: i = 69 gives 'f' and i = 70 gives '!' again.
      for (int i = 0; i < n_tokens; ++i) out += static_cast<char>('!' + i % 70);
      return out;
    }
  }
  return "";
}

GgufBuilder canary_qwen_scripted_gguf(CanaryQwenScript script) {
  return canary_qwen_scripted_gguf(
      script, script == CanaryQwenScript::kNoEos ? canary_qwen_wide_fixture() : CanaryQwenFixture{});
}

GgufBuilder canary_qwen_scripted_gguf(CanaryQwenScript script, const CanaryQwenFixture& f) {
  GgufBuilder b = canary_qwen_gguf(f);
  // The sizes must come from the fixture that built the file, because the script is written over
  // that file's tensors.
  ChatScriptLayout layout;
  layout.hidden = f.hidden;
  layout.ffn = f.ffn;
  layout.vocab = canary_qwen_vocab(f);
  layout.layers = f.dec_layers;
  layout.matrix = f.matrix;
  write_chat_script(b, canary_qwen_script_table(script), layout);
  return b;
}

}  // namespace testkit

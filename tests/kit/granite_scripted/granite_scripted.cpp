/*
 * Builds a Granite file whose next token depends only on the last one. granite_script_table gives
 * the successor of each token, write_chat_script puts that table into the weights made by
 * granite_gguf, and granite_script_text gives the text to expect. The table and the text are
 * separate switches, so a changed script must be changed in both.
 */
#include "kit/granite_scripted/granite_scripted.hpp"

#include "kit/engine/tokenizer_fixtures.hpp"

namespace testkit {
namespace {

// Single-character tokens use the character's own value as their id, so literals serve as table
// keys.
constexpr int32_t kColon = ':';
constexpr int32_t kPrefixLast = 'i';

}  // namespace

GraniteFixture granite_scripted_fixture() {
  GraniteFixture f;
  f.dec_hidden = 128;
  f.dec_heads = 4;
  f.dec_kv_heads = 2;
  f.dec_head_dim = 32;
  f.dec_ffn = 128;
  f.tied = true;
  return f;
}

ChatTransitions granite_script_table(GraniteScript script) {
  ChatTransitions t;
  // Links each token to the one after it and both prompt endings to the first. The list must not
  // be empty, and a token may occur only once, since a second use would overwrite its successor.
  // The last token gets no entry, so a cycle has to close itself.
  auto chain = [&](const std::vector<int32_t>& tokens) {
    t[kGraniteEndOfRole] = tokens.front();
    t[kColon] = tokens.front();
    for (size_t i = 0; i + 1 < tokens.size(); ++i) t[tokens[i]] = tokens[i + 1];
  };
  switch (script) {
    case GraniteScript::kHelloWorld:
      chain({kGraniteHelloCap, kChatWorld, kGraniteEndOfText});
      break;
    case GraniteScript::kWordTags:
      chain({kChatHello, kGraniteTag45, kChatWorld, kGraniteTag82, kGraniteEndOfText});
      break;
    case GraniteScript::kSpeakers:
      chain({kGraniteSpeaker1, kChatHello, kChatWorld, kGraniteSpeaker2, kGraniteYes, kGraniteEndOfText});
      break;
    case GraniteScript::kTranslate:
      chain({kGraniteBonjour, kGraniteEndOfText});
      break;
    case GraniteScript::kEosFirst:
      t[kGraniteEndOfRole] = kGraniteEndOfText;
      t[kColon] = kGraniteEndOfText;
      break;
    case GraniteScript::kCycle5:
      chain({'a', 'b', 'c', 'd', 'e'});
      t['e'] = 'a';
      break;
    case GraniteScript::kCycle70: {
      std::vector<int32_t> tokens;
      // Runs from '!' (33) to 'f' (102).
      for (int32_t c = '!'; c < '!' + 70; ++c) tokens.push_back(c);
      t[kGraniteEndOfRole] = '!';
      for (size_t i = 0; i + 1 < tokens.size(); ++i) t[tokens[i]] = tokens[i + 1];
      t[tokens.back()] = '!';
      // ':' is inside the cycle; the plain form is not used with it.
      break;
    }
  }
  // A transcript prefix ends in 'i' and continues with " world".
  if (script == GraniteScript::kHelloWorld) t[kPrefixLast] = kChatWorld;
  return t;
}

// For the cycles n_tokens sets the length: 7 tokens of kCycle5 give "abcdeab", and the default 0
// gives an empty string.
std::string granite_script_text(GraniteScript script, int n_tokens) {
  switch (script) {
    case GraniteScript::kHelloWorld: return "Hello world";
    case GraniteScript::kWordTags: return "hello[T:45] world [T:82]";
    case GraniteScript::kSpeakers: return "[Speaker 1]:hello world [Speaker 2]: yes";
    case GraniteScript::kTranslate: return "Bonjour";
    case GraniteScript::kEosFirst: return "";
    case GraniteScript::kCycle5: {
      std::string out;
      for (int i = 0; i < n_tokens; ++i) out += static_cast<char>('a' + i % 5);
      return out;
    }
    case GraniteScript::kCycle70: {
      std::string out;
      for (int i = 0; i < n_tokens; ++i) out += static_cast<char>('!' + i % 70);
      return out;
    }
  }
  return "";
}

GgufBuilder granite_scripted_gguf(GraniteScript script, const GraniteFixture& f) {
  GgufBuilder b = granite_gguf(f);
  ChatScriptLayout layout;
  layout.hidden = f.dec_hidden;
  layout.ffn = f.dec_ffn;
  // The scripts use special tokens, so the vocabulary is taken as at least kGraniteTokens even
  // when the fixture asks for fewer.
  layout.vocab = std::max(f.vocab, kGraniteTokens);
  layout.layers = f.dec_layers;
  layout.matrix = f.matrix;
  write_chat_script(b, granite_script_table(script), layout);
  return b;
}

}  // namespace testkit

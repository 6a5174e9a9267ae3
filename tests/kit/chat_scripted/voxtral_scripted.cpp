/*
 * Builds a transition table with two ways in, one for each kind of prompt ending, and writes it
 * into a Voxtral file through write_chat_script. That function sets the token embedding but no
 * separate output head, so the head is copied from the embedding afterwards; the copy has to come
 * last to pick up the scripted rows.
 */
#include "kit/chat_scripted/voxtral_scripted.hpp"

#include "kit/engine/tokenizer_fixtures.hpp"

#include <algorithm>
#include <vector>

namespace testkit {

ChatTransitions voxtral_script_table(VoxtralScript script) {
  ChatTransitions t;
  auto chain = [&](int32_t from, const std::vector<int32_t>& tokens) {
    t[from] = tokens.front();
    for (size_t i = 0; i + 1 < tokens.size(); ++i) t[tokens[i]] = tokens[i + 1];
  };
  switch (script) {
    case VoxtralScript::kHello:
      // The two chains share just the end token, which has no successor. Any other shared token
      // would let the second chain redirect the first.
      chain(kVoxtralTranscribe, {kChatHello, kChatWorld, kChatEos});
      chain(kVoxtralInstEnd, {kChatLanguage, kChatEnglish, kChatEos});
      break;
    case VoxtralScript::kEosFirst:
      t[kVoxtralTranscribe] = kChatEos;
      t[kVoxtralInstEnd] = kChatEos;
      break;
    case VoxtralScript::kForever:
      t[kVoxtralTranscribe] = '!';
      t[kVoxtralInstEnd] = '!';
      for (int32_t c = 33; c <= 182; ++c) t[c] = c == 182 ? 33 : c + 1;
      break;
    case VoxtralScript::kCycle:
      t[kVoxtralTranscribe] = 'a';
      t[kVoxtralInstEnd] = 'a';
      t['a'] = 'b';
      t['b'] = 'a';
      break;
  }
  return t;
}

GgufBuilder voxtral_scripted_gguf(VoxtralScript script, const VoxtralFixture& given) {
  VoxtralFixture fixture = given;
  if (script == VoxtralScript::kForever) {
    // The cycle's 150 tokens and the two prompt endings need 152 directions and 152 hidden units,
    // so 160 and 192 hold them. Larger sizes from the caller are kept.
    fixture.hidden = std::max(fixture.hidden, 160);
    fixture.ffn = std::max(fixture.ffn, 192);
  }
  GgufBuilder b = voxtral_gguf(fixture);
  ChatScriptLayout layout;
  layout.hidden = fixture.hidden;
  layout.ffn = fixture.ffn;
  layout.vocab = std::max(fixture.vocab, kVoxtralTokens);
  layout.layers = fixture.dec_layers;
  write_chat_script(b, voxtral_script_table(script), layout);
  // The separate head reads the same directions as the token table.
  b.replace_values("dec.output.weight", b.stored_values("dec.token_embd.weight"));
  return b;
}

}  // namespace testkit

/*
 * Turns tables of token transitions into decoder weights, and gives for each script the text it
 * should decode to. A *_script_table function builds the map, and the matching *_scripted_gguf
 * function makes an ordinary fixture file, copies that fixture's sizes into a layout and passes
 * file, table and layout to write_chat_script, which overwrites the decoder tensors. The
 * *_script_text functions spell the expected text out on their own, so a change to a table has to
 * be repeated there.
 */
#include "kit/chat_scripted/chat_scripted.hpp"

#include "kit/engine/tokenizer_fixtures.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace testkit {
namespace {

// The prefix is a printf format with one %d: "dec.blocks.%d." with layer 1 and part
// "ffn.up.weight" gives "dec.blocks.1.ffn.up.weight". A formatted prefix longer than 95 characters
// would be cut.
std::string layer_name(const ChatScriptLayout& l, int layer, const std::string& part) {
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, l.layer_prefix.c_str(), layer);
  return std::string(prefix) + part;
}

// The length is the product of the tensor's extents as the file has them, so the replacement
// matches the tensor whatever its shape.
std::vector<float> zeros(const GgufBuilder& b, const std::string& name) {
  size_t n = 1;
  for (int64_t e : b.extents(name)) n *= static_cast<size_t>(e);
  return std::vector<float>(n, 0.0f);
}

constexpr int32_t kNewline = 10;  // "Ċ", the byte-level line feed

std::vector<int32_t> hello_chain() {
  return {kChatLanguage, kChatEnglish, kChatAsrText, kChatHello, kChatWorld, kChatEos};
}

}  // namespace

// Both passes over the table's limits come before the first replace_values, so a rejected table
// leaves `b` as it was. The layout needs at least one layer, because the script is written into
// layer layers - 1.
void write_chat_script(GgufBuilder& b, const ChatTransitions& next, const ChatScriptLayout& l) {
  const int h = l.hidden;
  const int f = l.ffn;
  std::map<int32_t, int> direction;
  // Hands out directions 0, 1, 2... in the order tokens are first met. A known token returns
  // before the checks, so the limit of h counts distinct tokens, not table entries. For {10 ->
  // 'x', 'x' -> 'x'}, token 10 gets direction 0 and 'x' gets 1.
  auto dir = [&](int32_t token) {
    auto it = direction.find(token);
    if (it != direction.end()) return it->second;
    const int k = static_cast<int>(direction.size());
    if (k >= h) throw std::invalid_argument("write_chat_script: more scripted tokens than hidden");
    if (token < 0 || token >= l.vocab) throw std::invalid_argument("write_chat_script: token outside the vocabulary");
    direction.emplace(token, k);
    return k;
  };
  // Successors need a direction too: an end token usually has no entry of its own and appears just
  // as a `to`.
  for (const auto& [from, to] : next) {
    dir(from);
    dir(to);
  }
  if (static_cast<int>(next.size()) > f) throw std::invalid_argument("write_chat_script: more entries than ffn");

  std::vector<float> embd(static_cast<size_t>(h) * static_cast<size_t>(l.vocab), 0.0f);
  // One row of h values per token. Tokens outside the table keep a zero row, so with the tied
  // embedding they score 0.
  for (const auto& [token, k] : direction) embd[static_cast<size_t>(token) * h + k] = 1.0f;
  b.replace_values(l.embedding, std::move(embd));
  b.replace_values(l.output_norm, std::vector<float>(static_cast<size_t>(h), 10.0f));
  // This zeroes the last layer's down projection as well; its scripted values replace the zeros
  // below, so that write has to come after this loop.
  for (int layer = 0; layer < l.layers; ++layer) {
    for (const std::string& part : {l.attn_out, l.down}) {
      const std::string n = layer_name(l, layer, part);
      b.replace_values(n, zeros(b, n));
    }
  }
  const int last = l.layers - 1;
  std::vector<float> gate(static_cast<size_t>(h) * f, 0.0f);
  std::vector<float> up(static_cast<size_t>(h) * f, 0.0f);
  std::vector<float> down(static_cast<size_t>(f) * h, 0.0f);
  int unit = 0;
  // Each entry takes the next hidden unit. With {10 -> 'x', 'x' -> 'x'} unit 0 reads direction 0
  // and unit 1 reads direction 1, and both write direction 1; sharing a successor is fine because
  // each unit answers to its own source token.
  for (const auto& [from, to] : next) {
    const int src = direction.at(from);
    gate[static_cast<size_t>(unit) * h + src] = 1.0f;
    up[static_cast<size_t>(unit) * h + src] = 1.0f;
    // Indexed the other way round from gate and up: down maps units back to hidden, so its rows
    // are directions, each f units long.
    down[static_cast<size_t>(direction.at(to)) * f + unit] = 1.0f;
    ++unit;
  }
  b.replace_values(layer_name(l, last, l.gate), std::move(gate));
  b.replace_values(layer_name(l, last, l.up), std::move(up));
  b.replace_values(layer_name(l, last, l.down), std::move(down));
  // A weight of 1 keeps the norm from rescaling the direction that the gate and up rows read.
  b.replace_values(layer_name(l, last, l.ffn_norm), std::vector<float>(static_cast<size_t>(h), 1.0f));
}

// A token has one successor here, so the tokens of a chain must be distinct: a repeated one would
// overwrite its earlier entry and bend the chain into a loop or a shortcut.
ChatTransitions qwen3_asr_script_table(Qwen3AsrScript script) {
  ChatTransitions t;
  // Links the newline to the first token and each token to the next. The last token gets no entry,
  // and the list must not be empty.
  auto chain = [&](const std::vector<int32_t>& tokens) {
    t[kNewline] = tokens.front();
    for (size_t i = 0; i + 1 < tokens.size(); ++i) t[tokens[i]] = tokens[i + 1];
  };
  switch (script) {
    case Qwen3AsrScript::kHelloWorld:
      // No extra entry for "<asr_text>" is needed, as it is already a link of this chain. A prompt
      // that ends in it joins midway and yields just "hello world".
      chain(hello_chain());
      break;
    case Qwen3AsrScript::kEosFirst:
      t[kNewline] = kChatEos;
      t[kChatAsrText] = kChatEos;
      break;
    case Qwen3AsrScript::kForever:
      t[kNewline] = 'x';
      t[kChatAsrText] = 'x';
      t['x'] = 'x';
      break;
    case Qwen3AsrScript::kLongChain: {
      std::vector<int32_t> tokens;
      for (int32_t c = 'A'; c <= 'T'; ++c) tokens.push_back(c);
      tokens.push_back(kChatEos);
      chain(tokens);
      // The letters do not pass through "<asr_text>", so a prompt with a hint needs its own way
      // in.
      t[kChatAsrText] = 'A';
      break;
    }
    case Qwen3AsrScript::kCycle70:
      t[kNewline] = '!';
      t[kChatAsrText] = '!';
      // '!' is 33 and 'f' is 102, which makes 70 tokens, with 'f' leading back to '!'. Together
      // with the two prompt endings the table has 72 entries, each needing a direction and a
      // hidden unit.
      for (int32_t c = '!'; c <= 'f'; ++c) t[c] = c == 'f' ? '!' : c + 1;
      break;
  }
  return t;
}

// kHelloWorld gives the text of a prompt without a hint. n_tokens matters for the two endless
// scripts alone, and its default of 0 gives them an empty string.
std::string qwen3_asr_script_text(Qwen3AsrScript script, int n_tokens) {
  switch (script) {
    case Qwen3AsrScript::kHelloWorld: return "language English<asr_text>hello world";
    case Qwen3AsrScript::kEosFirst: return "";
    case Qwen3AsrScript::kForever: return std::string(static_cast<size_t>(n_tokens), 'x');
    case Qwen3AsrScript::kLongChain: return "ABCDEFGHIJKLMNOPQRST";
    case Qwen3AsrScript::kCycle70: {
      std::string out;
      // Index 69 gives 'f' and index 70 wraps round to '!', in step with the table.
      for (int i = 0; i < n_tokens; ++i) out += static_cast<char>('!' + i % 70);
      return out;
    }
  }
  return "";
}

Qwen3AsrFixture qwen3_asr_wide_fixture() {
  Qwen3AsrFixture f;
  f.hidden = 96;
  f.ffn = 96;
  return f;
}

GgufBuilder qwen3_asr_scripted_gguf(Qwen3AsrScript script) {
  return qwen3_asr_scripted_gguf(script,
                                 script == Qwen3AsrScript::kCycle70 ? qwen3_asr_wide_fixture() : Qwen3AsrFixture{});
}

// The tensor names stay at the layout's defaults. The sizes must come from the same fixture that
// built the file, since they set the lengths of the replacement tensors.
GgufBuilder qwen3_asr_scripted_gguf(Qwen3AsrScript script, const Qwen3AsrFixture& f) {
  GgufBuilder b = qwen3_asr_gguf(f);
  ChatScriptLayout layout;
  layout.hidden = f.hidden;
  layout.ffn = f.ffn;
  layout.vocab = kChatTokens;
  layout.layers = f.dec_layers;
  layout.matrix = f.matrix;
  write_chat_script(b, qwen3_asr_script_table(script), layout);
  return b;
}

// Unlike the Qwen3 table this has one way in, the newline, so no script needs a second starting
// entry.
ChatTransitions funasr_nano_script_table(FunAsrNanoScript script) {
  ChatTransitions t;
  auto chain = [&](const std::vector<int32_t>& tokens) {
    t[kNewline] = tokens.front();
    for (size_t i = 0; i + 1 < tokens.size(); ++i) t[tokens[i]] = tokens[i + 1];
  };
  switch (script) {
    case FunAsrNanoScript::kHelloWorld:
      chain({kChatHello, kChatWorld, kChatEos});
      break;
    case FunAsrNanoScript::kEosFirst:
      t[kNewline] = kChatEos;
      break;
    case FunAsrNanoScript::kForever:
      t[kNewline] = 'x';
      t['x'] = 'x';
      break;
    case FunAsrNanoScript::kTwelve: {
      std::vector<int32_t> tokens;
      for (int32_t c = 'A'; c <= 'L'; ++c) tokens.push_back(c);
      tokens.push_back(kChatEos);
      chain(tokens);
      break;
    }
  }
  return t;
}

std::string funasr_nano_script_text(FunAsrNanoScript script, int n_tokens) {
  switch (script) {
    case FunAsrNanoScript::kHelloWorld: return "hello world";
    case FunAsrNanoScript::kEosFirst: return "";
    case FunAsrNanoScript::kForever: return std::string(static_cast<size_t>(n_tokens), 'x');
    case FunAsrNanoScript::kTwelve: return "ABCDEFGHIJKL";
  }
  return "";
}

GgufBuilder funasr_nano_scripted_gguf(FunAsrNanoScript script, const FunAsrNanoFixture& f) {
  GgufBuilder b = funasr_nano_gguf(f);
  ChatScriptLayout layout;
  // This decoder's layers are named differently from the layout's default; the names of the parts
  // within a layer are the same.
  layout.layer_prefix = "dec.layers.%d.";
  layout.hidden = f.hidden;
  layout.ffn = f.ffn;
  // The embedding is written with hidden * vocab values, so the larger of the two counts is taken.
  layout.vocab = std::max(f.vocab, kChatTokens);
  layout.layers = f.dec_layers;
  layout.matrix = f.matrix;
  write_chat_script(b, funasr_nano_script_table(script), layout);
  return b;
}

ChatTransitions moss_script_table(MossScript script) {
  ChatTransitions t;
  auto chain = [&](const std::vector<int32_t>& tokens) {
    t[kMossSuffixLast] = tokens.front();
    for (size_t i = 0; i + 1 < tokens.size(); ++i) t[tokens[i]] = tokens[i + 1];
  };
  switch (script) {
    case MossScript::kSpeakers:
      // The three time stamps and two speaker tags are all different tokens, which lets one table
      // hold the whole dialogue without a clash of successors.
      chain({kMossT000, kMossS1, kMossHelloThere, kMossT248, kMossS2, kMossHi, kMossT310, kChatEos});
      break;
    case MossScript::kEosFirst:
      t[kMossSuffixLast] = kChatEos;
      break;
    case MossScript::kNoTag:
      chain({kMossHelloThere, kMossHi, kChatEos});
      break;
    case MossScript::kForever:
      t[kMossSuffixLast] = 'x';
      t['x'] = 'x';
      break;
    case MossScript::kTwelve: {
      std::vector<int32_t> tokens{kMossS1};
      // 'a' to 'k' are eleven letters; with the speaker tag before them twelve tokens come ahead
      // of the end token.
      for (int32_t c = 'a'; c <= 'k'; ++c) tokens.push_back(c);
      tokens.push_back(kChatEos);
      chain(tokens);
      break;
    }
  }
  return t;
}

std::string moss_script_text(MossScript script, int n_tokens) {
  switch (script) {
    case MossScript::kSpeakers: return "[0.00][S1] Hello there.[2.48][S2] Hi![3.10]";
    case MossScript::kEosFirst: return "";
    case MossScript::kNoTag: return " Hello there. Hi!";
    case MossScript::kForever: return std::string(static_cast<size_t>(n_tokens), 'x');
    case MossScript::kTwelve: return "[S1]abcdefghijk";
  }
  return "";
}

GgufBuilder moss_scripted_gguf(MossScript script, const MossFixture& f) {
  GgufBuilder b = moss_gguf(f);
  ChatScriptLayout layout;
  layout.hidden = f.hidden;
  layout.ffn = f.ffn;
  layout.vocab = std::max<int>(f.vocab, kMossVocab);
  layout.layers = f.dec_layers;
  layout.matrix = f.matrix;
  write_chat_script(b, moss_script_table(script), layout);
  return b;
}

}  // namespace testkit

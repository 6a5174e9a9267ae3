/*
 * Turns a Moonshine decoder into a lookup table in which the current token alone decides the next.
 * Each scripted token gets its own axis of the model width; attention outputs are zeroed in every
 * layer, and the first layer's feed-forward block maps a token's axis to its successor's. The two
 * GGUF builders first make an ordinary fixture, then have `write_transition_table` replace those
 * tensors, and `moonshine_script_text` gives the text to expect.
 */
#include "kit/moonshine_scripted/moonshine_scripted.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace testkit {
namespace {

std::vector<float> zeros(const GgufBuilder& b, const std::string& name) {
  size_t n = 1;
  for (int64_t e : b.extents(name)) n *= static_cast<size_t>(e);
  return std::vector<float>(n, 0.0f);
}

// `layer_prefix` is used as a printf format that takes the layer number; a result over 95
// characters would be cut.
std::string layer_name(const ScriptedDecoderLayout& l, int layer, const char* part) {
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, l.layer_prefix.c_str(), layer);
  return std::string(prefix) + part;
}

// The 50 tokens of the endless chain: "A".."Z", then "a".."x".
std::vector<int32_t> chain_tokens() {
  std::vector<int32_t> out;
  for (int32_t c = 'A'; c <= 'Z'; ++c) out.push_back(c);
  for (int32_t c = 'a'; c <= 'x'; ++c) out.push_back(c);
  return out;
}

}  // namespace

void write_transition_table(GgufBuilder& b, const TransitionTable& next, const ScriptedDecoderLayout& l) {
  const int d = l.d;
  const int f = l.ffn;
  std::map<int32_t, int> direction;
  // Gives a token the next free axis on first sight and the same one afterwards, so the entries A
  // to B and B to A use two axes, not four. There are just `d` axes, hence the limit.
  auto dir = [&](int32_t token) {
    auto it = direction.find(token);
    if (it != direction.end()) return it->second;
    const int k = static_cast<int>(direction.size());
    if (k >= d) throw std::invalid_argument("write_transition_table: more scripted tokens than d");
    if (token < 0 || token >= l.vocab) throw std::invalid_argument("write_transition_table: token outside the vocabulary");
    direction.emplace(token, k);
    return k;
  };
  for (const auto& [from, to] : next) {
    dir(from);
    dir(to);
  }
  // Each entry occupies one feed-forward unit.
  if (static_cast<int>(next.size()) > f) throw std::invalid_argument("write_transition_table: more entries than ffn");

  std::vector<float> embd(static_cast<size_t>(d) * static_cast<size_t>(l.vocab), 0.0f);
  // One-hot rows keep scripted tokens orthogonal. Other tokens keep zero rows and so score 0
  // against any state.
  for (const auto& [token, k] : direction) embd[static_cast<size_t>(token) * d + k] = 1.0f;
  b.tensor_values(l.embedding, l.matrix, {d, l.vocab}, embd);
  // A layout that names a separate output head gets the same rows there, so an axis is scored as
  // the token that owns it.
  if (!l.head.empty()) b.tensor_values(l.head, l.matrix, {d, l.vocab}, embd);
  b.tensor_values(l.final_norm, GGML_TYPE_F32, {d}, std::vector<float>(static_cast<size_t>(d), 10.0f));

  for (int layer = 0; layer < l.layers; ++layer) {
    for (const char* part : {"self_attn.out.weight", "cross_attn.out.weight", "ffn.fc2.weight"}) {
      // Shapes are read back from the builder, so `b` must already hold these tensors for all
      // `l.layers` layers.
      const std::string n = layer_name(l, layer, part);
      b.tensor_values(n, l.matrix, b.extents(n), zeros(b, n));
    }
    for (const char* part : {"ffn.fc1.bias", "ffn.fc2.bias"}) {
      const std::string n = layer_name(l, layer, part);
      b.tensor_values(n, GGML_TYPE_F32, b.extents(n), zeros(b, n));
    }
  }
  // Written after the loop, which has just zeroed the first layer's fc2; the other layers keep the
  // zeros and add nothing.
  const std::string fc1 = layer_name(l, 0, "ffn.fc1.weight");
  const std::string fc2 = layer_name(l, 0, "ffn.fc2.weight");
  std::vector<float> w1(static_cast<size_t>(d) * 2 * f, 0.0f);
  std::vector<float> w2(static_cast<size_t>(f) * d, 0.0f);
  int unit = 0;
  for (const auto& [from, to] : next) {
    const int src = direction.at(from);
    w1[static_cast<size_t>(unit) * d + src] = 1.0f;        // a
    // Both halves of fc1 read the source axis, so value and gate respond to the same token. With
    // ffn = 64, entry 3 uses rows 3 and 67, and column 3 of fc2 leads to the target's axis.
    w1[static_cast<size_t>(f + unit) * d + src] = 1.0f;    // g
    w2[static_cast<size_t>(direction.at(to)) * f + unit] = 1.0f;
    ++unit;
  }
  b.tensor_values(fc1, l.matrix, {d, 2 * f}, std::move(w1));
  b.tensor_values(fc2, l.matrix, {f, d}, std::move(w2));
  b.tensor_values(layer_name(l, 0, "norm_ffn.weight"), GGML_TYPE_F32, {d},
                  std::vector<float>(static_cast<size_t>(d), 1.0f));
}

// Sized for the longest script: the endless chain needs at most 51 tokens and 51 entries, the
// start token included, and both the width and `dec_ffn` are 64.
MoonshineFixture moonshine_script_fixture() {
  MoonshineFixture f;
  f.d_model = 64;
  f.n_heads = 2;
  f.enc_ffn = 32;
  f.dec_ffn = 64;
  f.channels = {64, 32, 64};
  f.positions = 128;
  return f;
}

TransitionTable moonshine_script_table(MoonshineScript script) {
  TransitionTable t;
  switch (script) {
    case MoonshineScript::kHelloWorld:
      t[kMoonshineStart] = kMoonshineHello;
      t[kMoonshineHello] = kMoonshineWorld;
      t[kMoonshineWorld] = kMoonshineEos;
      break;
    case MoonshineScript::kEosFirst:
      t[kMoonshineStart] = kMoonshineEos;
      break;
    case MoonshineScript::kEndlessChain: {
      const std::vector<int32_t> chain = chain_tokens();
      t[kMoonshineStart] = chain.front();
      // The modulo closes the ring: index 49, 'x', leads to (49 + 1) % 50 = 0, which is 'A', so no
      // end token is reached.
      for (size_t i = 0; i < chain.size(); ++i) t[chain[i]] = chain[(i + 1) % chain.size()];
      break;
    }
    case MoonshineScript::kFiveCycle:
      t[kMoonshineStart] = '1';
      // Counts '1' to '5' and returns to '1', which likewise never ends by itself.
      for (int32_t c = '1'; c <= '5'; ++c) t[c] = c == '5' ? '1' : c + 1;
      break;
  }
  return t;
}

// `n_tokens` counts the tokens after the start token. Seven tokens of the five-cycle give
// "1234512", and 52 of the chain end in "AB". The hello script ignores the count, and the script
// that ends at once gives an empty text.
std::string moonshine_script_text(MoonshineScript script, int n_tokens) {
  std::string out;
  if (script == MoonshineScript::kEndlessChain) {
    const std::vector<int32_t> chain = chain_tokens();
    for (int i = 0; i < n_tokens; ++i) out += static_cast<char>(chain[static_cast<size_t>(i) % chain.size()]);
  } else if (script == MoonshineScript::kFiveCycle) {
    for (int i = 0; i < n_tokens; ++i) out += static_cast<char>('1' + i % 5);
  } else if (script == MoonshineScript::kHelloWorld) {
    out = "Hello world";
  }
  return out;
}

GgufBuilder moonshine_scripted_gguf(MoonshineScript script, const MoonshineFixture& f) {
  GgufBuilder b = moonshine_gguf(f);
  ScriptedDecoderLayout layout;
  // The layout must repeat the fixture's sizes, because the table writer computes tensor shapes
  // and offsets from it.
  layout.d = f.d_model;
  layout.ffn = f.dec_ffn;
  layout.vocab = f.vocab;
  layout.layers = f.dec_layers;
  layout.matrix = f.matrix;
  write_transition_table(b, moonshine_script_table(script), layout);
  return b;
}

GgufBuilder moonshine_streaming_scripted_gguf(MoonshineScript script, const MoonshineStreamingFixture& f) {
  GgufBuilder b = moonshine_streaming_gguf(f);
  ScriptedDecoderLayout layout;
  // The streaming model scores tokens with its own output tensor, so the one-hot rows have to be
  // written there too.
  layout.head = "dec.lm_head.weight";
  layout.d = f.d_model;
  layout.ffn = f.dec_ffn;
  layout.vocab = f.vocab;
  layout.layers = f.dec_layers;
  layout.matrix = f.matrix;
  write_transition_table(b, moonshine_script_table(script), layout);
  return b;
}

}  // namespace testkit

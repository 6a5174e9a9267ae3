/*
 * Starts from the fixture file of whisper_gguf and overwrites the vocabulary and the decoder
 * tensors that decide the next token. Each scripted token gets a direction, a channel number below
 * d_model, which the embedding, the position table and the lookup layer all share. Directions are
 * therefore handed out before any of these tensors is filled. Scripts keyed by position end up in
 * dec.pos_emb, those keyed by token in block 0's feed-forward layer.
 */
#include "kit/whisper_scripted/whisper_scripted.hpp"

#include "kit/engine/tokenizer_fixtures.hpp"

#include <cstdio>
#include <stdexcept>

namespace testkit {
namespace {

// The builder must already hold the tensor: its extents give the number of zeros.
std::vector<float> zeros(const GgufBuilder& b, const std::string& name) {
  size_t n = 1;
  for (int64_t e : b.extents(name)) n *= static_cast<size_t>(e);
  return std::vector<float>(n, 0.0f);
}

void zero_tensor(GgufBuilder& b, const std::string& name, ggml_type type) {
  b.tensor_values(name, type, b.extents(name), zeros(b, name));
}

}  // namespace

WhisperScript hello_world_script() {
  WhisperScript s;
  // Position 1 has no entry and keeps a flat row; position 2 holds the last start token, so the
  // text begins there.
  s.want(0, kScriptDe)
      .want(2, whisper_ts(0.0))
      .want(3, kScriptHello)
      .want(4, kScriptWorld)
      .want(5, whisper_ts(1.0))
      .want(6, kWhisperEot);
  return s;
}

WhisperScript e2e_dictation_script(bool tiny_shape) {
  WhisperScript s;
  if (tiny_shape) {
    WhisperFixture& f = s.fixture;
    f.d_model = 384;
    f.n_heads = 6;
    f.enc_layers = 4;
    f.dec_layers = 4;
    f.ffn_dim = 1536;
    f.n_mels = 80;
    f.matrix = GGML_TYPE_F16;
    f.conv = GGML_TYPE_F16;
  }
  s.fixture.short_window = false;
  s.texts[kScriptE2eText] = kE2eSpokenText;
  // A chain in which each token read leads to the next. A key has just one successor, so no token
  // may occur twice: whisper_ts(1.0) lies 50 ids after whisper_ts(0.0) and is a key of its own.
  s.want_after(kWhisperSot, kScriptRu)
      .want_after(kWhisperTranscribe, whisper_ts(0.0))
      .want_after(whisper_ts(0.0), kScriptE2eText)
      .want_after(kScriptE2eText, whisper_ts(1.0))
      .want_after(whisper_ts(1.0), kWhisperEot);
  return s;
}

GgufBuilder whisper_scripted_gguf(const WhisperScript& script) {
  const WhisperFixture& f = script.fixture;
  GgufBuilder b = whisper_gguf(f);
  const int d = f.d_model;

  std::vector<std::string> tokens(kWhisperVocab);
  for (int32_t id = 0; id < kWhisperVocab; ++id) tokens[static_cast<size_t>(id)] = whisper_fixture_token(id);
  tokens[kScriptHello] = "hello";
  // The space has a symbol of its own in the byte-level vocabulary; the letters of "hello" stand
  // for themselves.
  tokens[kScriptWorld] = byte_level(" world");
  // Applied after the two default words, so a script may replace those as well.
  for (const auto& [id, text] : script.texts) {
    if (id < 0 || id >= kWhisperEot) throw std::invalid_argument("whisper_scripted_gguf: a text for a special id");
    tokens[static_cast<size_t>(id)] = byte_level(text);
  }
  if (!script.startofprev) {
    // The text changes along with the key, so the id cannot be found by its token text either.
    tokens[kWhisperPrevSot] = "<|noprev|>";
    b.drop_key("stt.whisper.prev_sot_token_id");
  }
  b.arr_str("tokenizer.ggml.tokens", std::move(tokens));
  if (!script.languages) b.drop_key("general.languages");

  // One direction per scripted token, in order of first use.
  std::map<int32_t, int> direction;
  // Gives a token's direction, taking the next free number on first use. Group members fold onto
  // the first one, so 2100 is looked up as 2000. The number indexes a row of d values and must
  // stay below d.
  auto dir = [&](int32_t token) {
    if (script.group && token >= kScriptGroupFirst && token < kScriptGroupFirst + kScriptGroupSize)
      token = kScriptGroupFirst;
    auto it = direction.find(token);
    if (it != direction.end()) return it->second;
    const int k = static_cast<int>(direction.size());
    if (k >= d) throw std::invalid_argument("whisper_scripted_gguf: more scripted tokens than d_model");
    direction.emplace(token, k);
    return k;
  };
  // Claims direction 0 for the group even when no entry wants it, so its embedding rows are still
  // written.
  if (script.group) dir(kScriptGroupFirst);
  for (const auto& [position, wanted] : script.next)
    for (int32_t token : wanted) dir(token);
  for (const auto& [token, wanted] : script.after) {
    dir(token);
    dir(wanted);
  }

  auto gain = [&](int32_t token) {
    auto it = script.gain.find(token);
    return it != script.gain.end() ? it->second : 1.0f;
  };
  // Tokens outside the script keep a zero row: as input they add nothing, and through the tied
  // embedding their logit is 0.
  std::vector<float> embd(static_cast<size_t>(d) * kWhisperVocab, 0.0f);
  for (const auto& [token, k] : direction) {
    if (script.group && token == kScriptGroupFirst) {
      for (int32_t i = 0; i < kScriptGroupSize; ++i)
        embd[static_cast<size_t>(kScriptGroupFirst + i) * d + k] = gain(kScriptGroupFirst);
    } else {
      embd[static_cast<size_t>(token) * d + k] = gain(token);
    }
  }
  b.tensor_values("dec.token_embd.weight", f.matrix, {d, kWhisperVocab}, std::move(embd));

  std::vector<float> pos(static_cast<size_t>(d) * f.max_target_positions, 0.0f);
  for (const auto& [position, wanted] : script.next) {
    if (position < 0 || position >= f.max_target_positions)
      throw std::invalid_argument("whisper_scripted_gguf: position outside the decoder");
    auto it = script.strength.find(position);
    const float strength = it != script.strength.end() ? it->second : 50.0f;
    // Added, not assigned: several wanted tokens each get their direction, and two members of the
    // group add up to 100 in their shared one.
    for (int32_t token : wanted) pos[static_cast<size_t>(position) * d + dir(token)] += strength;
  }
  b.tensor_values("dec.pos_emb.weight", GGML_TYPE_F32, {d, f.max_target_positions}, std::move(pos));
  b.tensor_values("dec.final_norm.weight", GGML_TYPE_F32, {d}, std::vector<float>(static_cast<size_t>(d), 10.0f));
  zero_tensor(b, "dec.final_norm.bias", GGML_TYPE_F32);

  char name[128];
  for (int i = 0; i < f.dec_layers; ++i) {
    for (const char* part : {"self_attn.out", "cross_attn.out", "ffn.fc2"}) {
      // The lookup below writes this layer itself.
      if (i == 0 && !script.after.empty() && std::string(part) == "ffn.fc2") continue;
      std::snprintf(name, sizeof name, "dec.blocks.%d.%s.weight", i, part);
      zero_tensor(b, name, f.matrix);
      std::snprintf(name, sizeof name, "dec.blocks.%d.%s.bias", i, part);
      zero_tensor(b, name, GGML_TYPE_F32);
    }
  }
  if (!script.after.empty()) {
    // The lookup: unit u reads key u's direction (the normed one-hot input
    // is about sqrt(d) there and -1/sqrt(d) elsewhere; the bias keeps every
    // other input below zero) and writes the wanted token's direction.
    const int units = f.ffn_dim;
    if (static_cast<int>(script.after.size()) > units)
      throw std::invalid_argument("whisper_scripted_gguf: more keyed tokens than feed-forward units");
    // ggml names the row length first: {d, units} is one row of d inputs per unit, {units, d} one
    // row of units per output channel.
    std::vector<float> fc1(static_cast<size_t>(d) * units, 0.0f), fc2(static_cast<size_t>(units) * d, 0.0f);
    // With d = 64 a matching key reads sqrt(63) = 7.9, so 3.9 is left after the bias and GELU
    // passes nearly all of it; times 15 that adds 59 to the wanted direction, against 1 from the
    // input's own embedding. Another token gives about -4.1, which GELU flattens to almost
    // nothing.
    const float kLookupBias = -4.0f, kLookupScale = 15.0f;
    int u = 0;
    for (const auto& [token, wanted] : script.after) {
      fc1[static_cast<size_t>(u) * d + dir(token)] = 1.0f;
      fc2[static_cast<size_t>(dir(wanted)) * units + u] = kLookupScale;
      ++u;
    }
    // Weight 1 and bias 0 keep the plain normalised values that the bias of -4 is set for.
    b.tensor_values("dec.blocks.0.norm_ffn.weight", GGML_TYPE_F32, {d}, std::vector<float>(static_cast<size_t>(d), 1.0f));
    zero_tensor(b, "dec.blocks.0.norm_ffn.bias", GGML_TYPE_F32);
    b.tensor_values("dec.blocks.0.ffn.fc1.weight", f.matrix, {d, units}, std::move(fc1));
    b.tensor_values("dec.blocks.0.ffn.fc1.bias", GGML_TYPE_F32, {units},
                    std::vector<float>(static_cast<size_t>(units), kLookupBias));
    b.tensor_values("dec.blocks.0.ffn.fc2.weight", f.matrix, {units, d}, std::move(fc2));
    zero_tensor(b, "dec.blocks.0.ffn.fc2.bias", GGML_TYPE_F32);
  }
  return b;
}

}  // namespace testkit

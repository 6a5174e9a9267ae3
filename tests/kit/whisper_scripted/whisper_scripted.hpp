// Whisper GGUF files with scripted weights: the decoder's output at
// position p names the token wanted after p, or the token wanted after the
// token just read, whatever the audio.
//
// Every decoder block's self-attention output, cross-attention output and
// second feed-forward layer are zero, so each block passes its input on and
// the decoder's output at p is the final norm of token_embd[input] +
// pos_emb[p]. Each scripted token has a basis direction of its own in the
// tied embedding (a group of tokens may share one); pos_emb[p] is a large
// multiple of the direction of the token wanted after p, or zero, which
// leaves a flat row of zero logits. With the final norm's weight at 10 a
// scripted logit is about 79 (sqrt(d - 1) x 10 x gain), far above the summed
// mass of 1501 zero timestamp logits (log 1501 = 7.3) and safe in F16.
//
// A script keyed by the token read (`after`) uses the first block's
// feed-forward layer as a lookup table instead: one hidden unit per key
// fires only when the normed input is that key's direction (about sqrt(d)
// there, near zero for any other token) and writes the wanted token's
// direction into the residual. Tokens before the start tokens (a prompt)
// then move nothing: the script holds wherever the start tokens land.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/whisper_gguf.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testkit {

// Text tokens of the scripted vocabulary.
inline constexpr int32_t kScriptHello = 1000;  // "hello"
inline constexpr int32_t kScriptWorld = 1001;  // " world"
// The first of 256 tokens ("[g0]" .. "[g255]") that can share one direction.
inline constexpr int32_t kScriptGroupFirst = 2000;
inline constexpr int32_t kScriptGroupSize = 256;
inline constexpr int32_t kScriptDe = kWhisperFirstLanguage + 2;  // <|de|>
inline constexpr int32_t kScriptRu = kWhisperFirstLanguage + 4;  // <|ru|>
// The one text token of the end-to-end script (its text is in the script).
inline constexpr int32_t kScriptE2eText = 1002;
inline constexpr const char* kE2eSpokenText = " Э-э, привет мир.";

// The timestamp token of `seconds` from its window's start.
constexpr int32_t whisper_ts(double seconds) {
  return kWhisperFirstTimestamp + static_cast<int32_t>(seconds / 0.02 + 0.5);
}

struct WhisperScript {
  WhisperFixture fixture = default_fixture();
  // Position -> the token wanted after it. A position may want several
  // tokens at once (their directions are added).
  std::map<int, std::vector<int32_t>> next;
  // The token read -> the token wanted after it (see above); used together
  // with `next` only when the positions want nothing of the same tokens.
  std::map<int32_t, int32_t> after;
  // Scale of a token's direction in pos_emb, 50 when absent (weights below
  // about 3 let the input token's own embedding show).
  std::map<int, float> strength;
  // Scale of a token's embedding row (its logit grows with it), 1 when
  // absent; the group's gain is under kScriptGroupFirst.
  std::map<int32_t, float> gain;
  // The group's 256 tokens share kScriptGroupFirst's direction.
  bool group = false;
  bool startofprev = true;  // false: no <|startofprev|> id nor token
  bool languages = true;    // false: no "general.languages"
  // Texts of the script's own tokens (UTF-8, written byte-level as the
  // vocabulary holds them); they replace the fixture's texts of those ids.
  std::map<int32_t, std::string> texts;

  static WhisperFixture default_fixture() {
    WhisperFixture f;
    f.d_model = 64;
    f.n_heads = 2;
    f.enc_layers = 1;
    f.dec_layers = 1;
    f.ffn_dim = 64;
    return f;
  }
  // `position` (or every position of from..to) wants `token`.
  WhisperScript& want(int position, int32_t token) {
    next[position].push_back(token);
    return *this;
  }
  // After reading `token` the decoder wants `wanted`.
  WhisperScript& want_after(int32_t token, int32_t wanted) {
    after[token] = wanted;
    return *this;
  }
  WhisperScript& want_range(int from, int to, int32_t token) {
    for (int p = from; p <= to; ++p) next[p].push_back(token);
    return *this;
  }
};

// The script of the main road for a multilingual model without prompt and
// with timestamps: <|de|> at the language row, then <|0.00|> "hello"
// " world" <|1.00|> and end of text after the three start tokens.
WhisperScript hello_world_script();

// The script of the end-to-end dictation: <|ru|> after <|startoftranscript|>,
// then <|0.00|> " Э-э, привет мир." <|1.00|> and end of text after
// <|transcribe|>, keyed by the token read so that a prompt before the start
// tokens (the window title) changes nothing; timestamps on, the full 30-second window
// so that one window covers a whole recording. `tiny_shape` gives the real
// tiny model's shape (4 + 4 layers, width 384, 6 heads, feed-forward 1536,
// F16 matrices, 1500 and 448 positions) so the encoder costs what a real
// tiny model costs; else the small F32 shape of the tests.
WhisperScript e2e_dictation_script(bool tiny_shape = false);

// The builder of the whole file (callers may change it before writing).
GgufBuilder whisper_scripted_gguf(const WhisperScript& script);

}  // namespace testkit

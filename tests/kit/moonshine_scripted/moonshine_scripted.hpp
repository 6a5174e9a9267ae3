// Moonshine GGUF files with scripted weights: greedy decoding from the
// start token follows a transition table, whatever the audio.
//
// Every decoder layer's self- and cross-attention output weights are zero,
// so each position's output depends only on its input token. Each scripted
// token has a basis direction of its own in the tied embedding (one-hot
// rows); the first layer's gated feed-forward has one hidden unit per
// table entry that fires on the entry's token (its layer-normed one-hot
// value is about sqrt(d)) and writes about d along the successor's
// direction; every other layer's feed-forward is zero. With the final
// norm's weight at 10 the successor's logit is about 79 against about 1
// for any other token, a margin that survives F16 and Q8_0.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/moonshine_gguf.hpp"
#include "kit/engine/moonshine_streaming_gguf.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace testkit {

// token -> the token greedy decoding picks after it.
using TransitionTable = std::map<int32_t, int32_t>;

// Where a decoder's tensors are in a file, and its sizes.
struct ScriptedDecoderLayout {
  std::string embedding = "dec.token_embd.weight";
  std::string head;  // empty: the embedding is the head
  std::string final_norm = "dec.final_norm.weight";
  std::string layer_prefix = "dec.blocks.%d.";
  int d = 0;
  int ffn = 0;
  int vocab = 0;
  int layers = 0;
  ggml_type matrix = GGML_TYPE_F32;
};

// Rewrites the decoder tensors of `b` so that greedy decoding follows the
// table (throws std::invalid_argument when the table needs more directions
// than d or more hidden units than ffn).
void write_transition_table(GgufBuilder& b, const TransitionTable& next, const ScriptedDecoderLayout& layout);

enum class MoonshineScript {
  kHelloWorld,    // "Hello" " world", then end-of-stream
  kEosFirst,      // end-of-stream right after the start token
  kEndlessChain,  // a 50-token cycle: neither guard catches it before 128 positions
  kFiveCycle,     // "12345" again and again: the guard stops it after 65 tokens
};

// d 64, 2 heads, one encoder and one decoder layer, ffn 64, stem kernels
// (8, 3, 3), strides (4, 2, 2), channels (64, 32, 64), 128 positions.
MoonshineFixture moonshine_script_fixture();

TransitionTable moonshine_script_table(MoonshineScript script);
// The tokens the chain and cycle scripts produce, in order.
std::string moonshine_script_text(MoonshineScript script, int n_tokens);

GgufBuilder moonshine_scripted_gguf(MoonshineScript script, const MoonshineFixture& fixture = moonshine_script_fixture());

// The streaming family's file with the same scripted decoder; its separate
// output head follows the table as the embedding does.
GgufBuilder moonshine_streaming_scripted_gguf(
    MoonshineScript script, const MoonshineStreamingFixture& fixture = moonshine_streaming_script_fixture());

}  // namespace testkit

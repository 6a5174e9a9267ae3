// Cohere GGUF files with scripted decoders: greedy decoding follows a
// script of positions, whatever the audio.
//
// Every decoder layer passes its input through (the attention output
// projections and ff.dense_out are zero, weights and biases), each scripted
// token has a direction of its own in the tied embedding (one-hot rows, all
// other rows zero), and dec.embed.pos_enc[p] is 100 times the direction of
// the token wanted after position p. After both layer norms the wanted
// token's logit is about sqrt(d) = 8 against at most 0 for every other,
// a margin that survives F16.
#pragma once

#include "kit/engine/cohere_gguf.hpp"

#include <string>

namespace testkit {

enum class CohereScript {
  kHelloWorld,  // " hello" " world", then the end token
  kEosFirst,    // the end token right after the prompt
  kOneForever,  // " hello" again and again
  kNoEos,       // filler words in an order that never repeats a block
};

// The fixture the scripts use: 1 encoder block, 2 pass-through decoder
// layers of width 64, 1024 positions.
CohereFixture cohere_script_fixture();

GgufBuilder cohere_scripted_gguf(CohereScript script, const CohereFixture& fixture = cohere_script_fixture());

}  // namespace testkit

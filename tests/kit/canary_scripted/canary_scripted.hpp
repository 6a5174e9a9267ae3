// Canary GGUF files with scripted decoders: greedy decoding follows a
// script of positions, whatever the audio.
//
// Every decoder layer passes its input through (the attention output
// projections and ffn.down are zero, weights and biases), the token
// embedding is zero, each scripted token has a direction of its own in the
// separate head (one-hot rows of dec.head.weight, all other rows zero), and
// dec.embed.pos_enc[p] is 100 times the direction of the token wanted after
// position p. The first generated token comes from position N - 1 for a
// prompt of N tokens. After both layer norms the wanted token's logit is
// about sqrt(d) = 8 against at most 0 for every other.
#pragma once

#include "kit/engine/canary_gguf.hpp"

namespace testkit {

enum class CanaryScript {
  kHelloWorld,     // " hello" " world", then the end token
  kEosFirst,       // the end token right after the prompt
  kOneForever,     // " hello" again and again
  kNoEos,          // filler words in an order that never repeats a block
  kHelloPncWorld,  // " hello" "<|pnc|>" " world", then the end token
  kRepeatTail,     // 40 fillers of kNoEos, then the fillers 0..19 again and again
};

// The prompt lengths of the layouts without a prefix.
int canary_prompt_length(CanaryLayout layout);

// The fixture the scripts use: 1 encoder block of width 16 projected to 2
// pass-through decoder layers of width 64, 1024 positions.
CanaryFixture canary_script_fixture(CanaryLayout layout = CanaryLayout::kSingleSp);

// `prompt_length` < 0: the layout's own.
GgufBuilder canary_scripted_gguf(CanaryScript script, const CanaryFixture& fixture = canary_script_fixture(),
                                 int prompt_length = -1);

}  // namespace testkit

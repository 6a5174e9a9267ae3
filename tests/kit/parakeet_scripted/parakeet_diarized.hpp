// Parakeet files that carry a Sortformer diarizer: the scripted cache-aware
// RNN-T recognizer ("hello world" whatever the audio and the conditioning,
// or only blanks) with a diarizer added under a tensor prefix, its frames
// as long as the recognizer's encoder frames (hop 1280 at 16 kHz).
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/parakeet_gguf.hpp"
#include "kit/engine/sortformer_gguf.hpp"
#include "kit/parakeet_scripted/parakeet_scripted.hpp"

#include <string>
#include <vector>

namespace testkit {

struct ParakeetDiarizedScript {
  bool embedded = true;         // "stt.parakeet.diarizer.embedded"
  bool write_embedded_key = true;
  std::string prefix;           // empty: the key is absent (default "sortformer.")
  int max_speakers = 4;
  // The diarizer's active speakers whatever the audio; empty: seeded head
  // weights.
  std::vector<int> speakers = {0};
  bool always_blank = false;    // the recognizer emits only blanks
  std::string head = "rnnt";    // the recognizer's head
  bool scripted_recognizer = true;  // false: seeded recognizer weights
  bool speaker_kernels = true;
  int frame_hop = 1280;
};

ParakeetScript parakeet_diarized_recognizer(const ParakeetDiarizedScript& s);
// The diarizer's fixture, its front end equal to the recognizer's.
SortformerFixture parakeet_diarizer_fixture(const ParakeetFixture& recognizer, const ParakeetDiarizedScript& s);
GgufBuilder parakeet_diarized_gguf(const ParakeetDiarizedScript& s);

}  // namespace testkit

// GigaAM files whose heads follow a script, whatever the audio.
//
// CTC: pre-encode conv 0 has zero weights and bias 1, so its output is 1 at
// every frame; conv 2 reads only its left tap into channel 0 and its right
// tap into channel 1, so only the first frame (zero padding on the left)
// and the last one (zero padding on the right, when conv 2 reads an odd
// frame count) differ from the others. The blocks pass their input on
// (zero second linears, attention and conv outputs), and the head maps the
// first frame to "▁привет", the last to "▁мир" and every other to the
// blank.
//
// RNN-T: "joint.enc.*" are zero and the LSTM has no recurrent weights and
// saturated gates (input and output open, forget closed), so the predictor
// output names the last emitted token (or the start); the joint maps each
// state to the script's next class.
#pragma once

#include "kit/engine/gigaam_gguf.hpp"

namespace testkit {

enum class GigaamScript {
  kPrivetMir,  // "▁привет" "▁мир" (CTC at the first and last frames, RNN-T both at frame 0)
  kAllBlank,   // the blank everywhere
  kChain,      // RNN-T: a never-ending chain of tokens (more than ten per frame)
};

// The fixture the scripts use: widths 16 (head size 64 when `wide`, so the
// device kernels of flash attention run).
GigaamFixture gigaam_script_fixture(GigaamHead head, bool wide = false);

GgufBuilder gigaam_scripted_gguf(GigaamHead head, GigaamScript script = GigaamScript::kPrivetMir,
                                 const GigaamFixture& fixture = {});
inline GgufBuilder gigaam_scripted_gguf(GigaamHead head, GigaamScript script, bool wide) {
  return gigaam_scripted_gguf(head, script, gigaam_script_fixture(head, wide));
}

}  // namespace testkit

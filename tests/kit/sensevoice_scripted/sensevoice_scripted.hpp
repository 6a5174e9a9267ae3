// SenseVoice model files whose text does not depend on the audio.
//
// A CMVN scale of 0 makes every LFR row zero, so each frame holds its
// position row only. The layers pass their input on: the output
// projections, FSMN kernels and second feed-forward layers are zero; the
// first layer's value projection is the identity (its input width equals
// the model width here) and the later layers' zero, so every frame leaves
// the encoder as its normalised input. The prefix rows then decide the
// text: the `lang_auto` row spikes the channel of "<|en|>", the `lang_zh`
// row that of "<|zh|>", rows 1 and 2 those of "▁hello" and "▁world", the
// `withitn` and `woitn` rows their tags; the head reads each channel into
// its token, and its blank bias wins on every LFR row. The margins survive
// F16 weights.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/sensevoice_gguf.hpp"

#include <ggml.h>

namespace testkit {

struct SenseVoiceScript {
  bool all_blank = false;  // the blank wins on every frame
  int num_mels = 8;
  int d_model = 16;  // num_mels x lfr_m
  int n_heads = 2;
  ggml_type matrix = GGML_TYPE_F32;  // F32 or F16
};

SenseVoiceFixture sensevoice_scripted_fixture(const SenseVoiceScript& s = {});
GgufBuilder sensevoice_scripted_gguf(const SenseVoiceScript& s = {});

}  // namespace testkit

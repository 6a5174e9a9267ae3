// A naive double-precision Parakeet encoder for checking the graph: the
// shared subsampling front and blocks of conformer_reference, with
// x-scaling, the relative positional rows, the attention windows as masks,
// the speaker kernels and the prompt network; plus the transducer step and
// the CTC projection. Weights are read back from the fixture's builder as
// the file stores them.
#pragma once

#include "kit/engine/conformer_reference.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/parakeet_gguf.hpp"

#include <map>
#include <string>
#include <vector>

namespace testkit {

// Rows p0, p0 - 1, ..., p0 - P + 1 of D values: sin at 2i, cos at 2i + 1.
Rows parakeet_ref_positions(int D, int P, int p0);

struct ParakeetRefAttention {
  // Which keys a query sees: -1/-1 all; chunked_limited uses chunks of
  // right + 1 frames with left / (right + 1) chunks to the left.
  int left = -1, right = -1;
  bool chunked = false;
};

struct ParakeetRefSpeaker {
  const std::vector<double>* spk = nullptr;  // per encoder frame, or none
  const std::vector<double>* bg = nullptr;
};

// mel [time][bins] -> encoder frames [T'][D]. With `taps`, also the rows at
// the encoder's dump taps "enc.pre_encode.out", "enc.block.<i>.out" and
// "enc.final" (the result).
Rows parakeet_ref_encoder(const GgufBuilder& b, const ParakeetFixture& f, const std::vector<std::vector<double>>& mel,
                          const ParakeetRefAttention& attn, int prompt_id = -1, const ParakeetRefSpeaker* spk = nullptr,
                          std::map<std::string, Rows>* taps = nullptr);

// logits[t][c] of the CTC head.
Rows parakeet_ref_ctc(const GgufBuilder& b, const Rows& enc);

// One LSTM step of layer weights (ggml layout [in, 4H]); gates i, f, g, o.
void parakeet_ref_lstm_step(const std::vector<float>& wx, const std::vector<float>& wh, const std::vector<float>& bias,
                            int H, const std::vector<double>& x, std::vector<double>& h, std::vector<double>& c);

// The joint: out_w act(enc_w e + enc_b + pred_w g + pred_b) + out_b.
std::vector<double> parakeet_ref_joint(const GgufBuilder& b, const std::string& activation,
                                       const std::vector<double>& enc_frame, const std::vector<double>& pred);

// Speech probabilities of the voice-activity head, one per encoder frame.
std::vector<double> parakeet_ref_vad(const GgufBuilder& b, const ParakeetFixture& f,
                                     const std::vector<std::vector<double>>& mel);

}  // namespace testkit
